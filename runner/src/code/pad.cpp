/*
 * Runs libgit2 in throwaway bare repositories, called pads, so the real repository changes only
 * through the locked steps of the store helpers. A pad is a private folder that receives a
 * snapshot of the repository and a HEAD of its own, and it is deleted with its Pad object.
 * checkout_of loads a start commit into a pad's index and splits off the entries written outside
 * the box. commit walks the work tree, mirrors what changed into a pad, builds the commit there
 * and passes the result to store::committed. tracked edits a copy of the config. Both take the
 * real file's lock before reading it and keep it until the new bytes land.
 */
#include "code/pad.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "code/store.hpp"
#include "ids/ids.hpp"
#include "text/text.hpp"

namespace corvane::code::pad {

namespace {

constexpr std::string_view commit_label = "libgit2 commit";
constexpr std::string_view pad_head = "ref: refs/heads/main\n";
constexpr std::string_view ignore_file = ".gitignore";

using Index = repository::Held<git_index, git_index_free>;
using Tree = repository::Held<git_tree, git_tree_free>;
using Commit = repository::Held<git_commit, git_commit_free>;
using Signature = repository::Held<git_signature, git_signature_free>;
using Config = repository::Held<git_config, git_config_free>;
using Blob = repository::Held<git_blob, git_blob_free>;

// Must be called straight after the libgit2 call that failed, since a later call can replace the
// message. In a return statement the error is built before the locals are destroyed, so their free
// functions run too late to disturb it.
CodeError library(std::string_view label) {
  return repository::failed(std::string(label))(repository::last_message());
}

CodeError read_failed(std::string_view path, std::string_view text) {
  return CodeError::failed(fmt::format("read {}", path), std::string(text));
}

// An existing name counts as success, so filled can ask for its folders without knowing what the
// snapshot already put in the pad.
std::expected<void, owner::IoError> folder_made(const Path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(owner::IoError::last());
  return {};
}

// O_TRUNC replaces earlier content, and O_NOFOLLOW makes the open fail when the last part of the
// path is a symbolic link, so the bytes never go through one.
std::expected<void, owner::IoError> file_written(const Path& path, std::string_view bytes) {
  owner::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out)
    return std::unexpected(owner::IoError::last());
  return owner::write_all(out.get(), bytes);
}

// The buffer has one place more than the hex digits because git_oid_tostr ends its text with a
// null byte; without it the last digit would be cut.
std::string hex_of(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return buffer;
}

// The settings that shape what an add stores and leaves out. git may take them from a conditional include
// judged against the repository's own folder, which the pad does not share, so the pad gets
// the values the repository itself resolves.
constexpr std::string_view carried_settings[] = {
    "core.autocrlf", "core.eol",       "core.safecrlf",      "core.filemode",
    "core.symlinks", "core.ignorecase", "core.attributesfile", "core.excludesfile",
};

} // namespace

// Works on two levels: the given folder is shared and may exist already, while the pad is a new
// folder with a unique name inside it. Both get mode 0700, so other users cannot look in. Missing
// parents of the shared folder are created first.
std::expected<Pad, owner::IoError> Pad::made(const Path& folder) {
  if (folder.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error)
      return std::unexpected(owner::IoError::os(error.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(owner::IoError::last());
  // EEXIST above says only that something has this name. lstat does not follow a link, so a link
  // to a folder is refused here just like a plain file.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(owner::IoError::invalid_data(
        fmt::format("{} is not a plain folder of the runner", folder.string())));
  Path pad = folder / ids::uuid_text();
  // Here an existing name is an error: the destructor deletes the whole folder, so the pad must be
  // one this call created.
  if (::mkdir(pad.c_str(), 0700) != 0)
    return std::unexpected(owner::IoError::last());
  return Pad(std::move(pad));
}

