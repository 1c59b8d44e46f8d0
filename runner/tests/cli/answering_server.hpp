#pragma once

// A stand-in for the daemon on the runner socket: it accepts each connection, reads one request
// line and answers with the line it was given, after an optional delay, or in timed steps. Blocking
// POSIX calls on one thread, so a relay's whole round trip can be timed against it. Given the
// runner home, it writes a fresh key there as a daemon does and proves each answer line with it.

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

#include "home/home.hpp"
#include "local/proof.hpp"
#include "local/protocol.hpp"
#include "json/json.hpp"

namespace corvane::test {

class AnsweringServer {
public:
  // `answer` is written as given (with its line feed); none closes the connection unanswered.
  explicit AnsweringServer(const std::filesystem::path& socket, std::optional<std::string> answer,
                           const std::optional<std::filesystem::path>& home = std::nullopt)
      : path_(socket), answer_(std::move(answer)) {
    if (home) {
      auto resolved = home::Home::resolve(*home);
      auto key = resolved ? local::proof::fresh(*resolved)
                          : std::unexpected(local::LocalError::no_answer());
      if (!key)
        throw std::runtime_error("cannot write the runner's key: " + key.error().message());
      key_ = *key;
    }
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
      const bool asked = !nonce_of(line).empty();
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
        const std::string bytes = key_ && asked && step.bytes.ends_with("}\n") &&
                                          step.bytes != local::protocol::alive_line
                                      ? local::proof::sealed(step.bytes, *key_, line)
                                      : step.bytes;
        std::string_view rest = bytes;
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

  static std::string nonce_of(const std::string& line) {
    auto value = json::parse(line);
    if (!value || !value->is_object() || !value->contains("nonce") ||
        !(*value)["nonce"].is_string())
      return {};
    return (*value)["nonce"].get<std::string>();
  }

  std::filesystem::path path_;
  std::optional<local::proof::Key> key_;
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
