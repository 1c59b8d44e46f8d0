// The turn-end step in process against the fake cloud: the judge asked once per reply and per
// workspace group, its failures and limits, and the answers, holds and law acts of the result
// table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/daemon.hpp"
#include "daemon/hooks/turn_end.hpp"
#include "fake_cloud.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using moment::Moment;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The lane attached in made(), the Resolved passed with each hook and the hold counters read
// through turn_ends_of() all have to name this one session; a second id would make the counters
// look untouched.
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";
// Serves both as the credential stored by made() and as the text that the scrubbing test embeds in
// a reply.
const std::string secret = "cmc_mch_x.Zq7Lr2Vw9Xk4Tb8Ny3Pd6Hs1Fm5Gc0Jv2Aw4Eu6Ri8O";

// Builds one turn-end law whose resource id doubles as its evaluator's name. The message is what a
// hold gives back as its reason. Without a workspace the key is left out altogether, and the law
// is judged in the group whose workspaceId is null.
json::Value law(const std::string& id, const std::string& message,
                const std::string& enforcement = "block",
                std::optional<std::string> workspace = std::nullopt) {
  json::Value out = {{"kind", "law"},
                     {"resourceId", id},
                     {"spec",
                      {{"events", {"turn-end"}},
                       {"enforcement", enforcement},
                       {"message", message},
                       {"rule", {{"kind", "evaluator"}, {"name", id}, {"rubric", "r"}}}}}};
  // The folder is the same path that ended() gives as cwd and site, so a bound law covers the
  // place where the hook runs.
  if (workspace)
    out["workspace"] = {{"id", *workspace}, {"folders", {"/w"}}};
  return out;
}

// The judge's answer: each law named with its verdict from `verdicts`, else "passed".
Json judged_as(const Json& body, const std::map<std::string, std::string>& verdicts) {
  // The rulings follow the request's own law list, so an id in `verdicts` that the call did not
  // name gets no ruling. With rsc_a mapped to failed and a call naming rsc_a and rsc_w, the answer
  // is failed, then passed.
  Json rulings = Json::array();
  for (const auto& id : body["laws"]) {
    auto at = verdicts.find(id.get<std::string>());
    rulings.push_back(
        {{"resourceId", id}, {"verdict", at == verdicts.end() ? "passed" : at->second}});
  }
  return {{"rulings", rulings}};
}

