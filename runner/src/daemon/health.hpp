#pragma once

// The optional health endpoint on 127.0.0.1: liveness, readiness (linked to the cloud or not)
// and a few gauges in the Prometheus text format. It only reads the daemon's state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::health {

inline constexpr std::size_t connections_max = 16;
inline constexpr std::chrono::seconds cut_off{10};

struct Facts {
  std::optional<std::uint64_t> last_heard_age; // whole seconds; none when never heard
  std::string version;
  std::uint64_t running = 0;
  bool link_connected = false;
  // Why no law engine runs, while none does.
  std::optional<std::string> laws_down;
  // Why the runner log takes no line, when it does not: the daemon then runs unrecorded.
  std::optional<std::string> log_trouble;

  // `now` in milliseconds since 1970.
  [[nodiscard]] static Facts of(const Daemon& daemon, std::uint64_t now);
};

struct Answer {
  unsigned status = 200;
  std::string_view content_type;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// The route table.
[[nodiscard]] Answer answer(std::string_view method, std::string_view path, const Facts& facts);

[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code>
bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

// Serves the endpoint until the process ends; each connection is cut `cut` after it was taken.
[[nodiscard]] boost::asio::awaitable<void>
serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Daemon> daemon,
      std::chrono::milliseconds cut = cut_off);

} // namespace corvane::daemon::health
