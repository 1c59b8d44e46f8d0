/*
 * Makes a git worktree under ".corvane/worktrees" without running `git worktree add`. Preparing
 * claims the administrative folder, settles the branch and lays the checkout plan; the checkout
 * writes some entries itself and has git write the rest inside a box; landing registers the tree
 * or clears away what was made. The Prepared value carries the open folder handles, the plan and
 * the in-process claim from one step to the next. The order of writes matters: the marker files
 * come first and `gitdir` last, so a later making can recognise and clear one that was killed
 * halfway. Clearing reports what it could not remove along with the first error.
 */
#include "code/making.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "code/store.hpp"
#include "code/tree.hpp"
#include "owner/unix.hpp"
#include "process/owned.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/policy/policy.hpp"
#include "text/text.hpp"

namespace corvane::code::tree {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view add_label = "git worktree add";
constexpr std::string_view exclude_line = "/.corvane/";
// The whole configuration of the scratch repository that the boxed git uses as its GIT_DIR.
constexpr std::string_view checkout_config =
    "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
// The index the boxed git reads, kept inside the tree folder during the checkout. It also marks an
// unfinished making, so registering the tree removes it.
constexpr std::string_view box_index = ".corvane-index";
// Bounds both the bytes kept from standard error and the message made from them.
constexpr std::size_t error_read = 2048;
constexpr std::uint32_t link_mode = 0120000;
constexpr std::uint32_t gitlink_mode = 0160000;
// Sixty pauses of 50 ms: a tree folder that does not empty is given about three seconds.
constexpr int settle_tries = 60;
constexpr auto settle_pause = std::chrono::milliseconds(50);

std::vector<std::string> components(std::string_view path) {
  const auto parts = store::parts(path);
  return {parts.begin(), parts.end()};
}

// For messages only: bytes that are not UTF-8 are replaced, so the result may not name the real
// file.
std::string shown_in(const Path& folder, std::string_view path) {
  return (folder / text::lossy_utf8(path)).string();
}

std::string branch_of_tree(std::string_view name) {
  return fmt::format("corvane/{}", name);
}

// Must spell the same branch as branch_of_tree, here as a full ref: the tree "fix" has
// "refs/heads/corvane/fix".
std::string ref_of_tree(std::string_view name) {
  return fmt::format("refs/heads/corvane/{}", name);
}

// Whether some line of the exclude file is exactly the trees' line.
bool excludes_trees(std::string_view content) {
  while (true) {
    const std::size_t end = content.find('\n');
    if (text::trimmed(content.substr(0, end)) == exclude_line)
      return true;
    // The last line is compared before this test, so an entry without a closing line break is
    // still found.
    if (end == std::string_view::npos)
      return false;
    content.remove_prefix(end + 1);
  }
}

// The trees' line in `info/exclude`, added through its lock when it is missing.
std::expected<void, CodeError> excluded(const unix::Folder& git) {
  // The lock is taken before the content is read, so that the text written back is based on what
  // the file holds under that lock.
  auto lock = store::locked(git, "info/exclude");
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  auto content = store::held(*lock, "info/exclude");
  if (!content)
    return std::unexpected(std::move(content.error()));
  // A missing file counts as an empty one.
  std::string text = content->value_or("");
  if (excludes_trees(text))
    return {};
  // Without this the new line would join the last one: "*.o" must become "*.o", a line break, then
  // "/.corvane/".
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  text += exclude_line;
  text += '\n';
  if (auto landed = std::move(*lock).land(text); !landed)
    return std::unexpected(store::unwritten("info/exclude", landed.error()));
  return {};
}

// Removes one entry of the tree, adding its shown path to `left` when it cannot go.
void cleared(const unix::Folder& tree, std::string_view path, bool folder, const Path& shown_at,
             std::vector<std::string>& left) {
  // Walks down from the tree's handle one folder at a time. An entry that is missing, or whose
  // parent folder is missing, counts as removed.
  const std::string shown = shown_in(shown_at, path);
  auto parts = components(path);
  const std::string last = parts.back();
  parts.pop_back();
  std::optional<unix::Folder> at;
  for (const auto& part : parts) {
    auto next = (at ? *at : tree).entered(part);
    if (!next) {
      if (!next.error().is_not_found())
        left.push_back(shown);
      return;
    }
    at = std::move(*next);
  }
  // AT_REMOVEDIR takes only an empty folder, so one that holds something outside the plan stays
  // and is reported.
  auto removed = (at ? *at : tree).unlinked_as(last, folder ? AT_REMOVEDIR : 0);
  if (!removed && !removed.error().is_not_found())
    left.push_back(shown);
}

// The parts of a making its clearing needs.
struct Made {
  // Holds references only, so whatever it is built from must outlive the clearing.
  const repository::Admitted& admitted;
  const std::string& name;
  const Path& folder;
  const pad::Checkout& checkout;
  const unix::Folder& trees_root;
  const unix::Folder& tree_folder;
};

// What a failed making leaves: every entry of the plan, the folders it made when empty, the
// tree folder and the administrative folder; the refusal names what could not go.
CodeError abandoned(const Made& tree, CodeError error) {
  // Files go first, then folders, the tree folder and the administrative folder, as each folder
  // can go only once it is empty. The tree's branch is left standing, and a later making starts
  // from it.
  std::vector<std::string> left;
  std::set<std::string> folders;
  // Records each folder above a path: "a/b/c.txt" adds "a" and "a/b".
  const auto remember_folders = [&folders](std::string_view path) {
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
      folders.insert(std::string(path.substr(0, at)));
  };
  for (const auto& [path, gitlink] : tree.checkout.entries) {
    remember_folders(path);
    // A submodule is checked out as an empty folder, so it is removed with the folders and not as
    // a file.
    if (gitlink)
      folders.insert(path);
    else
      cleared(tree.tree_folder, path, false, tree.folder, left);
  }
  for (std::string_view name : {".corvane-index", ".corvane-index.lock", ".git", ".git.lock"})
    cleared(tree.tree_folder, name, false, tree.folder, left);
  std::vector<std::string> ordered(folders.begin(), folders.end());
  // A folder's path is longer than that of any folder containing it, so sorting by falling length
  // removes "a/b" before "a".
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& folder : ordered)
    cleared(tree.tree_folder, folder, true, tree.folder, left);
  // The box's own stand-ins for protected names go when its aftercare settles it, a moment
  // after the checkout ended: the tree folder is given that moment to empty.
  for (int attempt = 0;; ++attempt) {
    auto removed = tree.trees_root.unlinked_as(tree.name, AT_REMOVEDIR);
    if (removed || removed.error().is_not_found())
      break;
    // Only a folder that is not empty yet is worth waiting for; other errors are reported at once.
    if (removed.error().code() != ENOTEMPTY || attempt == settle_tries) {
      left.push_back(tree.folder.string());
      break;
    }
    std::this_thread::sleep_for(settle_pause);
  }
  const Path admin = tree.admitted.common_git / "worktrees" / tree.name;
  auto worktrees = tree.admitted.git_folder.entered("worktrees");
  std::optional<unix::Folder> own;
  if (worktrees) {
    if (auto entered = worktrees->entered(tree.name))
      own = std::move(*entered);
    else if (!entered.error().is_not_found())
      left.push_back(admin.string());
  } else if (!worktrees.error().is_not_found()) {
    left.push_back(admin.string());
  }
  if (own) {
    // `gitdir` goes first, so git stops listing the tree before the files it would read for it
    // disappear.
    for (std::string_view name : {"gitdir", "commondir", "index", "HEAD"})
      if (auto removed = own->unlinked_as(name, 0); !removed && !removed.error().is_not_found())
        left.push_back((admin / std::string(name)).string());
    own.reset();
    for (auto& text : emptied(*worktrees, tree.name, admin.string()))
      left.push_back(std::move(text));
  }
  return left_with(std::move(error), left);
}

