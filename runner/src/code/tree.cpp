#include "code/tree.hpp"

#include <git2.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "code/admission.hpp"
#include "code/repository.hpp"
#include "text/text.hpp"

namespace corvane::code::tree {

namespace {

bool holds_git(const Path& folder) {
  std::error_code error;
  return std::filesystem::exists(folder / ".git", error);
}

struct WorktreeFreed {
  void operator()(git_worktree* worktree) const noexcept { git_worktree_free(worktree); }
};

} // namespace

Path made_root(const Path& repository) {
  return repository / ".corvane" / "worktrees";
}

std::string named(const Path& path) {
  const Path last = path.filename();
  if (last.empty() || last == "." || last == "..")
    return text::lossy_utf8(path.native());
  return text::lossy_utf8(last.native());
}

std::vector<Path> repositories_in(const Path& folder) {
  if (holds_git(folder))
    return {folder};
  std::vector<Path> out;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error)
    return out;
  std::size_t seen = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator() && seen < entries_read;) {
    ++seen;
    std::error_code kind_error;
    const bool folder_itself = it->is_directory(kind_error) && !it->is_symlink(kind_error);
    if (!kind_error && folder_itself && holds_git(it->path()))
      out.push_back(it->path());
    it.increment(error);
    if (error)
      break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<Tree>, CodeError> trees_of(const Path& repository) {
  auto repo = repository::opened(repository);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  const Path root = made_root(repository);
  std::vector<Tree> out;
  out.push_back(
      Tree{repository, named(repository), repository::branch_of(repo->get()), true, false});
  git_strarray names{};
  if (git_worktree_list(&names, repo->get()) != 0)
    return std::unexpected(repository::failed("git worktree list")(repository::last_message()));
  for (std::size_t i = 0; i < names.count; ++i) {
    const char* name = names.strings[i];
    if (!text::is_utf8(name))
      continue;
    git_worktree* raw = nullptr;
    if (git_worktree_lookup(&raw, repo->get(), name) != 0)
      continue;
    const std::unique_ptr<git_worktree, WorktreeFreed> worktree(raw);
    const char* at = git_worktree_path(worktree.get());
    auto folder = at ? real_path(at) : std::nullopt;
    if (!folder)
      continue;
    std::optional<std::string> branch;
    git_repository* opened = nullptr;
    if (git_repository_open_from_worktree(&opened, worktree.get()) == 0) {
      const repository::Repository held(opened);
      branch = repository::branch_of(held.get());
    }
    const bool made = within(*folder, root);
    out.push_back(Tree{*folder, named(*folder), std::move(branch), false, made});
  }
  git_strarray_dispose(&names);
  return out;
}

std::vector<Tree> trees(const trust::grants::Grants& grants) {
  std::vector<Tree> out;
  std::set<Path> listed;
  for (const auto& root : grants.roots)
    for (const auto& candidate : repositories_in(root)) {
      auto repo = repository::opened(candidate);
      if (!repo)
        continue;
      const char* workdir = git_repository_workdir(repo->get());
      if (!workdir)
        continue;
      auto work = real_path(workdir);
      auto git = real_path(git_repository_path(repo->get()));
      if (!work || !git || git_repository_is_worktree(repo->get()) || *git != *work / ".git")
        continue;
      auto found = trees_of(*work);
      if (!found)
        continue;
      for (auto& tree : *found) {
        if (out.size() >= trees_listed)
          return out;
        if (!grants.rooted(tree.path) || listed.contains(tree.path))
          continue;
        listed.insert(tree.path);
        out.push_back(std::move(tree));
      }
    }
  return out;
}

} // namespace corvane::code::tree
