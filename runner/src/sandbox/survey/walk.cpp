/*
 * Walks folder trees with several threads and sorts what it meets into protected, written and
 * refused. A task holds an open folder and a role; a worker judges the folder, places its entries
 * and hands back tasks for the subfolders. Each worker collects into its own `Found`, which
 * `walked` joins and sorts at the end. The workers share the `Surveying` state, whose table of
 * seen folders catches one folder reached under two names. The other functions check the way to a
 * single path, read mount points and list what lies beside given places.
 */
#include "sandbox/survey/walk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sandbox/policy/names.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::survey {

namespace {

using owner::unix::EntryKind;
using owner::unix::Folder;

// The walk's table of names, folded once per process.
struct Names {
  // Folded like the entry names they are compared with; `visited` takes a folder for a repository
  // when each marker is present.
  std::vector<std::string> markers;
  std::vector<std::vector<std::string>> protected_names; // last component first
  // Maps a folded last component to indexes into `protected_names`; the value is a list because
  // several names may end alike.
  std::unordered_map<std::string, std::vector<std::size_t>> by_last;
  std::unordered_set<std::string> always; // .git, .mcp.json, .corvane
  std::unordered_set<std::string> engines;
  std::unordered_set<std::string> controls;
};

// A function-local static is built once even when several workers arrive together, and is only
// read afterwards, so no lock is needed.
const Names& names() {
  static const Names table = [] {
    Names n;
    for (auto marker : policy::repository_markers)
      n.markers.push_back(policy::canonical_fold(marker));
    // A name such as a/b/c is stored as c, b, a and filed under c. `placed` can then look an entry
    // up by its own name and compare the rest while it climbs.
    for (auto name : policy::protected_names) {
      std::vector<std::string> parts;
      std::string_view rest = name;
      for (;;) {
        auto slash = rest.find('/');
        parts.push_back(policy::canonical_fold(rest.substr(0, slash)));
        if (slash == std::string_view::npos)
          break;
        rest.remove_prefix(slash + 1);
      }
      std::ranges::reverse(parts);
      // The index is the size before the push, and `parts` is moved from by the push, so these two
      // lines must keep their order.
      n.by_last[parts.front()].push_back(n.protected_names.size());
      n.protected_names.push_back(std::move(parts));
    }
    for (auto name : {".git", ".mcp.json", ".corvane"})
      n.always.insert(policy::canonical_fold(name));
    for (auto name : {".claude", ".codex"})
      n.engines.insert(policy::canonical_fold(name));
    for (auto name : policy::git_control_names)
      n.controls.insert(policy::canonical_fold(name));
    return n;
  }();
  return table;
}

// `lstat` does not follow a link, so a link to a folder gives false, as does a path that cannot be
// looked up.
bool owned_folder(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Decides whether a folder that cannot be opened or listed is reported: one of this user's own is
// refused, another user's is passed over.
bool owned(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool same_path(const Path& a, const Path& b) {
  return text::compare_paths(a.native(), b.native()) == 0;
}

bool path_less(const Path& a, const Path& b) {
  return text::compare_paths(a.native(), b.native()) < 0;
}

// True when both arrivals came from the same parent folder by the same name, exactly or after
// folding. If either side has no name there is no match.
bool met(const Task& task, const Seen& seen) {
  if (!task.name || !seen.name || task.parent != seen.parent)
    return false;
  if (*task.name == *seen.name)
    return true;
  auto a = fold_of(*task.name);
  auto b = fold_of(*seen.name);
  return a && b && *a == *b;
}

// Goes from cheap to costly: the paths as given, then resolved, then resolved and folded. If
// either cannot be resolved, only equal paths match.
bool same_spelling(const Path& a, const Path& b) {
  if (same_path(a, b))
    return true;
  auto ra = ground::Resolved::of(a);
  auto rb = ground::Resolved::of(b);
  if (!ra.real || !rb.real)
    return false;
  if (same_path(*ra.real, *rb.real))
    return true;
  auto fa = fold_of(ra.real->native());
  auto fb = fold_of(rb.real->native());
  return fa && fb && *fa == *fb;
}

unsigned worker_count(const Limits& limits) {
  if (limits.workers > 0)
    return limits.workers;
  // The affinity mask counts the CPUs this thread may run on, which can be fewer than the machine
  // has. The count is held between 1 and 8, so 32 CPUs give 8 workers; a failed call gives one.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(cpus, 1, 8));
}

// One walk: the stack of pending tasks and the workers judging them.
class Walk {
public:
  Walk(Surveying& survey, std::vector<Task> tasks) : survey_(survey), pending_(std::move(tasks)) {}

  // Takes the newest task, judges it without the lock so that others can go on, and pushes its
  // children. An empty stack is not yet the end: a task in another worker's hands may still bring
  // children, so a worker leaves only when `taken_` is zero too.
  Found worker() {
    Found found;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        while (pending_.empty()) {
          if (taken_ == 0) {
            wake_.notify_all();
            return found;
          }
          wake_.wait(lock);
        }
        task = std::move(pending_.back());
        pending_.pop_back();
        ++taken_;
      }
      auto children = visited(found, task);
      {
        // The children go in and the count goes down under one lock. If the count fell first in a
        // separate step, another worker could see an empty stack with no task out and leave too
        // early.
        std::lock_guard lock(mutex_);
        for (auto& child : children)
          pending_.push_back(std::move(child));
        --taken_;
      }
      // Needed even without new children, since the count may just have reached zero and the
      // sleepers must wake to leave.
      wake_.notify_all();
    }
  }

private:
  std::vector<Task> visited(Found& found, Task& task);
  void placed(Found& found, const Task& task, const owner::unix::Entry& entry,
              const std::optional<std::string>& fold, Role judged, bool marked, bool start,
              bool git, const Identity& here, std::uint64_t device, std::vector<Task>& children);
  std::optional<Task> child(Found& found, const Task& task, const std::string& name,
                            const Identity& here, std::uint64_t device, Role role, bool marked,
                            bool start);
  void protected_entry(Found& found, const Task& task, const Path& path,
                       std::optional<EntryKind> kind, const std::string& name, const Identity& here,
                       std::uint64_t device, std::vector<Task>& children);

  Surveying& survey_;
  // Guards `pending_` and `taken_` only; the shared tables in `survey_` have mutexes of their own.
  std::mutex mutex_;
  std::condition_variable wake_;
  // Used as a stack. Each waiting child holds an open folder, so its length is also a number of
  // open descriptors.
  std::vector<Task> pending_;
  std::size_t taken_ = 0;
};

// Judges one folder and returns tasks for its subfolders. An empty result ends this branch only;
// the walk goes on after a refusal, so one walk can report several.
std::vector<Task> Walk::visited(Found& found, Task& task) {
  std::uint64_t device = 0;
  auto id = identity_of(task.folder->fd(), &device);
  if (!id)
    return {};
  // For a child, `task.device` is the parent's device, so a difference means the folder lies on
  // another one. With 5 for the parent and 7 here, a Written or Engine folder is refused unless it
  // is itself a root.
  if (device != task.device) {
    const bool root = survey_.root_identities.contains(*id);
    if (!root && (task.role == Role::Written || task.role == Role::Engine)) {
      found.refuse(task.path, Why::naming(Why::Kind::MountInside, survey_.root_paths[task.root]));
      return {};
    }
    if (task.role != Role::Guarded)
      if (auto weak = task.folder->weakness()) {
        found.refuse(task.path, Why::weak_disk(*weak));
        return {};
      }
  }
  // Comes after the device check, so a mount inside a written folder is refused even if it is
  // listed here.
  if (survey_.unwalked.contains(*id))
    return {};
  auto entries = task.folder->entries();
  if (!entries) {
    if (owned(task.path))
      found.refuse(task.path, Why::plain(Why::Kind::Unlisted));
    return {};
  }
  const Names& table = names();
  // Runs parallel to `entries`, one fold for each name. It stays empty for Guarded, whose entries
  // are not judged by name, and that also makes `git` false there.
  std::vector<std::optional<std::string>> folds;
  if (task.role != Role::Guarded)
    for (const auto& entry : *entries)
      folds.push_back(fold_of(entry.name));
  const bool git = !entries->empty() && !folds.empty() &&
                   std::ranges::all_of(table.markers, [&](const std::string& marker) {
                     return std::ranges::any_of(folds, [&](const auto& f) { return f == marker; });
                   });

  Role judged = task.role;
  bool marked = task.marked;
  bool start = task.start;
  switch (task.role) {
  case Role::Written:
  case Role::Engine:
    // A repository found inside a written tree turns Protected, if it is marked and not a start
    // folder; an Engine folder needs only the markers. `judged` is the role from here on, while
    // `task.role` keeps the one it came with.
    if ((task.role == Role::Engine || (!task.start && task.marked)) && git) {
      found.protected_paths.push_back(task.path);
      judged = Role::Protected;
      marked = false;
      start = false;
    }
    break;
  case Role::Protected:
    // A folder in `named` becomes marked whatever path led to it, and its subfolders inherit the
    // mark.
    marked = task.marked || survey_.named.contains(*id);
    break;
  case Role::Guarded:
    break;
  }

  // `seen` is keyed by identity and this flag, so a folder can be recorded once as protected and
  // once as written. Finding it on both sides is what the test below looks for.
  const bool protected_class = judged == Role::Protected || judged == Role::Guarded;
  enum class Outcome { Again, New, SameSpelling, SecondName, WrittenAgain };
  Outcome outcome = Outcome::New;
  Seen other;
  {
    // Lookup and recording share one lock; split apart, two workers at the same folder could both
    // take it for new.
    std::lock_guard lock(survey_.seen_mutex);
    auto here = survey_.seen.find({*id, protected_class});
    if (here != survey_.seen.end()) {
      // In the protected class a second arrival simply ends. In the written class it ends quietly
      // only under the same name and parent; otherwise the folder can be written under two names.
      if (protected_class || met(task, here->second))
        outcome = Outcome::Again;
      else {
        outcome = Outcome::WrittenAgain;
        other = here->second;
      }
    } else {
      auto there = survey_.seen.find({*id, !protected_class});
      if (there != survey_.seen.end()) {
        other = there->second;
        outcome = met(task, other) && same_spelling(other.path, task.path) ? Outcome::SameSpelling
                                                                           : Outcome::SecondName;
      }
      survey_.seen.emplace(std::pair{*id, protected_class},
                           Seen{task.name, task.path, task.parent});
    }
  }
  switch (outcome) {
  case Outcome::Again:
    return {};
  case Outcome::WrittenAgain: {
    // The lesser path is named first, so the refusal reads the same whichever worker came first.
    const bool first = path_less(other.path, task.path);
    found.refuse(first ? other.path : task.path,
                 Why::naming(Why::Kind::WrittenAgain, first ? task.path : other.path));
    return {};
  }
  case Outcome::SecondName:
    // The protected path is named first and the written one second, so they swap with the class of
    // this visit.
    found.refuse(protected_class ? task.path : other.path,
                 Why::naming(Why::Kind::GuardedAgain, protected_class ? other.path : task.path));
    return {};
  case Outcome::SameSpelling:
    // A Protected visit ends here, while Written, Engine and Guarded visits go on to their
    // entries.
    if (judged == Role::Protected)
      return {};
    break;
  case Outcome::New:
    break;
  }

  const std::uint64_t count = entries->size();
  // `fetch_add` returns the old total, so adding `count` gives the new one without a lock. With a
  // limit of 10 and 7 names so far, a folder of 3 passes at 10 and one of 4 is refused at 11. The
  // refusal names the root, not the folder that went over.
  if (survey_.names_total.fetch_add(count) + count > survey_.limits.names) {
    found.refuse(survey_.root_paths[task.root], Why::plain(Why::Kind::TooLarge));
    return {};
  }
  // Names behind one link are added up over its whole tree and over all workers, so the link
  // itself is what gets refused.
  if (task.link) {
    std::lock_guard lock(survey_.link_mutex);
    auto& behind = survey_.link_names[*task.link];
    behind += count;
    if (behind > survey_.limits.link_names) {
      found.refuse(*task.link, Why::plain(Why::Kind::LinkOut));
      return {};
    }
  }

  if (task.role == Role::Guarded || judged == Role::Protected)
    found.protected_folders.insert(*id);
  if (judged == Role::Written || judged == Role::Engine) {
    found.written[*id] = task.path;
    // Added whether or not such an entry exists, so a name that is created later is covered too.
    if (judged == Role::Engine)
      for (auto name : policy::engine_config_names)
        found.protected_paths.push_back(task.path / name);
  }
  std::vector<Task> children;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    static const std::optional<std::string> none;
    placed(found, task, (*entries)[i], i < folds.size() ? folds[i] : none, judged, marked, start,
           git, *id, device, children);
  }
  return children;
}

