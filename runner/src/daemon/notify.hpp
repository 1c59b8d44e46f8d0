#pragma once

// Telling the service manager how the daemon is doing: ready once its sockets answer, stopping
// as the drain begins, and the watchdog's pings while it serves. Only a manager that started
// this process with a notification socket is told anything.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "process/process.hpp"

namespace corvane::daemon::notify {

// The manager's socket and the watchdog's interval, as the manager handed them over.
struct Manager {
  std::string address;                               // a path, or "@name" for an abstract one
  std::optional<std::chrono::microseconds> watchdog; // only when the watchdog is this process's
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through `lookup` for the process `pid`.
// None without a socket. A watchdog named for another process, or an interval that is not a
// positive number, leaves the watchdog out.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] std::optional<Manager> manager_of(const Lookup& lookup, long pid);

// Reads the three variables of this process and unsets them, so that no child started later
// (an engine, a box) talks to the manager in the daemon's name.
[[nodiscard]] std::optional<Manager> take_from_environment();

class Notifier {
public:
  explicit Notifier(Manager manager);

  // Each sends one datagram without waiting; a manager that does not take it changes nothing
  // for the daemon. False when it was not sent.
  bool ready(std::string_view status);
  bool stopping();
  // Refused once `finish` was called: the daemon is past serving.
  bool ping();
  void finish() noexcept { finished_.store(true); }
  [[nodiscard]] bool finished() const noexcept { return finished_.load(); }

  [[nodiscard]] const std::optional<std::chrono::microseconds>& watchdog() const noexcept {
    return manager_.watchdog;
  }

private:
  bool sent(std::string_view message);

  Manager manager_;
  process::Fd socket_;
  std::atomic<bool> finished_{false};
};

// Pings every half of the watchdog's interval until the notifier is finished. Runs on the daemon's
// own executor, so a daemon that stops turning stops pinging and the manager restarts it.
[[nodiscard]] boost::asio::awaitable<void> watch(std::shared_ptr<Notifier> notifier);

} // namespace corvane::daemon::notify
