/*
 * Carries out one rewind order while holding the session's turn lock. `rewind` checks the session
 * id, takes the lock, lets `rewound` do the work and turns its result into outlet events: a
 * checkpoint event for what was done, a note for what failed. Store work passes through
 * `on_store`, which opens the session's store for a single operation, inside `blocking`, which
 * runs it on the pool and flattens its error to text. The store is recovered and the turn's
 * checkpoint loaded before files, conversation or summary are touched.
 */
#include "run/rewind.hpp"

#include <fmt/format.h>

#include "home/home.hpp"
#include "ids/ids.hpp"
#include "places/places.hpp"
#include "process/pool.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "run/kept.hpp"
#include "run/runs.hpp"

namespace corvane::run {

namespace {

using checkpoint::Checkpoint;
using checkpoint::CheckpointError;
using checkpoint::Store;

// The error is plain text, so failures of the store, the pool, the sandbox and the summary turn
// can leave `rewound` in one form.
template <class T> using Failing = std::expected<T, std::string>;

// Failures are made in a plain function: GCC 12 mishandles temporaries inside `co_await` and
// `co_return` operands (each blocking step is named before it is awaited for the same reason).
template <class T> Failing<T> failing(std::string message) {
  return std::unexpected(std::move(message));
}

// A blocking store step: its error's text, or why the pool gave no result.
template <class F>
boost::asio::awaitable<Failing<typename std::invoke_result_t<F&>::value_type>>
blocking(boost::asio::any_io_executor pool, F step) {
  using T = typename std::invoke_result_t<F&>::value_type;
  // Two results are nested here: the outer one says whether the pool ran the step, the inner one
  // is the step's own.
  auto ran = co_await process::on_pool(pool, std::move(step));
  // Only a starting value: each branch below replaces it. The `void` branch is apart because such
  // a result has no value to move out.
  Failing<T> out = failing<T>({});
  if (!ran)
    out = failing<T>(
        fmt::format("the run was interrupted inside the runner: {}", ran.error().message()));
  else if (!*ran)
    out = failing<T>(ran->error().message());
  else if constexpr (std::is_void_v<T>)
    out = Failing<T>();
  else
    out = Failing<T>(std::move(**ran));
  co_return out;
}

// Opens the session's store and runs one operation on it.
template <class F>
auto on_store(const home::Home& home, const std::string& session, F operation)
    -> decltype(operation(std::declval<const Store&>())) {
  // The store is a local that ends with this call, so `operation` must not return anything that
  // refers to it.
  auto store = Store::of(home, session);
  if (!store)
    return std::unexpected(store.error());
  return operation(*store);
}

// A `Done` with `failure` set is a partial success and leads to both events; a failed
// `Failing<Done>` leads to the note alone.
struct Done {
  engine::Engine engine;
  event::Rewound rewound;
  // Why a later step failed once the folder was restored: the success reports what was done.
  std::optional<std::string> failure;
};

// The caller must hold the turn lock and keep all three arguments alive until the end; `rewind`
// keeps them in its own frame.
boost::asio::awaitable<Failing<Done>> rewound(const RewindContext& context,
                                              const cloud::protocol::RewindOrder& order,
                                              const std::optional<std::string>& native) {
  const home::Home& home = context.home;
  const std::string session = order.session_id;
  const std::uint64_t turn = order.turn;
  // A restore of the session that was cut short is rolled back before anything else.
  auto step1 = [&home, session, turn] {
    return on_store(home, session,
                    [&](const Store& s) -> std::expected<Checkpoint, CheckpointError> {
                      auto recovered = s.recover();
                      if (!recovered)
                        return std::unexpected(recovered.error());
                      // The inner optional is empty when there was nothing to recover, and then
                      // nothing is logged.
                      if (*recovered)
                        home.log(checkpoint::recovered_line(session, **recovered));
                      return s.load(turn);
                    });
  };
  auto record = co_await blocking(context.pool, std::move(step1));
  if (!record)
    co_return failing<Done>(record.error());
  // The recorded folder is checked against the grants in force now, for every kind of restore,
  // since they may differ from those of the checkpoint's time.
  if (!context.rooted(record->folder))
    co_return failing<Done>(CheckpointError::no_root(record->folder).message());
  const auto fence = checkpoint::Fence::of(context.places, home);
  // Starts with the kind that was ordered and nothing done; `files` and `prompt` are filled in as
  // their steps succeed.
  Done done{record->engine, event::Rewound{order.restore, std::nullopt, std::nullopt},
            std::nullopt};
  using event::Restore;
  // For `Both` the files go first, and the conversation step below relies on that to tell a
  // partial success.
  if (order.restore == Restore::Code || order.restore == Restore::Both) {
    auto step2 = [&home, session, turn, &fence] {
      return on_store(home, session, [&](const Store& s) { return s.restore(turn, fence); });
    };
    auto restored = co_await blocking(context.pool, std::move(step2));
    if (!restored)
      co_return failing<Done>(restored.error());
    done.rewound.files = std::move(*restored);
  }
  if (order.restore == Restore::Conversation || order.restore == Restore::Both) {
    auto step3 = [&home, session, turn] {
      return on_store(home, session, [&](const Store& s) { return s.rewind_conversation(turn); });
    };
    auto prompt = co_await blocking(context.pool, std::move(step3));
    // `files` is set here only for `Both`. If the files were restored and the conversation step
    // then fails, the event says `Code` and the note carries the error; `Conversation` alone fails
    // outright.
    if (!prompt && done.rewound.files) {
      // The folder stays restored: the cloud hears that, and then the failure.
      done.rewound.restore = Restore::Code;
      done.failure = prompt.error();
      co_return done;
    }
    if (!prompt)
      co_return failing<Done>(prompt.error());
    done.rewound.prompt = std::move(*prompt);
  }
  if (order.restore == Restore::Summarise) {
    // The hidden turn runs with the engine and folder found here, while the reported event keeps
    // the engine of the checkpoint record.
    auto step5 = [&home, session] { return summarise(home, session); };
    auto latest = co_await blocking(context.pool, std::move(step5));
    if (!latest)
      co_return failing<Done>(latest.error());
    // The summary has to come from the engine's own conversation, so without its id there is
    // nothing to resume.
    if (!native)
      co_return failing<Done>(
          CheckpointError::no_conversation("Corvane knows no engine session for it").message());
    if (auto ready = context.sandbox_ready(); !ready)
      co_return failing<Done>(ready.error());
    SummaryOrder summary{session, latest->engine, latest->folder, summary_prompt(record->prompt),
                         *native};
    // This text stands as the failure when the context has no `summary_turn` to call.
    auto answer = failing<std::optional<std::string>>(std::string(no_engine_turns));
    if (context.summary_turn)
      answer = co_await context.summary_turn(std::move(summary));
    if (!answer)
      co_return failing<Done>(answer.error());
    // The turn may succeed and still give no answer; it then fails here, before `summarise_from`
    // is reached.
    if (!*answer)
      co_return failing<Done>(
          CheckpointError::no_conversation("the engine gave no summary").message());
    auto step4 = [&home, session, turn, text = **answer] {
      return on_store(home, session, [&](const Store& s) { return s.summarise_from(turn, text); });
    };
    auto kept = co_await blocking(context.pool, std::move(step4));
    if (!kept)
      co_return failing<Done>(kept.error());
  }
  co_return done;
}

} // namespace

std::string summary_prompt(std::string_view message) {
  std::string quoted(message);
  if (message.size() > 400) {
    // `end` is the first byte left out. Bytes of the form 10xxxxxx continue a UTF-8 character, so
    // the cut moves back to a character's start: with a three-byte character at 399 to 401, `end`
    // goes from 400 to 399. A message of exactly 400 bytes is quoted whole.
    std::size_t end = 400;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80)
      --end;
    quoted = std::string(message.substr(0, end)) + "…";
  }
  return fmt::format(
      "Summarise, for your own later use, everything in this conversation from my message that "
      "began «{}» to now: what was asked, what you did, which files changed, and what is still "
      "open. Reply with the summary alone and call no tool.",
      quoted);
}

