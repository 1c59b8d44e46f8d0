#pragma once

// The hook relay: the short-lived process an engine starts at each hook moment. It reads the
// engine's payload, asks the runner once over its socket and prints the engine's own hook
// output. It starts no asynchronous runtime and writes no log: it runs on every tool call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "home/home.hpp"
#include "local/error.hpp"
#include "local/protocol.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::cli::hook {

using engine::Engine;
using moment::Moment;

// The relay for a home that resolved: reads the payload from `fd`, asks the runner once and
// returns the engine's hook output, or none when nothing is to be printed.
[[nodiscard]] std::optional<json::Value> answer(const home::Home& home, Moment moment,
                                                Engine engine, bool guarded, int fd);

// The relay without a home: the fail-closed answer with no hold list; no socket is opened.
[[nodiscard]] std::optional<json::Value> unresolved(Moment moment, Engine engine, bool guarded,
                                                    int fd);

// The largest payload read from standard input, the local protocol's line cap.
constexpr std::size_t payload_limit = 33'554'432;

// The runner's answer to a hook call; the relay builds the same record for its fail-closed
// answers.
using Answer = local::protocol::HookAnswer;
using Decision = local::protocol::HookDecision;

// The engine's events for one moment: the event that fires it (none when none does) and the
// narrower events that count as the same moment.
struct MomentEvents {
  std::optional<std::string_view> fires;
  std::span<const std::string_view> narrows;
};

// The hook-events table as the relay uses it, compiled in so that a hook call parses no table.
// None for an engine without hooks.
[[nodiscard]] std::optional<MomentEvents> events(Engine engine, Moment moment) noexcept;

// The longest wait for the runner's answer line at each moment, or for one engine's event where
// the waits table has a row of its own for it. The waits for a person (before-tool, permission)
// outlast the Inbox ask; session-end must not hold up the engine's exit.
[[nodiscard]] std::chrono::nanoseconds read_timeout(Moment moment) noexcept;
[[nodiscard]] std::chrono::nanoseconds
read_timeout(Moment moment, Engine engine, const std::optional<std::string>& event) noexcept;

// How long the relay waits without hearing anything from the runner, which writes a keep-alive
// line every few seconds while an answer is on its way: past it, the runner has stopped and the
// call fails closed, well inside every engine's own hook time-out.
inline constexpr std::chrono::seconds silence_limit{10};

// The payload read whole from the file descriptor, or none when it cannot be read, is larger
// than `payload_limit` or is not one JSON value.
[[nodiscard]] std::optional<json::Value> read_payload(int fd);

// The fail-closed answer when the runner cannot be reached.
[[nodiscard]] Answer unreached(Moment moment, bool guarded, bool stop_hook_active,
                               std::span<const Moment> holds);
// The same table when the runner took the call but fell silent past `silence_limit`.
[[nodiscard]] Answer stopped(Moment moment, bool guarded, bool stop_hook_active,
                             std::span<const Moment> holds);

// The engine's hook output for the answer, or none when nothing is to be printed.
[[nodiscard]] std::optional<json::Value> vendor_output(Moment moment, Engine engine,
                                                       const std::optional<std::string>& event,
                                                       const Answer& answer);

// The two members of a payload the relay reads: the engine's event name (when a string) and
// whether the engine already continues after a stop hook (when a boolean; else false).
using local::protocol::event_name;
[[nodiscard]] bool stop_hook_active(const json::Value& payload);

// Asks the runner socket of the home once, waiting at most `read_timeout` for the answer line
// and at most `silence_limit` without hearing anything; the error when no usable answer came
// (no runner, another user's socket, a time-out, silence, a closed connection, a line too long,
// blank or not an answer).
[[nodiscard]] std::expected<Answer, local::LocalError>
asked(const home::Home& home, const local::protocol::Request& request,
      std::chrono::nanoseconds read_timeout);

} // namespace corvane::cli::hook
