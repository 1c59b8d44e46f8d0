#pragma once

// Remembered rules: answers to engine tool calls that the account keeps, so that later calls
// they answer need no new decision.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::harness {

// A simple law, as the laws rule a call without their runtime.
struct Law {
  enum class Effect : std::uint8_t { Deny, Ask, Allow };

  std::string name;
  std::optional<std::string> tool;               // none: every tool
  std::optional<std::string> command;            // a shell line, for run calls
  std::optional<std::vector<std::string>> files; // exact paths, for read and write calls
  bool prefix = false;                           // further words may follow the command's
  std::optional<engine::ToolKind> kind;          // none: every kind
  std::optional<std::string> message;
  Effect effect = Effect::Deny;

  friend bool operator==(const Law&, const Law&) = default;
};

// What remembered rules need of the shell and path reading and of the laws. The guard
// provides it; rules only ask.
class RuleReading {
public:
  virtual ~RuleReading() = default;

  // The pattern reads as a shell line of exactly one plain simple command, with no side
  // findings.
  [[nodiscard]] virtual bool one_command(std::string_view pattern) const = 0;
  // The pattern's lines, each read as an exact path; none when one does not read.
  [[nodiscard]] virtual std::optional<std::vector<std::string>>
  remembered_files(std::string_view pattern) const = 0;
  // The call's folder is the rule's folder or lies beneath it.
  [[nodiscard]] virtual bool within(const std::optional<std::string>& call_folder,
                                    std::string_view rule_folder) const = 0;
  // The text the laws treat as the call's subject.
  [[nodiscard]] virtual std::string subject(const json::Value& input) const = 0;
  // The call's command line reads as a script of exactly one simple command.
  [[nodiscard]] virtual bool one_simple_command(const json::Value& input) const = 0;
  // The laws, guarding nothing of their own and not read-only, rule the call allowed by the
  // one law.
  [[nodiscard]] virtual bool allowed(const Law& law, engine::Engine engine, std::string_view tool,
                                     const json::Value& input) const = 0;
};

// The call a rule was remembered from.
struct RememberedCall {
  std::string name; // the engine's name of the tool
  engine::ToolKind kind = engine::ToolKind::Run;
  json::Value input = json::Value::object();

  [[nodiscard]] static json::Result<RememberedCall> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;

  friend bool operator==(const RememberedCall&, const RememberedCall&) = default;
};

// A rule as the cloud sends it, before its checks.
struct Told {
  std::string rule_id;
  std::optional<std::string> session_id;
  std::optional<std::string> folder;
  RememberedCall tool;
  std::optional<std::string> pattern;

  [[nodiscard]] static json::Result<Told> from_json(const json::Value& v);

  friend bool operator==(const Told&, const Told&) = default;
};

// Why a told rule is not kept.
class RefusedRule {
public:
  enum class Kind {
    NoPlainTool, // "it names no tool this machine can show plainly"
    NotCovering, // "its pattern does not cover the call it was remembered from"
    TooLarge,    // "its call is larger than the {} bytes a remembered call may hold"
  };

  explicit RefusedRule(Kind kind) : kind_(kind) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const RefusedRule&, const RefusedRule&) = default;

private:
  Kind kind_;
};

// The compact JSON of a remembered call may hold this many bytes.
constexpr std::size_t remembered_call_max = 16384;

// A rule that passed its checks; made only by `try_from`.
class Remembered {
public:
  [[nodiscard]] static std::expected<Remembered, RefusedRule> try_from(Told told,
                                                                       const RuleReading& reading);

  [[nodiscard]] const std::string& rule_id() const noexcept { return rule_.rule_id; }
  [[nodiscard]] const std::optional<std::string>& session_id() const noexcept {
    return rule_.session_id;
  }
  [[nodiscard]] const std::optional<std::string>& folder() const noexcept { return rule_.folder; }
  [[nodiscard]] const RememberedCall& tool() const noexcept { return rule_.tool; }
  [[nodiscard]] const std::optional<std::string>& pattern() const noexcept { return rule_.pattern; }

  // True when the rule answers the call.
  [[nodiscard]] bool answers(const RuleReading& reading, std::string_view session_id,
                             std::string_view tool, const json::Value& input,
                             const std::optional<std::string>& folder, engine::Engine engine) const;
  // True when the pattern covers the call for this rule.
  [[nodiscard]] bool pattern_covers(const RuleReading& reading, std::string_view pattern,
                                    engine::Engine engine, const json::Value& input) const;

  // Every member always written, an absent one as null.
  [[nodiscard]] json::Ordered to_json() const;

  friend bool operator==(const Remembered&, const Remembered&) = default;

private:
  explicit Remembered(Told rule) : rule_(std::move(rule)) {}
  Told rule_;
};

// Equality of JSON values that also tells a whole number from the same number written with a
// fraction.
[[nodiscard]] bool same_json(const json::Value& a, const json::Value& b);

} // namespace corvane::harness
