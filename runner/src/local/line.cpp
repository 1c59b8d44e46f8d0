/*
 * Moves single lines over a local socket, trying the cheap way first in both directions. Reading
 * feeds chunks into a Cut until its room() is 0 or the stream ends, then finished() checks the
 * line and hands back the bytes after it. Writing sends what the socket takes at once and awaits
 * only for the remainder. JSON goes through the quick reader or writer first and falls back to the
 * strict library when that declines.
 */
#include "local/line.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "local/quick.hpp"

namespace corvane::local::line {

namespace {

bool blank(std::string_view text) {
  // An empty text also finds nothing and so counts as blank.
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

} // namespace

void Cut::took(std::string_view bytes) {
  // With "ab\ncd" the line becomes "ab\n" and "cd" goes to the rest, so bytes of a following
  // message are not lost.
  if (auto feed = bytes.find('\n'); feed != std::string_view::npos) {
    line_.append(bytes.substr(0, feed + 1));
    rest_.append(bytes.substr(feed + 1));
    done_ = true;
  } else {
    line_.append(bytes);
    // Exactly 33,554,432 bytes without a line feed still leave room for one more; that extra byte
    // ends the reading and lets line() tell too large from just full.
    done_ = line_.size() > limit;
  }
}

void Cut::next() {
  // The rest is moved out before both strings are cleared, then fed through took() again: it may
  // itself hold a complete line, and then done_ is set at once without another read.
  std::string after = std::move(rest_);
  line_.clear();
  rest_.clear();
  done_ = false;
  took(after);
}

std::expected<std::string, LocalError> Cut::line() && {
  // Size comes first, so an oversized line is turned down before its bytes are scanned.
  if (line_.size() > limit)
    return std::unexpected(LocalError::too_large());
  if (!quick::is_utf8(line_))
    return std::unexpected(LocalError::socket_failed(
        owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  if (blank(line_))
    return std::unexpected(LocalError::no_answer());
  return std::move(line_);
}

json::Result<json::Value> read(std::string_view line) {
  if (auto quick = quick::parsed(line))
    return std::move(*quick);
  return json::parse(line);
}

std::expected<std::string, LocalError> encoded(const json::Ordered& value) {
  std::string out;
  out.reserve(256);
  if (quick::written(value, out)) {
    out += '\n';
    return out;
  }
  // The strict writer has the last word, and the message for text that is not UTF-8.
  try {
    // This inner string starts empty, so nothing the quick writer may have left in the outer one
    // reaches the line.
    std::string out = value.dump(-1, ' ', false, json::Ordered::error_handler_t::strict);
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(
        LocalError::not_contract(json::JsonError::invalid(json::library_text(e))));
  }
}

int send_ready(int fd, std::string_view& bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // The bytes are not empty here, so a send of 0 made no progress; returning an error keeps the
    // loop from spinning.
    if (n == 0)
      return EPIPE;
    if (errno == EINTR)
      continue;
    // A full socket buffer is no failure: 0 is returned with the unsent bytes still in the view,
    // so the caller must check whether it is empty.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return 0;
    return errno;
  }
  return 0;
}

std::expected<bool, LocalError> read_ready(Stream& stream, Cut& cut) {
  std::array<char, buffer_size> buffer;
  while (std::size_t room = cut.room()) {
    ssize_t n = ::recv(stream.native_handle(), buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      cut.took({buffer.data(), static_cast<std::size_t>(n)});
      continue;
    }
    // The end of the stream also finishes the line, so a last line without a line feed is
    // accepted.
    if (n == 0)
      return true;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  }
  return true;
}

std::expected<std::string, LocalError> finished(Cut cut, std::string* rest) {
  // The rest has to be taken before line() consumes the cut, which dies with this call.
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
    if (ec == asio::error::eof)
      break;
    if (ec)
      co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
    cut.took({buffer.data(), n});
  }
  co_return finished(std::move(cut), rest);
}

asio::awaitable<std::expected<void, LocalError>> written(Stream& stream, std::string bytes) {
  // A line mostly fits the socket's buffer at once: what does is sent without the runtime.
  std::string_view left(bytes);
  if (int error = send_ready(stream.native_handle(), left))
    co_return std::unexpected(LocalError::socket_failed(owner::IoError::os(error)));
  if (left.empty())
    co_return std::expected<void, LocalError>{};
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(left.data(), left.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
  co_return std::expected<void, LocalError>{};
}

} // namespace corvane::local::line
