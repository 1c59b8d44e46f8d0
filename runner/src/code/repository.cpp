/*
 * Opens git repositories through libgit2 and decides which folders the runner may work in. The
 * central path is `admitted`: it discovers the repository around a folder, resolves its work tree
 * and git folders to real paths, checks that they point at each other and fall under the grants,
 * and then pins the folders and vets the object store. A layout or grant mismatch gives the same
 * "no repository" error, while pinning and vetting pass on their own errors. Both functions that
 * open a repository run `initialised` first, since libgit2 must be set up before other calls.
 */
#include "code/repository.hpp"

#include <git2.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "code/admission.hpp"
#include "code/git.hpp"
#include "code/store.hpp"
#include "code/tree.hpp"
#include "owner/owner.hpp"
#include "text/text.hpp"

namespace corvane::code::repository {

namespace {

constexpr std::size_t gitdir_limit = 4096;

} // namespace

void Freed::operator()(git_repository* repository) const noexcept {
  git_repository_free(repository);
}

void initialised() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// Copies the text, because libgit2 owns the error and a later call on the thread may replace it.
// Call it straight after the failing call.
std::string last_message() {
  const git_error* error = git_error_last();
  return error && error->message ? std::string(error->message) : std::string("unknown error");
}

std::expected<unix::Folder, CodeError> pinned(const Path& path) {
  auto folder = unix::Folder::pinned(path);
  if (!folder)
    return std::unexpected(
        CodeError::failed(fmt::format("open {}", path.string()), folder.error().message()));
  return std::move(*folder);
}

// Compares resolved paths, so a repository reached through a link still matches; one that no
// longer resolves is passed over.
bool is_listed(const Path& main_tree, const trust::grants::Grants& grants) {
  for (const auto& root : grants.roots)
    for (const auto& found : tree::repositories_in(root)) {
      auto real = real_path(found);
      if (real && *real == main_tree)
        return true;
    }
  return false;
}

std::expected<Repository, CodeError> opened(const Path& path) {
  initialised();
  git_repository* raw = nullptr;
  // NO_SEARCH keeps libgit2 from climbing to a parent: a plain subfolder of a repository is an
  // error here, unlike in `admitted`.
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return std::unexpected(CodeError::no_repository(path.string()));
  return Repository(raw);
}

std::expected<bool, CodeError> has_changes(const Path& path) {
  auto repo = opened(path);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  // Untracked files count one by one as changes; ignored files and submodules do not.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo->get(), &options) != 0)
    return std::unexpected(failed("git status")(last_message()));
  const bool changed = git_status_list_entrycount(list) > 0;
  git_status_list_free(list);
  return changed;
}

// Returns a function so a caller can fix the step first and supply the message later; the message
// goes through `git::unsecret` before it enters the error.
std::function<CodeError(std::string_view)> failed(std::string step) {
  return [step = std::move(step)](std::string_view message) {
    return CodeError::failed(step, git::unsecret(message));
  };
}

std::expected<Admitted, CodeError> admitted(const Path& folder,
                                            const trust::grants::Grants& grants) {
  initialised();
  const auto refused = [&folder] {
    return std::unexpected(CodeError::no_repository(folder.string()));
  };
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS, nullptr) != 0)
    return refused();
  // Owns the handle from here, so each return below frees it; the three strings read next belong
  // to it.
  const Repository repo(raw);
  if (git_repository_is_bare(repo.get()))
    return refused();
  const char* workdir = git_repository_workdir(repo.get());
  const char* own = git_repository_path(repo.get());
  const char* common = git_repository_commondir(repo.get());
  if (!workdir || !own || !common)
    return refused();
  auto work_tree = real_path(workdir);
  auto own_git = real_path(own);
  auto common_git = real_path(common);
  if (!work_tree || !own_git || !common_git)
    return refused();
  Path main_tree;
  if (git_repository_is_worktree(repo.get())) {
    main_tree = common_git->parent_path();
    // A linked tree's git folder must sit directly in the main one's "worktrees": for main tree
    // /p/app, /p/app/.git/worktrees/fix passes.
    if (*common_git != main_tree / ".git" || own_git->parent_path() != *common_git / "worktrees")
      return refused();
    auto gitdir = owner::read_path(*own_git / "gitdir", gitdir_limit);
    if (!gitdir)
      return refused();
    auto named = real_path(Path(std::string(text::trimmed(*gitdir))));
    // The link must hold in both directions: the "gitdir" file has to name this work tree's own
    // ".git".
    if (!named || *named != *work_tree / ".git")
      return refused();
  } else {
    if (*own_git != *work_tree / ".git" || *own_git != *common_git)
      return refused();
    main_tree = *work_tree;
  }
  auto inside = real_path(folder);
  if (!inside || !within(*inside, *work_tree))
    return refused();
  if (!grants.rooted(*work_tree))
    return refused();
  // For a linked tree the grants must cover both ends: the work tree lies under a root, and its
  // main tree is among the repositories found there.
  if (!is_listed(main_tree, grants))
    return refused();
  if (!within(*own_git, *common_git))
    return refused();
  // Gives "worktrees/fix" for the linked tree above, and "." for a main tree, which is stored as
  // an empty path.
  Path relative = own_git->lexically_relative(*common_git);
  if (relative == ".")
    relative.clear();
  auto git_folder = pinned(*common_git);
  if (!git_folder)
    return std::unexpected(std::move(git_folder.error()));
  auto tree_folder = pinned(*work_tree);
  if (!tree_folder)
    return std::unexpected(std::move(tree_folder.error()));
  auto borrowed = store::vetted(*git_folder);
  if (!borrowed)
    return std::unexpected(std::move(borrowed.error()));
  return Admitted{std::move(*work_tree),  std::move(main_tree), std::move(*common_git),
                  std::move(relative),    std::move(*borrowed), std::move(*git_folder),
                  std::move(*tree_folder)};
}

} // namespace corvane::code::repository
