// Hook answering: which session a hook call belongs to, where it works, the account's prompt
// laws, and for tool calls the tool guard: the built-in laws, the account's laws, who decides,
// the session's tool settings, the unattended rule, and a person in the Inbox.

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "daemon/hooks/gated.hpp"
#include "daemon/inbox.hpp"
#include "guard/authority/authority.hpp"
#include "guard/laws/evaluator/fold.hpp"
#include "guard/laws/laws.hpp"
#include "ids/ids.hpp"
#include "process/pool.hpp"

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon {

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

constexpr std::chrono::seconds hand_wait{5};
constexpr std::chrono::seconds site_wait{2};
// Copies of the built-in laws kept for calls that run at once; more are made and dropped.
constexpr std::size_t spare_builtins_kept = 8;
constexpr std::string_view remembered_allow =
    "Allowed by a rule you remembered in the Corvane Inbox.";
constexpr std::string_view no_inbox = "(no Corvane session, so no Inbox to ask)";

std::optional<std::string> text_member(const json::Value& payload, const char* key) {
  if (!payload.is_object())
    return std::nullopt;
  auto at = payload.find(key);
  if (at == payload.end() || !at->is_string())
    return std::nullopt;
  return at->get<std::string>();
}

// The payload's member, or `absent` when it has none.
const json::Value& member_or(const json::Value& payload, const char* key,
                             const json::Value& absent) {
  if (!payload.is_object())
    return absent;
  auto at = payload.find(key);
  return at == payload.end() ? absent : *at;
}

json::Value member(const json::Value& payload, const char* key) {
  const json::Value absent(nullptr);
  return member_or(payload, key, absent);
}

std::string joined(std::initializer_list<std::string_view> parts, std::string_view between) {
  std::string out;
  for (auto part : parts) {
    if (part.empty())
      continue;
    if (!out.empty())
      out += between;
    out += part;
  }
  return out;
}

HookAnswer hook_answer(HookDecision decision, std::optional<std::string> reason,
                       std::string_view context = {}) {
  HookAnswer out{decision, std::move(reason), std::nullopt};
  if (!context.empty())
    out.context = std::string(context);
  return out;
}

} // namespace

namespace hooks {

std::optional<std::string> native_id(const json::Value& payload) {
  auto id = text_member(payload, "session_id");
  if (!id || !ids::is_native(*id))
    return std::nullopt;
  return id;
}

std::string joined_context(std::initializer_list<std::string_view> parts) {
  return joined(parts, "\n\n");
}

} // namespace hooks

std::pair<bool, std::optional<std::uint32_t>> Daemon::verified_cli(const Ancestry& ancestry) const {
  std::vector<std::filesystem::path> programs;
  for (const auto& engine : engines_)
    programs.push_back(engine.path);
  auto pid = process::verified_cli(ancestry, programs);
  return {pid.has_value(), pid};
}

