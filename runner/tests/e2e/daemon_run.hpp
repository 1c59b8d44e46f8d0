#pragma once

// The built `corvane daemon` started on a scratch home paired with a file credential, whose
// cloud is a loopback address where nothing listens, and the small clients the tests talk to it
// with.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../local/local_fixture.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "scratch.hpp"

extern char** environ;

namespace corvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for `done` to hold, checking every 20 ms, for at most `wait`.
template <class F> bool eventually(F done, std::chrono::milliseconds wait = 5s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A scratch machine: a runtime folder, a user home and a runner home with a file credential.
class Machine {
public:
  static constexpr const char* machine_id = "mch_0123456789abcdefghjkmnpqrs";

  explicit Machine(bool paired = true) {
    fs::create_directories(scratch_ / "run");
    ::chmod((scratch_ / "run").c_str(), 0700);
    fs::create_directories(scratch_ / "user");
    ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
    home_.emplace(*home::Home::resolve(scratch_ / "home"));
    if (!home_->ensure())
      throw std::runtime_error("cannot make the home");
    if (paired) {
      home::Credential credential{machine_id, "secret-credential", "http://127.0.0.1:9"};
      if (!home_->keep_in(false, credential, home::CredentialStore::File))
        throw std::runtime_error("cannot keep the credential");
    }
  }

  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }
  [[nodiscard]] const home::Home& home() const { return *home_; }
  [[nodiscard]] fs::path socket() const { return local::runner_socket(*home_); }
  [[nodiscard]] fs::path grant_socket() const { return home_->path() / "grant.sock"; }
  [[nodiscard]] fs::path lock() const { return home_->runner_lock(); }
  [[nodiscard]] std::string log() const { return slurp(home_->path() / "runner.log"); }

  // The environment the program runs with: this machine's folders and a plain search path,
  // and ThreadSanitizer's options the tests run with, so its suppressions hold there too.
  [[nodiscard]] std::vector<std::string> environment() const {
    std::vector<std::string> out = {"XDG_RUNTIME_DIR=" + (scratch_ / "run").string(),
                                    "HOME=" + (scratch_ / "user").string(), "PATH=/usr/bin:/bin"};
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
      out.push_back(std::string("TSAN_OPTIONS=") + tsan);
    return out;
  }

private:
  testing::Scratch scratch_;
  std::optional<home::Home> home_;
};

// One started program, its standard output on a pipe and its standard error in a file.
class Program {
public:
  Program(const std::vector<std::string>& words, const std::vector<std::string>& environment,
          const fs::path& err, const std::optional<fs::path>& in = std::nullopt,
          const std::vector<std::string>& prefix = {})
      : err_(err) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> all = prefix;
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all)
      argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in)
      posix_spawn_file_actions_addopen(&actions, 0, in->c_str(), O_RDONLY, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    started_ = pid_;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (failed != 0)
      throw std::runtime_error("spawn");
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return started_; }

  // The next line of standard output, waiting at most `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto at = out_text_.find('\n'); at != std::string::npos) {
        std::string first = out_text_.substr(0, at);
        out_text_.erase(0, at + 1);
        return first;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd one{out_, POLLIN, 0};
      if (::poll(&one, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0)
        return std::nullopt;
      out_text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything left on standard output, once the program closed it.
  std::string rest() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0)
      out_text_.append(buffer, static_cast<std::size_t>(n));
    return std::exchange(out_text_, {});
  }

  void signal(int number) const {
    if (pid_ > 0)
      ::kill(pid_, number);
  }

  // The exit status (or 128 + the signal), waiting at most `wait`; none when it still runs.
  std::optional<int> exited(std::chrono::milliseconds wait = 20s) {
    int status = 0;
    bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, wait);
    if (!done)
      return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  [[nodiscard]] std::string err() const { return slurp(err_); }

private:
  pid_t pid_ = -1;     // while not collected
  pid_t started_ = -1; // as started
  int out_ = -1;
  std::string out_text_;
  fs::path err_;
};

// A copy of the built program in `folder`, which every user may run: a test that runs it as
// another user cannot count on reaching the build, which may lie below a folder closed to
// others.
inline fs::path reachable_program(const fs::path& folder) {
  const auto copy = folder / "corvane";
  fs::copy_file(CORVANE_BIN, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

// `corvane daemon` on the machine, run from `program`; `started` waits for its start-up line.
inline std::unique_ptr<Program> daemon_on(const Machine& machine,
                                          const std::vector<std::string>& options = {},
                                          const std::vector<std::string>& prefix = {},
                                          const std::string& name = "daemon",
                                          const fs::path& program = CORVANE_BIN) {
  std::vector<std::string> words = {program.string(), "daemon", "--home",
                                    machine.home().path().string()};
  words.insert(words.end(), options.begin(), options.end());
  return std::make_unique<Program>(words, machine.environment(), machine.root() / (name + ".err"),
                                   std::nullopt, prefix);
}

// A connected, blocking client socket on `path`; -1 when it cannot connect.
using local::testing::raw_connect;
inline int connected(const fs::path& path) {
  return raw_connect(path);
}

// Everything the peer sends until it closes, waiting at most `wait`; none on a time-out.
inline std::optional<std::string> received(int fd, std::chrono::milliseconds wait = 10s) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd one{fd, POLLIN, 0};
    if (::poll(&one, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request line sent on a new connection, and all the answer.
inline std::optional<std::string> asked(const fs::path& path, const std::string& line) {
  int fd = connected(path);
  if (fd < 0)
    return std::nullopt;
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  auto answer = received(fd);
  ::close(fd);
  return answer;
}

} // namespace corvane::e2e
