/*
 * Runs a child process whose exit and pipes are awaited through Boost.Asio. `spawn` starts the
 * child, opens a pidfd for it and moves its open pipe ends into streams on the executor; `wait`
 * then suspends on the pidfd, or polls where there is none, until `try_wait` yields a status.
 */
#include "process/async.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/process.hpp"

namespace corvane::process {

namespace {

// `release` hands the descriptor over to the stream; a pipe that is not open gives none.
std::optional<AsyncChild::Stream> stream(const boost::asio::any_io_executor& executor, Fd& fd) {
  if (!fd.valid())
    return std::nullopt;
  return AsyncChild::Stream(executor, fd.release());
}

} // namespace

AsyncChild::AsyncChild(Child child, std::optional<Stream> exited, std::optional<Stream> in,
                       std::optional<Stream> out, std::optional<Stream> err)
    : child_(std::move(child)), exited_(std::move(exited)), in_(std::move(in)),
      out_(std::move(out)), err_(std::move(err)) {}

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> AsyncChild::wait() {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  for (;;) {
    // Asked first on each round, since a readable pidfd merely signals the exit and the status is
    // still to be collected; a child already gone is answered without suspending.
    auto done = child_.try_wait();
    if (!done)
      co_return std::unexpected(done.error());
    if (*done)
      co_return **done;
    if (exited_) {
      auto [error] = co_await exited_->async_wait(Stream::wait_read, as_tuple(use_awaitable));
      // Cancellation, and any failure of the wait itself, ends it: trying again would spin.
      if (error)
        co_return std::unexpected(std::error_code(error));
    } else {
      // Without a pidfd the exit is looked for on a short period.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(20));
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
  }
}

std::expected<AsyncChild, std::error_code>
AsyncCommand::spawn(const boost::asio::any_io_executor& executor) {
  auto child = command_.spawn();
  if (!child)
    return std::unexpected(child.error());
  auto pid = child->id();
  std::optional<AsyncChild::Stream> exited;
  // The child has not been waited for yet, so its pid cannot have passed to another process. A
  // failed call, as on a kernel without pidfds, is no error: `wait` polls instead.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd >= 0)
    exited.emplace(executor, pidfd);
  auto in = stream(executor, child->stdin_pipe());
  auto out = stream(executor, child->stdout_pipe());
  auto err = stream(executor, child->stderr_pipe());
  return AsyncChild(std::move(*child), std::move(exited), std::move(in), std::move(out),
                    std::move(err));
}

AsyncCommand async_command(std::string program) {
  return AsyncCommand(command(std::move(program)));
}

} // namespace corvane::process
