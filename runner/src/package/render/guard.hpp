#pragma once

// What makes an engine call the runner: the hook command lines with their shell guards, the
// hook entries and hooks files of both engines, the gateway's MCP entry, and each engine's
// guard set (for Claude Code the plugin, its marketplace and the agents list as well).

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "moment/moment.hpp"
#include "package/render/render.hpp"
#include "places/places.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::package::render::guard {

using engine::Engine;
using moment::Moment;

// Runs the command words and passes their status on.
inline constexpr std::string_view plain_wrapper = "exec /bin/sh -c '\"$@\"; exit $?' sh ";
// Blocks with status 2 and the first message when the program is missing, and with the second
// when it ends with a status other than 0 or 2.
inline constexpr std::string_view guard_script =
    "m=$0 f=$1; shift; [ -x \"$1\" ] || { printf \"%s\\n\" \"$m\" >&2; exit 2; }; \"$@\"; s=$?; "
    "[ $s -eq 0 ] || [ $s -eq 2 ] && exit $s; printf \"%s (it ended with %s)\\n\" \"$f\" \"$s\" "
    ">&2; exit 2";

// How the user takes an engine's hooks away, the last part of the guard's messages.
[[nodiscard]] std::string claude_removal_hint();
[[nodiscard]] std::string codex_removal_hint(const places::Places& places);
// The words after the moment: "--engine claude-code --home '<home>'", "--engine codex".
[[nodiscard]] std::string claude_engine_words(const home::Home& home);
inline constexpr std::string_view codex_engine_words = "--engine codex";

[[nodiscard]] std::string closed_guard(const Path& program, std::string_view removal_hint);
[[nodiscard]] std::string hook_command(const Path& program, std::string_view removal_hint,
                                       Moment moment, std::string_view engine_words);
// The value of one event key: one matcher group holding one command entry. The time-out is the
// one the waits table writes for the engine's event.
[[nodiscard]] json::Value hook_entry(const std::string& command, Moment moment,
                                     bool without_on_failure, Engine engine,
                                     std::string_view event);

// The Claude Code events that get an entry: every firing event, the agent moment's narrower
// events, and the events the harness's hook gates name.
[[nodiscard]] std::map<std::string, Moment> hooked(const engine::events::EngineEvents& events,
                                                   const harness::Harness& harness);

using HookMap = std::map<std::string, json::Value>;
[[nodiscard]] std::expected<HookMap, engine::events::EventsError>
claude_hooks_json(const Path& program, const home::Home& home, const harness::Harness& harness);
[[nodiscard]] std::expected<HookMap, engine::events::EventsError>
codex_hooks_json(const Path& program, const places::Places& places);
[[nodiscard]] std::string hooks_file(const HookMap& hooks);
[[nodiscard]] Path claude_hooks_path(const home::Home& home);
[[nodiscard]] Path codex_hooks_path(const places::Places& places);

// "mcp", "--engine", <engine>, "--home", <home>.
[[nodiscard]] std::vector<std::string> gateway_args(const home::Home& home, Engine engine);
// The plugin's ".mcp.json".
[[nodiscard]] std::string mcp_file(const Path& program, const home::Home& home);

[[nodiscard]] std::expected<std::vector<Planned>, engine::events::EventsError>
claude_guards(const home::Home& home, const Path& program, const harness::Harness& harness,
              const trust::grants::Grants& grants);
[[nodiscard]] std::expected<std::vector<Planned>, engine::events::EventsError>
guards(const home::Home& home, const places::Places& places, const Path& program, Engine engine,
       const harness::Harness& harness, const trust::grants::Grants& grants);
[[nodiscard]] std::vector<Path> guard_paths(const home::Home& home, const places::Places& places,
                                            Engine engine);

} // namespace corvane::package::render::guard
