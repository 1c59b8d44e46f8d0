/*
 * Checks gates that run a module or ask the cloud, first one at a time and then on the whole way
 * from laws in force to the hook's answer. The single-gate cases call commands::ran() and compare
 * its record. The others go through gated(), which runs the gates that apply and settles a ruling,
 * and answered_after(), which runs the moment's own step unless the gates denied. A mirror keeps
 * the events, and two counters show whether the step and the end of the turn were reached.
 */
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "daemon/hooks/gated.hpp"
#include "fake_cloud.hpp"
#include "hook_resource.hpp"
#include "law_resource.hpp"
#include "support.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon::hooks {
namespace {

using commands::Said;
using commands::SaidList;
using moment::Moment;
using HK = harness::HookHandler::Kind;
using event::HookOutcome;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using namespace hooks::testing;

class CodeGates : public ::testing::Test, public Gates {};

TEST_F(CodeGates, ReadTheirModulesAnswer) {
  struct Row {
    const char* source;
    Moment moment;
    SaidList said;
    std::optional<std::string> failure;
    // Defaults to Answered, so a row that expects a failure has to name its outcome too.
    HookOutcome outcome = HookOutcome::Answered;
  };
  // The module gets the parsed payload, which is how "no " and the tool's name make "no Bash".
  // Returning null or undefined means nothing to say, while the string 'block' is a failure,
  // because an answer has to be an object. As with commands, a block after the tool turns into
  // context.
  const Row rows[] = {
      {"export default (call) => ({decision: 'block', reason: 'no ' + call.tool_name})",
       Moment::BeforeTool,
       {{Said::Kind::Block, "no Bash"}},
       {}},
      {"export default () => ({decision: 'block', reason: 'seen'})",
       Moment::AfterTool,
       {{Said::Kind::Context, "seen"}},
       {}},
      {"export default () => null", Moment::BeforeTool, {}, {}},
      {"export default () => undefined", Moment::BeforeTool, {}, {}},
      {"export default () => 'block'",
       Moment::BeforeTool,
       {},
       "its code returned no hook output object",
       HookOutcome::Failed},
      {"export default () => { throw new Error('broke') }",
       Moment::BeforeTool,
       {},
       "its code threw: Error: broke",
       HookOutcome::Failed},
  };
  auto boxed = this->boxed();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    auto record =
        run(commands::ran(gate_of(HK::Code, row.source, row.moment), call_at(row.moment), boxed));
    EXPECT_EQ(record.said, row.said);
    // For a thrown error only the start of the text is compared, so the script engine's wording
    // stays free. If the record has no failure at all, the other branch runs and reports the
    // difference.
    if (row.failure && record.failure && row.outcome == HookOutcome::Failed &&
        std::string_view(*row.failure).starts_with("its code threw"))
      EXPECT_EQ(record.failure->rfind("its code threw: ", 0), 0u) << *record.failure;
    else
      EXPECT_EQ(record.failure, row.failure);
    EXPECT_EQ(record.outcome, row.outcome);
    EXPECT_EQ(record.handler, "code");
  }
  // The loop never gives control back, so the limit has to interrupt code that is running; waiting
  // for the module to return would hang the test.
  auto looping = gate_of(HK::Code, "export default () => { for (;;) {} }");
  looping.timeout_ms = 200;
  auto record = run(commands::ran(looping, call_at(Moment::BeforeTool), boxed));
  EXPECT_EQ(record.outcome, HookOutcome::TimedOut);
  EXPECT_EQ(record.failure, "its code ran past 200ms");
  // The module would also fail by returning 1, which is no object. Expecting the complaint about
  // the payload shows that the payload is parsed first.
  auto broken = run(commands::ran(gate_of(HK::Code, "export default () => 1"),
                                  call_at(Moment::BeforeTool, "not json"), boxed));
  ASSERT_TRUE(broken.failure);
  EXPECT_EQ(broken.failure->rfind("its moment is not JSON: ", 0), 0u);
}