// An empty path means this object owns no folder. Removal errors are dropped, as a destructor has
// no way to report them; what remains can be cleared by swept.
Pad::~Pad() {
  if (folder_.empty())
    return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Deletes whatever the folder holds and cannot tell a leftover from a pad in use, so it must run
// while no pad in that folder is alive. A missing folder or a link is left alone. An entry that
// cannot be removed does not stop the rest, but a failure to list the folder ends the loop.
void swept(const Path& pushes) {
  struct stat st {};
  if (::lstat(pushes.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  std::error_code error;
  for (std::filesystem::directory_iterator it(pushes, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// Turns an empty pad into something libgit2 opens as a bare repository, for which it wants a HEAD
// file and a refs folder beside the objects. The info folder is needed by commit, which copies the
// exclude and attributes files into it.
std::expected<void, CodeError> filled(const Path& pad, const unix::Folder& git) {
  if (auto mirrored = store::snapshot(git, pad); !mirrored)
    return mirrored;
  const auto failure = unmade(std::string(commit_label));
  for (const char* name : {"info", "refs"})
    if (auto made = folder_made(pad / name); !made)
      return std::unexpected(failure(made.error()));
  // The branch named in this HEAD need not exist in the pad: checkout_of looks its commit up by
  // id, and commit passes its parent by id and moves no reference.
  if (auto wrote = file_written(pad / "HEAD", pad_head); !wrote)
    return std::unexpected(failure(wrote.error()));
  return {};
}

// The label is moved into the returned function, which therefore stays valid after the caller's
// string is gone.
std::function<CodeError(const owner::IoError&)> unmade(std::string label) {
  return [label = std::move(label)](const owner::IoError& error) {
    return CodeError::failed(label, error.message());
  };
}

// Joins the parts with single slashes and drops empty ones, such as the one a trailing slash
// leaves. "worktrees/a" with "HEAD" gives "worktrees/a/HEAD", and an empty folder gives just
// "HEAD". For "/x" the root part is already a slash, so no second one is added. Bytes that are not
// UTF-8 are replaced, so the result may differ from the name on disk.
std::string own(const Path& folder, std::string_view name) {
  std::string out;
  for (const auto& part : folder / Path(std::string(name))) {
    const std::string& native = part.native();
    if (native.empty())
      continue;
    if (!out.empty() && out != "/")
      out += '/';
    out += text::lossy_utf8(native);
  }
  return out;
}

std::expected<std::string, CodeError> blob_of(git_repository* repository,
                                              const git_index_entry& entry) {
  // A submodule entry's id names a commit of another repository, so there is no blob to look up
  // here and the content is empty.
  if (entry.mode == GIT_FILEMODE_COMMIT)
    return std::string();
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repository, &entry.id) != 0)
    return std::unexpected(library("git worktree add"));
  const Blob blob(raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  // The bytes belong to the blob, which is freed on return, so they are copied out. The explicit
  // size keeps content with null bytes whole; for a link entry the content is its target.
  return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Yields two index images as bytes: full_index with all entries of the start commit, and box_index
// without those the unboxed callback picks. The picked entries come back in placed with content
// and mode. Nothing in the result refers to the pad, which is deleted on return.
std::expected<Checkout, CodeError> checkout_of(const Path& place, const unix::Folder& git,
                                               std::string_view start, const Unboxed& unboxed) {
  constexpr std::string_view label = "git worktree add";
  const auto failure = unmade(std::string(label));
  auto made = Pad::made(place);
  if (!made)
    return std::unexpected(failure(made.error()));
  // Declared before the repository and the index, so it is destroyed after them and its folder
  // goes only once libgit2 has let go of both.
  const Pad pad = std::move(*made);
  if (auto fill = filled(pad.folder(), git); !fill)
    return std::unexpected(std::move(fill.error()));
  repository::initialised();
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, pad.folder().c_str()) != 0)
    return std::unexpected(library(label));
  const repository::Repository repo(raw);
  git_oid id;
  git_commit* raw_commit = nullptr;
  const std::string text(start);
  if (git_oid_fromstr(&id, text.c_str()) != 0 ||
      git_commit_lookup(&raw_commit, repo.get(), &id) != 0)
    return std::unexpected(library(label));
  const Commit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0)
    return std::unexpected(library(label));
  const Tree tree(raw_tree);
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo.get()) != 0)
    return std::unexpected(library(label));
  const Index index(raw_index);
  // The write matters as much as the read: the index file it leaves in the pad is read back below
  // as full_index.
  if (git_index_read_tree(index.get(), tree.get()) != 0 || git_index_write(index.get()) != 0)
    return std::unexpected(library(label));
  const Path index_file = pad.folder() / "index";
  Checkout out;
  auto full = owner::read_path(index_file, owner::unbounded, O_NOFOLLOW);
  if (!full)
    return std::unexpected(failure(full.error()));
  out.full_index = std::move(*full);
  std::vector<Entry> entries;
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    Entry listed{entry->path, std::nullopt};
    // Only links have their content loaded in this pass, because the callback needs to know where
    // they lead. Other entries go to it without a target.
    if (entry->mode == GIT_FILEMODE_LINK) {
      auto target = blob_of(repo.get(), *entry);
      if (!target)
        return std::unexpected(std::move(target.error()));
      listed.target = std::move(*target);
    }
    entries.push_back(std::move(listed));
    out.entries.emplace_back(entry->path, entry->mode == GIT_FILEMODE_COMMIT);
  }
  const auto outside = unboxed(entries);
  std::uint64_t total = 0;
  // A second pass is needed because the choice depends on the full list, links included. The index
  // is not changed until this loop ends, so the positions still match the first pass.
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (!outside.contains(std::string_view(entry->path)))
      continue;
    auto content = blob_of(repo.get(), *entry);
    if (!content)
      return std::unexpected(std::move(content.error()));
    // The limit itself is allowed: a sum equal to placed_limit passes and one byte more fails.
    // Since the function returns at the first excess, the sum is within the limit whenever the
    // next size is added.
    total = total > placed_limit ? total : total + content->size();
    if (total > placed_limit)
      return std::unexpected(CodeError::failed(
          std::string(label),
          fmt::format("the files Corvane writes outside the box hold more than {} bytes",
                      placed_limit)));
    out.placed.push_back(Placed{entry->path, std::move(*content), entry->mode});
  }
  // With nothing written outside the box, the box's index is the full one as it stands.
  if (out.placed.empty()) {
    out.box_index = out.full_index;
    return out;
  }
  // The 0 is the stage. An index read from a tree has no conflicts, so its entries are all at
  // stage 0.
  for (const auto& placed : out.placed)
    if (git_index_remove(index.get(), placed.path.c_str(), 0) != 0)
      return std::unexpected(library(label));
  // Overwrites the pad's index file, which is why full_index had to be read before the removals.
  if (git_index_write(index.get()) != 0)
    return std::unexpected(library(label));
  auto box = owner::read_path(index_file, owner::unbounded, O_NOFOLLOW);
  if (!box)
    return std::unexpected(failure(box.error()));
  out.box_index = std::move(*box);
  return out;
}

