#pragma once

// The roots last put into a machine report, and which report is the newest, kept in the
// daemon's state for the reports service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane::daemon::reports {

namespace asio = boost::asio;

// The roots last put into a machine report, and which report is the newest. Only the newest
// report is sent or retried, and one at a time, so an older report never lands after a newer
// one and leaves the cloud holding old roots.
// Lets go of the slot of a capacity-1 channel used as a lock when it ends.
template <class Notice> class Released {
public:
  explicit Released(Notice& slot) : slot_(&slot) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    (void)slot_->try_receive([](boost::system::error_code) {});
  }

private:
  Notice* slot_;
};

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

} // namespace corvane::daemon::reports