// Opens the name relative to the parent's descriptor, so a rename further up does not lead
// elsewhere. An entry that vanished since the listing is passed over; another failure is refused
// if this user owns the entry.
std::optional<Task> Walk::child(Found& found, const Task& task, const std::string& name,
                                const Identity& here, std::uint64_t device, Role role, bool marked,
                                bool start) {
  const Path path = task.path / name;
  auto fd = owner::unix::opened_at(task.folder->fd(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (!fd.error().is_not_found() && owned(path))
      found.refuse(path, Why::plain(Why::Kind::Unlisted));
    return std::nullopt;
  }
  Task out;
  out.folder.emplace(std::move(*fd));
  out.path = path;
  out.link = task.link;
  out.name = name;
  out.parent = here;
  // The parent's device, not the child's own: `visited` compares the two to notice a change of
  // device.
  out.device = device;
  out.root = task.root;
  out.role = role;
  out.marked = marked;
  out.start = start;
  return out;
}

// Records the path whatever its kind, then refuses a link and walks a folder. That folder starts
// unmarked, though `visited` may mark it again through `named`.
void Walk::protected_entry(Found& found, const Task& task, const Path& path,
                           std::optional<EntryKind> kind, const std::string& name,
                           const Identity& here, std::uint64_t device,
                           std::vector<Task>& children) {
  found.protected_paths.push_back(path);
  if (kind == EntryKind::Link)
    found.refuse(path, Why::plain(Why::Kind::GuardedLink));
  else if (kind == EntryKind::Folder)
    if (auto made = child(found, task, name, here, device, Role::Protected, false, false))
      children.push_back(std::move(*made));
}

void Walk::placed(Found& found, const Task& task, const owner::unix::Entry& entry,
                  const std::optional<std::string>& fold, Role judged, bool marked, bool start,
                  bool git, const Identity& here, std::uint64_t device,
                  std::vector<Task>& children) {
  const auto path = [&] { return task.path / entry.name; };
  std::optional<EntryKind> kind = entry.kind;
  // A listing may leave the kind open. If the lookup fails as well, `kind` stays empty and equals
  // none of the kinds tested below.
  if (!kind)
    if (auto looked = task.folder->looked(entry.name))
      kind = looked->kind;
  const auto add_child = [&](Role role, bool m, bool s) {
    if (auto made = child(found, task, entry.name, here, device, role, m, s))
      children.push_back(std::move(*made));
  };
  // Tells whether the entry is itself one of the `file_roots`, by device and inode. The empty
  // check spares a lookup for each entry.
  const auto file_root = [&]() {
    if (survey_.file_roots.empty())
      return false;
    auto looked = task.folder->looked(entry.name);
    return looked && survey_.file_roots.contains({looked->device, looked->inode});
  };
  switch (judged) {
  case Role::Engine:
    protected_entry(found, task, path(), kind, entry.name, here, device, children);
    return;
  case Role::Protected: {
    const bool objects = entry.name == "objects";
    const bool lfs = task.path.filename() == "lfs";
    // A folder named exactly objects, in a repository or in a folder named lfs, is not walked, and
    // neither is an entry of unknown kind. A file or link of that name is handled like any other.
    if (objects && (git || lfs) && kind != EntryKind::File && kind != EntryKind::Link)
      return;
    if (kind == EntryKind::Folder)
      add_child(Role::Protected, marked, start);
    else if (kind == EntryKind::File) {
      if (!file_root())
        found.numbers.keep(entry.inode, path());
    } else if (kind == EntryKind::Link) {
      if (!file_root())
        found.links.push_back({path(), task.link, marked});
    }
    return;
  }
  case Role::Guarded:
    if (kind == EntryKind::Folder)
      add_child(Role::Guarded, false, false);
    else if (kind == EntryKind::File) {
      // An inode number means something only on its own device, so the device is tested first.
      // This walk collects into the worker's `found`, not `survey_.found`, so only numbers joined
      // there beforehand can match.
      if (survey_.written_devices.contains(device) && survey_.found.numbers.has(entry.inode))
        found.numbers.keep(entry.inode, path());
    } else if (kind == EntryKind::Link)
      found.links.push_back({path(), task.link, false});
    return;
  case Role::Written:
    break;
  }
  const Names& table = names();
  if (marked && fold) {
    // Control names count only directly inside a start folder that holds the markers; its
    // subfolders get `start` false.
    const bool control = start && git && table.controls.contains(*fold);
    if (table.always.contains(*fold) || control) {
      protected_entry(found, task, path(), kind, entry.name, here, device, children);
      return;
    }
    // Only a real folder is walked as Engine, and `visited` then records its configuration names.
    // For other kinds they are recorded here, as if the entry were a folder.
    if (table.engines.contains(*fold)) {
      if (kind == EntryKind::Folder)
        add_child(Role::Engine, false, false);
      else if (kind == EntryKind::Link)
        found.refuse(path(), Why::plain(Why::Kind::GuardedLink));
      if (kind != EntryKind::Folder)
        for (auto name : policy::engine_config_names)
          found.protected_paths.push_back(path() / name);
      return;
    }
    auto candidates = table.by_last.find(*fold);
    for (std::size_t index :
         candidates == table.by_last.end() ? std::vector<std::size_t>{} : candidates->second) {
      const auto& name = table.protected_names[index];
      bool matched = true;
      Path up = task.path;
      // Starts at 1 because the lookup already matched the last component. For a/b/c, an entry c
      // in /x/a/b compares b with the folder and then a with its parent; running out of folders
      // means no match.
      for (std::size_t i = 1; i < name.size(); ++i) {
        if (!up.has_filename()) {
          matched = false;
          break;
        }
        auto parent_fold = fold_of(up.filename().native());
        if (!parent_fold || *parent_fold != name[i]) {
          matched = false;
          break;
        }
        up = up.parent_path();
      }
      if (matched) {
        protected_entry(found, task, path(), kind, entry.name, here, device, children);
        return;
      }
    }
  }
  if (kind == EntryKind::Folder)
    add_child(Role::Written, marked, false);
  // Folders and entries of unknown kind give their number as well as files; only links are left
  // out.
  if (kind != EntryKind::Link)
    found.numbers.written.push_back(entry.inode);
}

} // namespace

