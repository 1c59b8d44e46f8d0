// Restoring a folder to a turn's snapshot, by descriptor only: the folder is opened once, and
// every name below it is reached from an open parent without following a link, so a folder
// swapped for a link mid-restore sends no write outside the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "ids/ids.hpp"
#include "owner/unix.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "run/checkpoint/objects.hpp"

namespace corvane::run::checkpoint {

namespace {

using owner::Fd;
using owner::IoError;
using walk::Child;
using walk::Entry;
using walk::Kind;
using walk::Node;

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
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

struct Restoring {
  const objects::Objects& store;
  const std::map<std::string, walk::Left>& left;
  const Path& folder;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identity;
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

  // A folder below `dir` opened without following a link; when pass 1 saw it, it must still be
  // the very folder it saw.
  std::expected<Fd, IoError> sub(int dir, const std::string& name, const std::string& key) const {
    Fd fd(::openat(dir, name.c_str(), folder_flags));
    if (!fd)
      return std::unexpected(IoError::last());
    if (auto it = identity.find(key); it != identity.end()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(IoError::last());
      if (static_cast<std::uint64_t>(st.st_dev) != it->second.first ||
          static_cast<std::uint64_t>(st.st_ino) != it->second.second)
        return std::unexpected(IoError::invalid_data("the folder was replaced during the restore"));
    }
    return fd;
  }

  static std::expected<void, IoError> real_folder(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode))
        return {};
      if (::unlinkat(dir, name.c_str(), 0) != 0)
        return std::unexpected(IoError::last());
    } else if (errno != ENOENT) {
      return std::unexpected(IoError::last());
    }
    if (::mkdirat(dir, name.c_str(), 0777) != 0)
      return std::unexpected(IoError::last());
    return {};
  }

  std::expected<bool, IoError> put_back(int dir, const std::string& name,
                                        const Entry& entry) const {
    struct stat st {};
    const bool there = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int look_error = there ? 0 : errno;
    if (entry.kind == Kind::Folder) {
      if (auto made = real_folder(dir, name); !made)
        return std::unexpected(made.error());
      return false;
    }
    if (entry.kind == Kind::Link) {
      if (there) {
        if (S_ISDIR(st.st_mode))
          return std::unexpected(IoError::invalid_input("a folder stands where the link was"));
        if (::unlinkat(dir, name.c_str(), 0) != 0)
          return std::unexpected(IoError::last());
      } else if (look_error != ENOENT) {
        return std::unexpected(IoError::os(look_error));
      }
      if (::symlinkat(entry.target.c_str(), dir, name.c_str()) != 0)
        return std::unexpected(IoError::last());
      return true;
    }
    auto bytes = store.read(entry.digest);
    if (!bytes)
      return std::unexpected(bytes.error());
    if (there) {
      if (S_ISDIR(st.st_mode))
        return std::unexpected(IoError::invalid_input("a folder stands where the file was"));
      if (S_ISLNK(st.st_mode) && ::unlinkat(dir, name.c_str(), 0) != 0)
        return std::unexpected(IoError::last());
    }
    // Written private, given its recorded permission bits, then renamed into place.
    const std::string temp = ".corvane-restore-" + ids::uuid_text();
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
      return std::unexpected(IoError::last());
    auto failed = [&](IoError e) -> std::expected<bool, IoError> {
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(std::move(e));
    };
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return failed(IoError::last());
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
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
    if (::fchmod(fd.get(), mode) != 0)
      return failed(IoError::last());
    fd.reset();
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
      return failed(IoError::last());
    return true;
  }

  // Whether the thing at the name already is the entry.
  bool matches(int dir, const std::string& name, const Entry& entry) const {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (entry.kind == Kind::Folder)
      return S_ISDIR(st.st_mode);
    if (entry.kind == Kind::Link) {
      if (!S_ISLNK(st.st_mode))
        return false;
      char buffer[4096];
      ssize_t n = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
      return n >= 0 && std::string_view(buffer, static_cast<std::size_t>(n)) == entry.target;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size ||
        ((st.st_mode & 0111) != 0) != entry.runnable)
      return false;
    auto bytes = walk::read_at(dir, name.c_str(), entry.size, entry.size);
    return bytes && objects::of(*bytes) == entry.digest;
  }

  // Puts every ".gitignore" of the target back first; the first failure ends the restore.
  std::expected<void, CheckpointError> ignore_files(int dir, const Node& target,
                                                    const std::string& prefix) {
    for (const auto& child : target.children) {
      const std::string key = joined(prefix, child.name);
      if (child.name == ".gitignore" && !matches(dir, child.name, child.entry)) {
        auto put = put_back(dir, child.name, child.entry);
        if (!put)
          return std::unexpected(CheckpointError::ignore_file(folder / key, put.error()));
        if (*put)
          ++restored.written;
      }
      if (child.folder && has_ignore_file(*child.folder)) {
        if (auto made = real_folder(dir, child.name); !made)
          return std::unexpected(
              CheckpointError::ignore_file(folder / key / ".gitignore", made.error()));
        auto fd = sub(dir, child.name, key);
        if (!fd)
          return std::unexpected(
              CheckpointError::ignore_file(folder / key / ".gitignore", fd.error()));
        if (auto done = ignore_files(fd->get(), *child.folder, key); !done)
          return done;
      }
    }
    return {};
  }

  static bool has_ignore_file(const Node& node) {
    for (const auto& child : node.children)
      if (child.name == ".gitignore" || (child.folder && has_ignore_file(*child.folder)))
        return true;
    return false;
  }

  // Removes, contents before their folder, what the target lacks; gives whether an ignore file
  // went.
  bool removed(int dir, const Node& now, const Node* target, const std::string& prefix,
               std::set<std::string>& failures) {
    bool ignore_gone = false;
    for (auto it = now.children.rbegin(); it != now.children.rend(); ++it) {
      const Child& child = *it;
      const std::string key = joined(prefix, child.name);
      if (left_covers(key))
        continue;
      const Child* wanted = target ? target->find(child.name) : nullptr;
      if (child.entry.kind == Kind::Folder) {
        const bool stays = wanted && wanted->entry.kind == Kind::Folder;
        auto fd = sub(dir, child.name, key);
        if (!fd) {
          failures.insert(key);
          continue;
        }
        if (child.folder)
          ignore_gone |= removed(fd->get(), *child.folder, stays ? wanted->folder.get() : nullptr,
                                 key, failures);
        if (stays)
          continue;
        if (::unlinkat(dir, child.name.c_str(), AT_REMOVEDIR) != 0)
          failures.insert(key);
        else
          ++restored.removed;
        continue;
      }
      if (wanted && wanted->entry.kind == child.entry.kind)
        continue;
      if (::unlinkat(dir, child.name.c_str(), 0) != 0) {
        failures.insert(key);
        continue;
      }
      ++restored.removed;
      if (child.name == ".gitignore")
        ignore_gone = true;
    }
    return ignore_gone;
  }

  void all_kept(const Node& node, const std::string& prefix) {
    for (const auto& child : node.children) {
      const std::string key = joined(prefix, child.name);
      kept.insert(key);
      if (child.folder)
        all_kept(*child.folder, key);
    }
  }

  // Writes what differs from the target.
  void put(int dir, const Node& target, const Node* now, const std::string& prefix) {
    for (const auto& child : target.children) {
      const std::string key = joined(prefix, child.name);
      const Child* there = now ? now->find(child.name) : nullptr;
      const Entry& want = child.entry;
      if (want.kind == Kind::Folder) {
        const bool standing = there && there->entry.kind == Kind::Folder;
        if (!standing) {
          if (auto made = real_folder(dir, child.name); !made) {
            kept.insert(key);
            if (child.folder)
              all_kept(*child.folder, key);
            continue;
          }
        }
        auto fd = standing ? sub(dir, child.name, key) : [&]() -> std::expected<Fd, IoError> {
          Fd made(::openat(dir, child.name.c_str(), folder_flags));
          if (!made)
            return std::unexpected(IoError::last());
          return made;
        }();
        if (!fd) {
          kept.insert(key);
          if (child.folder)
            all_kept(*child.folder, key);
          continue;
        }
        if (child.folder)
          put(fd->get(), *child.folder, standing ? there->folder.get() : nullptr, key);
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
      auto done = put_back(dir, child.name, want);
      if (!done)
        kept.insert(key);
      else if (*done)
        ++restored.written;
    }
  }
};

} // namespace

