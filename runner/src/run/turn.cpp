/*
 * Takes run orders from admission to their last event. `turn` admits an order, waits in line for
 * the session's turn lock, admits it again, registers a stop signal and hands over to
 * `engine_part`, which opens the checkpoint, runs the engine and settles the checkpoint.
 * `summary_turn` is a shorter path that returns its answer or error to the caller, and `cut`
 * settles and reports turns that ended without doing so themselves. Blocking work on the session's
 * store goes to the pool.
 */
#include "run/turn.hpp"

#include <fmt/format.h>

#include "harness/skill.hpp"
#include "home/home.hpp"
#include "ids/ids.hpp"
#include "places/places.hpp"
#include "process/pool.hpp"
#include "run/admission.hpp"
#include "run/kept.hpp"
#include "run/recording.hpp"
#include "run/skill.hpp"
#include "run/timing.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/grants.hpp"

namespace corvane::run {

namespace {

namespace asio = boost::asio;
using cloud::protocol::RunMode;
using cloud::protocol::RunOrder;
using timing::Step;

// Keeps an order for any other engine, `Corvane` included, from causing resumed or admission
// failure events.
bool runnable(engine::Engine engine) {
  return engine == engine::Engine::ClaudeCode || engine == engine::Engine::Codex;
}

event::Event stream_event(event::Kind kind, engine::Engine engine, std::string text) {
  return event::Event::make(kind, engine, event::Source::Stream).with_text(std::move(text));
}

std::vector<std::string> skill_names(const home::Home& home) {
  std::vector<std::string> names;
  for (const auto& skill : home.harness().of<harness::skill::Skill>("skill"))
    names.push_back(skill.name);
  return names;
}

// The step's error text when the blocking pool gave no result.
std::string pool_failure(const process::PoolError& error) {
  return error.message();
}

// The turn an adapter sees, on the daemon's parts the task borrowed.
Turn turn_on(const RunContext& context, std::optional<std::string> native, RunOrder order,
             Outlet& recording, std::shared_ptr<StopSignal> stop, timing::Timing& timing) {
  return Turn{std::move(native), std::move(order), context.writes,       context.home,
              context.places,    context.grants,   context.sandbox,      recording,
              std::move(stop),   timing,           context.runs.loads(), context.pool};
}

// Settles the turn's checkpoint and reports it, or logs why the turn kept none.
asio::awaitable<void> settle_reported(RunContext& context, const std::string& session,
                                      engine::Engine engine, SettleInput input,
                                      checkpoint::Fence fence) {
  // The input and the fence are copied into the step, while `home` is borrowed from the context.
  auto settling = [&home = context.home, session, input, fence] {
    return settled(home, session, input, fence);
  };
  auto settle = co_await process::on_pool(context.pool, std::move(settling));
  // There are three layers: the pool's result, the settling's own result, and an optional that may
  // be empty. An empty one is neither logged nor reported, and no outcome here changes the turn's
  // result.
  if (!settle)
    context.home.log(fmt::format("run {} kept no checkpoint: {}", session,
                                 RunError::interrupted(pool_failure(settle.error())).message()));
  else if (!*settle)
    context.home.log(fmt::format("run {} kept no checkpoint: {}", session,
                                 RunError::checkpoint(settle->error()).message()));
  else if (**settle)
    context.outlet.event(session,
                         event::Event::make(event::Kind::Checkpoint, engine, event::Source::Stream)
                             .with_checkpoint(std::move(***settle)));
}

// A note and a failed status of the session's turn, with `text`.
void told_failed(Outlet& outlet, const std::string& session, engine::Engine engine,
                 const std::string& text) {
  outlet.event(session, stream_event(event::Kind::Note, engine, text));
  auto status = event::Event::status_event(engine, event::Source::Stream, event::Status::Failed)
                    .with_text(text);
  outlet.event(session, std::move(status));
}

// The turn from its checkpoint to its engine's end, with the stop signal held; gives the
// turn's error, if any.
asio::awaitable<std::optional<RunError>> engine_part(RunContext& context, const RunOrder& order,
                                                     const std::shared_ptr<StopSignal>& signal,
                                                     timing::Timing& timing) {
  const std::string& session = order.session_id;
  // Asked before the checkpoint is opened, so a turn that cannot have its box opens none. Both
  // outcomes record the lap, so the timing line shows the step either way.
  if (auto ready = context.sandbox->ready(); !ready) {
    timing.lap(Step::SandboxReady);
    co_return RunError::sandbox(ready.error().message());
  }
  timing.lap(Step::SandboxReady);

  // The order's own id comes before the one the daemon knows.
  const std::optional<std::string> native = order.native_id ? order.native_id : context.known;
  const checkpoint::Fence fence = checkpoint::Fence::of(context.places, context.home);
  auto opening = [&home = context.home, order, native, fence] {
    return open(home, order, native, fence);
  };
  // Only a pool failure ends the turn here. A failed checkpoint sits inside the value: the engine
  // still runs, and the failure is logged afterwards.
  auto opened = co_await process::on_pool(context.pool, std::move(opening));
  if (!opened)
    co_return RunError::interrupted(pool_failure(opened.error()));
  timing.lap(Step::Checkpoint);

  // With a carry, the adapter gets no native id and an order that `driven` builds from the carry.
  // The known id then goes to the recording instead, provided it is well formed.
  const bool carried = opened->carry.has_value();
  std::optional<std::string> from;
  if (carried && context.known && ids::is_native(*context.known))
    from = context.known;
  Recording recording(context.outlet, false, from);
  Turn turn = turn_on(context, carried ? std::nullopt : context.known, driven(order, opened->carry),
                      recording, signal, timing);
  // These are the facts that `cut` reads back from a `Work`: session, engine, turn number and
  // whether a conversation was carried. Without a checkpoint there is no turn number.
  turn.work = sandbox::Work::run(
      session, order.engine,
      opened->checkpoint ? std::optional(opened->checkpoint->turn) : std::nullopt, carried);
  // The result is kept rather than returned at once, so the checkpoint is settled even when the
  // engine failed.
  auto ran = co_await engine_turn(turn, context.adapters);

  if (opened->checkpoint) {
    // Read only after the engine has ended, when the recording holds the answer and knows whether
    // the engine started.
    SettleInput input{recording.answer(), opened->checkpoint->turn, carried,
                      recording.was_started()};
    co_await settle_reported(context, session, order.engine, input, fence);
  } else {
    context.home.log(fmt::format("run {} kept no checkpoint: {}", session,
                                 RunError::checkpoint(opened->checkpoint.error()).message()));
  }
  if (!ran)
    co_return std::move(ran.error());
  co_return std::nullopt;
}

// The turn's registered stop signal, released on every path, a dropped task's included.
class Registered {
public:
  Registered(Runs& runs, std::string session, std::shared_ptr<StopSignal> signal)
      : runs_(runs), session_(std::move(session)), signal_(std::move(signal)) {}
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() { release(); }

