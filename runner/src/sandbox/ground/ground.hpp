#pragma once

// Where a path really leads: a path walked from the root one name at a time through opened
// folders, links and ".." followed by the walk itself, so that every folder that steered the
// way is known. Places compare by device and inode, never by spelling, so a second name of a
// place compares equal to the place itself.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "owner/unix.hpp"

namespace corvane::sandbox::ground {

using Path = std::filesystem::path;
using owner::unix::Identity;

// The kind of an entry met on a walk.
enum class Kind : std::uint8_t {
  Folder = 0,
  File = 1,
  Link = 2,
  Other = 3,
  None = 255, // absent, unreadable, or below something that is no opened folder
};

// The identity and kind of the entry met last.
struct Last {
  Identity identity;
  Kind kind = Kind::None;
  bool operator==(const Last&) const = default;
};

// One folder that steered a walk (a link in it was followed, or ".." left it).
struct Held {
  Path path; // its real spelling
  Identity identity;
  bool operator==(const Held&) const = default;
};

// The names of a path in order: ".." kept, the root, "." and any prefix dropped.
[[nodiscard]] std::vector<std::string> parts(const Path& path);

// The working state of one walk.
struct Walk {
  std::deque<std::string> queue;
  Path real = "/";
  std::vector<Identity> folders;
  std::vector<Held> held;
  std::vector<Path> links;
  std::optional<std::vector<Identity>> unsteered;
  Last last;
  int hops = 0;
  std::optional<owner::unix::Folder> folder;

  // Records the current folder (of `identity`) as steering the walk.
  void steered(const Identity& identity);
};

// The raw outcome of a walk. Never an error: a walk that could not go on has no `real`.
struct Resolved {
  std::vector<Identity> folders; // on the real way, the root first; empty after a failure
  std::vector<Identity> unsteered;
  std::vector<Held> held;
  std::vector<Path> links;
  std::optional<Path> real;
  Last last;
  std::optional<owner::unix::Folder> folder; // kept only when the place is a folder entered

  [[nodiscard]] static Resolved of(const Path& path);
};

// The grounded form of a path, for comparisons.
struct Place {
  std::optional<Path> real;
  std::vector<Identity> folders; // existing folders on the real way, the root first
  std::vector<Identity> unsteered;
  std::vector<std::string> missing; // names below the deepest existing folder, when absent
  Identity identity;
  Kind kind = Kind::None;
  bool steered = false;

  [[nodiscard]] static Place of(const Path& path);

  [[nodiscard]] bool exists() const noexcept { return kind != Kind::None; }
  // This place is `other` or lies inside it.
  [[nodiscard]] bool lies_in(const Place& other) const;
  // The real spellings of the existing folders holding the place (itself when an existing
  // folder), deepest first, ending with "/"; empty without a real spelling.
  [[nodiscard]] std::vector<Path> enclosing() const;
};

// Paths resolved as `Resolved::of` and `Place::of` resolve them, each folder on their ways
// walked to once: a path continues from the deepest folder of its way already reached, held
// open. The answers describe the disk as it stood when each folder was first reached, so one
// `Ways` serves one judgement of the disk (a survey) and the next judgement takes a new one.
class Ways {
public:
  Ways();
  ~Ways();
  Ways(Ways&&) noexcept;
  Ways& operator=(Ways&&) noexcept;

  [[nodiscard]] Resolved resolved(const Path& path);
  // As `resolved`, without the place's own folder.
  [[nodiscard]] Resolved way(const Path& path);
  [[nodiscard]] Place place(const Path& path);

private:
  struct Reached {
    Walk walk; // its folder is held open for the walks that continue from here
    bool failed = false;
  };
  // None when the root cannot be opened.
  [[nodiscard]] std::optional<Resolved> walked(const Path& path, bool keep_folder);

  // Beyond this many folders held open, further ways are walked without being kept: a process
  // may have as few as 256 descriptors.
  static constexpr std::size_t most_open = 64;
  std::optional<Identity> root_;
  std::unordered_map<std::string, Reached> reached_; // by the names walked, "/"-joined
  std::size_t open_ = 0;
};

// Could a run turn (replace) this folder?
using Turnable = std::function<bool(const Path&)>;
// Is this link one only root or the user could have made?
using LinkTest = std::function<bool(const Path&)>;

// The trusted real spelling of a path: its parent's links followed only when every folder that
// steered the way is held from others and not turnable, and every link is held; otherwise the
// path as given. The final name is never resolved.
[[nodiscard]] Path real_spelling(const Path& path, const Turnable& turnable,
                                 const LinkTest& link_test = owner::unix::link_held);

// Identities in a defined order, for sets and maps.
struct IdentityLess {
  bool operator()(const Identity& a, const Identity& b) const noexcept {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};

// One written place the kernel vouches for: a folder held open, or a regular file.
struct Root {
  Path path;
  std::optional<Path> spelling; // how the kernel spells it; none when it cannot say
  std::optional<owner::unix::Folder> folder;
  Identity identity;
};

// A written place that did not become a root.
struct Unrooted {
  enum class Kind : std::uint8_t {
    Alias,    // the same object as the earlier root `earlier`
    Unopened, // neither an openable folder nor a regular file in one
  };
  Kind kind = Kind::Unopened;
  Path earlier;
};

// The written places grounded: one root per object, in the order written.
struct Ground {
  std::vector<Root> roots;
  std::vector<Path> names; // every place judged: roots, same-spelled aliases, missing places
  std::vector<std::pair<Path, Unrooted>> unrooted;
  std::vector<Identity> above; // every root and every folder above a folder root
  std::optional<std::pair<Path, std::string>> weak;

  [[nodiscard]] static Ground of(std::span<const Path> writes);
};

} // namespace corvane::sandbox::ground
