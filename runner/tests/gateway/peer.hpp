#pragma once

// The engine's end of an MCP line connection, blocking: writes lines, reads JSON answers.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::gateway::testing {

class LinePeer {
public:
  explicit LinePeer(int fd) : fd_(fd) {}
  ~LinePeer() { ::close(fd_); }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0)
        throw std::runtime_error("the peer's write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_writing() { ::shutdown(fd_, SHUT_WR); }

  // The next JSON line, or none at the end of the stream; throws after `wait_ms` of silence.
  std::optional<json::Value> next_or_end(int wait_ms = 10'000) {
    auto line = text_or_end(wait_ms);
    if (!line)
      return std::nullopt;
    return json::Value::parse(*line);
  }
  // The same line as its bytes, without its newline.
  std::optional<std::string> text_or_end(int wait_ms = 10'000) {
    for (;;) {
      if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready != 1)
        throw std::runtime_error("no line came in time");
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether no line is in hand and nothing arrives within `wait_ms`.
  bool quiet(int wait_ms) {
    if (buffer_.find('\n') != std::string::npos)
      return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 0;
  }
  json::Value next(int wait_ms = 10'000) {
    auto line = next_or_end(wait_ms);
    if (!line)
      throw std::runtime_error("the stream ended");
    return *line;
  }

private:
  int fd_;
  std::string buffer_;
};

} // namespace corvane::gateway::testing
