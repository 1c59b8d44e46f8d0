/*
 * Takes the runner lock by trying it, asking its holder to give way, then trying again until the
 * deadline. Only a busy answer ends the attempt early; any other outcome of the asking, failure
 * included, leads to the polling and is kept for the final error's wording.
 */
#include "local/alone_after.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/unix_socket.hpp"

namespace corvane::local {

namespace asio = boost::asio;

namespace {

using Asked = std::expected<protocol::GrantAnswer, LocalError>;

// What the daemon said, for the StillRunning sentence.
std::string said(const Asked& asked) {
  if (!asked)
    return asked.error().message();
  if (std::holds_alternative<protocol::GrantAnswer::Stopping>(asked->outcome))
    return "it said it was stopping";
  return "it answered " + asked->debug();
}

} // namespace

asio::awaitable<std::expected<Held, LocalError>> alone_after(home::Home home,
                                                             protocol::GrantRequest request,
                                                             std::chrono::nanoseconds wait,
                                                             asio::any_io_executor blocking) {
  // Two layers to tell apart: an error means the try itself failed, while an empty optional means
  // the lock is held elsewhere.
  auto first = hold(home);
  if (!first)
    co_return std::unexpected(std::move(first.error()));
  if (*first)
    co_return std::move(**first);

  // Set before the asking, so time spent on the answer counts: with a 10 s wait, an answer after 2
  // s leaves 8 s of polling.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Asked asked = std::unexpected(LocalError::no_answer());
  try {
    // The lambda refers to this coroutine's locals, so the asking is awaited here rather than left
    // to run on its own.
    asked = co_await asio::co_spawn(
        blocking,
        [&]() -> asio::awaitable<Asked> {
          co_return unix_socket::ask<protocol::GrantAnswer>(home, Endpoint::Grant, request, wait);
        },
        asio::use_awaitable);
  } catch (const std::exception& e) {
    // A throw becomes an ordinary failed answer, so the lock is still polled.
    asked = std::unexpected(LocalError::socket_failed(owner::IoError::invalid_data(e.what())));
  }
  if (asked) {
    if (const auto* busy = std::get_if<protocol::GrantAnswer::Busy>(&asked->outcome))
      co_return std::unexpected(LocalError::busy(busy->running));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto again = hold(home);
    if (!again)
      co_return std::unexpected(std::move(again.error()));
    if (*again)
      co_return std::move(**again);
    // Checked after the try, so the lock is tried at least once after the asking, even with no
    // time left. With a 250 ms wait and an instant answer, tries come at about 0, 100, 200 and 300
    // ms.
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    timer.expires_after(lock_poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::unexpected(LocalError::still_running(runner_socket(home), said(asked)));
}

} // namespace corvane::local
