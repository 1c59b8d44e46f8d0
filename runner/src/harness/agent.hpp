#pragma once

// The harness's agents: subagent definitions packaging writes into each engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::harness::agent {

enum class Effort : std::uint8_t { Low, Medium, High, XHigh, Max };

inline constexpr text::Word<Effort> effort_words[] = {
    {"low", Effort::Low},     {"medium", Effort::Medium}, {"high", Effort::High},
    {"xhigh", Effort::XHigh}, {"max", Effort::Max},
};
constexpr text::Words<Effort> enum_words(Effort) noexcept {
  return {effort_words, text::UnitForm::Null};
}

// The tools an agent may use. Reading never fails: a value of another shape is kept as
// unreadable rather than taken for every tool.
struct Tools {
  enum class Kind {
    All,        // "all", or no "tools" member
    Named,      // an array of names
    Unreadable, // anything else
  };
  Kind kind = Kind::All;
  std::vector<std::string> names;

  [[nodiscard]] static Tools from(const json::Value* v);

  friend bool operator==(const Tools&, const Tools&) = default;
};

// The view of an "agent" resource.
struct Agent {
  std::string name;
  std::string description;
  std::string body;
  std::optional<std::string> permission_mode; // "ask", "plan", "auto", "dont-ask", "accept-edits"
  std::optional<std::string> model;
  std::optional<Effort> effort;
  std::optional<std::uint32_t> max_turns;
  bool background = false;
  Tools tools;
  std::vector<std::string> skills;

  [[nodiscard]] static json::Result<Agent> from_json(const json::Value& v);

  // The permission mode as Claude Code spells it, or nothing.
  [[nodiscard]] std::optional<std::string_view> claude_mode() const;

  friend bool operator==(const Agent&, const Agent&) = default;
};

} // namespace corvane::harness::agent