CodeError abandoned(const Prepared& tree, CodeError error) {
  return abandoned(
      Made{tree.admitted, tree.name, tree.folder, tree.checkout, tree.trees_root, tree.tree_folder},
      std::move(error));
}

// Guards `making_now`, which Making changes when a claim is taken and when it ends.
std::mutex making_now_mutex;
// The administrative folders of the makings under way in this process. The folder on disk cannot
// tell a live making from a killed one; this set can, for makings of this process.
std::set<Path> making_now;

// The tree's ".git" file, naming its administrative folder.
std::string git_file_of(const repository::Admitted& admitted, const std::string& name) {
  // Used both to write the file and to recognise it later byte for byte, so a change here also
  // changes which leftovers are recognised.
  return fmt::format("gitdir: {}\n", (admitted.common_git / "worktrees" / name).string());
}

// The tree folder, when it holds the ".git" file a making of this tree writes before anything
// else.
std::optional<unix::Folder> git_filed(const unix::Folder& trees_root,
                                      const repository::Admitted& admitted,
                                      const std::string& name) {
  auto tree = trees_root.entered(name);
  if (!tree)
    return std::nullopt;
  auto file = tree->file(".git");
  if (!file)
    return std::nullopt;
  auto bytes = owner::read_whole(file->get(), 4096);
  // The content must match exactly: a ".git" file that names another administrative folder does
  // not mark this tree.
  if (!bytes || *bytes != git_file_of(admitted, name))
    return std::nullopt;
  return std::move(*tree);
}

