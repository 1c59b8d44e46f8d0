#pragma once

// Admission of a repository for a code action: its work tree under a registered root, its main
// work tree found by the repository finder, its git folders reached without a link and pinned.
// And the plain open of a repository through libgit2 that every listing shares.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code/error.hpp"
#include "code/unix.hpp"
#include "trust/grants.hpp"

struct git_repository;

namespace corvane::code::git {
class Git;
} // namespace corvane::code::git

namespace corvane::code::repository {

using Path = std::filesystem::path;

// A libgit2 repository, freed when dropped.
struct Freed {
  void operator()(git_repository* repository) const noexcept;
};
using Repository = std::unique_ptr<git_repository, Freed>;

// Any other libgit2 value, freed by its own routine when dropped.
template <class T, void (*Free)(T*)> struct Freeing {
  void operator()(T* value) const noexcept { Free(value); }
};
template <class T, void (*Free)(T*)> using Held = std::unique_ptr<T, Freeing<T, Free>>;

// A repository admitted for an action.
struct Admitted {
  Path work_tree;  // canonical
  Path main_tree;  // canonical; the work tree itself unless it is a linked worktree
  Path common_git; // canonical
  Path own_git;    // relative to `common_git`: empty, or "worktrees/<name>"
  std::optional<std::string> borrowed; // an alternates file of the common git folder
  unix::Folder git_folder;
  unix::Folder tree_folder;
};

// libgit2 is set up once per process before its first use.
void initialised();

// The libgit2 message of the last failure on this thread.
[[nodiscard]] std::string last_message();

[[nodiscard]] std::expected<Admitted, CodeError> admitted(const Path& folder,
                                                          const trust::grants::Grants& grants);
// A folder handle on the absolute path, or "`open {}` failed".
[[nodiscard]] std::expected<unix::Folder, CodeError> pinned(const Path& path);
// Whether the repository finder, run over the granted roots, finds the main work tree.
[[nodiscard]] bool is_listed(const Path& main_tree, const trust::grants::Grants& grants);
// The repository at exactly the path, a work tree or a git folder: no search upward.
[[nodiscard]] std::expected<Repository, CodeError> opened(const Path& path);
// Whether the work tree holds any change against its index and head commit.
[[nodiscard]] std::expected<bool, CodeError> has_changes(const Path& path);
// Turns a libgit2 message into "`{step}` failed: {message}" with credentials removed.
[[nodiscard]] std::function<CodeError(std::string_view)> failed(std::string step);

// The short name of the branch HEAD is on; none when detached, unborn or not UTF-8.
[[nodiscard]] std::optional<std::string> branch_of(git_repository* repository);

// What one pull request is about: the branch pushed, the base it goes into on the remote, the
// URL it is pushed to, and the commit each holds.
struct Heads {
  std::string branch;
  std::string base;
  std::string push_url;
  std::string branch_head;
  std::string base_head;
  bool operator==(const Heads&) const = default;
};

// The heads of a request to push the tree's branch to the remote, into the base or the
// remote's default branch. Nothing is fetched: the base is the remote-tracking ref.
[[nodiscard]] std::expected<Heads, CodeError> request_heads(const Admitted& admitted,
                                                            std::string_view remote,
                                                            const std::optional<std::string>& base,
                                                            const git::Git& git);
// The remote's push URL, or its URL, as the git runner admits it.
[[nodiscard]] std::expected<std::string, CodeError>
push_url_of(git_repository* repository, std::string_view remote, const git::Git& git);
// The id a ref holds when it names a commit of the repository.
[[nodiscard]] std::expected<std::optional<std::string>, CodeError>
commit_at(git_repository* repository, const unix::Folder& git, std::string_view ref);
// "B into BASE on REMOTE", the commits the branch holds beyond the base, and the diff
// statistics from their merge base, read from the repository at the folder.
[[nodiscard]] std::expected<std::string, CodeError>
summary(const Path& folder, std::string_view remote, const Heads& heads);

} // namespace corvane::code::repository
