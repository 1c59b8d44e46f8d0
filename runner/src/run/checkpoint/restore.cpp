// Restoring a folder to a turn's snapshot, by descriptor only: the folder is opened once, and
// every name below it is reached from an open parent without following a link, so a folder
// swapped for a link mid-restore sends no write outside the folder.
//
// Every write is planned before it is made. Each phase (the ignore files, each removal pass,
// the writing of what differs) first keeps a copy of whatever it would overwrite or remove in
// a pack of its own, then records its steps in the store's intent, and only then touches the
// folder. A restore cut short (the runner killed) is rolled back from the intent by the next
// recovery: every step whose path still holds what the restore left there gets back what stood
// there before; a path changed since is the user's and stays as it is.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "home/home.hpp"
#include "ids/ids.hpp"
#include "owner/unix.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "run/checkpoint/intent.hpp"
#include "run/checkpoint/objects.hpp"

namespace corvane::run::checkpoint {

namespace {

using intent::Intent;
using intent::Is;
using intent::State;
using intent::Step;
using owner::Fd;
using owner::IoError;
using walk::Child;
using walk::Entry;
using walk::Kind;
using walk::Node;
using Identities = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view temp_prefix = ".corvane-restore-";
// The largest content a restore keeps a copy of before it overwrites or removes it; a larger
// one is left in place.
constexpr std::uint64_t copy_limit = 1'073'741'824;
// An intent is read whole, whatever its size.
constexpr std::uint64_t intent_limit = std::numeric_limits<std::uint64_t>::max() - 1;

std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

std::string last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool at_or_below(std::string_view path, std::string_view key) {
  return path == key ||
         (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/');
}

// The target tree without what the fence keeps out.
std::shared_ptr<const Node> fenced_tree(const Node& node, const Fence& fence,
                                        const Fence::Below& below, const std::string& prefix,
                                        const std::string& parent) {
  auto out = std::make_shared<Node>();
  for (const auto& child : node.children) {
    const std::string key = joined(prefix, child.name);
    if (fence.keeps_out_name(below, key, child.name, parent))
      continue;
    Child copy{child.name, child.entry, nullptr};
    if (child.folder)
      copy.folder = fenced_tree(*child.folder, fence, below, key, child.name);
    out->children.push_back(std::move(copy));
  }
  return out;
}

// The permission bits a restored file gets: its recorded ones, or the creation default when
// none was recorded, with the execute bits its runnable flag says.
std::uint32_t written_mode(const Entry& entry) {
  mode_t mode = entry.mode & 0777;
  if (mode == 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (entry.runnable && (mode & 0111) == 0)
    mode |= (mode & 0444) >> 2;
  if (!entry.runnable)
    mode &= ~mode_t{0111};
  return mode;
}

// What the restore puts at a path for a target entry (`written`), or what a walk saw there.
State state_of(const Entry& entry, bool written) {
  State s;
  switch (entry.kind) {
  case Kind::File:
    s.is = Is::File;
    s.digest = entry.digest;
    s.size = entry.size;
    s.mode = written ? written_mode(entry) : entry.mode & 07777;
    s.modified = written ? std::nullopt : entry.modified;
    break;
  case Kind::Link:
    s.is = Is::Link;
    s.target = entry.target;
    break;
  case Kind::Folder:
    s.is = Is::Folder;
    break;
  }
  return s;
}
State wanted(const Entry& entry) {
  return state_of(entry, true);
}
State seen(const Entry& entry) {
  return state_of(entry, false);
}

// Whether what stands at a path is the state: files by contents and permission bits, links by
// target, folders by kind.
bool same(const State& now, const State& want) {
  if (now.is != want.is)
    return false;
  if (now.is == Is::File)
    return now.digest == want.digest && (now.mode & 07777) == (want.mode & 07777);
  if (now.is == Is::Link)
    return now.target == want.target;
  return true;
}

// Whether running the step forward passes through an empty path: every change of a thing into
// another but a file rewritten, which is one rename.
bool passes_absent(const Step& step) {
  return step.before.is != Is::Absent && step.after.is != Is::Absent &&
         !(step.before.is == Is::File && step.after.is == Is::File);
}

std::expected<std::string, IoError> link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0)
      return std::unexpected(IoError::last());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// What stands at the name now. A file is read and its digest taken when `bytes` is given,
// which then holds the contents.
std::expected<State, IoError> state_at(int dir, const std::string& name, std::string* bytes) {
  struct stat st {};
  State s;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return s;
    return std::unexpected(IoError::last());
  }
  if (S_ISDIR(st.st_mode)) {
    s.is = Is::Folder;
    s.mode = st.st_mode & 07777;
    return s;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = link_at(dir, name);
    if (!target)
      return std::unexpected(target.error());
    s.is = Is::Link;
    s.target = std::move(*target);
    return s;
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        IoError::invalid_data("neither a file, a link nor a folder stands there"));
  s.is = Is::File;
  s.mode = st.st_mode & 07777;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = walk::nanos(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  if (bytes) {
    auto read = walk::read_at(dir, name.c_str(), s.size, copy_limit);
    if (!read)
      return std::unexpected(read.error());
    if (read->size() > copy_limit)
      return std::unexpected(IoError::invalid_data("too large to keep a copy of"));
    s.digest = objects::of(*read);
    *bytes = std::move(*read);
  }
  return s;
}

// Whether the name still holds what the step was planned over, looked at without reading: a
// file by size, modification time and permission bits.
bool still(int dir, const std::string& name, const State& before) {
  auto now = state_at(dir, name, nullptr);
  if (!now || now->is != before.is)
    return false;
  if (now->is == Is::File)
    return now->size == before.size && (now->mode & 07777) == (before.mode & 07777) &&
           (!before.modified || now->modified == before.modified);
  if (now->is == Is::Link)
    return now->target == before.target;
  return true;
}

// Puts `want` at the name over what stands there (`now`), a file through `temp`; the bytes of
// a file come from `store`. `timed` gives a file its recorded modification time back.
std::expected<void, IoError> put_state(int dir, const std::string& name, Is now, const State& want,
                                       const std::string& temp, const objects::Objects& store,
                                       bool timed) {
  auto removed = [&]() -> std::expected<void, IoError> {
    if (now == Is::Absent)
      return {};
    if (::unlinkat(dir, name.c_str(), now == Is::Folder ? AT_REMOVEDIR : 0) != 0)
      return std::unexpected(IoError::last());
    return {};
  };
  switch (want.is) {
  case Is::Absent:
    return removed();
  case Is::Folder: {
    if (now != Is::Folder) {
      if (auto gone = removed(); !gone)
        return gone;
      if (::mkdirat(dir, name.c_str(), 0777) != 0)
        return std::unexpected(IoError::last());
    }
    if (want.mode != 0) {
      Fd made(::openat(dir, name.c_str(), folder_flags));
      if (!made || ::fchmod(made.get(), want.mode) != 0)
        return std::unexpected(IoError::last());
    }
    return {};
  }
  case Is::Link:
    if (now == Is::Folder)
      return std::unexpected(IoError::invalid_input("a folder stands where the link was"));
    if (auto gone = removed(); !gone)
      return gone;
    if (::symlinkat(want.target.c_str(), dir, name.c_str()) != 0)
      return std::unexpected(IoError::last());
    return {};
  case Is::File:
    break;
  }
  if (now == Is::Folder)
    return std::unexpected(IoError::invalid_input("a folder stands where the file was"));
  auto bytes = store.read(want.digest);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (now == Is::Link)
    if (auto gone = removed(); !gone)
      return gone;
  // Written private, given its permission bits, then renamed into place.
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(IoError::last());
  auto failed = [&](IoError e) -> std::expected<void, IoError> {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto written = owner::write_all(fd.get(), *bytes); !written)
    return failed(std::move(written.error()));
  if (::fchmod(fd.get(), want.mode) != 0)
    return failed(IoError::last());
  if (timed && want.modified) {
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(*want.modified / 1'000'000'000),
                                       static_cast<long>(*want.modified % 1'000'000'000)}};
    if (::futimens(fd.get(), times) != 0)
      return failed(IoError::last());
  }
  fd.reset();
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
    return failed(IoError::last());
  return {};
}

// The folders below the restored one, each opened from its parent without following a link;
// a folder a walk saw must still be the very folder it saw. The chain of the last path's
// folders stays open for the next path.
class Hands {
public:
  explicit Hands(int top) : top_(top) {}

  void identify(const Identities* identities) {
    identities_ = identities;
    chain_.clear();
  }

  // The open folder that holds the path's last name.
  std::expected<int, IoError> parent(std::string_view path) {
    int at = top_;
    std::size_t depth = 0;
    for (std::size_t from = 0;;) {
      const auto slash = path.find('/', from);
      if (slash == std::string_view::npos)
        return at;
      const std::string_view key = path.substr(0, slash);
      if (depth < chain_.size() && chain_[depth].first == key) {
        at = chain_[depth].second.get();
      } else {
        chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(std::min(depth, chain_.size())),
                     chain_.end());
        const std::string name(path.substr(from, slash - from));
        Fd fd(::openat(at, name.c_str(), folder_flags));
        if (!fd)
          return std::unexpected(IoError::last());
        if (identities_)
          if (auto it = identities_->find(std::string(key)); it != identities_->end()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
              return std::unexpected(IoError::last());
            if (static_cast<std::uint64_t>(st.st_dev) != it->second.first ||
                static_cast<std::uint64_t>(st.st_ino) != it->second.second)
              return std::unexpected(
                  IoError::invalid_data("the folder was replaced during the restore"));
          }
        chain_.emplace_back(std::string(key), std::move(fd));
        at = chain_.back().second.get();
      }
      ++depth;
      from = slash + 1;
    }
  }

  // Closes what is open at or below the path, once the path changed.
  void changed(std::string_view path) {
    for (std::size_t i = 0; i < chain_.size(); ++i)
      if (at_or_below(chain_[i].first, path)) {
        chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(i), chain_.end());
        return;
      }
  }

private:
  int top_;
  const Identities* identities_ = nullptr;
  std::vector<std::pair<std::string, Fd>> chain_;
};

// The folder a record names, opened once, and refused when it is reached through a link.
std::expected<owner::unix::Folder, IoError> opened_folder(const Path& folder) {
  Fd opened(::open(folder.c_str(), folder_flags));
  if (!opened)
    return std::unexpected(IoError::last());
  owner::unix::Folder top(std::move(opened));
  auto spelling = top.kernel_spelling();
  if (!spelling)
    return std::unexpected(spelling.error());
  Path wanted = folder.lexically_normal();
  if (!wanted.has_filename())
    wanted = wanted.parent_path();
  if (*spelling != wanted)
    return std::unexpected(IoError::invalid_input(fmt::format(
        "the folder is reached through a link: the system names it {}", spelling->string())));
  return top;
}

std::expected<void, IoError> unlinked(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::last());
  return {};
}

// Ends an intent: the intent goes first, so its copies are never gone while it stands.
std::expected<void, CheckpointError> settled(const Path& root, const Path& packs,
                                             const Path& intent_path, const Intent& intent) {
  if (auto gone = unlinked(intent_path); !gone)
    return std::unexpected(CheckpointError::failed(intent_path, gone.error()));
  if (auto synced = objects::synced_folder(root); !synced)
    return std::unexpected(CheckpointError::failed(intent_path, synced.error()));
  // The copies were only of contents no record names.
  for (const auto& name : intent.packs)
    if (name.find('/') == std::string::npos && name.ends_with(".pack"))
      if (auto gone = unlinked(packs / name); !gone)
        return std::unexpected(CheckpointError::failed(root, gone.error()));
  return {};
}

// Removes what a killed writer of the store left: packs being written and files being kept.
std::expected<void, CheckpointError> store_leftovers(const Path& root, const Path& packs) {
  for (const Path& folder : {packs, root}) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      if (errno == ENOENT)
        continue;
      return std::unexpected(CheckpointError::failed(folder, IoError::last()));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n.starts_with(".pack-") || n.starts_with(".restore.json-"))
        names.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names)
      if (auto gone = unlinked(folder / n); !gone)
        return std::unexpected(CheckpointError::failed(folder, gone.error()));
  }
  return {};
}

