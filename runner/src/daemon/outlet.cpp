/*
 * Carries what driven turns report into the daemon's shared state: the session table, the mirror,
 * the link and the latest rate windows of each folder. Cloud orders become run contexts that
 * borrow the daemon's parts and the laws in force. A run reports through `Ordered`, which holds
 * its table changes back until the engine starts; cuts, rewinds and summary turns use the daemon's
 * outlet directly. When a turn ends without having been closed, the outlet reports its blocking
 * laws as failed.
 */
#include "daemon/outlet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "clock/clock.hpp"
#include "daemon/state.hpp"
#include "harness/within.hpp"
#include "run/rewind.hpp"
#include "run/turn.hpp"
#include "sandbox/sandbox.hpp"

namespace corvane::daemon {

namespace outlet {

namespace {

constexpr std::string_view unjudged_end =
    "The turn ended without Corvane hearing a turn end that let it end, so its laws were not "
    "judged and count as not met.";

// Converts by number, so both enums must give the same value to the same permission. Reordering
// one alone would still compile and would silently change what a session may do.
sessions::RunPermission local_mode(run::RunPermission mode) {
  return static_cast<sessions::RunPermission>(static_cast<std::uint8_t>(mode));
}

} // namespace

void RunOutlet::event(const std::string& session, event::Event event) {
  // The loaded part's MCP servers keep the risk the stream gave them: no tool hints are kept
  // for a session yet.
  if (event.kind == event::Kind::Checkpoint) {
    // Checkpoints go straight to the link and pass neither mirror.
    daemon_.link().event(session, std::move(event));
    return;
  }
  // A turn mirror set in the seams replaces the real one and does not run beside it. With neither
  // present the event is dropped.
  if (const auto& mirror = daemon_.seams().turn_mirror)
    mirror->act(session, std::move(event));
  else if (const auto& real = daemon_.mirror())
    real->act(session, event);
}

void RunOutlet::delta(const std::string& session, event::Delta delta) {
  if (const auto& mirror = daemon_.seams().turn_mirror)
    mirror->delta(session, std::move(delta));
  else if (const auto& real = daemon_.mirror())
    real->delta(session, std::move(delta));
}

// The shared way of the native, resumed and carried reports: the table first learns the engine
// session, then the mirror is bound to it. Only a carried session names the one it came from; the
// others pass an empty `from`.
void RunOutlet::bound(const std::string& session, engine::Engine engine, const std::string& native,
                      Binding binding, const std::string& from) {
  daemon_.with_sessions(
      [&](sessions::Sessions& table) { table.remember(session, engine, false, native); });
  attached(session, native, binding, from);
}

// Binds the mirror without touching the session table, which is what a resumed order needs while
// its table change is held back.
void RunOutlet::attached(const std::string& session, const std::string& native, Binding binding,
                         const std::string& from) {
  if (const auto& mirror = daemon_.seams().turn_mirror) {
    mirror->attach(session, native, binding, from);
  } else if (const auto& real = daemon_.mirror()) {
    using corvane::cloud::mirror::BindKind;
    // Anything that is neither native nor resumed becomes carried, so a new binding has to be
    // added here as well.
    const BindKind kind = binding == Binding::Native    ? BindKind::Native
                          : binding == Binding::Resumed ? BindKind::Resumed
                                                        : BindKind::Carried;
    real->attach(session, native, kind,
                 from.empty() ? std::nullopt : std::optional<std::string>(from));
  }
}

void RunOutlet::native(const std::string& session, engine::Engine engine,
                       const std::string& native) {
  bound(session, engine, native, Binding::Native, {});
}

void RunOutlet::resumed(const std::string& session, engine::Engine engine,
                        const std::string& native) {
  bound(session, engine, native, Binding::Resumed, {});
}

void RunOutlet::carried(const std::string& session, engine::Engine engine, const std::string& from,
                        const std::string& native) {
  bound(session, engine, native, Binding::Carried, from);
}

void RunOutlet::started(const std::string& session, std::uint32_t pid,
                        const std::filesystem::path& folder, run::RunPermission permission) {
  daemon_.with_sessions([&](sessions::Sessions& table) {
    table.permit(session, local_mode(permission));
    // Ties the pid to its session; `silent` and `ended` later go by the pid alone when they ask
    // the table or tell it.
    table.spawned(pid, session, folder);
    table.turn_began(session);
  });
}

bool RunOutlet::silent(const std::string&, std::uint32_t pid) {
  return daemon_.with_sessions([&](const sessions::Sessions& table) { return !table.heard(pid); });
}

void RunOutlet::ended(const std::string& session, std::uint32_t pid) {
  daemon_.with_sessions([&](sessions::Sessions& table) { table.ended(pid); });
  // What the rest of `ended` needs from the table, copied out so that the laws are looked up and
  // reported after the table call has returned.
  struct Closing {
    bool was_closed = false;
    sessions::Sessions::Folders begun;
    std::optional<engine::Engine> engine;
  };
  auto closing = daemon_.with_sessions([&](sessions::Sessions& table) {
    Closing out;
    auto& ends = table.turn_ends_of(session);
    // Marks the turn closed and learns in the same step whether it already was. A turn closed
    // earlier returns below without its laws being reported as failed, and so does a repeated end
    // of the same turn.
    out.was_closed = std::exchange(ends.closed, true);
    out.begun = table.begun_of(session);
    if (const auto* known = table.known(session))
      out.engine = known->engine;
    return out;
  });
  if (closing.was_closed)
    return;
  const auto site = harness::Site::of(closing.begun, std::nullopt, daemon_.places().home);
  auto laws = daemon_.laws()->judged_at_turn_end(site);
  // Only laws that block are reported as not met; those with another enforcement are dropped here
  // without a log line.
  std::erase_if(laws,
                [](const auto& law) { return law.enforcement != guard::laws::Enforcement::Block; });
  if (laws.empty())
    return;
  // An act is recorded under an engine. A turn that ended before the table knew its engine can
  // therefore only be logged.
  if (!closing.engine) {
    daemon_.home().log(fmt::format("the turn of {} ended unheard before its engine named it, so "
                                   "its laws could not be recorded as not met",
                                   session));
    return;
  }
  // Taken once, so that all the acts of this end carry the same time.
  const std::string at = clock::now();
  for (const auto& law : laws) {
    event::HookAct act{law.resource_id,
                       law.name,
                       moment::Moment::TurnEnd,
                       "law",
                       event::HookVerdict::End,
                       event::HookOutcome::Failed,
                       0,
                       std::nullopt};
    law_ran_(session, *closing.engine, std::move(act), at, std::string(unjudged_end));
  }
}

// Merges a partial report into what is known of the folder. If five hours A and weekly B are
// stored and a report brings only five hours C, the entry becomes C and B; a window that is
// missing never clears a known one.
void RunOutlet::rated(const std::filesystem::path& folder,
                      corvane::cloud::protocol::Windows windows) {
  std::lock_guard hold(rated_lock_);
  auto at = std::find_if(rated_.begin(), rated_.end(),
                         [&](const auto& entry) { return entry.first == folder; });
  if (at != rated_.end()) {
    if (!windows.five_hour)
      windows.five_hour = at->second.five_hour;
    if (!windows.weekly)
      windows.weekly = at->second.weekly;
    // Removed here and appended below, so the list runs from the folder reported longest ago to
    // the latest one.
    rated_.erase(at);
  }
  rated_.emplace_back(folder, std::move(windows));
  // A call adds at most one entry, so dropping one is enough to return to the limit. The front is
  // the folder that has gone longest without a report.
  if (rated_.size() > rated_folders)
    rated_.erase(rated_.begin());
}

// Returns a copy made under the lock, so the caller can read it while new reports come in.
Rated RunOutlet::windows() const {
  std::lock_guard hold(rated_lock_);
  return rated_;
}

namespace {

// One order's way to the daemon's outlet. Until its engine starts the order may yet be refused,
// or wait behind a running turn of its session: what it would tell the session table (its tool
// settings, the engine session it resumes) is held until then, so a refused order leaves the
// table as it was and a waiting one changes nothing of the turn that runs.
class Ordered final : public run::Outlet {
public:
  Ordered(Daemon& daemon, RunOutlet& inner, harness::tools::ToolPolicy tools)
      : daemon_(daemon), inner_(inner), tools_(std::move(tools)) {}

