// Remembered rules held by the daemon: what an answer of the cloud leaves held (100 kept, 101
// and unreadable answers drop everything, a rule that cannot be kept is told), when a sync is
// due, which rule answers a call and for how long, and the tool guard asking them before the
// Inbox.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../fakes/cloud/fake_machine.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rules.hpp"
#include "fake_cloud.hpp"
#include "guard/laws/ruling.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::fakes::told_rule;
using guard::laws::Ruling;
using local::protocol::HookDecision;
using rules::Clock;

constexpr std::string_view remembered_text =
    "Allowed by a rule you remembered in the Corvane Inbox.";
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

// Takes any JSON value as the rules, so that a test can also send something that is not a list.
json::Value answer_of(json::Value rules) {
  return {{"type", "rules"}, {"re", "r-1"}, {"rules", std::move(rules)}};
}

// The rules differ in their ids only, rul_0 onwards, and each of them covers a call of "git
// status".
json::Value many(std::size_t count) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(told_rule(fmt::format("rul_{}", i), "git status"));
  return list;
}

// The folder "/w" and the tool Bash are fixed, so which rule matches turns on the command alone
// unless a test gives another session.
rules::Call call_of(std::string command, std::string session = agt) {
  return {std::move(session), std::string("/w"), "Bash", engine::Engine::ClaudeCode,
          json::Value{{"command", std::move(command)}}};
}

// Stands in for the owner's approval: a rule counts as approved when its pin is among the admitted
// ones. The grants start empty, so whatever is not in `rules` is unapproved.
trust::grants::Grants admitting(const std::vector<harness::Remembered>& rules) {
  trust::grants::Grants grants;
  for (const auto& rule : rules)
    grants.admitted.insert(trust::Executable(rule).pin());
  return grants;
}

// Time is handed to the rules as an argument, so tests reach an age by adding to t0_ and never
// wait for it. Nothing runs io_ in the background; a test that needs it must run it. io_ is
// declared before rules_, which is built on its executor and must be destroyed first.
class Held : public ::testing::Test {
protected:
  asio::io_context io_;
  rules::Rules rules_{io_.get_executor()};
  const Clock::time_point t0_ = Clock::now();
};

// A refused answer costs the machine all its rules, including those held from before: 101 rules
// are not cut down to 100, they leave 0. An empty list is a good answer all the same. It too
// leaves 0 held, but it counts as a sync, so the next one is not yet due.
TEST_F(Held, AnswersThatDropEverythingHeldAndThoseThatKeep) {
  struct Case {
    const char* name;
    json::Value answer;
    std::optional<std::string> error; // none: taken
    std::size_t count;
  };
  json::Value not_a_list = answer_of("all of them");
  json::Value no_rules = {{"type", "rules"}, {"re", "r-1"}};
  // The list itself is fine, but its one entry has a number for an id, and that single entry makes
  // the whole answer unreadable.
  json::Value broken = answer_of(json::Value::array({{{"ruleId", 7}}}));
  const Case cases[] = {
      {"100 rules", answer_of(many(100)), std::nullopt, 100},
      {"101 rules", answer_of(many(101)),
       "the cloud sent 101 rules, past the 100 a machine may hold", 0},
      {"no rules member", no_rules, "the cloud sent rules this runner cannot read: no rules", 0},
      {"rules not a list", not_a_list,
       "the cloud sent rules this runner cannot read: invalid type: string \"all of them\", "
       "expected a sequence",
       0},
      {"a rule that does not read", broken, "", 0},
      {"no rules at all", answer_of(json::Value::array()), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer comes after a good one: a refused answer drops what was held.
    ASSERT_TRUE(rules_.take(answer_of(many(3)), t0_));
    ASSERT_EQ(rules_.held().size(), 3U);
    auto taken = rules_.take(c.answer, t0_);
    if (!c.error) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->count, c.count);
      EXPECT_TRUE(taken->refused.empty());
      EXPECT_FALSE(rules_.due(t0_));
    } else {
      ASSERT_FALSE(taken.has_value());
      // Where the case gives no full text, only the fixed start of the message is compared, and
      // the reader's own words after it are left open.
      if (!c.error->empty())
        EXPECT_EQ(taken.error().message(), *c.error);
      else
        EXPECT_TRUE(
            taken.error().message().starts_with("the cloud sent rules this runner cannot read: "));
      // Nothing held, so the next tick syncs at once.
      EXPECT_TRUE(rules_.due(t0_));
    }
    EXPECT_EQ(rules_.held().size(), c.count);
  }
}