struct Restoring {
  const objects::Objects& store;
  const std::map<std::string, walk::Left>& left;
  const Path& folder;
  const Path& root;
  const Path& intent_path;
  Hands hands;
  Intent intent;
  std::unique_ptr<objects::Writer> copies;
  std::size_t journaled = 0; // steps on disk
  event::Restored restored;
  std::set<std::string> kept;

  bool left_covers(const std::string& key) const {
    for (std::size_t at = key.size();;) {
      if (left.contains(key.substr(0, at)))
        return true;
      at = key.rfind('/', at - 1);
      if (at == std::string::npos || at == 0)
        return false;
    }
  }

  // Keeps a copy of contents the store lacks, for rolling back.
  std::expected<void, IoError> copied(const objects::Digest& digest, std::string_view bytes) {
    if (store.has(digest))
      return {};
    return copies->add(digest, bytes);
  }

  Step step(std::string path, State before, State after) {
    Step s{std::move(path), std::move(before), std::move(after), {}};
    if (s.before.is == Is::File || s.after.is == Is::File)
      s.temp = std::string(temp_prefix) + ids::uuid_text();
    return s;
  }

  // A step from what stands at the path now to `after`, looked at (a file read, its copy kept)
  // through the open parents; none when the path already holds it. `under_made`: a folder of
  // the path is made by this phase, so nothing stands there yet.
  // A file the last walk read (`walked`) and that is unchanged since is not read again: its copy
  // was kept as the walk read it.
  std::expected<std::optional<Step>, IoError>
  planned(const std::string& key, State after, bool under_made, const Entry* walked = nullptr) {
    State now;
    if (!under_made) {
      auto dir = hands.parent(key);
      if (!dir)
        return std::unexpected(dir.error());
      const std::string name = last_name(key);
      const bool known = walked && walked->kind == Kind::File && still(*dir, name, seen(*walked));
      std::string bytes;
      auto looked = state_at(*dir, name, known ? nullptr : &bytes);
      if (!looked)
        return std::unexpected(looked.error());
      now = std::move(*looked);
      if (known && now.is == Is::File) {
        now.digest = walked->digest;
      } else if (now.is == Is::File) {
        if (auto kept_copy = copied(now.digest, bytes); !kept_copy)
          return std::unexpected(kept_copy.error());
      }
    }
    if (same(now, after))
      return std::optional<Step>{};
    if (now.is == Is::Folder)
      return std::unexpected(IoError::invalid_input(after.is == Is::File
                                                        ? "a folder stands where the file was"
                                                        : "a folder stands where the link was"));
    return std::optional<Step>{step(key, std::move(now), std::move(after))};
  }

