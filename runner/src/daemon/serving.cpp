#include "daemon/serving.hpp"

#include <malloc.h>

#include <atomic>
#include <exception>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/servers.hpp"
#include "daemon/state.hpp"
#include "local/accepting.hpp"
#include "process/process.hpp"
#include "process/unix.hpp"
#include "text/text.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
using local::Connection;
using local::LocalError;
namespace protocol = local::protocol;

namespace {

constexpr std::string_view unknown_session = "This session is not known to Corvane yet.";
constexpr std::string_view nothing_recalled =
    "Corvane remembers nothing about that for this session.";

// A call this large has its memory given back to the system once it is answered. The allocator
// keeps what a call freed for the next, and a few calls with megabytes of payload, spread over
// the threads' arenas, would leave the daemon holding a hundred megabytes for good.
constexpr std::size_t given_back_past = 256 * 1024;

// Trims every arena on the blocking pool, one trim at a time: a call that ends while a trim runs
// has the trim run again after it, so nothing its call freed is left held.
void give_back(asio::thread_pool& blocking) {
  static std::atomic<bool> asked{false};
  static std::atomic<bool> trimming{false};
  asked.store(true);
  if (trimming.exchange(true))
    return;
  asio::post(blocking, [] {
    for (;;) {
      while (asked.exchange(false))
        ::malloc_trim(0);
      trimming.store(false);
      if (!asked.load() || trimming.exchange(true))
        return;
    }
  });
}

// `work` as a coroutine that has switched context once, by a dispatch that runs at once. Asio
// hands a spawned coroutine that never waited over to the scheduler before it completes, so
// to whichever thread is idle; one that has switched completes where it ran.
template <class T> asio::awaitable<T> switched_once(asio::awaitable<T> work) {
  co_await asio::dispatch(asio::use_awaitable);
  co_return co_await std::move(work);
}

} // namespace

LocalServing::LocalServing(Daemon& state, Reach reach)
    : state_(state), reach_(std::move(reach)), alive_(state.stop_notice().get_executor()) {}

asio::awaitable<void> LocalServing::listen(local::unix_socket::Listener& listener,
                                           Service service) {
  // Every connection's task holds the state, which owns this service.
  auto daemon = state_.shared_from_this();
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
      [daemon,
       this](Connection connection) -> asio::awaitable<std::tuple<Holder, Connection, Ancestry>> {
    auto [holder, ancestry] = co_await held(connection.pid());
    co_return std::tuple<Holder, Connection, Ancestry>{std::move(holder), std::move(connection),
                                                       std::move(ancestry)};
  };
  auto handle = [daemon, service = std::move(service)](Connection connection,
                                                       Ancestry ancestry) -> asio::awaitable<void> {
    co_await service(std::move(connection), std::move(ancestry));
  };
  co_await local::accepting::each(state_.home(), accept, identify, handle);
}

asio::awaitable<std::pair<Holder, Ancestry>> LocalServing::held(std::optional<pid_t> pid) {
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
  auto driven = state_.with_sessions(
      [&](const sessions::Sessions& sessions) { return sessions.driven_in(ancestry); });
  if (driven)
    holder = {Holder::Form::Session, std::move(*driven), 0, 0};
  co_return found;
}

asio::awaitable<void> LocalServing::answer(Connection connection, Ancestry ancestry) {
  auto request = co_await connection.request<protocol::Request>();
  if (!request) {
    auto refused = co_await connection.refuse(request.error());
    if (!refused)
      state_.home().log(fmt::format("a local request failed: {}", refused.error().message()));
    co_return;
  }
  const bool large = connection.asked_bytes() > given_back_past;
  auto done = co_await dispatch(std::move(connection), std::move(*request), std::move(ancestry));
  if (!done)
    state_.home().log(fmt::format("a local request failed: {}", done.error().message()));
  if (large)
    give_back(state_.blocking());
}

