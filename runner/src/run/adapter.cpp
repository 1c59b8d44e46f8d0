/*
 * Gives engine adapters the shared steps of a turn and picks the adapter that runs it.
 * `continuation` decides whether the conversation is new, resumed or forked, and `session_home`
 * needs that answer to begin or seed the engine's home. Failures come back as a `RunError`, except
 * in `linked_back`, which only logs.
 */
#include "run/adapter.hpp"

#include <fmt/format.h>

#include "home/home.hpp"
#include "ids/ids.hpp"
#include "places/places.hpp"

namespace corvane::run {

using cloud::protocol::RunMode;
using sandbox::session::SessionHome;

std::expected<Continuation, RunError> Turn::continuation(engine::Engine engine) const {
  if (order.mode == RunMode::Start)
    return Continuation{};
  // The order's id takes precedence over the known one. If it is malformed the turn fails, with no
  // fallback to `native`.
  const std::optional<std::string>& candidate = order.native_id ? order.native_id : native;
  if (!candidate || !ids::is_native(*candidate))
    return std::unexpected(RunError::no_native(engine));
  // Start was handled above, so each mode other than Resume ends up as a fork.
  return Continuation{order.mode == RunMode::Resume ? Continuation::Kind::Resume
                                                    : Continuation::Kind::Fork,
                      *candidate};
}

std::expected<SessionHome, RunError> Turn::session_home(engine::Engine engine,
                                                        const Continuation& continuation) const {
  auto laid = SessionHome::for_engine(home, engine, order.session_id, order.folder);
  if (!laid)
    return std::unexpected(
        RunError::home(fmt::format("{} keeps no session home", engine::to_word(engine))));
  // The home is prepared before it is begun or seeded, and a failure at either step ends the call
  // without handing out the home.
  if (auto prepared = laid->prepared(places); !prepared)
    return std::unexpected(RunError::home(prepared.error().message()));
  auto opened = continuation.kind == Continuation::Kind::New
                    ? laid->begun()
                    : laid->seeded(places, home, continuation.native, order.folder);
  if (!opened)
    return std::unexpected(RunError::home(opened.error().message()));
  return std::move(*laid);
}

void Turn::linked_back(const SessionHome& laid) const {
  if (auto linked = laid.linked_back(places); !linked)
    home.log(fmt::format("{}: its transcripts are not listed in the user's own terminal: {}",
                         order.session_id, linked.error().message()));
}

child::ChildPlan Turn::plan_of(std::string program, std::optional<std::string> stdin_text,
                               child::Judge acts, child::Judge began) const {
  // The values are positional and must keep the order `ChildPlan` expects. `acts` and `began` have
  // the same type, so swapping them would still compile.
  return child::ChildPlan{std::move(stdin_text),
                          std::chrono::seconds(30),
                          std::move(program),
                          order.session_id,
                          order.folder,
                          home,
                          outlet,
                          stop,
                          timing,
                          std::move(acts),
                          std::move(began),
                          order.permission_mode,
                          nullptr};
}

// Both parameters are references, which a coroutine does not keep alive, so the turn and the
// adapters must outlive the awaited call.
boost::asio::awaitable<std::expected<void, RunError>> engine_turn(Turn& turn,
                                                                  const Adapters& adapters) {
  const Adapter* adapter = nullptr;
  switch (turn.order.engine) {
  case engine::Engine::ClaudeCode:
    adapter = &adapters.claude;
    break;
  case engine::Engine::Codex:
    adapter = &adapters.codex;
    break;
  case engine::Engine::Corvane:
    co_return std::unexpected(
        RunError::admission(admission::AdmissionError(admission::AdmissionError::Kind::Engine)));
  }
  // Catches an engine the switch does not name as well as an adapter left empty, since calling an
  // empty std::function throws.
  if (!adapter || !*adapter)
    co_return std::unexpected(RunError::interrupted(
        fmt::format("this runner carries no {} adapter yet", engine::to_word(turn.order.engine))));
  co_return co_await (*adapter)(turn);
}

} // namespace corvane::run
