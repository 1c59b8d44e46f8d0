/*
 * Carries out commits, session trees and push requests in two steps. An opening step admits the
 * folder and returns what the order would act on; the acting step admits it again and refuses with
 * a changed error if the repository no longer matches. Nothing is kept between the steps here, so
 * the caller must hand the opening's result back to the acting step.
 */
#include "code/code.hpp"

#include <fmt/format.h>

#include "code/pad.hpp"
#include "code/repository.hpp"
#include "text/text.hpp"

namespace corvane::code {

namespace commit {

namespace {
constexpr std::size_t message_limit = 4096;
} // namespace

// The limit applies after trimming and counts bytes: 4096 pass, 4097 don't. Empty text and text
// with a NUL byte get the same error.
std::expected<std::string, CodeError> admitted(std::string_view message) {
  const std::string_view trimmed = text::trimmed_white_space(message);
  if (trimmed.empty() || trimmed.size() > message_limit ||
      trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(CodeError::message_size());
  return std::string(trimmed);
}

// Text describing the commit, with the message quoted; the commit itself is made by pad::commit in
// `landed`.
std::string line(std::string_view message) {
  return "libgit2 commit --all --no-hooks --no-filters -m " + git::quoted(message);
}

std::expected<Path, CodeError> opened(const Path& folder, const Grants& grants) {
  auto repo = repository::admitted(folder, grants);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  if (repo->borrowed)
    return std::unexpected(CodeError::borrowed(*repo->borrowed));
  if (auto merging = pad::unmerged(*repo); !merging)
    return std::unexpected(std::move(merging.error()));
  // Two layers to tell apart: a missing value means the check itself failed, while a value of
  // false means there is nothing to commit.
  auto changes = repository::has_changes(repo->work_tree);
  if (!changes)
    return std::unexpected(std::move(changes.error()));
  if (!*changes)
    return std::unexpected(CodeError::nothing_changed(repo->work_tree.string()));
  return repo->work_tree;
}

std::expected<CodeOutcome, CodeError> landed(const Path& work_tree, const Path& pushes,
                                             const std::string& message, const Grants& grants) {
  auto repo = repository::admitted(work_tree, grants);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  // The folder is still admitted but now belongs to a different work tree than the one opened, so
  // committing would touch something else.
  if (repo->work_tree != work_tree)
    return std::unexpected(CodeError::changed());
  auto made = pad::commit(pushes, *repo, message);
  if (!made)
    return std::unexpected(std::move(made.error()));
  return CodeOutcome{CodeOutcome::Committed{std::move(made->head), std::move(made->subject)}};
}

} // namespace commit

namespace session_tree {

std::expected<Opened, CodeError> opened(const Path& folder, const std::string& name,
                                        const Grants& grants) {
  // Only the main tree's path leaves the block; the admitted repository is destroyed before
  // tree::opening runs.
  Path top;
  {
    auto repo = repository::admitted(folder, grants);
    if (!repo)
      return std::unexpected(std::move(repo.error()));
    top = repo->main_tree;
  }
  auto opening = tree::opening(top, name);
  if (!opening)
    return std::unexpected(std::move(opening.error()));
  return Opened{std::move(top), std::move(*opening)};
}

// The tree's path comes from the opening rather than being worked out again, so what is prepared
// is what was shown.
std::expected<tree::Prepared, CodeError> prepared(const Opened& shown, const Path& pushes,
                                                  const std::string& name, const Grants& grants) {
  auto repo = repository::admitted(shown.main_tree, grants);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  if (repo->main_tree != shown.main_tree)
    return std::unexpected(CodeError::changed());
  return tree::prepared(pushes, std::move(*repo), name, shown.opening.tree.path);
}

} // namespace session_tree

namespace request {

namespace {
constexpr std::size_t summary_kept = 16384;
constexpr std::string_view untracked =
    "The push landed; the local tracking branch was not updated: ";
} // namespace

// Narrower than a plain name, which may contain slashes: "origin" passes, "team/origin" doesn't.
std::expected<void, CodeError> admitted(std::string_view remote) {
  if (!is_plain_name(remote) || remote.find('/') != std::string_view::npos)
    return std::unexpected(CodeError::not_git_name(std::string(remote)));
  return {};
}

std::expected<Shown, CodeError> opened(const Path& folder, const std::string& remote,
                                       const std::optional<std::string>& base, const git::Git& git,
                                       const Grants& grants) {
  auto repo = repository::admitted(folder, grants);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  auto heads = repository::request_heads(*repo, remote, base, git);
  if (!heads)
    return std::unexpected(std::move(heads.error()));
  return Shown{repo->work_tree, std::move(*heads)};
}

std::string line(const repository::Heads& heads) {
  return git::push_call(heads.push_url, heads.branch_head, heads.branch).shown();
}

// Resolves the heads afresh only to compare them, then works from the shown ones. Order matters:
// whatever can fail before the push ends the call with nothing sent, and whatever fails after it
// must not hide that the push landed.
std::expected<CodeOutcome, CodeError> pushed(const Shown& shown, const Path& pushes,
                                             const std::string& remote,
                                             const std::optional<std::string>& base,
                                             const git::Git& git, const Grants& grants) {
  auto repo = repository::admitted(shown.work_tree, grants);
  if (!repo)
    return std::unexpected(std::move(repo.error()));
  if (repo->work_tree != shown.work_tree)
    return std::unexpected(CodeError::changed());
  auto again = repository::request_heads(*repo, remote, base, git);
  if (!again)
    return std::unexpected(std::move(again.error()));
  const auto& heads = shown.heads;
  // The branch head is left out of the comparison on purpose of effect: a commit added since the
  // opening is no error, because the shown head is the one handed to the private repository.
  if (again->branch != heads.branch || again->base != heads.base ||
      again->push_url != heads.push_url)
    return std::unexpected(CodeError::changed());
  auto private_repository =
      git::Private::made(pushes, repo->git_folder, heads.push_url, heads.branch_head, heads.branch);
  if (!private_repository)
    return std::unexpected(std::move(private_repository.error()));
  // Made before the push, so a summary that can't be had stops the request while the remote is
  // still untouched.
  auto summary = repository::summary(private_repository->folder(), remote, heads);
  if (!summary)
    return std::unexpected(std::move(summary.error()));
  if (auto push = git.push(*private_repository); !push)
    return std::unexpected(std::move(push.error()));
  // The remote already has the branch here, so a failed tracking update becomes a note on the
  // summary; returning an error would suggest the push could simply be repeated.
  if (auto tracking = pad::tracked(pushes, *repo, remote, heads); !tracking)
    *summary += fmt::format("\n\n{}{}", untracked, tracking.error().message());
  // The whole text, tracking note included, goes through unsecret before being cut to length, so
  // the cut can't split something unsecret would have matched.
  return CodeOutcome{CodeOutcome::Requested{heads.branch, heads.base, remote,
                                            git::tail(git::unsecret(*summary), summary_kept).kept}};
}

} // namespace request

} // namespace corvane::code
