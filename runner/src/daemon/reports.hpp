#pragma once

// Reports: what the daemon tells the cloud of the machine. The machine report with its granted
// roots, sent at start and again whenever the roots move, and the list of harness resources
// that wait for the owner's approval, sent while the link is up whenever it changes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::daemon {

class Daemon;

namespace reports {

// The most held-back resource ids reported: the harness resource limit and fifty more.
inline constexpr std::size_t held_back_max = 550;

} // namespace reports

namespace waiting {

// How often the held-back list is looked at.
inline constexpr std::chrono::seconds report_tick{15};

} // namespace waiting

class Reports {
public:
  explicit Reports(Daemon& state) : state_(state) {}

  // Sends a machine report with the granted roots, as a task of its own; dropped unsent once a
  // newer one starts.
  void report_machine();
  // Whether the reportable roots differ from those last reported; false before the first
  // report.
  [[nodiscard]] bool roots_moved();
  // The public ids of the harness resources that wait for the owner's approval, sorted.
  [[nodiscard]] std::vector<std::string> held_back() const;

  // With the link up: the held-back list, sent as "harness.waiting" unless it equals `last`.
  // With it down: none, so the next tick with the link up sends again.
  [[nodiscard]] std::optional<std::vector<std::string>>
  report_waiting(bool connected, std::optional<std::vector<std::string>> last);
  // `report_waiting` every `tick`, the first at once, until the state is gone; the task does
  // not hold the state while it waits.
  [[nodiscard]] boost::asio::awaitable<void>
  keep_reported(std::chrono::steady_clock::duration tick = waiting::report_tick);

private:
  Daemon& state_;
};

} // namespace corvane::daemon