// Loads the pad's index into lookup tables for the walk: the tracked paths with their recorded
// status, the folders that lead to them, and the kept paths. Without a stamp no entry can pass as
// unchanged, so each tracked file the walk reaches is read again.
std::expected<Mirror, CodeError> Mirror::of(git_repository* pad, Path work,
                                            std::optional<struct timespec> stamp) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, pad) != 0)
    return std::unexpected(library(commit_label));
  const Index index(raw);
  Mirror out(pad, std::move(work), stamp);
  const std::size_t count = git_index_entrycount(index.get());
  out.tracked_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (!entry || !entry->path)
      continue;
    const std::string path = entry->path;
    // These entries are committed as the index has them, whatever the work tree shows: submodules,
    // those marked assume-unchanged, and those marked skip-worktree. The walk passes over them and
    // recorded does not remove them.
    if (entry->mode == GIT_FILEMODE_COMMIT || (entry->flags & GIT_INDEX_ENTRY_VALID) != 0 ||
        (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0)
      out.kept_.insert(path);
    // A path whose folder is known adds none: its folder's ancestors came with it.
    const std::size_t last = path.rfind('/');
    // For "a/b/c.txt" the loop adds "a" and then "a/b"; a file at the top adds nothing.
    if (last != std::string::npos && !out.folders_.contains(std::string_view(path).substr(0, last)))
      for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        out.folders_.insert(path.substr(0, at));
    // A path in conflict has entries at stages 1 to 3 and none at 0. They share one record, which
    // is created here but gets no status, so the path is still known as tracked. The last value
    // set below is the seen mark, which the walk turns on.
    Tracked& tracked = out.tracked_[path];
    if (git_index_entry_stage(entry) == 0)
      tracked = Tracked{true,       entry->mode, entry->file_size,     entry->ino,
                        entry->uid, entry->gid,  entry->mtime.seconds, entry->mtime.nanoseconds,
                        false};
  }
  return out;
}

