#pragma once

// Ruling a tool call without the law runtime (the built-in laws, the read-only and plan rules,
// remembered allow laws, the engines' bookkeeping tools), the readings of a tool input that
// the law calls share, and the law calls themselves.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "guard/builtin/builtin.hpp"
#include "guard/laws/account.hpp"
#include "guard/laws/ruling.hpp"
#include "guard/shell/shell.hpp"
#include "harness/remembered.hpp"
#include "harness/within.hpp"
#include "json/json.hpp"
#include "moment/moment.hpp"

namespace corvane::guard::laws {

using harness::Law;

// The call being asked about, borrowed by the law tests.
struct Asked {
  std::string subject;
  std::optional<shell::Script> script;
  std::string tool;
  const json::Value& input;
  engine::ToolKind kind;

  // The laws, in order, that may allow this call.
  [[nodiscard]] std::vector<const Law*> allowed_by(std::span<const Law> laws) const;
  // The call reads or writes at least one path, each spelled exactly as one of `paths`.
  [[nodiscard]] bool writes_only(const std::vector<std::string>& paths) const;
};

[[nodiscard]] Ruling rule(const builtin::Builtin& builtin, std::span<const Law> laws,
                          engine::Engine engine, std::string_view tool, const json::Value& input);
// The same with the disk answers of the call going through `resolutions`.
[[nodiscard]] Ruling rule(const builtin::Builtin& builtin, std::span<const Law> laws,
                          engine::Engine engine, std::string_view tool, const json::Value& input,
                          const paths::Resolutions& resolutions);

[[nodiscard]] std::string subject(const json::Value& input);
[[nodiscard]] std::optional<shell::Script> script_of(const json::Value& input);
// The text a call types into a running shell (Codex's "chars"), read as a line; none when the
// call carries a command, types nothing, or its text does not read.
[[nodiscard]] std::optional<shell::Script> typed_script(const json::Value& input);
// The command an MCP tool's arguments run ("command" or "cmd", a line or a list of words, or a
// program with its "args"); none when they hold none that reads.
[[nodiscard]] std::optional<shell::Script> mcp_script(const json::Value& input);
[[nodiscard]] Unreads unread(engine::ToolKind kind, std::string_view tool,
                             const json::Value& input, const shell::Script* script);
[[nodiscard]] Ruling unjudged(std::string_view law, std::string_view reason);
[[nodiscard]] Ruling ruling(const Law& law);
[[nodiscard]] std::optional<shell::Simple> pattern_of(std::string_view pattern);
[[nodiscard]] std::optional<std::string> exact_path_on(std::string_view text, bool drives);
[[nodiscard]] std::optional<std::string> exact_path(std::string_view text);

// A tool the read-only rules let pass, whatever its kind.
[[nodiscard]] bool passes_read_only(std::string_view tool);

// One call as the account's laws see it.
struct LawCall;

// The law calls of one tool call or prompt, with why it cannot be read and the session's site.
struct LawCalls {
  std::vector<LawCall> calls;
  Unreads unread;
  harness::Site site;

  friend bool operator==(const LawCalls&, const LawCalls&) = default;
};

struct LawCall {
  std::optional<std::string> path;
  std::optional<std::string> prompt;
  std::string subject;
  std::string tool;
  std::optional<engine::ToolKind> tool_kind;

  // {"path","prompt","subject","tool","toolKind"}, absent ones as null.
  [[nodiscard]] json::Ordered to_json() const;

  // The law calls of one engine tool call.
  [[nodiscard]] static LawCalls of(engine::Engine engine, std::string_view tool,
                                   const json::Value& input, bool reads_paths);
  // The law call of one prompt, with a copy of the session's site.
  [[nodiscard]] static LawCalls of_prompt(std::string text, const harness::Site& site);

  friend bool operator==(const LawCall&, const LawCall&) = default;
};

// The site extended with the places one call aims at.
[[nodiscard]] harness::Site aimed(const harness::Site& site, engine::Engine engine,
                                  std::string_view tool, const json::Value& input);

// A simple command's program and words, joined by single blanks.
[[nodiscard]] std::string spoken(const shell::Simple& simple);

// Whether a law that can hold the call back at `moment` judges written paths.
[[nodiscard]] bool reading_for(std::span<const SpecLaw> laws, std::span<const bool> binding,
                               bool asks_too, moment::Moment moment);

} // namespace corvane::guard::laws
