#pragma once

// What the daemon's state keeps for the harness sync: the revision in force, the wake-up
// notice, the sync's timing and its retry delays. The task itself is the harness upkeep's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "harness/harness.hpp"

namespace corvane::daemon::harness_sync {

using Revision = corvane::harness::Revision;

// The task's timing; tests shorten it.
struct Timing {
  std::chrono::milliseconds period{600'000};
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_cap{60'000};
};

// The retry delay after a failed pass: the first delay when none was pending, else twice the
// pending one, never past the cap.
[[nodiscard]] std::chrono::milliseconds next_retry(std::optional<std::chrono::milliseconds> pending,
                                                   const Timing& timing) noexcept;

class HarnessSync {
public:
  explicit HarnessSync(boost::asio::any_io_executor executor);
  HarnessSync(const HarnessSync&) = delete;
  HarnessSync& operator=(const HarnessSync&) = delete;

  // Wakes the task when the cloud names a revision newer than the one in force. Never waits:
  // it reads a copy of the revision kept beside its lock.
  void heard(Revision revision);
  // Wakes the task whatever the revision; a wake-up while it is busy is kept for its next wait.
  void nudge();
  // Completes when the task is woken. Never race it against another wait: a receive called
  // off leaves Asio 1.81's channel deaf to every later wake-up.
  [[nodiscard]] boost::asio::awaitable<void> nudged();

  // Runs `step` and gives its result only when `revision` is newer than the one in force,
  // which it records first; the lock is held across the step, so installs never interleave
  // and never go backwards. Blocking: call it on the blocking pool.
  template <class Step>
  auto newer_then(Revision revision, Step&& step) -> std::optional<std::invoke_result_t<Step>> {
    std::lock_guard hold(revision_lock_);
    if (revision.number <= revision_.load())
      return std::nullopt;
    revision_.store(revision.number);
    return std::forward<Step>(step)();
  }

  // The revision in force, 0 before the first install.
  [[nodiscard]] std::uint64_t revision() const;
  // Held across one caching and packaging of the harness in force.
  [[nodiscard]] std::mutex& packaging() noexcept { return packaging_; }

private:
  std::mutex packaging_;
  mutable std::mutex revision_lock_;
  // Written only under `revision_lock_`; read without it by `heard`.
  std::atomic<std::uint64_t> revision_{0};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> nudge_;
};

} // namespace corvane::daemon::harness_sync
