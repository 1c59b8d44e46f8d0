#include "owner/unix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "owner/unix/disk.hpp"
#include "text/try.hpp"

namespace corvane::owner::unix {
namespace {

constexpr mode_t group_or_other_write = 0022;
constexpr std::size_t account_buffer = 16 * 1024;

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::expected<const char*, IoError> c_path(const Path& path) {
  if (holds_nul(path.native()))
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}: the path holds a NUL byte", path.string())));
  return path.c_str();
}

std::expected<struct stat, IoError> status_of(const Path& path, bool follow) {
  CORVANE_TRY(name, c_path(path));
  struct stat st {};
  int rc = follow ? ::stat(name, &st) : ::lstat(name, &st);
  if (rc != 0)
    return std::unexpected(IoError::last());
  return st;
}

// The folder above `path` in the spelling given: "/a/b" -> "/a" -> "/", and "a/b" -> "a" -> "".
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return {};
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

// Every folder above the path, nearest first, ending with "/" or (for a relative path) "".
std::vector<std::string> folders_above(std::string_view path) {
  std::vector<std::string> out;
  std::string current(path);
  while (current != "/" && !current.empty()) {
    current = parent_of(current);
    out.push_back(current);
  }
  return out;
}

// An absolute path with no "." or ".." among its names and no slash at its end, which would
// have the system follow a link in the last place.
bool spelled_plainly(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/'))
    return false;
  for (std::size_t at = 0; at < path.size();) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos)
      end = path.size();
    auto name = path.substr(at, end - at);
    if (name == "." || name == "..")
      return false;
    at = end + 1;
  }
  return true;
}

// The path itself, then every folder above it.
std::vector<std::string> path_and_above(std::string_view path) {
  std::vector<std::string> out{std::string(path)};
  for (auto& above : folders_above(path))
    out.push_back(std::move(above));
  return out;
}

// The uid files of an unmapped owner read as, when this process runs in a user namespace that
// leaves root unmapped (a box's): there root's own folders (/, /var/tmp, /run) read as that uid,
// and count as root's. None outside such a namespace.
std::optional<uid_t> unmapped_root_uid() {
  static const std::optional<uid_t> uid = []() -> std::optional<uid_t> {
    std::ifstream map("/proc/self/uid_map");
    std::string line;
    bool root_mapped = false;
    bool any = false;
    while (std::getline(map, line)) {
      std::istringstream fields(line);
      unsigned long inside = 0, outside = 0, count = 0;
      if (!(fields >> inside >> outside >> count))
        continue;
      any = true;
      if (inside == 0 && count > 0)
        root_mapped = true;
    }
    if (!any || root_mapped)
      return std::nullopt;
    std::ifstream overflow("/proc/sys/kernel/overflowuid");
    unsigned long value = 65534;
    if (!(overflow >> value))
      value = 65534;
    return static_cast<uid_t>(value);
  }();
  return uid;
}

// The owner rule shared by `held_above` and `held_from_others`. The namespace is read only for a
// file that is neither ours, unwritable by others, nor root's by its number, which outside a box
// is rare: the hook path's relay reads no more than it needs.
bool held_by_us_or_root(const struct stat& st) {
  const uid_t me = ::geteuid();
  const bool unwritable = (st.st_mode & group_or_other_write) == 0;
  auto root = [&] {
    if (st.st_uid == 0)
      return true;
    const auto unmapped = unmapped_root_uid();
    return unmapped && st.st_uid == *unmapped;
  };
  if (S_ISLNK(st.st_mode))
    return st.st_uid == me || root();
  if (st.st_uid == me && unwritable)
    return true;
  if (root())
    return unwritable || (st.st_mode & S_ISVTX);
  return false;
}

std::expected<Path, IoError> real_spelling(const Path& path) {
  CORVANE_TRY(name, c_path(path));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(name, nullptr), &std::free);
  if (!real)
    return std::unexpected(IoError::last());
  return Path(real.get());
}

