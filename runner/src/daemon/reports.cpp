#include "daemon/reports.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/machine.hpp"
#include "daemon/profiles.hpp"
#include "daemon/state.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace wire = corvane::cloud::protocol;
using reports::Reporting;

namespace {

std::vector<std::filesystem::path> granted_roots(const InForce& laws) {
  const auto& roots = laws.grants()->roots;
  return {roots.begin(), roots.end()};
}

// Ends a report's retries once a newer report replaced it.
struct Superseded : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return "a newer report replaced it"; }
};

// The wait before a report's next attempt, cut short and ended when a newer report comes.
asio::awaitable<void> slept(Reporting::Turn turn, const Reporting* reporting,
                            std::chrono::seconds delay) {
  if (reporting->newest(turn.generation)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    turn.dropped->async_receive(asio::as_tuple(asio::use_awaitable)));
  }
  if (!reporting->newest(turn.generation))
    throw Superseded();
}

// One machine report, logged by its outcome; dropped unsent once a newer one starts.
asio::awaitable<void> reported(std::shared_ptr<Daemon> daemon) {
  auto machine =
      wire::MachineReport::of(*daemon->engines()).with_roots(granted_roots(*daemon->laws()));
  auto& reporting = daemon->reporting();
  const auto turn = reporting.reported(machine.roots.value_or(std::vector<std::string>{}));
  // Behind the attempt in flight: an older report's wait ends as soon as this one is made.
  auto [closed] = co_await reporting.flight().async_send(boost::system::error_code(),
                                                         asio::as_tuple(asio::use_awaitable));
  if (closed)
    co_return;
  reports::Released released(reporting.flight());
  if (!reporting.newest(turn.generation))
    co_return;
  const Reporting* kept = &reporting;
  corvane::cloud::machine::Sleep sleep = [turn, kept](std::chrono::seconds delay) {
    return slept(turn, kept, delay);
  };
  const auto& home = daemon->home();
  try {
    auto outcome = co_await corvane::cloud::machine::report(
        daemon->blocking().get_executor(), daemon->credentials()->current(), std::move(machine),
        true, std::move(sleep));
    if (auto* accepted = std::get_if<corvane::cloud::machine::Reported>(&outcome)) {
      home.log("reported: the machine is active");
      // The profiles the cloud wants read; the check's own report never starts another.
      if (!accepted->profiles.empty())
        profiles::check_profiles(daemon, std::move(accepted->profiles));
    } else if (auto* refused = std::get_if<corvane::cloud::machine::Refused>(&outcome))
      home.log(fmt::format("report refused: HTTP {}", refused->status));
    else
      home.log(fmt::format("report not sent: {}",
                           std::get<corvane::cloud::machine::Failed>(outcome).message));
  } catch (const Superseded&) {
    // The newer report carries the roots now.
  }
}

// The state is held only between waits, so dropping it ends the task at its next tick; the
// service is reached only while the state is held, since the state owns it.
asio::awaitable<void> kept_reported(std::weak_ptr<Daemon> watched, Reports* reports,
                                    std::chrono::steady_clock::duration tick) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::vector<std::string>> last;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    asio::steady_timer timer(executor, next);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next = std::max(next + tick, std::chrono::steady_clock::now());
    auto daemon = watched.lock();
    if (!daemon)
      co_return;
    last = reports->report_waiting(daemon->link().up(), std::move(last));
  }
}

} // namespace

void Reports::report_machine() {
  // On a strand: its retries race a timer, which is not safe across the daemon's threads.
  asio::co_spawn(asio::make_strand(state_.stop_notice().get_executor()),
                 reported(state_.shared_from_this()), asio::detached);
}

bool Reports::roots_moved() {
  return state_.reporting().moved(wire::reportable_roots(granted_roots(*state_.laws())));
}

std::vector<std::string> Reports::held_back() const {
  auto now = state_.laws();
  std::set<std::string> pins;
  for (const auto& executable :
       state_.grantor().waiting(trust::executables(now->harness()), *now->grants()))
    pins.insert(executable.pin());
  auto ids = trust::held_back(now->harness().resources(), pins);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > reports::held_back_max)
    ids.resize(reports::held_back_max);
  return ids;
}

std::optional<std::vector<std::string>>
Reports::report_waiting(bool connected, std::optional<std::vector<std::string>> last) {
  if (!connected)
    return std::nullopt;
  auto list = held_back();
  if (last && *last == list)
    return last;
  state_.link().send(wire::Outgoing{wire::Outgoing::HarnessWaiting{list}});
  return list;
}

asio::awaitable<void> Reports::keep_reported(std::chrono::steady_clock::duration tick) {
  return kept_reported(state_.weak_from_this(), this, tick);
}

} // namespace corvane::daemon