// Drives the turn-end step on io_, which advances only inside run() and law_acts(); whatever is
// posted there waits between those calls. A test usually builds the daemon with made(), sets the
// verdicts with judge(), calls ended() once per hook, then reads the counters, the request log,
// the runner log or the mirrored acts.
class TurnEnd : public ::testing::Test {
protected:
  // `group` becomes the limit for one workspace group and `all` the limit for the whole judgement.
  // Both default to a minute, far above the longest reply delay used here (one second), so only
  // the tests that lower them can run into a time-out.
  std::shared_ptr<Daemon> made(std::vector<json::Value> laws,
                               std::chrono::milliseconds group = std::chrono::seconds(60),
                               std::chrono::milliseconds all = std::chrono::seconds(60)) {
    Seams seams;
    seams.cloud = cloud_;
    seams.mirror = cloud_->mirror_seams();
    seams.judge_limit = group;
    seams.judged_limit = all;
    auto daemon = testing::scratch_daemon(scratch_, io_.get_executor(), pool_,
                                          json::compact(json::Value(laws)), {}, scratch_ / "user",
                                          std::move(seams));
    daemon->credentials()->replace(home::Credential{"mch_x", secret, cloud_->http.url()});
    // A lane bound to a native id posts its acts as they come.
    daemon->mirror()->attach(agt, "native-t", corvane::cloud::mirror::BindKind::Resumed);
    return daemon;
  }
  // Answers every judge call with `verdicts`, after `delay`.
  void judge(std::map<std::string, std::string> verdicts,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // The handler outlives this call, so it holds its own copies of the verdicts and the delay. It
    // reaches calls_ through the fixture.
    cloud_->http.handle("POST", "/machine/laws/judge",
                        [this, verdicts, delay](const corvane::fakes::Logged& logged) {
                          ++calls_;
                          auto out = corvane::fakes::reply(
                              200, judged_as(Json::parse(logged.body), verdicts).dump());
                          // The call is already counted when the delay starts, so a hook that
                          // stops waiting still shows up in calls_.
                          out.delay = delay;
                          return out;
                        });
  }
  // Takes one turn-end hook all the way to its answer, blocking the test. `gates` is the already
  // settled outcome of the hook commands; the default stands for gates that raised no objection.
  HookAnswer ended(Daemon& daemon, const std::string& reply, hooks::commands::Settled gates = {}) {
    const json::Value payload = {{"last_assistant_message", reply}, {"cwd", "/w"}};
    const auto call = engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::TurnEnd, payload);
    const harness::Site site = harness::Site::of({}, fs::path("/w"), scratch_ / "user");
    // The step may hold these locals and temporaries by reference. That works because run()
    // completes the coroutine inside this same expression; starting it here and finishing it later
    // could leave the references dangling.
    return run(daemon.services().answering.turn_ended(call, *daemon.laws(), site, gates,
                                                      hooks::Resolved{agt, {}, false, false, {}}));
  }
  template <class T> T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    // Once run() has used up its work the context stays stopped, and another run() would return at
    // once, leaving get() waiting for ever. restart() clears that state, so a test can call this
    // repeatedly. An exception from the coroutine comes out of get().
    io_.restart();
    io_.run();
    return future.get();
  }
  std::vector<Json> judge_bodies() {
    std::vector<Json> out;
    for (const auto& request : cloud_->http.requests())
      if (request.target == "/machine/laws/judge")
        out.push_back(Json::parse(request.body));
    return out;
  }
  // The law acts mirrored for the session, once `count` arrived or a few seconds passed.
  std::vector<Json> law_acts(std::size_t count = 0) {
    std::vector<Json> out;
    // Acts can arrive after the hook has its answer, so io_ is run in up to 100 slices of 30 ms,
    // about three seconds at most. A count of 0 looks once and does not run io_. The result may
    // hold fewer or more than `count`, so callers check the size themselves.
    for (int round = 0; round < 100; ++round) {
      // Every round reads the acts afresh; without clearing, an act found earlier would be added
      // again each time.
      out.clear();
      for (const auto& act : cloud_->mirrored.acts("nativeId:native-t"))
        if (act.contains("hook") && act["hook"]["handler"] == "law")
          out.push_back(act);
      if (count == 0 || out.size() >= count)
        break;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(30));
    }
    return out;
  }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // search, not as an error here.
  std::string log() const {
    std::ifstream in(scratch_ / "home/runner.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The search moves on by one character after a match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  std::size_t count(const std::string& text, const std::string& part) const {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the scratch directory outlives the contexts and the
  // cloud declared after it.
  corvane::testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  // Shared because made() also hands it to the daemon through its seams.
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
  std::atomic<int> calls_ = 0;
};

// A gate outcome that denies with `reason`. With `ends` set the gates end the turn themselves: the
// result table then expects the turn closed and no hold spent, even when a law failed.
hooks::commands::Settled gates_deny(std::string reason, bool ends = false) {
  hooks::commands::Settled out;
  out.answer = HookAnswer{HookDecision::Deny, std::move(reason), std::nullopt};
  out.ends = ends;
  return out;
}

TEST_F(TurnEnd, ABlockLawTheJudgeFailsHoldsTheTurnThreeTimesThenEnds) {
  auto daemon = made({law("rsc_a", "run the tests"), law("rsc_w", "warned", "warn")});
  judge({{"rsc_a", "failed"}, {"rsc_w", "failed"}});
  // The same reply comes back each time, so the first judgement serves all four hooks. Holds one
  // to three return the block law's message; the warn law fails as well but adds nothing to the
  // reason.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ended(*daemon, "done"), (HookAnswer{HookDecision::Deny, "run the tests", {}}));
  }
  EXPECT_EQ(ended(*daemon, "done"), HookAnswer{});
  // One judge call for the reply; the acts at the first hold and at the end only.
  EXPECT_EQ(calls_, 1);
  // Two laws at two moments make four acts: a pair at the first hold and a pair when the turn is
  // let end. The second and third holds add none.
  const auto acts = law_acts(4);
  ASSERT_EQ(acts.size(), 4U) << ::testing::PrintToString(cloud_->mirrored.names());
  EXPECT_EQ(acts[0]["hook"]["decision"], "keep_going");
  EXPECT_EQ(acts[0]["text"], "run the tests");
  EXPECT_EQ(acts[1]["hook"]["id"], "rsc_w");
  EXPECT_EQ(acts[1]["hook"]["decision"], "none");
  EXPECT_EQ(acts[2]["hook"]["decision"], "end");
  EXPECT_EQ(acts[2]["hook"]["outcome"], "answered");
}