// Asks the open descriptor, so a later rename of the path does not matter. Device and inode go
// together because an inode number can repeat on another device.
std::optional<Identity> identity_of(int fd, std::uint64_t* device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  if (device)
    *device = static_cast<std::uint64_t>(st.st_dev);
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Empty for bytes that are not UTF-8, which callers take as no match.
std::optional<std::string> fold_of(std::string_view name) {
  if (!text::is_utf8(name))
    return std::nullopt;
  return policy::canonical_fold(name);
}

// The same path with a different reason stays a separate refusal.
void Found::refuse(Path path, Why why) {
  const bool there = std::ranges::any_of(
      refused, [&](const Refused& r) { return r.why == why && same_path(r.path, path); });
  if (!there)
    refused.push_back({std::move(path), std::move(why)});
}

// Refusals go through `refuse`, so two workers that report the same thing leave one entry. For an
// identity in both `written` maps, the path joined last stays.
void Found::joined(Found other) {
  for (auto& path : other.protected_paths)
    protected_paths.push_back(std::move(path));
  for (auto& [id, path] : other.written)
    written[id] = std::move(path);
  protected_folders.merge(other.protected_folders);
  for (auto& link : other.links)
    links.push_back(std::move(link));
  if (!other.numbers.written.empty()) {
    numbers.written.insert(numbers.written.end(), other.numbers.written.begin(),
                           other.numbers.written.end());
    numbers.seal();
  }
  for (auto& [number, paths] : other.numbers.kept) {
    auto& mine = numbers.kept[number];
    mine.insert(mine.end(), paths.begin(), paths.end());
  }
  for (auto& refusal : other.refused)
    refuse(std::move(refusal.path), std::move(refusal.why));
}

// Runs the tasks to their end and returns one joined result. It does not add that to `found`, so
// the caller must do so before a later walk or check can rely on it.
Found Surveying::walked(std::vector<Task> tasks) {
  if (tasks.empty())
    return {};
  Walk walk(*this, std::move(tasks));
  const unsigned wanted = worker_count(limits);
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so the slots do not move while workers run. Each thread
  // writes its own slot, and they are read only after the joins.
  std::vector<Found> results(wanted);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&walk, &results, i] { results[i] = walk.worker(); });
    } catch (const std::system_error&) {
      break; // walk on with the workers that started
    }
  }
  Found own;
  // If not one thread could start, the calling thread does the whole walk.
  if (threads.empty())
    own = walk.worker();
  for (auto& thread : threads)
    thread.join();
  Found out;
  for (std::size_t i = 0; i < threads.size(); ++i)
    out.joined(std::move(results[i]));
  out.joined(std::move(own));
  // Which worker met what depends on scheduling; the lists do not.
  std::ranges::sort(out.protected_paths, path_less);
  std::ranges::sort(out.links,
                    [](const LinkMet& a, const LinkMet& b) { return path_less(a.path, b.path); });
  for (auto& [number, paths] : out.numbers.kept)
    std::ranges::sort(paths, path_less);
  std::ranges::stable_sort(
      out.refused, [](const Refused& a, const Refused& b) { return path_less(a.path, b.path); });
  return out;
}

