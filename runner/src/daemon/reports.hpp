#pragma once

// What the daemon tells the cloud of the machine: the machine report with its granted roots,
// sent at start and again whenever the roots move, and the list of harness resources that wait
// for the owner's approval.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::reports {

namespace asio = boost::asio;

// The most held-back resource ids reported: the harness resource limit and fifty more.
inline constexpr std::size_t held_back_max = 550;

// The roots last put into a machine report, and which report is the newest. Only the newest
// report is sent or retried, and one at a time, so an older report never lands after a newer
// one and leaves the cloud holding old roots.
class Reporting {
public:
  using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // One report's place in line: its generation, and the notice raised when a newer one comes.
  struct Turn {
    std::uint64_t generation = 0;
    std::shared_ptr<Notice> dropped;
  };

  explicit Reporting(asio::any_io_executor executor);

  // Keeps `roots` as reported and makes their report the newest; the one before it is dropped.
  [[nodiscard]] Turn reported(std::vector<std::string> roots);
  // Whether `roots` differ from those last reported; when they do they are kept. False before
  // the first report.
  [[nodiscard]] bool moved(std::vector<std::string> roots);
  [[nodiscard]] bool newest(std::uint64_t generation) const;
  // The one report attempt in flight: a capacity-1 channel whose slot is the lock.
  [[nodiscard]] Notice& flight() noexcept { return flight_; }

private:
  asio::any_io_executor executor_;
  mutable std::mutex lock_;
  std::optional<std::vector<std::string>> roots_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Notice> dropped_;
  Notice flight_;
};

// One machine report, logged by its outcome; dropped unsent once a newer one starts.
[[nodiscard]] asio::awaitable<void> report_machine(std::shared_ptr<Daemon> daemon);

} // namespace corvane::daemon::reports

namespace corvane::daemon::waiting {

namespace asio = boost::asio;

// How often the held-back list is looked at.
inline constexpr std::chrono::seconds report_tick{15};

// With the link up: the held-back list, sent as "harness.waiting" unless it equals `last`.
// With it down: none, so the next tick with the link up sends again.
[[nodiscard]] std::optional<std::vector<std::string>>
report(Daemon& daemon, bool connected, std::optional<std::vector<std::string>> last);

// `report` every `tick`, the first at once, until the daemon is gone.
[[nodiscard]] asio::awaitable<void>
keep_reported(std::weak_ptr<Daemon> daemon, std::chrono::steady_clock::duration tick = report_tick);

} // namespace corvane::daemon::waiting
