#pragma once

// Where the runner lock and the two local sockets live, and the lock that lets one daemon run
// per home; a local connection on the asynchronous runtime, and the one connection each caller
// of the daemon gets.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/proof.hpp"
#include "local/protocol.hpp"
#include "lock/lock.hpp"
#include "json/json.hpp"

namespace corvane::local {

namespace asio = boost::asio;

enum class Endpoint : std::uint8_t {
  Runner, // beside the runner lock: the relays' requests
  Grant,  // "grant.sock" in the home: the owner's and the desktop app's requests
};

// The endpoint's socket path; touches nothing.
[[nodiscard]] Path path_of(Endpoint endpoint, const home::Home& home);

// The runner socket's path: the runner lock's path with the extension "sock".
[[nodiscard]] Path runner_socket(const home::Home& home);

// The held runner lock. Dropping it removes the lock file while it is still locked, then
// unlocks, so a process that opened the old file meanwhile finds it no longer named.
class Held {
public:
  Held(Path path, lock::Lock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  Held(Held&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.lock_.reset();
  }
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  [[nodiscard]] const Path& path() const noexcept { return path_; }

private:
  Path path_;
  std::optional<lock::Lock> lock_;
};

// Takes the runner lock without waiting: the lock, none when another process holds it, or the
// error.
[[nodiscard]] std::expected<std::optional<Held>, LocalError> hold(const home::Home& home);

// `hold`, with another holder reported as AlreadyRunning naming the runner socket.
[[nodiscard]] std::expected<Held, LocalError> hold_or_running(const home::Home& home);

// Makes sure the runtime folder exists as a private folder of this user.
[[nodiscard]] std::expected<Path, LocalError> runtime_prepared();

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

// How long a caller has, from the start of the read, to send its request line.
inline constexpr std::chrono::seconds request_timeout{5};

// One accepted connection of a caller of the daemon's own user. With the runner's key, every
// answer to a request that carries a nonce proves it under the key (local/proof.hpp).
class Connection {
public:
  Connection(Stream stream, std::optional<pid_t> pid, std::shared_ptr<const proof::Key> key = {})
      : stream_(std::move(stream)), pid_(pid), key_(std::move(key)) {}

  // The caller's process id, when the system gave one.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept { return pid_; }
  [[nodiscard]] Stream& stream() noexcept { return stream_; }
  // The size of the request line read, once read.
  [[nodiscard]] std::size_t asked_bytes() const noexcept { return asked_bytes_; }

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
    asked_bytes_ = text->size();
    auto direct = protocol::read_line<R>(*text);
    if (!direct) {
      auto value = request_value(*text);
      if (!value)
        co_return std::unexpected(std::move(value.error()));
      auto record = json::read<R>(*value);
      if (!record)
        co_return std::unexpected(LocalError::not_contract(std::move(record.error())));
      direct = std::move(*record);
    }
    // The request as it came is what the answer's proof binds itself to.
    if constexpr (std::is_same_v<R, protocol::Request>)
      if (key_ && direct->nonce)
        asked_ = std::move(*text);
    co_return std::move(*direct);
  }

  // Called once, as the answer starts on its way: from then on the connection only writes its
  // last line and closes, so the place it holds among its caller's connections is free.
  void at_answer(std::function<void()> let_go) { at_answer_ = std::move(let_go); }

  // Writes the answer as one line, then hangs up and closes. `before` goes first in the same
  // write: the tail of a keep-alive line the socket took only in part.
  template <class A>
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>>
  answer(A a, std::string_view before = {}) {
    std::string bytes(before);
    if (protocol::line_written(a, bytes))
      return answer_line(std::move(bytes), before.size());
    return answer_value(json::write(a), std::string(before));
  }

  // The refusal record carrying the error's sentence, answered as above.
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>> refuse(const LocalError& error) {
    return answer(protocol::RefusedAnswer{error.message()});
  }

  // Writes the acceptance of a serve request and hands the stream on, still open both ways.
  [[nodiscard]] asio::awaitable<std::expected<Carried, LocalError>>
  into_served(protocol::ServedAnswer served);

private:
  // The request line as one JSON value; a line that is not JSON is NotContract.
  [[nodiscard]] static std::expected<json::Value, LocalError> request_value(std::string_view line);
  // The value as one line, answered as `answer` does.
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>>
  answer_value(json::Ordered value, std::string before = {});
  // Writes the bytes, the answer line from `from` on (sealed when the caller asked for a proof).
  [[nodiscard]] asio::awaitable<std::expected<void, LocalError>> answer_line(std::string bytes,
                                                                             std::size_t from);
  // The answer line from `from` on with its proof, when the caller asked for one.
  void seal(std::string& bytes, std::size_t from) const;
  void close() noexcept;

  Stream stream_;
  std::optional<pid_t> pid_;
  std::shared_ptr<const proof::Key> key_;
  std::string asked_;      // the request line, when it asked for a proof
  std::string read_ahead_; // bytes the caller sent after its request line
  std::size_t asked_bytes_ = 0;
  std::function<void()> at_answer_;
};

inline constexpr std::chrono::milliseconds lock_poll{100};

// The runner lock: at once when no daemon holds it; otherwise after asking the daemon on the
// grant socket with `request` (the callers send "stop") and polling the lock every 100 ms for
// up to `wait`. The asking runs on `blocking`, the blocking pool. A daemon that answers "busy"
// fails at once with Busy; one that keeps the lock past the wait fails with StillRunning.
[[nodiscard]] boost::asio::awaitable<std::expected<Held, LocalError>>
alone_after(home::Home home, protocol::GrantRequest request, std::chrono::nanoseconds wait,
            boost::asio::any_io_executor blocking);

} // namespace corvane::local
