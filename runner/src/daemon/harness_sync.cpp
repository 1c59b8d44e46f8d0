#include "daemon/harness_sync.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/harness/harness.hpp"
#include "daemon/daemon.hpp"
#include "package/package.hpp"
#include "process/pool.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;

namespace harness_sync {

std::chrono::milliseconds next_retry(std::optional<std::chrono::milliseconds> pending,
                                     const Timing& timing) noexcept {
  if (!pending)
    return std::min(timing.retry_first, timing.retry_cap);
  return std::min(*pending * 2, timing.retry_cap);
}

HarnessSync::HarnessSync(asio::any_io_executor executor) : nudge_(std::move(executor), 1) {}

void HarnessSync::heard(Revision revision) {
  if (revision.number > revision_.load())
    nudge();
}

void HarnessSync::nudge() {
  (void)nudge_.try_send(boost::system::error_code());
}

asio::awaitable<void> HarnessSync::nudged() {
  (void)co_await nudge_.async_receive(asio::as_tuple(asio::use_awaitable));
}

std::uint64_t HarnessSync::revision() const {
  std::lock_guard hold(revision_lock_);
  return revision_.load();
}

asio::awaitable<std::expected<void, std::string>> sync(std::shared_ptr<Daemon> daemon) {
  auto credential = daemon->credentials()->current();
  auto fetched = co_await corvane::cloud::harness::fetch(std::move(credential),
                                                         daemon->blocking().get_executor());
  if (!fetched)
    co_return std::unexpected(fetched.error().message());
  const auto revision = fetched->revision;
  const auto count = fetched->views.size();
  // The install holds the revision lock, a blocking mutex, across the swap.
  auto take = [daemon, fetched = std::move(*fetched)]() mutable {
    return daemon->take_fetched(std::move(fetched));
  };
  auto taken = co_await process::on_pool(daemon->blocking(), std::move(take));
  if (!taken)
    co_return std::unexpected(taken.error().message());
  if (*taken)
    daemon->home().log(
        fmt::format("harness synced: revision {}, {} resources", revision.text(), count));
  else
    daemon->home().log(fmt::format("harness kept: revision {} is no newer than {}", revision.text(),
                                   daemon->harness_sync().revision()));
  co_return std::expected<void, std::string>{};
}

namespace {

// Wakes the sync at once and then every period; a wake-up the sync has not taken yet is not
// stored twice.
asio::awaitable<void> ticking(std::shared_ptr<Daemon> daemon, std::chrono::milliseconds period) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    daemon->harness_sync().nudge();
    next = std::max(next + period, asio::steady_timer::clock_type::now());
    tick.expires_at(next);
    (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Wakes the sync after `delay`, unless the sync went on to another wait before.
asio::awaitable<void> retrying(std::shared_ptr<Daemon> daemon,
                               std::shared_ptr<std::atomic<std::uint64_t>> waits,
                               std::uint64_t wait, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waits->load() == wait)
    daemon->harness_sync().nudge();
}

} // namespace

// The period's ticks and the retry waits ring the same notice as the cloud's orders, so the
// task only ever waits on the notice. A wait on a channel must never be called off: Asio 1.81's
// channels lose every later message once a waiting receive was cancelled.
asio::awaitable<void> keep_synced(std::shared_ptr<Daemon> daemon) {
  auto executor = co_await asio::this_coro::executor;
  const auto timing = daemon->seams().harness_timing;
  auto& state = daemon->harness_sync();
  auto waits = std::make_shared<std::atomic<std::uint64_t>>(0);
  asio::co_spawn(executor, ticking(daemon, timing.period), asio::detached);
  std::optional<std::chrono::milliseconds> retry;
  for (;;) {
    // The retry wait starts anew at every wait.
    const auto wait = waits->fetch_add(1) + 1;
    if (retry)
      asio::co_spawn(executor, retrying(daemon, waits, wait, *retry), asio::detached);
    co_await state.nudged();
    // A pass while the link is down would only fail: it waits for the next wake-up, and the
    // retry delay stays as it was.
    if (!daemon->link().up())
      continue;
    auto synced = co_await sync(daemon);
    if (synced) {
      retry.reset();
      continue;
    }
    daemon->home().log(fmt::format("harness not synced: {}", synced.error()));
    retry = next_retry(retry, timing);
  }
}

} // namespace harness_sync

bool Daemon::take_fetched(corvane::cloud::harness::Fetched fetched) {
  auto harness = corvane::harness::Harness::admit(std::move(fetched.views));
  auto installed = harness_sync_.newer_then(fetched.revision, [&] { return install(harness); });
  if (!installed)
    return false;
  // A gate or server that does not read is left out; a typo must not turn a guard off unseen.
  for (const auto& sentence : harness.left_out())
    home_.log(sentence);
  const auto waiting = (*installed)->grants()->pending(trust::executables(harness)).size();
  if (waiting != 0)
    home_.log(
        fmt::format("{} harness resources wait for the user's approval on this machine", waiting));
  tell_refused_folders(harness);
  asio::post(blocking_, [self = shared_from_this()] { self->package_in_force(); });
  return true;
}

void Daemon::package_in_force() {
  std::lock_guard packaging(harness_sync_.packaging());
  // The harness in force when this runs, which may be newer than the one that started it.
  const auto harness = laws()->harness();
  auto cached = writes_.open([&] { return home_.store_harness(harness); });
  if (!cached)
    home_.log("the harness is not cached: the runner is stopping");
  else if (!*cached)
    home_.log(fmt::format("cannot cache the harness: {}", cached->error().message()));
  auto packaged = package::install_this_machine(writes_, home_, places_, harness, {});
  if (packaged)
    home_.log(fmt::format("packaged: {}", packaged->text()));
  else
    home_.log(fmt::format("packaging failed: {}", packaged.error().message()));
}

void Daemon::tell_refused_folders(const corvane::harness::Harness& harness) const {
  const auto refused = harness.refused_folders(places_.home);
  const std::set<std::pair<std::string, std::string>> told(refused.begin(), refused.end());
  for (const auto& [workspace, folder] : told)
    home_.log(fmt::format("workspace {} binds nothing at {} on this machine: a workspace folder "
                          "is never the root, the home folder or a folder above it, and never "
                          "climbs with ..",
                          json::compact(json::Value(workspace)),
                          json::compact(json::Value(folder))));
}

std::shared_ptr<const InForce> Daemon::install(corvane::harness::Harness harness) {
  {
    // One writer at a time from the read of the value in force to the store of the next, so
    // an install never drops a refresh's grants and a refresh never drops a newer harness.
    std::lock_guard writing(refresh_lock_);
    auto now = laws();
    swap_laws(std::make_shared<const InForce>(InForce::made(
        std::move(harness), now->grants(), guard::laws::evaluator::shared, places_.home)));
  }
  ratchet();
  // It may already be a newer value, made by the refresh inside the ratchet.
  return laws();
}

} // namespace corvane::daemon