  void event(const std::string& session, event::Event made) override {
    inner().event(session, std::move(made));
  }
  void delta(const std::string& session, event::Delta delta) override {
    inner().delta(session, std::move(delta));
  }
  void native(const std::string& session, engine::Engine engine,
              const std::string& native) override {
    inner().native(session, engine, native);
  }
  void resumed(const std::string& session, engine::Engine engine,
               const std::string& native) override {
    // Once the engine runs there is nothing left to hold back, so a later resume goes to the table
    // and the mirror at once.
    if (started_) {
      inner().resumed(session, engine, native);
      return;
    }
    // The mirror's lane is bound at once, so a refusal reaches the session it names.
    resumed_.emplace(engine, native);
    inner().attached(session, native, Binding::Resumed, {});
  }
  void carried(const std::string& session, engine::Engine engine, const std::string& from,
               const std::string& native) override {
    inner().carried(session, engine, from, native);
  }
  void started(const std::string& session, std::uint32_t pid, const std::filesystem::path& folder,
               run::RunPermission permission) override {
    // Only the first start hands over the held settings, before the daemon's outlet records the
    // process and the turn. The tool policy is moved out here, so a second pass would overwrite
    // the session's tools with a moved-from policy.
    if (!started_) {
      started_ = true;
      daemon_.with_sessions([&](sessions::Sessions& table) {
        table.choose_tools(session, std::move(tools_));
        if (resumed_)
          table.remember(session, resumed_->first, false, resumed_->second);
      });
    }
    inner().started(session, pid, folder, permission);
  }
  void ended(const std::string& session, std::uint32_t pid) override {
    inner().ended(session, pid);
  }
  bool silent(const std::string& session, std::uint32_t pid) override {
    return inner().silent(session, pid);
  }
  void rated(const std::filesystem::path& folder,
             corvane::cloud::protocol::Windows windows) override {
    inner().rated(folder, std::move(windows));
  }

private:
  RunOutlet& inner() { return inner_; }

