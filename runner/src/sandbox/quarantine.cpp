/*
 * Takes down the device and inode numbers of control paths under a set of roots, and later renames
 * aside the ones that are new or replaced. `Quarantine::of` has to run before the box starts,
 * since `kept` judges by that snapshot. Both the snapshot and the sweep find paths with the same
 * `controls` walk, so one missing from the snapshot counts as made since. The moves are done by
 * `held_around` and `disarmed`, and their results come back as `Held` items.
 */
#include "sandbox/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "text/text.hpp"

namespace corvane::sandbox::quarantine {

namespace {

std::string name_of(const Path& path) {
  return path.filename().string();
}

bool engine_folder(const Path& path) {
  auto name = name_of(path);
  return same_name(name, ".claude") || same_name(name, ".codex");
}

bool is_layer(const Path& path) {
  auto name = name_of(path);
  return std::any_of(policy::engine_config_names.begin(), policy::engine_config_names.end(),
                     [&](std::string_view layer) { return same_name(name, layer); });
}

std::optional<struct stat> looked(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return st;
}

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev)),
          static_cast<std::uint64_t>(st.st_ino)};
}

std::string os_text(int code) {
  return owner::IoError::os(code).message();
}

} // namespace

std::optional<std::vector<Path>> entries(const Path& folder) {
  // The flags make a file or a link fail here, so a walk using this lister does not leave its root
  // through a linked entry. An empty folder gives an empty list, not none.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  owner::unix::Folder open(owner::Fd{fd});
  auto listed = open.entries();
  if (!listed)
    return std::nullopt;
  std::vector<Path> out;
  out.reserve(listed->size());
  for (const auto& entry : *listed)
    out.push_back(folder / entry.name);
  return out;
}

std::optional<Identity> Identity::of(const Path& path) {
  auto st = looked(path);
  if (!st)
    return std::nullopt;
  return identity_of(*st);
}

// The new name stays in the same folder, and its id is fresh because rename would replace a file
// already there.
Path held_name(const Path& path) {
  auto id = ids::uuid();
  auto name = text::lossy_utf8(path.filename().string()) + ".corvane-held-" +
              digest::hex(std::span<const std::uint8_t>(id.data(), id.size()));
  return path.parent_path() / name;
}

// The root is entered even when it is itself a repository. A match below it is recorded whole and
// not entered.
std::vector<Path> controls(const Path& root, const Lister& list) {
  std::vector<Path> out;
  if (is_repository(root, list))
    out.push_back(root);
  std::vector<Path> stack{root};
  while (!stack.empty()) {
    Path folder = std::move(stack.back());
    stack.pop_back();
    auto listed = list(folder);
    if (!listed)
      continue;
    for (auto& entry : *listed) {
      if (is_protected(entry) || is_repository(entry, list) ||
          same_name(name_of(entry), ".corvane"))
        out.push_back(std::move(entry));
      else
        stack.push_back(std::move(entry));
    }
  }
  return out;
}

// Replacing a file inside an engine folder leaves the folder's own inode unchanged, so its entries
// are remembered too, for `layer_planted` to compare.
std::vector<std::pair<Path, Identity>> known(const Path& control, const Lister& list) {
  std::vector<Path> asked;
  if (engine_folder(control))
    if (auto listed = list(control))
      asked = std::move(*listed);
  asked.push_back(control);
  std::vector<std::pair<Path, Identity>> out;
  for (auto& path : asked)
    if (auto id = Identity::of(path))
      out.emplace_back(std::move(path), *id);
  return out;
}

