#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "clock/clock.hpp"
#include "home/home.hpp"
#include "lock/lock.hpp"
#include "text/try.hpp"

namespace corvane::home {
namespace {

// The temporary names this process is writing at the moment. A name found on disk but not
// here was left by a crashed predecessor that had our process id; it is removed so that one
// stale file cannot fail every write of its target for this process's whole life.
class Writing {
public:
  static Writing& names() {
    static Writing writing;
    return writing;
  }
  // False when another thread of this process writes the name now.
  bool claim(const std::string& name) {
    auto held = lock::hold(mutex_);
    return names_.insert(name).second;
  }
  void drop(const std::string& name) {
    auto held = lock::hold(mutex_);
    names_.erase(name);
  }

private:
  std::mutex mutex_;
  std::set<std::string> names_;
};

class Claim {
public:
  explicit Claim(std::string name) : name_(std::move(name)), held_(Writing::names().claim(name_)) {}
  ~Claim() {
    if (held_)
      Writing::names().drop(name_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

private:
  std::string name_;
  bool held_;
};

std::expected<void, owner::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(owner::IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<owner::Fd, owner::IoError> create_private(const Path& temporary) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  owner::Fd fd(::open(temporary.c_str(), flags, 0600));
  if (!fd && errno == EEXIST) {
    // Not ours (the claim says so): a crashed predecessor's leftover. Try once more.
    if (::unlink(temporary.c_str()) == 0 || errno == ENOENT)
      fd = owner::Fd(::open(temporary.c_str(), flags, 0600));
    else
      errno = EEXIST;
  }
  if (!fd)
    return std::unexpected(owner::IoError::last());
  return fd;
}

// Writes, flushes and renames into place; the caller removes the temporary file on failure.
std::expected<void, owner::IoError> put_in_place(owner::Fd fd, const Path& temporary,
                                                 const Path& target, std::string_view bytes) {
  // The umask must not weaken the mode, nor leave it wider.
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(owner::IoError::last());
  if (auto written = write_all(fd.get(), bytes); !written)
    return written;
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR)
      return std::unexpected(owner::IoError::last());
  if (::close(fd.release()) != 0)
    return std::unexpected(owner::IoError::last());
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(owner::IoError::last());
  return {};
}

} // namespace

Path temporary_of(const Path& target) {
  std::string name = target.filename().native();
  // The extension follows the last dot; a leading dot does not start one.
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    name.resize(dot);
  return target.parent_path() / fmt::format("{}.tmp-{}", name, ::getpid());
}

std::expected<void, HomeError> write_private(const Path& target, std::string_view bytes) {
  if (target.native().find('\0') != std::string::npos)
    return std::unexpected(
        HomeError::write(target, owner::IoError::invalid_input(fmt::format(
                                     "{}: the path holds a NUL byte", target.string()))));
  Path temporary = temporary_of(target);
  Claim claim(temporary.native());
  // Two writes of one target at once in one process meet on one name; the second fails.
  if (!claim.held())
    return std::unexpected(HomeError::write(target, owner::IoError::os(EEXIST)));
  auto fd = create_private(temporary);
  if (!fd)
    return std::unexpected(HomeError::write(target, fd.error()));
  if (auto placed = put_in_place(std::move(*fd), temporary, target, bytes); !placed) {
    ::unlink(temporary.c_str());
    return std::unexpected(HomeError::write(target, placed.error()));
  }
  return {};
}

std::expected<bool, HomeError> forget(const Path& path) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(
        HomeError::write(path, owner::IoError::invalid_input(
                                   fmt::format("{}: the path holds a NUL byte", path.string()))));
  if (::unlink(path.c_str()) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(HomeError::write(path, owner::IoError::last()));
}

namespace {

// The runner log opened for one append, made when `create` is set and it is missing. No link
// is followed and no pipe planted in its place is waited on; the home is not made.
std::expected<owner::Fd, owner::IoError> opened_log(const Path& file, bool create) {
  const int flags =
      O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  owner::Fd fd(::open(file.c_str(), flags, 0600));
  auto not_a_file = [&] {
    return std::unexpected(
        owner::IoError::invalid_data(fmt::format("{} is not a regular file", file.string())));
  };
  if (!fd) {
    if (errno == ELOOP)
      return std::unexpected(owner::IoError::invalid_data(
          fmt::format("{} is a link, and the runner log follows none", file.string())));
    // A pipe nobody reads, or a device that is not there.
    if (errno == ENXIO)
      return not_a_file();
    return std::unexpected(owner::IoError::last());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(owner::IoError::last());
  if (!S_ISREG(st.st_mode))
    return not_a_file();
  return fd;
}

} // namespace

void Home::log(std::string_view message) const {
  std::string line = fmt::format("{} {}\n", clock::now(), message);
  auto appended = [&]() -> std::expected<void, owner::IoError> {
    CORVANE_TRY(fd, opened_log(path_ / "runner.log", true));
    // One append per line, so the lines of several writers follow each other whole.
    return write_all(fd.get(), line);
  }();
  if (!appended)
    fmt::print(stderr, "corvane: cannot write the runner log ({}): {}\n",
               appended.error().message(), message);
}

std::optional<std::string> Home::log_trouble() const {
  auto opened = opened_log(path_ / "runner.log", false);
  if (opened)
    return std::nullopt;
  if (!opened.error().is_not_found())
    return opened.error().message();
  // A missing log is made by the first line, in a home that is there.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fmt::format("the home folder {} is not there", path_.string());
  return std::nullopt;
}

} // namespace corvane::home