void Surveying::guarded(const Path& path) {
  if (std::ranges::none_of(guarded_paths, [&](const Path& p) { return same_path(p, path); }))
    guarded_paths.push_back(path);
}

// Remembers failures too: a path that could not be opened keeps its empty answer. An answer may
// therefore be out of date, which is why `held_on_the_way` asks the open folder again before it
// refuses.
std::optional<Identity> Surveying::identity_at(const Path& path) {
  auto [at, fresh] = identities.try_emplace(path);
  if (fresh)
    at->second = survey::identity_at(path);
  return at->second;
}

// True means the way holds; false means a refusal was added to `found`. Written folders are known
// through `found.written`, so the walk that fills it must be joined first.
bool Surveying::held_on_the_way(const Path& path) {
  // Most parents are no written folder: their identity, asked once, says so.
  if (path.has_parent_path() && path.has_filename())
    if (auto id = identity_at(path.parent_path()); id && found.written.contains(*id))
      if (auto fd = owner::unix::opened_at(AT_FDCWD, path.parent_path().native(),
                                           O_RDONLY | O_DIRECTORY)) {
        Folder parent(std::move(*fd));
        if (auto now = identity_of(parent.fd()); now && found.written.contains(*now)) {
          auto looked = parent.looked(path.filename().native());
          if (looked && looked->kind == EntryKind::Link) {
            found.refuse(path, Why::plain(Why::Kind::GuardedLink));
            return false;
          }
        }
      }
  const auto resolved = ways.way(path);
  const auto written_or_root = [&](const Identity& id) {
    return found.written.contains(id) || root_identities.contains(id);
  };
  std::optional<Path> through;
  // The first held folder that is written or a root is the one the refusal names.
  for (const auto& held : resolved.held)
    if (written_or_root(held.identity)) {
      through = held.path;
      break;
    }
  const auto refuse = [&] {
    if (through)
      found.refuse(path, Why::naming(Why::Kind::LinkOnTheWay, *through));
    else
      found.refuse(path, Why::plain(Why::Kind::LinkOut));
    return false;
  };
  if (!resolved.real)
    return refuse();
  // The way passes a link, ends at nothing and crosses a written folder or root. A box might
  // create the missing end, so this is refused even when `through` is empty.
  if (!resolved.links.empty() && resolved.last.kind == ground::Kind::None &&
      std::ranges::any_of(resolved.folders, written_or_root))
    return refuse();
  if (!through)
    return true;
  found.refuse(path, Why::naming(Why::Kind::LinkOnTheWay, *through));
  return false;
}

