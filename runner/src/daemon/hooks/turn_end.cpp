/*
 * Judges a finished turn's reply against the laws that apply at turn end and turns the verdicts
 * into the hook's answer. turn_ended takes the reply from the payload, hashes it with the law ids
 * into a key, and uses that key to get a Judgment cell from the session. The first caller to reach
 * an empty cell fills it through judged_laws, which spawns one cloud call per workspace and joins
 * them through a shared Round; later callers wait for that result. A law that got no judgement
 * counts as failed, so a blocking law holds the turn then too. Laws, gates and session state
 * together decide whether the turn goes on.
 */
#include "daemon/hooks/turn_end.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clock/clock.hpp"
#include "cloud/machine.hpp"
#include "daemon/hooks.hpp"
#include "digest/digest.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::daemon::hooks::turn_end {

namespace {

constexpr std::string_view unreachable_format = "the Corvane cloud did not answer: {}";
constexpr std::string_view status_format = "the Corvane cloud answered {}: {}";
constexpr std::string_view unreadable_format =
    "the Corvane cloud answered without law verdicts: {}";
constexpr std::string_view law_log_format =
    "the Corvane law {} could not be judged at the turn end: {}";

// A word added here must also go into the list that verdict_of passes to its variant error, which
// is spelled out separately.
constexpr std::pair<std::string_view, Verdict> verdict_words[] = {
    {"passed", Verdict::Passed}, {"failed", Verdict::Failed}, {"not_applied", Verdict::NotApplied}};

// Two encodings are accepted: the bare string "passed", or an object whose single key is the word
// and whose value is null, as in {"passed": null}. An object with two keys or a non-null value is
// a type error, while an unlisted word is a variant error.
json::Result<Verdict> verdict_of(const json::Value& v) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    word = v.begin().key();
  } else {
    return std::unexpected(json::JsonError::type(v, "enum Verdict"));
  }
  for (const auto& [name, verdict] : verdict_words)
    if (name == word)
      return verdict;
  return std::unexpected(json::JsonError::variant(word, {"passed", "failed", "not_applied"}));
}

} // namespace

// A coroutine awaited by another shares its cancellation state, so this reports whether the caller
// was cancelled. It is needed after waits that use as_tuple, because they return a cancellation as
// an ordinary value instead of throwing.
asio::awaitable<void> dropped_here() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

json::Result<Ruling> Ruling::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Ruling"));
  CORVANE_TRY(id, fields.required<std::string>("resourceId"));
  // Fetched raw instead of through required, since verdict_of has to see whether it is a string or
  // an object.
  const json::Value* verdict = fields.get("verdict");
  if (!verdict)
    return std::unexpected(json::JsonError::missing("verdict"));
  CORVANE_TRY(read, verdict_of(*verdict));
  return Ruling{std::move(id), read};
}

json::Result<Judgement> Judgement::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Judgement"));
  CORVANE_TRY(rulings, fields.required<std::vector<Ruling>>("rulings"));
  return Judgement{std::move(rulings)};
}

// A payload that is not an object, or a message that is missing or not a string, gives an empty
// reply; the laws are still judged in that case.
std::string reply_of(const json::Value& payload) {
  if (!payload.is_object())
    return {};
  const auto reply = payload.find("last_assistant_message");
  return reply != payload.end() && reply->is_string() ? reply->get<std::string>() : std::string();
}

// Keeps the last turn_chars characters. The count is in characters while the offset is in bytes,
// so stepping by each decoded length never cuts a character in half. A reply of turn_chars + 2
// characters loses its first two; a shorter one is returned whole.
std::string turn_of(std::string_view reply) {
  std::size_t count = text::char_count(reply);
  std::size_t at = 0;
  while (count > turn_chars) {
    at += text::decode_at(reply, at).length;
    --count;
  }
  return std::string(reply.substr(at));
}

// Covers the law ids in their given order and only the part of the reply that would be sent.
// Reordered laws therefore give a new key, while replies that differ only before the kept tail
// share one.
std::string reply_key(const std::vector<TurnEndLaw>& laws, std::string_view reply) {
  json::Value ids = json::Value::array();
  for (const auto& law : laws)
    ids.push_back(law.resource_id);
  return digest::sha256(json::compact(ids) + "\n" + turn_of(reply));
}