class PromptGates : public ::testing::Test, public Gates {
protected:
  // Prompt gates reaching `fake` with the machine credential "cred".
  commands::Boxed reaching(const fakes::FakeCloud& fake) {
    // The credentials hold just the fake's URL, so the fake has to stay alive while gates use the
    // result.
    auto b = boxed();
    auto credentials = std::make_shared<corvane::cloud::machine::Credentials>(
        home::Credential{"mch_1", "cred", fake.url()});
    b.cloud = std::make_shared<commands::PromptCloud>(credentials, blocking.get_executor());
    return b;
  }
};

TEST_F(PromptGates, AskTheCloudAndReadItsOutput) {
  fakes::FakeCloud fake(fakes::FakeCloud::Mode::Plain);
  fake.bearer("cred");
  auto b = reaching(fake);
  auto call = call_at(Moment::BeforeTool);
  call.session = "ses_9";
  struct Row {
    fakes::Scripted reply;
    SaidList said;
    std::optional<std::string> failure;
  };
  // A 200 reply must hold an object under "output"; an array there is a failure. Other statuses
  // are reported with the reply's message. The 502 body is not JSON, so nothing follows the colon.
  const Row rows[] = {
      {fakes::reply(200, R"({"output":{"decision":"block","reason":"r"}})"),
       {{Said::Kind::Block, "r"}},
       {}},
      {fakes::reply(200, R"({"output":{"hookSpecificOutput":{"permissionDecision":"allow"}}})"),
       {{Said::Kind::Allow, ""}},
       {}},
      {fakes::reply(200, R"({"output":[]})"),
       {},
       "the Corvane cloud answered without a hook output"},
      {fakes::reply(403, R"({"message":"not yours"})"),
       {},
       "the Corvane cloud answered 403: not yours"},
      {fakes::reply(500, R"({"message":"it broke"})"),
       {},
       "the Corvane cloud answered 500: it broke"},
      {fakes::reply(502, "bad gateway"), {}, "the Corvane cloud answered 502: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure.value_or("answered"));
    // The reply is scripted before the run that will use it, so each row meets its own.
    fake.script("POST", "/machine/hooks/prompt", row.reply);
    auto record = run(commands::ran(gate_of(HK::Prompt, "Is it safe?"), call, b));
    EXPECT_EQ(record.said, row.said);
    EXPECT_EQ(record.failure, row.failure);
  }
  auto asked = fake.requests();
  // One request for each row also means that the 403, 500 and 502 replies were not tried again.
  ASSERT_EQ(asked.size(), std::size(rows));
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].target, "/machine/hooks/prompt");
  EXPECT_EQ(asked[0].headers["authorization"], "Bearer cred");
  // Both sides are parsed before they are compared, so key order and spacing do not matter. The
  // payload travels under "input" as an object, not as quoted text.
  EXPECT_EQ(*json::parse(asked[0].body),
            *json::parse(R"({"resourceId":"hook_test","prompt":"Is it safe?","moment":"before-tool",
                             "sessionId":"ses_9","input":{"tool_name":"Bash"}})"));

  // The reply comes after 2 seconds and the gate allows 100ms. The bound of one second below
  // therefore fails if the run waits for the reply.
  fake.script("POST", "/machine/hooks/prompt",
              fakes::reply(200, "{}").after(std::chrono::seconds(2)));
  auto slow = gate_of(HK::Prompt, "Is it safe?");
  slow.timeout_ms = 100;
  auto started = std::chrono::steady_clock::now();
  auto record = run(commands::ran(slow, call, b));
  EXPECT_EQ(record.failure,
            "the Corvane cloud did not judge it within 100ms: the time-out ran out");
  // A late cloud counts as Failed, whereas a command or module past its limit counts as TimedOut.
  EXPECT_EQ(record.outcome, HookOutcome::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // As with command gates, the session's end leaves a limit of zero, so even a cloud that is up
  // cannot answer in time.
  auto at_end = run(
      commands::ran(gate_of(HK::Prompt, "x", Moment::SessionEnd), call_at(Moment::SessionEnd), b));
  EXPECT_EQ(at_end.failure, "the Corvane cloud did not judge it within 0ns: the time-out ran out");

  // The 70000 letters and 13 bytes of JSON around them make 70013 bytes, past the cap of 65536.
  // The failure names the size, not the cloud.
  auto big = call_at(Moment::Prompt, fmt::format(R"({{"prompt":"{}"}})", std::string(70'000, 'x')));
  auto too_big = run(commands::ran(gate_of(HK::Prompt, "x", Moment::Prompt), big, b));
  EXPECT_EQ(too_big.failure, "its moment is past 65536 bytes");
}

TEST_F(PromptGates, ACloudThatIsDownOrUnusableFails) {
  std::string gone_url;
  {
    // The inner scope ends the fake at once and leaves only its URL. Nothing listens on that port
    // any more, which gives the "Connection refused" below.
    fakes::FakeCloud gone(fakes::FakeCloud::Mode::Plain);
    gone_url = gone.url();
  }
  auto b = boxed();
  auto down = std::make_shared<corvane::cloud::machine::Credentials>(
      home::Credential{"mch_1", "cred", gone_url});
  b.cloud = std::make_shared<commands::PromptCloud>(down, blocking.get_executor());
  auto record =
      run(commands::ran(gate_of(HK::Prompt, "p", Moment::Prompt), call_at(Moment::Prompt), b));
  EXPECT_EQ(record.failure, "the Corvane cloud did not answer: the cloud call failed: the cloud "
                            "did not take the connection: Connection refused");

  // Here the address itself is at fault: plain http to another host is refused, and the message
  // speaks of the scheme rather than of a connection.
  auto elsewhere = std::make_shared<corvane::cloud::machine::Credentials>(
      home::Credential{"mch_1", "cred", "http://cloud.example.com"});
  b.cloud = std::make_shared<commands::PromptCloud>(elsewhere, blocking.get_executor());
  record = run(commands::ran(gate_of(HK::Prompt, "p", Moment::Prompt), call_at(Moment::Prompt), b));
  EXPECT_EQ(record.failure,
            "the Corvane cloud did not answer: the cloud address http://cloud.example.com is plain "
            "http to another machine: a remote cloud is reached over https only");
}

// Keeps every event it is handed.
class Kept final : public commands::Mirror {
public:
  void act(const std::string& session, event::Event event) override {
    std::lock_guard hold(mutex);
    events.emplace_back(session, std::move(event));
  }
  // Held while act() appends. The tests read events without it, once run() has returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, event::Event>> events;
};

using corvane::testing::hook_resource;

class HookAnswering : public ::testing::Test, public Gates {
protected:
  // The laws in force of a harness of the resources, with grants admitting the ids given.
  in_force::InForce laws(std::vector<json::Value> resources, std::set<std::string> admitted) {
    return corvane::testing::gates_in_force(std::move(resources), admitted);
  }

  // The hook's answer: the gates, then, unless they denied, the moment's own step, which
  // stands for the tool guard and counts its calls.
  HookAnswer answer(const in_force::InForce& laws, Moment moment, const json::Value& payload) {
    // The session given here is what the mirror stores beside each event.
    Hooked call{engine::hook::Call::of(engine::Engine::ClaudeCode, moment, payload), "ses_1",
                "/work"};
    auto site = harness::Site::of({"/work"}, std::filesystem::path("/work"), places.home);
    // Both box and prompts are read at each call, so a test replaces them before it calls
    // answer(). The cloud is null unless the test has set prompts.
    auto b = boxed(box);
    b.cloud = prompts;
    // The coroutine refers to this closure and to locals of answer(). That holds because run()
    // returns only when the coroutine is done, and the closure lives until the end of this full
    // expression.
    return run([&]() -> asio::awaitable<HookAnswer> {
      auto gates = co_await gated(laws, site, call, b, mirror);
      // Kept before answered_after() turns it into an answer, so a test can see what the gates
      // settled even where the step has the last word.
      last_ruling = gates.settled.ruling;
      co_return co_await answered_after(
          gates, moment,
          [&](const Gated&) -> asio::awaitable<HookAnswer> {
            // Stays at zero when the gates deny, which is how the tests tell a denial by a gate
            // from one that came later.
            ++guard_calls;
            co_return HookAnswer{HookDecision::None, std::nullopt, "from the step"};
          },
          [&] { ++ended; });
    }());
  }

  std::shared_ptr<Kept> mirror = std::make_shared<Kept>();
  std::shared_ptr<const sandbox::Sandbox> box = std::make_shared<ShellBox>();
  // Null by default; only a test with a prompt gate needs it.
  std::shared_ptr<commands::PromptCloud> prompts;
  int guard_calls = 0;
  int ended = 0;
  // Overwritten by each call to answer(), so it tells of the latest one.
  guard::laws::Ruling last_ruling;
  const json::Value bash = *json::parse(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
  static constexpr const char* blocks =
      "export default () => ({decision: 'block', reason: 'the code gate says no'})";
};

TEST_F(HookAnswering, ABlockingCodeGateDeniesBeforeTheToolGuard) {
  auto in_force =
      laws({hook_resource("hook_code", Moment::BeforeTool, "source", blocks)}, {"hook_code"});
  auto answer = this->answer(in_force, Moment::BeforeTool, bash);
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason, "the code gate says no");
  EXPECT_EQ(guard_calls, 0);
  // A block refuses this one call and lets the turn go on; the case with continue: false shows the
  // other path.
  EXPECT_EQ(ended, 0);
  ASSERT_EQ(mirror->events.size(), 1u);
  EXPECT_EQ(mirror->events[0].first, "ses_1");
  EXPECT_EQ(mirror->events[0].second.hook->decision, event::HookVerdict::Deny);
  // The subject is the command found in the tool's input. A payload with just the tool's name, as
  // in the command tests, gives "Bash" instead.
  EXPECT_EQ(mirror->events[0].second.hook->subject, "ls");
}

TEST_F(HookAnswering, APromptGateAsksTheCloudWithTheMachineCredential) {
  fakes::FakeCloud fake(fakes::FakeCloud::Mode::Plain);
  fake.bearer("cred");
  prompts = std::make_shared<commands::PromptCloud>(
      std::make_shared<corvane::cloud::machine::Credentials>(
          home::Credential{"mch_1", "cred", fake.url()}),
      blocking.get_executor());
  auto in_force =
      laws({hook_resource("hook_judge", Moment::Prompt, "prompt", "Is it kind?")}, {"hook_judge"});
  const json::Value prompted = {{"prompt", "delete it all"}};
  struct Row {
    fakes::Scripted reply;
    HookDecision decision;
    std::optional<std::string> reason;
  };
  // An empty output and a failing cloud give the same answer, None without a reason. What sets the
  // failure apart is the log line checked at the end.
  const Row rows[] = {
      {fakes::reply(200, R"({"output":{"decision":"block","reason":"not kind"}})"),
       HookDecision::Deny, "not kind"},
      {fakes::reply(200, R"({"output":{}})"), HookDecision::None, std::nullopt},
      {fakes::reply(500, R"({"message":"down for a moment"})"), HookDecision::None, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason.value_or("none"));
    fake.script("POST", "/machine/hooks/prompt", row.reply);
    auto answer = this->answer(in_force, Moment::Prompt, prompted);
    EXPECT_EQ(answer.decision, row.decision);
    EXPECT_EQ(answer.reason, row.reason);
  }
  auto asked = fake.requests();
  ASSERT_EQ(asked.size(), std::size(rows));
  EXPECT_EQ(asked[0].target, "/machine/hooks/prompt");
  EXPECT_EQ(asked[0].headers["authorization"], "Bearer cred");
  // The cloud gets the whole payload of the moment, not just the text of the prompt.
  EXPECT_EQ((*json::parse(asked[0].body))["input"], prompted);
  EXPECT_NE(log().find("the Corvane prompt hook hook_judge could not answer at prompt: the "
                       "Corvane cloud answered 500: down for a moment"),
            std::string::npos)
      << log();
}

TEST_F(HookAnswering, TheSameBlockAfterTheToolIsContext) {
  auto in_force =
      laws({hook_resource("hook_code", Moment::AfterTool, "source", blocks)}, {"hook_code"});
  auto answer = this->answer(in_force, Moment::AfterTool, bash);
  EXPECT_EQ(answer.decision, HookDecision::None);
  // The step's context comes first, then a blank line, then the gate's words. The block has lost
  // its power to deny, so the step ran.
  EXPECT_EQ(answer.context, "from the step\n\nthe code gate says no");
  EXPECT_EQ(guard_calls, 1);
}

TEST_F(HookAnswering, AStopEndsTheTurn) {
  auto in_force =
      laws({hook_resource("hook_code", Moment::BeforeTool, "source",
                          "export default () => ({continue: false, stopReason: 'enough'})")},
           {"hook_code"});
  // With continue set to false the call is denied with stopReason as its reason, and the callback
  // that ends the turn runs once. The tool guard is passed over, as with a block.
  auto answer = this->answer(in_force, Moment::BeforeTool, bash);
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason, "enough");
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(guard_calls, 0);
}

TEST_F(HookAnswering, AnAsksRulingGoesToTheGuard) {
  // Two gates disagree about one call. The ask outweighs the allow and keeps the id and reason of
  // the gate that raised it.
  auto in_force = laws(
      {hook_resource("hook_allow", Moment::BeforeTool, "source",
                     "export default () => ({hookSpecificOutput: {permissionDecision: 'allow'}})"),
       hook_resource("hook_ask", Moment::BeforeTool, "source",
                     "export default () => ({hookSpecificOutput: {permissionDecision: 'ask', "
                     "permissionDecisionReason: 'check'}})")},
      {"hook_allow", "hook_ask"});
  auto answer = this->answer(in_force, Moment::BeforeTool, bash);
  // An ask does not deny by itself: the step runs, and the None seen here is the step's own.
  EXPECT_EQ(answer.decision, HookDecision::None);
  EXPECT_EQ(guard_calls, 1);
  EXPECT_EQ(last_ruling, guard::laws::Ruling::ask("hook_ask", "check"));
}

TEST_F(HookAnswering, ABackgroundGatesBlockChangesNothing) {
  // The last argument makes this a background gate. Its source is the one that denies a call when
  // the gate runs in the foreground.
  auto in_force = laws({hook_resource("hook_async", Moment::BeforeTool, "source", blocks, true)},
                       {"hook_async"});
  auto answer = this->answer(in_force, Moment::BeforeTool, bash);
  EXPECT_EQ(answer.decision, HookDecision::None);
  EXPECT_EQ(answer.context, "from the step");
  EXPECT_EQ(guard_calls, 1);
  // It still ran, and its event reached the mirror.
  ASSERT_EQ(mirror->events.size(), 1u);
  EXPECT_EQ(mirror->events[0].second.hook->id, "hook_async");
  // The event keeps what the gate said, Deny, though the answer above shows that it had no effect.
  EXPECT_EQ(mirror->events[0].second.hook->decision, event::HookVerdict::Deny);
}

TEST_F(HookAnswering, AGateTheGrantsDoNotAdmitNeverRuns) {
  auto marker = scratch / "ran";
  // Both gates would block if they ran, but the set of admitted ids is empty. The marker file
  // shows that the command did not start, whatever the mirror says.
  auto in_force = laws({hook_resource("hook_cmd", Moment::BeforeTool, "command",
                                      "touch " + marker.string() + "; exit 2"),
                        hook_resource("hook_code", Moment::BeforeTool, "source", blocks)},
                       {});
  auto answer = this->answer(in_force, Moment::BeforeTool, bash);
  EXPECT_EQ(answer.decision, HookDecision::None);
  EXPECT_EQ(guard_calls, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(mirror->events.empty());

  // Admitted, the same command gate runs and blocks.
  auto admitted = laws({hook_resource("hook_cmd", Moment::BeforeTool, "command",
                                      "touch " + marker.string() + "; exit 2")},
                       {"hook_cmd"});
  // This half guards the first: it proves that the command does touch the marker and block, so the
  // silence before came from the grants.
  EXPECT_EQ(this->answer(admitted, Moment::BeforeTool, bash).decision, HookDecision::Deny);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(HookAnswering, OnlyGatesThatFireForTheCallRun) {
  // Gate and moment are those of the case that denied a Bash call; only the payload differs.
  auto in_force =
      laws({hook_resource("hook_code", Moment::BeforeTool, "source", blocks)}, {"hook_code"});
  auto write = *json::parse(R"({"tool_name":"Write","hook_event_name":"PostToolUse"})");
  auto answer = this->answer(in_force, Moment::BeforeTool, write);
  EXPECT_EQ(answer.decision, HookDecision::None);
  // Without an event the gate was not run at all, as opposed to run and then ignored: a background
  // gate's block still leaves one.
  EXPECT_TRUE(mirror->events.empty());
}

// A box whose launcher breaks as it builds the command.
class BrokenBox final : public sandbox::Sandbox {
public:
  [[nodiscard]] std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy&, std::string, std::vector<std::string>,
          sandbox::Handoff) const override {
    // Throws instead of returning a SandboxError, so the failure takes the path of an exception
    // and not that of an expected refusal.
    throw std::runtime_error("the box broke");
  }
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  // Reports success, so the box looks usable until a command is asked of it.
  [[nodiscard]] std::expected<void, sandbox::SandboxError> ready() const override { return {}; }
};

TEST_F(HookAnswering, AGateWhoseRunThrowsFailsByItsOwnRule) {
  box = std::make_shared<BrokenBox>();
  // The run's own folder goes with the throw.
  const auto temporary = scratch / "tmp";
  // Temporary folders made from here on land in an empty folder of the test's own, where a
  // leftover is easy to see.
  std::filesystem::create_directories(temporary);
  // Puts TMPDIR back in its destructor, so this also happens when an ASSERT leaves the test early.
  // The optional tells a variable that was unset from one that was empty. The old value is copied
  // before setenv() replaces it, as the pointer from getenv() may not outlast that.
  struct Restored {
    std::optional<std::string> was;
    ~Restored() { was ? ::setenv("TMPDIR", was->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restored{std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR"))
                                   : std::nullopt};
  ::setenv("TMPDIR", temporary.c_str(), 1);
  struct Row {
    const char* on_failure;
    HookDecision decision;
    int guard_calls;
  };
  const Row rows[] = {
      {"block", HookDecision::Deny, 0},
      {"continue", HookDecision::None, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.on_failure);
    // The fixture's counter and events add up over calls, so each row starts them afresh.
    guard_calls = 0;
    mirror->events.clear();
    // Were it run, "exit 0" would let the call through, so the denial in the first row can come
    // only from the rule for failures.
    auto resource = hook_resource("hook_cmd", Moment::BeforeTool, "command", "exit 0");
    resource["onFailure"] = row.on_failure;
    auto in_force = laws({resource}, {"hook_cmd"});
    auto answer = this->answer(in_force, Moment::BeforeTool, bash);
    EXPECT_EQ(answer.decision, row.decision);
    EXPECT_EQ(guard_calls, row.guard_calls);
    if (row.decision == HookDecision::Deny) {
      EXPECT_EQ(answer.reason,
                "The hook gate hook_cmd: could not answer, and its rule is to block when it "
                "fails.");
    }
    // The run is recorded as a failure, not dropped.
    ASSERT_EQ(mirror->events.size(), 1u);
    EXPECT_EQ(mirror->events[0].second.hook->id, "hook_cmd");
    // Both rules leave the same outcome in the event; they differ in the answer alone.
    EXPECT_EQ(mirror->events[0].second.hook->outcome, HookOutcome::Failed);
  }
  EXPECT_NE(log().find("the Corvane command hook hook_cmd could not answer at before-tool: its "
                       "run failed: the box broke"),
            std::string::npos)
      << log();
  // Checked after both rows: each run had its folder removed although an exception cut it short.
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

} // namespace
} // namespace corvane::daemon::hooks
