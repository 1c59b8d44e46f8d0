#pragma once

// The account's own hooks: "hook" resources the runner runs itself at the engines' hook
// moments.

#include <cstdint>
#include <optional>
#include <string>

#include "harness/within.hpp"
#include "moment/moment.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::harness {

// What a gate runs, recognised by which of its four keys the resource holds.
struct HookHandler {
  enum class Kind {
    Command, // "command": a shell command line
    Http,    // "url": an address the call is sent to
    Code,    // "source": code for the embedded script runtime
    Prompt,  // "prompt": a text the cloud judges the call against
  };
  Kind kind = Kind::Command;
  std::string text;

  friend bool operator==(const HookHandler&, const HookHandler&) = default;
};

// What the moment does when the gate itself fails.
enum class HookFailure : std::uint8_t {
  Continue, // "continue"
  Block,    // "block"
};

inline constexpr text::Word<HookFailure> failure_words[] = {
    {"continue", HookFailure::Continue},
    {"block", HookFailure::Block},
};
constexpr text::Words<HookFailure> enum_words(HookFailure) noexcept {
  return {failure_words, text::UnitForm::Null};
}

struct HookGate {
  std::string id;
  std::string name;
  moment::Moment moment = moment::Moment::Other;
  std::optional<std::string> event;     // a vendor hook event narrowing the moment
  std::optional<std::string> matcher;   // tool names or a pattern over them
  std::optional<std::string> condition; // a tool name and a parenthesised input pattern
  HookHandler handler;
  HookFailure on_failure = HookFailure::Continue;
  std::optional<std::uint64_t> timeout_ms;
  bool async = false;
  std::optional<Within> workspace;

  [[nodiscard]] static json::Result<HookGate> from_json(const json::Value& v);

  // True when the gate applies to a session at the site: a gate bound to a workspace fires
  // only where the call's working folder lies in one of its folders.
  [[nodiscard]] bool fires_at(const Site& site) const;
  // `fires_at` with the places its workspace binds for the site's home folder worked out.
  [[nodiscard]] bool fires_at(const Site& site, std::span<const std::filesystem::path> bound) const;

  friend bool operator==(const HookGate&, const HookGate&) = default;
};

} // namespace corvane::harness
