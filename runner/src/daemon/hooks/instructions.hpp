#pragma once

// Folder instructions for driven sessions: the room an engine leaves for hook context, the file
// a read or write tool call touches, the note mirrored for what was read, and the one join of
// context parts.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "instructions/instructions.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::daemon::hooks::instructions {

using Path = std::filesystem::path;

// Codex's own hook limit when its configuration names none, in tokens.
constexpr std::size_t default_codex_limit = 2'500;
// A token counted as this many bytes.
constexpr std::size_t bytes_per_token = 4;
// The most of a Codex hook configuration file read; a larger one counts as unreadable.
constexpr std::size_t config_read_limit = 1 << 20;

// The room an engine leaves for hook context at one moment.
struct Room {
  // Names the limit in the note when nothing fits; empty without a limit.
  std::string label;
  // In bytes; none means no limit.
  std::optional<std::size_t> room;

  // `given` is the context already chosen for this hook, which the room makes way for.
  [[nodiscard]] static Room of(engine::Engine engine, moment::Moment moment,
                               const places::Places& places, std::string_view given);
  bool operator==(const Room&) const = default;
};

// The limit the runner's own Codex hook entry of the moment sets in a configuration text, JSON
// (`hooks.json`) or TOML (`config.toml`); none when it sets none or the text does not read.
[[nodiscard]] std::optional<std::size_t>
codex_limit_in_json(std::string_view text, std::string_view event, std::string_view tail);
[[nodiscard]] std::optional<std::size_t>
codex_limit_in_toml(std::string_view text, std::string_view event, std::string_view tail);

// The file a read or write tool call touches, made absolute against the call's "cwd".
[[nodiscard]] std::optional<Path> touched(engine::Engine engine, const json::Value& payload);

// The paths' display forms joined by ", ".
[[nodiscard]] std::string listed(const std::vector<Path>& paths);

// The note mirrored for one rendering of `files`: what was read, cut and left out, or that
// nothing fitted within the room `label` names.
[[nodiscard]] std::string noted(const std::vector<Path>& files,
                                const std::optional<corvane::instructions::Fitted>& fitted,
                                std::string_view label);

// The non-empty texts in order, a blank line between them.
[[nodiscard]] std::string joined(std::initializer_list<std::string_view> parts);

} // namespace corvane::daemon::hooks::instructions