// Git does not take a folder without HEAD for a repository, so moving HEAD switches it off while
// the rest stays. Without a HEAD the hooks are still handled and the result is empty.
std::expected<std::optional<Path>, owner::IoError> disarmed(const Path& repository,
                                                            const Lister& list) {
  std::optional<Path> head;
  const Path head_path = repository / "HEAD";
  if (auto listed = list(repository))
    for (const auto& entry : *listed)
      if (entry.native() == head_path.native()) {
        Path to = held_name(entry);
        if (::rename(entry.c_str(), to.c_str()) != 0)
          return std::unexpected(owner::IoError::last());
        head = std::move(to);
        break;
      }
  if (auto hooks = list(repository / "hooks"))
    for (const auto& hook : *hooks) {
      struct stat st {};
      if (::lstat(hook.c_str(), &st) != 0)
        return std::unexpected(owner::IoError::last());
      // The mask drops the three execute bits and keeps the rest: 0755 becomes 0644. Links are
      // skipped because chmod would change the file they lead to.
      if (S_ISREG(st.st_mode) && ::chmod(hook.c_str(), st.st_mode & 07666) != 0)
        return std::unexpected(owner::IoError::last());
    }
  return head;
}

// Where roots nest and a path is met twice, emplace keeps the first identity.
Quarantine Quarantine::of(const Plan& plan, const Survey& survey, const Lister& list) {
  Quarantine out;
  for (const auto& root : plan.power_roots())
    out.roots.insert(root);
  for (const auto& root : out.roots)
    for (const auto& control : controls(root, list))
      for (auto& [path, id] : known(control, list))
        out.before.emplace(std::move(path), id);
  for (const auto& place : survey.absent)
    out.absent.insert(place);
  return out;
}

// A file saved by renaming a new one over it gets another inode, so it is Made even if its content
// is equal.
Judged Quarantine::kept(const Path& path) const {
  auto id = Identity::of(path);
  if (!id)
    return Judged::Gone;
  if (auto it = before.find(path); it != before.end() && it->second == *id)
    return Judged::Kept;
  // A placeholder counts only in its laid shape: its number may have gone to a file made since.
  for (const auto& stand_in : standing)
    if (stand_in.path == path && stand_in.identity == *id) {
      auto st = looked(path);
      if (st && (stand_in.folder ? S_ISDIR(st->st_mode)
                                 : S_ISREG(st->st_mode) && st->st_size == 0))
        return Judged::Kept;
    }
  return Judged::Made;
}

// A new entry with neither a layer name nor a remembered path stays where it is.
std::vector<Path> Quarantine::layer_planted(const Path& folder, const Lister& list) const {
  std::vector<Path> out;
  if (auto listed = list(folder))
    for (auto& entry : *listed)
      if ((is_layer(entry) || before.contains(entry)) && kept(entry) == Judged::Made)
        out.push_back(std::move(entry));
  return out;
}

std::vector<Held> Mounted::held_around(const Path& path) const {
  std::vector<Held> out;
  if (laid && laid(path))
    return out;
  const bool holds_mount = std::any_of(mounts.begin(), mounts.end(),
                                       [&](const Path& mount) { return beneath(mount, path); });
  // Moving a folder would take the mount points beneath it along, so it stays and its entries are
  // tried one by one. With a mount at a/m, sweeping a leaves a and a/m in place and renames a/n.
  if (holds_mount) {
    if (mounts.contains(path))
      return out;
    if (auto listed = list(path))
      for (const auto& entry : *listed)
        for (auto& held : held_around(entry))
          out.push_back(std::move(held));
    return out;
  }
  Path to = held_name(path);
  std::optional<std::string> disarm_failure;
  std::vector<Path> walk{path};
  // Repositories inside are disarmed before the rename, while the paths being walked are still
  // valid.
  while (!walk.empty()) {
    Path node = std::move(walk.back());
    walk.pop_back();
    auto st = looked(node);
    if (!st || !S_ISDIR(st->st_mode))
      continue;
    if (is_repository(node, list)) {
      auto disarm = disarmed(node, list);
      // The first failure is kept and the walk goes on, so the other repositories are still
      // disarmed.
      if (!disarm && !disarm_failure)
        disarm_failure = disarm.error().message();
    }
    if (auto listed = list(node))
      for (auto& entry : *listed)
        walk.push_back(std::move(entry));
  }
  // A failed rename outranks a failed disarm. After a failed disarm the path has still moved, but
  // the message takes the place of its new name.
  if (::rename(path.c_str(), to.c_str()) != 0)
    out.push_back({path, os_text(errno)});
  else if (disarm_failure)
    out.push_back({path, *disarm_failure});
  else
    out.push_back({path, to});
  return out;
}

