#include "daemon/daemon.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "code/pad.hpp"
#include "daemon/drain.hpp"
#include "daemon/linked.hpp"
#include "daemon/notify.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "process/pool.hpp"
#include "process/process.hpp"
#include "run/checkpoint/checkpoint.hpp"

namespace corvane::daemon {

using namespace asio::experimental::awaitable_operators;

namespace {

// How many workers run the blocking pool: the machine's cores, at least two.
unsigned workers() {
  return std::max(2U, std::thread::hardware_concurrency());
}

// How many threads run the runtime. Each handler posted while threads idle wakes one of them, so
// a call's steps spread over more threads meet more wake-ups: on 15 cores, 15 threads answered
// one call in about 350 us of 400 us of CPU, and four in 255 us, with 16 callers at once
// answering more calls a second as well.
unsigned runtime_threads() {
  return std::min(workers(), 4U);
}

// The allocator's arenas, bounded before the first worker starts. Each thread otherwise gets one
// of up to eight a core, and what a large call frees stays spread over them, out of reach of a
// trim: with four, the daemon's size after megabyte payloads returns to its idle figure, at no
// cost to the hook road's throughput.
constexpr int arenas = 4;

unsigned workers_in_bounded_arenas() {
  ::mallopt(M_ARENA_MAX, arenas);
  return workers();
}

asio::awaitable<void> stopped(std::shared_ptr<Daemon> daemon) {
  co_await daemon->stop_notice().async_receive(asio::as_tuple(asio::use_awaitable));
}

// Deletes the services where their type is complete.
void dropped(Services* services) {
  std::default_delete<Services>()(services);
}

// The engines' versions and accounts, detected while hooks are answered: a hook needs only the
// programs found at start, and never waits for an engine's account check. The cloud hears of
// the machine once they are known, and the link greets with them.
asio::awaitable<void> detected_then_linked(std::shared_ptr<Daemon> daemon,
                                           std::optional<corvane::cloud::link::Receiver> outbox) {
  auto detection = [places = daemon->places(), off = daemon->detection_off()] {
    return detect::engines(places, off.get());
  };
  auto engines = co_await process::on_pool(daemon->blocking(), std::move(detection));
  if (engines)
    daemon->detected(std::move(*engines));
  daemon->services().reports.report_machine();
  if (outbox)
    co_await linked_until_refused(daemon, std::move(*outbox), orders_of(*daemon));
}

} // namespace

DaemonError DaemonError::of_credential(const home::Home&, home::HomeError error) {
  return of(std::move(error));
}

Runtime::Runtime() : blocking_(workers_in_bounded_arenas()) {}

std::expected<void, DaemonError>
Runtime::block_on(asio::awaitable<std::expected<void, DaemonError>> body) {
  std::optional<std::expected<void, DaemonError>> outcome;
  std::exception_ptr thrown;
  asio::co_spawn(io_, std::move(body),
                 [&](std::exception_ptr e, std::expected<void, DaemonError> done) {
                   thrown = e;
                   if (!e)
                     outcome.emplace(std::move(done));
                   io_.stop();
                 });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < runtime_threads(); ++i)
    threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads)
    t.join();
  if (thrown)
    std::rethrow_exception(thrown);
  return std::move(*outcome);
}

Services::Services(Daemon& state)
    : answering(state.home(), state.places(), *state.engines(), state.session_table(),
                hooks::Reach{
                    state.seams().cloud, state.mirror(), state.seams().box, state.seams().prompts,
                    [&state](const rules::Call& call) {
                      return state.rules().answering(call, *state.laws()->grants(),
                                                     rules::Clock::now());
                    },
                    [&state](const std::string& session) { return state.runs().stop(session); },
                    state.credentials(), state.seams().judge_limit, state.seams().judged_limit,
                    state.memory()},
                state.blocking()),
      granting(state), upkeep(state, [this] { granting.ratchet(); }), reports(state),
      orders(state,
             [this](const std::optional<std::string>& session, engine::Engine engine,
                    event::HookAct act, std::string at, std::optional<std::string> text) {
               answering.law_ran(session, engine, std::move(act), std::move(at), std::move(text));
             }),
      serving(state,
              LocalServing::Reach{
                  [this](engine::hook::Call call, const Ancestry& ancestry,
                         std::shared_ptr<const InForce> laws) {
                    return answering.answered(std::move(call), ancestry, std::move(laws));
                  },
                  [this](const std::string& session) { return answering.keeps_going(session); },
                  [this](std::optional<std::string> session, std::string name, json::Value input) {
                    return orders.cloud_call(std::move(session), std::move(name), std::move(input));
                  }}) {}