// Laws without a workspace share the nullopt group. Within a group the ids keep the order of the
// laws.
Groups grouped(const std::vector<TurnEndLaw>& laws) {
  Groups groups;
  for (const auto& law : laws)
    groups[law.workspace ? std::optional(law.workspace->id) : std::nullopt].push_back(
        law.resource_id);
  return groups;
}

// The ids go out in chunks, one call after another, and the first chunk to fail turns the whole
// group into an error, dropping verdicts already collected. cloud and scrub are held by reference
// across suspensions, so the caller must keep both alive until this finishes.
asio::awaitable<GroupJudgement> judged(const corvane::cloud::Cloud& cloud,
                                       std::optional<std::string> credential,
                                       std::optional<std::string> workspace,
                                       std::vector<std::string> ids, std::string turn,
                                       const std::function<void(json::Value&)>& scrub) {
  Verdicts verdicts;
  // With 2 * chunk_size + 1 ids this makes three calls, the last carrying a single id. The min
  // keeps that last end iterator within the vector.
  for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
    const std::vector<std::string> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(start),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + chunk_size)));
    json::Value body{{"workspaceId", workspace ? json::Value(*workspace) : json::Value(nullptr)},
                     {"laws", chunk},
                     {"turn", turn}};
    // Must run before the body is moved into the call, as this is the last point where it can
    // still be changed.
    if (scrub)
      scrub(body);
    auto reply = co_await cloud.call(corvane::cloud::Method::Post, std::string(judge_path),
                                     credential, std::move(body));
    if (!reply)
      co_return std::unexpected(
          fmt::format(fmt::runtime(unreachable_format), reply.error().message()));
    if (reply->status < 200 || reply->status > 299) {
      std::string message;
      if (reply->body.is_object())
        if (auto said = reply->body.find("message"); said != reply->body.end() && said->is_string())
          message = said->get<std::string>();
      co_return std::unexpected(fmt::format(fmt::runtime(status_format), reply->status, message));
    }
    auto judgement = json::read<Judgement>(reply->body);
    if (!judgement)
      co_return std::unexpected(
          fmt::format(fmt::runtime(unreadable_format), judgement.error().message()));
    // Rulings for ids outside this chunk are ignored, so a reply can't add verdicts for laws that
    // were not asked about. If an id is repeated, the last ruling wins.
    for (auto& ruling : judgement->rulings)
      if (std::find(chunk.begin(), chunk.end(), ruling.resource_id) != chunk.end())
        verdicts[ruling.resource_id] = ruling.verdict;
  }
  co_return verdicts;
}

// Gives one entry per law, in the order of laws. An absent groups means the whole round ran out of
// time, and the laws are then marked unjudged without a log line each; a group that holds an error
// is logged once for each of its laws.
std::vector<Ruled>
ruled(const std::vector<TurnEndLaw>& laws,
      const std::optional<std::map<std::optional<std::string>, GroupJudgement>>& groups,
      const std::function<void(std::string)>& log) {
  std::vector<Ruled> out;
  for (const auto& law : laws) {
    Ruled one{law.resource_id, std::nullopt, false, false};
    const std::optional<std::string> key =
        law.workspace ? std::optional(law.workspace->id) : std::nullopt;
    const GroupJudgement* group = nullptr;
    if (groups)
      if (auto at = groups->find(key); at != groups->end())
        group = &at->second;
    if (!group || !*group) {
      if (group && log)
        log(fmt::format(fmt::runtime(law_log_format), law.resource_id, group->error()));
      // failed and unjudged are set together: failed lets a blocking law hold the turn, and
      // unjudged lets the reported outcome differ from a real Failed verdict.
      one.note = std::string(unruled_note);
      one.failed = true;
      one.unjudged = true;
    } else if (auto verdict = (*group)->find(law.resource_id);
               verdict != (*group)->end() && verdict->second == Verdict::Failed) {
      one.note = law.message;
      one.failed = true;
    }
    out.push_back(std::move(one));
  }
  return out;
}

std::vector<Ruled> unjudged_for_too_many(const std::vector<TurnEndLaw>& laws) {
  std::vector<Ruled> out;
  for (const auto& law : laws)
    out.push_back(Ruled{law.resource_id, std::string(too_many_replies_note), true, true});
  return out;
}

