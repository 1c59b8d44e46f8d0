#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "clock/clock.hpp"
#include "home/home.hpp"
#include "lock/lock.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"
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

std::expected<owner::unix::Temporary, owner::IoError> create_private(const Path& temporary) {
  auto made = owner::unix::temporary_at(temporary);
  // Not ours (the claim says so): a crashed predecessor's leftover. Try once more.
  if (!made && made.error().is_already_there() &&
      (::unlink(temporary.c_str()) == 0 || errno == ENOENT))
    made = owner::unix::temporary_at(temporary);
  return made;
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
  auto made = create_private(temporary);
  if (!made)
    return std::unexpected(HomeError::write(target, made.error()));
  if (auto placed = owner::unix::write_whole(std::move(*made), target, bytes, 0600,
                                             owner::unix::Placing::Replace);
      !placed)
    return std::unexpected(HomeError::write(target, placed.error()));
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
std::expected<owner::Fd, owner::IoError> opened_log(const Path& file, bool create,
                                                    struct stat* seen = nullptr) {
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
  if (seen)
    *seen = st;
  return fd;
}

// Moves a full log aside as the earlier one and opens a fresh log. Writers that find it full at
// once take turns, and only the first moves it: the others find another file under its name.
std::expected<owner::Fd, owner::IoError> rotated(const Path& file, owner::Fd full,
                                                 const struct stat& held) {
  while (::flock(full.get(), LOCK_EX) != 0)
    if (errno != EINTR)
      return std::unexpected(owner::IoError::last());
  struct stat named {};
  if (::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino &&
      ::rename(file.c_str(), (file.parent_path() / earlier_log).c_str()) != 0)
    // Kept as it is: a line is not lost for a log that cannot be moved aside.
    return full;
  full.reset();
  return opened_log(file, true);
}

// A line from outside the runner may hold anything: no control character reaches the file as
// itself, so none can start an entry of its own or drive the terminal that shows the log. A
// message's own further lines are indented (a report's items), so a line break followed by two
// blanks stays one; bytes that are not UTF-8 are written as \xHH, the other controls as
// \u{hex}; a message past the limit is cut and ends in "…".
std::string log_text(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), log_message_limit));
  std::size_t at = 0;
  for (; at < message.size() && out.size() < log_message_limit;) {
    const auto c = static_cast<unsigned char>(message[at]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++at;
    } else if (c < 0x80) {
      switch (c) {
      case '\n':
        out += message.substr(at + 1, 2) == "  " ? "\n" : "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{{{:x}}}", c);
      }
      ++at;
    } else if (const auto one = text::decode_at(message, at); !one.valid) {
      out += fmt::format("\\x{:02X}", c);
      ++at;
    } else {
      if (one.point < 0xa0)
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(one.point));
      else
        out.append(message.substr(at, one.length));
      at += one.length;
    }
  }
  if (at < message.size())
    out += "…";
  return out;
}

} // namespace

void Home::log(std::string_view message) const {
  const std::string text = log_text(message);
  const std::string line = fmt::format("{} {}\n", clock::now(), text);
  auto appended = [&]() -> std::expected<void, owner::IoError> {
    const Path file = path_ / "runner.log";
    struct stat st {};
    CORVANE_TRY(fd, opened_log(file, true, &st));
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > log_limit) {
      auto fresh = rotated(file, std::move(fd), st);
      if (!fresh)
        return std::unexpected(std::move(fresh.error()));
      fd = std::move(*fresh);
    }
    // One append per line, so the lines of several writers follow each other whole.
    return owner::write_all(fd.get(), line);
  }();
  if (!appended)
    fmt::print(stderr, "corvane: cannot write the runner log ({}): {}\n",
               appended.error().message(), text);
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