bool Mirror::is_kept(std::string_view path) const {
  return kept_.contains(path);
}

// Whether the file is as its entry took it, judged as git judges a file it need not read
// again: the mode it would record and the status it took. The change time is left out, since
// the pad's own links change it. An entry that changed no earlier than its index was written
// may have changed again within the same moment, so it is read.
bool Mirror::unchanged(const Tracked& entry, const struct stat& st) const {
  // As in git, only the owner's execute bit counts: 0755 gives the executable mode, while 0644 and
  // 0640 both give the plain one. Any other kind of file leaves the mode 0 and is never taken as
  // unchanged.
  std::uint32_t mode = 0;
  if (S_ISREG(st.st_mode))
    mode = (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  else if (S_ISLNK(st.st_mode))
    mode = GIT_FILEMODE_LINK;
  if (!entry.staged || !stamp_ || mode == 0 || entry.mode != mode)
    return false;
  // The index keeps these numbers in 32 bits, so the file's values are cut the same way before
  // comparing. A file of 4294967301 bytes is recorded as 5 and must compare as 5, or it would look
  // changed on every commit.
  if (entry.size != static_cast<std::uint32_t>(st.st_size) ||
      entry.ino != static_cast<std::uint32_t>(st.st_ino) || entry.uid != st.st_uid ||
      entry.gid != st.st_gid || entry.seconds != static_cast<std::int32_t>(st.st_mtim.tv_sec) ||
      entry.nanoseconds != static_cast<std::uint32_t>(st.st_mtim.tv_nsec))
    return false;
  const auto seconds = static_cast<std::int64_t>(entry.seconds);
  // The comparison is strict. With an index written at 100 s and 500 ns, a file changed at 100 s
  // and 499 ns is trusted, while one changed at exactly 500 ns is read again.
  return seconds < stamp_->tv_sec ||
         (seconds == stamp_->tv_sec && entry.nanoseconds < stamp_->tv_nsec);
}

// Makes the missing ancestors first: "a/b" leads to "a", then "a/b". The empty name is the
// mirror's root, which commit has already created. made_ keeps a folder from being made twice, so
// an existing one is an error here. Folders appear only when a file is about to go into them.
std::expected<void, owner::IoError> Mirror::made(const std::string& folder) {
  if (folder.empty() || made_.contains(folder))
    return {};
  if (const std::size_t slash = folder.rfind('/'); slash != std::string::npos)
    if (auto up = made(folder.substr(0, slash)); !up)
      return up;
  if (::mkdir((work_ / folder).c_str(), 0777) != 0)
    return std::unexpected(owner::IoError::last());
  made_.insert(folder);
  return {};
}

// Ignore rules apply only to what the index does not track, so tracked paths, and folders that
// lead to them, are answered before any rule is asked. The answer depends on the ignore files
// already in the mirror, hence the order in which taken visits names.
std::expected<bool, CodeError> Mirror::skipped(const std::string& path, bool folder) const {
  if (tracked_.contains(path) || (folder && folders_.contains(path)))
    return false;
  // Checked a second time in its UTF-8 form, because that is the form the rules are asked about;
  // if that spelling is tracked, the path is not skipped either.
  std::string asked = text::lossy_utf8(path);
  if (tracked_.contains(asked) || (folder && folders_.contains(asked)))
    return false;
  // A rule such as "build/" matches folders only, and the trailing slash tells libgit2 that this
  // path is one.
  if (folder)
    asked += '/';
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, pad_, asked.c_str()) != 0)
    return std::unexpected(library(commit_label));
  return ignored == 1;
}

