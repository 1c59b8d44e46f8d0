// Hook answering: which session a hook call belongs to, where it works, the account's prompt
// laws, and for tool calls the tool guard: the built-in laws, the account's laws, who decides,
// the session's tool settings, the unattended rule, and a person in the Inbox.

#include "daemon/hooks.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "clock/clock.hpp"
#include "cloud/link/link.hpp"
#include "daemon/hooks/gated.hpp"
#include "daemon/inbox.hpp"
#include "event/mirror.hpp"
#include "guard/authority/authority.hpp"
#include "guard/laws/evaluator/fold.hpp"
#include "guard/laws/laws.hpp"
#include "ids/ids.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using guard::authority::Decider;
using guard::authority::Settled;
using guard::laws::LawNote;
using guard::laws::Ruling;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using moment::Moment;
namespace own = guard::laws::own;
namespace evaluator = guard::laws::evaluator;

namespace {

// Both waits bound how long a hook call hangs on something slow: `hand_wait` on the cloud naming a
// session, `site_wait` on a disk read handed to the pool.
constexpr std::chrono::seconds hand_wait{5};
constexpr std::chrono::seconds site_wait{2};
// A read of the disk slower than this marks the disk slow for the spell after it.
constexpr std::chrono::milliseconds slow_read{100};
constexpr std::chrono::seconds slow_spell{60};
// Copies of the built-in laws kept for calls that run at once; more are made and dropped.
constexpr std::size_t spare_builtins_kept = 8;
constexpr std::string_view remembered_allow =
    "Allowed by a rule you remembered in the Corvane Inbox.";
// Appended to the law's text when a call needs a person but belongs to no session; `guarded` then
// denies it.
constexpr std::string_view no_inbox = "(no Corvane session, so no Inbox to ask)";

// An empty context stays unset instead of becoming an empty string, so callers can pass whatever
// text they gathered without checking it.
HookAnswer hook_answer(HookDecision decision, std::optional<std::string> reason,
                       std::string_view context = {}) {
  HookAnswer out{decision, std::move(reason), std::nullopt};
  if (!context.empty())
    out.context = std::string(context);
  return out;
}

// The gates' events, handed to the session mirror.
class GatesMirror final : public hooks::commands::Mirror {
public:
  // The mirror may be null; events are then dropped and the gates run the same.
  explicit GatesMirror(std::shared_ptr<corvane::cloud::mirror::Mirror> mirror)
      : mirror_(std::move(mirror)) {}
  void act(const std::string& session, event::Event event) override {
    if (mirror_)
      mirror_->act(session, event);
  }

private:
  std::shared_ptr<corvane::cloud::mirror::Mirror> mirror_;
};

std::optional<std::string> session_id(const std::optional<hooks::Resolved>& session) {
  return session ? std::optional<std::string>(session->session) : std::nullopt;
}

} // namespace