std::expected<event::Restored, CheckpointError> Store::restore(std::uint64_t turn,
                                                               const Fence& fence) const {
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
  Fd opened(::open(folder.c_str(), folder_flags));
  if (!opened)
    return std::unexpected(CheckpointError::unreadable(folder, IoError::last()));
  owner::unix::Folder top(std::move(opened));
  auto spelling = top.kernel_spelling();
  if (!spelling)
    return std::unexpected(CheckpointError::unreadable(folder, spelling.error()));
  Path wanted = folder.lexically_normal();
  if (!wanted.has_filename())
    wanted = wanted.parent_path();
  if (*spelling != wanted)
    return std::unexpected(CheckpointError::unreadable(
        folder,
        IoError::invalid_input(fmt::format(
            "the folder is reached through a link: the system names it {}", spelling->string()))));

  Restoring restoring{*store, snapshot.left, folder, {}, {}, {}};
  if (auto ignored = restoring.ignore_files(top.fd(), *target, ""); !ignored)
    return std::unexpected(ignored.error());

  walk::Inputs inputs;
  inputs.earlier = target.get();
  inputs.earlier_taken = snapshot.taken;
  inputs.has = [&](const objects::Digest& d) { return store->has(d); };
  inputs.excluded = snapshot.excluded;
  std::shared_ptr<const Node> now;
  for (;;) {
    auto walked = walk::walk(folder, fence, inputs);
    if (!walked)
      return std::unexpected(walked.error());
    struct stat st {};
    const auto& root_id = walked->identity[""];
    if (::fstat(top.fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != root_id.first ||
        static_cast<std::uint64_t>(st.st_ino) != root_id.second)
      return std::unexpected(CheckpointError::unreadable(
          folder, IoError::invalid_data("the folder was replaced during the restore")));
    restoring.identity = std::move(walked->identity);
    std::set<std::string> failures;
    const bool again = restoring.removed(top.fd(), *walked->root, target.get(), "", failures);
    now = std::move(walked->root);
    if (again)
      continue;
    restoring.kept.insert(failures.begin(), failures.end());
    break;
  }
  restoring.put(top.fd(), *target, now.get(), "");
  restoring.restored.kept.assign(restoring.kept.begin(), restoring.kept.end());
  return std::move(restoring.restored);
}

} // namespace corvane::run::checkpoint