std::shared_ptr<Daemon> wired(home::Home home, places::Places places, home::Credential credential,
                              std::vector<detect::EngineInfo> engines, boundary::Boundary boundary,
                              harness::Harness harness, asio::any_io_executor executor,
                              asio::thread_pool& blocking, Seams seams) {
  auto daemon = std::make_shared<Daemon>(
      std::move(home), std::move(places), std::move(credential), std::move(engines),
      std::move(boundary), std::move(harness), std::move(executor), blocking, std::move(seams));
  daemon->hand(Daemon::Owned(std::make_unique<Services>(*daemon).release(), dropped));
  // Before the state is shared: no task sees the laws in force with no grants.
  auto& granting = daemon->services().granting;
  granting.refresh();
  granting.ratchet();
  return daemon;
}

Router orders_of(Daemon& daemon) {
  return [&orders = daemon.services().orders](corvane::cloud::protocol::Incoming order) {
    orders.on_frame(std::move(order));
  };
}

asio::awaitable<void> watch_store(std::weak_ptr<Daemon> watched) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer tick(executor, store_watch);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    auto daemon = watched.lock();
    if (!daemon)
      co_return;
    auto& pool = daemon->blocking();
    auto job = [watched] {
      if (auto held = watched.lock())
        held->services().granting.refresh_if_changed();
    };
    daemon.reset();
    (void)co_await process::on_pool(pool, std::move(job));
    // A root granted a moment ago is reported now.
    if (auto held = watched.lock(); held && held->services().reports.roots_moved())
      held->services().reports.report_machine();
  }
}

// The account's memory index, fetched at start and then every `memory_period`, each fetch
// after the last one ended.
// A cloud client built on the pool before its first call: building one reads the system's
// certificate roots, which must not hold a thread that answers hooks. Once built, this is free.
template <class F> asio::awaitable<void> warmed(asio::any_io_executor pool, F build) {
  (void)co_await process::on_pool(std::move(pool), std::move(build));
}

asio::awaitable<void> refresh_memory(std::weak_ptr<Daemon> watched) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto daemon = watched.lock();
    if (!daemon)
      co_return;
    const auto recall = daemon->memory();
    const home::Home home = daemon->home();
    const asio::any_io_executor pool = daemon->blocking().get_executor();
    daemon.reset();
    // Named first: GCC 12 destroys a temporary closure inside co_await twice.
    auto build = [recall] { (void)recall->client(); };
    co_await warmed(pool, std::move(build));
    if (auto refreshed = co_await recall->refresh(); !refreshed)
      home.log(fmt::format("the memory index was not refreshed: {}", refreshed.error()));
    asio::steady_timer tick(executor, memory_period);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> knowledge_refreshed(std::weak_ptr<Daemon> watched) {
  auto daemon = watched.lock();
  if (!daemon)
    co_return;
  const auto folders = daemon->knowledge();
  const home::Home home = daemon->home();
  const std::filesystem::path user = daemon->places().home;
  const asio::any_io_executor pool = daemon->blocking().get_executor();
  daemon.reset();
  auto build = [folders] { (void)folders->client(); };
  co_await warmed(pool, std::move(build));
  auto listed = co_await folders->listed();
  if (!listed) {
    home.log(fmt::format("the knowledge folders were not read: {}", listed.error()));
    co_return;
  }
  using Read = std::expected<std::vector<knowledge::File>, std::string>;
  for (auto& folder : *listed) {
    // The grants in force now: a root taken back since the listing counts.
    auto held = watched.lock();
    if (!held)
      co_return;
    auto grants = held->laws()->grants();
    held.reset();
    auto job = [folder, user, grants]() -> std::optional<Read> {
      const auto located = places::located(folder.folder, user);
      const auto rooted = located ? grants->rooted(*located) : std::nullopt;
      if (!rooted)
        return std::nullopt;
      return knowledge::read(*rooted, folder);
    };
    auto read = co_await process::on_pool(pool, std::move(job));
    if (read && !*read) {
      home.log(fmt::format("the knowledge folder {} is outside every granted folder",
                           folder.folder));
      continue;
    }
    std::expected<void, std::string> sent;
    if (!read)
      sent = std::unexpected(read.error().message());
    else if (!**read)
      sent = std::unexpected(std::move((**read).error()));
    else
      sent = co_await folders->deliver(folder, std::move(***read));
    if (!sent)
      home.log(fmt::format("the knowledge folder {} was not delivered: {}", folder.folder,
                           sent.error()));
  }
}

