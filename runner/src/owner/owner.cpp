/*
 * Moves bytes between descriptors and memory, turning each failed system call into an IoError that
 * carries its errno. The fixed-size reads and the writes go through `moved`, which absorbs short
 * transfers and signals; `all_of` then treats a short count as a failure, while `count_of` passes
 * it on as the end of the file. `read_whole` runs its own loop because its buffer grows as it
 * reads, and `copied` is built from `read_into` and `write_all`.
 */
#include "owner/owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace corvane::owner {

IoError IoError::os(int code) {
  return IoError(Kind::Os, code,
                 fmt::format("{} (os error {})", std::generic_category().message(code), code));
}

IoError IoError::last() {
  // Call this straight after the failed call: any library or system call in between may overwrite
  // errno.
  return os(errno);
}

bool IoError::is_not_found() const noexcept {
  return kind_ == Kind::Os && code_ == ENOENT;
}

bool IoError::is_already_there() const noexcept {
  return kind_ == Kind::Os && code_ == EEXIST;
}

void Fd::reset(int fd) noexcept {
  // A negative number means nothing is held, so a moved-from or released value closes nothing
  // here.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

namespace {

// A write that moved nothing of a text left to write would be made again without end.
std::expected<void, IoError> all_of(std::size_t size, std::expected<std::size_t, int> done) {
  if (!done)
    return std::unexpected(IoError::os(done.error()));
  // `moved` stops short without an error only when a call returned 0, which sets no errno, so EIO
  // stands in for one.
  if (*done < size)
    return std::unexpected(IoError::os(EIO));
  return {};
}

std::expected<std::size_t, IoError> count_of(std::expected<std::size_t, int> done) {
  if (!done)
    return std::unexpected(IoError::os(done.error()));
  return *done;
}

} // namespace

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  return all_of(bytes.size(), moved(bytes.size(), [&](std::size_t done) {
                  return ::write(fd, bytes.data() + done, bytes.size() - done);
                }));
}

std::expected<void, IoError> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return all_of(bytes.size(), moved(bytes.size(), [&](std::size_t done) {
                  // pwrite leaves the descriptor's position alone, so each further call must add
                  // `done` to the offset itself.
                  return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
                }));
}

std::expected<std::size_t, IoError> read_into(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  return count_of(
      moved(size, [&](std::size_t done) { return ::read(fd, at + done, size - done); }));
}

std::expected<std::size_t, IoError> read_into_at(int fd, void* into, std::size_t size,
                                                 std::uint64_t offset) {
  auto* at = static_cast<char*>(into);
  return count_of(moved(size, [&](std::size_t done) {
    return ::pread(fd, at + done, size - done, static_cast<off_t>(offset + done));
  }));
}

std::expected<std::string, IoError> read_whole(int fd, std::size_t bound, std::size_t expected) {
  constexpr std::size_t first_read = 4'096;
  // Up to one byte past the bound, to tell a file at the bound from a longer one.
  const std::size_t most = bound == unbounded ? unbounded : bound + 1;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    if (have >= most)
      return bytes;
    // Room doubles with what is held: with full reads, 4096 bytes, then 4096 more, then 8192.
    std::size_t room = std::max(first_read, have);
    // A file of the size expected is read whole at once, and its end by the next read.
    if (have == 0 && expected >= room)
      room = std::min(expected, most - 1) + 1;
    // With a bound of 5000, `most` is 5001: after a full first read of 4096 the next asks for 905
    // at most.
    room = std::min(room, most - have);
    ssize_t got = 0;
    bytes.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
      got = ::read(fd, data + have, room);
      // A failed read keeps the length at `have`, so a retry after a signal loses nothing and
      // repeats nothing.
      return have + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last());
    }
    if (got == 0)
      return bytes;
  }
}

std::expected<std::string, IoError> read_path(const std::filesystem::path& path, std::size_t bound,
                                              int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd)
    return std::unexpected(IoError::last());
  return read_whole(fd.get(), bound);
}

std::expected<void, IoError> copied(int from, int to) {
  char buffer[65'536];
  for (;;) {
    auto got = read_into(from, buffer, sizeof buffer);
    if (!got)
      return std::unexpected(std::move(got.error()));
    if (auto put = write_all(to, std::string_view(buffer, *got)); !put)
      return put;
    // `read_into` comes back short only at the end of the file. A file of exactly 65536 bytes
    // takes a second round, which reads 0 and writes nothing.
    if (*got < sizeof buffer)
      return {};
  }
}

std::expected<void, IoError> synced(int fd, bool data_only) {
#ifdef __APPLE__
  (void)data_only;
  // The errno check after the #endif is the body of whichever loop is compiled: a signal repeats
  // the flush, and another error ends it.
  while (::fcntl(fd, F_FULLFSYNC) != 0)
#else
  while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0)
#endif
    if (errno != EINTR)
      return std::unexpected(IoError::last());
  return {};
}

} // namespace corvane::owner