// Turns a backslash and three octal digits into one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space.
// A backslash without three such digits is copied as it is, and a value over 255, such as \400 for
// 256, fails the whole field.
std::optional<std::string> unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value > 255)
        return std::nullopt;
      out.push_back(static_cast<char>(value));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Takes the fifth space-separated field of each line: 25 1 8:1 / /mnt/a\040b rw gives /mnt/a b.
// One malformed line fails the whole table, so a caller never gets a partial list. A single blank
// line at the end is allowed.
std::optional<std::vector<Path>> mount_points(std::string_view table) {
  std::vector<Path> out;
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (line.empty() && table.empty())
      break;
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) {
      auto space = line.find(' ', at);
      if (space == std::string_view::npos)
        return std::nullopt;
      at = space + 1;
    }
    auto point = unescaped(line.substr(at, line.find(' ', at) - at));
    if (!point || point->empty())
      return std::nullopt;
    // A mount point's name is kept as its bytes: a disk whose name is not text stays judged.
    out.emplace_back(std::move(*point));
  }
  return out;
}

std::optional<Identity> identity_at(const Path& path) {
  auto fd = owner::unix::opened_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::nullopt;
  return identity_of(fd->get());
}

// Looks the name up in its parent instead of opening it, so files and links have an identity here
// too, and a link gives its own.
std::optional<Identity> named_identity(const Path& path) {
  if (!path.has_parent_path() || !path.has_filename())
    return std::nullopt;
  auto fd = owner::unix::opened_at(AT_FDCWD, path.parent_path().native(), O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::nullopt;
  Folder parent(std::move(*fd));
  auto looked = parent.looked(path.filename().native());
  if (!looked)
    return std::nullopt;
  return Identity{looked->device, looked->inode};
}

// Lists what lies under `start` apart from `places`, naming a folder whole where no place is
// inside it. For start /h and place /h/a/b, it gives the entries of /h except a, and those of /h/a
// except b. Without places it lists one level.
std::vector<Path> besides(const Path& start, const std::vector<Path>& places, bool without_links,
                          std::vector<Refused>& refused, ground::Ways* resolver) {
  std::vector<Identity> own;
  std::vector<Identity> ways;
  for (const auto& place : places) {
    if (auto id = named_identity(place))
      own.push_back(*id);
    auto grounded = resolver ? resolver->place(place) : ground::Place::of(place);
    ways.insert(ways.end(), grounded.folders.begin(), grounded.folders.end());
    // The folder a place leads to counts as on the way, so it is opened and its entries are listed
    // one by one.
    if (grounded.exists())
      ways.push_back(grounded.identity);
  }
  const auto among = [](const std::vector<Identity>& list, const Identity& id) {
    return std::ranges::find(list, id) != list.end();
  };
  std::vector<Path> out;
  std::vector<Path> stack{start};
  while (!stack.empty()) {
    Path at = std::move(stack.back());
    stack.pop_back();
    auto fd = owner::unix::opened_at(AT_FDCWD, at.native(), O_RDONLY | O_DIRECTORY);
    std::optional<Folder> folder;
    std::optional<std::vector<owner::unix::Entry>> entries;
    if (fd) {
      folder.emplace(std::move(*fd));
      if (auto listed = folder->entries())
        entries = std::move(*listed);
    }
    if (!entries) {
      // A folder already refused for any reason is not reported again, and one this user does not
      // own is passed over.
      if (owned_folder(at) &&
          std::ranges::none_of(refused, [&](const Refused& r) { return same_path(r.path, at); }))
        refused.push_back({at, Why::plain(Why::Kind::Unlisted)});
      continue;
    }
    for (const auto& entry : *entries) {
      const Path path = at / entry.name;
      auto looked = folder->looked(entry.name);
      // An entry that cannot be looked up is still listed, since it matched no place.
      if (!looked) {
        out.push_back(path);
        continue;
      }
      const Identity id{looked->device, looked->inode};
      if (among(own, id))
        continue;
      if (looked->kind == EntryKind::Link) {
        if (!without_links)
          out.push_back(path);
        continue;
      }
      if (looked->kind != EntryKind::Folder || places.empty()) {
        out.push_back(path);
        continue;
      }
      // Only a folder on the way to a place is opened; the others are listed whole, which keeps
      // the result short.
      if (among(ways, id))
        stack.push_back(path);
      else
        out.push_back(path);
    }
  }
  return out;
}

} // namespace corvane::sandbox::survey