// Unlike an unreadable answer, a rule that reads but cannot be kept costs only itself: take()
// still succeeds, counts the kept ones and lists the others with a reason. The second rule's
// command has a pipe its pattern does not cover; the third's tool name hides a zero-width
// character. The id with a space in it is told in quotes, the plain one bare.
TEST_F(Held, ARuleThatCannotBeKeptIsToldAndTheOthersStay) {
  json::Value list = json::Value::array({told_rule("rul_a", "git status"),
                                         told_rule("a rule", "git status | wc -l"),
                                         told_rule("rul_c", "ls", "Ba\u200bsh")});
  auto taken = rules_.take(answer_of(list), t0_);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->count, 1U);
  EXPECT_EQ(taken->refused,
            (std::vector<std::string>{
                "\"a rule\": its pattern does not cover the call it was remembered from",
                "rul_c: it names no tool this machine can show plainly"}));
  ASSERT_EQ(rules_.held().size(), 1U);
  EXPECT_EQ(rules_.held()[0].rule_id(), "rul_a");
}

// With nothing synced yet a sync is due at once. After a good one the limit is inclusive: 59 s is
// too early and 60 s is due.
TEST_F(Held, ASyncIsDueAMinuteAfterTheLastGoodOne) {
  EXPECT_TRUE(rules_.due(t0_));
  ASSERT_TRUE(rules_.take(answer_of(many(1)), t0_));
  EXPECT_FALSE(rules_.due(t0_ + 59s));
  EXPECT_TRUE(rules_.due(t0_ + 60s));
}

// A rule answers only while the last good sync is less than 120 s old: at 119 s it does, at 120 s
// it no longer does. Since a sync is due every 60 s, a rule outlives one that was missed. Matching
// goes in the order the cloud sent, and a match that is not approved is passed over instead of
// ending the search.
TEST_F(Held, OnlyAnApprovedFreshRuleAnswersAndTheFirstSuchWins) {
  // The two rules of git log differ in their folder, so in their pins too.
  json::Value in_w = told_rule("rul_log", "git log");
  // "/w" is the folder call_of() uses, so this rule matches the same "git log" call as
  // rul_log_again does, and comes before it.
  in_w["folder"] = "/w";
  json::Value list = json::Value::array(
      {told_rule("rul_status", "git status"), in_w, told_rule("rul_log_again", "git log")});
  ASSERT_TRUE(rules_.take(answer_of(list), t0_));
  const auto held = rules_.held();
  const auto all = admitting(held);
  const auto none = trust::grants::Grants{};
  // Approves rul_log_again alone. If both git log rules had the same pin, this would approve
  // rul_log as well, which would then answer first.
  const auto later_only = admitting({held[2]});
  struct Case {
    const char* name;
    rules::Call call;
    const trust::grants::Grants* grants;
    Clock::duration after;
    std::optional<std::string> rule;
  };
  const Case cases[] = {
      {"approved, fresh", call_of("git status"), &all, 0s, "rul_status"},
      {"approved, 119 s old", call_of("git status"), &all, 119s, "rul_status"},
      {"approved, 120 s old", call_of("git status"), &all, 120s, std::nullopt},
      {"approved, 121 s old", call_of("git log"), &all, 121s, std::nullopt},
      {"not approved", call_of("git status"), &none, 0s, std::nullopt},
      {"the first approved of two that match", call_of("git log"), &later_only, 0s,
       "rul_log_again"},
      {"another command", call_of("git push"), &all, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules_.answering(c.call, *c.grants, t0_ + c.after), c.rule);
  }
  EXPECT_EQ(rules_.unapproved(none), 3U);
  // Approving one of three leaves two, which again holds only because the two git log rules have
  // different pins.
  EXPECT_EQ(rules_.unapproved(later_only), 2U);
  EXPECT_EQ(rules_.unapproved(all), 0U);
}

// Counts a wake-up only once nudged() has finished, so a waiter left without a permit adds
// nothing. Both pointers must stay valid for as long as the coroutine may resume.
asio::awaitable<void> woken(rules::Rules* rules, int* woke) {
  co_await rules->nudged();
  ++*woke;
}

// Both changes come before anyone waits. The permit is remembered, so the first waiter passes at
// once, but two changes do not add up to two permits and the second waiter stays waiting.
TEST_F(Held, RulesChangedKeepsOnePermit) {
  rules_.changed();
  rules_.changed();
  int woke = 0;
  asio::co_spawn(io_, woken(&rules_, &woke), asio::detached);
  asio::co_spawn(io_, woken(&rules_, &woke), asio::detached);
  // The run has a time limit because one of the two waiters is not expected to finish.
  io_.run_for(200ms);
  EXPECT_EQ(woke, 1);
}