// The knowledge refresh at start and then every `knowledge_period`, each after the last ended.
asio::awaitable<void> refresh_knowledge(std::weak_ptr<Daemon> watched) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (watched.expired())
      co_return;
    co_await knowledge_refreshed(watched);
    asio::steady_timer tick(executor, knowledge_period);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> boxes_settled(std::shared_ptr<Daemon> daemon,
                                    std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  daemon->runs().stop_all();
  auto executor = co_await asio::this_coro::executor;
  while (daemon->runs().running() > 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(executor, drain::turn_poll);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto left = std::max(std::chrono::steady_clock::duration::zero(),
                       deadline - std::chrono::steady_clock::now());
  auto wait = [left] {
    return process::settled_within(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  };
  auto settled = co_await process::on_pool(daemon->blocking(), std::move(wait));
  co_return settled.value_or(false);
}

namespace {

// Which branch ended the main wait: 0 the listeners, 1 the stop notice, 2 the drain. Run on a
// strand of its own, with every branch: the awaitable operators cancel the losing branches from
// the thread the winner completed on, and a branch running on another thread at that moment
// (the grant listener on its way back to accept after handing over the stop's own connection)
// misses its cancellation and never ends, so neither does the wait.
asio::awaitable<std::size_t>
main_wait(local::unix_socket::Listener& runner, local::unix_socket::Listener& grant,
          std::shared_ptr<Daemon> daemon, std::optional<std::uint16_t> health,
          drain::Interrupts* interrupts, std::shared_ptr<notify::Notifier> notifier) {
  auto& services = daemon->services();
  auto grants = [&granting = services.granting](local::Connection connection, Ancestry ancestry) {
    return granting.answer_grant(std::move(connection), std::move(ancestry));
  };
  auto requested = services.serving.listen(runner, services.serving.requests());
  auto granted = services.serving.listen(grant, grants);
  auto ended =
      co_await ((std::move(requested) && std::move(granted)) || stopped(daemon) ||
                drain::supervised(drain_window, daemon, health, interrupts, std::move(notifier)));
  co_return ended.index();
}

} // namespace

asio::awaitable<std::expected<void, DaemonError>> serve(Serving serving, Runtime& runtime) {
  auto executor = co_await asio::this_coro::executor;
  // Hooks of a driven run must reach the running build from inside the box; a daemon with no
  // runtime boxes nothing and checks nothing of it.
  std::optional<places::Pinned> pinned;
  if (serving.boundary.runtime()) {
    auto reach = [&serving] {
      return sandbox::hooks_reach(serving.places, serving.home, serving.hook_program);
    };
    auto reached = co_await process::on_pool(runtime.blocking(), std::move(reach));
    if (!reached || !*reached) {
      auto error =
          reached ? reached->error() : sandbox::SandboxError::unprepared(reached.error().message());
      serving.home.log(fmt::format("daemon: not started: {}", error.message()));
      co_return std::unexpected(DaemonError::of(error));
    }
    pinned = std::move(**reached);
    serving.places.pinned = pinned;
  }
  // What boxes of an earlier runner left is settled before anything is served; the turns they
  // cut are told once the daemon can tell the cloud.
  auto sweep = [home = serving.home] { return sandbox::held_left_behind(home); };
  auto swept = co_await process::on_pool(runtime.blocking(), std::move(sweep));
  if (!swept)
    serving.home.log(
        fmt::format("daemon: the boxes an earlier runner left unsettled were not swept: {}",
                    swept.error().message()));
  // So is a restore it was killed in: rolled back before any turn or rewind starts.
  // And the scratch repositories of code actions it was killed in.
  auto recovery = [home = serving.home] {
    run::checkpoint::recover_all(home);
    code::pad::swept(home.path() / "pushes");
  };
  (void)co_await process::on_pool(runtime.blocking(), std::move(recovery));
  auto runner = co_await local::unix_socket::bind(serving.home, local::Endpoint::Runner);
  if (!runner)
    co_return std::unexpected(DaemonError::of(std::move(runner.error())));
  auto grant = co_await local::unix_socket::bind(serving.home, local::Endpoint::Grant);
  if (!grant)
    co_return std::unexpected(DaemonError::of(std::move(grant.error())));

  // The laws in force start the law thread as the daemon is made: its faults are logged from
  // the first.
  guard::laws::evaluator::on_fault([home = serving.home](std::string_view fault) {
    home.log(fmt::format("the law engine failed and stopped ({}); a fresh one starts for the "
                         "next law call",
                         fault));
  });
  // The engines' programs now; their versions and accounts come beside the road.
  auto finding = [places = serving.places] { return detect::found(places); };
  auto programs = co_await process::on_pool(runtime.blocking(), std::move(finding));
  auto daemon =
      wired(serving.home, serving.places, serving.credential,
            programs.value_or(std::vector<detect::EngineInfo>{}), std::move(serving.boundary),
            serving.home.harness(), executor, runtime.blocking());
  auto& services = daemon->services();
  // Each long task on a strand of its own: they race waits with `||`, whose branches are not
  // safe on several of the daemon's threads at once.
  asio::co_spawn(asio::make_strand(executor), watch_store(daemon), asio::detached);
  asio::co_spawn(asio::make_strand(executor), rules::keep_synced(daemon), asio::detached);
  asio::co_spawn(asio::make_strand(executor), services.reports.keep_reported(), asio::detached);
  daemon->home().log(fmt::format("daemon up as {}, pid {}",
                                 daemon->credentials()->current().machine_id, ::getpid()));
  services.upkeep.tell_refused_folders(daemon->laws()->harness());

  if (swept && !swept->empty())
    asio::co_spawn(asio::make_strand(executor),
                   take_cut(daemon, services.orders.outlet(), std::move(*swept)), asio::detached);

  // The link connects once the engines are detected; frames queued before it is up wait in its
  // outbox.
  asio::co_spawn(asio::make_strand(executor),
                 detected_then_linked(daemon, daemon->link().receiver()), asio::detached);
  asio::co_spawn(asio::make_strand(executor), services.upkeep.keep_synced(), asio::detached);
  asio::co_spawn(asio::make_strand(executor), refresh_memory(daemon), asio::detached);
  asio::co_spawn(asio::make_strand(executor), refresh_knowledge(daemon), asio::detached);

  // Signals are watched from here on, so one sent as soon as the daemon says it is up drains.
  std::optional<drain::Interrupts> interrupts;
  if (serving.interrupts)
    interrupts.emplace(executor);
  if (serving.on_ready)
    serving.on_ready(daemon->credentials()->current().machine_id, runner->path());
  // The pings run on the daemon's own threads through the drain and the settling: a daemon
  // whose threads stopped turning stops pinging, and the manager restarts it.
  if (serving.notifier)
    asio::co_spawn(asio::make_strand(executor), notify::watch(serving.notifier), asio::detached);

  // Named, not a temporary of the co_await: GCC 12 would destroy the frame's arguments twice.
  auto waited = main_wait(*runner, *grant, daemon, serving.health,
                          interrupts ? &*interrupts : nullptr, serving.notifier);
  const auto ended =
      co_await asio::co_spawn(asio::make_strand(executor), std::move(waited), asio::use_awaitable);
  if (ended == 1) {
    if (serving.notifier)
      serving.notifier->stopping();
    daemon->home().log(fmt::format("daemon stopped, pid {}", ::getpid()));
  }
  // The file hosts end first: their commands run in boxes the settling below waits for.
  if (auto hosts = daemon->filing().made())
    co_await hosts->closed();
  if (!co_await boxes_settled(daemon, settle_window))
    daemon->home().log(fmt::format("daemon: a box still ran {}s after the runs were told to stop, "
                                   "so what it stood in for stays until the next start clears it",
                                   settle_window.count()));
  if (serving.notifier)
    serving.notifier->finish();
  co_return std::expected<void, DaemonError>{};
}

} // namespace corvane::daemon
