#pragma once

// The drain supervisor: the daemon's start-up checks, the health endpoint, and the drain on an
// interrupt, after which serve shuts the daemon down.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::notify {
class Notifier;
}

namespace corvane::daemon::drain {

// How often a drain and the settling at the end look whether turns still run.
inline constexpr std::chrono::milliseconds turn_poll{250};

// The signals that drain the command-line daemon: SIGINT, and SIGTERM, which the service
// manager stops it with. Watched from creation, so a signal that comes before the supervisor
// waits is kept for it.
class Interrupts {
public:
  explicit Interrupts(const boost::asio::any_io_executor& executor);
  [[nodiscard]] boost::asio::signal_set& signals() noexcept { return signals_; }
  [[nodiscard]] bool watching() const noexcept { return watching_; }

private:
  boost::asio::signal_set signals_;
  bool watching_ = false;
};

// Completes only after a drain; without `interrupts` (or when they cannot be watched) it
// never completes. The service manager, when one started the daemon, is told as the drain
// begins.
[[nodiscard]] boost::asio::awaitable<void>
supervised(std::chrono::seconds window, std::shared_ptr<Daemon> daemon,
           std::optional<std::uint16_t> health, Interrupts* interrupts,
           std::shared_ptr<notify::Notifier> notifier = nullptr);

} // namespace corvane::daemon::drain