asio::awaitable<std::expected<void, LocalError>>
LocalServing::dispatch(Connection connection, protocol::Request request, Ancestry ancestry) {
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
  if (std::holds_alternative<protocol::ServersRequest>(request.op))
    co_return co_await connection.answer(servers(ancestry));
  auto& serve = std::get<protocol::ServeRequest>(request.op);
  co_return co_await servers::serve(state_.shared_from_this(), std::move(connection),
                                    std::move(serve), ancestry);
}

std::optional<std::string> LocalServing::driving(const Ancestry& ancestry) {
  return servers::driving(state_, ancestry);
}

protocol::ServersAnswer LocalServing::servers(const Ancestry& ancestry) {
  return servers::servers(state_, ancestry);
}

asio::awaitable<protocol::HookAnswer> LocalServing::hook(protocol::HookRequest request,
                                                         const Ancestry& ancestry) {
  auto snapshot = state_.laws();
  // The deadline cancels the answer where it waits. A timer that cancels through a slot costs
  // nothing when the answer never waits, as most answers do; racing the two in a group would
  // hand the answer to another thread when the timer is called off.
  struct Deadline {
    asio::cancellation_signal signal;
    bool passed = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<Deadline>();
  const auto waits = state_.seams().deadline_of(request);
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
      switched_once(
          reach_.answered(engine::hook::Call::of(request.engine, request.moment, request.payload),
                          ancestry, snapshot)),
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
    state_.home().log(
        fmt::format("a {} hook failed, so it took the fail-safe of the laws in force: {}",
                    request.moment, what));
    co_return fail_safe(request.moment, ancestry, *snapshot);
  }
  co_return std::move(answer);
}

protocol::HookAnswer LocalServing::fail_safe(moment::Moment moment, const Ancestry& ancestry,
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
      session = state_.with_sessions(
          [&](sessions::Sessions& sessions) { return sessions.local(ancestry); });
      if (session && reach_.keeps_going(*session))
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

protocol::HookAnswer LocalServing::past_the_deadline(moment::Moment moment,
                                                     std::chrono::nanoseconds waited,
                                                     const Ancestry& ancestry,
                                                     const InForce& laws) {
  state_.home().log(
      fmt::format("a {} hook ran past {}, so it took the fail-safe of the laws in force", moment,
                  text::duration(waited)));
  return fail_safe(moment, ancestry, laws);
}

asio::awaitable<protocol::ToolAnswer> LocalServing::tool_call(protocol::ToolCallRequest request,
                                                              const Ancestry& ancestry) {
  auto session = state_.with_sessions(
      [&](const sessions::Sessions& sessions) { return sessions.local(ancestry); });
  if (request.name == "recall") {
    if (!session)
      co_return protocol::ToolAnswer{protocol::tool_error(unknown_session)};
    const auto& input = request.input;
    if (!input.is_object() || !input.contains("query") || !input.at("query").is_string())
      co_return protocol::ToolAnswer{protocol::tool_error("Name what to recall.")};
    auto engine = state_.with_sessions(
        [&](const sessions::Sessions& sessions) { return sessions.engine_of(*session); });
    if (!engine)
      co_return protocol::ToolAnswer{protocol::tool_error(unknown_session)};
    const auto delivered =
        co_await state_.recall(*session, *engine, input.at("query").get<std::string>());
    const std::string text = delivered.memories.empty()
                                 ? std::string(nothing_recalled)
                                 : corvane::memory::index::context_of(delivered.memories);
    json::Value item = {{"type", "text"}, {"text", text}};
    json::Value result = json::Value::object();
    result["content"] = json::Value::array({std::move(item)});
    co_return protocol::ToolAnswer{std::move(result)};
  }
  // The session's own tools need the session; the rest go to the cloud with it or without.
  if (!session && (request.name == "remember" || request.name == "open_extension"))
    co_return protocol::ToolAnswer{protocol::tool_error(unknown_session)};
  co_return co_await reach_.cloud_call(std::move(session), std::move(request.name),
                                       std::move(request.input));
}

} // namespace corvane::daemon