asio::awaitable<std::optional<hooks::Resolved>>
Daemon::resolve(engine::Engine engine, const json::Value& payload, const Ancestry& ancestry) {
  const auto native = hooks::native_id(payload);
  std::optional<std::string> id;
  sessions::Sessions::Folders carried;
  with_sessions([&](sessions::Sessions& sessions) {
    carried = sessions.switched(ancestry, native);
    id = sessions.local(ancestry);
  });
  if (!id) {
    auto [verified, cli] = verified_cli(ancestry);
    if (!verified || !cli || !native)
      co_return std::nullopt;
    with_sessions([&](sessions::Sessions& sessions) {
      id = sessions.by_native(*native);
      if (!id) {
        auto above = sessions.begun_above(ancestry);
        carried.insert(carried.end(), above.begin(), above.end());
      }
    });
    if (!id) {
      const std::string folder = text_member(payload, "cwd").value_or("");
      asio::steady_timer limit(co_await asio::this_coro::executor, hand_wait);
      auto first = co_await (seams_.cloud->hand(engine, *native, folder) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      std::expected<std::string, std::string> made =
          first.index() == 0
              ? std::move(std::get<0>(first))
              : std::unexpected(std::string("the Corvane cloud did not answer in time"));
      if (made && !ids::is_public("agt", *made))
        made = std::unexpected(std::string("the Corvane cloud named no session"));
      if (!made) {
        home_.log(fmt::format("no hand session for {} {}: {}", engine::to_word(engine), *native,
                              made.error()));
        co_return std::nullopt;
      }
      bool driven = false;
      with_sessions([&](sessions::Sessions& sessions) {
        driven = sessions.is_driven(*made);
        if (!driven) {
          sessions.remember(*made, engine, true, *native);
          std::optional<std::filesystem::path> cwd;
          if (auto c = text_member(payload, "cwd"))
            cwd = *c;
          sessions.begun_in(*made, carried, cwd);
        }
      });
      if (!driven)
        home_.log(
            fmt::format("hand session {} for {} {}", *made, engine::to_word(engine), *native));
      id = std::move(*made);
    }
    const bool bound = with_sessions([&](sessions::Sessions& sessions) {
      return !sessions.is_driven(*id) && sessions.bind_live(*cli, *id);
    });
    if (!bound)
      co_return std::nullopt;
  }
  co_return with_sessions([&](sessions::Sessions& sessions) {
    hooks::Resolved resolved;
    resolved.session = *id;
    const auto* known = sessions.known(*id);
    resolved.hand = known != nullptr && known->hand;
    resolved.driven = sessions.is_driven(*id);
    resolved.permission = sessions.permission_of(*id);
    resolved.tools = sessions.tools_of(*id);
    return resolved;
  });
}

bool Daemon::counted(Moment moment, const std::optional<hooks::Resolved>& session) {
  if (moment == Moment::TurnEnd)
    return session.has_value();
  if (moment == Moment::Prompt && session && !session->driven)
    with_sessions([&](sessions::Sessions& sessions) { sessions.turn_began(session->session); });
  return true;
}

bool Daemon::keeps_going(const std::string& session) {
  return with_sessions([&](sessions::Sessions& sessions) {
    auto& ends = sessions.turn_ends_of(session);
    if (ends.holds >= 3)
      return false;
    ++ends.holds;
    return true;
  });
}

asio::awaitable<hooks::Reading> Daemon::site_of(Moment moment, engine::Engine engine,
                                                const json::Value& payload,
                                                const std::optional<hooks::Resolved>& session,
                                                const InForce& laws) {
  // Reaching the folders costs a look at the disk for each of their parts.
  const bool reads = laws.reads_site();
  const bool tool_call = moment == Moment::BeforeTool || moment == Moment::Permission;
  if (!reads && !tool_call)
    co_return hooks::Reading{};
  sessions::Sessions::Folders folders;
  if (session && reads)
    folders = with_sessions(
        [&](sessions::Sessions& sessions) { return sessions.begun_of(session->session); });
  const std::optional<std::string> cwd_text = text_member(payload, "cwd");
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
  auto partial = std::make_shared<Partial>();
  auto job = [self = shared_from_this(), partial, folders, cwd, cwd_text, reads, aims, tool_call,
              engine, tool = text_member(payload, "tool_name").value_or(""),
              input = member(payload, "tool_input"),
              mode = session ? session->permission : std::nullopt] {
    hooks::Reading out;
    auto reached = [&partial](const harness::Site& site) {
      std::lock_guard hold(partial->lock);
      partial->site = site;
    };
    if (reads) {
      out.site = harness::Site::of(folders, cwd, self->places_.home);
      reached(out.site);
      if (aims) {
        out.site = guard::laws::aimed(out.site, engine, tool, input);
        reached(out.site);
      }
    }
    if (tool_call)
      out.builtin = self->builtin_ruling(engine, tool, input, cwd_text, mode);
    return out;
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, site_wait);
  auto done = co_await (process::on_pool(blocking_, std::move(job)) ||
                        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 0 && std::get<0>(done))
    co_return std::move(*std::get<0>(done));
  // Slow or failed: the first site when the job reached it, else the folders as the call gave
  // them, placed nowhere known so that every law bound to a workspace still holds. The tool
  // guard reads the built-in laws itself.
  hooks::Reading late;
  if (!reads)
    co_return late;
  {
    std::lock_guard hold(partial->lock);
    if (partial->site)
      late.site = *partial->site;
  }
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

std::vector<LawNote> Daemon::once_per_call(Moment moment, const json::Value& payload,
                                           const std::optional<std::string>& session,
                                           std::vector<LawNote> notes) {
  std::optional<std::string> who = session;
  if (!who)
    if (auto id = text_member(payload, "session_id"); id && !id->empty())
      who = std::move(id);
  if (!who || notes.empty())
    return notes;
  const std::string digest = inbox::call_digest(text_member(payload, "tool_name").value_or(""),
                                                member(payload, "tool_input"));
  std::vector<LawNote> kept;
  with_sessions([&](sessions::Sessions& sessions) {
    for (auto& note : notes) {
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

std::string Daemon::noted(const std::optional<std::string>&, const std::vector<LawNote>& notes) {
  // The notes reach the cloud with the session mirror; the engine hears the warn laws' messages.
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

void Daemon::record(const std::optional<std::string>&, std::string_view, std::string_view) {
  // Decided calls are mirrored to the cloud as session events once the session mirror exists.
}

asio::awaitable<HookAnswer> Daemon::asked_in_inbox(json::Value input, std::string session,
                                                   std::string tool, std::string reason,
                                                   engine::ToolKind kind, engine::Engine engine,
                                                   std::string_view decided_text,
                                                   bool approval_allows) {
  auto log = [this](const std::string& line) { home_.log(line); };
  auto got = co_await inbox::asked(*seams_.cloud, log, std::move(input), std::move(session),
                                   std::move(tool), reason, kind, engine);
  if (got.approved())
    co_return approval_allows ? hook_answer(HookDecision::Allow, got.reason()) : HookAnswer{};
  co_return hook_answer(HookDecision::Deny, fmt::format("{} {}", decided_text, got.reason()));
}

std::unique_ptr<guard::builtin::Builtin> Daemon::lent_builtin() {
  {
    std::lock_guard hold(spare_builtins_lock_);
    if (!spare_builtins_.empty()) {
      auto lent = std::move(spare_builtins_.back());
      spare_builtins_.pop_back();
      return lent;
    }
  }
  return std::make_unique<guard::builtin::Builtin>(builtin_);
}

void Daemon::given_back(std::unique_ptr<guard::builtin::Builtin> lent) {
  std::lock_guard hold(spare_builtins_lock_);
  if (spare_builtins_.size() < spare_builtins_kept)
    spare_builtins_.push_back(std::move(lent));
}

Ruling Daemon::builtin_ruling(engine::Engine engine, const std::string& tool,
                              const json::Value& input, const std::optional<std::string>& cwd,
                              std::optional<sessions::RunPermission> mode) {
  auto mine = lent_builtin();
  mine->frame.folder = cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt;
  mine->read_only = mode == sessions::RunPermission::Plan;
  Ruling ruled = guard::laws::rule(*mine, {}, engine, tool, input);
  given_back(std::move(mine));
  return ruled;
}

asio::awaitable<HookAnswer> Daemon::guarded(Ruling gate, Moment moment, engine::Engine engine,
                                            const json::Value& payload,
                                            std::shared_ptr<const InForce> laws, harness::Site site,
                                            std::optional<hooks::Resolved> identity,
                                            std::optional<std::string> cwd,
                                            std::optional<Ruling> builtin) {
  using Kind = Ruling::Kind;
  const bool hand = !(identity && identity->driven);
  const auto mode = identity ? identity->permission : std::nullopt;
  const std::string tool = text_member(payload, "tool_name").value_or("");
  const json::Value absent(nullptr);
  const json::Value& input = member_or(payload, "tool_input", absent);
  const engine::ToolKind kind = engine::tool_kind(engine, tool);
  const evaluator::Started& started = evaluator::shared();

  // The built-in laws, then the account's.
  if (!builtin) {
    auto read = [self = shared_from_this(), engine, tool, input = json::Value(input), cwd, mode] {
      return self->builtin_ruling(engine, tool, input, cwd, mode);
    };
    auto ruled = co_await process::on_pool(blocking_, std::move(read));
    builtin = ruled ? std::move(*ruled)
                    : Ruling::deny("", fmt::format("{} ({})", in_force::could_not_judge,
                                                   ruled.error().message()));
  }
  const Ruling r0 = std::move(*builtin);
  const auto& spec = *laws->spec_laws();
  std::vector<bool> binding = laws->binding(site);
  const auto flags = std::make_unique<bool[]>(binding.size());
  std::copy(binding.begin(), binding.end(), flags.get());
  const std::span<const bool> binds(flags.get(), binding.size());
  const bool paths_1 = guard::laws::reading_for(spec, binds, hand, moment);
  const bool paths_2 = guard::laws::reading_for(spec, binds, true, moment);
  // Without account laws there is nothing to read the call for.
  guard::laws::LawCalls calls_1;
  if (!spec.empty())
    calls_1 = guard::laws::LawCall::of(engine, tool, input, paths_1);
  calls_1.site = site;
  auto rulings_1 = co_await laws->ruled_by(started, calls_1, hand, moment);
  Ruling a = guard::laws::strictest(r0, rulings_1.a);
  Ruling b_1 = rulings_1.b;
  if (!spec.empty() && paths_2 != paths_1 && !a.is(Kind::Deny)) {
    auto calls_2 = guard::laws::LawCall::of(engine, tool, input, paths_2);
    calls_2.site = site;
    if (!(calls_2 == calls_1)) {
      auto rulings_2 = co_await laws->ruled_by(started, calls_2, hand, moment);
      b_1 = in_force::stricter_reading(rulings_1.b, rulings_2.b);
    }
  }
  Ruling b = guard::laws::strictest(r0, b_1);

  const std::optional<std::string> session =
      identity ? std::optional<std::string>(identity->session) : std::nullopt;
  auto notes = once_per_call(moment, payload, session, std::move(rulings_1.notes));
  const std::string context = noted(session, notes);

  a = guard::laws::strictest(std::move(a), gate);
  b = guard::laws::strictest(std::move(b), gate);

  // Who decides.
  Settled settled;
  std::string_view default_law;
  std::string_view default_text;
  if (moment == Moment::Permission) {
    settled = guard::authority::settle({a, b}, guard::authority::permission_request(hand));
    default_law = own::cli_asks;
    default_text = own::cli_asks_message;
  } else {
    const bool flag = (kind == engine::ToolKind::Write && mode == sessions::RunPermission::Ask) ||
                      kind == engine::ToolKind::Run;
    settled = guard::authority::settle({a, b}, guard::authority::before_tool(hand, flag));
    default_law = kind == engine::ToolKind::Write ? own::unlawed_change : own::unlawed_shell;
    default_text =
        kind == engine::ToolKind::Write ? own::unlawed_change_message : own::unlawed_shell_message;
  }
  if (identity && identity->driven)
    if (auto permission = identity->tools.chosen(engine, tool))
      settled = guard::authority::chosen(*permission, tool, std::move(settled));
  if (mode == sessions::RunPermission::DontAsk)
    settled = guard::authority::unattended(std::move(settled));

  const bool unruled = settled.ruling.is(Kind::None);
  const std::string law = unruled ? std::string(default_law) : settled.ruling.law;
  const std::string text = unruled ? std::string(default_text) : settled.ruling.message;

  switch (settled.decider) {
  case Decider::denied:
    record(session, law, text);
    co_return hook_answer(HookDecision::Deny, text, context);
  case Decider::allowed:
    co_return hook_answer(HookDecision::Allow, text, context);
  case Decider::engine:
    co_return hook_answer(HookDecision::None, std::nullopt, context);
  case Decider::person:
  case Decider::person_then_engine:
    break;
  }
  if (!session)
    co_return hook_answer(HookDecision::Deny, fmt::format("{} {}", text, no_inbox), context);
  // Remembered rules answer once the grant store and their pins are kept by this runner.
  auto asked = co_await asked_in_inbox(input, *session, tool, text, kind, engine, text,
                                       settled.decider == Decider::person);
  if (!context.empty())
    asked.context = asked.context ? hooks::joined_context({*asked.context, context}) : context;
  co_return asked;
}

asio::awaitable<HookAnswer> Daemon::answered(Moment moment, engine::Engine engine,
                                             const json::Value& payload, const Ancestry& ancestry,
                                             std::shared_ptr<const InForce> laws) {
  if (moment == Moment::SessionStart) {
    const bool verified = verified_cli(ancestry).first;
    with_sessions([&](sessions::Sessions& sessions) { sessions.heard_from(ancestry, verified); });
  }
  auto session = co_await resolve(engine, payload, ancestry);
  if (!counted(moment, session))
    co_return HookAnswer{};
  hooks::Reading reading = co_await site_of(moment, engine, payload, session, *laws);
  harness::Site& site = reading.site;

  std::string prompt_notes;
  if (moment == Moment::Prompt) {
    auto rulings = co_await laws->prompt_rulings(text_member(payload, "prompt").value_or(""), site);
    if (rulings) {
      const std::optional<std::string> id =
          session ? std::optional<std::string>(session->session) : std::nullopt;
      prompt_notes = noted(id, rulings->notes);
      auto settled =
          guard::authority::settle({rulings->a, rulings->b}, guard::authority::decide_prompt());
      if (settled.ruling.is(Ruling::Kind::Deny) || settled.ruling.is(Ruling::Kind::Ask))
        co_return hook_answer(HookDecision::Deny, settled.ruling.message);
    }
  }
  const std::optional<std::string> id =
      session ? std::optional<std::string>(session->session) : std::nullopt;
  std::optional<std::string> folder = text_member(payload, "cwd");
  hooks::Gated gates;
  // What gates run in is made only for a moment that has gates in force.
  if (laws->gates().contains(moment)) {
    const hooks::commands::Boxed boxed{home_,
                                       places_,
                                       seams_.box,
                                       seams_.prompts,
                                       hooks::http::Seams::system(),
                                       blocking_.get_executor()};
    const hooks::Hooked hooked{payload, moment, engine, id, folder};
    // No session mirror is kept yet, so the gates' events go nowhere.
    const std::shared_ptr<hooks::commands::Mirror> mirror;
    gates = co_await hooks::gated(*laws, site, hooked, boxed, mirror);
  }
  // Coroutine lambdas are avoided here: g++ 12 miscompiles their captures.
  const hooks::Step step = [this, moment, engine, &payload, laws, &site, &session, &folder,
                            &prompt_notes, &reading](const hooks::Gated& gated) {
    return moment_step(gated.settled.ruling, moment, engine, payload, laws, site, session, folder,
                       prompt_notes, reading.builtin);
  };
  const std::function<void()> ends = [this, &session] { ends_turn(session); };
  HookAnswer answer = co_await hooks::answered_after(gates, moment, step, ends);
  co_return answer;
}

asio::awaitable<HookAnswer>
Daemon::moment_step(Ruling gate, Moment moment, engine::Engine engine, const json::Value& payload,
                    std::shared_ptr<const InForce> laws, harness::Site site,
                    std::optional<hooks::Resolved> session, std::optional<std::string> folder,
                    std::string prompt_notes, std::optional<Ruling> builtin) {
  switch (moment) {
  case Moment::SessionStart:
  case Moment::Prompt:
    co_return hook_answer(HookDecision::None, std::nullopt,
                          hooks::joined_context({laws->context(), prompt_notes}));
  case Moment::BeforeTool:
  case Moment::Permission:
    co_return co_await guarded(std::move(gate), moment, engine, payload, std::move(laws),
                               std::move(site), std::move(session), std::move(folder),
                               std::move(builtin));
  default:
    // The turn-end judgement, which takes the gates' outcome, is not run by this runner yet.
    co_return HookAnswer{};
  }
}

void Daemon::ends_turn(const std::optional<hooks::Resolved>& session) {
  // This runner drives no runs yet, so a driven session has nothing running to stop.
  if (session && session->driven)
    home_.log(fmt::format("a hook ended the turn of {}: nothing running", session->session));
}

} // namespace corvane::daemon
