#pragma once

// One engine hook call as the daemon answers it: the payload the engine gave its hook, read once
// where the daemon takes the call. Claude Code and Codex name these members alike.

#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::engine::hook {

// A hook call's members, each a text member counted as absent when it is missing or no JSON
// string; an empty text stays an empty text, since some readers tell the two apart. The call
// views its payload, which must outlive it.
class Call {
public:
  // Any JSON value: a payload that is no object has none of the members.
  [[nodiscard]] static Call of(Engine engine, moment::Moment moment, const json::Value& payload);

  Engine engine;
  moment::Moment moment;
  std::optional<std::string> session; // "session_id", the engine's own id of its session
  std::optional<std::string> tool;    // "tool_name"
  std::optional<std::string> folder;  // "cwd", the engine's working folder
  std::optional<std::string> event;   // "hook_event_name", the engine's own name of the event

  // "tool_input", any JSON value; JSON null when absent.
  [[nodiscard]] const json::Value& input() const noexcept { return *input_; }
  // The payload whole, for what reads the rest or hands it on.
  [[nodiscard]] const json::Value& payload() const noexcept { return *payload_; }

private:
  Call(Engine engine, moment::Moment moment, const json::Value& payload);

  const json::Value* input_;
  const json::Value* payload_;
};

// A text trimmed, or the texts of a list joined by blanks and trimmed; none when that is empty
// or the value is neither.
[[nodiscard]] std::optional<std::string> spoken(const json::Value& value);

// What a hook call is about, in a few words: the first member spoken of the tool input's
// "command", "url", "query", "pattern", "file_path" and "path", else of the payload's
// "tool_name", "prompt", "trigger" and "source"; none for a payload that is no object.
[[nodiscard]] std::optional<std::string> subject_of(const json::Value& payload);

} // namespace corvane::engine::hook
