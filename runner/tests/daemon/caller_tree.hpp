#pragma once

// Two processes, the caller under a parent that carries the command name `name`, as a run's
// engine and the relays it starts stand: the daemon tells them apart by that ancestry.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::testing {

// The caller waits for a line on `go`, connects to `socket` (when one is named), sends the line
// and writes what it got back to `got`, then a NUL; it does so for every line it is given, and
// both stay until they are killed.
class CallerTree {
public:
  explicit CallerTree(const char* name, const std::filesystem::path& socket = {}) {
    int go[2], got[2], report[2];
    if (::pipe(go) != 0 || ::pipe(got) != 0 || ::pipe(report) != 0)
      throw std::runtime_error("no pipe");
    parent_ = ::fork();
    if (parent_ == 0) {
      ::prctl(PR_SET_NAME, name);
      pid_t caller = ::fork();
      if (caller == 0) {
        for (std::string line; next_line(go[0], line); line.clear()) {
          if (!socket.empty())
            probe(socket, line + "\n", got[1]);
          (void)!::write(got[1], "", 1);
        }
        for (;;)
          ::pause();
      }
      (void)!::write(report[1], &caller, sizeof caller);
      for (;;)
        ::pause();
    }
    if (::read(report[0], &caller_, sizeof caller_) != sizeof caller_)
      throw std::runtime_error("no caller");
    for (int fd : {go[0], got[1], report[0], report[1]})
      ::close(fd);
    go_ = go[1];
    got_ = got[0];
  }
  CallerTree(const CallerTree&) = delete;
  CallerTree& operator=(const CallerTree&) = delete;
  ~CallerTree() {
    ::kill(caller_, SIGKILL);
    ::kill(parent_, SIGKILL);
    ::waitpid(parent_, nullptr, 0);
    ::close(go_);
    ::close(got_);
  }

  [[nodiscard]] pid_t parent() const { return parent_; }
  [[nodiscard]] pid_t caller() const { return caller_; }
  // What the caller got back for `line` (without its newline), empty when its connection was
  // closed without an answer.
  std::string asked(const std::string& line = "x") {
    const std::string sent = line + "\n";
    (void)!::write(go_, sent.data(), sent.size());
    std::string out;
    for (char c; ::read(got_, &c, 1) == 1 && c != '\0';)
      out.push_back(c);
    return out;
  }

private:
  static bool next_line(int fd, std::string& line) {
    for (char c;;) {
      if (::read(fd, &c, 1) != 1)
        return false;
      if (c == '\n')
        return true;
      line.push_back(c);
    }
  }
  static void probe(const std::filesystem::path& socket, const std::string& line, int out) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      (void)!::write(fd, line.data(), line.size());
      char buffer[512];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        (void)!::write(out, buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t parent_ = -1;
  pid_t caller_ = -1;
  int go_ = -1;
  int got_ = -1;
};

} // namespace corvane::testing