  // Puts the copies and then the steps planned since on disk, before any of them runs.
  std::expected<void, CheckpointError> journal() {
    if (intent.steps.size() == journaled)
      return {};
    auto name = copies->finish();
    if (!name)
      return std::unexpected(CheckpointError::failed(root, name.error()));
    if (*name)
      intent.packs.push_back(std::move(**name));
    copies = objects::Writer::into(store.packs());
    if (auto kept_intent = objects::keep(intent_path, json::compact(intent.to_json()));
        !kept_intent)
      return std::unexpected(CheckpointError::failed(intent_path, kept_intent.error()));
    journaled = intent.steps.size();
    return {};
  }

  // Runs one step forward over what it was planned over; gives whether it ran.
  std::expected<void, IoError> forward(const Step& s) {
    auto dir = hands.parent(s.path);
    if (!dir)
      return std::unexpected(dir.error());
    const std::string name = last_name(s.path);
    if (!still(*dir, name, s.before))
      return std::unexpected(IoError::invalid_data("the path changed while the restore ran"));
    auto put = put_state(*dir, name, s.before.is, s.after, s.temp, store, false);
    if (s.before.is == Is::Folder || s.after.is == Is::Folder)
      hands.changed(s.path);
    return put;
  }

  // --- the ignore files ---

