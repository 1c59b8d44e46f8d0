#include "daemon/daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/drain.hpp"
#include "daemon/linked.hpp"
#include "daemon/notify.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "local/accepting.hpp"
#include "moment/waits.hpp"
#include "process/pool.hpp"
#include "process/unix.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "text/text.hpp"

namespace corvane::daemon {

using namespace asio::experimental::awaitable_operators;
using local::Connection;
using local::LocalError;
namespace protocol = local::protocol;

namespace {

constexpr std::string_view unknown_session = "This session is not known to Corvane yet.";
constexpr std::string_view not_driven =
    "only the gateway of a run Corvane drives asks it to start a server";

// How many workers run the runtime: the machine's cores, at least two.
unsigned workers() {
  return std::max(2U, std::thread::hardware_concurrency());
}

// `work` as a coroutine that has switched context once, by a dispatch that runs at once. Asio
// hands a spawned coroutine that never waited over to the scheduler before it completes, so
// to whichever thread is idle; one that has switched completes where it ran.
template <class T> asio::awaitable<T> switched_once(asio::awaitable<T> work) {
  co_await asio::dispatch(asio::use_awaitable);
  co_return co_await std::move(work);
}

asio::awaitable<void> stopped(std::shared_ptr<Daemon> daemon) {
  co_await daemon->stop_notice().async_receive(asio::as_tuple(asio::use_awaitable));
}

} // namespace

std::chrono::nanoseconds hook_deadline(moment::Moment moment) noexcept {
  return moment::waits_of(moment).daemon;
}

std::chrono::nanoseconds hook_deadline(const protocol::HookRequest& request) noexcept {
  auto event = protocol::event_name(request.payload);
  return moment::waits_of(request.moment, text::to_word(request.engine),
                          event ? std::string_view(*event) : std::string_view())
      .daemon;
}

DaemonError DaemonError::of_credential(const home::Home&, home::HomeError error) {
  return of(std::move(error));
}

Runtime::Runtime() : blocking_(workers()) {}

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
  for (unsigned i = 1; i < workers(); ++i)
    threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads)
    t.join();
  if (thrown)
    std::rethrow_exception(thrown);
  return std::move(*outcome);
}

namespace {

// The seams with prompt gates that post through the cloud client when none was given.
Seams prompted(Seams seams,
               const std::shared_ptr<corvane::cloud::machine::Credentials>& credentials,
               asio::thread_pool& blocking, corvane::cloud::link::Link& link,
               const boundary::Boundary& boundary) {
  if (!seams.cloud)
    seams.cloud = std::make_shared<cloud::Linked>(link);
  if (!seams.box)
    seams.box = boundary.box();
  if (!seams.prompts)
    seams.prompts =
        std::make_shared<hooks::commands::PromptCloud>(credentials, blocking.get_executor());
  return seams;
}

} // namespace

Daemon::Daemon(home::Home home, places::Places places, home::Credential credential,
               std::vector<detect::EngineInfo> engines, boundary::Boundary boundary,
               harness::Harness harness, asio::any_io_executor executor,
               asio::thread_pool& blocking, Seams seams)
    : home_(std::move(home)), places_(std::move(places)),
      credentials_(std::make_shared<corvane::cloud::machine::Credentials>(std::move(credential))),
      engines_(std::move(engines)), boundary_(std::move(boundary)), link_(home_, executor),
      forgetting_(executor, 1), harness_sync_(executor),
      // The grants come in with the first refresh, below.
      // The workspace bindings are placed for the user's home once, here.
      in_force_(std::make_shared<const InForce>(
          InForce::made(std::move(harness), std::make_shared<const trust::grants::Grants>(),
                        guard::laws::evaluator::shared, places_.home))),
      grantor_(
          std::make_unique<trust::grantor::Grantor>(boundary_.store(), home_, grant_cool_down)),
      seams_(prompted(std::move(seams), credentials_, blocking, link_, boundary_)),
      stop_notice_(executor, 1), alive_(executor), blocking_(blocking), rules_(executor),
      reporting_(executor) {
  refresh();
  ratchet();
}