// Whether the tree folder holds the ".git" file and the box's index a making of this tree writes
// before anything else, and which its landing removes: what stands beside them is that making's,
// however far it got. A landed tree whose administrative folder went is never taken for one.
bool marked_by_making(const unix::Folder& trees_root, const repository::Admitted& admitted,
                      const std::string& name) {
  auto tree = git_filed(trees_root, admitted, name);
  if (!tree)
    return false;
  // Both markers are needed. The ".git" file stays in a finished tree, while the box's index is
  // gone once the tree is registered.
  auto index = tree->kind(box_index);
  return index && *index == unix::EntryKind::File;
}

// The administrative folder's HEAD, naming the tree's branch.
std::string head_of_tree(std::string_view name) {
  return fmt::format("ref: refs/heads/{}\n", branch_of_tree(name));
}

// Whether the administrative folder is one a making of this tree left unfinished: claimed and
// empty, or holding some of the landing's own files but `gitdir`, which the landing writes last
// (until then git neither lists the tree nor reads its HEAD), after the tree folder's ".git"
// file. An earlier order wrote HEAD last, `gitdir` first naming the tree's folder: what it left
// is taken as unfinished too.
bool unfinished(const unix::Folder& worktrees, const std::string& name, const Path& folder,
                const unix::Folder& trees_root, const repository::Admitted& admitted) {
  auto own = worktrees.entered(name);
  if (!own)
    return false;
  auto names = own->names();
  if (!names)
    return false;
  bool has_head = false;
  for (const auto& entry : *names) {
    // A name the landing does not write means that git or someone else has used this folder, so it
    // is not taken for a leftover.
    if (entry != "gitdir" && entry != "commondir" && entry != "index" && entry != "HEAD")
      return false;
    has_head = has_head || entry == "HEAD";
  }
  if (has_head) {
    auto head = own->file("HEAD");
    if (!head)
      return false;
    auto bytes = owner::read_whole(head->get(), 4096);
    // A HEAD on another branch does not belong to a making of this tree.
    if (!bytes || *bytes != head_of_tree(name))
      return false;
  }
  auto gitdir = own->file("gitdir");
  // Without `gitdir` the folder is a leftover if it is empty or if the tree folder's ".git" file
  // points to it. HEAD and "commondir" alone, with that file in place, are a landing that was cut
  // short.
  if (!gitdir)
    return gitdir.error().is_not_found() &&
           (names->empty() || git_filed(trees_root, admitted, name).has_value());
  // With both HEAD and `gitdir` present the landing was completed, so the tree is a real one and
  // must stay.
  if (has_head)
    return false;
  auto bytes = owner::read_whole(gitdir->get(), 4096);
  return bytes && *bytes == (folder / ".git").string() + "\n";
}

// Clears what a killed runner's making of the tree left, as a failed making clears it: the plan
// is laid again from the tree's branch, which the making set before its checkout began.
std::expected<void, CodeError> interrupted_cleared(const Path& place,
                                                   const repository::Admitted& admitted,
                                                   const std::string& name, const Path& folder,
                                                   const unix::Folder& trees_root) {
  // Opens the tree folder, making it when it is missing, because the clearing needs a handle; the
  // clearing then removes it again.
  auto tree = held(trees_root, name, folder.string());
  if (!tree)
    return std::unexpected(std::move(tree.error()));
  pad::Checkout checkout;
  auto start = store::reference(admitted.git_folder, ref_of_tree(name));
  if (!start)
    return std::unexpected(std::move(start.error()));
  // Without a branch the making stopped before its checkout, so the plan stays empty and only the
  // markers and folders are cleared.
  if (*start) {
    auto plan = pad::checkout_of(place, admitted.git_folder, **start, unboxed);
    if (!plan)
      return std::unexpected(std::move(plan.error()));
    checkout = std::move(*plan);
  }
  // This error is only handed through the clearing, which returns it unchanged when everything
  // could be removed. That is why the kind alone decides the result below.
  const CodeError error =
      not_made(fmt::format("the repository already holds a tree named {}", name));
  const CodeError cleared =
      abandoned(Made{admitted, name, folder, checkout, trees_root, *tree}, error);
  if (cleared.kind() == CodeError::Kind::LeftInPlace)
    return std::unexpected(cleared);
  return {};
}

} // namespace

// None when this process is already making a tree with the same administrative folder. The claim
// lasts as long as the returned object.
std::optional<Making> Making::of(Path admin) {
  const std::lock_guard lock(making_now_mutex);
  if (!making_now.insert(admin).second)
    return std::nullopt;
  return Making(std::move(admin));
}

