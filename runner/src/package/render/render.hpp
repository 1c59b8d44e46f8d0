#pragma once

// What packaging puts on disk, rendered before any of it is written: the shell and JSON
// renderers every packaging file shares, the hold list, the Markdown of skills and agents and
// the plugin's registration in a project.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness.hpp"
#include "home/home.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::package::render {

using Path = std::filesystem::path;

// One file packaging intends to have on disk, and its exact bytes.
struct Planned {
  Path path;
  std::string content;
  bool operator==(const Planned&) const = default;
};

// "Corvane: laws, memory and the record for every session"
inline constexpr std::string_view hooks_description =
    "Corvane: laws, memory and the record for every session";
// The lines that mark a Markdown or TOML file as packaging's own (the dot is U+00B7).
inline constexpr std::string_view markdown_header =
    "<!-- Written by Corvane \u00b7 do not edit -->";
inline constexpr std::string_view toml_header = "# Written by Corvane \u00b7 do not edit";

// A path's text (invalid UTF-8 as U+FFFD).
[[nodiscard]] std::string text_of(const Path& path);
// The path's text as one single-quoted shell word, always quoted.
[[nodiscard]] std::string shell_word(const Path& path);
// The text as a JSON string literal, non-ASCII written as it is.
[[nodiscard]] std::string quoted(std::string_view text);
// Two-space indented JSON, members in key order, with one newline at the end.
[[nodiscard]] std::string pretty(const json::Value& value);
// The text without trailing Unicode white space.
[[nodiscard]] std::string_view trimmed_end(std::string_view text);

// "<home>/packages/holds.json": the moments whose guarded hooks the relay holds back when no
// runner answers.
[[nodiscard]] Planned holds(const home::Home& home, const harness::Harness& harness);
// " hook <moment> --engine codex".
[[nodiscard]] std::string codex_hook_tail(moment::Moment moment);

// Front matter, the Markdown header, an empty line and the body.
[[nodiscard]] std::string markdown(std::string_view name, std::string_view description,
                                   const std::vector<std::pair<std::string, json::Value>>& front,
                                   std::string_view body);

// The members that enable the plugin in a project's settings file.
[[nodiscard]] json::Value registration_members(const home::Home& home);
// "<project>/.claude/settings.local.json" holding just the members.
[[nodiscard]] Planned registration(const Path& project, const home::Home& home);
// "<home>/packages/claude/agents.json".
[[nodiscard]] Path claude_agents(const home::Home& home);

} // namespace corvane::package::render