// The tool guard asks the remembered rules on a person's path, before the Inbox.
class Guarded : public ::testing::Test {
protected:
  // The daemon gets the fixture's own fake cloud through the seams, so asks() can read what was
  // sent to it.
  std::shared_ptr<Daemon> made() {
    Seams seams;
    seams.cloud = cloud_;
    return testing::scratch_daemon(scratch_, io_.get_executor(), pool_, "[]", {}, scratch_ / "user",
                                   std::move(seams));
  }
  // Drives io_ on the test's own thread until the work is done. restart() is needed because a
  // run() that ends for lack of work leaves the context stopped, and the next run() would return
  // at once with the new work untouched. get() also rethrows what the coroutine threw.
  template <class T> T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }
  // Puts one "git status" call in "/w" to the guard, the call that the rules from many() cover.
  // The laws are read afresh each time, so what approve() stored counts from the next call on.
  local::protocol::HookAnswer guard(Daemon& daemon, hooks::Resolved identity,
                                    Ruling gate = Ruling::none()) {
    harness::Site site = harness::Site::of({}, std::filesystem::path("/w"), scratch_ / "user");
    json::Value payload = {
        {"tool_name", "Bash"}, {"tool_input", {{"command", "git status"}}}, {"cwd", "/w"}};
    const auto call =
        engine::hook::Call::of(engine::Engine::ClaudeCode, moment::Moment::BeforeTool, payload);
    return run(daemon.services().answering.guarded(std::move(gate), call, daemon.laws(), site,
                                                   std::move(identity), std::string("/w")));
  }
  // Approves what is held at this moment, so it must come after take(). It replaces the grants in
  // force with new ones and does not add to them.
  void approve(Daemon& daemon) {
    auto grants = std::make_shared<const trust::grants::Grants>(admitting(daemon.rules().held()));
    daemon.in_force().store(std::make_shared<const InForce>(daemon.laws()->granted(grants)));
  }
  std::size_t asks() const {
    return static_cast<std::size_t>(
        std::count_if(cloud_->requests.begin(), cloud_->requests.end(),
                      [](const json::Value& r) { return r.value("type", "") == "ask"; }));
  }

  corvane::testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
  // Both identities have the same session, so the rules see the same call from either; only
  // driven_ carries a run permission.
  const hooks::Resolved driven_{agt, {}, false, true, sessions::RunPermission::Ask};
  const hooks::Resolved hand_{agt, {}, true, false, std::nullopt};
};

// One approved rule covers all three calls, yet only the first is answered by it. The second shows
// that a gate's ask in a hand session gets no decision and no reason even with a matching rule,
// and the third that a gate's denial stands.
TEST_F(Guarded, AnApprovedRuleAllowsWithItsTextAndLeavesAHandSessionsAskToTheEngine) {
  auto daemon = made();
  ASSERT_TRUE(daemon->rules().take(answer_of(many(1)), Clock::now()));
  approve(*daemon);
  auto allowed = guard(*daemon, driven_);
  EXPECT_EQ(allowed.decision, HookDecision::Allow);
  EXPECT_EQ(allowed.reason, std::string(remembered_text));
  // A hand session's ask goes to a person, then on to the engine's own flow.
  auto handed = guard(*daemon, hand_, Ruling::ask("g", "A gate asks."));
  EXPECT_EQ(handed.decision, HookDecision::None);
  EXPECT_FALSE(handed.reason.has_value());
  // A denial is never answered by a rule.
  auto denied = guard(*daemon, driven_, Ruling::deny("g", "A gate denies."));
  EXPECT_EQ(denied.decision, HookDecision::Deny);
  // Covers all three calls: the rule answered before the Inbox was asked, and the other two did
  // not reach it either.
  EXPECT_EQ(asks(), 0U);
}

// Here the Inbox gives no usable answer, so a call that no rule answers ends in a denial. The
// denial alone would not show why, so the count of asks proves that the call did go on to the
// Inbox.
TEST_F(Guarded, AnUnapprovedOrStaleRuleLeavesTheCallToTheInbox) {
  auto daemon = made();
  ASSERT_TRUE(daemon->rules().take(answer_of(many(1)), Clock::now()));
  auto unapproved = guard(*daemon, driven_);
  EXPECT_EQ(unapproved.decision, HookDecision::Deny);
  EXPECT_TRUE(unapproved.reason->ends_with(
      "The Corvane Inbox could not be reached, so the tool is denied."));
  EXPECT_EQ(asks(), 1U);

  // Approved, but last synced 121 s ago.
  ASSERT_TRUE(daemon->rules().take(answer_of(many(1)), Clock::now() - 121s));
  approve(*daemon);
  auto stale = guard(*daemon, driven_);
  EXPECT_EQ(stale.decision, HookDecision::Deny);
  // The count runs on through the test: one ask from the unapproved rule and one from the stale
  // one.
  EXPECT_EQ(asks(), 2U);
}

} // namespace
} // namespace corvane::daemon