Making::~Making() {
  // An empty path stands for no claim, so there is nothing to release.
  if (admin_.empty())
    return;
  const std::lock_guard lock(making_now_mutex);
  making_now.erase(admin_);
}

namespace {

// The landing's steps after a checkout that succeeded.
std::expected<void, CodeError> registered(const Prepared& tree) {
  // The path must still lead to the folder held open since the preparation. If it was moved or
  // replaced, git would be given a path to some other folder.
  auto here = tree.tree_folder.is_at(tree.folder);
  if (!here)
    return std::unexpected(store::unread(tree.folder.string(), here.error()));
  if (!*here)
    return std::unexpected(CodeError::changed());
  // Removed before registration, so the box's index never stands in a tree that git lists.
  for (std::string_view name : {".corvane-index", ".corvane-index.lock"})
    if (auto removed = tree.tree_folder.unlinked_as(name, 0);
        !removed && !removed.error().is_not_found())
      return std::unexpected(CodeError::not_plain((tree.folder / std::string(name)).string()));
  const unix::Folder& git = tree.admitted.git_folder;
  const std::string own = fmt::format("worktrees/{}/", tree.name);
  // `gitdir` last: once it stands git lists the tree and reads its HEAD, which must be there,
  // or a runner killed in between leaves a repository git's fsck refuses.
  const std::array<std::pair<std::string, std::string>, 4> files = {{
      {own + "HEAD", head_of_tree(tree.name)},
      {own + "commondir", "../..\n"},
      {own + "index", tree.checkout.full_index},
      {own + "gitdir", (tree.folder / ".git").string() + "\n"},
  }};
  // Written one after another in the array's order, stopping at the first failure; `landed` then
  // clears what was already written.
  for (const auto& [name, bytes] : files)
    if (auto wrote = store::written(git, name, bytes); !wrote)
      return wrote;
  return {};
}

// What standard error says, read to its first bytes and then drained so a full pipe never
// holds the checkout.
asio::awaitable<std::string> first_of(std::optional<process::AsyncChild::Stream>& pipe) {
  std::string out;
  if (!pipe)
    co_return out;
  std::array<char, 4096> buffer;
  for (;;) {
    // The error arrives as a value and not as an exception, so the end of the pipe simply ends the
    // loop.
    auto [error, n] =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, since a last read may bring both. With 2000 bytes
    // kept and 4096 read, 48 more are taken and the rest is dropped.
    if (out.size() < error_read)
      out.append(buffer.data(), std::min(n, error_read - out.size()));
    if (error)
      break;
  }
  co_return out;
}

using Ended = std::pair<std::string, std::expected<process::ExitStatus, std::error_code>>;

asio::awaitable<Ended> error_then_exit(process::AsyncChild& child) {
  // The pipe is read to its end before the exit is awaited; a child blocked on a full pipe would
  // never exit.
  std::string said = co_await first_of(child.stderr_pipe());
  auto status = co_await child.wait();
  co_return Ended{std::move(said), std::move(status)};
}

} // namespace

CodeError not_made(std::string message) {
  return CodeError::failed(std::string(add_label), std::move(message));
}

// With nothing left behind the error passes through unchanged, so callers need not check the list
// first.
CodeError left_with(CodeError error, const std::vector<std::string>& left) {
  if (left.empty())
    return error;
  std::string joined;
  for (const auto& text : left) {
    if (!joined.empty())
      joined += ", ";
    joined += text;
  }
  return CodeError::left_in_place(std::move(error), std::move(joined));
}

// Opens the named folder below `folder`, making it when it is missing. Anything else under that
// name is refused as not plain and is left as it is.
std::expected<unix::Folder, CodeError> held(const unix::Folder& folder, std::string_view name,
                                            const std::string& shown) {
  const auto failed = [&shown](const owner::IoError& error) {
    return CodeError::failed(fmt::format("mkdir {}", shown), error.message());
  };
  auto kind = folder.kind(name);
  if (!kind) {
    if (!kind.error().is_not_found())
      return std::unexpected(failed(kind.error()));
    auto made = folder.made(name);
    if (!made)
      return std::unexpected(failed(made.error()));
    return std::move(*made);
  }
  if (*kind != unix::EntryKind::Folder)
    return std::unexpected(CodeError::not_plain(shown));
  auto entered = folder.entered(name);
  if (!entered)
    return std::unexpected(failed(entered.error()));
  return std::move(*entered);
}

