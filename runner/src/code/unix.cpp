#include "code/unix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "owner/unix.hpp"

namespace corvane::code::unix {

namespace {

constexpr std::string_view not_pinned = "a pinned path is absolute and holds only plain names";
constexpr std::size_t link_buffer = 4096;

bool holds_nul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

IoError nul_refused() {
  return IoError::invalid_input("a name holds a NUL byte");
}

} // namespace

EntryKind kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode))
    return EntryKind::Folder;
  if (S_ISREG(mode))
    return EntryKind::File;
  return EntryKind::Other;
}

std::expected<Folder, IoError> Folder::pinned(const Path& path) {
  if (!path.has_root_directory() || path.native().empty() || path.native().front() != '/')
    return std::unexpected(IoError::invalid_input(std::string(not_pinned)));
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!current)
    return std::unexpected(IoError::last());
  bool first = true;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (first) {
      first = false; // the root itself
      continue;
    }
    // Repeated and trailing separators give empty parts; "." is dropped as normalising does.
    if (name.empty() || name == "." || name == "/")
      continue;
    if (name == "..")
      return std::unexpected(IoError::invalid_input(std::string(not_pinned)));
    auto next = owner::unix::opened_at(current.get(), name, O_RDONLY | O_DIRECTORY, 0666);
    if (!next)
      return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return Folder(std::move(current));
}

std::expected<Fd, IoError> Folder::opened_as(std::string_view name, int flags, mode_t mode) const {
  return owner::unix::opened_at(fd_.get(), name, flags, mode);
}

std::expected<Folder, IoError> Folder::entered(std::string_view name) const {
  auto fd = opened_as(name, O_RDONLY | O_DIRECTORY, 0666);
  if (!fd)
    return std::unexpected(std::move(fd.error()));
  return Folder(std::move(*fd));
}

std::expected<Fd, IoError> Folder::file(std::string_view name) const {
  return plain_file_at(fd_.get(), name);
}

std::expected<Fd, IoError> plain_file_at(int folder, std::string_view name) {
  auto fd = owner::unix::opened_at(folder, name, O_RDONLY | O_NONBLOCK, 0666);
  if (!fd)
    return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::invalid_data("not a plain file"));
  // Reads block as usual from here; the flag only kept a pipe's open from waiting.
  if (int flags = ::fcntl(fd->get(), F_GETFL); flags >= 0)
    (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<EntryKind, IoError> Folder::kind(std::string_view name) const {
  auto st = status(name);
  if (!st)
    return std::unexpected(std::move(st.error()));
  return kind_of(st->st_mode);
}

std::expected<struct stat, IoError> Folder::status(std::string_view name) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  struct stat st {};
  if (::fstatat(fd_.get(), owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last());
  return st;
}

std::expected<Folder, IoError> Folder::made(std::string_view name) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  if (::mkdirat(fd_.get(), owned.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(IoError::last());
  return entered(name);
}

std::expected<Folder, IoError> Folder::claimed(std::string_view name) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  if (::mkdirat(fd_.get(), owned.c_str(), 0777) != 0)
    return std::unexpected(IoError::last());
  return entered(name);
}

std::expected<bool, IoError> Folder::is_at(const Path& path) const {
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0)
    return std::unexpected(IoError::last());
  Fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy)
    return std::unexpected(IoError::last());
  struct stat here {};
  if (::fstat(copy.get(), &here) != 0)
    return std::unexpected(IoError::last());
  return S_ISDIR(there.st_mode) && there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

std::expected<std::vector<std::string>, IoError> Folder::names() const {
  auto entries = owner::unix::entries_of(fd_.get());
  if (!entries)
    return std::unexpected(std::move(entries.error()));
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (auto& entry : *entries)
    out.push_back(std::move(entry.name));
  return out;
}

std::expected<Locked, IoError> Folder::locked(std::string_view name) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  Fd folder(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder)
    return std::unexpected(IoError::last());
  const std::string lock = std::string(name) + ".lock";
  auto file = owner::unix::opened_at(folder.get(), lock, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file)
    return std::unexpected(std::move(file.error()));
  return Locked(std::string(name), std::move(folder), std::move(*file));
}

std::expected<std::optional<std::string>, IoError> Folder::target(std::string_view name) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  std::array<char, link_buffer> buffer{};
  const ssize_t n = ::readlinkat(fd_.get(), owned.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINVAL)
      return std::optional<std::string>();
    return std::unexpected(IoError::last());
  }
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(IoError::invalid_data("a link names a target longer than a path"));
  return std::optional<std::string>(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::expected<void, IoError> Folder::link_into(std::string_view name,
                                               const Path& destination) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  if (::linkat(fd_.get(), owned.c_str(), AT_FDCWD, destination.c_str(), 0) == 0)
    return {};
  if (errno != EPERM && errno != EXDEV)
    return std::unexpected(IoError::last());
  auto from = file(name);
  if (!from)
    return std::unexpected(std::move(from.error()));
  struct stat st {};
  if (::fstat(from->get(), &st) != 0)
    return std::unexpected(IoError::last());
  // git reads a file's executable bit from its owner's; a copy without it would flip every
  // script's mode in a commit made from it.
  const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
  Fd to(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to)
    return std::unexpected(IoError::last());
  if (::fchmod(to.get(), mode) != 0)
    return std::unexpected(IoError::last());
  return owner::copied(from->get(), to.get());
}

std::expected<void, IoError> Folder::linked_at(std::string_view name, std::string_view text) const {
  if (holds_nul(name) || holds_nul(text))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  const std::string body(text);
  if (::symlinkat(body.c_str(), fd_.get(), owned.c_str()) != 0)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> Folder::unlinked_as(std::string_view name, int flags) const {
  if (holds_nul(name))
    return std::unexpected(nul_refused());
  const std::string owned(name);
  if (::unlinkat(fd_.get(), owned.c_str(), flags) != 0)
    return std::unexpected(IoError::last());
  return {};
}

Locked::Locked(Locked&& other) noexcept
    : target_(std::move(other.target_)), lock_(std::move(other.lock_)),
      folder_(std::move(other.folder_)), file_(std::move(other.file_)), landed_(other.landed_) {
  // The moved-from lock owns no file any more, so its drop removes nothing.
  other.landed_ = true;
}

Locked::~Locked() {
  if (!landed_ && folder_)
    (void)::unlinkat(folder_.get(), lock_.c_str(), 0);
}

std::expected<void, IoError> Locked::land(std::string_view bytes, std::optional<mode_t> mode) && {
  if (auto written = owner::write_all(file_.get(), bytes); !written)
    return std::unexpected(std::move(written.error()));
  if (mode) {
    if (::fchmod(file_.get(), *mode) != 0)
      return std::unexpected(IoError::last());
  } else {
    // The new file is made 0666 less the umask; rewriting a private file through it would leave
    // it readable by every user, where git keeps the old file's mode.
    struct stat old {};
    if (::fstatat(folder_.get(), target_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode) && ::fchmod(file_.get(), old.st_mode & 0777) != 0)
      return std::unexpected(IoError::last());
  }
  if (::renameat(folder_.get(), lock_.c_str(), folder_.get(), target_.c_str()) != 0)
    return std::unexpected(IoError::last());
  landed_ = true;
  return {};
}

void stop_group(process::AsyncChild& child) noexcept {
  const auto pid = child.id();
  if (!pid || *pid < 0 || *pid > INT_MAX)
    return;
  (void)::killpg(*pid, SIGKILL);
}

} // namespace corvane::code::unix