namespace hooks {

// The engine's own session id, only when it passes `ids::is_native`. An id that fails counts as
// absent, and `resolve` then opens no hand session for the call.
std::optional<std::string> native_id(const engine::hook::Call& call) {
  if (!call.session || !ids::is_native(*call.session))
    return std::nullopt;
  return call.session;
}

// Rules on a private copy, so calls on several threads never share the frame they write to. Folder
// and read-only flag are set on every call, also when empty or false, because a spare still
// carries the values of the call before it.
Ruling Builtins::ruling(engine::Engine engine, const std::string& tool, const json::Value& input,
                        const std::optional<std::string>& cwd,
                        std::optional<sessions::RunPermission> mode) {
  auto call = lent();
  call->frame.folder = cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt;
  call->read_only = mode == sessions::RunPermission::Plan;
  Ruling ruled = guard::laws::rule(*call, {}, engine, tool, input);
  given_back(std::move(call));
  return ruled;
}

// The lock covers only the list of spares. With none left, a copy of `builtin_` is made after the
// lock is released, so a burst of calls does not queue behind the copying.
std::unique_ptr<guard::builtin::Builtin> Builtins::lent() {
  {
    std::lock_guard hold(spares_lock_);
    if (!spares_.empty()) {
      auto spare = std::move(spares_.back());
      spares_.pop_back();
      return spare;
    }
  }
  return std::make_unique<guard::builtin::Builtin>(builtin_);
}

// With eight spares already kept, the copy is destroyed with the parameter, so a burst leaves no
// more than eight behind.
void Builtins::given_back(std::unique_ptr<guard::builtin::Builtin> lent) {
  std::lock_guard hold(spares_lock_);
  if (spares_.size() < spare_builtins_kept)
    spares_.push_back(std::move(lent));
}

namespace {

std::vector<std::filesystem::path> programs_of(const std::vector<detect::EngineInfo>& engines) {
  std::vector<std::filesystem::path> programs;
  programs.reserve(engines.size());
  for (const auto& engine : engines)
    programs.push_back(engine.path);
  return programs;
}

} // namespace

// The engines' program paths are taken once, here, and `verified_cli` compares with that list from
// then on. The built-in laws sit behind a shared pointer because jobs on the pool hold them too
// and may outlast the call that started them.
Answering::Answering(const home::Home& home, const places::Places& places,
                     const std::vector<detect::EngineInfo>& engines, Table sessions, Reach reach,
                     asio::thread_pool& blocking)
    : home_(home), places_(places), programs_(programs_of(engines)), sessions_(sessions),
      reach_(std::move(reach)),
      builtins_(std::make_shared<Builtins>(guard::builtin::Builtin::of(places, home))),
      blocking_(blocking) {}

// The flag and the process id come from the same lookup, so the id is present exactly when the
// flag is true.
std::pair<bool, std::optional<std::uint32_t>>
Answering::verified_cli(const Ancestry& ancestry) const {
  auto pid = process::verified_cli(ancestry, programs_);
  return {pid.has_value(), pid};
}

// Asks the cloud for the session that stands for an engine session started by hand. The session is
// attached to the mirror only once a well-formed id has come back, so each failing path leaves
// nothing attached.
asio::awaitable<std::expected<std::string, HookError>>
Answering::hand_session(engine::Engine engine, const std::string& native, std::string folder) {
  using Posted = corvane::cloud::mirror::Posted;
  json::Value body{
      {"engineId", engine::to_word(engine)}, {"nativeId", native}, {"folder", std::move(folder)}};
  asio::steady_timer limit(co_await asio::this_coro::executor, hand_wait);
  // Whichever ends first cancels the other. `as_tuple` turns the timer's error into a value, so
  // the timer's end counts as a result and not as an exception; index 0 means the cloud answered
  // in time.
  auto raced = co_await (reach_.mirror->hand(std::move(body)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() != 0)
    co_return std::unexpected(HookError::hand_late());
  auto& posted = std::get<0>(raced);
  switch (posted.kind) {
  case Posted::Kind::Unpaired:
    reach_.mirror->unpaired();
    co_return std::unexpected(HookError::hand_failed(
        corvane::cloud::link::LinkError(corvane::cloud::link::LinkError::Kind::CredentialRefused)
            .message()));
  case Posted::Kind::Failed:
  case Posted::Kind::Refused:
    co_return std::unexpected(HookError::hand_failed(std::move(posted.reason)));
  case Posted::Kind::Answered:
    break;
  }
  // The answer comes from outside, so its shape is checked step by step: an object, with a
  // `sessionId`, that is a string and a public id with the "agt" prefix. `||` stops at the first
  // failure, so `named` is not dereferenced when it is the end iterator.
  const auto named = posted.body.is_object() ? posted.body.find("sessionId") : posted.body.end();
  if (!posted.body.is_object() || named == posted.body.end() || !named->is_string() ||
      !ids::is_public("agt", named->get_ref<const std::string&>()))
    co_return std::unexpected(HookError::hand_unnamed());
  std::string id = named->get<std::string>();
  reach_.mirror->attach(id, native, corvane::cloud::mirror::BindKind::Resumed);
  co_return id;
}

// Finds the session a call belongs to, cheapest source first: the process ancestry, then the
// native id, then a new hand session from the cloud. The last two need a verified CLI and a native
// id, otherwise the call stays without a session. The table is entered in short steps and left
// before the wait on the cloud, so what was read earlier can be out of date afterwards.
asio::awaitable<std::optional<Resolved>> Answering::resolve(const engine::hook::Call& call,
                                                            const Ancestry& ancestry) {
  const engine::Engine engine = call.engine;
  const auto native = native_id(call);
  std::optional<std::string> id;
  sessions::Sessions::Folders carried;
  sessions_.with([&](sessions::Sessions& sessions) {
    // `switched` is asked before `local` in the same visit to the table, and the folders it gives
    // are kept for the session that may be opened below.
    carried = sessions.switched(ancestry, native);
    id = sessions.local(ancestry);
  });
  if (!id) {
    auto [verified, cli] = verified_cli(ancestry);
    if (!verified || !cli || !native)
      co_return std::nullopt;
    sessions_.with([&](sessions::Sessions& sessions) {
      id = sessions.by_native(*native);
      if (!id) {
        // Only a session about to be opened takes over the folders begun further up the ancestry;
        // one found by its native id does not need them.
        auto above = sessions.begun_above(ancestry);
        carried.insert(carried.end(), above.begin(), above.end());
      }
    });
    if (!id) {
      auto hand = co_await hand_session(engine, *native, call.folder.value_or(""));
      if (!hand) {
        home_.log(fmt::format("no hand session for {} {}: {}", engine::to_word(engine), *native,
                              hand.error().message()));
        co_return std::nullopt;
      }
      bool driven = false;
      sessions_.with([&](sessions::Sessions& sessions) {
        // Checked after the wait, on the id the cloud named. A session that is driven here is not
        // remembered as a hand session and gets no folders; the binding step below then ends with
        // no session for this call.
        driven = sessions.is_driven(*hand);
        if (!driven) {
          sessions.remember(*hand, engine, true, *native);
          std::optional<std::filesystem::path> cwd;
          if (call.folder)
            cwd = *call.folder;
          sessions.begun_in(*hand, carried, cwd);
        }
      });
      if (!driven)
        home_.log(
            fmt::format("hand session {} for {} {}", *hand, engine::to_word(engine), *native));
      id = std::move(*hand);
    }
    // A call that got here was not matched by its ancestry, so it may not speak for a driven
    // session. `&&` keeps `bind_live` from running for a driven one, and a refused binding also
    // leaves the call without a session.
    const bool bound = sessions_.with([&](sessions::Sessions& sessions) {
      return !sessions.is_driven(*id) && sessions.bind_live(*cli, *id);
    });
    if (!bound)
      co_return std::nullopt;
  }
  co_return sessions_.with([&](sessions::Sessions& sessions) {
    Resolved resolved;
    resolved.session = *id;
    // `known` may be null, for instance for a session the table does not remember; the session
    // then does not count as a hand session.
    const auto* known = sessions.known(*id);
    resolved.hand = known != nullptr && known->hand;
    resolved.driven = sessions.is_driven(*id);
    resolved.permission = sessions.permission_of(*id);
    resolved.tools = sessions.tools_of(*id);
    return resolved;
  });
}

// False means the call is answered empty and goes no further. Only a turn's end without a session
// is turned away. A prompt also marks the start of a turn for sessions that are not driven.
bool Answering::counted(Moment moment, const std::optional<Resolved>& session) {
  if (moment == Moment::TurnEnd)
    return session.has_value();
  if (moment == Moment::Prompt && session && !session->driven)
    sessions_.with([&](sessions::Sessions& sessions) { sessions.turn_began(session->session); });
  return true;
}

// Lets a turn's end be held three times: holds 0, 1 and 2 give true and count up, and at 3 the
// answer is false with the count unchanged. This keeps a hook from holding one turn open
// endlessly.
bool Answering::keeps_going(const std::string& session) {
  return sessions_.with([&](sessions::Sessions& sessions) {
    auto& ends = sessions.turn_ends_of(session);
    if (ends.holds >= 3)
      return false;
    ++ends.holds;
    return true;
  });
}

// Stores the end of the spell as steady-clock ticks, the form `site_of` compares with. Relaxed
// order is enough, because the number stands alone and no other data is published through it.
void Answering::disk_was_slow() {
  slow_until_.store((std::chrono::steady_clock::now() + slow_spell).time_since_epoch().count(),
                    std::memory_order_relaxed);
}

// Finds where a call works and, for tool calls, what the built-in laws say, in one job because
// both may touch the disk. `builtin` in the result is set only when the job finished; `read_call`
// rules again when it is empty. Moments that need neither get an empty reading at once.
asio::awaitable<Reading> Answering::site_of(const engine::hook::Call& call,
                                            const std::optional<Resolved>& session,
                                            const in_force::InForce& laws) {
  const Moment moment = call.moment;
  // Reaching the folders costs a look at the disk for each of their parts.
  const bool reads = laws.reads_site();
  const bool tool_call = moment == Moment::BeforeTool || moment == Moment::Permission;
  if (!reads && !tool_call)
    co_return Reading{};
  sessions::Sessions::Folders folders;
  if (session && reads)
    folders = sessions_.with(
        [&](sessions::Sessions& sessions) { return sessions.begun_of(session->session); });
  const std::optional<std::string>& cwd_text = call.folder;
  std::optional<std::filesystem::path> cwd;
  if (cwd_text)
    cwd = *cwd_text;
  // Only the workspace bindings of the account's laws and gates read where a call aims.
  const bool bound = !laws.gates().empty() ||
                     std::any_of(laws.spec_laws()->begin(), laws.spec_laws()->end(),
                                 [](const auto& law) { return law.workspace.has_value(); }) ||
                     std::any_of(laws.turn_end_laws()->begin(), laws.turn_end_laws()->end(),
                                 [](const auto& law) { return law.workspace.has_value(); });
  const bool aims = reads && bound && moment != Moment::SessionEnd;
  // The best site the job has reached so far, for an answer that cannot wait for the rest.
  struct Partial {
    std::mutex lock;
    std::optional<harness::Site> site;
  };
  // Shared between this coroutine and the job: after a timeout the job may still be writing while
  // the answer is being made, hence the lock and the shared ownership.
  auto partial = std::make_shared<Partial>();
  // The job owns what it reads, since it may finish after the call stopped waiting for it.
  auto job = [builtins = builtins_, user_home = places_.home, partial, folders, cwd, cwd_text,
              reads, aims, tool_call, engine = call.engine, tool = call.tool.value_or(""),
              input = call.input(), mode = session ? session->permission : std::nullopt] {
    Reading out;
    auto reached = [&partial](const harness::Site& site) {
      std::lock_guard hold(partial->lock);
      partial->site = site;
    };
    if (reads) {
      out.site = harness::Site::of(folders, cwd, user_home);
      // Published before the aim is worked out, so a timeout during the slower second step still
      // leaves the plain site to answer with.
      reached(out.site);
      if (aims) {
        out.site = guard::laws::aimed(out.site, engine, tool, input);
        reached(out.site);
      }
    }
    if (tool_call)
      out.builtin = builtins->ruling(engine, tool, input, cwd_text, mode);
    return out;
  };
  // On a disk that answers the job takes tens of microseconds, less than a handoff to the pool
  // and back, so it runs here. After a read that took long, the reads of the next spell go to
  // the pool, where an answer waits for them no longer than `site_wait`.
  using Steady = std::chrono::steady_clock;
  const auto began = Steady::now();
  // Example: a read at second 1000 that takes 150 ms is over the 100 ms limit and sends the reads
  // of about the next 60 seconds to the pool. The pool path does not lengthen the spell, so the
  // first read after it runs here again and measures the disk anew.
  if (began.time_since_epoch().count() >= slow_until_.load(std::memory_order_relaxed)) {
    Reading here = job();
    if (Steady::now() - began > slow_read)
      disk_was_slow();
    co_return here;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, site_wait);
  auto read = co_await (process::on_pool(blocking_, std::move(job)) ||
                        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 alone is not enough: the pool may have finished with an error, which is handled like a
  // timeout.
  if (read.index() == 0 && std::get<0>(read))
    co_return std::move(*std::get<0>(read));
  // Slow or failed: the first site when the job reached it, else the folders as the call gave
  // them, placed nowhere known so that every law bound to a workspace still holds. The tool
  // guard reads the built-in laws itself.
  Reading late;
  if (!reads)
    co_return late;
  {
    std::lock_guard hold(partial->lock);
    if (partial->site)
      late.site = *partial->site;
  }
  // An empty home means the job never got as far as its first site. Relative folders are left out,
  // since they cannot be placed without knowing what they are relative to.
  if (late.site.home.empty()) {
    for (const auto& folder : folders)
      if (folder.is_absolute())
        late.site.folders.push_back(folder);
    if (cwd && cwd->is_absolute()) {
      late.site.cwd = cwd;
      late.site.places.push_back(*cwd);
    }
    late.site.home = places_.home;
    late.site.unplaced = true;
  }
  co_return late;
}

// A tool call can be seen twice, before the tool and again when the engine asks permission. The
// first time leaves a key for each note; at the permission moment a note whose key is found is
// dropped, so the same law does not speak twice about one call.
std::vector<LawNote> Answering::once_per_call(const engine::hook::Call& call,
                                              const std::optional<std::string>& session,
                                              std::vector<LawNote> notes) {
  const Moment moment = call.moment;
  // The engine's own session id stands in when no session was resolved. With neither, calls cannot
  // be told apart and the notes pass unfiltered.
  std::optional<std::string> who = session;
  if (!who && call.session && !call.session->empty())
    who = call.session;
  if (!who || notes.empty())
    return notes;
  const std::string digest = inbox::call_digest(call.tool.value_or(""), call.input());
  std::vector<LawNote> kept;
  sessions_.with([&](sessions::Sessions& sessions) {
    for (auto& note : notes) {
      // Caller, tool with its input, and law together: the same law speaks again for another
      // input, and two laws on one call do not hide each other.
      const std::string key = fmt::format("{}\n{}\n{}", *who, digest, note.resource_id);
      if (moment == Moment::Permission) {
        if (sessions.forget_noted(key))
          continue;
      } else {
        (void)sessions.noted_at_the_tool(key);
      }
      kept.push_back(std::move(note));
    }
  });
  return kept;
}

// Returns only the non-empty messages of warn laws, parted by a blank line: "a" and "b" give "a",
// an empty line, "b". Without a session nothing is mirrored, but the engine still gets the text.
std::string Answering::noted(const std::optional<std::string>& session,
                             const engine::hook::Call& call, const std::vector<LawNote>& notes) {
  // Each note reaches the cloud as a law act; the engine hears the warn laws' messages.
  if (session && !notes.empty()) {
    const auto subject = engine::hook::subject_of(call.payload());
    // Taken once, so the notes of one call carry the same time.
    const std::string at = clock::now();
    for (const auto& note : notes) {
      const bool warn = note.enforcement == guard::laws::Enforcement::Warn;
      law_ran(session, call.engine,
              event::HookAct{note.resource_id, note.name, call.moment, "law",
                             warn ? event::HookVerdict::AddContext : event::HookVerdict::None,
                             event::HookOutcome::Answered, 0, subject},
              at, note.message);
    }
  }
  std::string out;
  for (const auto& note : notes) {
    if (note.enforcement != guard::laws::Enforcement::Warn || note.message.empty())
      continue;
    if (!out.empty())
      out += "\n\n";
    out += note.message;
  }
  return out;
}

// Mirrors a decision about a tool call together with the tool and its input. Without a session
// there is nowhere to attach it, and it is dropped.
void Answering::record(const std::optional<std::string>& session, const engine::hook::Call& call,
                       event::LawAct act, std::string text) {
  if (!session)
    return;
  auto decided = event::Event::make(event::Kind::Law, call.engine, event::Source::Hook)
                     .with_text(std::move(text))
                     .with_tool(event::ToolAct::make(call.engine, call.tool.value_or(""),
                                                     call.input(), std::nullopt));
  decided.law = std::move(act);
  reach_.mirror->act(*session, decided);
}

// The caller gives the time, so that several acts of one call can share it.
void Answering::law_ran(const std::optional<std::string>& session, engine::Engine engine,
                        event::HookAct act, std::string at, std::optional<std::string> text) {
  if (!session)
    return;
  auto ran = event::Event::make(event::Kind::Hook, engine, event::Source::Hook);
  ran.at = std::move(at);
  ran.hook = std::move(act);
  ran.text = std::move(text);
  reach_.mirror->act(*session, ran);
}

// The events are built inside the table because they use the session's ledger, and sent after
// leaving it, so the table is not held while the mirror works.
void Answering::mirror(const std::string& session, const engine::hook::Call& call) {
  auto events = sessions_.with([&](sessions::Sessions& sessions) {
    return event::mirror::events(call, sessions.ledger(session));
  });
  for (const auto& one : events)
    reach_.mirror->act(session, one);
}

// Turns a person's answer into a hook answer. A refusal denies with the law's text followed by the
// person's reason. An approval allows only when `approval_allows` is set; otherwise the answer
// stays empty and the engine goes on with its own question. `decided_text` is a view, so the
// caller's string must live until this coroutine ends.
asio::awaitable<HookAnswer> Answering::asked_in_inbox(json::Value input, std::string session,
                                                      std::string tool, std::string reason,
                                                      engine::ToolKind kind, engine::Engine engine,
                                                      std::string_view decided_text,
                                                      bool approval_allows) {
  auto log = [this](const std::string& line) { home_.log(line); };
  auto got = co_await inbox::asked(*reach_.cloud, log, std::move(input), std::move(session),
                                   std::move(tool), reason, kind, engine);
  if (got.approved())
    co_return approval_allows ? hook_answer(HookDecision::Allow, got.reason()) : HookAnswer{};
  co_return hook_answer(HookDecision::Deny, fmt::format("{} {}", decided_text, got.reason()));
}

asio::awaitable<std::expected<Ruling, HookError>>
Answering::builtin_read(engine::Engine engine, const std::string& tool, const json::Value& input,
                        const std::optional<std::string>& cwd,
                        std::optional<sessions::RunPermission> mode) {
  // The job takes copies of its inputs and a share of the built-in laws, so nothing in it points
  // into the caller's frame while it runs on the pool.
  auto read = [builtins = builtins_, engine, tool, input = json::Value(input), cwd, mode] {
    return builtins->ruling(engine, tool, input, cwd, mode);
  };
  auto ruled = co_await process::on_pool(blocking_, std::move(read));
  if (!ruled)
    co_return std::unexpected(HookError::builtin_failed(std::move(ruled.error())));
  co_return std::move(*ruled);
}

// Gives two rulings on one call: one with the asks that count for this caller, one with every ask.
// `guarded` passes both to the authority, which settles who decides. Each ruling is the strictest
// of the built-in laws and the account's.
asio::awaitable<ShellReading> Answering::read_call(const engine::hook::Call& call,
                                                   const in_force::InForce& laws,
                                                   const harness::Site& site, bool hand,
                                                   std::optional<sessions::RunPermission> mode,
                                                   const std::optional<std::string>& cwd,
                                                   std::optional<Ruling> builtin) {
  using Kind = Ruling::Kind;
  const Moment moment = call.moment;
  const engine::Engine engine = call.engine;
  const std::string tool = call.tool.value_or("");
  const json::Value& input = call.input();
  const evaluator::Started& started = evaluator::shared();

  // The built-in laws, then the account's.
  if (!builtin) {
    auto read = co_await builtin_read(engine, tool, input, cwd, mode);
    // A built-in reading that failed becomes a denial with the error as its message, so a call
    // that could not be read does not pass as one no law speaks about.
    builtin = read ? std::move(*read) : Ruling::deny("", read.error().message());
  }
  const Ruling by_builtins = std::move(*builtin);
  const auto& spec = *laws.spec_laws();
  const std::vector<bool> binding = laws.binding(site);
  // `std::vector<bool>` packs its bits and has no array of bool to point at, so the flags are
  // copied into a plain array for the span. The array must outlive both uses of `binds`.
  const auto binding_flags = std::make_unique<bool[]>(binding.size());
  std::copy(binding.begin(), binding.end(), binding_flags.get());
  const std::span<const bool> binds(binding_flags.get(), binding.size());
  // Whether the law calls carry one call per path written: for the laws whose asks count for
  // this caller, and for every law.
  const bool counted_paths = guard::laws::reading_for(spec, binds, hand, moment);
  const bool every_path = guard::laws::reading_for(spec, binds, true, moment);
  // Without account laws there is nothing to read the call for.
  guard::laws::LawCalls calls;
  if (!spec.empty())
    calls = guard::laws::LawCall::of(engine, tool, input, counted_paths);
  calls.site = site;
  auto rulings = co_await laws.ruled_by(started, calls, hand, moment);
  // Ruling A counts the asks as the caller's hand flag says, ruling B counts every ask.
  Ruling counted_asks = guard::laws::strictest(by_builtins, rulings.a);
  Ruling laws_every_ask = rulings.b;
  // A second evaluation is made only when it can matter: there are account laws, the two path
  // readings differ, and the call is not denied already. A denial stands whatever the other asks
  // say.
  if (!spec.empty() && every_path != counted_paths && !counted_asks.is(Kind::Deny)) {
    auto wider_calls = guard::laws::LawCall::of(engine, tool, input, every_path);
    wider_calls.site = site;
    // Reading the call the other way may still give the same calls, for instance when the input
    // writes no path; the first result then serves for both.
    if (!(wider_calls == calls)) {
      auto wider = co_await laws.ruled_by(started, wider_calls, hand, moment);
      // Only the second ruling is widened. The asks counted for this caller and the notes stay
      // those of the first evaluation, so no note is told twice.
      laws_every_ask = in_force::stricter_reading(rulings.b, wider.b);
    }
  }
  Ruling every_ask = guard::laws::strictest(by_builtins, laws_every_ask);
  co_return ShellReading{std::move(counted_asks), std::move(every_ask), std::move(rulings.notes)};
}

// Decides a tool call in a fixed order: laws, notes, gate, then who decides, and a person last.
// The gate's ruling is merged into both readings, so a gate can make the outcome stricter but
// never looser than the laws.
asio::awaitable<HookAnswer> Answering::guarded(Ruling gate, const engine::hook::Call& call,
                                               std::shared_ptr<const in_force::InForce> laws,
                                               harness::Site site, std::optional<Resolved> identity,
                                               std::optional<std::string> cwd,
                                               std::optional<Ruling> builtin) {
  using Kind = Ruling::Kind;
  const Moment moment = call.moment;
  const engine::Engine engine = call.engine;
  // A caller without a session counts as working by hand; only a session known to be driven does
  // not.
  const bool hand = !(identity && identity->driven);
  const auto mode = identity ? identity->permission : std::nullopt;
  const std::string tool = call.tool.value_or("");
  const json::Value& input = call.input();
  const engine::ToolKind kind = engine::tool_kind(engine, tool);

  auto read = co_await read_call(call, *laws, site, hand, mode, cwd, std::move(builtin));
  Ruling counted_asks = std::move(read.counted_asks);
  Ruling every_ask = std::move(read.every_ask);

  const std::optional<std::string> session = session_id(identity);
  auto notes = once_per_call(call, session, std::move(read.notes));
  const std::string context = noted(session, call, notes);

  counted_asks = guard::laws::strictest(std::move(counted_asks), gate);
  every_ask = guard::laws::strictest(std::move(every_ask), gate);

  // Who decides.
  Settled settled;
  std::string_view default_law;
  std::string_view default_text;
  if (moment == Moment::Permission) {
    settled = guard::authority::settle({counted_asks, every_ask},
                                       guard::authority::permission_request(hand));
    default_law = own::cli_asks;
    default_text = own::cli_asks_message;
  } else {
    // Says whether a call no law speaks about goes to a person: running something does in every
    // mode, a write only when the session's mode is Ask.
    const bool unruled_to_person =
        (kind == engine::ToolKind::Write && mode == sessions::RunPermission::Ask) ||
        kind == engine::ToolKind::Run;
    settled = guard::authority::settle({counted_asks, every_ask},
                                       guard::authority::before_tool(hand, unruled_to_person));
    default_law = kind == engine::ToolKind::Write ? own::unlawed_change : own::unlawed_shell;
    default_text =
        kind == engine::ToolKind::Write ? own::unlawed_change_message : own::unlawed_shell_message;
  }
  // The order matters, as each step takes the result of the one before: the laws settle first, the
  // session's own choice for this tool is laid over that in driven sessions, and the unattended
  // rule comes last so that it sees the final decider.
  if (identity && identity->driven)
    if (auto permission = identity->tools.chosen(engine, tool))
      settled = guard::authority::chosen(*permission, tool, std::move(settled));
  if (mode == sessions::RunPermission::DontAsk)
    settled = guard::authority::unattended(std::move(settled));

  // A call can be denied or asked about with no law behind it. The record and the person then get
  // the default law and its text, so neither is left empty.
  const bool unruled = settled.ruling.is(Kind::None);
  const std::string law = unruled ? std::string(default_law) : settled.ruling.law;
  const std::string text = unruled ? std::string(default_text) : settled.ruling.message;

  switch (settled.decider) {
  case Decider::denied:
    record(session, call, event::LawAct{law, event::LawDecision::Block}, text);
    co_return hook_answer(HookDecision::Deny, text, context);
  case Decider::allowed:
    co_return hook_answer(HookDecision::Allow, text, context);
  case Decider::engine:
    co_return hook_answer(HookDecision::None, std::nullopt, context);
  case Decider::person:
  case Decider::person_then_engine:
    break;
  }
  // A person can be asked only through a session's Inbox; without one the call is denied instead
  // of being left waiting.
  if (!session)
    co_return hook_answer(HookDecision::Deny, fmt::format("{} {}", text, no_inbox), context);
  // A remembered rule stands in for asking the person again, but not when the ruling is a denial.
  // When the engine decides after the person, the rule only skips the Inbox: the answer is None
  // and the engine still asks as usual.
  if (!settled.ruling.is(Kind::Deny) && reach_.remembered) {
    const rules::Call rule_call{*session, cwd, tool, engine, input};
    if (auto rule = reach_.remembered(rule_call)) {
      record(session, call, event::LawAct{*rule, event::LawDecision::Allow},
             std::string(remembered_allow));
      if (settled.decider == Decider::person_then_engine)
        co_return hook_answer(HookDecision::None, std::nullopt, context);
      co_return hook_answer(HookDecision::Allow, std::string(remembered_allow), context);
    }
  }
  auto asked = co_await asked_in_inbox(input, *session, tool, text, kind, engine, text,
                                       settled.decider == Decider::person);
  // Everything but a denial is recorded as allowed, including the empty answer that leaves the
  // last word to the engine.
  record(session, call,
         event::LawAct{law, asked.decision == HookDecision::Deny ? event::LawDecision::Block
                                                                 : event::LawDecision::Allow},
         asked.reason.value_or(""));
  // The Inbox answer knows nothing of the warn laws' messages, so they are joined in here.
  if (!context.empty())
    asked.context = instructions::joined({asked.context.value_or(""), context});
  co_return asked;
}

// Takes the call by value, so it lives in this frame for the whole answer; the steps below hold
// references to it across their waits. Session, site and prompt laws come first, then the gates,
// and the moment's own step runs with what the gates settled.
asio::awaitable<HookAnswer> Answering::answered(engine::hook::Call call, const Ancestry& ancestry,
                                                std::shared_ptr<const in_force::InForce> laws) {
  const Moment moment = call.moment;
  // Done before `resolve`, which looks sessions up by the same ancestry and so already sees what
  // the table learned from this start.
  if (moment == Moment::SessionStart) {
    const bool verified = verified_cli(ancestry).first;
    sessions_.with([&](sessions::Sessions& sessions) { sessions.heard_from(ancestry, verified); });
  }
  auto session = co_await resolve(call, ancestry);
  // Only hand sessions are mirrored from their hook calls. It happens before the call is counted
  // or ruled on, so denied calls are mirrored as well.
  if (session && session->hand)
    mirror(session->session, call);
  if (!counted(moment, session))
    co_return HookAnswer{};
  Reading reading = co_await site_of(call, session, *laws);
  harness::Site& site = reading.site;

  std::string prompt_notes;
  if (moment == Moment::Prompt) {
    const auto prompt = event::text_of(call.payload(), "prompt");
    auto rulings = co_await laws->prompt_rulings(prompt, site);
    if (rulings) {
      prompt_notes = noted(session_id(session), call, rulings->notes);
      auto settled =
          guard::authority::settle({rulings->a, rulings->b}, guard::authority::decide_prompt());
      // An ask denies a prompt just like a denial: this path puts no question to a person. The
      // gates are not run for a prompt stopped here.
      if (settled.ruling.is(Ruling::Kind::Deny) || settled.ruling.is(Ruling::Kind::Ask)) {
        law_ran(session_id(session), call.engine,
                event::HookAct{settled.ruling.law, laws->name_of(settled.ruling.law),
                               Moment::Prompt, "law", event::HookVerdict::Deny,
                               event::HookOutcome::Answered, 0,
                               engine::hook::subject_of(call.payload())},
                clock::now(), std::nullopt);
        co_return hook_answer(HookDecision::Deny, settled.ruling.message);
      }
    }
  }
  const std::optional<std::string>& folder = call.folder;
  Gated gates;
  // What gates run in is made only for a moment that has gates in force.
  if (laws->gates().contains(moment)) {
    const commands::Boxed boxed{home_,
                                places_,
                                reach_.box,
                                reach_.prompts,
                                http::Seams::system(),
                                blocking_.get_executor()};
    const Hooked hooked{call, session_id(session), folder};
    const std::shared_ptr<commands::Mirror> mirror = std::make_shared<GatesMirror>(reach_.mirror);
    gates = co_await gated(*laws, site, hooked, boxed, mirror);
  }
  // Coroutine lambdas are avoided here: g++ 12 miscompiles their captures.
  const Step step = [this, &call, laws, &site, &session, &folder, &prompt_notes,
                     &reading](const Gated& gated) {
    // The lambda captures locals by reference, which holds because this frame stays suspended
    // until `answered_after` is done. `moment_step` takes nearly all of it by value into its own
    // frame; `call` alone remains a reference.
    return moment_step(gated.settled, call, laws, site, session, folder, prompt_notes,
                       reading.builtin);
  };
  const std::function<void()> ends = [this, &session] { ends_turn(session); };
  HookAnswer answer = co_await answered_after(gates, moment, step, ends);
  co_return answer;
}

// Does the part of the answer that belongs to the moment, after the gates. Only tool calls and the
// turn's end use the gates' settlement here, and moments without a case of their own get an empty
// answer.
asio::awaitable<HookAnswer>
Answering::moment_step(commands::Settled gates, const engine::hook::Call& call,
                       std::shared_ptr<const in_force::InForce> laws, harness::Site site,
                       std::optional<Resolved> session, std::optional<std::string> folder,
                       std::string prompt_notes, std::optional<Ruling> builtin) {
  switch (call.moment) {
  case Moment::SessionStart:
  case Moment::Prompt: {
    const std::string memory = co_await memory_text(session, call, laws->context());
    const std::string first = instructions::joined({memory, laws->context()});
    // `first` is passed along so the folder's instructions are worked out with the text already
    // being sent in view. The order sent is memory, the laws' context, folder instructions, then
    // the prompt laws' messages.
    const auto folder_text = co_await folder_instructions(session, call, laws, first);
    co_return hook_answer(HookDecision::None, std::nullopt,
                          instructions::joined({first, folder_text.value_or(""), prompt_notes}));
  }
  case Moment::BeforeTool:
  case Moment::Permission:
    co_return co_await guarded(std::move(gates.ruling), call, std::move(laws), std::move(site),
                               std::move(session), std::move(folder), std::move(builtin));
  case Moment::AfterTool: {
    const auto touched = co_await touched_instructions(session, call);
    co_return hook_answer(HookDecision::None, std::nullopt, touched.value_or(""));
  }
  case Moment::TurnEnd:
    co_return co_await turn_ended(call, *laws, site, std::move(gates), std::move(session));
  default:
    co_return HookAnswer{};
  }
}

// Stops the running turn, for driven sessions only; otherwise it does nothing. An unset
// `stop_turn` counts as nothing sent and is logged that way.
void Answering::ends_turn(const std::optional<Resolved>& session) {
  if (!session || !session->driven)
    return;
  const bool sent = reach_.stop_turn && reach_.stop_turn(session->session);
  home_.log(fmt::format("a hook ended the turn of {}: {}", session->session,
                        sent ? "stop sent" : "nothing running"));
}

} // namespace hooks

} // namespace corvane::daemon