// Writes through a lock in the same folder, which is why the clearing also removes ".git.lock" and
// ".corvane-index.lock".
std::expected<void, CodeError> written(const unix::Folder& folder, std::string_view name,
                                       std::string_view bytes) {
  auto lock = folder.locked(name);
  if (!lock)
    return std::unexpected(store::unwritten(name, lock.error()));
  if (auto landed = std::move(*lock).land(bytes); !landed)
    return std::unexpected(store::unwritten(name, landed.error()));
  return {};
}

// Removes the folder only if it is empty. The result holds its shown path or nothing, ready to be
// added to a list of leftovers; a folder already gone counts as removed.
std::vector<std::string> emptied(const unix::Folder& folder, std::string_view name,
                                 const std::string& shown) {
  auto removed = folder.unlinked_as(name, AT_REMOVEDIR);
  if (!removed && !removed.error().is_not_found())
    return {shown};
  return {};
}

// Picks the entries with a protected name or ".corvane" anywhere in their path, then follows the
// links among them and adds what those lead to, until nothing new turns up.
std::set<std::string, std::less<>> unboxed(const std::vector<pad::Entry>& entries) {
  std::set<std::string, std::less<>> marked;
  std::deque<const pad::Entry*> links;
  // A link is queued only when its path is first marked, so links that point at each other cannot
  // keep the loop going.
  const auto mark = [&marked, &links](const pad::Entry& entry) {
    if (marked.insert(entry.path).second && entry.target)
      links.push_back(&entry);
  };
  // Each name is folded once: a tree's folders repeat in every path below them.
  std::unordered_map<std::string_view, std::optional<std::string>> folds;
  // The returned reference stays valid while further names are added, as unordered_map does not
  // move its elements. The test below relies on this when it holds two folds at once.
  const auto folded = [&folds](std::string_view part) -> const std::optional<std::string>& {
    auto [at, fresh] = folds.try_emplace(part);
    // "." and ".." keep an empty fold, as does a name that cannot be folded.
    if (fresh && part != "." && part != "..")
      at->second = sandbox::policy::folded_name(part);
    return at->second;
  };
  const std::optional<std::string> none;
  for (const auto& entry : entries) {
    const auto parts = store::parts(entry.path);
    // Each part is tested together with the one before it, not just the last: ".corvane/x/y" is
    // marked at its first part.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto& last = folded(parts[k]);
      if (sandbox::policy::ends_protected(last, k > 0 ? folded(parts[k - 1]) : none) ||
          (last && *last == ".corvane")) {
        mark(entry);
        break;
      }
    }
  }
  while (!links.empty()) {
    const pad::Entry& link = *links.front();
    links.pop_front();
    // An absolute target is not a path within the tree's entries, so it is not followed.
    if (link.target->starts_with('/'))
      continue;
    // A relative target starts from the link's own folder: for "a/b/l" with target "../c" the
    // parts go from a, b to a and then to "a/c".
    auto resolved = components(link.path);
    resolved.pop_back();
    bool outside = false;
    for (const auto& part : components(*link.target)) {
      if (part.empty() || part == ".")
        continue;
      if (part == "..") {
        // The target climbs above the top of the tree, where there are no entries to mark.
        if (resolved.empty()) {
          outside = true;
          break;
        }
        resolved.pop_back();
        continue;
      }
      resolved.push_back(part);
    }
    // An empty result is the top of the tree itself; going on would not name a single entry.
    if (outside || resolved.empty())
      continue;
    std::string path;
    for (const auto& part : resolved)
      path += (path.empty() ? "" : "/") + part;
    for (const auto& entry : entries) {
      // Marks the target itself and everything below it. The slash keeps "lib" from matching
      // "library/x".
      const bool inside = entry.path == path || entry.path.starts_with(path + "/");
      // A link on the way to the target counts too: if the path is "x/y" and "x" is itself a link,
      // "x" is marked and then followed in its turn.
      const bool above = entry.target && path.starts_with(entry.path + "/");
      if (inside || above)
        mark(entry);
    }
  }
  return marked;
}

// Only looks and plans; nothing is changed on disk. A tree already at the folder comes back
// without a call, a new one with the git command that describes it.
std::expected<Opening, CodeError> opening(const Path& top, std::string_view name) {
  const Path folder = made_root(top) / std::string(name);
  auto trees = trees_of(top);
  if (!trees)
    return std::unexpected(std::move(trees.error()));
  const std::string branch = branch_of_tree(name);
  // The path is searched for through the whole list first: an existing tree holds its own branch,
  // so testing branches first would refuse to open it.
  for (const auto& tree : *trees)
    if (tree.path == folder)
      return Opening{tree, std::nullopt};
  // git refuses a second tree on a branch another has checked out: a commit in either would
  // move the branch under the other.
  for (const auto& tree : *trees)
    if (tree.branch == branch)
      return std::unexpected(
          not_made(fmt::format("the branch {} is checked out at {}", branch, tree.path.string())));
  local::protocol::Tree planned{folder, std::string(name), branch, false, true};
  return Opening{std::move(planned),
                 git::Call{{"worktree", "add", "-b", branch, folder.string(), "HEAD"}}};
}

