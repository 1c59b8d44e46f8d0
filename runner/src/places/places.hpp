#pragma once

// Where the user's own things are: the home and configuration folders, the engines' folders
// and the variables that move them, the programs the user named, the runner's AppImage.
// Resolved once from the environment and then only read and copied.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "owner/owner.hpp"

namespace corvane::places {

using Path = std::filesystem::path;

// A file pinned by the identity it had when pinned (links followed); its mode and owner are
// not part of it.
struct Pinned {
  Path path; // as given, not resolved
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanos = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;

  // The pin of the file at the path, or the error of reading its metadata.
  [[nodiscard]] static std::expected<Pinned, owner::IoError> of(const Path& path);
  // Its path while the file is the one pinned; else "it is gone: {}" or "it changed since".
  [[nodiscard]] static std::expected<Path, std::string> unchanged(const Pinned& pinned);

  bool operator==(const Pinned&) const = default;
};

// The error of `Places::resolve`: the variable that was missing ("HOME").
struct NoUserHome {
  std::string variable;
  // NoUserHome("HOME")
  [[nodiscard]] std::string debug() const;
};

struct Places {
  Path home;                       // HOME; required and non-empty, not checked to be absolute
  Path config;                     // home/.config, or an absolute XDG_CONFIG_HOME
  std::vector<Path> brew;          // "/opt/homebrew", then "/usr/local"
  std::optional<Path> data_volume; // the second spelling's prefix; absent on Linux
  Path claude;                     // home/.claude, or CLAUDE_CONFIG_DIR
  Path claude_json;                // home/.claude.json, or CLAUDE_CONFIG_DIR/.claude.json
  Path codex;                      // home/.codex, or CODEX_HOME
  Path agents;                     // home/.agents
  std::map<engine::Engine, Path> programs; // CORVANE_CLAUDE, CORVANE_CODEX
  std::optional<Path> own_program;         // left absent by `resolve`
  std::optional<Path> appimage;            // APPIMAGE
  std::vector<Path> system_folders;        // left empty by `resolve`
  std::optional<Pinned> pinned;            // left absent by `resolve`

  // From the environment; each variable read once, an empty value counting as unset.
  [[nodiscard]] static std::expected<Places, NoUserHome> resolve();

  // The spellings under which the path may appear: the path itself, and under the data
  // volume for an absolute path outside it.
  [[nodiscard]] std::vector<Path> spellings(const Path& path) const;

  // A copy in which every path has passed through `respell`.
  [[nodiscard]] Places respelled(const std::function<Path(const Path&)>& respell) const;

  bool operator==(const Places&) const = default;
};

// An environment variable's value; unset and empty read alike, as none.
[[nodiscard]] std::optional<std::string> variable(const char* name);

// The absolute path a folder text names ("~/" taken from the home folder), or none when it is
// relative or holds a ".." component.
[[nodiscard]] std::optional<Path> located(std::string_view text, const Path& home);

// The real spelling of the path's longest existing leading part, followed by the rest.
[[nodiscard]] Path settled(const Path& path);

} // namespace corvane::places