std::shared_ptr<const InForce> Daemon::laws() const {
  return in_force_.load();
}

void Daemon::swap_laws(std::shared_ptr<const InForce> next) {
  in_force_.store(std::move(next));
}

void Daemon::signal_stop() {
  (void)stop_notice_.try_send(boost::system::error_code());
}

void Daemon::stop() {
  home_.log("stopping: asked by this machine's owner");
  writes_.stop();
  const std::size_t told = runs_.stop_all();
  home_.log(fmt::format("stopping: {} running turns told to stop", told));
}

asio::awaitable<std::pair<Holder, Ancestry>> Daemon::held(std::optional<pid_t> pid) {
  if (!pid)
    co_return std::pair<Holder, Ancestry>{};
  // The ancestors' /proc files stay open between walks; each walk still reads them anew.
  const auto caller = static_cast<std::uint32_t>(*pid);
  std::pair<Holder, Ancestry> found;
  auto& [holder, ancestry] = found;
  try {
    ancestry = process::unix::ancestors_of(caller, stat_files_);
    if (*pid >= 0 && process::unix::alive(caller)) {
      holder = {Holder::Form::Alive, {}, caller, 0};
      // Every hook relay and gateway of an engine counts with its engine, as hook answering
      // places it.
      if (auto engine = process::engine_index(ancestry))
        holder = {Holder::Form::Engine, {}, ancestry[*engine].pid, ancestry[*engine].began};
    }
  } catch (const std::exception&) {
    // A walk that failed places the caller nowhere, as a failed blocking job did.
    found = {};
  }
  auto driven = with_sessions(
      [&](const sessions::Sessions& sessions) { return sessions.driven_in(ancestry); });
  if (driven)
    holder = {Holder::Form::Session, std::move(*driven), 0, 0};
  co_return found;
}

asio::awaitable<void> Daemon::answer(Connection connection, Ancestry ancestry) {
  auto request = co_await connection.request<protocol::Request>();
  if (!request) {
    auto refused = co_await connection.refuse(request.error());
    if (!refused)
      home_.log(fmt::format("a local request failed: {}", refused.error().message()));
    co_return;
  }
  auto done = co_await dispatch(std::move(connection), std::move(*request), std::move(ancestry));
  if (!done)
    home_.log(fmt::format("a local request failed: {}", done.error().message()));
}

asio::awaitable<std::expected<void, LocalError>>
Daemon::dispatch(Connection connection, protocol::Request request, Ancestry ancestry) {
  if (auto* hook_request = std::get_if<protocol::HookRequest>(&request.op)) {
    // The relay hears the keep-alive line while the answer is on its way, so it can tell a
    // long wait (a person asked in the Inbox) from a daemon that stopped.
    std::string_view owed;
    protocol::HookAnswer answered_hook;
    {
      local::alive::Kept kept(alive_, connection.stream().native_handle());
      answered_hook = co_await hook(std::move(*hook_request), ancestry);
      owed = kept.ended();
    }
    co_return co_await connection.answer(std::move(answered_hook), owed);
  }
  if (auto* call = std::get_if<protocol::ToolCallRequest>(&request.op)) {
    auto answered_call = co_await tool_call(std::move(*call), ancestry);
    co_return co_await connection.answer(std::move(answered_call));
  }
  if (std::holds_alternative<protocol::ServersRequest>(request.op)) {
    // No grant store yet, so no server is approved here; no run is driven, so none is boxed.
    protocol::ServersAnswer servers;
    if (auto runtime = boundary_.runtime())
      servers.runtime = runtime->string();
    co_return co_await connection.answer(std::move(servers));
  }
  // A serve comes only from the gateway of a driven run, and no run is driven yet.
  protocol::RefusedAnswer refusal{std::string(not_driven)};
  co_return co_await connection.answer(std::move(refusal));
}