// Failures undo only what this call set up and found empty. Until the tree folder is open that is
// the administrative folder alone; afterwards it is both folders.
std::expected<Prepared, CodeError> prepared(const Path& place, repository::Admitted admitted,
                                            const std::string& name, const Path& folder) {
  if (admitted.borrowed)
    return std::unexpected(CodeError::borrowed(*admitted.borrowed));
  // New trees are made from the main tree only, not from within a linked one.
  if (admitted.work_tree != admitted.main_tree)
    return std::unexpected(CodeError::changed());
  // The folder was worked out earlier, so it is worked out again here from the repository as
  // admitted now.
  if (made_root(admitted.main_tree) / name != folder)
    return std::unexpected(CodeError::changed());
  const unix::Folder& git = admitted.git_folder;
  // Excluded before the trees' folder exists, so git does not show it as untracked at any point.
  if (auto exclude = excluded(git); !exclude)
    return std::unexpected(std::move(exclude.error()));
  auto worktrees = held(git, "worktrees", "worktrees");
  if (!worktrees)
    return std::unexpected(std::move(worktrees.error()));
  const Path top = admitted.main_tree;
  // The handle of ".corvane" closes with this step; the trees root's is kept.
  auto root = [&]() -> std::expected<unix::Folder, CodeError> {
    auto corvane = held(admitted.tree_folder, ".corvane", (top / ".corvane").string());
    if (!corvane)
      return std::unexpected(std::move(corvane.error()));
    return held(*corvane, "worktrees", (top / ".corvane" / "worktrees").string());
  }();
  if (!root)
    return std::unexpected(std::move(root.error()));
  // Claimed in the process before the disk is looked at. Otherwise a making still running here
  // would look like an interrupted one and be cleared away under it.
  auto making = Making::of(admitted.common_git / "worktrees" / name);
  if (!making)
    return std::unexpected(
        not_made(fmt::format("the repository already holds a tree named {}", name)));
  auto claimed = worktrees->claimed(name);
  // A runner killed while it made this tree left it unregistered, its administrative folder
  // claimed, or gone when `git worktree prune` took it: cleared, the tree is made anew.
  const bool interrupted = claimed ? marked_by_making(*root, admitted, name)
                                   : claimed.error().is_already_there() &&
                                         unfinished(*worktrees, name, folder, *root, admitted);
  if (interrupted) {
    if (auto cleared = interrupted_cleared(place, admitted, name, folder, *root); !cleared)
      return std::unexpected(std::move(cleared.error()));
    // Clearing removed the administrative folder too, even one claimed just above, so it has to be
    // claimed again.
    claimed = worktrees->claimed(name);
  }
  if (!claimed) {
    if (claimed.error().is_already_there())
      return std::unexpected(
          not_made(fmt::format("the repository already holds a tree named {}", name)));
    return std::unexpected(
        CodeError::failed(fmt::format("mkdir worktrees/{}", name), claimed.error().message()));
  }
  const std::string admin = (admitted.common_git / "worktrees" / name).string();
  // For failures before the tree folder is known to be empty: it gives back the administrative
  // folder and leaves the tree folder alone.
  const auto without_admin = [&](CodeError error) {
    return std::unexpected(left_with(std::move(error), emptied(*worktrees, name, admin)));
  };
  auto tree = held(*root, name, folder.string());
  if (!tree)
    return without_admin(std::move(tree.error()));
  auto names = tree->names();
  if (!names)
    return without_admin(
        CodeError::failed(fmt::format("read {}", folder.string()), names.error().message()));
  // Content that no interrupted making accounts for is left untouched, and the making is refused.
  if (!names->empty())
    return without_admin(not_made(fmt::format("{} is not empty", folder.string())));
  // From here on the tree folder is known to have been empty, so it can be removed as well.
  // Nothing is placed in it before `placed` runs.
  const auto unmade_tree = [&](CodeError error) {
    std::vector<std::string> left = emptied(*root, name, folder.string());
    for (auto& text : emptied(*worktrees, name, admin))
      left.push_back(std::move(text));
    return std::unexpected(left_with(std::move(error), left));
  };
  const std::string ref = ref_of_tree(name);
  auto existing = store::reference(git, ref);
  if (!existing)
    return unmade_tree(std::move(existing.error()));
  std::string start;
  // An existing branch is used where it stands, so a tree made again under an old name starts at
  // that branch's commit and not at HEAD.
  if (*existing) {
    start = **existing;
  } else {
    auto head = store::head(git, "HEAD");
    if (!head)
      return unmade_tree(std::move(head.error()));
    // A repository without a first commit gives the new branch nothing to start from.
    if (!head->id)
      return unmade_tree(not_made("HEAD names no commit yet"));
    auto lock = store::locked(git, ref);
    if (!lock)
      return unmade_tree(std::move(lock.error()));
    auto now = store::held(*lock, ref);
    if (!now)
      return unmade_tree(std::move(now.error()));
    auto packed = store::packed(git, ref);
    if (!packed)
      return unmade_tree(store::unread("packed-refs", packed.error()));
    // The branch was missing before the lock was taken. It is looked for again under the lock,
    // both as a file of its own and among the packed refs, so one made in between is not
    // overwritten.
    if (*now || *packed)
      return unmade_tree(CodeError::changed());
    if (auto landed = std::move(*lock).land(*head->id + "\n"); !landed)
      return unmade_tree(store::unwritten(ref, landed.error()));
    start = *head->id;
  }
  // Laid from the commit id and not from the branch name, so the plan and the scratch HEAD agree
  // even if the branch moves.
  auto plan = pad::checkout_of(place, git, start, unboxed);
  if (!plan)
    return unmade_tree(std::move(plan.error()));
  auto checkout = pad::Pad::made(place);
  if (!checkout)
    return unmade_tree(not_made(checkout.error().message()));
  const Path& at = checkout->folder();
  // O_EXCL makes the open fail if the name already exists, so only fresh files are written.
  const auto file = [](const Path& path,
                       std::string_view bytes) -> std::expected<void, owner::IoError> {
    owner::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out)
      return std::unexpected(owner::IoError::last());
    return owner::write_all(out.get(), bytes);
  };
  // git takes a folder for a repository only if it has "refs" and HEAD; the objects are supplied
  // through the environment.
  if (::mkdir((at / "refs").c_str(), 0777) != 0)
    return unmade_tree(not_made(owner::IoError::last().message()));
  for (const auto& [entry, bytes] :
       {std::pair<std::string, std::string>{"HEAD", start + "\n"},
        std::pair<std::string, std::string>{"config", std::string(checkout_config)}})
    if (auto wrote = file(at / entry, bytes); !wrote)
      return unmade_tree(not_made(wrote.error().message()));
  // `git` refers into `admitted`, which is moved from here, so it must not be used after this
  // point.
  return Prepared{std::move(admitted),
                  name,
                  folder,
                  std::move(*plan),
                  std::move(*checkout),
                  std::move(*root),
                  std::move(*tree),
                  std::move(*making)};
}

