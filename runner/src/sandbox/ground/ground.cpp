/*
 * Walks a path from "/" one name at a time through open folder descriptors and turns the final
 * state of the walk into a Resolved or a Place. Names wait in the walk's queue; drained hands each
 * one to stepped or climbed, and a followed link puts its target's names back at the front and
 * restarts at "/". Ways runs the same steps but stores the walk's state after each name, so that a
 * later path can continue from there. Ground::of does no such walk: it opens the written places
 * directly and compares them by device and inode.
 */
#include "sandbox/ground/ground.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <string_view>

namespace corvane::sandbox::ground {

namespace {

using owner::Fd;
using owner::unix::EntryKind;
using owner::unix::Folder;

// Forty links may be followed in one walk and the next one makes it fail, which is what ends a
// loop such as a link to itself.
constexpr int most_hops = 40;

// Read from the open descriptor and not from a name, so it describes the folder that was opened
// even if its name has since been given to another.
std::optional<Identity> identity_of(const Folder& folder) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0)
    return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Folder> opened_folder(const Folder& parent, const std::string& name) {
  auto fd = owner::unix::opened_at(parent.fd(), name, O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::nullopt;
  return Folder(std::move(*fd));
}

std::optional<Folder> opened_root() {
  Fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  return Folder(std::move(fd));
}

Kind kind_of(EntryKind kind) {
  switch (kind) {
  case EntryKind::Folder:
    return Kind::Folder;
  case EntryKind::File:
    return Kind::File;
  case EntryKind::Link:
    return Kind::Link;
  case EntryKind::Other:
    return Kind::Other;
  }
  return Kind::Other;
}

// Leaves `real` and `folders` empty but still tells what was passed: `unsteered` is the folder
// list from before the first link or "..", or the folders so far when neither was met. The walk's
// lists are moved out, so it must not be used afterwards.
Resolved failed(Walk& walk) {
  Resolved out;
  out.unsteered = walk.unsteered ? std::move(*walk.unsteered) : std::move(walk.folders);
  out.held = std::move(walk.held);
  out.links = std::move(walk.links);
  return out;
}

// A walk and the folder it stands in: its own, or one a `Ways` holds and lends it.
struct Standing {
  Walk& walk;
  // Borrowed: the entry that holds the folder must stay in place while the walk stands in it.
  const Folder* lent = nullptr;

  // The walk's own folder wins over a lent one. Null means the walk has gone below something that
  // is not an opened folder.
  [[nodiscard]] const Folder* at() const { return walk.folder ? &*walk.folder : lent; }
  void enter(Folder folder) {
    walk.folder = std::move(folder);
    lent = nullptr;
  }
  void leave() {
    walk.folder.reset();
    lent = nullptr;
  }
};

// One step of a walk on a name other than ".."; false when the walk fails.
bool stepped(Standing& on, const Identity& root, const std::string& name) {
  Walk& walk = on.walk;
  const Folder* here = on.at();
  // Below a missing entry, a file or a folder that did not open, names are only added to the
  // spelling. That is an outcome of kind None, not a failure; a ".." met there does fail, in
  // climbed.
  if (!here) {
    walk.real /= name;
    walk.last.kind = Kind::None;
    return true;
  }
  auto looked = here->looked(name);
  if (!looked) {
    walk.real /= name;
    walk.last.kind = Kind::None;
    on.leave();
    return true;
  }
  switch (looked->kind) {
  case EntryKind::Folder: {
    walk.real /= name;
    auto next = opened_folder(*here, name);
    std::optional<Identity> id = next ? identity_of(*next) : std::nullopt;
    // The name is already in `real` but gets no entry in `folders`, so place_of will count a
    // folder that cannot be opened among the missing names.
    if (!id) {
      walk.last.kind = Kind::None;
      on.leave();
      return true;
    }
    walk.folders.push_back(*id);
    walk.last = {*id, Kind::Folder};
    // This replaces the folder `here` may point to, so `here` must not be used after it.
    on.enter(std::move(*next));
    return true;
  }
  case EntryKind::Link: {
    if (walk.hops >= most_hops)
      return false;
    auto target = here->link_of(name);
    if (!target)
      return false;
    auto held = identity_of(*here);
    if (!held)
      return false;
    // Must come before `real` and `folders` are reset below, because it records both as they stand
    // in the folder holding the link.
    walk.steered(*held);
    walk.links.push_back(walk.real / name);
    ++walk.hops;
    const Path led = walk.real / Path(*target); // an absolute target replaces the folder
    auto more = parts(led);
    // With /a/l leading to ../b and x still queued, `led` is /a/../b and the queue becomes a, ..,
    // b, x. The target's own links and ".." are thus walked like any other name.
    walk.queue.insert(walk.queue.begin(), more.begin(), more.end());
    walk.real = "/";
    walk.folders.assign(1, root);
    auto top = opened_root();
    if (!top)
      return false;
    on.enter(std::move(*top));
    walk.last.kind = Kind::None;
    return true;
  }
  case EntryKind::File:
  case EntryKind::Other:
    walk.real /= name;
    // The identity comes from the lookup, since only folders are opened. Leaving the folder makes
    // any name after this one kind None.
    walk.last = {{looked->device, looked->inode}, kind_of(looked->kind)};
    on.leave();
    return true;
  }
  return true;
}

bool climbed(Standing& on) {
  Walk& walk = on.walk;
  const Folder* at = on.at();
  // A ".." after a missing name or a file fails the walk; it is not cancelled against the name
  // before it, so /missing/../a has no real spelling.
  if (!at)
    return false;
  auto parent = opened_folder(*at, "..");
  auto here = identity_of(*at);
  if (!parent || !here)
    return false;
  // Recorded while `real` still spells the folder being left. After that `real` and `folders` each
  // lose their last entry together; at "/" neither shrinks, as ".." there is "/" again.
  walk.steered(*here);
  on.enter(std::move(*parent));
  if (walk.real.has_relative_path())
    walk.real = walk.real.parent_path();
  if (walk.folders.size() > 1)
    walk.folders.pop_back();
  walk.last = {walk.folders.back(), Kind::Folder};
  return true;
}

// Takes the queued names until none is left; false when the walk fails.
bool drained(Standing& on, const Identity& root) {
  while (!on.walk.queue.empty()) {
    std::string name = std::move(on.walk.queue.front());
    // Popped before the step runs, because a link inserts its target's names at the front of this
    // same queue.
    on.walk.queue.pop_front();
    const bool ok = name == ".." ? climbed(on) : stepped(on, root, name);
    if (!ok)
      return false;
  }
  return true;
}

// The outcome of a walk that took all its names; the folder is kept only when it is the place.
Resolved finished(Walk& walk) {
  Resolved out;
  out.folders = std::move(walk.folders);
  // Empty here means that no link or ".." was met, whereas failed falls back on `folders` in that
  // case.
  out.unsteered = walk.unsteered ? std::move(*walk.unsteered) : std::vector<Identity>{};
  out.held = std::move(walk.held);
  out.links = std::move(walk.links);
  out.real = std::move(walk.real);
  out.last = walk.last;
  if (walk.last.kind == Kind::Folder)
    out.folder = std::move(walk.folder);
  return out;
}

Place place_of(Resolved resolved) {
  Place place;
  place.kind = resolved.last.kind;
  place.identity = resolved.last.identity;
  place.steered = !resolved.held.empty();
  // For /a/b/c where only /a exists, `folders` holds "/" and /a, so one name exists and `missing`
  // becomes b, c. This has to read `real` and `folders` before they are moved into the place
  // below.
  if (place.kind == Kind::None && !resolved.folders.empty() && resolved.real) {
    auto names = parts(*resolved.real);
    const std::size_t existing = resolved.folders.size() - 1;
    if (names.size() > existing)
      place.missing.assign(names.begin() + static_cast<std::ptrdiff_t>(existing), names.end());
  }
  place.real = std::move(resolved.real);
  place.folders = std::move(resolved.folders);
  place.unsteered = std::move(resolved.unsteered);
  return place;
}

// Everything of a walk but the folder it stands in.
Walk copied(const Walk& walk) {
  Walk out;
  out.queue = walk.queue;
  out.real = walk.real;
  out.folders = walk.folders;
  out.held = walk.held;
  out.links = walk.links;
  out.unsteered = walk.unsteered;
  out.last = walk.last;
  out.hops = walk.hops;
  return out;
}

} // namespace

std::vector<std::string> parts(const Path& path) {
  // Split by hand: a path's own iteration costs more than the walk's steps it feeds.
  std::vector<std::string> out;
  std::string_view rest = path.native();
  while (!rest.empty()) {
    // As an example, "/a//./b/../c/" gives a, b, .., c: doubled and trailing slashes yield empty
    // names, which are dropped.
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    // The last name has no slash after it; adding one to npos would wrap to zero, remove nothing
    // and loop forever.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (!name.empty() && name != ".")
      out.emplace_back(name);
  }
  return out;
}

void Walk::steered(const Identity& identity) {
  // Only the first steering takes this copy, so it stays the list of folders entered before any
  // link or "..".
  if (!unsteered)
    unsteered = folders;
  // A folder can steer twice, as when a link in /a leads to ../b and the walk then leaves /a by
  // ".."; it is listed once.
  if (std::ranges::any_of(held, [&](const Held& h) { return h.identity == identity; }))
    return;
  held.push_back({real, identity});
}

// The walk starts at "/" whatever the path, so a relative path is read as if it began there and an
// empty one gives "/" itself. If "/" cannot be opened, the result is empty, with no `real` and
// kind None.
Resolved Resolved::of(const Path& path) {
  auto root_folder = opened_root();
  std::optional<Identity> root = root_folder ? identity_of(*root_folder) : std::nullopt;
  if (!root)
    return {};
  Walk walk;
  auto names = parts(path);
  walk.queue.assign(names.begin(), names.end());
  walk.folders = {*root};
  walk.last = {*root, Kind::Folder};
  walk.folder = std::move(root_folder);
  Standing on{walk};
  if (!drained(on, *root))
    return failed(walk);
  return finished(walk);
}

Place Place::of(const Path& path) {
  return place_of(Resolved::of(path));
}

Ways::Ways() = default;
Ways::~Ways() = default;
Ways::Ways(Ways&&) noexcept = default;
Ways& Ways::operator=(Ways&&) noexcept = default;

// Finds the longest stored beginning of the path, copies its state and walks the remaining names:
// after /a/b, a request for /a/c starts from /a. Gives none when "/" or the place's own descriptor
// cannot be opened, and the callers then walk the path without the store.
std::optional<Resolved> Ways::walked(const Path& path, bool keep_folder) {
  if (!root_) {
    auto root_folder = opened_root();
    std::optional<Identity> root = root_folder ? identity_of(*root_folder) : std::nullopt;
    if (!root)
      return std::nullopt;
    root_ = *root;
    Reached top;
    top.walk.folders = {*root};
    top.walk.last = {*root, Kind::Folder};
    top.walk.folder = std::move(root_folder);
    // The root is stored under the empty key, so the search below has a start and its `at` finds
    // an entry.
    reached_.emplace(std::string(), std::move(top));
    ++open_;
  }
  const auto names = parts(path);
  // The deepest folder of the way already reached; every shorter way to it was reached first.
  std::string key;
  const Reached* from = &reached_.at(key);
  std::size_t taken = 0;
  for (; taken < names.size(); ++taken) {
    std::string longer = key + '/' + names[taken];
    auto there = reached_.find(longer);
    if (there == reached_.end())
      break;
    key = std::move(longer);
    from = &there->second;
  }
  Walk walk = copied(from->walk);
  // A walk that failed at this name fails for every path that continues through it, so the stored
  // outcome is given without touching the disk.
  if (from->failed)
    return failed(walk);
  // Entries of an unordered_map keep their address when it grows, so the lent pointer survives the
  // emplace calls below.
  Standing on{walk, from->walk.folder ? &*from->walk.folder : nullptr};
  bool keeping = true;
  for (; taken < names.size(); ++taken) {
    // Names go in one at a time and each is drained completely, links included, so that the state
    // stored under a key is the one after exactly those names.
    walk.queue.push_back(names[taken]);
    const bool ok = drained(on, *root_);
    key += '/';
    key += names[taken];
    if (!ok) {
      if (keeping) {
        Reached dead{copied(walk), true};
        reached_.emplace(key, std::move(dead));
      }
      return failed(walk);
    }
    // A step never leaves the walk in the folder it was lent, so what it stands in is its own.
    keeping = keeping && (!walk.folder || open_ < most_open);
    // Once one name is not stored, the rest of this path is not either: the search above stops at
    // the first absent key and could not get past the gap. The walk then goes on in its own
    // folder.
    if (!keeping)
      continue;
    Reached here{copied(walk), false};
    if (walk.folder) {
      here.walk.folder = std::move(walk.folder);
      // A moved-from optional still counts as holding a value, and Standing::at would pick it over
      // the folder lent below.
      walk.folder.reset();
      ++open_;
    }
    const Reached& kept = reached_.emplace(key, std::move(here)).first->second;
    on.lent = kept.walk.folder ? &*kept.walk.folder : nullptr;
  }
  if (keep_folder && walk.last.kind == Kind::Folder && !walk.folder) {
    // The place's own descriptor: a listing through it must not share the held one's offset.
    auto own = on.lent ? opened_folder(*on.lent, ".") : std::nullopt;
    if (!own)
      return std::nullopt;
    walk.folder = std::move(own);
  }
  if (!keep_folder)
    walk.folder.reset();
  return finished(walk);
}

Resolved Ways::resolved(const Path& path) {
  if (auto out = walked(path, true))
    return std::move(*out);
  return Resolved::of(path);
}

Resolved Ways::way(const Path& path) {
  if (auto out = walked(path, false))
    return std::move(*out);
  auto out = Resolved::of(path);
  out.folder.reset();
  return out;
}

Place Ways::place(const Path& path) {
  if (auto out = walked(path, false))
    return place_of(std::move(*out));
  return Place::of(path);
}

bool Place::lies_in(const Place& other) const {
  // A missing place can only hold another missing one. Both must share the deepest existing
  // folder, and the missing names of `other` must begin this place's: /a/x/y lies in /a/x, while
  // /a/xy does not, since whole names are compared.
  if (!other.exists()) {
    if (other.folders.empty() || exists() || folders.empty())
      return false;
    if (folders.back() != other.folders.back())
      return false;
    return other.missing.size() <= missing.size() &&
           std::equal(other.missing.begin(), other.missing.end(), missing.begin());
  }
  if (exists() && identity == other.identity)
    return true;
  // For a folder the list ends with the place itself, so this finds any real folder on the way.
  // After a failed walk it is empty and the answer is false.
  return std::ranges::find(folders, other.identity) != folders.end();
}

std::vector<Path> Place::enclosing() const {
  if (!real)
    return {};
  std::vector<Path> out{"/"};
  Path at = "/";
  auto names = parts(*real);
  // The root has no name in `real`, hence one less. With /a/b/c where c is a file, the result is
  // /a/b, /a, "/".
  const std::size_t count = folders.empty() ? 0 : folders.size() - 1;
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    at /= names[i];
    out.push_back(at);
  }
  std::ranges::reverse(out);
  return out;
}

