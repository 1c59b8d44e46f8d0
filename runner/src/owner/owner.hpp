#pragma once

// What the ownership-safe file layer hands back: owned descriptors and its I/O error; and the
// one way bytes move through a descriptor, going on after a short transfer or a signal.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::owner {

// An I/O failure: either the operating system's error of the failed call (its errno), or a
// refusal of a named kind carrying one sentence. Callers wrap it in their own module's error.
class IoError {
public:
  enum class Kind {
    Os,               // the operating system's error; `code()` holds its errno
    PermissionDenied, // a place another user could change, a link, a stranger's folder
    InvalidInput,     // a path or name the operating system cannot be handed
    InvalidData,      // something found that is not what the runner made
  };

  // The operating system's error `code` (an errno value).
  [[nodiscard]] static IoError os(int code);
  // The operating system's error now in errno.
  [[nodiscard]] static IoError last();
  [[nodiscard]] static IoError permission_denied(std::string sentence) {
    return IoError(Kind::PermissionDenied, 0, std::move(sentence));
  }
  [[nodiscard]] static IoError invalid_input(std::string sentence) {
    return IoError(Kind::InvalidInput, 0, std::move(sentence));
  }
  [[nodiscard]] static IoError invalid_data(std::string sentence) {
    return IoError(Kind::InvalidData, 0, std::move(sentence));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The errno of an `Os` error; 0 for the other kinds.
  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] bool is_not_found() const noexcept;
  [[nodiscard]] bool is_already_there() const noexcept;
  // The operating system's text ("No such file or directory (os error 2)"), or the sentence.
  [[nodiscard]] const std::string& message() const noexcept { return text_; }

private:
  IoError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  int code_;
  std::string text_;
};

// An open file descriptor, closed when the value is dropped.
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other)
      reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

private:
  int fd_ = -1;
};

// Runs `step(done)`, one system call moving bytes on from position `done`, until `size` bytes
// have moved or a call moves none (a file's end); a call a signal cut short is made again. The
// count moved, or the errno of the call that failed. It allocates nothing, so a child between
// fork and exec may use it.
template <class Step>
[[nodiscard]] std::expected<std::size_t, int> moved(std::size_t size, Step step) noexcept {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0)
      break;
    if (errno != EINTR)
      return std::unexpected(errno);
  }
  return done;
}

// `read_whole` with no bound of its own.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

// Writes all the bytes, at the descriptor's position.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// Writes all the bytes at `offset`, leaving the descriptor's position.
[[nodiscard]] std::expected<void, IoError> write_all_at(int fd, std::string_view bytes,
                                                        std::uint64_t offset);

// Reads until the `size` bytes at `into` are filled or the file ends; the count read.
[[nodiscard]] std::expected<std::size_t, IoError> read_into(int fd, void* into, std::size_t size);
// The same from `offset`, leaving the descriptor's position.
[[nodiscard]] std::expected<std::size_t, IoError> read_into_at(int fd, void* into, std::size_t size,
                                                               std::uint64_t offset);

// The bytes from the descriptor's position to the end of the file, but never more than one past
// `bound`: a text longer than `bound` tells the caller the file holds more, which the caller
// refuses in its own words. `expected` (the size a stat gave) sizes the first read; the text
// grows by what arrives and is never zeroed ahead of it.
[[nodiscard]] std::expected<std::string, IoError> read_whole(int fd, std::size_t bound,
                                                             std::size_t expected = 0);

// The file at the path (links followed), opened for reading and close-on-exec with `flags`
// besides, read as `read_whole` reads.
[[nodiscard]] std::expected<std::string, IoError> read_path(const std::filesystem::path& path,
                                                            std::size_t bound, int flags = 0);

// Copies what the descriptor `from` holds from its position to its end into `to`.
[[nodiscard]] std::expected<void, IoError> copied(int from, int to);

// The file's data (`data_only`) or data and metadata reach the device; on macOS only the full
// flush promises that.
[[nodiscard]] std::expected<void, IoError> synced(int fd, bool data_only);

} // namespace corvane::owner
