/*
 * Reads remembered rules from JSON, admits the ones that hold together and decides whether an
 * admitted rule answers a later tool call. JSON becomes a `Told`, which `Remembered::try_from`
 * turns into a `Remembered` or a `RefusedRule`. `answers` then narrows by tool, kind, session and
 * folder before it compares the input, through `pattern_covers` when the rule has a pattern and
 * through `same_json` when it has none. Admission uses the same `pattern_covers`, so a pattern has
 * to cover the rule's own call first. Shell, path and law questions go to the `RuleReading` the
 * caller passes in.
 */
#include "harness/remembered.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "harness/label_rule.hpp"

namespace corvane::harness {

namespace {

// The order is that of the array form in `Told::from_json`, and the unknown-field error lists the
// names in it.
constexpr std::array<std::string_view, 5> told_members = {"ruleId", "sessionId", "folder", "tool",
                                                          "pattern"};

// A null or a list is refused here instead of being taken as an empty input.
json::Result<json::Value> read_input(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(json::JsonError::type(v, "a map"));
  return v;
}

json::Result<RememberedCall> call_of(const json::Value& name, const json::Value& kind,
                                     const json::Value& input) {
  CORVANE_TRY(tool, json::read<std::string>(name));
  CORVANE_TRY(tool_kind, json::read<engine::ToolKind>(kind));
  CORVANE_TRY(tool_input, read_input(input));
  return RememberedCall{std::move(tool), tool_kind, std::move(tool_input)};
}

// Both forms of a told rule end here, so their members are read in one order and the first failure
// is reported. A null pointer stands for a member absent from a map; the array form has all five
// places and passes no null pointer.
json::Result<Told> told_of(const json::Value& rule_id, const json::Value* session_id,
                           const json::Value* folder, const json::Value& tool,
                           const json::Value* pattern) {
  auto text = [](const json::Value* v) -> json::Result<std::optional<std::string>> {
    if (!v)
      return std::optional<std::string>{};
    return json::read<std::optional<std::string>>(*v);
  };
  CORVANE_TRY(id, json::read<std::string>(rule_id));
  CORVANE_TRY(session, text(session_id));
  CORVANE_TRY(in_folder, text(folder));
  CORVANE_TRY(call, RememberedCall::from_json(tool));
  CORVANE_TRY(covering, text(pattern));
  return Told{std::move(id), std::move(session), std::move(in_folder), std::move(call),
              std::move(covering)};
}

bool is_whole(const json::Value& v) {
  return v.is_number_integer();
}

} // namespace

json::Result<RememberedCall> RememberedCall::from_json(const json::Value& v) {
  if (v.is_array()) {
    if (v.size() != 3)
      return std::unexpected(
          json::JsonError::length(v.size(), "struct RememberedCall with 3 elements"));
    return call_of(v[0], v[1], v[2]);
  }
  CORVANE_TRY(fields, json::Fields::of(v, "struct RememberedCall"));
  // Checked in this order before any value is read, so a missing "input" is reported ahead of a
  // "kind" of the wrong type, and the pointers dereferenced below exist.
  for (const char* member : {"name", "kind", "input"})
    if (!fields.has(member))
      return std::unexpected(json::JsonError::missing(member));
  return call_of(*fields.get("name"), *fields.get("kind"), *fields.get("input"));
}

json::Ordered RememberedCall::to_json() const {
  return json::Writer{}.field("name", name).field("kind", kind).field("input", input).done();
}

json::Result<Told> Told::from_json(const json::Value& v) {
  if (v.is_array()) {
    if (v.size() != 5)
      return std::unexpected(json::JsonError::length(v.size(), "struct Told with 5 elements"));
    return told_of(v[0], &v[1], &v[2], v[3], &v[4]);
  }
  CORVANE_TRY(fields, json::Fields::of(v, "struct Told"));
  // Unknown members are refused before missing ones are looked for: a map with "extra" and no
  // "ruleId" fails on "extra".
  for (const auto& [name, item] : v.items()) {
    if (std::find(told_members.begin(), told_members.end(), name) != told_members.end())
      continue;
    return std::unexpected(json::JsonError(json::JsonError::Kind::Invalid,
                                           fmt::format("unknown field `{}`, expected one of `{}`",
                                                       name, fmt::join(told_members, "`, `"))));
  }
  for (const char* member : {"ruleId", "tool"})
    if (!fields.has(member))
      return std::unexpected(json::JsonError::missing(member));
  return told_of(*fields.get("ruleId"), fields.get("sessionId"), fields.get("folder"),
                 *fields.get("tool"), fields.get("pattern"));
}

std::string RefusedRule::message() const {
  switch (kind_) {
  case Kind::NoPlainTool:
    return "it names no tool this machine can show plainly";
  case Kind::NotCovering:
    return "its pattern does not cover the call it was remembered from";
  case Kind::TooLarge:
    return fmt::format("its call is larger than the {} bytes a remembered call may hold",
                       remembered_call_max);
  }
  // Reached only if `kind_` holds none of the enumerators.
  return {};
}

std::expected<Remembered, RefusedRule> Remembered::try_from(Told told, const RuleReading& reading) {
  if (told.tool.name.empty() || holds_hidden(told.tool.name))
    return std::unexpected(RefusedRule(RefusedRule::Kind::NoPlainTool));
  // Name, kind and input count together, as compact JSON. Exactly 16384 bytes are still kept;
  // 16385 are refused.
  if (json::compact(told.tool.to_json()).size() > remembered_call_max)
    return std::unexpected(RefusedRule(RefusedRule::Kind::TooLarge));
  // The rule is built before its last check because `pattern_covers` reads the call from `rule_`.
  Remembered rule(std::move(told));
  if (const auto& pattern = rule.pattern()) {
    const auto& call = rule.tool();
    // A told rule names no engine, so one engine is enough, provided it gives the tool the
    // remembered kind and the pattern covers the call there. A rule without a pattern skips this
    // check.
    bool covered = std::any_of(engine::all_engines.begin(), engine::all_engines.end(), [&](auto e) {
      return engine::tool_kind(e, call.name) == call.kind &&
             rule.pattern_covers(reading, *pattern, e, call.input);
    });
    if (!covered)
      return std::unexpected(RefusedRule(RefusedRule::Kind::NotCovering));
  }
  return rule;
}

bool Remembered::answers(const RuleReading& reading, std::string_view session_id,
                         std::string_view tool, const json::Value& input,
                         const std::optional<std::string>& folder, engine::Engine engine) const {
  const auto& call = rule_.tool;
  if (tool != call.name)
    return false;
  // The same tool name may have another kind under the asking engine, and the rule then gives no
  // answer.
  if (engine::tool_kind(engine, tool) != call.kind)
    return false;
  if (rule_.session_id && *rule_.session_id != session_id)
    return false;
  // A rule bound to a folder does not answer a call that has none; a rule without a folder leaves
  // the call's folder unlooked at.
  if (rule_.folder && !(folder && reading.within(folder, *rule_.folder)))
    return false;
  if (rule_.pattern)
    return pattern_covers(reading, *rule_.pattern, engine, input);
  return input.is_object() && same_json(input, call.input);
}

// Builds a one-off allowing law from the pattern and lets the laws judge the call by it. Tool
// name, kind, session and folder are not compared here; `answers` and `try_from` see to what they
// need beforehand.
bool Remembered::pattern_covers(const RuleReading& reading, std::string_view pattern,
                                engine::Engine engine, const json::Value& input) const {
  using engine::ToolKind;
  const auto& call = rule_.tool;
  Law law;
  law.name = rule_.rule_id;
  law.tool = call.name;
  law.kind = call.kind;
  law.effect = Law::Effect::Allow;
  switch (call.kind) {
  case ToolKind::Run:
    if (!reading.one_command(pattern))
      return false;
    // The whole subject must equal the pattern: "git status" does not cover a call whose subject
    // is "git status -s". `law.prefix` stays false for the same reason.
    if (reading.subject(input) != pattern)
      return false;
    if (!reading.one_simple_command(input))
      return false;
    law.command = std::string(pattern);
    break;
  case ToolKind::Read:
  case ToolKind::Write: {
    auto files = reading.remembered_files(pattern);
    if (!files)
      return false;
    law.files = std::move(*files);
    break;
  }
  // Other kinds have no pattern reading, so `try_from` refuses a rule of such a kind that carries
  // a pattern.
  default:
    return false;
  }
  return reading.allowed(law, engine, call.name, input);
}

json::Ordered Remembered::to_json() const {
  return json::Writer{}
      .field("ruleId", rule_.rule_id)
      .field("sessionId", rule_.session_id)
      .field("folder", rule_.folder)
      .field("tool", rule_.tool)
      .field("pattern", rule_.pattern)
      .done();
}

bool same_json(const json::Value& a, const json::Value& b) {
  // Numbers are settled before the type test, so two whole numbers need not share a `type()`. 1
  // and 1.0 differ at `is_whole`, at any depth.
  if (a.is_number() && b.is_number()) {
    if (is_whole(a) != is_whole(b))
      return false;
    return a == b;
  }
  if (a.type() != b.type())
    return false;
  if (a.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  }
  if (a.is_object()) {
    // Only the keys of `a` are looked up below, so without the size test extra members in `b`
    // would go unnoticed. Member order does not matter; array order does.
    if (a.size() != b.size())
      return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other))
        return false;
    }
    return true;
  }
  return a == b;
}

} // namespace corvane::harness
