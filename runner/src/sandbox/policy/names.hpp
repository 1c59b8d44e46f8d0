#pragma once

// The fixed vocabulary box policies are built around: the names no boxed run may create or
// change wherever they occur, the places of the user's home no run may read, the places no run
// may change, each engine's own state, lists of places in every spelling, and the name
// comparison of a case-insensitive, normalising file system.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace corvane::places {
struct Places;
}

namespace corvane::sandbox::policy {

using Path = std::filesystem::path;

// Names that configure shells, git, editors, hook managers and the engines; a name with a "/"
// matches the trailing components of a path.
extern const std::array<std::string_view, 48> protected_names;
// Joined to the user's home folder: no run may read them.
extern const std::array<std::string_view, 22> secret_places;
// Joined to the user's home folder: the programs and packages of the user's tools.
extern const std::array<std::string_view, 13> tool_places;
// The names that make a folder a git repository's control folder.
extern const std::array<std::string_view, 3> repository_markers;
// The names of an engine folder that configure the engine.
extern const std::array<std::string_view, 22> engine_config_names;
// The control names of a git folder.
extern const std::array<std::string_view, 11> git_control_names;

// A place the runtime layer lays out before a box starts, so the box finds it.
struct Made {
  enum class Kind : std::uint8_t { Folder, File };
  Kind kind = Kind::Folder;
  Path path;
  bool operator==(const Made&) const = default;
};

// What the policies read of a session's private engine home.
struct SessionPlaces {
  engine::Engine engine = engine::Engine::ClaudeCode;
  std::array<Path, 2> folders;
  std::vector<Path> places;
  bool operator==(const SessionPlaces&) const = default;
};

// An engine's own state in and beside its folder.
struct OwnState {
  std::vector<Path> beside;
  std::vector<Path> accounts;
  std::vector<Made> made;
  std::vector<Path> state;
  std::optional<Path> folder;
  std::optional<Path> session;
  bool operator==(const OwnState&) const = default;
};

// The comparison form of a name: canonical decomposition, full case folding, decomposition
// again. An ASCII name is only lower-cased.
[[nodiscard]] std::string canonical_fold(std::string_view text);
// Whether a name read from disk names the table's name; a name that is not UTF-8 never does.
[[nodiscard]] bool same_name(std::string_view name, std::string_view table_name);
// The comparison form of a name read from disk; none when it is not UTF-8.
[[nodiscard]] std::optional<std::string> folded_name(std::string_view name);
// Whether the path's trailing components spell a protected name. A trailing separator names the
// same place; a last component "." or ".." names none.
[[nodiscard]] bool is_protected(const Path& path);
// The same for names folded already: the last component, and the one before it when there is one
// (the folded table is made once).
[[nodiscard]] bool ends_protected(const std::optional<std::string>& last,
                                  const std::optional<std::string>& before);
// Whether the folder's entries, as `list` gives them, hold every repository marker.
[[nodiscard]] bool
is_repository(const Path& folder,
              const std::function<std::optional<std::vector<Path>>(const Path&)>& list);
// Claude Code's own folder for a work folder: "<config>/projects/<mapped work folder>".
[[nodiscard]] Path claude_project(const Path& config, const Path& work);

// The places no run may read: the engines' folders and files, `extra`, the secret places.
[[nodiscard]] std::vector<Path> unreachable_places(const places::Places& places, const Path& extra);
// Every place no run may change, in the order built; nothing sorted or removed.
[[nodiscard]] std::vector<Path>
guarded_places(const places::Places& places, const Path& runner_home, std::span<const Path> extra);
// The paths sorted component by component, without duplicates.
[[nodiscard]] std::vector<Path> sorted_paths(std::vector<Path> paths);
// Each place, then its real spelling, in order of first appearance.
[[nodiscard]] std::vector<Path> each_spelling(std::span<const Path> places);
// Each place and its real spelling, sorted, without duplicates.
[[nodiscard]] std::vector<Path> every_spelling(std::span<const Path> places);
// The engine's own state; a session home counts only when it is of the same engine.
[[nodiscard]] OwnState own(engine::Engine engine, const places::Places& places,
                           const SessionPlaces* session);

} // namespace corvane::sandbox::policy
