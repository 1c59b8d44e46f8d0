#pragma once

// One JSON line in, one JSON line out: the framing both sides of a local socket share, and one
// line read from a connection on the asynchronous runtime or written to it.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local/error.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "json/json.hpp"

namespace corvane::local::line {

// The longest line either side reads, its line feed included.
inline constexpr std::size_t limit = 33'554'432;
inline constexpr std::size_t buffer_size = 8192;

// Cuts one line out of the bytes read from a stream: up to and including the first line feed,
// or to the end of the stream, reading at most one byte past the limit.
class Cut {
public:
  // How many bytes the next read may take; 0 once the line is complete or over the limit.
  [[nodiscard]] std::size_t room() const noexcept {
    return done_ ? 0 : std::min(buffer_size, limit + 1 - line_.size());
  }
  [[nodiscard]] bool empty() const noexcept { return line_.empty(); }

  // Takes the bytes of one read; bytes past the line feed are kept apart as `rest`.
  void took(std::string_view bytes);

  // The line once the reads are over: TooLarge past the limit, SocketFailed when it is not
  // UTF-8, NoAnswer when it holds only white space (or nothing).
  [[nodiscard]] std::expected<std::string, LocalError> line() &&;

  // Bytes that arrived after the line feed.
  [[nodiscard]] std::string& rest() noexcept { return rest_; }

  // True when the line is complete and is exactly `whole` (its line feed included).
  [[nodiscard]] bool is(std::string_view whole) const noexcept { return done_ && line_ == whole; }
  // Drops the complete line and goes on with the bytes that came after it.
  void next();

private:
  std::string line_;
  std::string rest_;
  bool done_ = false;
};

// The value's compact JSON and one line feed. Text that is not UTF-8 cannot be written and
// fails with NotContract before anything is sent.
[[nodiscard]] std::expected<std::string, LocalError> encoded(const json::Ordered& value);

// The line as one JSON value, exactly as the strict reader reads it.
[[nodiscard]] json::Result<json::Value> read(std::string_view line);

// The record's line: its compact JSON and one line feed, failing as `encoded` does.
template <class T>
[[nodiscard]] std::expected<std::string, LocalError> encoded_record(const T& record) {
  std::string out;
  out.reserve(buffer_size); // a hook payload's line mostly fits, written without regrowing
  if (protocol::line_written(record, out))
    return out;
  return encoded(json::write(record));
}

// Reads the whole line as JSON of the record type; any failure is NotContract.
template <class T> [[nodiscard]] std::expected<T, LocalError> parsed(std::string_view line) {
  if (auto direct = protocol::read_line<T>(line))
    return std::move(*direct);
  auto value = read(line);
  if (!value)
    return std::unexpected(LocalError::not_contract(std::move(value.error())));
  auto record = json::read<T>(*value);
  if (!record)
    return std::unexpected(LocalError::not_contract(std::move(record.error())));
  return std::move(*record);
}

// Takes into `cut` what the stream holds now, without waiting: true once the line is over
// (complete, past the limit, or at the end of the stream).
[[nodiscard]] std::expected<bool, LocalError> read_ready(Stream& stream, Cut& cut);

// Sends what the socket takes now without waiting, dropping it from the front of `bytes`: 0,
// or the error number of a send that failed (EPIPE where nothing was taken).
[[nodiscard]] int send_ready(int fd, std::string_view& bytes) noexcept;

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
  auto bytes = encoded_record(value);
  if (!bytes)
    co_return std::unexpected(std::move(bytes.error()));
  co_return co_await written(stream, std::move(*bytes));
}

} // namespace corvane::local::line