TEST_F(TurnEnd, TheResultTableRowByRow) {
  struct Row {
    const char* name;
    std::string verdict;             // of the one block law
    std::optional<std::string> gate; // the gates' deny reason
    bool gates_end;
    // Holds used up before the hook runs; at 3 the turn can no longer be kept going.
    int holds_spent;
    HookAnswer answer;
    bool closed; // the turn was let end
  };
  // The rows fix the precedence. Gates that end the turn win over a failed law. Otherwise the
  // gate's reason comes first and the law's message follows on a new line. Once the holds are
  // spent, neither a law nor a gate can keep the turn open.
  const std::vector<Row> rows = {
      {"gates end while a law holds",
       "failed",
       "stop now",
       true,
       0,
       {HookDecision::Deny, "stop now", {}},
       true},
      {"a law holds with holds left, the gate denies too",
       "failed",
       "gate says",
       false,
       0,
       {HookDecision::Deny, "gate says\nm1", {}},
       false},
      {"a law holds, no holds left", "failed", std::nullopt, false, 3, HookAnswer{}, true},
      {"the gate blocks the stop, laws passed",
       "passed",
       "keep at it",
       false,
       0,
       {HookDecision::Deny, "keep at it", {}},
       false},
      {"the gate blocks, no holds left", "passed", "keep at it", false, 3, HookAnswer{}, true},
      {"nothing holds", "passed", std::nullopt, false, 0, HookAnswer{}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new daemon per row starts the session's hold count at zero, so no row inherits the holds
    // of the one before.
    auto daemon = made({law("rsc_a", "m1")});
    judge({{"rsc_a", row.verdict}});
    // Each call spends one hold without any judging, standing in for earlier stops of the same
    // turn.
    for (int i = 0; i < row.holds_spent; ++i)
      (void)daemon->services().answering.keeps_going(agt);
    hooks::commands::Settled gates;
    if (row.gate)
      gates = gates_deny(*row.gate, row.gates_end);
    EXPECT_EQ(ended(*daemon, std::string("reply ") + row.name, gates), row.answer);
    daemon->with_sessions([&](sessions::Sessions& sessions) {
      EXPECT_EQ(sessions.turn_ends_of(agt).closed, row.closed);
      // One more hold is due only if the gates did not end the turn, a hold was left, and a law or
      // gate objected. So "gates end while a law holds" stays at 0, the row where both object goes
      // from 0 to 1, and the rows that start at 3 stay at 3.
      EXPECT_EQ(sessions.turn_ends_of(agt).holds,
                row.holds_spent +
                    (!row.gates_end && row.holds_spent < 3 && (row.verdict == "failed" || row.gate)
                         ? 1
                         : 0));
    });
  }
}

TEST_F(TurnEnd, GroupsAreJudgedAtOnceTheUnboundFirst) {
  // Two different workspaces and one law without any make three groups, and so three judge calls.
  auto daemon = made(
      {law("rsc_b", "b", "block", "ws_b"), law("rsc_n", "n"), law("rsc_a", "a", "block", "ws_a")});
  judge({{"rsc_a", "failed"}}, std::chrono::milliseconds(1'000));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ended(*daemon, "r"), (HookAnswer{HookDecision::Deny, "a", {}}));
  // Three calls of a second each, at once: one after another they would take three.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2'500));
  // Compared as a set because calls made at once may be logged in any order.
  std::set<Json> workspaces;
  for (const auto& body : judge_bodies())
    workspaces.insert(body["workspaceId"]);
  EXPECT_EQ(workspaces, (std::set<Json>{nullptr, "ws_a", "ws_b"}));
}

TEST_F(TurnEnd, AJudgeThatCannotRuleFailsEveryLawOfItsGroupOnceLoggedEach) {
  auto daemon = made({law("rsc_a", "a"), law("rsc_b", "b", "log")});
  cloud_->http.script("POST", "/machine/laws/judge",
                      corvane::fakes::reply(503, R"({"message":"busy"})"));
  // Both laws are unbound and share one call, so its single failure counts against each of them.
  // Only the block law puts a line in the reason; the one with "log" enforcement is logged and
  // mirrored but does not hold the turn.
  EXPECT_EQ(ended(*daemon, "r"),
            (HookAnswer{HookDecision::Deny, "The judge could not rule this turn", {}}));
  const std::string logged = log();
  EXPECT_EQ(
      count(logged, "could not be judged at the turn end: the Corvane cloud answered 503: busy"),
      2U);
  EXPECT_NE(logged.find("the Corvane law rsc_a could not be judged"), std::string::npos);
  const auto acts = law_acts(2);
  ASSERT_EQ(acts.size(), 2U);
  EXPECT_EQ(acts[0]["hook"]["outcome"], "failed");
  EXPECT_EQ(acts[1]["hook"]["decision"], "none");
}

TEST_F(TurnEnd, TheGroupAndTheOverallLimits) {
  {
    // The 100 ms group limit falls well before the one-second reply, while the overall five
    // seconds cannot run out first. The logged cause is therefore the group's own time-out.
    auto daemon =
        made({law("rsc_a", "a")}, std::chrono::milliseconds(100), std::chrono::seconds(5));
    judge({}, std::chrono::milliseconds(1'000));
    EXPECT_EQ(ended(*daemon, "r").reason, "The judge could not rule this turn");
    EXPECT_NE(log().find("the Corvane law rsc_a could not be judged at the turn end: the Corvane "
                         "cloud did not judge the turn within 100ms: the time-out ran out"),
              std::string::npos);
  }
}

TEST_F(TurnEnd, TheWholeJudgementPastItsLimitIsLoggedOnce) {
  auto daemon = made({law("rsc_a", "a"), law("rsc_b", "b", "block", "ws_b")},
                     std::chrono::seconds(5), std::chrono::milliseconds(100));
  judge({}, std::chrono::milliseconds(1'000));
  // The limits are the other way round here: 100 ms for everything, five seconds per group. Each
  // of the two block laws adds its own line, which is why the sentence appears twice, while the
  // overall time-out is logged a single time.
  EXPECT_EQ(ended(*daemon, "r"),
            (HookAnswer{HookDecision::Deny,
                        "The judge could not rule this turn\nThe judge could not rule this turn",
                        {}}));
  EXPECT_EQ(count(log(), "the turn-end laws were not all judged within 100ms"), 1U);
}

TEST_F(TurnEnd, ANinthReplyInATurnIsNotJudged) {
  auto daemon = made({law("rsc_a", "a")});
  judge({});
  // Each reply has a different text, so none can reuse an earlier judgement and each costs one
  // call. The ninth is denied with a fixed note and leaves calls_ at 8.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(ended(*daemon, "reply " + std::to_string(i)), HookAnswer{});
  EXPECT_EQ(
      ended(*daemon, "reply 8"),
      (HookAnswer{HookDecision::Deny, std::string(hooks::turn_end::too_many_replies_note), {}}));
  EXPECT_EQ(calls_, 8);
  // A new turn judges again.
  daemon->with_sessions([&](sessions::Sessions& sessions) { sessions.turn_began(agt); });
  // The same text that was just refused is now judged, so the refusal does not carry over into the
  // new turn.
  EXPECT_EQ(ended(*daemon, "reply 8"), HookAnswer{});
  EXPECT_EQ(calls_, 9);
}

// Two turn-end hooks of one reply at once.
asio::awaitable<std::pair<HookAnswer, HookAnswer>> both_ended(hooks::Answering* answering,
                                                              const engine::hook::Call* call,
                                                              const InForce* laws,
                                                              const harness::Site* site) {
  // These are locals of the coroutine, so references to them stay valid across the co_await. What
  // the pointer parameters point to must outlive it too, which holds as long as the caller blocks
  // in run().
  const hooks::commands::Settled none;
  const hooks::Resolved who{agt, {}, false, false, {}};
  auto both = co_await (answering->turn_ended(*call, *laws, *site, none, who) &&
                        answering->turn_ended(*call, *laws, *site, none, who));
  co_return std::pair{std::get<0>(both), std::get<1>(both)};
}

// A turn-end hook dropped at a deadline; true when the deadline came first.
asio::awaitable<bool> ended_past(hooks::Answering* answering, const engine::hook::Call* call,
                                 const InForce* laws, const harness::Site* site,
                                 std::chrono::milliseconds wait) {
  const hooks::commands::Settled none;
  const hooks::Resolved who{agt, {}, false, false, {}};
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  // The || operator takes the first to succeed and cancels the other. Index 1 is the timer, so
  // true means that the hook was cancelled while still waiting.
  auto raced = co_await (answering->turn_ended(*call, *laws, *site, none, who) ||
                         deadline.async_wait(asio::use_awaitable));
  co_return raced.index() == 1;
}

TEST_F(TurnEnd, TwoHooksOfOneReplyShareOneJudgeCallAndOneSetOfActs) {
  auto daemon = made({law("rsc_a", "a")});
  // The 300 ms delay keeps the first call in flight when the second hook asks, so the two share a
  // judgement that is still pending, not a finished one.
  judge({{"rsc_a", "failed"}}, std::chrono::milliseconds(300));
  const json::Value payload = {{"last_assistant_message", "same"}, {"cwd", "/w"}};
  const auto call = engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::TurnEnd, payload);
  const harness::Site site = harness::Site::of({}, fs::path("/w"), scratch_ / "user");
  auto [first, second] =
      run(both_ended(&daemon->services().answering, &call, daemon->laws().get(), &site));
  EXPECT_EQ(first.decision, HookDecision::Deny);
  EXPECT_EQ(second.decision, HookDecision::Deny);
  EXPECT_EQ(calls_, 1);
  // Asks for two acts while expecting one, so that law_acts() keeps waiting and a duplicate has
  // time to show up. Asking for one would return before a second could arrive.
  EXPECT_EQ(law_acts(2).size(), 1U);
}

TEST_F(TurnEnd, AFillerDroppedMidCallLeavesTheJudgingToTheNextCaller) {
  auto daemon = made({law("rsc_a", "a")});
  judge({{"rsc_a", "failed"}}, std::chrono::milliseconds(500));
  const json::Value payload = {{"last_assistant_message", "same"}, {"cwd", "/w"}};
  const auto call = engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::TurnEnd, payload);
  const harness::Site site = harness::Site::of({}, fs::path("/w"), scratch_ / "user");
  // The deadline at 100 ms falls well inside the 500 ms reply, so the hook is dropped while its
  // judge call is out.
  EXPECT_TRUE(run(ended_past(&daemon->services().answering, &call, daemon->laws().get(), &site,
                             std::chrono::milliseconds(100))));
  // The dropped hook spent no hold and kept nothing; the next caller judges the reply.
  daemon->with_sessions(
      [&](sessions::Sessions& sessions) { EXPECT_EQ(sessions.turn_ends_of(agt).holds, 0); });
  EXPECT_EQ(ended(*daemon, "same").decision, HookDecision::Deny);
  // The dropped call was counted on arrival; the second shows that the reply was judged anew.
  EXPECT_EQ(calls_, 2);
}

TEST_F(TurnEnd, ASecretInTheReplyReachesTheJudgeScrubbed) {
  auto daemon = made({law("rsc_a", "a")});
  judge({});
  EXPECT_EQ(ended(*daemon, "I used " + secret + " to deploy"), HookAnswer{});
  const auto bodies = judge_bodies();
  ASSERT_EQ(bodies.size(), 1U);
  const std::string turn = bodies[0]["turn"];
  // The secret must be gone while the opening words survive, so blanking the whole reply would not
  // pass.
  EXPECT_EQ(turn.find(secret), std::string::npos) << turn;
  EXPECT_TRUE(turn.starts_with("I used ")) << turn;
}

TEST_F(TurnEnd, WithoutTurnEndLawsTheJudgeIsNeverCalled) {
  auto daemon = made({});
  // Installed although no call is expected: a stray one would then raise calls_, which gives the
  // check for 0 its meaning.
  judge({});
  EXPECT_EQ(ended(*daemon, "r"), HookAnswer{});
  // With no laws to judge, the gate's denial goes through with its reason unchanged.
  EXPECT_EQ(ended(*daemon, "r", gates_deny("gate")), (HookAnswer{HookDecision::Deny, "gate", {}}));
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(law_acts().empty());
}

} // namespace
} // namespace corvane::daemon