// Walks the work tree depth first and mirrors only what libgit2 has to read: new or changed files,
// links and rules files. It also marks the tracked paths it meets, so recorded can tell which are
// gone. The path is relative to the tree and empty at its root; the first failure ends the whole
// walk.
std::expected<void, CodeError> Mirror::taken(const unix::Folder& folder, const std::string& path,
                                             std::size_t depth) {
  if (depth > depth_limit)
    return std::unexpected(
        read_failed(path, fmt::format("folders nest past {} levels", depth_limit)));
  auto names = folder.names();
  if (!names)
    return std::unexpected(read_failed(path, names.error().message()));
  // Each folder's ignore file reaches the pad before any sibling is judged.
  std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
    // Plain byte order would not do, since ".env" sorts before ".gitignore" and would be judged
    // without this folder's rules.
    const bool first_a = a == ignore_file;
    const bool first_b = b == ignore_file;
    if (first_a != first_b)
      return first_a;
    return a < b;
  });
  for (const auto& name : *names) {
    // Skipped at every level, whether it is a folder or the file a linked worktree has in its
    // place.
    if (name == ".git")
      continue;
    // The count runs across the whole walk, not per folder, and it includes names that turn out to
    // be ignored, so it bounds the work done rather than the size of the commit.
    if (++names_ > names_limit)
      return std::unexpected(
          read_failed(path, fmt::format("the tree holds more than {} entries", names_limit)));
    const std::string child = path.empty() ? name : path + "/" + name;
    const auto failed = [&child](const owner::IoError& error) {
      return read_failed(child, error.message());
    };
    auto st = folder.status(name);
    if (!st)
      return std::unexpected(failed(st.error()));
    const unix::EntryKind kind = unix::kind_of(st->st_mode);
    // The pad reads its ignore files as rules, so only a plain file is mirrored as one: a pipe
    // would hold the read for good, and a link could lead anywhere. A tracked one of another
    // kind is committed as the index holds it.
    if (name == ignore_file && kind != unix::EntryKind::File) {
      if (tracked_.contains(child))
        kept_.insert(child);
      continue;
    }
    if (is_kept(child))
      continue;
    if (kind != unix::EntryKind::Folder) {
      std::optional<std::string> target;
      // Links arrive here as Other. One with a target goes on as a link, and its target text is
      // what gets mirrored.
      if (kind == unix::EntryKind::Other) {
        auto read = folder.target(name);
        if (!read)
          return std::unexpected(failed(read.error()));
        if (!*read)
          continue; // a pipe, a socket or a device
        target = std::move(*read);
      }
      const auto known = tracked_.find(child);
      if (known == tracked_.end()) {
        auto skip = skipped(child, false);
        if (!skip)
          return std::unexpected(std::move(skip.error()));
        if (*skip)
          continue;
      } else {
        // Marked before the check for changes, because an unchanged file leaves the loop early and
        // would otherwise be removed from the index as deleted.
        known->second.seen = true;
      }
      // Fresh means libgit2 has to hash the file: the path is new to the index, or its recorded
      // status can no longer be trusted.
      const bool fresh = known == tracked_.end() || !unchanged(known->second, *st);
      // The rules files are read from the mirror, changed or not.
      const bool rules = name == ignore_file || name == ".gitattributes";
      if (!fresh && !rules)
        continue;
      if (auto up = made(path); !up)
        return std::unexpected(failed(up.error()));
      const Path place = work_ / child;
      if (target) {
        // The link is made anew with the same target text, so the mirror holds a link and not a
        // copy of what it leads to.
        if (::symlink(target->c_str(), place.c_str()) != 0)
          return std::unexpected(failed(owner::IoError::last()));
      } else if (auto linked = folder.link_into(name, place); !linked) {
        return std::unexpected(failed(linked.error()));
      }
      // A rules file that did not change is in the mirror only to be read, so it is not added
      // again.
      if (fresh)
        added_.push_back(child);
      continue;
    }
    // An ignored folder is left out as a whole without being entered, unless the index tracks
    // something below it.
    auto skip = skipped(child, true);
    if (!skip)
      return std::unexpected(std::move(skip.error()));
    if (*skip)
      continue;
    auto inner = folder.entered(name);
    if (!inner)
      return std::unexpected(failed(inner.error()));
    // A repository of its own inside the tree is none of this commit's: git would record it
    // as a submodule, never as plain files.
    if (!folders_.contains(child) && inner->kind(".git"))
      continue;
    if (auto walked = taken(*inner, child, depth + 1); !walked)
      return walked;
  }
  return {};
}