boost::asio::awaitable<void> rewind(RewindContext context, cloud::protocol::RewindOrder order) {
  const std::optional<std::string> native =
      context.native_of ? context.native_of(order.session_id) : std::nullopt;
  // This refusal is only logged, so no event goes out under an id that fails the check.
  if (!ids::is_public("agt", order.session_id)) {
    context.home.log("rewind refused: it names no Corvane session");
    co_return;
  }
  // Held to the end of the coroutine, so the events below are sent before another turn of the
  // session can start.
  auto held = co_await context.runs.turn_lock(order.session_id);
  auto done = co_await rewound(context, order, native);
  if (done) {
    event::CheckpointAct act;
    act.turn = order.turn;
    act.rewound = std::move(done->rewound);
    context.outlet(order.session_id,
                   event::Event::make(event::Kind::Checkpoint, done->engine, event::Source::Stream)
                       .with_checkpoint(std::move(act)));
  }
  const std::optional<std::string> failure = done ? done->failure : done.error();
  if (failure) {
    context.home.log(
        fmt::format("rewind of {} to turn {} failed: {}", order.session_id, order.turn, *failure));
    // The note names Corvane as its engine, because a failed `done` holds none.
    context.outlet(order.session_id, event::Event::make(event::Kind::Note, engine::Engine::Corvane,
                                                        event::Source::Stream)
                                         .with_text(*failure));
  }
}

} // namespace corvane::run
