#pragma once

// Folder snapshots: what a run folder holds, as a tree of listings kept in the content store,
// the fence of what no snapshot may hold, and the walk that takes one.
//
// A listing is one folder's children by name bytes: a file's digest, size, runnable flag,
// permission bits and modification time; a link's target; a folder's own listing's digest.
// Its bytes are deterministic, so equal folders have equal digests and a snapshot whose folder
// did not change writes nothing.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "run/checkpoint/error.hpp"
#include "run/checkpoint/objects.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::run::checkpoint::walk {

using Path = std::filesystem::path;
using objects::Digest;
using owner::IoError;

enum class Left : std::uint8_t { TooLarge, Unreadable, Unnamed };
inline constexpr text::Word<Left> left_words[] = {
    {"tooLarge", Left::TooLarge},
    {"unreadable", Left::Unreadable},
    {"unnamed", Left::Unnamed},
};
constexpr text::Words<Left> enum_words(Left) noexcept {
  return {left_words};
}

enum class Kind : std::uint8_t { File, Link, Folder };

struct Entry {
  Kind kind = Kind::Folder;
  Digest digest{}; // a file's contents; a folder's listing
  std::uint64_t size = 0;
  bool runnable = false;
  std::uint32_t mode = 0; // permission bits
  std::optional<std::uint64_t> modified;
  std::string target; // a link's

  bool operator==(const Entry&) const = default;
};

struct Node;

struct Child {
  std::string name;
  Entry entry;
  std::shared_ptr<const Node> folder; // a folder's contents
};

// One folder's listing, its children in byte order of their names.
struct Node {
  std::vector<Child> children;
  [[nodiscard]] const Child* find(std::string_view name) const;
};

// The listing's bytes, and the tree read back from a store by its root digest. Every listing
// is checked against its digest as it is read.
[[nodiscard]] std::string listing(const Node& node);
using Trees = std::unordered_map<Digest, std::shared_ptr<const Node>, objects::DigestHash>;
[[nodiscard]] std::expected<std::shared_ptr<const Node>, IoError>
tree(const objects::Objects& store, const Digest& root);
// The same, each listing read once across calls sharing `seen`.
[[nodiscard]] std::expected<std::shared_ptr<const Node>, IoError>
tree(const objects::Objects& store, const Digest& root, Trees& seen);
// Every entry by relative path, keys in byte order.
[[nodiscard]] std::map<std::string, Entry> entries(const Node& root);

// What a folder held at one moment (the "files" of a turn record).
struct Snapshot {
  std::optional<std::uint64_t> taken;
  Digest tree{};
  std::map<std::string, Left> left;
  std::optional<std::string> excluded;

  bool operator==(const Snapshot&) const = default;
  static json::Result<Snapshot> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

// What no snapshot may hold, and the limits of one.
struct Fence {
  std::vector<Path> places; // each in every spelling
  std::uint64_t file_limit = 33'554'432;
  std::uint64_t total_limit = 1'073'741'824;
  std::size_t entry_limit = 100'000;

  [[nodiscard]] static Fence of(const places::Places& places, const home::Home& home);
  // The full test of one path (the folder joined with `relative`), every ancestor included.
  [[nodiscard]] bool keeps_out(const Path& path, std::string_view relative) const;

  // The fence prepared for walking one folder: the places at or below it as relative paths.
  struct Below {
    bool all = false; // the folder itself lies in a place
    std::unordered_set<std::string> relative;
  };
  [[nodiscard]] Below below(const Path& folder) const;
  // The test of one name whose ancestors passed already.
  [[nodiscard]] bool keeps_out_name(const Below& below, std::string_view relative,
                                    std::string_view name, std::string_view parent) const;
  // The same with the parent's canonical caseless form folded once already.
  [[nodiscard]] bool keeps_out_folded(const Below& below, std::string_view relative,
                                      std::string_view name, std::string_view parent,
                                      const std::optional<std::string>& folded_parent) const;
};

// Where contents a walk read go (a pack for a take; nowhere for settling and restoring). It
// is called from the walk's reading threads.
using Sink = std::function<std::expected<void, IoError>(const Digest&, std::string_view)>;

struct Inputs {
  const Node* earlier = nullptr; // an earlier tree of the same folder
  std::optional<std::uint64_t> earlier_taken;
  std::function<bool(const Digest&)> has; // whether the store still holds a content
  std::optional<std::string> excluded;
  Sink sink;   // empty: contents are dropped
  Sink listed; // new listings; empty: dropped
  std::function<CheckpointError(const IoError&)> sink_failed;
};

struct Walked {
  Snapshot snapshot;
  std::shared_ptr<const Node> root;
  // Pass 1's identity of every walked folder, by relative path ("" for the folder itself).
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identity;
};

[[nodiscard]] std::expected<Walked, CheckpointError> walk(const Path& folder, const Fence& fence,
                                                          const Inputs& inputs);

// The relative path below `folder`, or none (the folder itself, outside it, a component that
// is not a plain UTF-8 name).
[[nodiscard]] std::optional<std::string> relative_of(const Path& folder, const Path& path);
// The path of a relative path below `folder`, or none for any text no walk writes.
[[nodiscard]] std::optional<Path> path_of(const Path& folder, std::string_view relative);
// The modification time in nanoseconds since the epoch; none before it or past 64 bits.
[[nodiscard]] std::optional<std::uint64_t> nanos(std::int64_t seconds, std::uint32_t nanoseconds);
[[nodiscard]] std::optional<std::uint64_t> now_nanos();

// Reads a plain file beneath an open folder without following a link or blocking on a pipe:
// up to `limit` + 1 bytes.
[[nodiscard]] std::expected<std::string, IoError>
read_at(int folder, const char* name, std::uint64_t size_hint, std::uint64_t limit);

} // namespace corvane::run::checkpoint::walk