Path real_spelling(const Path& path, const Turnable& turnable, const LinkTest& link_test) {
  if (!path.has_parent_path() || !path.has_filename())
    return path;
  auto parent = Resolved::of(path.parent_path());
  // With nothing steering the parent's way, the path as given needs no other spelling.
  if (!parent.real || parent.held.empty())
    return path;
  for (const auto& held : parent.held)
    if (!owner::unix::held_from_others(held.path) || turnable(held.path))
      return path;
  for (const auto& link : parent.links)
    if (!link_test(link))
      return path;
  // If /l is a link to /a/b, then /l/f becomes /a/b/f, provided "/" and the link /l pass the tests
  // above.
  return *parent.real / path.filename();
}

Ground Ground::of(std::span<const Path> writes) {
  Ground out;
  const auto above_has = [&](const Identity& id) {
    return std::ranges::find(out.above, id) != out.above.end();
  };
  for (const auto& path : writes) {
    std::optional<Root> candidate;
    // A place is tried as a folder first; otherwise it can still be a regular file, looked up in
    // its parent and kept without a descriptor.
    if (auto fd = owner::unix::opened_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY)) {
      Folder folder(std::move(*fd));
      if (auto id = identity_of(folder)) {
        auto spelled = folder.kernel_spelling();
        candidate = Root{path, spelled ? std::optional<Path>(*spelled) : std::nullopt,
                         std::move(folder), *id};
      }
    } else if (path.has_parent_path() && path.has_filename()) {
      auto parent_fd =
          owner::unix::opened_at(AT_FDCWD, path.parent_path().native(), O_RDONLY | O_DIRECTORY);
      if (parent_fd) {
        Folder parent(std::move(*parent_fd));
        auto looked = parent.looked(path.filename().native());
        if (looked && looked->kind == EntryKind::File) {
          auto spelled = parent.kernel_spelling();
          candidate = Root{path,
                           spelled ? std::optional<Path>(*spelled / path.filename()) : std::nullopt,
                           std::nullopt,
                           {looked->device, looked->inode}};
        }
      }
    }
    if (!candidate) {
      struct stat st {};
      // lstat does not follow a final link, so a dangling link counts as present and goes to
      // `unrooted`, while a place that is absent stays among the names.
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        out.names.push_back(path);
      else
        out.unrooted.push_back({path, {Unrooted::Kind::Unopened, {}}});
      continue;
    }
    auto earlier = std::ranges::find_if(
        out.roots, [&](const Root& r) { return r.identity == candidate->identity; });
    // The same object written twice under one kernel spelling is a plain repeat. Another spelling,
    // such as a second hard link to a file, or a spelling the kernel could not give, makes it an
    // alias.
    if (earlier != out.roots.end()) {
      if (earlier->spelling && candidate->spelling && *earlier->spelling == *candidate->spelling)
        out.names.push_back(path);
      else
        out.unrooted.push_back({path, {Unrooted::Kind::Alias, earlier->path}});
      continue;
    }
    out.names.push_back(path);
    if (candidate->folder) {
      if (!out.weak)
        if (auto weak = candidate->folder->weakness())
          out.weak = {path, *weak};
      // Climb to the top of the file system, where ".." is the folder itself.
      std::optional<Folder> at = opened_folder(*candidate->folder, "..");
      while (at) {
        auto id = identity_of(*at);
        // A folder already listed has had its own climb, so the rest is skipped: after /a/b, the
        // climb from /a/c stops at /a. At the top, ".." gives the folder just listed and ends the
        // loop the same way.
        if (!id || above_has(*id))
          break;
        out.above.push_back(*id);
        at = opened_folder(*at, "..");
      }
    }
    // The root may already be listed as a folder above an earlier one, as when /a is written after
    // /a/b.
    if (!above_has(candidate->identity))
      out.above.push_back(candidate->identity);
    out.roots.push_back(std::move(*candidate));
  }
  return out;
}

} // namespace corvane::sandbox::ground
