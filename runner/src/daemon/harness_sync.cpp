/*
 * Merges wake-ups into a one-slot notice for the sync task and spaces out its retries.
 */
#include "daemon/harness_sync.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::daemon {

namespace asio = boost::asio;

namespace harness_sync {

std::chrono::milliseconds next_retry(std::optional<std::chrono::milliseconds> pending,
                                     const Timing& timing) noexcept {
  if (!pending)
    return std::min(timing.retry_first, timing.retry_cap);
  // With the default timing the delays run 1, 2, 4, 8, 16, 32 and then 60 seconds, since 64
  // exceeds the cap.
  return std::min(*pending * 2, timing.retry_cap);
}

HarnessSync::HarnessSync(asio::any_io_executor executor) : nudge_(std::move(executor), 1) {}

void HarnessSync::heard(Revision revision) {
  if (revision.number > revision_.load())
    nudge();
}

// With the slot full the send fails and is dropped, as the stored notice already causes a pass.
void HarnessSync::nudge() {
  (void)nudge_.try_send(boost::system::error_code());
}

asio::awaitable<void> HarnessSync::nudged() {
  (void)co_await nudge_.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Taking the lock waits out a running install, whose number is stored before its step finishes.
std::uint64_t HarnessSync::revision() const {
  std::lock_guard hold(revision_lock_);
  return revision_.load();
}

} // namespace harness_sync

} // namespace corvane::daemon