  static bool has_ignore_file(const Node& node) {
    for (const auto& child : node.children)
      if (child.name == ".gitignore" || (child.folder && has_ignore_file(*child.folder)))
        return true;
    return false;
  }

  // Plans every ".gitignore" of the target and the folders on its way.
  std::expected<void, CheckpointError> ignore_steps(const Node& target, const std::string& prefix,
                                                    bool under_made) {
    for (const auto& child : target.children) {
      const std::string key = joined(prefix, child.name);
      if (child.name == ".gitignore") {
        auto s = planned(key, wanted(child.entry), under_made);
        if (!s)
          return std::unexpected(CheckpointError::ignore_file(folder / key, s.error()));
        if (*s)
          intent.steps.push_back(std::move(**s));
      }
      if (child.folder && has_ignore_file(*child.folder)) {
        State made;
        made.is = Is::Folder;
        auto s = planned(key, made, under_made);
        if (!s)
          return std::unexpected(
              CheckpointError::ignore_file(folder / key / ".gitignore", s.error()));
        const bool making = s->has_value();
        if (making)
          intent.steps.push_back(std::move(**s));
        if (auto done = ignore_steps(*child.folder, key, under_made || making); !done)
          return done;
      }
    }
    return {};
  }

  std::expected<void, CheckpointError> ignore_files(const Node& target) {
    const std::size_t from = intent.steps.size();
    if (auto planned_steps = ignore_steps(target, "", false); !planned_steps)
      return planned_steps;
    if (auto written = journal(); !written)
      return written;
    for (std::size_t i = from; i < intent.steps.size(); ++i) {
      const Step& s = intent.steps[i];
      if (auto done = forward(s); !done) {
        const Path shown =
            s.after.is == Is::Folder ? folder / s.path / ".gitignore" : folder / s.path;
        return std::unexpected(CheckpointError::ignore_file(shown, done.error()));
      }
      if (s.after.is != Is::Folder)
        ++restored.written;
    }
    return {};
  }

