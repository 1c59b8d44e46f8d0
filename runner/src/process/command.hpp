#pragma once

// Starting other programs without a shell.
//
// Everything a start needs (argument and environment arrays, the candidate paths of a bare
// program name, the standard streams) is prepared before `fork`; the new process then makes
// only async-signal-safe calls until `execve`. A failure in the new process travels back over a
// close-on-exec pipe, so `spawn` reports a missing program as an error, not as an exit code.
// Exits are collected only for the one child asked about: nothing here waits for "any child".
// A new process holds only its standard streams and what a step hands on: every other
// descriptor it inherited is close-on-exec before its steps run.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "owner/owner.hpp"

namespace corvane::process {

// One owned file descriptor, closed when dropped.
using Fd = owner::Fd;

// Where one standard stream of a started command comes from or goes to.
class Stdio {
public:
  enum class Kind { Inherit, Null, Piped, Descriptor };

  static Stdio inherit() { return Stdio(Kind::Inherit); }
  static Stdio null() { return Stdio(Kind::Null); }
  static Stdio piped() { return Stdio(Kind::Piped); }
  // The command gets its own copy; `fd` stays the caller's.
  static Stdio descriptor(int fd) { return Stdio(Kind::Descriptor, fd); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

private:
  explicit Stdio(Kind kind, int fd = -1) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// How a collected child ended.
class ExitStatus {
public:
  explicit ExitStatus(int raw) noexcept : raw_(raw) {}
  [[nodiscard]] int raw() const noexcept { return raw_; }
  [[nodiscard]] bool success() const noexcept { return code() == 0; }
  // The exit code of a normal exit; none when a signal ended the child.
  [[nodiscard]] std::optional<int> code() const noexcept;
  // The signal that ended the child; none after a normal exit.
  [[nodiscard]] std::optional<int> signal() const noexcept;

private:
  int raw_;
};

// A started command. Dropping it does not kill the process; a process not yet collected is then
// collected when it ends, on a thread of its own, so nobody has to wait for it and it leaves no
// zombie behind.
class Child {
public:
  Child(pid_t pid, Fd in, Fd out, Fd err) noexcept
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id while the exit has not been collected.
  [[nodiscard]] std::optional<pid_t> id() const noexcept;
  // Blocks until the child exits and collects it; a collected child answers its kept status.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();
  // Collects the exit when it has happened, without blocking.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Sends `signal` while the child has not been collected.
  [[nodiscard]] std::expected<void, std::error_code> kill(int signal);

  // The runner's ends of piped streams (invalid when the stream was not piped).
  Fd& stdin_pipe() noexcept { return in_; }
  Fd& stdout_pipe() noexcept { return out_; }
  Fd& stderr_pipe() noexcept { return err_; }

private:
  void let_go() noexcept;

  pid_t pid_; // -1 once moved from
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
};

// What `Command::output` collected.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A program to start, with its arguments, environment, folder and streams.
class Command {
public:
  // A step run in the new process just before its program is executed. It may only make
  // async-signal-safe calls (no allocation, no locks) and returns 0 or an errno value, which
  // makes the start fail with that error. Every descriptor at 3 and above is close-on-exec by
  // then; a step hands one on to the program by clearing that flag (or duplicating onto it).
  using Step = std::function<int()>;

  // `program` is a path, or a bare name looked up on the command's search path when it starts.
  // The environment starts empty: nothing reaches a command unless it is set on it.
  explicit Command(std::string program);

  Command& arg(std::string word);
  Command& args(const std::vector<std::string>& words);
  Command& env_clear();
  Command& env(std::string_view name, std::string_view value);
  Command& env_remove(std::string_view name);
  Command& current_dir(std::filesystem::path folder);
  Command& stdin_from(Stdio stdio);
  Command& stdout_to(Stdio stdio);
  Command& stderr_to(Stdio stdio);
  Command& before_exec(Step step);

  [[nodiscard]] const std::string& program() const noexcept { return program_; }
  [[nodiscard]] const std::vector<std::string>& arguments() const noexcept { return args_; }
  // The environment the command will get, as (name, value) pairs in order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>&
  environment() const noexcept {
    return env_;
  }

  [[nodiscard]] std::expected<Child, std::error_code> spawn();
  // Starts the command with standard input from /dev/null (unless set) and both output streams
  // captured, and waits for it.
  [[nodiscard]] std::expected<Output, std::error_code> output();

private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> folder_;
  Stdio in_ = Stdio::inherit(), out_ = Stdio::inherit(), err_ = Stdio::inherit();
  bool in_set_ = false;
  std::vector<Step> steps_;
};

// Reads both descriptors (a child's two output streams) until each is at its end; the first
// read or wait error ends the reading and is answered.
[[nodiscard]] std::expected<void, std::error_code> drained(int out, int err, std::string& out_into,
                                                           std::string& err_into);

// Reads until end of file or error from `fd` into `into`; answers the error, if any.
[[nodiscard]] std::expected<void, std::error_code> read_all(int fd, std::string& into);

} // namespace corvane::process
