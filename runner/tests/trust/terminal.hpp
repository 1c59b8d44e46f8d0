#pragma once

// A pseudo-terminal with an owner at its far side who answers the presence question as a test
// tells them to.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "trust/presence.hpp"

namespace corvane::trust::testing {

class Pty {
public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0)
      throw std::runtime_error("cannot open the pseudo-terminal");
  }
  ~Pty() {
    close_terminal();
    close_master();
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  [[nodiscard]] int master() const noexcept { return master_; }
  [[nodiscard]] int terminal() const noexcept { return terminal_; }
  void close_master() {
    if (master_ >= 0)
      ::close(master_);
    master_ = -1;
  }
  void close_terminal() {
    if (terminal_ >= 0)
      ::close(terminal_);
    terminal_ = -1;
  }
  void type(std::string_view text) const { (void)!::write(master_, text.data(), text.size()); }

  // What the terminal showed until `end` appeared, or until the wait ran out.
  [[nodiscard]] std::string shown_until(std::string_view end,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string seen;
    while (seen.find(end) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd watched{master_, POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
        break;
      char buffer[512];
      ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0)
        break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
  }

private:
  int master_ = -1;
  int terminal_ = -1;
};

inline constexpr std::string_view question_end = " and Enter, or Enter alone to decline: ";

// The code the question asks for.
inline std::string code_in(const std::string& shown) {
  auto at = shown.find("Type ");
  return at == std::string::npos ? std::string() : shown.substr(at + 5, 6);
}

// How the owner answers.
enum class Answer { Code, Empty, Wrong, Silent, HangUp, EndOfInput };

// An owner who answers the next question on the pty, on a thread of their own.
class Owner {
public:
  Owner(Pty& pty, Answer answer) : pty_(pty) {
    thread_ = std::thread([this, answer] {
      shown_ = pty_.shown_until(question_end);
      switch (answer) {
      case Answer::Code:
        pty_.type(code_in(shown_) + "\n");
        break;
      case Answer::Empty:
        pty_.type("\n");
        break;
      case Answer::Wrong:
        pty_.type("abcdefg\n");
        break;
      case Answer::Silent:
        break;
      case Answer::HangUp:
        pty_.close_master();
        break;
      case Answer::EndOfInput:
        pty_.type("\x04");
        break;
      }
    });
  }
  ~Owner() { joined(); }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // What the terminal showed before the answer.
  const std::string& joined() {
    if (thread_.joinable())
      thread_.join();
    return shown_;
  }

private:
  Pty& pty_;
  std::string shown_;
  std::thread thread_;
};

inline presence::Terminal at(const Pty& pty, int connection = -1) {
  return presence::Terminal{pty.terminal(), connection};
}

} // namespace corvane::trust::testing