  // --- removal ---

  // Plans, contents before their folder, the removal of what the target lacks.
  void removal_steps(const Node& now, const Node* target, const std::string& prefix,
                     std::set<std::string>& failures) {
    for (auto it = now.children.rbegin(); it != now.children.rend(); ++it) {
      const Child& child = *it;
      const std::string key = joined(prefix, child.name);
      if (left_covers(key))
        continue;
      const Child* wanted_child = target ? target->find(child.name) : nullptr;
      const bool stays = wanted_child && wanted_child->entry.kind == child.entry.kind;
      if (child.entry.kind == Kind::Folder && child.folder)
        removal_steps(*child.folder, stays ? wanted_child->folder.get() : nullptr, key, failures);
      if (stays)
        continue;
      State before = seen(child.entry);
      if (child.entry.kind == Kind::Folder) {
        // Its own permission bits, to make it again as it was.
        auto dir = hands.parent(key);
        struct stat st {};
        if (!dir || ::fstatat(*dir, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          failures.insert(key);
          continue;
        }
        before.mode = st.st_mode & 07777;
      }
      intent.steps.push_back(step(key, std::move(before), State{}));
    }
  }

  // One removal pass over a walk; gives whether it removed an ignore file.
  std::expected<bool, CheckpointError> removal(const Node& now, const Node& target,
                                               std::set<std::string>& failures) {
    const std::size_t from = intent.steps.size();
    removal_steps(now, &target, "", failures);
    if (auto written = journal(); !written)
      return std::unexpected(written.error());
    bool ignore_gone = false;
    for (std::size_t i = from; i < intent.steps.size(); ++i) {
      const Step& s = intent.steps[i];
      if (auto done = forward(s); !done) {
        failures.insert(s.path);
        continue;
      }
      ++restored.removed;
      if (last_name(s.path) == ".gitignore")
        ignore_gone = true;
    }
    return ignore_gone;
  }

  // --- writing what differs ---

  void all_kept(const Node& node, const std::string& prefix) {
    for (const auto& child : node.children) {
      const std::string key = joined(prefix, child.name);
      kept.insert(key);
      if (child.folder)
        all_kept(*child.folder, key);
    }
  }

  // Plans the writing of what differs from the target.
  void put_steps(const Node& target, const Node* now, const std::string& prefix, bool under_made) {
    for (const auto& child : target.children) {
      const std::string key = joined(prefix, child.name);
      const Child* there = now && !under_made ? now->find(child.name) : nullptr;
      const Entry& want = child.entry;
      if (want.kind == Kind::Folder) {
        if (there && there->entry.kind == Kind::Folder) {
          if (child.folder)
            put_steps(*child.folder, there->folder.get(), key, false);
          continue;
        }
        auto s = planned(key, wanted(want), under_made);
        if (!s) {
          kept.insert(key);
          if (child.folder)
            all_kept(*child.folder, key);
          continue;
        }
        const bool making = s->has_value();
        if (making)
          intent.steps.push_back(std::move(**s));
        if (child.folder)
          put_steps(*child.folder, nullptr, key, under_made || making);
        continue;
      }
      if (there && there->entry.kind == want.kind) {
        if (want.kind == Kind::Link && there->entry.target == want.target)
          continue;
        if (want.kind == Kind::File && there->entry.digest == want.digest &&
            there->entry.runnable == want.runnable &&
            (want.mode == 0 || (there->entry.mode & 0777) == (want.mode & 0777)))
          continue;
      }
      auto s = planned(key, wanted(want), under_made, there ? &there->entry : nullptr);
      if (!s)
        kept.insert(key);
      else if (*s)
        intent.steps.push_back(std::move(**s));
    }
  }

  std::expected<void, CheckpointError> put(const Node& target, const Node* now) {
    const std::size_t from = intent.steps.size();
    put_steps(target, now, "", false);
    if (auto written = journal(); !written)
      return written;
    for (std::size_t i = from; i < intent.steps.size(); ++i) {
      const Step& s = intent.steps[i];
      if (auto done = forward(s); !done)
        kept.insert(s.path);
      else if (s.after.is != Is::Folder)
        ++restored.written;
    }
    return {};
  }
};

// Rolls back one step when its path holds what the restore put there, or the empty path a
// change of kind passes through; gives false when the path holds something else, the user's.
bool rolled_back(const Step& s, Hands& hands, const objects::Objects& store, bool& undone) {
  auto dir = hands.parent(s.path);
  if (!dir)
    return s.before.is == Is::Absent && dir.error().is_not_found();
  const std::string name = last_name(s.path);
  std::string bytes;
  auto now = state_at(*dir, name, &bytes);
  if (!now)
    return false;
  if (same(*now, s.before))
    return true;
  if (!same(*now, s.after) && !(now->is == Is::Absent && passes_absent(s)))
    return false;
  auto put = put_state(*dir, name, now->is, s.before, s.temp, store, true);
  if (now->is == Is::Folder || s.before.is == Is::Folder)
    hands.changed(s.path);
  if (!put)
    return false;
  undone = true;
  return true;
}

} // namespace