// Applies the walk to the index, so taken must have finished first. Removals come before
// additions: when a tracked file "a" has become a folder, its entry is gone before "a/b" is added.
// Adding reads each file from the pad's mirror, which is why every path in added_ was placed
// there.
std::expected<void, CodeError> Mirror::recorded(git_index* index) const {
  for (const auto& [path, tracked] : tracked_)
    if (!tracked.seen && !is_kept(path) && git_index_remove_bypath(index, path.c_str()) != 0)
      return std::unexpected(library(commit_label));
  for (const auto& path : added_)
    if (git_index_add_bypath(index, path.c_str()) != 0)
      return std::unexpected(library(commit_label));
  return {};
}

std::expected<void, CodeError> unmerged(const repository::Admitted& admitted) {
  // What git's own commit would conclude, and a commit made beside it would leave standing: a
  // merge it would give a second parent, a cherry-pick or revert the original's author.
  static constexpr std::pair<std::string_view, std::string_view> standing[] = {
      {"MERGE_HEAD", "a merge"},
      {"CHERRY_PICK_HEAD", "a cherry-pick"},
      {"REVERT_HEAD", "a revert"},
  };
  for (const auto& [name, what] : standing) {
    // Looked up in the tree's own git folder, since each linked worktree has its own merge state;
    // a merge in another worktree does not block this one.
    auto steps = store::steps(own(admitted.own_git, name));
    if (!steps)
      return std::unexpected(std::move(steps.error()));
    if (store::loose(admitted.git_folder, steps->folders, steps->last))
      return std::unexpected(CodeError::failed(
          std::string(commit_label),
          fmt::format("the tree is in the middle of {}: finish it in git first", what)));
  }
  return {};
}

