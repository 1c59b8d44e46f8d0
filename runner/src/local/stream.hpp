#pragma once

// A local connection on the asynchronous runtime, and one line read from it or written to it.

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "local/error.hpp"
#include "local/line.hpp"
#include "json/json.hpp"

namespace corvane::local {

namespace asio = boost::asio;

using Stream = asio::local::stream_protocol::socket;

// A connection handed on to carry a relayed MCP server's traffic, with the bytes already read
// past the answer line.
struct Carried {
  Stream stream;
  std::string read_ahead;
};

// A local stream socket not yet connected, close-on-exec from the start (Asio's own opening
// would leave it to every program started meanwhile).
[[nodiscard]] std::expected<Stream, LocalError>
closing_stream(const asio::any_io_executor& executor);

// The runtime's error as the file layer's I/O error.
[[nodiscard]] owner::IoError io_of(const boost::system::error_code& ec);

} // namespace corvane::local

namespace corvane::local::line {

// Takes into `cut` what the stream holds now, without waiting: true once the line is over
// (complete, past the limit, or at the end of the stream).
[[nodiscard]] std::expected<bool, LocalError> read_ready(Stream& stream, Cut& cut);

// The line of a finished cut; the bytes after its line feed are put in `rest` when given.
[[nodiscard]] std::expected<std::string, LocalError> finished(Cut cut, std::string* rest);

// One line from the stream through an 8192-byte buffer, at most one byte past the limit,
// going on from what `cut` already took; the bytes after its line feed are put in `rest` when
// given. The caller bounds it with a time-out.
[[nodiscard]] asio::awaitable<std::expected<std::string, LocalError>>
read(Stream& stream, std::string* rest, Cut cut);

[[nodiscard]] inline asio::awaitable<std::expected<std::string, LocalError>>
read(Stream& stream, std::string* rest = nullptr) {
  return read(stream, rest, Cut());
}

// Writes all of `bytes` (one encoded line).
[[nodiscard]] asio::awaitable<std::expected<void, LocalError>> written(Stream& stream,
                                                                       std::string bytes);

// Writes the value's compact JSON and one line feed.
template <class T>
[[nodiscard]] asio::awaitable<std::expected<void, LocalError>> write(Stream& stream, T value) {
  auto bytes = encoded(json::write(value));
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  co_return co_await written(stream, std::move(*bytes));
}

} // namespace corvane::local::line

namespace corvane::local::unix_socket {

// Shuts down the writing side; a peer that already left counts as success.
[[nodiscard]] std::expected<void, LocalError> hang_up(Stream& stream);

} // namespace corvane::local::unix_socket
