/*
 * Connects to the runner socket, sends one serve request and turns the answer line into either the
 * live connection or an error. Each step runs only if the one before it succeeded, and an early
 * return drops the stream.
 */
#include "local/served.hpp"

#include <unistd.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/unix_socket.hpp"

namespace corvane::local::unix_socket {

using namespace asio::experimental::awaitable_operators;

// The arguments are taken by value, so they live in the coroutine's frame across its suspensions.
asio::awaitable<std::expected<Carried, LocalError>>
served(home::Home home, protocol::ServeRequest request, std::chrono::nanoseconds deadline) {
  auto path = address(home, Endpoint::Runner);
  if (!path)
    co_return std::unexpected(std::move(path.error()));
  auto executor = co_await asio::this_coro::executor;
  auto opened = closing_stream(executor);
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  Stream stream = std::move(*opened);
  auto [ec] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(path->native()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(LocalError::not_running(io_of(ec)));
  // Checked before anything is written, so the request goes only to a process of the same user.
  if (auto peer = same_user(stream.native_handle(), &*path); !peer)
    co_return std::unexpected(std::move(peer.error()));

  // Copied now because `request` is moved from below, and the answer is compared with it.
  const std::string asked = request.server;
  // A braced temporary inside a co_await is destroyed twice by GCC 12: keep it named.
  protocol::Request whole{std::move(request)};
  auto wrote = co_await line::write(stream, std::move(whole));
  if (!wrote)
    co_return std::unexpected(std::move(wrote.error()));
  // A read may run past the answer's line feed; those bytes already belong to the relayed traffic
  // and must travel with the stream.
  std::string rest;
  // A daemon that never answers must not hold the gateway for ever; a box start takes far less.
  asio::steady_timer timer(executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(deadline));
  // Whichever finishes first cancels the other: index 0 is the line, index 1 the timer.
  auto first =
      co_await (line::read(stream, &rest) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(LocalError::no_answer());
  auto answer = std::move(std::get<0>(first));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));

  auto accepted = line::parsed<protocol::ServedAnswer>(*answer);
  // An acceptance naming another server falls through, and the failed reading as a refusal becomes
  // the error.
  if (accepted && accepted->served == asked)
    co_return Carried{std::move(stream), std::move(rest)};
  auto refused = line::parsed<protocol::RefusedAnswer>(*answer);
  if (refused)
    co_return std::unexpected(LocalError::refused(std::move(refused->error)));
  co_return std::unexpected(std::move(refused.error()));
}

} // namespace corvane::local::unix_socket