  // A second call does nothing because the signal has been reset, so a turn can release early
  // while the destructor covers its other exits.
  void release() {
    if (signal_)
      runs_.release(session_, signal_);
    signal_.reset();
  }

private:
  // Borrowed, so the registry must outlive this object.
  Runs& runs_;
  std::string session_;
  std::shared_ptr<StopSignal> signal_;
};

// The context with `grants` in place of its own.
RunContext regranted(const RunContext& context, const trust::grants::Grants& grants) {
  // The fields are given by position and must keep the order that `RunContext` expects.
  return RunContext{context.runs, context.writes,   context.home,      context.places,
                    grants,       context.sandbox,  context.outlet,    context.known,
                    context.pool, context.adapters, context.grants_now};
}

} // namespace

bool admitted(const RunContext& context, RunOrder& order) {
  auto folder = admission::admit(order, context.grants);
  if (folder) {
    // Later steps use the folder that admission gave, not the one the order came with.
    order.folder = std::move(*folder);
    return true;
  }
  context.home.log(fmt::format("run refused before it started: {}", folder.error().message()));
  // A refusal is always logged, but events are sent only when the order has a well-formed session
  // id and an engine that can run.
  if (ids::is_public("agt", order.session_id) && runnable(order.engine))
    failed(context.outlet, order, RunError::admission(folder.error()));
  return false;
}

void failed(Outlet& outlet, const RunOrder& order, const RunError& error) {
  told_failed(outlet, order.session_id, order.engine, error.message());
}

asio::awaitable<void> turn(RunContext context, RunOrder order) {
  const std::string session = order.session_id;
  {
    const auto& native = order.native_id ? order.native_id : context.known;
    // This comes before admission, so it makes its own checks of the session id and the engine; a
    // new conversation or a malformed native id reports nothing.
    if (order.mode == RunMode::Resume && native && ids::is_native(*native) &&
        ids::is_public("agt", session) && runnable(order.engine))
      context.outlet.resumed(session, order.engine, *native);
  }
  // The first admission turns a bad order away before it takes a place in line.
  if (!admitted(context, order))
    co_return;
  // An optional, so that the place can be given back in the middle of the coroutine.
  std::optional<Waiting> in_line;
  if (auto place = context.runs.waiting(session); place) {
    in_line.emplace(std::move(*place));
  } else {
    context.home.log(fmt::format("run {} refused: {}", session, place.error().message()));
    failed(context.outlet, order, place.error());
    co_return;
  }
  auto held = co_await context.runs.turn_lock(session);
  // Once the lock is held the order no longer waits, so its place is free for another. `held`
  // itself stays until the coroutine ends, past the last event.
  in_line.reset();
  // The laws may have changed while the order waited for the lock.
  const auto now = context.grants_now ? context.grants_now() : nullptr;
  // Without newer grants the context's own are used again.
  RunContext locked = now ? regranted(context, *now) : context;
  // Started after the lock is taken, so time spent in line is not counted as admission.
  timing::Timing timing;
  if (!admitted(locked, order))
    co_return;
  // Sent before the skill rewrite, so the event shows the prompt as it was ordered and only the
  // engine sees the rewritten form.
  locked.outlet.event(session, stream_event(event::Kind::Prompt, order.engine, order.prompt));
  timing.lap(Step::Admission);
  order.prompt = skill::invoked(order.engine, order.prompt, skill_names(locked.home));
  timing.lap(Step::SkillRewrite);

  auto signal = locked.runs.opened(session, co_await asio::this_coro::executor);
  // The runner may have begun to drain or update while the order waited. The prompt event is
  // already out by then, so the refusal is told as a failed turn.
  if (!signal) {
    locked.home.log(fmt::format("run {} refused: {}", session, signal.error().message()));
    failed(locked.outlet, order, signal.error());
    co_return;
  }
  Registered registered(locked.runs, session, *signal);
  auto error = co_await engine_part(locked, order, *signal, timing);
  // Released before the failure is told, so the session no longer counts as running when the
  // failed status goes out.
  registered.release();
  locked.home.log(fmt::format("run {} timing: {}", session, timing.display()));
  if (error) {
    locked.home.log(fmt::format("run {} failed: {}", session, error->message()));
    failed(locked.outlet, order, *error);
  }
}

// Takes no turn lock: `rewind` awaits its summary seam with that lock held, and a second take in
// the same session would wait for itself. The context is borrowed and must outlive the coroutine.
asio::awaitable<std::expected<std::optional<std::string>, std::string>>
summary_turn(const RunContext& context, SummaryOrder summary) {
  RunOrder order;
  order.session_id = std::move(summary.session_id);
  order.engine = summary.engine;
  order.folder = std::move(summary.folder);
  order.prompt = std::move(summary.prompt);
  // Copied, not moved, because the same id is handed to the adapter's turn below.
  order.native_id = summary.native_id;
  // Resumes the engine's conversation, since the prompt asks about what was said in it.
  order.mode = RunMode::Resume;
  order.permission_mode = cloud::protocol::RunPermission::Ask;
  auto folder = admission::admit(order, context.grants);
  // Failures go back as text and send no event from here; the caller decides what to tell.
  if (!folder) {
    std::string failure = RunError::admission(folder.error()).message();
    co_return std::unexpected(std::move(failure));
  }
  order.folder = std::move(*folder);
  // Copied before `order` is moved into the turn, as the registration needs it until the end.
  const std::string session = order.session_id;
  auto signal = context.runs.opened(session, co_await asio::this_coro::executor);
  if (!signal) {
    std::string failure = signal.error().message();
    co_return std::unexpected(std::move(failure));
  }
  Registered registered(context.runs, session, *signal);
  timing::Timing timing;
  Recording recording(context.outlet, true);
  // No checkpoint is opened for this turn, so none is settled after it.
  Turn turn =
      turn_on(context, std::move(summary.native_id), std::move(order), recording, *signal, timing);
  auto ran = co_await engine_turn(turn, context.adapters);
  registered.release();
  if (!ran) {
    std::string failure = ran.error().message();
    co_return std::unexpected(std::move(failure));
  }
  // Empty when the engine gave no answer, which is a success here; `rewind` treats it as a
  // failure.
  co_return recording.answer();
}

asio::awaitable<void> cut(RunContext context, std::vector<sandbox::Work> works) {
  // Works are handled one at a time, and each session's lock is dropped before the next work
  // begins.
  for (const auto& work : works) {
    if (!work.is_run())
      continue;
    const std::string session = *work.session;
    // Stands when the work names no engine or one that does not parse, so the failure is still
    // reported.
    engine::Engine told = engine::Engine::Corvane;
    if (work.engine)
      if (auto parsed = engine::parse_engine(*work.engine))
        told = *parsed;
    // A run order of the session that came meanwhile waits for the cut turn's end.
    auto held = co_await context.runs.turn_lock(session);
    // A work without a turn number had no checkpoint, so it skips the settling and is only
    // reported as failed.
    if (work.turn) {
      // Settled as a turn that started but left no answer, since no recording of it is at hand.
      const SettleInput input{std::nullopt, *work.turn, work.carried, true};
      const checkpoint::Fence fence = checkpoint::Fence::of(context.places, context.home);
      co_await settle_reported(context, session, told, input, fence);
    }
    context.home.log(fmt::format("run {} failed: {}", session, restarted));
    told_failed(context.outlet, session, told, std::string(restarted));
  }
}

} // namespace corvane::run
