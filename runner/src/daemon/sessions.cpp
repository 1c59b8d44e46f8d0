/*
 * Ties processes to engine sessions and answers, for a caller's ancestry, which session it belongs
 * to and where that session began. A run's process enters through spawned and leaves through
 * ended, and the count kept between them is what is_driven reads; that answer decides which
 * entries the capped maps may drop and whether a run's settings still apply. Other engine
 * processes are bound by pid and start time, so a recycled pid does not inherit a session. Nothing
 * here takes the table's lock, and even const lookups reorder the maps, so callers must hold it.
 * Returned pointers and references point into the maps and last only while their entry stays.
 */
#include "daemon/sessions.hpp"

#include <cerrno>
#include <csignal>
#include <limits>

#include <sys/types.h>

#include "daemon/hooks/turn_end.hpp"
#include "harness/within.hpp"

namespace corvane::daemon::sessions {

namespace {

// A pid above 2147483647 would turn negative as a pid_t, and kill reads a negative number as a
// group: 4294967295 would become -1, which addresses every process the daemon may signal.
bool fits_signed(std::uint32_t pid) {
  return pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

} // namespace

std::optional<std::uint64_t> began_now(std::uint32_t pid) {
  auto life = process::Life::of(pid);
  if (!life)
    return std::nullopt;
  return life->began;
}

bool alive(std::uint32_t pid) {
  if (!fits_signed(pid))
    return false;
  // EPERM means the process exists but belongs to another user, so it still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void Sessions::remember(const std::string& session, engine::Engine engine, bool hand,
                        std::optional<std::string> native) {
  if (native) {
    // This map is keyed by native id, so the shared put, which takes the key for a session, would
    // ask is_driven about the wrong string; the test here looks at the value instead.
    natives_.put(*native, session,
                 [this](const std::string&, const std::string& held) { return is_driven(held); });
  } else if (auto at = known_.find(session); at != known_.end()) {
    // A call without a native id keeps the one already known, since the whole entry is replaced
    // below.
    native = at->second.native;
  }
  put(known_, session, Known{std::move(native), hand, engine});
}

std::optional<std::string> Sessions::native_of(const std::string& session) const {
  auto at = known_.find(session);
  return at == known_.end() ? std::nullopt : at->second.native;
}

std::optional<engine::Engine> Sessions::engine_of(const std::string& session) const {
  auto at = known_.find(session);
  if (at == known_.end())
    return std::nullopt;
  return at->second.engine;
}

const Known* Sessions::known(const std::string& session) const {
  auto at = known_.find(session);
  return at == known_.end() ? nullptr : &at->second;
}

std::optional<std::string> Sessions::by_native(const std::string& native) const {
  auto at = natives_.find(native);
  if (at == natives_.end())
    return std::nullopt;
  // The two maps are capped separately, so a native id can outlast its session's entry in known_.
  const Known* k = known(at->second);
  if (k == nullptr || !k->hand || is_driven(at->second))
    return std::nullopt;
  return at->second;
}

void Sessions::spawned(std::uint32_t pid, const std::string& session,
                       std::filesystem::path folder) {
  put(begun_, session, Folders{std::move(folder)});
  // The pid may still be bound to an earlier session. Overwriting that binding without unbinding
  // would leave the earlier session's count too high, and it would pass for driven from then on.
  unbind(pid);
  // Every entry here is a running turn's.
  pids_.put_kept(pid, session);
  ++driving_[session];
  // A mark left under this number belongs to the process that had it before.
  heard_.erase(pid);
}

void Sessions::unbind(std::uint32_t pid) {
  auto at = pids_.find(pid);
  if (at == pids_.end())
    return;
  // A session with two pids goes from 2 to 1 and stays driven; at 0 the entry itself must go,
  // because is_driven asks only whether one exists. The count is settled before the erase below,
  // which destroys the session id that at refers to.
  if (auto count = driving_.find(at->second); count != driving_.end() && --count->second == 0)
    driving_.erase(count);
  pids_.erase(pid);
}

void Sessions::permit(const std::string& session, RunPermission mode) {
  put(permissions_, session, mode);
}

void Sessions::choose_tools(const std::string& session, harness::tools::ToolPolicy policy) {
  put(tools_, session, std::move(policy));
}

void Sessions::ended(std::uint32_t pid) {
  unbind(pid);
  heard_.erase(pid);
  cli_pids_.erase(pid);
}

bool Sessions::is_driven(const std::string& session) const {
  return driving_.contains(session);
}

std::optional<RunPermission> Sessions::permission_of(const std::string& session) const {
  // The mode stays in the map after the run's last process ends, so without this test a later
  // session under the same id would act on it.
  if (!is_driven(session))
    return std::nullopt;
  auto at = permissions_.find(session);
  if (at == permissions_.end())
    return std::nullopt;
  return at->second;
}

harness::tools::ToolPolicy Sessions::tools_of(const std::string& session) const {
  if (!is_driven(session))
    return {};
  auto at = tools_.find(session);
  return at == tools_.end() ? harness::tools::ToolPolicy{} : at->second;
}

const std::string* Sessions::cli_session(std::uint32_t pid) const {
  auto at = cli_pids_.find(pid);
  // Both sides are optional, so a start that cannot be read matches only a binding made without
  // one.
  if (at == cli_pids_.end() || began_now(pid) != at->second.began)
    return nullptr;
  return &at->second.session;
}

const std::string* Sessions::cli_session(const process::Ancestor& ancestor) const {
  auto at = cli_pids_.find(ancestor.pid);
  if (at == cli_pids_.end())
    return nullptr;
  const auto began =
      ancestor.began != 0 ? std::optional<std::uint64_t>(ancestor.began) : began_now(ancestor.pid);
  if (began != at->second.began)
    return nullptr;
  return &at->second.session;
}

void Sessions::bind_cli(std::uint32_t pid, const std::string& session) {
  cli_pids_.put(pid, Bound{began_now(pid), session},
                [this](std::uint32_t, const Bound& bound) { return is_driven(bound.session); });
}

// Binds pid to the session unless another living process holds it or pid is already bound to a
// different session; false leaves the bindings as they were.
bool Sessions::bind_live(std::uint32_t pid, const std::string& session) {
  const std::string* mine = cli_session(pid);
  for (const auto& [other, bound] : cli_pids_) {
    if (other == pid || !fits_signed(other))
      continue;
    const std::string* held = cli_session(other);
    // A binding made without a start also matches a pid that is gone, so the signal test has to
    // settle it.
    if (held != nullptr && *held == session && alive(other))
      return false;
  }
  for (const auto& [other, id] : pids_)
    if (other != pid && id == session && fits_signed(other) && alive(other))
      return false;
  if (mine != nullptr && *mine != session)
    return false;
  // What remains for this session under other pids is stale, and dropping it leaves the session
  // one engine binding.
  cli_pids_.erase_if(
      [&](const auto& entry) { return entry.first != pid && entry.second.session == session; });
  bind_cli(pid, session);
  return true;
}

const std::string* Sessions::driven_by(std::uint32_t pid) const {
  auto at = pids_.find(pid);
  return at == pids_.end() ? nullptr : &at->second;
}

void Sessions::heard_from(Ancestry ancestry, bool verified) {
  if (ancestry.empty() || !verified || !process::is_shell(ancestry.front().name))
    return;
  // The parent comes first, so the nearest driven process gets the mark and the search stops
  // there.
  for (const auto& ancestor : process::up_to_its_box(ancestry)) {
    if (driven_by(ancestor.pid) == nullptr)
      continue;
    if (heard_.size() > cap - 1)
      std::erase_if(heard_, [&](std::uint32_t pid) { return !pids_.contains(pid); });
    heard_.insert(ancestor.pid);
    return;
  }
}

// A driven run's process wins over an engine binding, and is sought only as far as up_to_its_box
// reaches, whereas driven_in searches the whole ancestry.
std::optional<std::string> Sessions::local(Ancestry ancestry) const {
  for (const auto& ancestor : process::up_to_its_box(ancestry))
    if (const std::string* id = driven_by(ancestor.pid))
      return *id;
  if (auto cli = process::cli_index(ancestry))
    if (const std::string* id = cli_session(ancestry[*cli]))
      return *id;
  return std::nullopt;
}

std::optional<std::string> Sessions::driven_in(Ancestry ancestry) const {
  if (pids_.size() == 0)
    return std::nullopt;
  for (const auto& ancestor : ancestry)
    if (const std::string* id = driven_by(ancestor.pid))
      return *id;
  return std::nullopt;
}

// Notices that a bound engine process now reports another native id, which means it has moved to
// another session. The old binding is dropped, since bind_live would refuse the pid while it
// stood, and the old session's folders are handed on. An empty result can also mean that a switch
// happened but no folders were kept.
Sessions::Folders Sessions::switched(Ancestry ancestry, const std::optional<std::string>& native) {
  auto cli = process::cli_index(ancestry);
  if (!cli)
    return {};
  const std::uint32_t pid = ancestry[*cli].pid;
  const std::string* bound = cli_session(ancestry[*cli]);
  if (bound == nullptr || !native)
    return {};
  auto kept = native_of(*bound);
  if (!kept || *kept == *native || is_driven(*bound))
    return {};
  // Copied before the erase, which frees the string that bound points to.
  Folders inherited = begun_of(*bound);
  cli_pids_.erase(pid);
  return inherited;
}

void Sessions::begun_in(const std::string& session, const Folders& inherited,
                        const std::optional<std::filesystem::path>& working) {
  // The first record stands; later calls for the session change nothing.
  if (begun_.contains(session))
    return;
  Folders kept;
  std::vector<std::vector<std::string>> seen;
  auto add = [&](const std::filesystem::path& folder) {
    if (!folder.is_absolute())
      return;
    auto parts = harness::components(folder);
    for (const auto& s : seen)
      if (s == parts)
        return;
    seen.push_back(std::move(parts));
    kept.push_back(folder);
  };
  for (const auto& folder : inherited)
    add(folder);
  if (working)
    add(*working);
  // The oldest folders go first: 64 inherited ones plus a new working folder make 65, so the first
  // inherited one is dropped and the working folder stays.
  if (kept.size() > begun_max)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(begun_max));
  // With no usable folder no entry is made, so a later call can still record one.
  if (!kept.empty())
    put(begun_, session, std::move(kept));
}

Sessions::Folders Sessions::begun_of(const std::string& session) const {
  auto at = begun_.find(session);
  return at == begun_.end() ? Folders{} : at->second;
}

std::optional<std::filesystem::path> Sessions::folder_of(const std::string& session) const {
  auto at = begun_.find(session);
  if (at == begun_.end() || at->second.empty())
    return std::nullopt;
  return at->second.front();
}

Sessions::Folders Sessions::begun_above(Ancestry ancestry) const {
  auto cli = process::cli_index(ancestry);
  if (!cli)
    return {};
  // Starts above the caller's own engine process, so the folders come from an enclosing session.
  // One without a record is passed over for the next further up.
  for (std::size_t i = *cli + 1; i < ancestry.size(); ++i) {
    const std::string* id = cli_session(ancestry[i]);
    if (id == nullptr)
      id = driven_by(ancestry[i].pid);
    if (id == nullptr)
      continue;
    if (auto at = begun_.find(*id); at != begun_.end())
      return at->second;
  }
  return {};
}

bool Sessions::noted_at_the_tool(const std::string& key) {
  // The set keeps no order of use, so a full one gives up whichever entry iteration reaches first.
  if (noted_.size() >= cap)
    noted_.erase(noted_.begin());
  return !noted_.insert(key).second;
}

bool Sessions::forget_noted(const std::string& key) {
  return noted_.erase(key) > 0;
}

void Sessions::turn_began(const std::string& session) {
  put(turn_ends_, session, TurnEnds{});
}

void Sessions::saw(const std::string& session, std::string_view server,
                   std::span<const std::pair<std::string, guard::tools::Hints>> tools) {
  // Made only when absent, so listings from several servers add up in one record.
  if (!sighted_.contains(session))
    put(sighted_, session, guard::tools::Sighted{});
  auto& sighted = sighted_.at(session);
  for (const auto& [tool, hints] : tools)
    sighted.saw(std::string(server) + "__" + tool, hints);
}

const guard::tools::Sighted* Sessions::sighted_of(const std::string& session) const {
  auto found = sighted_.find(session);
  return found == sighted_.end() ? nullptr : &found->second;
}

event::mirror::AgentLedger& Sessions::ledger(const std::string& session) {
  if (!ledgers_.contains(session))
    put(ledgers_, session, event::mirror::AgentLedger{});
  return ledgers_.at(session);
}

void Sessions::keep_instructions(const std::string& session,
                                 corvane::instructions::Instructions kept) {
  // A fresh object replaces the earlier one, so a tool call still holding the old set keeps it
  // intact.
  auto shared = std::make_shared<KeptInstructions>();
  shared->instructions = std::move(kept);
  put(instructions_, session, std::move(shared));
}

std::shared_ptr<hooks::turn_end::Judgment> Sessions::judgment(const std::string& session,
                                                              const std::string& key) {
  auto& cells = turn_ends_of(session).judgments;
  if (auto at = cells.find(key); at != cells.end())
    return at->second;
  // With eight replies judged, a ninth key gets null, while the first eight still find their
  // cells.
  if (cells.size() >= judged_replies)
    return nullptr;
  auto made = std::make_shared<hooks::turn_end::Judgment>();
  cells.emplace(key, made);
  return made;
}

SharedInstructions Sessions::instructions_of(const std::string& session) const {
  auto at = instructions_.find(session);
  return at == instructions_.end() ? nullptr : at->second;
}

TurnEnds& Sessions::turn_ends_of(const std::string& session) {
  if (!turn_ends_.contains(session))
    turn_began(session);
  return turn_ends_.at(session);
}

// Returns whether this is news for the turn. Calls that are not judged share one key, so after the
// first they are no longer fresh, except that the first of kind 2 is. Unjudged calls of kind 1, 2
// and 2 in one turn give true, true, false.
bool Sessions::told(const std::string& session, bool judged, const std::string& key, int kind) {
  TurnEnds& ends = turn_ends_of(session);
  ends.closed = kind != 0;
  bool fresh = ends.told.insert(judged ? key : std::string()).second;
  if (kind == 2) {
    fresh = fresh || !ends.once;
    ends.once = true;
  }
  return fresh;
}

} // namespace corvane::daemon::sessions