std::expected<std::optional<Recovered>, CheckpointError> Store::recover() const {
  const Path packs = objects() / "packs";
  if (auto cleaned = store_leftovers(root_, packs); !cleaned)
    return std::unexpected(cleaned.error());
  const Path path = intent_path();
  auto text = walk::read_at(AT_FDCWD, path.c_str(), 65536, intent_limit);
  if (!text) {
    if (text.error().is_not_found())
      return std::optional<Recovered>{};
    return std::unexpected(CheckpointError::failed(path, text.error()));
  }
  auto intent = intent::intent_of(*text);
  if (!intent)
    return std::unexpected(CheckpointError::garbled(path, intent.error().message()));
  Recovered recovered{intent->turn, intent->folder, 0, {}};

  auto top = opened_folder(intent->folder);
  if (!top) {
    // A folder that is gone holds nothing to roll back.
    if (!top.error().is_not_found())
      return std::unexpected(CheckpointError::unreadable(intent->folder, top.error()));
  } else {
    auto store = objects::Objects::opened(objects());
    if (!store)
      return std::unexpected(CheckpointError::failed(root_, store.error()));
    Hands hands(top->fd());
    for (const auto& s : intent->steps) {
      if (s.temp.empty())
        continue;
      if (auto dir = hands.parent(s.path))
        if (::unlinkat(*dir, s.temp.c_str(), 0) != 0 && errno != ENOENT)
          return std::unexpected(
              CheckpointError::failed(Path(intent->folder) / s.path, IoError::last()));
    }
    std::set<std::string> left;
    for (auto it = intent->steps.rbegin(); it != intent->steps.rend(); ++it) {
      bool undone = false;
      if (!rolled_back(*it, hands, *store, undone))
        left.insert(it->path);
      recovered.undone += undone ? 1 : 0;
    }
    recovered.left.assign(left.begin(), left.end());
  }
  auto done = settled(root_, packs, path, *intent);
  // The table read for the rollback holds the removed packs open.
  objects::Objects::forget(objects());
  if (!done)
    return std::unexpected(done.error());
  return std::optional<Recovered>{std::move(recovered)};
}

