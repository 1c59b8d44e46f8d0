#pragma once

// Codex's `--json` output, one parsed line at a time: the thread it announces, whether the line
// shows Codex acting, and the session events it yields. Nothing here keeps state between lines
// or fails; fields of the wrong type fall back to empty texts, zero counts and null inputs.

#include <optional>
#include <string>
#include <vector>

#include "event/event.hpp"
#include "json/json.hpp"

namespace corvane::run::codex::stream {

// The thread id of a "thread.started" line, when it is a non-empty string.
[[nodiscard]] std::optional<std::string> thread_started(const json::Value& line);

// Whether the line shows Codex acting: an item started, updated or completed. An item of type
// "error" is a notice Codex prints before its hooks run (a clamped hook time-out), no act.
[[nodiscard]] bool acts(const json::Value& line);

// The events of one line, in order: none, one, or usage then done for "turn.completed".
[[nodiscard]] std::vector<event::Event> events(const json::Value& line);

// The one tool event of a completed item, carrying its input and output.
[[nodiscard]] std::vector<event::Event> item_events(std::string_view tool, json::Value input,
                                                    std::optional<std::string> output);

} // namespace corvane::run::codex::stream
