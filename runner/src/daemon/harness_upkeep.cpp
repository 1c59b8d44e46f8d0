#include "daemon/harness_upkeep.hpp"

#include <algorithm>
#include <atomic>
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

#include "daemon/state.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "package/package.hpp"
#include "process/pool.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
using harness_sync::next_retry;

namespace {

// The passes hold the state, which owns the service, for as long as they run.
asio::awaitable<std::expected<void, std::string>> synced(std::shared_ptr<Daemon> daemon,
                                                         HarnessUpkeep* upkeep) {
  auto credential = daemon->credentials()->current();
  auto fetched = co_await corvane::cloud::harness::fetch(std::move(credential),
                                                         daemon->blocking().get_executor());
  if (!fetched)
    co_return std::unexpected(fetched.error().message());
  const auto revision = fetched->revision;
  const auto count = fetched->views.size();
  // The install holds the revision lock, a blocking mutex, across the swap.
  auto take = [daemon, upkeep, fetched = std::move(*fetched)]() mutable {
    return upkeep->take_fetched(std::move(fetched));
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

// The period's ticks and the retry waits ring the same notice as the cloud's orders, so the
// task only ever waits on the notice. A wait on a channel must never be called off: Asio 1.81's
// channels lose every later message once a waiting receive was cancelled.
asio::awaitable<void> kept_synced(std::shared_ptr<Daemon> daemon, HarnessUpkeep* upkeep) {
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
    auto passed = co_await synced(daemon, upkeep);
    if (passed) {
      retry.reset();
      continue;
    }
    daemon->home().log(fmt::format("harness not synced: {}", passed.error()));
    retry = next_retry(retry, timing);
  }
}

} // namespace

asio::awaitable<std::expected<void, std::string>> HarnessUpkeep::sync() {
  return synced(state_.shared_from_this(), this);
}

asio::awaitable<void> HarnessUpkeep::keep_synced() {
  return kept_synced(state_.shared_from_this(), this);
}

bool HarnessUpkeep::take_fetched(corvane::cloud::harness::Fetched fetched) {
  auto harness = corvane::harness::Harness::admit(std::move(fetched.views));
  auto installed =
      state_.harness_sync().newer_then(fetched.revision, [&] { return install(harness); });
  if (!installed)
    return false;
  const auto& home = state_.home();
  // A gate or server that does not read is left out; a typo must not turn a guard off unseen.
  for (const auto& sentence : harness.left_out())
    home.log(sentence);
  const auto waiting = (*installed)->grants()->pending(trust::executables(harness)).size();
  if (waiting != 0)
    home.log(
        fmt::format("{} harness resources wait for the user's approval on this machine", waiting));
  tell_refused_folders(harness);
  // The job holds the state, which owns this service, for as long as it runs.
  asio::post(state_.blocking(), [self = state_.shared_from_this(), this] { package_in_force(); });
  return true;
}

void HarnessUpkeep::package_in_force() {
  std::lock_guard packaging(state_.harness_sync().packaging());
  const auto& home = state_.home();
  // The harness in force when this runs, which may be newer than the one that started it.
  const auto harness = state_.laws()->harness();
  auto cached = state_.writes().open([&] { return home.store_harness(harness); });
  if (!cached)
    home.log("the harness is not cached: the runner is stopping");
  else if (!*cached)
    home.log(fmt::format("cannot cache the harness: {}", cached->error().message()));
  auto packaged =
      package::install_this_machine(state_.writes(), home, state_.places(), harness, {});
  if (packaged)
    home.log(fmt::format("packaged: {}", packaged->text()));
  else
    home.log(fmt::format("packaging failed: {}", packaged.error().message()));
}

void HarnessUpkeep::tell_refused_folders(const corvane::harness::Harness& harness) const {
  const auto refused = harness.refused_folders(state_.places().home);
  const auto& home = state_.home();
  const std::set<std::pair<std::string, std::string>> told(refused.begin(), refused.end());
  for (const auto& [workspace, folder] : told)
    home.log(fmt::format("workspace {} binds nothing at {} on this machine: a workspace folder "
                         "is never the root, the home folder or a folder above it, and never "
                         "climbs with ..",
                         json::compact(json::Value(workspace)),
                         json::compact(json::Value(folder))));
}

std::shared_ptr<const InForce> HarnessUpkeep::install(corvane::harness::Harness harness) {
  {
    // One writer at a time from the read of the value in force to the store of the next, so
    // an install never drops a refresh's grants and a refresh never drops a newer harness.
    std::lock_guard writing(state_.in_force().writing());
    auto now = state_.laws();
    state_.in_force().store(std::make_shared<const InForce>(InForce::made(
        std::move(harness), now->grants(), guard::laws::evaluator::shared, state_.places().home)));
    state_.mirror()->learn(servers_settings(state_.laws()->harness()));
  }
  ratchet_();
  // It may already be a newer value, made by the refresh inside the ratchet.
  return state_.laws();
}

} // namespace corvane::daemon
