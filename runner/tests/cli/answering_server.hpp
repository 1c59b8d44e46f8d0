#pragma once

// A stand-in for the daemon on the runner socket: it accepts each connection, reads one request
// line and answers with the line it was given, after an optional delay, or in timed steps. Blocking
// POSIX calls on one thread, so a relay's whole round trip can be timed against it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class AnsweringServer {
public:
  // `answer` is written as given (with its line feed); none closes the connection unanswered.
  explicit AnsweringServer(const std::filesystem::path& socket, std::optional<std::string> answer)
      : path_(socket), answer_(std::move(answer)) {
    std::filesystem::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("cannot listen on " + path_.string() + ": " + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }

  AnsweringServer(const AnsweringServer&) = delete;
  AnsweringServer& operator=(const AnsweringServer&) = delete;

  ~AnsweringServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    // Wakes the blocked accept on Linux.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove(path_);
  }

  void answer_with(std::optional<std::string> answer,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    delay_ = delay;
    steps_.clear();
  }

  // Each connection is answered in steps: the step's bytes after its delay.
  struct Step {
    std::chrono::milliseconds delay;
    std::string bytes;
  };
  void answer_in(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_ = std::move(steps);
  }

  // The request lines read so far, without their line feeds.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void serve() {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      std::string line;
      char buffer[8192];
      for (;;) {
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
          break;
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.find('\n') != std::string::npos)
          break;
      }
      if (auto end = line.find('\n'); end != std::string::npos)
        line.resize(end);
      std::vector<Step> steps;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
        steps = steps_;
        if (steps.empty() && answer_)
          steps.push_back({delay_, *answer_});
        else if (steps.empty())
          steps.push_back({delay_, {}});
      }
      for (const auto& step : steps) {
        {
          std::unique_lock lock(mutex_);
          if (woken_.wait_for(lock, step.delay, [this] { return stopping_; }))
            break;
        }
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
          ssize_t wrote = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (wrote <= 0)
            break;
          rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
      }
      ::close(connection);
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::optional<std::string> answer_;
  std::chrono::milliseconds delay_{0};
  std::vector<Step> steps_;
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::condition_variable woken_;
  std::thread thread_;
};

} // namespace corvane::test
