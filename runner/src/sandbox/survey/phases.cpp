// The survey's phases: grounding and opening checks, the walks from the written and power
// roots, the secret places, links followed, guarded places, and the assembly of the result.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "owner/owner.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/survey/walk.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::survey {

namespace {

using owner::unix::EntryKind;
using owner::unix::Folder;

constexpr std::string_view mount_table = "/proc/self/mountinfo";

// Compares the two spellings, not the files behind them, so two hard links to one file count as
// different paths here.
bool same_path(const Path& a, const Path& b) {
  return text::compare_paths(a.native(), b.native()) == 0;
}

// Whether the names of a path lie strictly below those of a base.
bool strictly_below(const std::vector<std::string>& base, const std::vector<std::string>& path) {
  // The size test comes first so std::equal never runs past the end of `path`, and it makes a
  // folder not lie below itself. Whole names are compared: for base {a, b}, {a, b, c} is below and
  // {a, bc, d} is not.
  return base.size() < path.size() && std::equal(base.begin(), base.end(), path.begin());
}

// None when the path is missing, is not a folder or can't be opened. The reason is lost, so
// callers that must tell these cases apart ask owned_folder next.
std::optional<Folder> opened(const Path& path) {
  auto fd = owner::unix::opened_at(AT_FDCWD, path.native(), O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::nullopt;
  return Folder(std::move(*fd));
}

std::optional<Identity> status_of(const Folder& folder, std::uint64_t* device = nullptr) {
  return identity_of(folder.fd(), device);
}

// Asked after a failed open: a folder of the runner's own user that exists but won't open becomes
// a refusal, while a missing place or another user's folder is passed over. lstat keeps a symbolic
// link from counting as a folder.
bool owned_folder(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The name and parent under which a start place sits.
struct Spot {
  std::string name;
  Identity parent;
  static std::optional<Spot> reached(const ground::Resolved& resolved) {
    // `folders` ends with the place itself, so its parent is the entry before the last. With fewer
    // than two entries there is no parent to give, as for the root of the file system.
    if (!resolved.folder || !resolved.real || !resolved.real->has_filename() ||
        resolved.folders.size() < 2)
      return std::nullopt;
    return Spot{resolved.real->filename().native(), resolved.folders[resolved.folders.size() - 2]};
  }
};

// Takes over the open folder. `root` is an index into s.root_paths, so callers must have pushed
// the path there before the walk. When the path yields no Spot, the task keeps its default name
// and parent.
Task start_task(Surveying& s, Folder folder, const Path& path, std::uint64_t device,
                std::size_t root, Role role, bool marked) {
  Task task;
  if (auto spot = Spot::reached(s.ways.resolved(path))) {
    task.name = spot->name;
    task.parent = spot->parent;
  }
  task.folder.emplace(std::move(folder));
  task.path = path;
  task.device = device;
  task.root = root;
  task.role = role;
  task.marked = marked;
  task.start = role != Role::Guarded;
  return task;
}

std::string read_mount_table() {
#ifdef __APPLE__
  return {};
#else
  auto text = owner::read_path(mount_table, owner::unbounded);
  // A failed read is passed on as text that won't parse, so opened_checks refuses. An empty string
  // would instead look like a machine without mounts.
  if (!text)
    return "\x01"; // no line of five fields: unreadable
  return std::move(*text);
#endif
}

// Grounding and the opening checks.
void opened_checks(Surveying& s, const Policy& policy) {
  auto& g = s.grounding;
  if (g.weak)
    s.found.refuse(g.weak->first, Why::weak_disk(g.weak->second));
  for (const auto& scan : policy.scans)
    if (const auto* secret = std::get_if<policy::Secret>(&scan)) {
      // These identities must be gathered before the link passes and the twin search, which both
      // stay out of `unwalked`. `named` later decides which secret roots start out marked.
      if (auto id = s.identity_at(secret->homes))
        s.unwalked.insert(*id);
      for (const auto& folder : secret->transcripts)
        if (auto id = s.identity_at(folder))
          s.named.insert(*id);
    }
  for (const auto& path : policy.writes)
    if (!opened(path) && owned_folder(path))
      s.found.refuse(path, Why::plain(Why::Kind::Unlisted));
  for (const auto& [path, why] : g.unrooted) {
    if (why.kind == ground::Unrooted::Kind::Unopened)
      s.found.refuse(path, Why::plain(Why::Kind::Unopenable));
    else
      s.found.refuse(path, Why::naming(Why::Kind::WrittenAgain, why.earlier));
  }
  // Only roots with a spelling enter s.spelled, which the mount check below and the survey's
  // `written` list are built from. A root without one is refused, so it can't slip past that
  // check.
  for (const auto& root : g.roots) {
    if (!root.spelling)
      s.found.refuse(root.path, Why::plain(Why::Kind::Unspelled));
    else
      s.spelled.push_back({root.path, *root.spelling});
  }
  for (std::size_t i = 0; i < g.roots.size(); ++i) {
    const auto& root = g.roots[i];
    // No walk starts from a root that is a file, so it is recorded as written here.
    if (!root.folder) {
      s.file_roots.insert(root.identity);
      s.found.written[root.identity] = root.path;
    }
    s.root_identities[root.identity] = root.path;
    // Pushed for file roots too: the first walk uses the index in g.roots as the index in
    // root_paths, and skipping one would shift those after it.
    s.root_paths.push_back(root.path);
  }
  auto points = mount_points(read_mount_table());
  if (!points) {
    // Leaves the opening checks only. The survey goes on and carries this refusal in its result.
    s.found.refuse(Path(mount_table), Why::plain(Why::Kind::NoMountTable));
    return;
  }
  std::vector<std::vector<std::string>> spelled_names;
  for (const auto& w : s.spelled)
    spelled_names.push_back(ground::parts(w.spelled));
  for (const auto& point : *points) {
    const auto names = ground::parts(point);
    // `holder` moves in step with spelled_names, which has the order of s.spelled, so it stops at
    // the first written root above the mount point. With roots /a and /w, a mount at /w/data stops
    // at /w; one at /w itself runs to the end and is ignored.
    auto holder = s.spelled.begin();
    for (const auto& base : spelled_names) {
      if (strictly_below(base, names))
        break;
      ++holder;
    }
    if (holder == s.spelled.end())
      continue;
    auto resolved = s.ways.way(point);
    // The spelling puts this mount inside a written root, but where it really lies can't be told,
    // so it is refused under that root's given path.
    if (resolved.last.kind == ground::Kind::None || !resolved.real) {
      s.found.refuse(point, Why::naming(Why::Kind::MountInside, holder->given));
      continue;
    }
    // A mount point that is itself a written root was grounded in its own right, so it is no
    // hidden part of another.
    if (s.root_identities.contains(resolved.last.identity))
      continue;
    for (std::size_t i = 0; i + 1 < resolved.folders.size(); ++i)
      if (auto root = s.root_identities.find(resolved.folders[i]);
          root != s.root_identities.end()) {
        s.found.refuse(point, Why::naming(Why::Kind::MountInside, root->second));
        break;
      }
  }
}

// The task a followed link gives, if any.
std::optional<Task> followed(Surveying& s, const LinkMet& link) {
  auto& found = s.found;
  auto resolved = s.ways.resolved(link.path);
  // Records the refusal and gives the empty result, so `return link_out()` both refuses the link
  // and ends its handling.
  const auto link_out = [&] {
    found.refuse(link.path, Why::plain(Why::Kind::LinkOut));
    return std::nullopt;
  };
  if (!resolved.real)
    return link_out();
  // A link whose way holds on to a written place is refused unless the resolver lists that place
  // as unsteered, since writes there could change where the link leads.
  for (const auto& held : resolved.held)
    if (found.written.contains(held.identity) &&
        std::ranges::find(resolved.unsteered, held.identity) == resolved.unsteered.end())
      return link_out();
  const bool exists = resolved.last.kind != ground::Kind::None;
  const auto touches_unwalked = [&] {
    return std::ranges::any_of(resolved.folders,
                               [&](const Identity& id) { return s.unwalked.contains(id); }) ||
           (exists && s.unwalked.contains(resolved.last.identity));
  };
  // A marked link into an unwalked place is dropped without a refusal, before any other test. An
  // unmarked one gets the same treatment further down, but only after the written folders have
  // been considered.
  if (link.marked && touches_unwalked())
    return std::nullopt;
  const bool folder = resolved.last.kind == ground::Kind::Folder;
  if (folder &&
      std::ranges::find(s.grounding.above, resolved.last.identity) != s.grounding.above.end())
    return link_out();
  if (exists && !folder) {
    // The link leads to a file that is itself written. It is guarded under its written path, and
    // there is nothing to walk.
    if (auto w = found.written.find(resolved.last.identity); w != found.written.end()) {
      s.guarded(w->second);
      return std::nullopt;
    }
  }
  std::optional<std::size_t> w_index;
  bool into_protected = false;
  // Searches from the deepest folder outwards, so the nearest one decides. For / > written >
  // protected > x the protected folder wins and w_index stays empty; for / > protected > written >
  // x the written one wins.
  for (std::size_t i = resolved.folders.size(); i-- > 0;) {
    if (found.written.contains(resolved.folders[i])) {
      w_index = i;
      break;
    }
    if (found.protected_folders.contains(resolved.folders[i])) {
      into_protected = true;
      break;
    }
  }
  if (!exists) {
    // A missing target inside a written folder could be created later by whoever writes there, so
    // the link is refused. Elsewhere a missing target leaves nothing to protect.
    if (w_index)
      return link_out();
    return std::nullopt;
  }
  if (into_protected)
    return std::nullopt;
  if (!w_index && touches_unwalked())
    return std::nullopt;
  if (w_index) {
    // Spells the target again from the written folder's recorded path. folders[0] is the root, so
    // names[i] is the name just below folders[i]: for /a/b/c with /a written, w_index is 1 and b
    // and c are appended to the path recorded for /a.
    Path again = found.written[resolved.folders[*w_index]];
    auto names = ground::parts(*resolved.real);
    for (std::size_t i = *w_index; i < names.size(); ++i)
      again /= names[i];
    auto second = s.ways.way(again);
    // The new spelling is guarded only if it reaches the same file or folder with nothing held on
    // the way. Otherwise guarding it would protect the wrong place, so the link is refused.
    if (second.held.empty() && second.last.kind != ground::Kind::None &&
        second.last.identity == resolved.last.identity)
      s.guarded(again);
    else
      return link_out();
    return std::nullopt;
  }
  if (resolved.last.kind == ground::Kind::File) {
    // A file outside the written folders needs no walk, but its number is kept so that the
    // assembly can look for other names of it inside them.
    found.numbers.keep(resolved.last.identity.inode, *resolved.real);
    return std::nullopt;
  }
  if (!folder || !resolved.folder)
    return std::nullopt;
  Task task;
  if (auto spot = Spot::reached(resolved)) {
    task.name = spot->name;
    task.parent = spot->parent;
  }
  task.path = *resolved.real;
  task.device = resolved.last.identity.device;
  task.folder = std::move(resolved.folder);
  task.root = 0;
  // A link that was itself met through an earlier link passes that earlier one on, so a chain
  // stays tied to where it began.
  task.link = link.through ? *link.through : link.path;
  task.role = Role::Protected;
  task.marked = false;
  task.start = true;
  return task;
}

// Walking a link's target can turn up more links, so this repeats until a pass finds none. Links
// that lead back into protected folders don't keep it going, because `followed` gives no task for
// them.
void link_passes(Surveying& s) {
  while (!s.found.links.empty()) {
    auto links = std::move(s.found.links);
    // A moved-from vector has no promised content, and `joined` below may add new links, so the
    // list is emptied before the walk.
    s.found.links.clear();
    std::vector<Task> tasks;
    for (const auto& link : links)
      if (auto task = followed(s, link))
        tasks.push_back(std::move(*task));
    s.found.joined(s.walked(std::move(tasks)));
  }
}

// The other names of the candidates found in the written folders; none past the name budget.
std::optional<std::map<Identity, std::vector<Path>, IdentityLess>>
twin_names(Surveying& s, const std::map<Identity, Path, IdentityLess>& candidates,
           const std::vector<Path>& protected_paths, Path& too_large) {
  // A listing gives inode numbers without devices, so this set is a cheap first filter. A hit is
  // looked up again and matched by device and inode together, as the same number can occur on two
  // disks.
  std::set<std::uint64_t> numbers;
  for (const auto& [id, path] : candidates)
    numbers.insert(id.inode);
  std::vector<std::pair<Folder, Path>> stack;
  // Origins are opened anew by path and searched only if they are still the folder that was
  // surveyed.
  for (const auto& [path, id] : s.origins)
    if (auto folder = opened(path); folder && status_of(*folder) == id)
      stack.emplace_back(std::move(*folder), path);
  std::set<Identity, IdentityLess> searched;
  std::map<Identity, std::vector<Path>, IdentityLess> out;
  std::uint64_t listed = 0;
  while (!stack.empty()) {
    auto [folder, path] = std::move(stack.back());
    stack.pop_back();
    auto id = status_of(folder);
    // `searched` keeps a folder reached twice, such as a written root inside another, from being
    // listed again and from reporting its twins twice.
    if (!id || s.unwalked.contains(*id) || s.found.protected_folders.contains(*id) ||
        !searched.insert(*id).second)
      continue;
    auto entries = folder.entries();
    if (!entries)
      continue;
    // Counts names across the whole search, not per folder, and before any entry of this folder is
    // looked at. Past the budget the partial result is thrown away and `too_large` names the
    // folder where it ran out.
    listed += entries->size();
    if (listed > s.limits.search_names) {
      too_large = path;
      return std::nullopt;
    }
    for (const auto& entry : *entries) {
      const Path at = path / entry.name;
      const auto push = [&] {
        // Opened relative to the folder already held, not by its full path, so renaming a folder
        // higher up can't lead the search elsewhere. What won't open is skipped.
        if (auto fd = owner::unix::opened_at(folder.fd(), entry.name, O_RDONLY | O_DIRECTORY))
          stack.emplace_back(Folder(std::move(*fd)), at);
      };
      if (entry.kind == EntryKind::Folder) {
        push();
        continue;
      }
      if (entry.kind == EntryKind::Link)
        continue;
      if (numbers.contains(entry.inode)) {
        // The protected path itself is no twin; only its further names are wanted.
        if (std::ranges::any_of(protected_paths, [&](const Path& p) { return same_path(p, at); }))
          continue;
        auto looked = folder.looked(entry.name);
        if (!looked)
          continue;
        if (looked->kind == EntryKind::Folder)
          push();
        else if (looked->kind == EntryKind::File)
          if (auto c = candidates.find({looked->device, looked->inode}); c != candidates.end())
            out[c->first].push_back(at);
      } else if (!entry.kind) {
        // The listing didn't tell the kind. O_DIRECTORY makes the open fail for a file, so only
        // folders are added.
        push();
      }
    }
  }
  return out;
}

} // namespace

// The steps build on each other: the written folders are walked first, because following links,
// guarding places and searching for twins all consult found.written or the origins. Problems don't
// end the survey; they gather in found.refused, so one run reports them together.
Survey surveyed(const Policy& policy, const Limits& limits) {
  Surveying s;
  s.limits = limits;
  s.grounding = ground::Ground::of(policy.writes);
  opened_checks(s, policy);

  // Power roots.
  std::set<Identity, IdentityLess> power_ids;
  std::vector<std::tuple<Folder, Identity, std::uint64_t, Path>> kept_powers;
  for (const auto& root : policy.power_roots()) {
    auto folder = opened(root);
    std::uint64_t device = 0;
    auto id = folder ? status_of(*folder, &device) : std::nullopt;
    // Without an identity the folder isn't listed; the error only fills the slot, so one test
    // below covers the three ways to fail.
    auto entries = id ? folder->entries() : std::unexpected(owner::IoError::os(ENOENT));
    if (!folder || !id || !entries) {
      // Nothing can be seen in this root, so both names are protected by path, whether they exist
      // or not.
      s.found.protected_paths.push_back(root / ".claude");
      s.found.protected_paths.push_back(root / ".codex");
      continue;
    }
    // A name that is absent, or present as something other than a folder, is protected by path
    // here, so that it can't be created or swapped unnoticed by the walk.
    for (auto name : {".claude", ".codex"})
      if (std::ranges::none_of(*entries, [&](const owner::unix::Entry& e) {
            return e.name == name && e.kind == EntryKind::Folder;
          }))
        s.found.protected_paths.push_back(root / name);
    std::vector<std::optional<std::string>> folds;
    for (const auto& e : *entries)
      folds.push_back(fold_of(e.name));
    // Names are compared folded, so a marker in another letter case still counts. The control
    // names are added only when each marker is present among the entries.
    const bool git = std::ranges::all_of(policy::repository_markers, [&](std::string_view m) {
      const auto marker = policy::canonical_fold(m);
      return std::ranges::any_of(folds, [&](const auto& f) { return f == marker; });
    });
    if (git)
      for (auto name : policy::git_control_names)
        s.found.protected_paths.push_back(root / name);
    power_ids.insert(*id);
    // A power root that is also a written root is walked once, as the written one; its identity in
    // power_ids marks that task. Only the others get a task of their own.
    if (!s.root_identities.contains(*id))
      kept_powers.emplace_back(std::move(*folder), *id, device, root);
  }

  // First walk: the written folders, then the power roots not written.
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < s.grounding.roots.size(); ++i) {
    auto& root = s.grounding.roots[i];
    if (!root.folder)
      continue;
    s.origins.emplace_back(root.path, root.identity);
    tasks.push_back(start_task(s, std::move(*root.folder), root.path, root.identity.device, i,
                               Role::Written, power_ids.contains(root.identity)));
    root.folder.reset();
  }
  for (auto& [folder, id, device, path] : kept_powers) {
    // The path goes in first, so size() - 1 is its index: after three written roots, the first
    // power root gets 3.
    s.root_paths.push_back(path);
    s.origins.emplace_back(path, id);
    tasks.push_back(start_task(s, std::move(folder), path, device, s.root_paths.size() - 1,
                               Role::Written, true));
  }
  s.found.joined(s.walked(std::move(tasks)));

  // The places no run may read.
  tasks.clear();
  for (const auto& scan : policy.scans) {
    const auto* secret = std::get_if<policy::Secret>(&scan);
    if (!secret)
      continue;
    auto folder = opened(secret->root);
    if (!folder) {
      if (owned_folder(secret->root))
        s.found.refuse(secret->root, Why::plain(Why::Kind::Unlisted));
      continue;
    }
    std::uint64_t device = 0;
    auto id = status_of(*folder, &device);
    if (!id)
      continue;
    // Checked before the root gets an index or a task, so a secret place on a weak disk is refused
    // and never walked.
    if (auto weak = folder->weakness()) {
      s.found.refuse(secret->root, Why::weak_disk(*weak));
      continue;
    }
    s.root_paths.push_back(secret->root);
    tasks.push_back(start_task(s, std::move(*folder), secret->root, device, s.root_paths.size() - 1,
                               Role::Protected, s.named.contains(*id)));
  }
  s.found.joined(s.walked(std::move(tasks)));
  link_passes(s);

  for (const auto& [id, path] : s.found.written)
    s.written_devices.insert(id.device);

  // Guarded places held on the way.
  for (const auto& scan : policy.scans) {
    // The answer is dropped here, whereas a guarded place below is walked only when it is true.
    if (const auto* secret = std::get_if<policy::Secret>(&scan))
      (void)s.held_on_the_way(secret->root);
    else if (const auto* b = std::get_if<policy::Besides>(&scan))
      (void)s.held_on_the_way(b->place);
  }
  tasks.clear();
  for (const auto& place : policy.guarded) {
    if (!s.held_on_the_way(place))
      continue;
    auto folder = opened(place);
    if (!folder) {
      if (owned_folder(place))
        s.found.refuse(place, Why::plain(Why::Kind::Unlisted));
      continue;
    }
    std::uint64_t device = 0;
    if (!status_of(*folder, &device))
      continue;
    s.root_paths.push_back(place);
    tasks.push_back(start_task(s, std::move(*folder), place, device, s.root_paths.size() - 1,
                               Role::Guarded, false));
  }
  s.found.joined(s.walked(std::move(tasks)));
  link_passes(s);

  // Assembly.
  std::vector<Path> kept = policy.guarded;
  // Adds a path unless the same spelling is already there, so the places guarded by the policy
  // come first and overlapping sources don't repeat them.
  const auto keep = [&](Path path) {
    if (std::ranges::none_of(kept, [&](const Path& k) { return same_path(k, path); }))
      kept.push_back(std::move(path));
  };
  auto protected_paths = std::move(s.found.protected_paths);
  s.found.protected_paths.clear();
  for (const auto& path : protected_paths)
    keep(path);
  std::vector<Refused> beside_refusals;
  for (const auto& scan : policy.scans)
    if (const auto* b = std::get_if<policy::Besides>(&scan))
      for (auto& path : besides(b->place, b->names, false, beside_refusals, &s.ways))
        keep(std::move(path));
  for (const auto& path : s.guarded_paths)
    keep(path);

  // Numbers every kept path that exists, so files protected by path alone also take part in the
  // twin search.
  for (const auto& path : kept) {
    auto place = s.ways.place(path);
    if (place.exists())
      s.found.numbers.keep(place.identity.inode, path);
  }
  std::map<Identity, Path, IdentityLess> candidates;
  for (const auto& [number, paths] : s.found.numbers.kept) {
    if (!s.found.numbers.has(number))
      continue;
    for (const auto& path : paths) {
      auto place = s.ways.place(path);
      // Folders are left out, as the search is for further names of files. emplace keeps the first
      // path for an identity, so two kept names of one file give a single candidate.
      if (place.exists() && place.kind != ground::Kind::Folder)
        candidates.emplace(place.identity, path);
    }
  }
  std::vector<Path> twin_list;
  if (!candidates.empty()) {
    Path too_large;
    auto found = twin_names(s, candidates, kept, too_large);
    if (!found) {
      s.found.refuse(too_large, Why::plain(Why::Kind::TooLarge));
    } else {
      for (const auto& [id, path] : candidates) {
        auto others = found->find(id);
        if (others == found->end() || others->second.empty())
          continue;
        // The limit itself still passes: with a limit of 4, four other names are all kept, while
        // five give a refusal with the count and add none.
        if (others->second.size() > s.limits.twins)
          s.found.refuse(path, Why::twins(others->second.size()));
        else
          twin_list.insert(twin_list.end(), others->second.begin(), others->second.end());
      }
    }
  }
  // Appended without `keep`, since twin_names has already left out paths that are in `kept`.
  kept.insert(kept.end(), twin_list.begin(), twin_list.end());

  std::vector<Path> readable;
  for (const auto& scan : policy.scans)
    if (const auto* own = std::get_if<policy::Own>(&scan))
      for (auto& path : besides(own->folder, own->inside, true, beside_refusals, &s.ways))
        readable.push_back(std::move(path));
  // Both rounds of `besides`, for protected and for readable places, share this list, so it is
  // emptied only after the second.
  for (auto& refusal : beside_refusals)
    s.found.refuse(std::move(refusal.path), std::move(refusal.why));

  for (const auto& path : policy.writes) {
    // A written path must have been either grounded or refused by now. One that is neither is
    // refused here, so none drops out of the survey silently.
    const bool judged =
        std::ranges::any_of(s.grounding.names, [&](const Path& n) { return same_path(n, path); }) ||
        std::ranges::any_of(s.found.refused,
                            [&](const Refused& r) { return same_path(r.path, path); });
    if (!judged)
      s.found.refuse(path, Why::plain(Why::Kind::Unjudged));
  }

  Survey out;
  std::vector<std::vector<std::string>> roots;
  for (const auto& root : policy.power_roots())
    roots.push_back(ground::parts(root));
  for (const auto& path : kept) {
    const auto names = ground::parts(path);
    const bool inside = std::ranges::any_of(
        roots, [&](const std::vector<std::string>& root) { return strictly_below(root, names); });
    struct stat st {};
    // Any lstat failure counts as absent, not just a missing name. A dangling link does exist for
    // lstat and isn't listed. With power root /p, a kept /p/.codex that isn't there is listed.
    if (inside && ::lstat(path.c_str(), &st) != 0)
      out.absent.push_back(path);
  }
  out.kept = std::move(kept);
  out.readable = std::move(readable);
  out.written = std::move(s.spelled);
  out.refused = std::move(s.found.refused);
  return out;
}

Survey Survey::of(const Policy& policy) {
  return surveyed(policy, Limits{});
}

} // namespace corvane::sandbox::survey