std::vector<Held> Quarantine::swept_around(const Lister& list, const Paths& around,
                                           const std::function<bool(const Path&)>& laid) const {
  std::vector<Held> out;
  Mounted mounted{around, list, laid};
  const auto add = [&](std::vector<Held> more) {
    for (auto& held : more)
      out.push_back(std::move(held));
  };
  for (const auto& root : roots) {
    for (const auto& control : controls(root, list)) {
      auto judged = kept(control);
      if (judged == Judged::Gone)
        continue;
      if (judged == Judged::Kept) {
        if (engine_folder(control))
          for (const auto& planted : layer_planted(control, list))
            add(mounted.held_around(planted));
        continue;
      }
      // A root is not renamed itself. It is Made when it was replaced or has become a repository
      // since the snapshot, say by `git init`; then its HEAD is moved and its hooks lose their
      // execute bits.
      if (control != root) {
        add(mounted.held_around(control));
        continue;
      }
      const Path head = root / "HEAD";
      if (std::any_of(around.begin(), around.end(),
                      [&](const Path& mount) { return beneath(mount, head); }))
        continue;
      auto disarm = disarmed(root, list);
      if (!disarm)
        out.push_back({head, disarm.error().message()});
      else if (*disarm)
        out.push_back({head, **disarm});
      else
        out.push_back({head, std::string("entity not found")});
    }
  }
  // This follows the controls, so an absent place already moved above is Gone by now and not
  // reported again.
  for (const auto& place : absent)
    if (kept(place) == Judged::Made)
      add(mounted.held_around(place));
  return out;
}

// Tested both ways because either root may contain the other, as /w contains /w/a.
bool Quarantine::overlaps(const Quarantine& other) const {
  for (const auto& a : roots)
    for (const auto& b : other.roots)
      if (beneath(a, b) || beneath(b, a))
        return true;
  return false;
}

Quarantine Quarantine::merged(const Quarantine& other) const {
  Quarantine out;
  out.roots = roots;
  out.roots.insert(other.roots.begin(), other.roots.end());
  const auto under = [](const Quarantine& q, const Path& path) {
    return std::any_of(q.roots.begin(), q.roots.end(),
                       [&](const Path& root) { return beneath(path, root); });
  };
  // A snapshot has a say on paths under its own roots; if it lacks the path or holds another
  // identity, the path is dropped. With roots /w and /w/b, /w/.git needs the first snapshot alone,
  // while /w/b/.git must match in both.
  const auto agreed = [&](const Path& path, const Identity& id) {
    for (const auto* q : {this, &other})
      if (under(*q, path)) {
        auto it = q->before.find(path);
        if (it == q->before.end() || it->second != id)
          return false;
      }
    return true;
  };
  for (const auto* q : {this, &other})
    for (const auto& [path, id] : q->before)
      if (!out.before.contains(path) && agreed(path, id))
        out.before.emplace(path, id);
  out.absent = absent;
  out.absent.insert(other.absent.begin(), other.absent.end());
  out.standing = standing;
  for (const auto& stand_in : other.standing)
    if (std::none_of(out.standing.begin(), out.standing.end(),
                     [&](const StandIn& s) { return s.path == stand_in.path; }))
      out.standing.push_back(stand_in);
  out.mounts = mounts;
  return out;
}

Paths Quarantine::mount_points() const {
  Paths out = mounts;
  for (const auto& stand_in : standing)
    out.insert(stand_in.path);
  return out;
}

std::vector<Held> Quarantine::settled(const Lister& list) const {
  // The sweep comes first: a planted layer has to leave a placeholder folder before that folder is
  // empty and can be removed.
  auto out = swept_around(list, {});
  for (auto& held : unix::cleared(standing))
    out.push_back(std::move(held));
  return out;
}

} // namespace corvane::sandbox::quarantine
