#pragma once

// Started commands awaited on the asynchronous runtime.
//
// The exit is learnt from a pidfd made readable by the kernel when the child exits, then
// collected for that one child: no SIGCHLD handler, and nothing waits for "any child", so the
// runner's other children keep their exits for their own owners.

#include <sys/types.h>

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "process/command.hpp"

namespace corvane::process {

// A child of the asynchronous runtime. Dropping it does not kill the process, which is then
// collected when it ends, as a dropped `Child` is.
class AsyncChild {
public:
  using Stream = boost::asio::posix::stream_descriptor;

  AsyncChild(Child child, std::optional<Stream> exited, std::optional<Stream> in,
             std::optional<Stream> out, std::optional<Stream> err);
  AsyncChild(AsyncChild&&) noexcept = default;
  AsyncChild& operator=(AsyncChild&&) noexcept = default;

  // The process id while the exit has not been collected.
  [[nodiscard]] std::optional<pid_t> id() const noexcept { return child_.id(); }
  // Waits for the exit and collects it; a cancelled or failed wait answers its error.
  [[nodiscard]] boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
  [[nodiscard]] std::expected<void, std::error_code> kill(int signal) {
    return child_.kill(signal);
  }
  [[nodiscard]] Child& child() noexcept { return child_; }

  // The runner's ends of piped streams (absent when the stream was not piped).
  std::optional<Stream>& stdin_pipe() noexcept { return in_; }
  std::optional<Stream>& stdout_pipe() noexcept { return out_; }
  std::optional<Stream>& stderr_pipe() noexcept { return err_; }

private:
  Child child_;
  std::optional<Stream> exited_;
  std::optional<Stream> in_, out_, err_;
};

// A command to start as a child of the asynchronous runtime.
class AsyncCommand {
public:
  explicit AsyncCommand(Command command) : command_(std::move(command)) {}
  // The command's arguments, environment, folder and streams.
  [[nodiscard]] Command& command() noexcept { return command_; }
  [[nodiscard]] std::expected<AsyncChild, std::error_code>
  spawn(const boost::asio::any_io_executor& executor);
  // Set by a launcher whose aftercare runs on after the program has exited (a box settling
  // what it stood in): ready once that is over.
  void settles_with(std::shared_future<void> over) { settled_ = std::move(over); }
  [[nodiscard]] const std::optional<std::shared_future<void>>& settled() const noexcept {
    return settled_;
  }

private:
  Command command_;
  std::optional<std::shared_future<void>> settled_;
};

// `command(program)` for the asynchronous runtime: the runner's filtered environment as of now.
[[nodiscard]] AsyncCommand async_command(std::string program);

} // namespace corvane::process
