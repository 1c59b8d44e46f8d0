#pragma once

// What the ownership-safe file layer hands back: owned descriptors and its I/O error.

#include <string>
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

} // namespace corvane::owner