std::expected<Committed, CodeError> commit(const Path& pushes, const repository::Admitted& admitted,
                                           std::string_view message) {
  const unix::Folder& git = admitted.git_folder;
  const std::string index_name = own(admitted.own_git, "index");
  const std::string head_name = own(admitted.own_git, "HEAD");
  // Taken before the index, HEAD or work tree is read, and held until the landing. An early return
  // releases it with the real index untouched.
  auto lock = store::locked(git, index_name);
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  if (auto merging = unmerged(admitted); !merging)
    return std::unexpected(std::move(merging.error()));
  const auto failure = unmade(std::string(commit_label));
  auto made = Pad::made(pushes);
  if (!made)
    return std::unexpected(failure(made.error()));
  const Pad pad = std::move(*made);
  const Path& at = pad.folder();
  if (auto fill = filled(at, git); !fill)
    return std::unexpected(std::move(fill.error()));
  auto config = store::copied(git, "config", at / "config");
  if (!config)
    return std::unexpected(std::move(config.error()));
  if (!*config)
    return std::unexpected(CodeError::no_repository(admitted.work_tree.string()));
  auto index_bytes = store::held(*lock, index_name);
  if (!index_bytes)
    return std::unexpected(std::move(index_bytes.error()));
  // Stays empty when the repository has no index file yet. The pad then starts with an empty
  // index, and every file that is not ignored counts as new.
  std::optional<struct timespec> stamp;
  if (*index_bytes) {
    if (auto wrote = file_written(at / "index", **index_bytes); !wrote)
      return std::unexpected(failure(wrote.error()));
    // Git leaves the index alone while its lock is held: this is when the bytes were written. An
    // entry changed no earlier may have changed again unseen, so the copy keeps that time, and
    // libgit2 reads such a file again rather than take it as unchanged against a fresh copy.
    struct stat st {};
    if (::fstatat(lock->folder(), lock->target().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(failure(owner::IoError::last()));
    stamp = st.st_mtim;
    // The first time is the access time, left as it is; the second sets the modification time to
    // that of the real index.
    const struct timespec times[2] = {{0, UTIME_OMIT}, *stamp};
    if (::utimensat(AT_FDCWD, (at / "index").c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(failure(owner::IoError::last()));
  }
  for (const char* name : {"info/exclude", "info/attributes"})
    if (auto copy = store::copied(git, name, at / name); !copy)
      return std::unexpected(std::move(copy.error()));
  // Read once and used twice: as the parent of the new commit and, in the landing, beside the new
  // id.
  auto head = store::head(git, head_name);
  if (!head)
    return std::unexpected(std::move(head.error()));

  repository::initialised();
  // The repository at its own work tree resolves what git would take there: its settings and
  // the author.
  auto user = repository::opened(admitted.work_tree);
  if (!user)
    return std::unexpected(std::move(user.error()));
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, at.c_str()) != 0)
    return std::unexpected(library(commit_label));
  const repository::Repository repo(raw);
  {
    git_config* raw_config = nullptr;
    if (git_repository_config(&raw_config, repo.get()) != 0)
      return std::unexpected(library(commit_label));
    const Config settings(raw_config);
    // A hard link changes the file's ctime: trusting it would hash every mirrored file again.
    if (git_config_set_bool(settings.get(), "core.trustctime", 0) != 0)
      return std::unexpected(library(commit_label));
    // libgit2 hands out string values only from a snapshot, whose pointers stay valid as long as
    // it does.
    git_config* raw_theirs = nullptr;
    if (git_repository_config_snapshot(&raw_theirs, user->get()) != 0)
      return std::unexpected(library(commit_label));
    const Config theirs(raw_theirs);
    for (const auto name : carried_settings) {
      const std::string key(name);
      const char* value = nullptr;
      // A setting the user's repository does not resolve is passed over, so the pad keeps whatever
      // its copied config says.
      if (git_config_get_string(&value, theirs.get(), key.c_str()) == 0 &&
          git_config_set_string(settings.get(), key.c_str(), value) != 0)
        return std::unexpected(library(commit_label));
    }
  }
  const Path work = at / "work";
  if (::mkdir(work.c_str(), 0777) != 0)
    return std::unexpected(failure(owner::IoError::last()));
  // The mirror must be the work folder before the walk, as ignore rules and additions are read
  // from there. The 0 keeps libgit2 from writing a link file into it.
  if (git_repository_set_workdir(repo.get(), work.c_str(), 0) != 0)
    return std::unexpected(library(commit_label));

  auto mirror = Mirror::of(repo.get(), work, stamp);
  if (!mirror)
    return std::unexpected(std::move(mirror.error()));
  if (auto walked = mirror->taken(admitted.tree_folder, "", 0); !walked)
    return std::unexpected(std::move(walked.error()));

  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo.get()) != 0)
    return std::unexpected(library(commit_label));
  const Index index(raw_index);
  if (auto recorded = mirror->recorded(index.get()); !recorded)
    return std::unexpected(std::move(recorded.error()));
  git_oid tree_id;
  // Writes the index file that is read back below for the landing, and stores the tree objects in
  // the pad.
  if (git_index_write(index.get()) != 0 || git_index_write_tree(&tree_id, index.get()) != 0)
    return std::unexpected(library(commit_label));

  git_tree* raw_tree = nullptr;
  if (git_tree_lookup(&raw_tree, repo.get(), &tree_id) != 0)
    return std::unexpected(library(commit_label));
  const Tree tree(raw_tree);
  git_signature* raw_signature = nullptr;
  // Takes the name and email from the user's settings, and fails when they are not set.
  if (git_signature_default(&raw_signature, user->get()) != 0)
    return std::unexpected(library(commit_label));
  const Signature signature(raw_signature);
  // Stays empty on a branch without commits; the new commit is then created with no parents.
  Commit parent;
  if (head->id) {
    git_oid parent_id;
    git_commit* raw_parent = nullptr;
    if (git_oid_fromstr(&parent_id, head->id->c_str()) != 0 ||
        git_commit_lookup(&raw_parent, repo.get(), &parent_id) != 0)
      return std::unexpected(library(commit_label));
    parent.reset(raw_parent);
  }
  const git_commit* parents[] = {parent.get()};
  const std::string text(message);
  git_oid commit_id;
  // The first null means no reference is moved, so until the landing the commit is just an object
  // in the pad. The other null leaves the message encoding at UTF-8.
  if (git_commit_create(&commit_id, repo.get(), nullptr, signature.get(), signature.get(), nullptr,
                        text.c_str(), tree.get(), parent ? 1 : 0, parent ? parents : nullptr) != 0)
    return std::unexpected(library(commit_label));
  git_commit* raw_made = nullptr;
  if (git_commit_lookup(&raw_made, repo.get(), &commit_id) != 0)
    return std::unexpected(library(commit_label));
  const Commit made_commit(raw_made);
  git_buf short_id = GIT_BUF_INIT;
  if (git_object_short_id(&short_id, reinterpret_cast<const git_object*>(made_commit.get())) != 0)
    return std::unexpected(library(commit_label));
  // The short id is copied before its buffer is released.
  Committed out{std::string(short_id.ptr, short_id.size), ""};
  git_buf_dispose(&short_id);
  if (const char* summary = git_commit_summary(made_commit.get()))
    out.subject = summary;

  auto landed_index = owner::read_path(at / "index", store::file_limit, O_NOFOLLOW);
  if (!landed_index)
    return std::unexpected(failure(landed_index.error()));
  // Carries both the new commit id and the id HEAD had when it was read, together with the index
  // that matches the new tree. The lock moves into the call below, so it is not used here again.
  store::Landing landing{head_name, index_name,        std::move(*landed_index),
                         head->ref, hex_of(commit_id), head->id};
  if (auto landed = store::committed(at, git, std::move(*lock), landing); !landed)
    return std::unexpected(std::move(landed.error()));
  return out;
}

