/*
 * Opens local stream sockets and moves lines over them, with failures turned into LocalError. Both
 * readers feed a Cut, whose room() sets how much the next receive may take and ends the loop at
 * zero. read_ready() leaves the cut with its caller to go on later, while read() waits for the
 * line and closes the cut through finished().
 */
#include "local/stream.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::local {

std::expected<Stream, LocalError> closing_stream(const asio::any_io_executor& executor) {
  owner::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  Stream stream(executor);
  boost::system::error_code ec;
  // `fd` stays the owner until this succeeds and is released only then, so the descriptor has one
  // owner on either path.
  stream.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec)
    return std::unexpected(LocalError::socket_failed(io_of(ec)));
  (void)fd.release();
  return stream;
}

owner::IoError io_of(const boost::system::error_code& ec) {
  // Only these categories carry errno numbers. Asio's own errors, such as end of file, number
  // differently and would be misread, so their text is kept instead.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return owner::IoError::os(ec.value());
  return owner::IoError::invalid_data(ec.message());
}

} // namespace corvane::local

namespace corvane::local::line {

std::expected<bool, LocalError> read_ready(Stream& stream, Cut& cut) {
  std::array<char, buffer_size> buffer;
  while (std::size_t room = cut.room()) {
    // MSG_DONTWAIT keeps this one call from blocking, whatever mode the socket is in.
    ssize_t n = ::recv(stream.native_handle(), buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      cut.took({buffer.data(), static_cast<std::size_t>(n)});
      continue;
    }
    if (n == 0)
      return true;
    if (errno == EINTR)
      continue;
    // Nothing more for now; what was taken stays in `cut`, so a later call goes on from there.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  }
  return true;
}

std::expected<std::string, LocalError> finished(Cut cut, std::string* rest) {
  // Taken out first, because line() consumes the cut.
  if (rest)
    *rest = std::move(cut.rest());
  return std::move(cut).line();
}

asio::awaitable<std::expected<std::string, LocalError>> read(Stream& stream, std::string* rest,
                                                             Cut cut) {
  std::array<char, buffer_size> buffer;
  while (std::size_t room = cut.room()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), room),
                                                   asio::as_tuple(asio::use_awaitable));
    // The end of the stream is no error here: finished() judges what arrived.
    if (ec == asio::error::eof)
      break;
    if (ec)
      co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
    cut.took({buffer.data(), n});
  }
  co_return finished(std::move(cut), rest);
}

// `bytes` is held by value because the write reads from it until the last byte is sent.
asio::awaitable<std::expected<void, LocalError>> written(Stream& stream, std::string bytes) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
  co_return std::expected<void, LocalError>{};
}

} // namespace corvane::local::line

namespace corvane::local::unix_socket {

std::expected<void, LocalError> hang_up(Stream& stream) {
  boost::system::error_code ec;
  // Only sending ends, so the peer's answer can still be read.
  stream.shutdown(Stream::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected)
    return std::unexpected(LocalError::socket_failed(io_of(ec)));
  return {};
}

} // namespace corvane::local::unix_socket
