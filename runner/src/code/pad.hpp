#pragma once

// Pads: private scratch repositories, one fresh folder under the runner home's "pushes" folder
// for each operation, removed with everything in them when it ends. The commit act builds its
// commit in one from a mirror of the tree made of hard links, and lands it in the user's
// repository only through the git folder's own lock files.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "code/error.hpp"
#include "code/repository.hpp"
#include "code/unix.hpp"
#include "owner/owner.hpp"

struct git_repository;
struct git_index;
struct git_index_entry;

namespace corvane::code::pad {

using Path = std::filesystem::path;

// The walk's limits.
inline constexpr std::size_t depth_limit = 64;
inline constexpr std::size_t names_limit = 500000;

// One pad; dropping it removes its folder and everything in it.
class Pad {
public:
  // A fresh pad below the folder, which is made 0700 when missing and must be a real folder.
  [[nodiscard]] static std::expected<Pad, owner::IoError> made(const Path& folder);

  Pad(Pad&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  Pad& operator=(Pad&&) = delete;
  Pad(const Pad&) = delete;
  Pad& operator=(const Pad&) = delete;
  ~Pad();

  [[nodiscard]] const Path& folder() const noexcept { return folder_; }

private:
  explicit Pad(Path folder) : folder_(std::move(folder)) {}
  Path folder_;
};

// Removes what a killed runner left in the pushes folder: its pads hold hard links to packs git
// may since have dropped. A pushes folder that is a link is left alone.
void swept(const Path& pushes);

// The pad made a repository holding the git folder's objects, as links.
[[nodiscard]] std::expected<void, CodeError> filled(const Path& pad, const unix::Folder& git);

// A file-system failure as `Failed` under the label.
[[nodiscard]] std::function<CodeError(const owner::IoError&)> unmade(std::string label);

// The folder joined with the name as a git-folder name: components joined by "/".
[[nodiscard]] std::string own(const Path& folder, std::string_view name);

// One entry of a checkout: its path, and a link's target.
struct Entry {
  std::string path;
  std::optional<std::string> target;
  bool operator==(const Entry&) const = default;
};

// An entry the runner writes itself, outside the box: its path, its content (a file's bytes, a
// link's target, nothing for a submodule) and its git mode.
struct Placed {
  std::string path;
  std::string content;
  std::uint32_t mode = 0;
  bool operator==(const Placed&) const = default;
};

// A session tree's checkout plan: the index of every entry of the commit's tree, the same less
// the entries the runner writes itself, each entry with whether it is a submodule, and those
// entries.
struct Checkout {
  std::string full_index;
  std::string box_index;
  std::vector<std::pair<std::string, bool>> entries;
  std::vector<Placed> placed;
};

// The most the entries written outside the box may hold together.
inline constexpr std::uint64_t placed_limit = std::uint64_t{64} << 20;

// Which of a commit's entries the box may not write.
using Unboxed = std::function<std::set<std::string, std::less<>>(const std::vector<Entry>&)>;

// The plan of checking the start commit out, built in a pad made in `place`.
[[nodiscard]] std::expected<Checkout, CodeError> checkout_of(const Path& place,
                                                             const unix::Folder& git,
                                                             std::string_view start,
                                                             const Unboxed& unboxed);

// The content of the blob an index entry names; empty for a submodule's commit.
[[nodiscard]] std::expected<std::string, CodeError> blob_of(git_repository* repository,
                                                            const git_index_entry& entry);

// One walk mirroring a tree into the pad's work folder. A tracked file whose status still
// matches its index entry stays out of the mirror, and its entry as the index holds it: the
// pad reads only what changed, what is new, and the rules it judges the rest by.
class Mirror {
public:
  // `stamp` is when the tree's index was written: an entry changed as late as that is unsure.
  [[nodiscard]] static std::expected<Mirror, CodeError> of(git_repository* pad, Path work,
                                                           std::optional<struct timespec> stamp);

  // Mirrors the folder at `path` (relative to the tree) and everything below it.
  [[nodiscard]] std::expected<void, CodeError> taken(const unix::Folder& folder,
                                                     const std::string& path, std::size_t depth);
  // Whether the path is left out: never when tracked, else when the ignore rules say so.
  [[nodiscard]] std::expected<bool, CodeError> skipped(const std::string& path, bool folder) const;
  // The entries committed as the index holds them, whatever the tree holds: submodules, the
  // skip-worktree entries of a sparse checkout and the entries marked as assumed unchanged.
  [[nodiscard]] bool is_kept(std::string_view path) const;
  // The walk's findings in the index: what went is removed, what is new or changed is added
  // from the mirror.
  [[nodiscard]] std::expected<void, CodeError> recorded(git_index* index) const;

private:
  // What the index holds of a tracked path: its stage-0 entry's status, when it has one.
  struct Tracked {
    bool staged = false;
    std::uint32_t mode = 0, size = 0, ino = 0, uid = 0, gid = 0;
    std::int32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool seen = false;
  };

  Mirror(git_repository* pad, Path work, std::optional<struct timespec> stamp)
      : pad_(pad), work_(std::move(work)), stamp_(stamp) {}
  [[nodiscard]] bool unchanged(const Tracked& entry, const struct stat& st) const;
  [[nodiscard]] std::expected<void, owner::IoError> made(const std::string& folder);

  git_repository* pad_;
  Path work_;
  std::optional<struct timespec> stamp_;
  std::unordered_map<std::string, Tracked> tracked_;
  std::set<std::string, std::less<>> folders_;
  std::set<std::string, std::less<>> kept_;
  std::set<std::string, std::less<>> made_;
  std::vector<std::string> added_;
  std::size_t names_ = 0;
};

// A landed commit: its short id and its subject.
struct Committed {
  std::string head;
  std::string subject;
  bool operator==(const Committed&) const = default;
};

// Refuses a tree whose own git folder holds a merge, cherry-pick or revert in progress.
[[nodiscard]] std::expected<void, CodeError> unmerged(const repository::Admitted& admitted);

// The tree's tracked files and every untracked file no ignore rule leaves out, committed on the
// branch (or detached HEAD) the tree is on, with the index landed beside it.
[[nodiscard]] std::expected<Committed, CodeError>
commit(const Path& pushes, const repository::Admitted& admitted, std::string_view message);

// After a push: the remote-tracking ref set to the pushed commit, and the branch's "remote" and
// "merge" settings written into the repository's config through its lock, without running git.
[[nodiscard]] std::expected<void, CodeError> tracked(const Path& pushes,
                                                     const repository::Admitted& admitted,
                                                     std::string_view remote,
                                                     const repository::Heads& heads);

} // namespace corvane::code::pad