  Daemon& daemon_;
  RunOutlet& inner_;
  harness::tools::ToolPolicy tools_;
  // The engine session of a resume reported before the start; a second one before the start
  // replaces the first.
  std::optional<std::pair<engine::Engine, std::string>> resumed_;
  bool started_ = false;
};

} // namespace

} // namespace outlet

namespace {

// The daemon's parts a turn borrows, with the grants of `laws`, which the caller holds, and the
// outlet it reports to.
run::RunContext context_of(Daemon& daemon, const InForce& laws, std::optional<std::string> known,
                           run::Outlet& told) {
  // Static, so that a context built without grants refers to something that outlives this call.
  static const trust::grants::Grants none;
  // Grants are given twice: the borrowed ones stay those of `laws` for the whole turn, while the
  // callable at the end reads the ones in force whenever it is called. The context also refers to
  // the daemon and to `told`, so both must outlive it.
  return run::RunContext{daemon.runs(),
                         daemon.writes(),
                         daemon.home(),
                         daemon.places(),
                         laws.grants() ? *laws.grants() : none,
                         daemon.boundary().box(),
                         told,
                         std::move(known),
                         daemon.blocking().get_executor(),
                         daemon.seams().adapters,
                         [&daemon] { return daemon.laws()->grants(); }};
}

// The rewind's hidden summary turn, under the laws in force when it starts.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
summary_now(std::shared_ptr<Daemon> daemon, outlet::RunOutlet& outlet, run::SummaryOrder summary) {
  // Kept in this coroutine's frame until the turn has finished, because the context borrows its
  // grants even if newer laws come into force meanwhile.
  const std::shared_ptr<const InForce> laws = daemon->laws();
  const run::RunContext turns = context_of(*daemon, *laws, std::nullopt, outlet);
  co_return co_await run::summary_turn(turns, std::move(summary));
}

} // namespace

boost::asio::awaitable<void> take_run(std::shared_ptr<Daemon> daemon, outlet::RunOutlet& outlet,
                                      corvane::cloud::protocol::RunOrder order) {
  std::vector<std::pair<std::string, harness::Permission>> settings;
  for (const auto& tool : order.tools)
    settings.emplace_back(tool.name, tool.permission);
  // Lives in this frame and is lent to the turn, so nothing may report through it after the wait
  // below has ended.
  outlet::Ordered ordered(*daemon, outlet, harness::tools::ToolPolicy::of(settings));
  // The engine session the table knows for this session, read before the turn begins and so before
  // this order's own reports can change it.
  auto known = daemon->with_sessions(
      [&](sessions::Sessions& table) { return table.native_of(order.session_id); });
  // Held for the task's lifetime: the turn borrows its grants.
  const std::shared_ptr<const InForce> laws = daemon->laws();
  run::RunContext context = context_of(*daemon, *laws, std::move(known), ordered);
  co_await run::turn(context, std::move(order));
}

// Works through turns that were cut. They bring no tool settings to hold back and no single known
// session, so they report to the daemon's outlet directly.
boost::asio::awaitable<void> take_cut(std::shared_ptr<Daemon> daemon, outlet::RunOutlet& outlet,
                                      std::vector<sandbox::Work> works) {
  const std::shared_ptr<const InForce> laws = daemon->laws();
  run::RunContext context = context_of(*daemon, *laws, std::nullopt, outlet);
  co_await run::cut(context, std::move(works));
}

boost::asio::awaitable<void> take_rewind(std::shared_ptr<Daemon> daemon, outlet::RunOutlet& outlet,
                                         corvane::cloud::protocol::RewindOrder order) {
  // The root check and the summary turn come once the session's turn lock is held, maybe long
  // after the order arrived: both read the laws in force then.
  run::RewindContext context{
      daemon->home(),
      daemon->places(),
      daemon->runs(),
      daemon->blocking().get_executor(),
      [daemon](std::string_view session) {
        return daemon->with_sessions(
            [&](sessions::Sessions& table) { return table.native_of(std::string(session)); });
      },
      [daemon](const std::filesystem::path& folder) -> std::optional<std::filesystem::path> {
        // Asked at each call, so a folder whose grant was withdrawn while the rewind waited no
        // longer has a root. Without any grants no folder has one.
        const auto grants = daemon->laws()->grants();
        return grants ? grants->rooted(folder) : std::nullopt;
      },
      [daemon, told = &outlet](const std::string& session, event::Event made) {
        told->event(session, std::move(made));
      },
      [box = daemon->boundary().box()]() -> std::expected<void, std::string> {
        if (auto ready = box->ready(); !ready)
          return std::unexpected(ready.error().message());
        return {};
      },
      [daemon, told = &outlet](run::SummaryOrder summary) {
        // Captures the outlet as a plain pointer, which is valid only as long as the outlet lives;
        // the captured `daemon` keeps the state alive beside it.
        return summary_now(daemon, *told, std::move(summary));
      }};
  co_await run::rewind(std::move(context), std::move(order));
}

} // namespace corvane::daemon