// For remote "origin" and branch "feat" this records refs/remotes/origin/feat, then sets
// branch.feat.remote to "origin" and branch.feat.merge to "refs/heads/feat". The reference goes
// first, so a later failure with the config leaves it in place.
std::expected<void, CodeError> tracked(const Path& pushes, const repository::Admitted& admitted,
                                       std::string_view remote, const repository::Heads& heads) {
  constexpr std::string_view label = "git branch --set-upstream-to";
  const unix::Folder& git = admitted.git_folder;
  if (auto ref = store::track(git, fmt::format("refs/remotes/{}/{}", remote, heads.branch),
                              heads.branch_head);
      !ref)
    return ref;
  const auto failure = unmade(std::string(label));
  auto made = Pad::made(pushes);
  if (!made)
    return std::unexpected(failure(made.error()));
  const Pad pad = std::move(*made);
  auto lock = store::locked(git, "config");
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  auto content = store::held(*lock, "config");
  if (!content)
    return std::unexpected(std::move(content.error()));
  if (!*content)
    return std::unexpected(CodeError::no_repository(admitted.work_tree.string()));
  // libgit2 takes a lock of its own when it writes a config, which would clash with the one held
  // here, so it edits a copy in the pad.
  const Path copy = pad.folder() / "config";
  if (auto wrote = file_written(copy, **content); !wrote)
    return std::unexpected(failure(wrote.error()));
  {
    // The inner block closes the config before the copy is read back.
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, copy.c_str()) != 0)
      return std::unexpected(library(label));
    const Config config(raw);
    const std::string remote_key = fmt::format("branch.{}.remote", heads.branch);
    const std::string merge_key = fmt::format("branch.{}.merge", heads.branch);
    const std::string remote_name(remote);
    const std::string merge = fmt::format("refs/heads/{}", heads.branch);
    if (git_config_set_string(config.get(), remote_key.c_str(), remote_name.c_str()) != 0 ||
        git_config_set_string(config.get(), merge_key.c_str(), merge.c_str()) != 0)
      return std::unexpected(library(label));
  }
  auto bytes = owner::read_path(copy, store::file_limit, O_NOFOLLOW);
  if (!bytes)
    return std::unexpected(failure(bytes.error()));
  // Landing uses up the lock. Until this point the real config is unchanged, so an earlier failure
  // leaves it as it was.
  if (auto landed = std::move(*lock).land(*bytes); !landed)
    return std::unexpected(failure(landed.error()));
  return {};
}

} // namespace corvane::code::pad
