#pragma once

// The gate itself: relays a served MCP server's lines between the run's gateway and the server,
// holds every tool call until the daemon admits it, answers a refused one itself, keeps a
// waiting client informed, and learns the server's tools from its listings.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "gateway/gate.hpp"
#include "guard/tools/tools.hpp"
#include "json/json.hpp"

namespace corvane::gateway::gate {

namespace asio = boost::asio;

// A waiting call hears first after this long, and again as often.
inline constexpr std::chrono::seconds kept_alive_every{30};
// The longest line either side sends, its newline included.
inline constexpr std::size_t line_limit = 33'554'432;
inline constexpr std::size_t read_buffer = 8192;

// One held call, as admission is asked about it.
struct HeldCall {
  std::string tool;
  Defined definition;
  json::Value arguments;
  guard::tools::Hints hints;
};

// What the gate asks about calls and tells of listed tools; one value stands for one server.
class Admit {
public:
  virtual ~Admit() = default;
  // Nothing when the call may pass; otherwise the text the call is answered with.
  [[nodiscard]] virtual asio::awaitable<std::optional<std::string>> admit(HeldCall call) = 0;
  // The tools one listing named, with their combined hints; quick, it never waits.
  virtual void saw(std::span<const std::pair<std::string, guard::tools::Hints>> tools) = 0;
};

// The keep-alive's clock; tests put in one they move by hand.
class Ticks {
public:
  using Time = std::chrono::steady_clock::time_point;
  virtual ~Ticks() = default;
  [[nodiscard]] virtual Time now() = 0;
  // Resolves once `at` has come; cancellable.
  [[nodiscard]] virtual asio::awaitable<void> until(Time at) = 0;
};

// The steady clock.
[[nodiscard]] std::shared_ptr<Ticks> steady_ticks();

using Stream = asio::posix::stream_descriptor;

// Relays until either side ends, a line is past the limit or a write fails; then every held
// call is dropped unanswered and what is still queued is discarded. `ahead` holds the client's
// bytes that arrived with its request line.
[[nodiscard]] asio::awaitable<void> guard(std::shared_ptr<Admit> admit, Stream client_in,
                                          Stream client_out, Stream server_out, Stream server_in,
                                          std::string ahead = {},
                                          std::shared_ptr<Ticks> ticks = steady_ticks());

} // namespace corvane::gateway::gate