std::expected<void, CodeError> placed(const Prepared& tree) {
  // The ".git" file and the box's index go first: whatever else a killed making left beside
  // them, they mark the folder as that making's.
  if (auto wrote = written(tree.tree_folder, ".git", git_file_of(tree.admitted, tree.name)); !wrote)
    return wrote;
  if (auto wrote = written(tree.tree_folder, box_index, tree.checkout.box_index); !wrote)
    return wrote;
  // These entries are written by the runner itself, outside the box, each below a parent reached
  // by handle.
  for (const auto& entry : tree.checkout.placed) {
    const std::string shown = shown_in(tree.folder, entry.path);
    auto parts = components(entry.path);
    const std::string last = parts.back();
    parts.pop_back();
    std::optional<unix::Folder> at;
    for (const auto& part : parts) {
      // Missing parent folders are made on the way; a file or link standing in the place of one is
      // refused.
      auto next = held(at ? *at : tree.tree_folder, part, shown);
      if (!next)
        return std::unexpected(std::move(next.error()));
      at = std::move(*next);
    }
    const unix::Folder& parent = at ? *at : tree.tree_folder;
    std::expected<void, owner::IoError> made;
    // For a link the entry's content is the target's text.
    if (entry.mode == link_mode) {
      made = parent.linked_at(last, entry.content);
    } else if (entry.mode == gitlink_mode) {
      // A submodule gets an empty folder; its own files are not fetched here.
      auto claimed = parent.claimed(last);
      if (!claimed)
        made = std::unexpected(std::move(claimed.error()));
    } else {
      // Only the executable bits of the mode count: 0100755 & 0111 is not zero, so the file asks
      // for 0777, which a umask of 022 turns into 0755.
      const mode_t mode = (entry.mode & 0111) != 0 ? 0777 : 0666;
      auto fd = parent.opened_as(last, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (!fd)
        made = std::unexpected(std::move(fd.error()));
      else
        made = owner::write_all(fd->get(), entry.content);
    }
    if (!made) {
      // A name that is already taken gets a refusal of its own; what stands there is not
      // overwritten.
      if (made.error().is_already_there())
        return std::unexpected(CodeError::not_plain(shown));
      return std::unexpected(
          CodeError::failed(fmt::format("write {}", shown), made.error().message()));
    }
  }
  return {};
}

// git works from the scratch repository and reads objects from the real one, so the repository's
// own configuration takes no part. The count must match the number of key and value pairs, as git
// ignores pairs beyond it.
std::vector<std::pair<std::string, std::string>> checkout_env(const Prepared& tree) {
  return {
      {"GIT_DIR", tree.checkout_folder.folder().string()},
      {"GIT_WORK_TREE", tree.folder.string()},
      {"GIT_OBJECT_DIRECTORY", (tree.admitted.common_git / "objects").string()},
      {"GIT_INDEX_FILE", (tree.folder / std::string(box_index)).string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_CONFIG_COUNT", "2"},
      {"GIT_CONFIG_KEY_0", "core.hooksPath"},
      {"GIT_CONFIG_VALUE_0", "/dev/null"},
      {"GIT_CONFIG_KEY_1", "core.fsmonitor"},
      {"GIT_CONFIG_VALUE_1", "false"},
  };
}

// Both parameters are references used across suspensions, so the caller must keep them alive until
// the checkout has ended.
asio::awaitable<std::expected<void, CodeError>> checked_out(const terminal::Box& box,
                                                            const Prepared& tree) {
  // Placed before the box's survey, so that the box finds what the runner wrote and guards it
  // as it stands, never planning a stand-in over it.
  if (auto wrote = placed(tree); !wrote)
    co_return wrote;
  auto commanded = sandbox::Policy::for_command(tree.folder, box.places, box.home);
  if (!commanded)
    co_return std::unexpected(CodeError::unboxed(commanded.error().message()));
  // The box needs to read the scratch repository and, below, the object store, but the checkout
  // writes only into the tree folder.
  auto policy = sandbox::Policy::reading_only(std::move(*commanded), tree.checkout_folder.folder(),
                                              box.places, box.home);
  policy = sandbox::Policy::reading_only(std::move(policy), tree.admitted.common_git / "objects",
                                         box.places, box.home);
  const auto env = checkout_env(tree);
  // Without --force, checkout-index does not overwrite existing files, so what the runner placed
  // stays as it is.
  auto boxed = box.sandbox.command(policy, "git", {"checkout-index", "--all"}, env);
  if (!boxed)
    co_return std::unexpected(CodeError::unboxed(boxed.error().message()));
  auto& command = boxed->command();
  // Collected first and removed afterwards, so the environment is not changed while it is being
  // walked. An inherited GIT_ variable could otherwise redirect the checkout; the ones set above
  // are kept.
  std::vector<std::string> inherited;
  for (const auto& [name, value] : command.environment()) {
    const bool ours = std::any_of(env.begin(), env.end(),
                                  [&name](const auto& pair) { return pair.first == name; });
    if (!ours && text::ascii_lower(text::lossy_utf8(name)).starts_with("git_"))
      inherited.push_back(name);
  }
  for (const auto& name : inherited)
    command.env_remove(name);
  command.current_dir(tree.folder)
      .stdin_from(process::Stdio::null())
      .stdout_to(process::Stdio::null())
      .stderr_to(process::Stdio::piped());
  auto heard = co_await terminal::timed(*boxed, box.timeout, error_then_exit);
  if (!heard)
    co_return std::unexpected(std::move(heard.error()));
  auto& [said, status] = *heard;
  if (!status)
    co_return std::unexpected(CodeError::unboxed(status.error().message()));
  if (!status->success()) {
    // Credentials are removed before the text is shortened, since a cut could part a URL from the
    // scheme it is recognised by. The limit still matters after the bounded read, as replaced
    // bytes can lengthen the text.
    const std::string text(text::trimmed_white_space(text::lossy_utf8(said)));
    co_return std::unexpected(not_made(git::tail(git::unsecret(text), error_read).kept));
  }
  co_return std::expected<void, CodeError>();
}

// Takes the tree by value, so the handles and the in-process claim last until the clearing is
// done.
std::expected<void, CodeError> landed(Prepared tree, std::expected<void, CodeError> outcome) {
  if (outcome)
    outcome = registered(tree);
  if (outcome)
    return {};
  // A failed checkout and a failed registration end in the same clearing, which also removes
  // administrative files already written.
  return std::unexpected(abandoned(tree, std::move(outcome.error())));
}

} // namespace corvane::code::tree
