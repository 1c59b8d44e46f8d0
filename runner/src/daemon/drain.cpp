/*
 * Takes the daemon from its start-up checks to the end of its drain. supervised() has the
 * transcript links checked on the blocking pool, starts the health service when a port was given,
 * and then waits for a signal while the clock comparison runs beside it. A signal starts the drain
 * of the runs, which are polled until none is left or the window is over, and the daemon is
 * stopped in both cases. Since its return tells the caller that a drain has ended, the paths
 * without a usable signal wait in forever() instead of returning.
 */
#include "daemon/drain.hpp"
#include "daemon/notify.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "daemon/health.hpp"
#include "daemon/state.hpp"
#include "process/pool.hpp"
#include "sandbox/session.hpp"

namespace corvane::daemon::drain {

namespace {

asio::awaitable<void> forever() {
  // The greatest time point of the clock stands for no end at all. With as_tuple a cancelled wait
  // comes back as a value instead of an exception, so cancelling is the way out of here.
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The clock comparison with the cloud, once per start: a line only when they differ by more
// than a minute.
asio::awaitable<void> compared_clock(std::shared_ptr<Daemon> daemon) {
  auto address = daemon->credentials()->current().cloud;
  auto build = [address] { return corvane::cloud::Cloud::at(address); };
  auto built = co_await process::on_pool(daemon->blocking(), std::move(build));
  // Two layers can fail: the outer result is the pool's, the inner one that of Cloud::at. Neither
  // stops the daemon, they only cost the comparison.
  if (!built || !*built) {
    daemon->home().log(fmt::format("clock: not compared with the cloud ({})",
                                   built ? built->error().message() : built.error().message()));
    co_return;
  }
  auto head = co_await (*built)->head();
  if (!head) {
    daemon->home().log(
        fmt::format("clock: not compared with the cloud ({})", head.error().message()));
    co_return;
  }
  std::optional<std::int64_t> skew;
  if (head->date) {
    // A date with a byte outside tab and printable ASCII is treated like a missing one and does
    // not reach skew_of.
    bool visible = std::all_of(head->date->begin(), head->date->end(),
                               [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    if (visible)
      skew = corvane::cloud::skew_of(*head->date, std::chrono::system_clock::now());
  }
  if (!skew) {
    daemon->home().log("clock: the cloud's answer carried no date");
    co_return;
  }
  // A skew of -75 gives 75 and "ahead of", 75 gives "behind", and exactly 60 logs nothing.
  const std::int64_t apart = *skew < 0 ? -*skew : *skew;
  if (apart > 60)
    daemon->home().log(fmt::format(
        "clock: {}",
        fmt::format("this machine's clock is {}s {} the cloud's: turn on time sync (`timedatectl "
                    "set-ntp true`), since a skewed clock fails credential rotation",
                    apart, *skew > 0 ? "behind" : "ahead of")));
}

} // namespace

Interrupts::Interrupts(const asio::any_io_executor& executor) : signals_(executor) {
  // One error code for each signal, since a successful second add would clear the failure of the
  // first.
  boost::system::error_code first, second;
  signals_.add(SIGINT, first);
  signals_.add(SIGTERM, second);
  watching_ = !first && !second;
}

asio::awaitable<void> supervised(std::chrono::seconds window, std::shared_ptr<Daemon> daemon,
                                 std::optional<std::uint16_t> health, Interrupts* interrupts,
                                 std::shared_ptr<notify::Notifier> notifier) {
  auto executor = co_await asio::this_coro::executor;
  // The transcript links session homes made in the user's folders are checked once.
  auto links = [home = daemon->home()] {
    if (auto checked = sandbox::session::SessionHome::unsound_unlinked_in(home); !checked)
      home.log(fmt::format("session homes: a link the user's terminal lists may lead where a run "
                           "left it: {}",
                           checked.error().message()));
  };
  (void)co_await process::on_pool(daemon->blocking(), std::move(links));
  if (health) {
    // Bound beneath the main wait's strand: each health connection gets a strand of its own over
    // the listener's executor, and one made over the main wait's strand would run there.
    auto beneath = executor;
    // target() gives null when the executor is not a strand of this very type; it is then used as
    // it is.
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
      beneath = strand->get_inner_executor();
    auto listener = health::bind(beneath, *health);
    if (listener)
      asio::co_spawn(beneath, health::serve(std::move(*listener), daemon), asio::detached);
    else {
      auto unserved = fmt::format("the health endpoints are not served on 127.0.0.1:{}: {}",
                                  *health, listener.error().message());
      daemon->home().log(unserved);
      // The owner asked for the port on the command line: tell them there too.
      fmt::print(stderr, "corvane daemon: {}\n", unserved);
      std::fflush(stderr);
    }
  }
  if (!interrupts) {
    co_await forever();
    co_return;
  }
  // Spawned beside the wait, so that a slow cloud does not delay the answer to a signal.
  asio::co_spawn(executor, compared_clock(daemon), asio::detached);
  if (!interrupts->watching()) {
    co_await forever();
    co_return;
  }
  auto [failed, signal] =
      co_await interrupts->signals().async_wait(asio::as_tuple(asio::use_awaitable));
  if (failed) {
    co_await forever();
    co_return;
  }
  if (notifier)
    notifier->stopping();
  // The set keeps watching, so later interrupts during the drain change nothing.
  const std::size_t running = daemon->runs().drain();
  daemon->home().log(
      fmt::format("draining: {} running sessions end before the runner stops", running));
  // Measured on the steady clock, so setting the wall clock during a drain neither stretches nor
  // cuts the window.
  const auto deadline = std::chrono::steady_clock::now() + window;
  // The count is looked at before the first pause, so a daemon without running sessions stops at
  // once.
  while (daemon->runs().running() > 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(executor, turn_poll);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto still = daemon->runs().running(); still > 0)
    daemon->home().log(fmt::format("draining: {} sessions still ran after {}s and are told to stop",
                                   still, window.count()));
  daemon->stop();
  daemon->home().log(fmt::format("daemon stopped after its drain, pid {}", ::getpid()));
}

} // namespace corvane::daemon::drain