// Scope guard for the caller that claimed the cell. If the fill throws or its coroutine is
// destroyed before fill runs, the destructor releases the claim; otherwise filling_ would stay
// true and the waiters would never wake.
class Judgment::Filling {
public:
  explicit Filling(Judgment& cell) : cell_(cell) {}
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;
  ~Filling() {
    if (!done_)
      cell_.given_up();
  }
  void fill(std::vector<Ruled> value) {
    cell_.set(std::move(value));
    done_ = true;
  }

private:
  Judgment& cell_;
  bool done_ = false;
};

// The waiters are swapped out under the lock and woken after it is released, so a woken caller can
// take lock_ at once.
void Judgment::set(std::vector<Ruled> value) {
  std::vector<std::shared_ptr<Wake>> waking;
  {
    std::lock_guard hold(lock_);
    value_ = std::move(value);
    filling_ = false;
    waking.swap(waiting_);
  }
  for (auto& wake : waking)
    (void)wake->try_send(boost::system::error_code{});
}

// Leaves value_ untouched and clears filling_, so the first woken waiter to take the lock becomes
// the next filler and the rest queue again.
void Judgment::given_up() {
  std::vector<std::shared_ptr<Wake>> waking;
  {
    std::lock_guard hold(lock_);
    filling_ = false;
    waking.swap(waiting_);
  }
  for (auto& wake : waking)
    (void)wake->try_send(boost::system::error_code{});
}

std::optional<std::vector<Ruled>> Judgment::value() const {
  std::lock_guard hold(lock_);
  return value_;
}

// Each pass either returns the stored value, waits for the current filler, or claims the fill. If
// A is filling and B waits, a failure in A wakes B, which finds no value and filling_ false, and
// so runs its own fill.
asio::awaitable<std::vector<Ruled>> Judgment::filled(Fill fill) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard hold(lock_);
      if (value_)
        co_return *value_;
      if (filling_) {
        // The buffer of one keeps a wake that is sent after the lock is released but before the
        // receive below has started.
        wake = std::make_shared<Wake>(executor, 1);
        waiting_.push_back(wake);
      } else {
        // Checked and set under the same lock, so two callers can't both become the filler.
        filling_ = true;
      }
    }
    if (wake) {
      // Woken when the cell is filled or its filler gave up; either way look again.
      (void)co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Built after the lock is released, because its destructor may call given_up, which takes
    // lock_ itself.
    Filling filling(*this);
    std::vector<Ruled> value = co_await fill();
    // A filler called off (the hook's deadline) heard no judge: the next caller asks again.
    co_await dropped_here();
    // Passes a copy, as value is still returned to this caller below.
    filling.fill(value);
    co_return value;
  }
}

} // namespace corvane::daemon::hooks::turn_end

