#pragma once

// MCP as the gateway speaks it: JSON-RPC 2.0, one message a line, on a pair of pipes or a
// socket. A connection reads lines under the local protocol's 32 MiB rule, runs each request
// in a task of its own, answers it by its id, and skips what is not JSON. The two eras of the
// protocol meet here: the handshake one ("initialize") and the one whose requests carry their
// version in `_meta` and open with "server/discover".

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "json/json.hpp"

namespace corvane::gateway::mcp {

namespace asio = boost::asio;

inline constexpr std::string_view preferred_version = "2026-07-28";
inline constexpr std::array<std::string_view, 5> supported_versions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// Where a request of the later era names the version it speaks.
inline constexpr std::string_view version_key = "io.modelcontextprotocol/protocolVersion";

inline constexpr int parse_error = -32700;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int unsupported_version = -32022;

// A JSON-RPC error answer.
struct Error {
  int code = internal_error;
  std::string message;
  std::optional<json::Value> data;

  // "Mcp error: <code>: <message>", and " (<data>)" when it carries data.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] static Error of(const json::Value& error);
  friend bool operator==(const Error&, const Error&) = default;
};

using Reply = std::expected<json::Value, Error>;

// The version answered to an "initialize" asking for `requested`: the requested one when it is
// supported and of the handshake era, else the newest such one.
[[nodiscard]] std::string agreed(std::string_view requested);

// Whether answers in `version` carry "resultType": from "2026-07-28" on, by the first ten bytes.
[[nodiscard]] bool typed(std::optional<std::string_view> version);

// The version a request names in its `_meta`, when it names one as text.
[[nodiscard]] std::optional<std::string> version_of(const json::Value& params);

// Checks a version a request names: -32022 for one this side does not speak.
[[nodiscard]] std::expected<void, Error> speaks(const std::optional<std::string>& version);

// What a server says of itself.
struct Info {
  std::string name;
  std::string version;
  std::string instructions;
  json::Value capabilities; // {"tools": {}} and the like
};

[[nodiscard]] json::Value initialize_result(const Info& info, std::string_view version);
[[nodiscard]] json::Value discover_result(const Info& info);

// A result fitted to the era of the request that asked: typed results say they are complete,
// and the answers a client may keep ("server/discover", the lists) say for how long and to whom.
[[nodiscard]] json::Value fitted(json::Value result, std::string_view method, bool typed);

// The progress token a request's `_meta` gives, when it is a number or a text.
[[nodiscard]] std::optional<json::Value> progress_token(const json::Value& params);

// The compact text of a JSON value exactly as the JSON writer writes the value the reader makes
// of `text`, found without making that value; none where that is not plain (a fraction, an
// escape the writer would write otherwise, a member named twice, deep nesting, bad JSON).
[[nodiscard]] std::optional<std::string> canonical(std::string_view text);

// A result that goes on as text: the peer's answer, written as the JSON writer would write it,
// with what the check of a tool result reads of it. An answer of many kilobytes is then neither
// read into a tree nor written out of one.
struct Passed {
  std::string text; // empty: nothing passed
  bool object = false;
  bool content = false;      // the object has "content"
  bool content_list = false; // and it is an array
  bool structured = false;   // the object has "structuredContent"
};

// One incoming request as a handler sees it.
struct Incoming {
  json::Value id;
  std::string method;
  json::Value params;                  // an object, empty when the request had none
  std::optional<json::Value> progress; // the request's own progress token
  // Where a handler may leave the result as text; the answer then carries that text in place of
  // the value the handler gives.
  std::shared_ptr<Passed> passed;
};

// One side of an MCP conversation over a reading and a writing descriptor (which may be one).
// Requests from the peer run in tasks of their own; answers go out by id, one line each.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  using Requested = std::function<asio::awaitable<Reply>(std::shared_ptr<Connection>, Incoming)>;
  using Notified = std::function<void(std::string_view method, const json::Value& params)>;
  // Judges each message before it is handled: false skips it. The first message of a session
  // is judged here by the server that owns the connection.
  using Admitted = std::function<bool(const json::Value& message)>;

  Connection(asio::any_io_executor executor, int in, int out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void on_request(Requested handler) { requested_ = std::move(handler); }
  void on_notification(Notified handler) { notified_ = std::move(handler); }
  void admitting(Admitted judge) { admitted_ = std::move(judge); }
  // A line past the limit ends the connection instead of being dropped: a relayed server that
  // writes one cannot be trusted to frame what follows.
  void ending_on_overflow() { ends_on_overflow_ = true; }
  // A peer that sends more than it reads must not grow this side's memory: once the lines
  // waiting to be written would pass `bytes`, the connection ends and `passed` is told.
  void bounding_outbox(std::size_t bytes, std::function<void()> passed) {
    std::lock_guard lock(mutex_);
    outbox_bound_ = bytes;
    outbox_passed_ = std::move(passed);
  }

  // Reads until the end of input or a failed read; a line past the limit is dropped to its
  // newline. Requests still running when it returns are cancelled.
  asio::awaitable<void> run();

  // Bytes that arrived ahead of the connection, read before anything else.
  void prime(std::string bytes) { primed_ = std::move(bytes); }
  // Ends the connection: reading stops and both descriptors close.
  void close();

  // Queues one message; lines leave in the order they were queued.
  void send(const json::Value& message);
  void notify(std::string_view method, json::Value params);

  // A progress token no other request of this connection carries.
  [[nodiscard]] json::Value fresh_token();

  // Sends a request of this side and waits for its answer, with no limit of its own. The end of
  // the peer's input fails it with "Transport closed"; a cancelled wait tells the peer with
  // "notifications/cancelled" and fails with operation_aborted. `sent` learns its id first.
  // With `passing`, a result that can go on as text is put there, and the reply is null.
  asio::awaitable<Reply> request(std::string method, json::Value params,
                                 json::Value* sent = nullptr, Passed* passing = nullptr);

  [[nodiscard]] asio::any_io_executor executor() const { return strand_; }

private:
  asio::awaitable<void> read();
  void dispatch(json::Value message);
  // Hands an answer line to the request waiting for it as text: false where the line must be
  // read as any other.
  bool passed_on(std::string_view line);
  void answer(const json::Value& id, Reply reply, Passed* passed);
  void queue(std::string line);
  asio::awaitable<void> drain();

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  bool same_; // one descriptor both ways
  Requested requested_;
  Notified notified_;
  Admitted admitted_;

  std::mutex mutex_;
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::size_t outbox_bound_ = 0; // none
  std::function<void()> outbox_passed_;
  bool writing_ = false;
  bool broken_ = false;
  // The cancel signals of the peer's requests in flight, by the compact text of their ids.
  std::map<std::string, std::shared_ptr<asio::cancellation_signal>> running_;
  std::atomic<std::uint64_t> tokens_{0};
  // This side's requests waiting for their answers, by id.
  struct Waiting;
  std::map<std::int64_t, std::shared_ptr<Waiting>> asked_;
  std::size_t passing_ = 0; // of them, those that take their result as text
  std::int64_t next_id_ = 0;
  bool closed_ = false; // the peer's input ended
  std::string primed_;
  bool ends_on_overflow_ = false;
};

// The text of the failure of a request whose connection ended.
inline constexpr std::string_view transport_closed = "Transport closed";

} // namespace corvane::gateway::mcp
