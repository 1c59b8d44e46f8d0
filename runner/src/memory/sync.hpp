#pragma once

// The memory block at the end of a session folder's `CLAUDE.md` or `AGENTS.md`, and the record
// of exactly what was appended, so lifting it gives the user's file back byte for byte. A file
// whose block is not the one recorded is left alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "owner/owner.hpp"
#include "package/manifest/manifest.hpp"
#include "json/json.hpp"

namespace corvane::memory::sync {

using Path = std::filesystem::path;

inline constexpr std::string_view start_marker =
    "<!-- corvane:memory:start \xC2\xB7 Corvane keeps this block in step with your account "
    "memory -->";
inline constexpr std::string_view end_marker = "<!-- corvane:memory:end -->";
// The most files given a block.
constexpr std::size_t file_limit = 500;
// The most of a user's file read; a larger one is left alone.
constexpr std::size_t read_limit = 1 << 20;
// A rewrite that finds the file changed under it starts over this many times in all.
constexpr int write_tries = 3;

// One placed block.
struct Placed {
  // Exactly what was appended: the separator and the block.
  std::string text;
  // The runner made the file, so it may delete it when nothing else is left.
  bool created = false;
  // While a write is under way: the text the file held in the block's place before it, empty
  // when it held none. The file holds this or `text`.
  std::optional<std::string> was;

  static json::Result<Placed> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Placed&) const = default;
};

enum class Kept : std::uint8_t { Written, Unchanged, Lifted, LeftAlone, Untouched };

// What `body_of` read, and the file as it was then.
struct Body {
  std::string text;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const Body&) const = default;
};

// The file's text, or none when it does not exist; a link, anything but a regular file, a
// file over `read_limit` bytes and text that is not UTF-8 are errors.
[[nodiscard]] std::expected<std::optional<Body>, owner::IoError> body_of(const Path& path);

struct Synced {
  std::map<Path, Placed, package::manifest::ByComponents> files;

  // Stores the record in the middle of a write, so a kill leaves no block it does not know.
  using Store = std::function<std::expected<void, owner::IoError>(const Synced&)>;

  // Empty when missing, unreadable or malformed.
  [[nodiscard]] static Synced load(const Path& path);
  [[nodiscard]] std::expected<void, home::HomeError> store(const Path& path) const;

  // `block` is the finished block; `store` keeps the record at the moments a write needs it.
  [[nodiscard]] std::expected<Kept, owner::IoError> place(const Path& file, std::string_view block,
                                                          const Store& store);
  [[nodiscard]] std::expected<Kept, owner::IoError> lift(const Path& file, const Store& store);

  static json::Result<Synced> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Synced&) const = default;
};

// The record's store into the file at `record`, a home error told as an I/O error.
[[nodiscard]] Synced::Store stored_at(Path record);

// What lifting one recorded block came to.
struct Lifted {
  Path file;
  std::expected<Kept, owner::IoError> kept;
};

// Lifts every block the record at `record` names, through the same rewrite, storing the record
// as it goes; what is left of it names only blocks that were not lifted. Account memory must
// not outlive the account in the user's files, so this runs before the record is removed.
[[nodiscard]] std::vector<Lifted> lifted_all(const Path& record);

// The block: the markers around the memory context, each on its own line.
[[nodiscard]] std::string block_of(std::string_view context);

} // namespace corvane::memory::sync