namespace corvane::daemon::hooks {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using turn_end::GroupJudgement;
using turn_end::Ruled;

constexpr std::string_view group_late_format =
    "the Corvane cloud did not judge the turn within {}: {}";
constexpr std::string_view all_late_format = "the turn-end laws were not all judged within {}";
constexpr std::string_view timer_text = "the time-out ran out";

using Judged = std::map<std::optional<std::string>, GroupJudgement>;

// What the groups of one judgement share with the hook that waits for them, which may be
// dropped first.
struct Round {
  explicit Round(asio::any_io_executor executor, std::size_t groups)
      : left(groups), done(executor, 1) {}
  std::mutex lock;
  Judged judged;
  // Starts at the number of groups and is guarded by lock; the group that brings it to zero
  // signals done.
  std::size_t left;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// What one group's judge call reaches.
struct Judge {
  asio::any_io_executor blocking;
  std::shared_ptr<corvane::cloud::machine::Credentials> credentials;
  // May be null, in which case the body is sent without redaction.
  std::shared_ptr<corvane::cloud::mirror::Mirror> mirror;
  std::chrono::steady_clock::duration limit;
};

// One group's call on a client of its own, over the credential in force now.
asio::awaitable<GroupJudgement> asked(Judge judge, std::optional<std::string> workspace,
                                      std::vector<std::string> ids, std::string turn) {
  if (!judge.credentials)
    co_return std::unexpected(std::string("this machine holds no credential"));
  const home::Credential credential = judge.credentials->current();
  auto client = co_await corvane::cloud::built(judge.blocking, credential.cloud);
  if (!client)
    co_return std::unexpected(client.error().message());
  // Everything bound for the cloud passes the redactor, the judged turn too.
  const std::function<void(json::Value&)> scrub = [mirror = judge.mirror](json::Value& body) {
    if (mirror)
      if (auto redactor = mirror->redactor())
        redactor->value(body);
  };
  // Awaited here instead of handing back the inner awaitable, since judged holds references to
  // client and scrub, which live in this frame.
  co_return co_await turn_end::judged(*client, credential.credential, std::move(workspace),
                                      std::move(ids), std::move(turn), scrub);
}

// Runs detached, so it takes its inputs by value and shares only the Round. Each outcome, a
// timeout included, is recorded, which is what lets left reach zero.
asio::awaitable<void> judged_group(Judge judge, std::shared_ptr<Round> round,
                                   std::optional<std::string> workspace,
                                   std::vector<std::string> ids, std::string turn) {
  asio::steady_timer limit(co_await asio::this_coro::executor, judge.limit);
  // Copied first because judge is moved into the call below, while the late message still needs
  // the limit.
  const auto span = judge.limit;
  // Whichever side finishes first cancels the other; index 0 means the call returned, with
  // verdicts or with an error. workspace is copied here because it is still needed as the map key.
  auto raced = co_await (asked(std::move(judge), workspace, std::move(ids), std::move(turn)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  GroupJudgement outcome =
      raced.index() == 0
          ? std::move(std::get<0>(raced))
          : GroupJudgement(std::unexpect, fmt::format(fmt::runtime(group_late_format),
                                                      text::duration(span), timer_text));
  bool last = false;
  {
    std::lock_guard hold(round->lock);
    round->judged.emplace(std::move(workspace), std::move(outcome));
    // With three groups left goes 3, 2, 1, 0, and only the third sees last as true. The outcome is
    // stored under the same lock before that, so whoever receives done finds every group present.
    last = --round->left == 0;
  }
  if (last)
    (void)round->done.try_send(boost::system::error_code{});
}

} // namespace

// Expects at least one law: with no groups nothing would signal done and the wait would last the
// full limit. ruled_at_turn_end returns early for an empty list.
asio::awaitable<std::vector<Ruled>>
Answering::judged_laws(std::vector<guard::laws::TurnEndLaw> laws, std::string reply) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string turn = turn_end::turn_of(reply);
  const turn_end::Groups groups = turn_end::grouped(laws);
  const auto limit = reach_.judged_limit;
  auto round = std::make_shared<Round>(executor, groups.size());
  const Judge judge{blocking_.get_executor(), reach_.credentials, reach_.mirror,
                    reach_.judge_limit};
  // The groups are not children of this coroutine, so they keep running if it is dropped or times
  // out; the shared Round keeps their state alive.
  for (const auto& [workspace, ids] : groups)
    asio::co_spawn(executor, judged_group(judge, round, workspace, ids, turn), asio::detached);
  asio::steady_timer all(executor, limit);
  auto raced = co_await (round->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         all.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Has to come before raced is read. Cancellation ends these waits with an error value, so index
  // 0 alone would not prove that the groups had finished.
  co_await turn_end::dropped_here();
  // Stays empty on a timeout, so every law comes back unjudged, including those whose group had
  // already answered.
  std::optional<Judged> judged;
  if (raced.index() == 0) {
    std::lock_guard hold(round->lock);
    judged = round->judged;
  } else {
    home_.log(fmt::format(fmt::runtime(all_late_format), text::duration(limit)));
  }
  co_return turn_end::ruled(laws, judged, [this](std::string line) { home_.log(line); });
}

asio::awaitable<std::vector<Ruled>>
Answering::ruled_at_turn_end(std::vector<guard::laws::TurnEndLaw> laws,
                             turn_end::SharedJudgment cell, std::string reply) {
  if (laws.empty())
    co_return std::vector<Ruled>{};
  if (!cell)
    co_return turn_end::unjudged_for_too_many(laws);
  // Captures laws and reply by copy, leaving the originals intact for every time the cell calls
  // it.
  const turn_end::Judgment::Fill fill = [this, laws, reply]() { return judged_laws(laws, reply); };
  co_return co_await cell->filled(fill);
}

asio::awaitable<HookAnswer> Answering::turn_ended(const engine::hook::Call& call,
                                                  const in_force::InForce& laws,
                                                  const harness::Site& site,
                                                  commands::Settled gates,
                                                  std::optional<Resolved> session) {
  const std::vector<guard::laws::TurnEndLaw> judged = laws.judged_at_turn_end(site);
  const std::string reply = turn_end::reply_of(call.payload());
  const std::string key = turn_end::reply_key(judged, reply);
  const std::string id = session ? session->session : std::string();
  // Stays null without laws or without a session. Laws with a null cell come back unjudged and no
  // cloud call is made.
  turn_end::SharedJudgment cell;
  if (!judged.empty() && session)
    cell = sessions_.with([&](sessions::Sessions& sessions) { return sessions.judgment(id, key); });
  // Both times are taken before the judging, so reported events carry the start time, and the
  // duration includes any wait for another caller's fill.
  const auto started = std::chrono::steady_clock::now();
  const std::string at = clock::now();
  const std::vector<Ruled> ruled = co_await ruled_at_turn_end(judged, cell, reply);

  const auto ruling_of = [&](const std::string& law) -> const Ruled* {
    for (const auto& one : ruled)
      if (one.resource_id == law)
        return &one;
    return nullptr;
  };
  std::vector<bool> held;
  bool fails = false;
  for (const auto& law : judged) {
    const Ruled* one = ruling_of(law.resource_id);
    // Only Block laws can hold the turn. A Block law that failed or went unjudged holds it; a
    // failed law with any other enforcement is reported but holds nothing.
    const bool holds = law.enforcement == guard::laws::Enforcement::Block && (!one || one->failed);
    held.push_back(holds);
    fails = fails || holds;
  }
  const bool ends = gates.ends;
  const bool denies = gates.answer.decision == HookDecision::Deny;
  // True only when keeps_going agrees. A gate that ends the turn is checked first, so in that case
  // held laws can't keep it going.
  bool kept = false;
  if (ends)
    ends_turn(session);
  else if ((fails || denies) && session)
    kept = keeps_going(id);

  bool fresh = false;
  if (!judged.empty() && session) {
    // A turn that goes on gives 0, a failing blocking law that doesn't keep it going gives 2, and
    // everything else gives 1, including a gate's denial alone that was not kept.
    const int kind = kept ? 0 : (fails ? 2 : 1);
    fresh = sessions_.with([&](sessions::Sessions& sessions) {
      return sessions.told(id, cell != nullptr, key, kind);
    });
  }
  std::vector<std::string> reasons;
  if (denies && kept && gates.answer.reason)
    reasons.push_back(*gates.answer.reason);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // held was filled in the order of judged, so the same index refers to the same law in both.
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const auto& law = judged[i];
    const Ruled* one = ruling_of(law.resource_id);
    std::optional<std::string> text =
        one ? one->note : std::optional<std::string>(std::string(turn_end::unruled_note));
    if (fresh) {
      // A held law reports KeepGoing or End depending on kept; a law that holds nothing reports
      // None even if it failed.
      const event::HookVerdict decision = !held[i] ? event::HookVerdict::None
                                          : kept   ? event::HookVerdict::KeepGoing
                                                   : event::HookVerdict::End;
      const event::HookOutcome outcome =
          !one || one->unjudged ? event::HookOutcome::Failed : event::HookOutcome::Answered;
      law_ran(id, call.engine,
              event::HookAct{law.resource_id, law.name, moment::Moment::TurnEnd, "law", decision,
                             outcome, static_cast<std::uint64_t>(ms.count()), std::nullopt},
              at, text);
    }
    if (held[i] && kept)
      reasons.push_back(one && one->note ? *one->note : law.message);
  }
  // The gates' own answer wins when they end the turn, and the notes of the laws are left out of
  // it.
  if (ends)
    co_return HookAnswer{gates.answer.decision, gates.answer.reason, std::nullopt};
  // Reasons are gathered only when kept is true, so failing laws that could not keep the turn
  // going fall through to the default answer. A gate reason "a" and a law note "b" are joined as
  // "a", a newline, then "b".
  if (!reasons.empty()) {
    std::string reason;
    for (const auto& one : reasons) {
      if (!reason.empty())
        reason += "\n";
      reason += one;
    }
    co_return HookAnswer{HookDecision::Deny, std::move(reason), std::nullopt};
  }
  co_return HookAnswer{};
}

} // namespace corvane::daemon::hooks