std::expected<Fd, IoError> open_base(const Path& base) {
  CORVANE_TRY(name, c_path(base));
  Fd fd(::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(IoError::last());
  return fd;
}

// Opens each folder name in turn beneath the open base, making it first when `make` is set.
std::expected<Fd, IoError> descend(Fd current, const std::vector<std::string>& names, bool make) {
  for (const auto& name : names) {
    if (make && ::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(IoError::last());
    CORVANE_TRY(next, opened_at(current.get(), name, O_RDONLY | O_DIRECTORY));
    current = std::move(next);
  }
  return current;
}

std::expected<Fd, IoError> lock_file(const Path& path) {
  CORVANE_TRY(name, c_path(path));
  // A link planted at the name would lead the lock onto a file of the planter's choosing; the
  // folders above may be links.
  Fd fd(::open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(IoError::last());
  return fd;
}

// What a place that is not a folder is, as a message names it.
std::string_view kind_shown(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFLNK:
    return "a link";
  case S_IFREG:
    return "a file";
  case S_IFSOCK:
    return "a socket";
  case S_IFIFO:
    return "a named pipe";
  case S_IFCHR:
  case S_IFBLK:
    return "a device";
  default:
    return "no folder";
  }
}

// Makes the path and every missing folder above it, nearest the root first.
std::expected<void, IoError> make_folders(const Path& path) {
  std::vector<std::string> missing;
  for (const auto& place : path_and_above(path.native())) {
    if (place.empty())
      break;
    struct stat st {};
    if (::lstat(place.c_str(), &st) == 0)
      break;
    if (errno != ENOENT)
      break; // left for the checks below to report
    missing.push_back(place);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(IoError::last());
  return {};
}

} // namespace

std::expected<void, IoError> folder(const Path& path) {
  CORVANE_TRY(given, c_path(path));
  // A trailing slash would make the system follow a final link; judge the name itself.
  std::string_view trimmed(given);
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  const std::string own_name(trimmed);
  const char* name = own_name.c_str();
  // Named by what stands there, so the owner sees what to move away.
  auto is_not_folder = [&](mode_t mode) {
    return IoError::permission_denied(
        fmt::format("{} is {}, not a folder Corvane made", path.string(), kind_shown(mode)));
  };
  if (auto made = make_folders(path); !made)
    return made;
  CORVANE_TRY(own, status_of(own_name, false));
  if (!S_ISDIR(own.st_mode))
    return std::unexpected(is_not_folder(own.st_mode));
  Fd fd(::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Swapped since it was looked at.
    if (errno == ELOOP || errno == ENOTDIR) {
      auto now = status_of(own_name, false);
      return std::unexpected(is_not_folder(now ? now->st_mode : S_IFLNK));
    }
    return std::unexpected(IoError::last());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(IoError::permission_denied(
        fmt::format("{} is not a folder this user owns", path.string())));
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(IoError::last());
  fd.reset();
  return held_above(path);
}

std::expected<void, IoError> owned_within(const Path& path) {
  CORVANE_TRY(base, open_base(path));
  Folder folder(std::move(base));
  CORVANE_TRY(listing, folder.entries());
  for (const auto& entry : listing) {
    struct stat st {};
    if (::fstatat(folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue; // gone since the listing
      return std::unexpected(IoError::last());
    }
    if (st.st_uid != ::geteuid())
      return std::unexpected(IoError::permission_denied(
          fmt::format("{} belongs to another user, so Corvane keeps nothing in {} until it is "
                      "removed",
                      (path / entry.name).string(), path.string())));
  }
  return {};
}

std::expected<void, IoError> held_above(const Path& path) {
  // Fails naming the first folder above `spelling` that another user can change; `linked` is
  // set when one of them is a link.
  auto walked = [&](std::string_view spelling, bool& linked) -> std::expected<void, IoError> {
    for (const auto& place : folders_above(spelling)) {
      if (place.empty())
        continue;
      CORVANE_TRY(st, status_of(place, false));
      if (!held_by_us_or_root(st))
        return std::unexpected(IoError::permission_denied(fmt::format(
            "{} holds {} and another user can change it, so Corvane keeps nothing there", place,
            path.string())));
      linked = linked || S_ISLNK(st.st_mode);
    }
    return {};
  };
  // An absolute spelling without "." or ".." in which nothing is a link is already the real
  // spelling: one walk over it then does, without asking the system to spell it again.
  CORVANE_TRY(own, status_of(path, false));
  bool respell = S_ISLNK(own.st_mode) || !spelled_plainly(path.native());
  if (auto given = walked(path.native(), respell); !given)
    return given;
  if (!respell)
    return {};
  CORVANE_TRY(real, real_spelling(path));
  bool ignored = false;
  return walked(real.native(), ignored);
}

std::expected<Path, IoError> held_by_root(const Path& path) {
  for (const auto& place : path_and_above(path.native())) {
    if (place.empty())
      continue;
    CORVANE_TRY(st, status_of(place, false));
    if (st.st_uid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & group_or_other_write)))
      return std::unexpected(IoError::permission_denied(
          fmt::format("{} can be changed by a user other than root", place)));
  }
  return changed_only_by(path, 0);
}

std::expected<Path, IoError> changed_only_by(const Path& path, uid_t user) {
  CORVANE_TRY(real, real_spelling(path));
  CORVANE_TRY(st, status_of(real, true));
  auto refused = [&](std::string_view place) {
    return IoError::permission_denied(
        fmt::format("{} can be changed by a user other than {}", place, user));
  };
  if (!S_ISREG(st.st_mode) || st.st_uid != user || (st.st_mode & group_or_other_write))
    return std::unexpected(refused(real.native()));
  for (const auto& place : folders_above(real.native())) {
    CORVANE_TRY(above, status_of(place, true));
    bool unshared = (above.st_mode & group_or_other_write) == 0;
    bool passes =
        S_ISDIR(above.st_mode) && ((above.st_uid == 0 && (unshared || (above.st_mode & S_ISVTX))) ||
                                   (user != 0 && above.st_uid == user && unshared));
    if (!passes)
      return std::unexpected(refused(place));
  }
  return real;
}

bool held_from_others(const Path& path) {
  if (holds_nul(path.native()))
    return false;
  for (const auto& place : path_and_above(path.native())) {
    struct stat st {};
    if (place.empty() || ::lstat(place.c_str(), &st) != 0)
      return false;
    if (!S_ISDIR(st.st_mode) || !held_by_us_or_root(st))
      return false;
  }
  return true;
}

bool link_held(const Path& path) {
  auto st = status_of(path, false);
  return st && S_ISLNK(st->st_mode) && (st->st_uid == 0 || st->st_uid == ::geteuid());
}

bool within(const Path& path, const Path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty())
      continue;
    if (p == path.end() || *p != part)
      return false;
    ++p;
  }
  return true;
}

