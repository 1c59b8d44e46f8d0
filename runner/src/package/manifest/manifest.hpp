#pragma once

// What packaging put on this machine, kept in `<home>/manifest.json`: the files it wrote whole
// with their digests, the blocks it placed in users' files, the folders it made, the projects
// it registered and Codex's MCP entry. With it a pass tells its own files from the user's and
// uninstall takes back exactly what is still its own.

#include <compare>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/home.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "package/error.hpp"
#include "package/render/render.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::package::manifest {

using Path = std::filesystem::path;

// Orders paths by their components.
struct ByComponents {
  bool operator()(const Path& a, const Path& b) const noexcept;
};

// Paths equal component by component.
[[nodiscard]] bool same_path(const Path& a, const Path& b);
// True when `path` is `prefix` or lies beneath it, by components.
[[nodiscard]] bool at_or_beneath(const Path& path, const Path& prefix);

struct McpEntry {
  std::string command;
  std::vector<std::string> args;

  [[nodiscard]] static json::Result<McpEntry> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const McpEntry&) const = default;
};

enum class Ownership {
  Absent,
  Ours,
  Changed,
  Foreign,
  // There is a file, but it cannot be read: it is never written over nor removed.
  Unreadable,
};

enum class Placement { Unchanged, Written, LeftAlone };

struct Item {
  enum class Kind { File, Block, Folder, CodexEntry };
  Kind kind = Kind::File;
  Path path;

  [[nodiscard]] std::string display() const;
  bool operator==(const Item&) const = default;
};

struct Removal {
  std::vector<Item> removed;
  std::vector<Item> left;
  std::vector<Path> refused;
  std::vector<std::pair<Item, std::string>> failed;
  bool operator==(const Removal&) const = default;
};

using Registered = std::set<Path, ByComponents>;

// The places packaging may touch: the runner home and the user's places.
struct Bounds {
  const home::Home& home;
  const places::Places& places;

  [[nodiscard]] std::vector<std::pair<Path, Path>> trees(const Registered& registered) const;
  [[nodiscard]] bool holds_file(const Path& path, const Registered& registered) const;
};

[[nodiscard]] bool is_plain(const Path& path);
[[nodiscard]] bool unlinked(const Path& root, const Path& path);
// Replaces an existing file's bytes through a sibling temporary file that gets its mode.
// `ready` runs just before the rename (see `owner::unix::write_whole`).
[[nodiscard]] std::expected<void, owner::IoError> rewrite(const Path& path, std::string_view bytes,
                                                          const owner::unix::Ready& ready = {});
// The sibling temporary file a user's file is written through: the extension replaced by
// "corvane-" and a random UUID's 32 hex digits.
[[nodiscard]] std::expected<owner::unix::Temporary, owner::IoError>
user_temporary(const Path& path);

struct Manifest {
  std::map<Path, std::string, ByComponents> files; // path -> SHA-256 of what was written
  Registered registered;
  std::set<Path, ByComponents> made;
  std::map<Path, std::string, ByComponents> blocks; // path -> the block text placed
  std::optional<McpEntry> codex_mcp;

  [[nodiscard]] static std::expected<Manifest, home::HomeError> load(const home::Home& home);
  [[nodiscard]] std::expected<void, home::HomeError> store(const home::Home& home) const;
  [[nodiscard]] Ownership ownership(const Path& path) const;
  // The manifest within the bounds, and the paths it named outside them.
  [[nodiscard]] std::pair<Manifest, std::vector<Path>> confine(const Bounds& bounds) &&;
  void adopt(const render::Planned& planned);
  [[nodiscard]] std::expected<void, PackageError> write(const render::Planned& planned);
  [[nodiscard]] std::expected<void, PackageError> remove(const Path& path);
  [[nodiscard]] std::expected<Placement, PackageError>
  place_block(const Manifest& old, const Path& path, const json::Value& members);
  [[nodiscard]] std::pair<Removal, Manifest> remove_all(const Bounds& bounds) &&;
  [[nodiscard]] bool is_empty() const;

  bool operator==(const Manifest&) const = default;
};

// The lowercase hex SHA-256 of the bytes.
[[nodiscard]] std::string sha256(std::string_view bytes);

// The file's bytes; none when there is no file, the error when it cannot be read.
[[nodiscard]] std::expected<std::optional<std::string>, owner::IoError> read_file(const Path& path);

} // namespace corvane::package::manifest