std::expected<event::Restored, CheckpointError> Store::restore(std::uint64_t turn,
                                                               const Fence& fence) const {
  if (auto recovered = recover(); !recovered)
    return std::unexpected(recovered.error());
  auto record = load(turn);
  if (!record)
    return std::unexpected(record.error());
  if (!record->files)
    return std::unexpected(
        CheckpointError::no_copy(turn, record->refused.value_or("the store holds none")));
  const Snapshot& snapshot = *record->files;
  auto store = objects::Objects::opened(objects());
  if (!store)
    return std::unexpected(CheckpointError::failed(root_, store.error()));
  auto stored = walk::tree(*store, snapshot.tree);
  if (!stored)
    return std::unexpected(CheckpointError::failed(root_, stored.error()));
  const Path folder(record->folder);
  const auto target = fenced_tree(**stored, fence, fence.below(folder), "", "");

  // The folder is opened once, and must be the folder the record names, not reached by a link.
  auto top = opened_folder(folder);
  if (!top)
    return std::unexpected(CheckpointError::unreadable(folder, top.error()));

  const Path path = intent_path();
  Restoring restoring{*store,
                      snapshot.left,
                      folder,
                      root_,
                      path,
                      Hands(top->fd()),
                      Intent{turn, record->folder, {}, {}},
                      objects::Writer::into(store->packs()),
                      0,
                      {},
                      {}};
  // Whatever way the restore ends, its intent settles with it: only a restore cut short
  // leaves one behind.
  auto ended = [&](auto result) -> std::expected<event::Restored, CheckpointError> {
    if (restoring.journaled > 0 || !restoring.intent.packs.empty())
      if (auto done = settled(root_, store->packs(), path, restoring.intent); !done)
        return std::unexpected(done.error());
    return result;
  };
  using Ended = std::expected<event::Restored, CheckpointError>;

  if (auto ignored = restoring.ignore_files(*target); !ignored)
    return ended(Ended(std::unexpected(ignored.error())));

  walk::Inputs inputs;
  inputs.earlier = target.get();
  inputs.earlier_taken = snapshot.taken;
  inputs.has = [&](const objects::Digest& d) { return store->has(d); };
  inputs.excluded = snapshot.excluded;
  inputs.sink = [&](const objects::Digest& d, std::string_view bytes) {
    return restoring.copied(d, bytes);
  };
  inputs.sink_failed = [this](const IoError& e) { return CheckpointError::failed(root_, e); };
  std::shared_ptr<const Node> now;
  Identities identity;
  for (;;) {
    auto walked = walk::walk(folder, fence, inputs);
    if (!walked)
      return ended(Ended(std::unexpected(walked.error())));
    struct stat st {};
    const auto& root_id = walked->identity[""];
    if (::fstat(top->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != root_id.first ||
        static_cast<std::uint64_t>(st.st_ino) != root_id.second)
      return ended(Ended(std::unexpected(CheckpointError::unreadable(
          folder, IoError::invalid_data("the folder was replaced during the restore")))));
    identity = std::move(walked->identity);
    restoring.hands.identify(&identity);
    std::set<std::string> failures;
    auto again = restoring.removal(*walked->root, *target, failures);
    if (!again)
      return ended(Ended(std::unexpected(again.error())));
    now = std::move(walked->root);
    if (*again)
      continue;
    restoring.kept.insert(failures.begin(), failures.end());
    break;
  }
  if (auto put = restoring.put(*target, now.get()); !put)
    return ended(Ended(std::unexpected(put.error())));
  restoring.restored.kept.assign(restoring.kept.begin(), restoring.kept.end());
  return ended(Ended(std::move(restoring.restored)));
}

} // namespace corvane::run::checkpoint

namespace corvane::run::checkpoint {

std::string recovered_line(std::string_view session, const Recovered& recovered) {
  std::string line = fmt::format("checkpoint: the restore of {} to turn {} was cut short and is "
                                 "rolled back",
                                 session, recovered.turn);
  if (recovered.left.empty())
    return line;
  constexpr std::size_t shown = 10;
  std::string paths;
  for (std::size_t i = 0; i < recovered.left.size() && i < shown; ++i)
    paths += (i ? ", " : "") + recovered.left[i];
  if (recovered.left.size() > shown)
    paths += fmt::format(" and {} more", recovered.left.size() - shown);
  return fmt::format("{}; what changed since it began stays as it is: {}", line, paths);
}

void recover_all(const home::Home& home) {
  auto held = Store::held(home);
  if (!held) {
    home.log(
        fmt::format("checkpoint: no cut restore could be looked for: {}", held.error().message()));
    return;
  }
  for (const auto& session : *held) {
    auto store = Store::of(home, session);
    if (!store)
      continue;
    auto recovered = store->recover();
    if (!recovered)
      home.log(fmt::format("checkpoint: the cut restore of {} could not be rolled back: {}",
                           session, recovered.error().message()));
    else if (*recovered)
      home.log(recovered_line(session, **recovered));
  }
}

} // namespace corvane::run::checkpoint
