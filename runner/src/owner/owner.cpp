#include "owner/owner.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::owner {

IoError IoError::os(int code) {
  return IoError(Kind::Os, code,
                 fmt::format("{} (os error {})", std::generic_category().message(code), code));
}

IoError IoError::last() {
  return os(errno);
}

bool IoError::is_not_found() const noexcept {
  return kind_ == Kind::Os && code_ == ENOENT;
}

bool IoError::is_already_there() const noexcept {
  return kind_ == Kind::Os && code_ == EEXIST;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

} // namespace corvane::owner
