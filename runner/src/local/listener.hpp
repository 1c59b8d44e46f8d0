#pragma once

// The daemon's side of a local socket: binding it safely beside a possibly stale one, taking
// only callers of the daemon's own user, and the one connection each caller gets.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/line.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "local/stream.hpp"

namespace corvane::local {

// How long a caller has, from the start of the read, to send its request line.
inline constexpr std::chrono::seconds request_timeout{5};

// One accepted connection of a caller of the daemon's own user.
class Connection {
public:
  Connection(Stream stream, std::optional<pid_t> pid) : stream_(std::move(stream)), pid_(pid) {}

  // The caller's process id, when the system gave one.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept { return pid_; }
  [[nodiscard]] Stream& stream() noexcept { return stream_; }

  // The request line, read within `timeout`: NoRequest when it did not come in time.
  [[nodiscard]] asio::awaitable<std::expected<std::string, LocalError>>
  request_line(std::chrono::nanoseconds timeout = request_timeout);

  // The request line read as R; a line that is not R is NotContract.
  template <class R>
  [[nodiscard]] asio::awaitable<std::expected<R, LocalError>>
  request(std::chrono::nanoseconds timeout = request_timeout) {
    auto text = co_await request_line(timeout);
    if (!text)
      co_return std::unexpected(std::move(text.error()));
    co_return line::parsed<R>(*text);
  }

  // Writes the answer as one line, then hangs up and closes.
  template <class A> [[nodiscard]] asio::awaitable<std::expected<void, LocalError>> answer(A a) {
    auto bytes = line::encoded(json::write(a));
    if (!bytes) {
      close();
      co_return std::unexpected(std::move(bytes.error()));
    }
    co_return co_await answer_line(std::move(*bytes));
  }

  // The refusal record carrying the error's sentence, answered as above.
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>> refuse(const LocalError& error) {
    return answer(protocol::RefusedAnswer{error.message()});
  }

  // Writes the acceptance of a serve request and hands the stream on, still open both ways.
  [[nodiscard]] asio::awaitable<std::expected<Carried, LocalError>>
  into_served(protocol::ServedAnswer served);

private:
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>> answer_line(std::string bytes);
  void close() noexcept;

  Stream stream_;
  std::optional<pid_t> pid_;
  std::string read_ahead_; // bytes the caller sent after its request line
};

} // namespace corvane::local

namespace corvane::local::unix_socket {

// A bound, listening local socket. Dropping it removes the socket file, but only while the path
// still names the file it bound, so a later daemon's socket is never taken away.
class Listener {
public:
  Listener(asio::local::stream_protocol::acceptor acceptor, Path path, std::uint64_t inode)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  [[nodiscard]] const Path& path() const noexcept { return path_; }

  // The next connection of a caller of this user. A caller of another user is closed and
  // reported as OtherUser; the listener stays usable after any error.
  [[nodiscard]] asio::awaitable<std::expected<Connection, LocalError>> accept();

private:
  asio::local::stream_protocol::acceptor acceptor_;
  Path path_;
  std::uint64_t inode_;
  bool owned_ = true;
};

// Binds the endpoint's socket with mode 0600 in its private folder, replacing a stale socket
// file; a socket some process still answers on is AlreadyRunning.
[[nodiscard]] asio::awaitable<std::expected<Listener, LocalError>> bind(home::Home home,
                                                                        Endpoint endpoint);

} // namespace corvane::local::unix_socket