std::expected<Beneath, IoError> beneath(const Path& relative) {
  std::string_view text = relative.native();
  if (holds_nul(text))
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}: the path holds a NUL byte", relative.string())));
  auto escapes = [&] {
    return IoError::invalid_input(
        fmt::format("{} does not stay beneath its root", relative.string()));
  };
  if (text.starts_with('/'))
    return std::unexpected(escapes());
  std::vector<std::string> names;
  bool first = true;
  while (!text.empty()) {
    auto slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    if (part.empty())
      continue;
    if (part == "..")
      return std::unexpected(escapes());
    if (part == ".") {
      if (first)
        return std::unexpected(escapes());
      continue;
    }
    first = false;
    names.emplace_back(part);
  }
  if (names.empty())
    return std::unexpected(IoError::invalid_input("an empty name is beneath no root"));
  Beneath out;
  out.name = std::move(names.back());
  names.pop_back();
  out.folders = std::move(names);
  return out;
}

std::expected<Fd, IoError> opened_at(int folder, std::string_view name, int flags, mode_t mode) {
  if (holds_nul(name))
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}: the name holds a NUL byte", name)));
  std::string owned(name);
  Fd fd(::openat(folder, owned.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd)
    return std::unexpected(IoError::last());
  return fd;
}

std::expected<Folder, IoError> laid(const Path& base, const Path& relative) {
  CORVANE_TRY(split, beneath(relative));
  split.folders.push_back(split.name);
  CORVANE_TRY(root, open_base(base));
  CORVANE_TRY(deepest, descend(std::move(root), split.folders, true));
  struct stat st {};
  if (::fstat(deepest.get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        IoError::permission_denied(fmt::format("{} is not this user's", relative.string())));
  return Folder(std::move(deepest));
}

std::expected<Fd, IoError> made_beneath(const Path& base, const Path& relative) {
  CORVANE_TRY(split, beneath(relative));
  CORVANE_TRY(root, open_base(base));
  CORVANE_TRY(deepest, descend(std::move(root), split.folders, true));
  return opened_at(deepest.get(), split.name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK);
}

std::expected<Fd, IoError> opened_beneath(const Path& base, const Path& relative) {
  CORVANE_TRY(split, beneath(relative));
  CORVANE_TRY(root, open_base(base));
  CORVANE_TRY(deepest, descend(std::move(root), split.folders, false));
  // Without blocking, so that a named pipe planted at the name cannot stall the caller.
  CORVANE_TRY(file, opened_at(deepest.get(), split.name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected(
        IoError::invalid_data(fmt::format("{} is not a file of one name", relative.string())));
  return file;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Lock::~Lock() {
  unlock();
}

void Lock::unlock() noexcept {
  if (fd_)
    ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {

// Whether the path still names the file the descriptor holds. A holder that released the lock
// removed its file first, so a file that lost its name is a lock nobody else respects.
bool still_named(const Path& path, int fd) {
  struct stat named {
  }, held{};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

} // namespace

// Each release lets a taker try once more; a file that never stays named past this many tries
// is not a lock anyone can hold.
constexpr int lock_tries = 64;

std::expected<std::optional<Lock>, IoError> exclusive(const Path& path) {
  for (int tries = 0; tries < lock_tries; ++tries) {
    CORVANE_TRY(fd, lock_file(path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return std::optional<Lock>{};
      return std::unexpected(IoError::last());
    }
    Lock lock(std::move(fd));
    if (still_named(path, lock.fd()))
      return std::optional<Lock>(std::move(lock));
    // Released meanwhile: the lock under the name now is a fresh file's, and may be free.
  }
  return std::optional<Lock>{};
}

std::expected<Lock, IoError> waited(const Path& path) {
  for (int tries = 0; tries < lock_tries; ++tries) {
    CORVANE_TRY(fd, lock_file(path));
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR)
        return std::unexpected(IoError::last());
    Lock lock(std::move(fd));
    if (still_named(path, lock.fd()))
      return lock;
    // The holder released it and removed the file we waited on; wait on the one named now.
  }
  return std::unexpected(
      IoError::invalid_data(fmt::format("{} was replaced each time it was locked", path.string())));
}

void release(const Path& path, Lock lock) {
  if (!holds_nul(path.native()))
    ::unlink(path.c_str());
  // The file is gone before the lock is let go, so a waiter on the old file sees it replaced.
  { Lock gone = std::move(lock); }
}

std::expected<void, IoError> named_pipe(const Path& path) {
  CORVANE_TRY(name, c_path(path));
  if (::mkfifo(name, 0600) != 0)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<std::optional<Fd>, IoError> pipe_writer(const Path& path) {
  CORVANE_TRY(name, c_path(path));
  Fd fd(::open(name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENXIO)
      return std::optional<Fd>{};
    return std::unexpected(IoError::last());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (!S_ISFIFO(st.st_mode))
    return std::unexpected(IoError::permission_denied(
        fmt::format("{} is no longer the pipe Corvane made", path.string())));
  return std::optional<Fd>(std::move(fd));
}

std::expected<void, IoError> pipe_closed(const Path& path) {
  CORVANE_TRY(name, c_path(path));
  // Opening both ends releases a reader blocked opening the pipe; it then reads the end.
  Fd both(::open(name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int removed = ::unlink(name);
  int error = errno;
  both.reset();
  if (removed != 0)
    return std::unexpected(IoError::os(error));
  return {};
}

std::expected<Temporary, IoError> temporary_at(Path path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(IoError::last());
  return Temporary{std::move(path), std::move(fd)};
}

namespace {

// Writes, flushes and puts in place; the caller removes the temporary file on failure.
std::expected<void, IoError> placed(Temporary& temporary, const Path& target,
                                    std::string_view bytes, mode_t mode, Placing placing,
                                    const Ready& ready) {
  if (auto written = write_all(temporary.fd.get(), bytes); !written)
    return written;
  // Given its mode once whole, so no one else reads a part on the way; the umask must not
  // change the mode either way.
  if (::fchmod(temporary.fd.get(), mode) != 0)
    return std::unexpected(IoError::last());
  if (auto flushed = synced(temporary.fd.get(), true); !flushed)
    return flushed;
  if (::close(temporary.fd.release()) != 0)
    return std::unexpected(IoError::last());
  if (ready)
    if (auto go = ready(); !go)
      return go;
  // A link refuses a name that is taken, where a rename would replace it.
  const int rc = placing == Placing::Replace ? ::rename(temporary.path.c_str(), target.c_str())
                                             : ::link(temporary.path.c_str(), target.c_str());
  if (rc != 0)
    return std::unexpected(IoError::last());
  return {};
}

} // namespace

std::expected<void, IoError> write_whole(Temporary temporary, const Path& target,
                                         std::string_view bytes, mode_t mode, Placing placing,
                                         const Ready& ready) {
  auto put = placed(temporary, target, bytes, mode, placing, ready);
  // A rename took the temporary name with it; a link left it behind.
  if (!put || placing == Placing::New)
    ::unlink(temporary.path.c_str());
  if (!put)
    return put;
  // The new name is lost on a crash until the folder reaches the device too.
  const Path folder = target.parent_path();
  Fd held(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held)
    return std::unexpected(IoError::last());
  return synced(held.get(), false);
}

std::optional<Path> account_home() {
  std::array<char, account_buffer> buffer{};
  struct passwd record {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  if (!found->pw_name || !*found->pw_name || !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return Path(found->pw_dir);
}

std::optional<Identity> place_identity(const Path& path) {
  auto st = status_of(path, true);
  if (!st)
    return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

// --- open folders ----------------------------------------------------------------------------

namespace {

constexpr std::size_t link_buffer = 4096;
constexpr std::size_t kernel_path_buffer = 1024;

std::expected<std::string, IoError> plain_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}: the name holds a NUL byte", name)));
  return std::string(name);
}

struct CloseListing {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode))
    return EntryKind::Link;
  if (S_ISREG(mode))
    return EntryKind::File;
  if (S_ISDIR(mode))
    return EntryKind::Folder;
  return EntryKind::Other;
}

} // namespace

std::expected<std::vector<Entry>, IoError> Folder::entries() const {
  return entries_of(fd_.get());
}

std::expected<std::vector<Entry>, IoError> entries_of(int folder) {
  // A duplicate keeps the folder itself open and unconsumed.
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return std::unexpected(IoError::last());
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(copy));
  if (!listing) {
    int error = errno;
    ::close(copy);
    return std::unexpected(IoError::os(error));
  }
  ::rewinddir(listing.get());
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0)
        return std::unexpected(IoError::last());
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    std::optional<EntryKind> kind;
    switch (entry->d_type) {
    case DT_DIR:
      kind = EntryKind::Folder;
      break;
    case DT_REG:
      kind = EntryKind::File;
      break;
    case DT_LNK:
      kind = EntryKind::Link;
      break;
    case DT_UNKNOWN:
      break;
    default:
      kind = EntryKind::Other;
    }
    out.push_back(Entry{std::string(name), static_cast<std::uint64_t>(entry->d_ino), kind});
  }
  return out;
}

std::expected<Looked, IoError> Folder::looked(std::string_view name) const {
  CORVANE_TRY(owned, plain_name(name));
  struct stat st {};
  if (::fstatat(fd_.get(), owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last());
  return Looked{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                kind_of(st.st_mode)};
}

std::expected<std::string, IoError> Folder::link_of(std::string_view name) const {
  CORVANE_TRY(owned, plain_name(name));
  std::array<char, link_buffer> buffer{};
  ssize_t n = ::readlinkat(fd_.get(), owned.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(IoError::invalid_data("a link longer than any path this system names"));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::expected<void, IoError> Folder::linked(std::string_view name, std::string_view target) const {
  CORVANE_TRY(owned, plain_name(name));
  CORVANE_TRY(to, plain_name(target));
  if (::symlinkat(to.c_str(), fd_.get(), owned.c_str()) != 0 && errno != EEXIST)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> Folder::unlinked_links() const {
  CORVANE_TRY(listing, entries());
  for (const auto& entry : listing) {
    EntryKind kind;
    if (entry.kind) {
      kind = *entry.kind;
    } else {
      CORVANE_TRY(found, looked(entry.name));
      kind = found.kind;
    }
    if (kind == EntryKind::Link && ::unlinkat(fd_.get(), entry.name.c_str(), 0) != 0)
      return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<Path, IoError> kernel_spelling(int fd) {
  std::array<char, kernel_path_buffer> buffer{};
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(IoError::invalid_data(
        fmt::format("the kernel's path of an open place runs past {} bytes", buffer.size())));
  return Path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::expected<Path, IoError> Folder::kernel_spelling() const {
  return unix::kernel_spelling(fd_.get());
}

std::optional<std::string> Folder::weakness() const {
  struct statfs stats {};
  if (::fstatfs(fd_.get(), &stats) != 0)
    return "a disk whose kind Corvane cannot read";
  return disk::trust_of(stats).weak;
}

} // namespace corvane::owner::unix
