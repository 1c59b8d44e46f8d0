#pragma once

// Commands run at a pseudo-terminal of their own, as the owner runs them at theirs, and the
// owner's answer to the approval question typed there.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon_run.hpp"

namespace corvane::e2e {

enum class Answer { Code, Empty, Wrong, Interrupt, None };

struct AtTerminal {
  std::string shown; // everything the terminal showed
  int status = -1;   // the shell's last status
};

// Starts `command` in a shell on a new pseudo-terminal, its controlling one, detached from this
// test (the test may run under an engine): the terminal's master side. With `type_ahead`, an
// Enter is typed before the command starts, and taken in by the terminal first: input reaches
// the terminal's queue a while after it is written, so an Enter written after the start could
// still arrive after the question.
inline int spawned(const Machine& machine, const std::string& command, bool type_ahead = false) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  if (type_ahead) {
    (void)!::write(master, "\n", 1);
    // The terminal echoes what it took in.
    std::string echoed;
    for (int i = 0; i < 50 && echoed.find('\n') == std::string::npos; ++i) {
      pollfd one{master, POLLIN, 0};
      char buffer[64];
      if (::poll(&one, 1, 100) > 0)
        if (ssize_t n = ::read(master, buffer, sizeof buffer); n > 0)
          echoed.append(buffer, static_cast<std::size_t>(n));
    }
    if (echoed.find('\n') == std::string::npos)
      throw std::runtime_error("the terminal took no typed-ahead Enter");
  }
  std::string name = ::ptsname(master);
  std::string line = command + "; echo \"status $?\"";
  std::vector<std::string> env = machine.environment();
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    if (::fork() != 0)
      ::_exit(0);
    ::setsid();
    int terminal = ::open(name.c_str(), O_RDWR);
    if (terminal < 0)
      ::_exit(127);
    (void)::ioctl(terminal, TIOCSCTTY, 0);
    ::dup2(terminal, 0);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::waitpid(child, nullptr, 0);
  return master;
}

// Reads the terminal and answers the question on it as told, until the shell's status line;
// with `until_asked`, only until the question shows, unanswered, leaving the terminal open.
inline AtTerminal conversed(int master, Answer answer, bool until_asked = false,
                            AtTerminal out = AtTerminal{}) {
  bool answered = false;
  std::regex status_line("status (\\d+)\r?\n");
  std::regex asked("Type ([a-z]{6}) and Enter");
  auto until = std::chrono::steady_clock::now() + 30s;
  std::smatch found;
  while (std::chrono::steady_clock::now() < until) {
    pollfd one{master, POLLIN, 0};
    if (::poll(&one, 1, 200) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0)
        break;
      out.shown.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answered && std::regex_search(out.shown, found, asked)) {
      if (until_asked)
        return out;
      answered = true;
      std::string typed = answer == Answer::Code        ? found[1].str() + "\n"
                          : answer == Answer::Empty     ? "\n"
                          : answer == Answer::Wrong     ? "qqqqqq\n"
                          : answer == Answer::Interrupt ? "\x03"
                                                        : "";
      (void)!::write(master, typed.data(), typed.size());
    }
    if (std::regex_search(out.shown, found, status_line)) {
      out.status = std::stoi(found[1].str());
      break;
    }
  }
  ::close(master);
  return out;
}

// Runs `command` at a terminal of its own and answers the question on it as told.
inline AtTerminal at_terminal(const Machine& machine, const std::string& command, Answer answer,
                              bool type_ahead = false) {
  return conversed(spawned(machine, command, type_ahead), answer);
}

} // namespace corvane::e2e