asio::awaitable<protocol::HookAnswer> Daemon::hook(protocol::HookRequest request,
                                                   const Ancestry& ancestry) {
  auto snapshot = laws();
  // The deadline cancels the answer where it waits. A timer that cancels through a slot costs
  // nothing when the answer never waits, as most answers do; racing the two in a group would
  // hand the answer to another thread when the timer is called off.
  struct Deadline {
    asio::cancellation_signal signal;
    bool passed = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>();
  const auto waits = seams_.deadline_of(request);
  asio::steady_timer timer(executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(waits));
  timer.async_wait([deadline](boost::system::error_code ec) {
    if (ec)
      return;
    deadline->passed = true;
    deadline->signal.emit(asio::cancellation_type::terminal);
  });
  auto [thrown, answer] = co_await asio::co_spawn(
      executor,
      switched_once(answered(request.moment, request.engine, request.payload, ancestry, snapshot)),
      asio::bind_cancellation_slot(deadline->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  if (deadline->passed)
    co_return past_the_deadline(request.moment, waits, ancestry, *snapshot);
  if (thrown) {
    std::string what = "an exception of no standard type";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    home_.log(fmt::format("a {} hook failed, so it took the fail-safe of the laws in force: {}",
                          request.moment, what));
    co_return fail_safe(request.moment, ancestry, *snapshot);
  }
  co_return std::move(answer);
}

protocol::HookAnswer Daemon::fail_safe(moment::Moment moment, const Ancestry& ancestry,
                                       const InForce& laws) {
  using moment::Moment;
  using protocol::HookDecision;
  switch (moment) {
  case Moment::BeforeTool:
  case Moment::Permission:
    return {HookDecision::Deny,
            "Corvane could not check this call against its laws in time, so the tool is denied.",
            std::nullopt};
  case Moment::Prompt:
    if (laws.can_hold_back(Moment::Prompt))
      return {HookDecision::Deny,
              "Corvane could not check this prompt against its laws in time, so the prompt is "
              "held back.",
              std::nullopt};
    break;
  case Moment::TurnEnd:
    if (laws.can_hold_back(Moment::TurnEnd)) {
      std::optional<std::string> session;
      session =
          with_sessions([&](sessions::Sessions& sessions) { return sessions.local(ancestry); });
      if (session && keeps_going(*session))
        return {HookDecision::Deny,
                "Corvane could not judge this turn against its laws in time: check your work "
                "against them once more before you stop.",
                std::nullopt};
    }
    break;
  default:
    break;
  }
  return {};
}

protocol::HookAnswer Daemon::past_the_deadline(moment::Moment moment,
                                               std::chrono::nanoseconds waited,
                                               const Ancestry& ancestry, const InForce& laws) {
  home_.log(fmt::format("a {} hook ran past {}, so it took the fail-safe of the laws in force",
                        moment, text::duration(waited)));
  return fail_safe(moment, ancestry, laws);
}

asio::awaitable<protocol::ToolAnswer> Daemon::tool_call(protocol::ToolCallRequest request,
                                                        const Ancestry&) {
  // No session is tracked yet, so every caller's session is unknown.
  if (request.name == "recall" || request.name == "remember" || request.name == "open_extension")
    co_return protocol::ToolAnswer{protocol::tool_error(unknown_session)};
  co_return co_await cloud_call(std::nullopt, std::move(request.name), std::move(request.input));
}

asio::awaitable<protocol::ToolAnswer> Daemon::cloud_call(std::optional<std::string> session,
                                                         std::string name, json::Value input) {
  // The confirmations table marks no cloud tool as asking first, so none is asked about.
  namespace wire = corvane::cloud::protocol;
  wire::Envelope envelope{
      std::nullopt, wire::Outgoing{wire::Outgoing::ToolCall{std::move(session), std::move(name),
                                                            std::move(input)}}};
  auto answer = co_await seams_.cloud->request(std::move(envelope), cloud_call_wait);
  if (!answer)
    co_return protocol::ToolAnswer{protocol::tool_error(
        fmt::format("The Corvane cloud is not reachable: {}", answer.error().message()))};
  if (!answer->is_object() || !answer->contains("result"))
    co_return protocol::ToolAnswer{protocol::tool_error("The Corvane cloud sent no result.")};
  co_return protocol::ToolAnswer{(*answer)["result"]};
}

asio::awaitable<void> listen(local::unix_socket::Listener& listener, std::shared_ptr<Daemon> daemon,
                             bool grants) {
  auto accept = [&listener]() -> asio::awaitable<std::expected<Connection, LocalError>> {
    auto accepted = co_await listener.accept();
    // The main wait stopped awaiting this loop: end it rather than report a refusal.
    if (!accepted &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    co_return accepted;
  };
  // In the connection's own task, never in the accepting loop.
  auto identify =
      [daemon](Connection connection) -> asio::awaitable<std::tuple<Holder, Connection, Ancestry>> {
    auto [holder, ancestry] = co_await daemon->held(connection.pid());
    co_return std::tuple<Holder, Connection, Ancestry>{std::move(holder), std::move(connection),
                                                       std::move(ancestry)};
  };
  auto handle = [daemon, grants](Connection connection,
                                 Ancestry ancestry) -> asio::awaitable<void> {
    if (grants)
      co_await daemon->answer_grant(std::move(connection), std::move(ancestry));
    else
      co_await daemon->answer(std::move(connection), std::move(ancestry));
  };
  co_await local::accepting::each(daemon->home(), accept, identify, handle);
}

asio::awaitable<bool> boxes_settled(std::shared_ptr<Daemon> daemon,
                                    std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  daemon->runs().stop_all();
  auto executor = co_await asio::this_coro::executor;
  while (daemon->runs().running() > 0 && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer pause(executor, turn_poll);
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
  auto ended =
      co_await ((listen(runner, daemon, false) && listen(grant, daemon, true)) || stopped(daemon) ||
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
  auto recovery = [home = serving.home] { run::checkpoint::recover_all(home); };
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
  auto detection = [places = serving.places] { return detect::engines(places); };
  auto engines = co_await process::on_pool(runtime.blocking(), std::move(detection));
  auto daemon = std::make_shared<Daemon>(serving.home, serving.places, serving.credential,
                                         engines.value_or(std::vector<detect::EngineInfo>{}),
                                         std::move(serving.boundary), serving.home.harness(),
                                         executor, runtime.blocking());
  // Each long task on a strand of its own: they race waits with `||`, whose branches are not
  // safe on several of the daemon's threads at once.
  asio::co_spawn(asio::make_strand(executor), watch_store(daemon), asio::detached);
  daemon->report_machine();
  asio::co_spawn(asio::make_strand(executor), rules::keep_synced(daemon), asio::detached);
  asio::co_spawn(asio::make_strand(executor), waiting::keep_reported(daemon), asio::detached);
  daemon->home().log(fmt::format("daemon up as {}, pid {}",
                                 daemon->credentials()->current().machine_id, ::getpid()));
  daemon->tell_refused_folders(daemon->laws()->harness());

  if (swept && !swept->empty())
    asio::co_spawn(asio::make_strand(executor), take_cut(daemon, std::move(*swept)),
                   asio::detached);

  // The link connects from here on; frames queued before it is up wait in its outbox.
  if (auto outbox = daemon->link().receiver())
    asio::co_spawn(asio::make_strand(executor), linked_until_refused(daemon, std::move(*outbox)),
                   asio::detached);
  asio::co_spawn(asio::make_strand(executor), harness_sync::keep_synced(daemon), asio::detached);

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
  if (!co_await boxes_settled(daemon, settle_window))
    daemon->home().log(fmt::format("daemon: a box still ran {}s after the runs were told to stop, "
                                   "so what it stood in for stays until the next start clears it",
                                   settle_window.count()));
  if (serving.notifier)
    serving.notifier->finish();
  co_return std::expected<void, DaemonError>{};
}

} // namespace corvane::daemon
