#include "local/served.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/unix_socket.hpp"

namespace corvane::local::unix_socket {

asio::awaitable<std::expected<Carried, LocalError>> served(home::Home home,
                                                           protocol::ServeRequest request) {
  auto path = address(home, Endpoint::Runner);
  if (!path)
    co_return std::unexpected(std::move(path.error()));
  Stream stream(co_await asio::this_coro::executor);
  auto [ec] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(path->native()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(LocalError::not_running(io_of(ec)));
  auto peer = peer_of(stream.native_handle());
  if (!peer)
    co_return std::unexpected(LocalError::socket_failed(std::move(peer.error())));
  if (peer->uid != ::geteuid())
    co_return std::unexpected(LocalError::other_user(path->string()));

  const std::string asked = request.server;
  // A braced temporary inside a co_await is destroyed twice by GCC 12: keep it named.
  protocol::Request whole{std::move(request)};
  auto wrote = co_await line::write(stream, std::move(whole));
  if (!wrote)
    co_return std::unexpected(std::move(wrote.error()));
  std::string rest;
  auto answer = co_await line::read(stream, &rest);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));

  auto accepted = line::parsed<protocol::ServedAnswer>(*answer);
  if (accepted && accepted->served == asked)
    co_return Carried{std::move(stream), std::move(rest)};
  auto refused = line::parsed<protocol::RefusedAnswer>(*answer);
  if (refused)
    co_return std::unexpected(LocalError::refused(std::move(refused->error)));
  co_return std::unexpected(std::move(refused.error()));
}

} // namespace corvane::local::unix_socket
