/*
 * Makes TCP sockets with direct system calls, so close-on-exec is set by the same call that
 * creates the descriptor. A guard holds each new descriptor until an Asio object has taken it
 * over, so an early return closes it. Failures come back as error codes, and the coroutines
 * suspend only while connecting or waiting for a connection.
 */
#include "cloud/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::cloud::sockets {

namespace asio = boost::asio;

namespace {

error_code last_error() {
  return {errno, boost::system::system_category()};
}

// A descriptor owned until a socket object takes it.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  void release() noexcept { fd_ = -1; }

private:
  int fd_;
};

} // namespace

std::expected<tcp::socket, error_code> opened(const asio::any_io_executor& executor, tcp protocol) {
  Descriptor fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0)
    return std::unexpected(last_error());
  tcp::socket socket(executor);
  error_code ec;
  socket.assign(protocol, fd.get(), ec);
  if (ec)
    return std::unexpected(ec);
  // The socket owns the descriptor only once assign has succeeded; without this release both would
  // close it.
  fd.release();
  return socket;
}

asio::awaitable<std::expected<tcp::endpoint, error_code>>
connected(tcp::socket& socket, std::span<const tcp::endpoint> endpoints) {
  // An empty endpoint list leaves this value untouched, so the caller gets not_found.
  error_code last = asio::error::not_found;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    socket.close(ignored);
    // An IPv6 endpoint may be followed by an IPv4 one, which needs a descriptor of another family.
    auto fresh = opened(socket.get_executor(), endpoint.protocol());
    if (!fresh) {
      last = fresh.error();
      continue;
    }
    socket = std::move(*fresh);
    auto [failed] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!failed)
      co_return endpoint;
    last = failed;
    // A cancelled wait ends the tries: the caller's deadline has passed.
    if (failed == asio::error::operation_aborted)
      break;
  }
  error_code ignored;
  socket.close(ignored);
  co_return std::unexpected(last);
}

std::expected<tcp::acceptor, error_code> listening(const asio::any_io_executor& executor,
                                                   const tcp::endpoint& at) {
  // Non-blocking, as `accepted` expects.
  Descriptor fd(
      ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (fd.get() < 0)
    return std::unexpected(last_error());
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(at.protocol(), fd.get(), ec);
  if (ec)
    return std::unexpected(ec);
  fd.release();
  // Address reuse must be set before bind to count. Each later step runs only while ec is clear,
  // so the first failure is the one returned.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(at, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(ec);
  return acceptor;
}

asio::awaitable<std::expected<tcp::socket, error_code>> accepted(tcp::acceptor& listener,
                                                                 asio::any_io_executor executor) {
  for (;;) {
    // Accepting before waiting takes an already queued connection without suspending.
    Descriptor fd(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() >= 0) {
      tcp::socket socket(std::move(executor));
      error_code ec;
      socket.assign(listener.local_endpoint(ec).protocol(), fd.get(), ec);
      if (ec)
        co_return std::unexpected(ec);
      fd.release();
      co_return socket;
    }
    // A signal, or a peer that gave up while queued, says nothing against the listener, so accept
    // is tried again at once.
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(last_error());
    // Readiness is only a hint: the loop calls accept4 again and returns here if the connection
    // has gone meanwhile.
    auto [waited] = co_await listener.async_wait(asio::socket_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (waited)
      co_return std::unexpected(waited);
  }
}

} // namespace corvane::cloud::sockets
