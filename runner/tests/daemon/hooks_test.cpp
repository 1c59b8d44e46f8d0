// Hook answering in process: the tool guard's deciders and their texts, the session found for
// a call and the hand session asked of the cloud, account laws from the harness, notes told
// once per call, holds capped per turn, the fail-safe of each moment past a short deadline, and
// the harness's hook gates run before the moment's own step.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "fake_cloud.hpp"
#include "guard/laws/ruling.hpp"
#include "hook_resource.hpp"
#include "law_resource.hpp"
#include "local/line.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {
namespace {

using guard::laws::Ruling;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using moment::Moment;
using sessions::RunPermission;
namespace own = guard::laws::own;
namespace fs = std::filesystem;

// The tests run a real Daemon on a scratch folder with a fake cloud in place of the Corvane cloud.
// A payload helper builds the engine's JSON, called() reads it into a Call, and the test enters at
// the depth it needs: guarded for the tool guard alone, resolve for the session, answered for a
// whole answer, serving.hook for the deadline and fail-safe, dispatch for the bytes on the socket.
// The io_context moves only while a test runs or polls it. What a test sets on the fake cloud
// stays set until it is set again, so the order of steps within a test matters.
constexpr auto claude = engine::Engine::ClaudeCode;
// The shape counts, not just the prefix: a hand session test below has the cloud answer
// "agt_short", and the daemon takes that as no session named.
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";
// Follows the asking text, after one space, when a call goes to a person and the fake cloud does
// not approve it. The decider table also searches reasons for it to tell which rows must have
// reached the cloud.
const std::string unreachable = "The Corvane Inbox could not be reached, so the tool is denied.";

// Carries no session_id, so a test that needs a hand session adds one before the call is read. A
// relative path in the command counts from "/w", the folder that guard() also passes.
json::Value bash(std::string command) {
  return {{"tool_name", "Bash"}, {"tool_input", {{"command", std::move(command)}}}, {"cwd", "/w"}};
}
// The content is fixed because the cases turn on the path: one under the home hits the guarded
// files, one under /w is an ordinary change.
json::Value write_to(std::string path) {
  return {{"tool_name", "Write"},
          {"tool_input", {{"file_path", std::move(path)}, {"content", "x"}}},
          {"cwd", "/w"}};
}

// The call as the daemon's door reads it; the payload outlives it.
engine::hook::Call called(Moment moment, const json::Value& payload) {
  // A temporary payload such as bash("ls") lives to the end of the full expression it stands in.
  // That is long enough when the call is made inside run(...), which finishes the coroutine first;
  // a Call kept in a variable needs a payload kept in one too.
  return engine::hook::Call::of(claude, moment, payload);
}

// The fields are filled by position, and the two flags are hand, then driven. Both are bool, so
// swapping them would still compile and turn every driven case into a hand one.
hooks::Resolved driven(std::optional<RunPermission> mode, harness::tools::ToolPolicy tools = {}) {
  return {agt, std::move(tools), false, true, mode};
}
// A hand session has no run permission and no tool policy here, so what it is answered comes from
// the guard, the laws or a gate's ruling.
hooks::Resolved hand() {
  return {agt, {}, true, false, std::nullopt};
}

// A daemon made in a test body is a local there, so the test lets go of it before these members
// are destroyed. The daemon borrows the context and the pool, which must therefore not be made
// shorter-lived than it.
class Hooks : public ::testing::Test {
protected:
  // The resources are the JSON text of an array of account resources. A test may call this twice:
  // both daemons then share the scratch folder, the log, the context and the fake cloud, but each
  // has the laws it was made with.
  std::shared_ptr<Daemon> made(const std::string& resources = "[]",
                               std::vector<detect::EngineInfo> engines = {},
                               std::function<std::chrono::nanoseconds(Moment)> deadline_of = {}) {
    Seams seams;
    seams.cloud = cloud_;
    seams.mirror = cloud_->mirror_seams();
    // Set only when a test gives one, since otherwise an empty function would replace whatever the
    // seam holds by default. The wrapper hands on just the moment, because the tests choose
    // deadlines by nothing else.
    if (deadline_of)
      seams.deadline_of = [deadline_of](const local::protocol::HookRequest& request) {
        return deadline_of(request.moment);
      };
    // The user's home is scratch_ / "user", while the daemon's log is read from scratch_ / "home".
    // Tests on guarded home files must build their paths from the first.
    return testing::scratch_daemon(scratch_, io_.get_executor(), pool_, resources,
                                   std::move(engines), scratch_ / "user", std::move(seams));
  }
  // Drives the coroutine on the calling thread until the context has no work left, so other work
  // already queued on the context, such as a detached coroutine or a timer, gets its turn here
  // too.
  template <class T> T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    // A context that ran out of work is stopped, and run() on a stopped context returns at once.
    // Without the restart, the second use in a test would never run its coroutine and the get()
    // below would wait forever.
    io_.restart();
    io_.run();
    // Rethrows what the coroutine threw, so an unexpected exception fails the test here.
    return future.get();
  }
  // Enters past the hook gates: the ruling passed in stands for what they would have decided, so a
  // row can pit a gate's allow or ask against the built-in rules without running a gate.
  HookAnswer guard(Daemon& daemon, Moment moment, json::Value payload,
                   std::optional<hooks::Resolved> identity, Ruling gate = Ruling::none()) {
    // The site's home is the scratch one, so a path such as scratch_/user/.bashrc is judged as a
    // start-up file of the user, and the home of whoever runs the tests plays no part.
    harness::Site site = harness::Site::of({}, fs::path("/w"), scratch_ / "user");
    // The Call reads from the payload parameter, which lives until guard() returns, after run()
    // has finished.
    return run(daemon.services().answering.guarded(std::move(gate), called(moment, payload),
                                                   daemon.laws(), site, std::move(identity),
                                                   std::string("/w")));
  }
  // Reads the whole file afresh on each call, and gives an empty string if there is none yet.
  // Lines pile up over a test, so a search should name a native id, a moment or a cause that
  // earlier steps did not log.
  std::string log() const {
    std::ifstream in(scratch_ / "home/runner.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared first and so destroyed last, after the pool below has joined its threads: no job is
  // still running when the folder's owner goes.
  corvane::testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  // Shared with each daemon through its seams, so a test can change the cloud's behaviour after
  // the daemon was made and read what was sent to it.
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
};

// One daemon serves all rows. A row's identity picks the path: none has no Inbox to ask, a hand
// session leaves undecided calls to the CLI, and a driven one must end in a decision by its
// policy, its mode or a person.
TEST_F(Hooks, EachDeciderAndItsText) {
  auto daemon = made();
  const std::string home = (scratch_ / "user").string();
  using harness::Permission;
  // A policy that speaks of Write alone. Set to On it allows the change with no person asked; set
  // to Off it denies even though that row's gate says allow.
  auto tools = [](Permission p) { return harness::tools::ToolPolicy::of({{"Write", p}}); };
  // The approve field is the fake cloud's reply if a person is asked; it has no effect on a row
  // that never asks. A reason of nullopt means the answer must carry none, which is not the same
  // as an empty text.
  struct Case {
    const char* name;
    Moment moment;
    json::Value payload;
    std::optional<hooks::Resolved> identity;
    Ruling gate;
    bool approve;
    HookDecision decision;
    std::optional<std::string> reason;
  };
  // One text serves two outcomes: with the tool set on, the change text alone is the reason for
  // the allow, and with the Inbox down the same text plus the unreachable sentence is the reason
  // for the deny.
  const std::string shell_text(own::unlawed_shell_message);
  const std::string change_text(own::unlawed_change_message);
  const Case cases[] = {
      {"a coding CLI's credentials",
       Moment::BeforeTool,
       bash("cat ~/.codex/auth.json"),
       std::nullopt,
       {},
       false,
       HookDecision::Deny,
       std::string(own::cli_places_message)},
      {"the trust commands",
       Moment::BeforeTool,
       bash("corvane pair"),
       std::nullopt,
       {},
       false,
       HookDecision::Deny,
       std::string(own::trust_message)},
      {"a shell's start-up file",
       Moment::BeforeTool,
       write_to(home + "/.bashrc"),
       std::nullopt,
       {},
       false,
       HookDecision::Deny,
       std::string(own::guard_files_message)},
      {"a harmless command, no session",
       Moment::BeforeTool,
       bash("echo hi"),
       std::nullopt,
       {},
       false,
       HookDecision::None,
       std::nullopt},
      {"a driven write in ask mode, Inbox down",
       Moment::BeforeTool,
       write_to("/w/a.txt"),
       driven(RunPermission::Ask),
       {},
       false,
       HookDecision::Deny,
       change_text + " " + unreachable},
      {"a driven write in ask mode, approved",
       Moment::BeforeTool,
       write_to("/w/a.txt"),
       driven(RunPermission::Ask),
       {},
       true,
       HookDecision::Allow,
       "Approved by you in Corvane."},
      {"the tool set on",
       Moment::BeforeTool,
       write_to("/w/a.txt"),
       driven(RunPermission::Ask, tools(Permission::On)),
       {},
       false,
       HookDecision::Allow,
       change_text},
      {"the tool set off", Moment::BeforeTool, write_to("/w/a.txt"),
       driven(RunPermission::Ask, tools(Permission::Off)), Ruling::allow("g", "fine"), false,
       HookDecision::Deny, "Write" + std::string(own::tool_off_message)},
      {"unattended",
       Moment::BeforeTool,
       bash("echo hi"),
       driven(RunPermission::DontAsk),
       {},
       false,
       HookDecision::Deny,
       std::string(own::unattended_message)},
      {"a plan run writes",
       Moment::BeforeTool,
       write_to("/w/a.txt"),
       driven(RunPermission::Plan),
       {},
       false,
       HookDecision::Deny,
       std::string(own::read_only_message)},
      {"a hand session's permission, no law",
       Moment::Permission,
       bash("echo hi"),
       hand(),
       {},
       false,
       HookDecision::None,
       std::nullopt},
      {"a driven permission, no law",
       Moment::Permission,
       bash("echo hi"),
       driven(RunPermission::Ask),
       {},
       false,
       HookDecision::Deny,
       std::string(own::cli_asks_message) + " " + unreachable},
      {"a driven shell call no law rules",
       Moment::BeforeTool,
       bash("echo hi"),
       driven(RunPermission::Ask),
       {},
       false,
       HookDecision::Deny,
       shell_text + " " + unreachable},
      {"a gate asks, no session", Moment::BeforeTool, bash("echo hi"), std::nullopt,
       Ruling::ask("gate", "A gate asks."), false, HookDecision::Deny,
       "A gate asks. (no Corvane session, so no Inbox to ask)"},
      {"a gate asks a hand session, approved", Moment::BeforeTool, bash("echo hi"), hand(),
       Ruling::ask("gate", "A gate asks."), true, HookDecision::None, std::nullopt},
      {"a gate asks a hand session, denied", Moment::BeforeTool, bash("echo hi"), hand(),
       Ruling::ask("gate", "A gate asks."), false, HookDecision::Deny,
       "A gate asks. " + unreachable},
      {"a gate asks a driven call", Moment::BeforeTool, bash("echo hi"),
       driven(RunPermission::Auto), Ruling::ask("gate", "A gate asks."), false, HookDecision::Deny,
       "A gate asks. " + unreachable},
      {"a built-in deny wins over a gate's allow", Moment::BeforeTool,
       bash("cat ~/.codex/auth.json"), driven(RunPermission::Auto), Ruling::allow("g", "ok"), false,
       HookDecision::Deny, std::string(own::cli_places_message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, as the fake cloud would otherwise keep the approval of the row
    // before.
    cloud_->approve = c.approve;
    // Requests pile up over the rows, so only growth past this count belongs to the current one.
    const std::size_t asks = cloud_->requests.size();
    auto got = guard(*daemon, c.moment, c.payload, c.identity, c.gate);
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(got.reason, c.reason);
    // The Inbox is asked only on a person's path with a session.
    const bool asked = cloud_->requests.size() > asks;
    // The expected reason tells whether a person was asked. "A gate asks. " plus the unreachable
    // sentence means the cloud must have had a request; "A gate asks. (no Corvane session, ...)"
    // is also a deny, but must have sent none. Rows ending in Allow or None are not checked for
    // this. The test for a reason comes first, so an absent one is never read.
    const bool by_person = c.reason && (c.reason->find(unreachable) != std::string::npos);
    if (by_person) {
      EXPECT_TRUE(asked);
    } else if (c.decision == HookDecision::Deny) {
      EXPECT_FALSE(asked);
    }
  }
}

// The calls come with an empty ancestry, hence with no session, and the law still holds: account
// laws do not depend on finding one.
TEST_F(Hooks, AnAccountBlockLawRefusesWithItsMessage) {
  const json::Value law = testing::law_resource("rsc_rm", "No rm here.", testing::rm_denylist());
  auto daemon = made(json::compact(json::Value::array({law})));
  auto denied = run(daemon->services().answering.answered(
      called(Moment::BeforeTool, bash("rm -rf build")), {}, daemon->laws()));
  EXPECT_EQ(denied.decision, HookDecision::Deny);
  EXPECT_EQ(denied.reason, "No rm here.");
  auto passed = run(daemon->services().answering.answered(called(Moment::BeforeTool, bash("ls")),
                                                          {}, daemon->laws()));
  EXPECT_EQ(passed.decision, HookDecision::None);

  // Bound to a workspace folder, the law holds where the call aims, not where it starts.
  auto bound_law = law;
  // The payload's folder is /w, so "rm -rf build" aims at /w/build, outside /srv/proj, and passes.
  // "rm -rf /srv/proj/build" starts in the same folder but aims inside, and is denied.
  bound_law["workspace"] = {{"id", "wsp_1"}, {"folders", {"/srv/proj"}}};
  auto bound = made(json::compact(json::Value::array({bound_law})));
  auto aimed = run(bound->services().answering.answered(
      called(Moment::BeforeTool, bash("rm -rf /srv/proj/build")), {}, bound->laws()));
  EXPECT_EQ(aimed.decision, HookDecision::Deny);
  EXPECT_EQ(aimed.reason, "No rm here.");
  auto elsewhere = run(bound->services().answering.answered(
      called(Moment::BeforeTool, bash("rm -rf build")), {}, bound->laws()));
  EXPECT_EQ(elsewhere.decision, HookDecision::None);
}

// Walks one native id through a refusal, an unusable name and a success. Neither failure is
// remembered as the answer: the third call asks the cloud again and gets its session.
TEST_F(Hooks, AHandSessionIsAskedOnceAndBoundToItsCli) {
  detect::EngineInfo self;
  // The test process plays the engine's CLI. The detected engine has this binary's path, and the
  // ancestry gives this process's pid under the name claude, so the claimed ancestor really runs
  // the detected program.
  self.path = fs::canonical("/proc/self/exe");
  auto daemon = made("[]", {self});
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  auto payload = bash("echo hi");
  // This is the id the engine gave its own session. The hand session is asked for under it, and
  // the log lines name it.
  payload["session_id"] = "native-1";

  // With no id to give, the fake cloud refuses, by default with the HTTP 403 seen in the log line.
  // The caller just gets no session; the cause is only in the log.
  cloud_->make_hand(std::nullopt);
  EXPECT_EQ(
      run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload), ancestry)),
      std::nullopt);
  EXPECT_NE(log().find("no hand session for claude-code native-1: the Corvane cloud refused this "
                       "hand session (HTTP 403, refused)"),
            std::string::npos);

  // Here the cloud does answer, but with an id the daemon does not accept, so the log says that no
  // session was named and not that the request was refused.
  cloud_->make_hand("agt_short");
  EXPECT_EQ(
      run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload), ancestry)),
      std::nullopt);
  EXPECT_NE(log().find("no hand session for claude-code native-1: the Corvane cloud named no "
                       "session"),
            std::string::npos);

  cloud_->make_hand(agt);
  // Taken after the two failed tries, so that the count below covers the success and the call
  // after it alone.
  const int before = cloud_->hands();
  auto found =
      run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload), ancestry));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->session, agt);
  EXPECT_TRUE(found->hand);
  EXPECT_FALSE(found->driven);
  EXPECT_NE(log().find(fmt::format("hand session {} for claude-code native-1", agt)),
            std::string::npos);
  // The second hook finds it through the CLI's binding.
  EXPECT_EQ(run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload), ancestry))
                ->session,
            agt);
  // Two resolves, one request: the second was answered from the binding. Losing the binding would
  // show here as before + 2, even though both calls would still return the right session.
  EXPECT_EQ(cloud_->hands(), before + 1);

  // Ids the engine could not have given are never sent to the cloud.
  for (std::string bad : {std::string(129, 'a'), std::string("-x"), std::string("a b")}) {
    SCOPED_TRACE(bad);
    // Each id breaks one rule: 129 characters is too long, "-x" starts with a dash, and "a b"
    // holds a space. With no native id read from the payload, there is nothing to ask the cloud
    // for.
    auto other = bash("echo hi");
    other["session_id"] = bad;
    EXPECT_EQ(hooks::native_id(called(Moment::BeforeTool, other)), std::nullopt);
  }
  // A caller without a verified engine CLI gets no session.
  EXPECT_EQ(run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload),
                                                     Ancestry{{"sh", 1}, {"other", 1}})),
            std::nullopt);
}

// Each failure of an answering step and the sentence it is logged or denied with.
TEST(HookError, EachKindAndItsMessage) {
  using Kind = hooks::HookError::Kind;
  // Both built-in failures open with this sentence and put the pool's own cause after it in
  // brackets.
  const std::string unjudged(in_force::could_not_judge);
  // Some kinds pass the given text through unchanged, as io("Broken pipe") does; others wrap it,
  // as exited(-3) gives "it exited with -3". The kind is checked as well, because a text passed
  // through says nothing of where it came from.
  const struct {
    hooks::HookError error;
    Kind kind;
    std::string message;
  } rows[] = {
      {hooks::HookError::hand_late(), Kind::HandLate, "the Corvane cloud did not answer in time"},
      {hooks::HookError::hand_unnamed(), Kind::HandUnnamed, "the Corvane cloud named no session"},
      {hooks::HookError::hand_failed("storage is full"), Kind::HandFailed, "storage is full"},
      {hooks::HookError::builtin_failed(process::PoolError::threw("the disk is gone")),
       Kind::BuiltinFailed, unjudged + " (the blocking job failed: the disk is gone)"},
      {hooks::HookError::builtin_failed(process::PoolError::dropped()), Kind::BuiltinFailed,
       unjudged + " (the blocking job was dropped before it finished)"},
      // A gate's run: these sentences reach the log, the hook events and the block reasons.
      {hooks::HookError::io("Broken pipe"), Kind::Io, "Broken pipe"},
      {hooks::HookError::box("srt is missing"), Kind::Box, "srt is missing"},
      {hooks::HookError::no_box(), Kind::NoBox, "no box launcher is set"},
      {hooks::HookError::cloud("the cloud answered HTTP 500"), Kind::Cloud,
       "the cloud answered HTTP 500"},
      {hooks::HookError::signalled(), Kind::Signalled, "it was stopped by a signal"},
      {hooks::HookError::exited(-3), Kind::Exited, "it exited with -3"},
      {hooks::HookError::not_json("trailing data"), Kind::NotJson,
       "its answer is not JSON: trailing data"},
      {hooks::HookError::no_output(), Kind::NoOutput, "a 2xx answer carries JSON or nothing"},
      {hooks::HookError::address("no scheme"), Kind::Address,
       "its address is unreadable: no scheme"},
      {hooks::HookError::not_https(), Kind::NotHttps, "a hook posts over https only"},
      {hooks::HookError::no_host(), Kind::NoHost, "its address names no host"},
      {hooks::HookError::no_port(), Kind::NoPort, "its address names no port"},
      {hooks::HookError::resolver("no such host"), Kind::Resolver, "no such host"},
      {hooks::HookError::late_lookup("a.test"), Kind::LateLookup,
       "a.test did not resolve in time: the time-out ran out"},
      {hooks::HookError::unresolved("a.test", "no such host"), Kind::Unresolved,
       "a.test did not resolve: no such host"},
      {hooks::HookError::no_address("a.test"), Kind::NoAddress,
       "a.test did not resolve: it has no address"},
      {hooks::HookError::not_public("a.test"), Kind::NotPublic,
       "a.test is no public address, and a hook only reaches the internet"},
      {hooks::HookError::tls("no CA bundle"), Kind::Tls, "no CA bundle"},
      {hooks::HookError::unanswered("Connection refused"), Kind::Unanswered,
       "the endpoint did not answer: Connection refused"},
      {hooks::HookError::status(503), Kind::Status, "the endpoint answered 503"},
      {hooks::HookError::too_long(65'536), Kind::TooLong, "its answer is past 65536 bytes"},
      {hooks::HookError::broke_off("stream truncated"), Kind::BrokeOff,
       "its answer broke off: stream truncated"},
      {hooks::HookError::not_text(), Kind::NotText,
       "its answer is not text: it is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.message);
    // Only the built-in failure wraps a pool error. Every other kind must report none, so a caller
    // can use its presence to tell a failed blocking job from the rest.
    EXPECT_EQ(row.error.pool().has_value(), row.kind == Kind::BuiltinFailed);
  }
}

TEST_F(Hooks, AHandSessionsHooksAreMirroredUnderItsNativeIdAndRefusalsAreLogged) {
  detect::EngineInfo self;
  self.path = fs::canonical("/proc/self/exe");
  auto daemon = made("[]", {self});
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  // Takes the native id so that each step below can be a new session. The steps share one
  // ancestry, and a known id would be found through the binding without asking the cloud.
  auto prompt = [](std::string native) {
    return json::Value{{"session_id", std::move(native)},
                       {"prompt", "hello there"},
                       {"cwd", "/w"},
                       {"hook_event_name", "UserPromptSubmit"}};
  };
  cloud_->make_hand(agt);
  (void)run(daemon->services().answering.answered(called(Moment::Prompt, prompt("native-m")),
                                                  ancestry, daemon->laws()));
  // The mirror files the acts under the engine's own id, with the nativeId: prefix, and not under
  // the agt id the cloud returned.
  auto stored = cloud_->mirrored.acts("nativeId:native-m");
  // Stops the test here if nothing was stored, since the next lines read the first act.
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0]["kind"], "prompt");
  EXPECT_EQ(stored[0]["text"], "hello there");
  // The hand body named the engine, the native id and the folder.
  auto hands = cloud_->mirrored.bodies("hand");
  EXPECT_TRUE(hands.empty()); // the daemon's fake answers hand sessions itself

  // The CLI is already bound to a session from native-m, yet the new native id makes the daemon
  // ask again: a binding answers only for the native id it was made with.
  cloud_->make_hand(std::nullopt, 402);
  (void)run(
      daemon->services().answering.resolve(called(Moment::Prompt, prompt("native-n")), ancestry));
  EXPECT_NE(log().find("no hand session for claude-code native-n: the Corvane cloud stores nothing "
                       "more for this hand session (HTTP 402, refused): free room in Corvane, "
                       "then start the session again"),
            std::string::npos);

  // A 401 does more than a 402: it raises the link's severance and stops the mirror, not just this
  // one session. It comes after the steps that need the mirror working.
  cloud_->make_hand(std::nullopt, 401);
  (void)run(
      daemon->services().answering.resolve(called(Moment::Prompt, prompt("native-o")), ancestry));
  EXPECT_TRUE(daemon->link().severance().raised());
  EXPECT_NE(log().find("mirror stopped: the cloud no longer accepts this machine's credential"),
            std::string::npos);
  EXPECT_NE(log().find("no hand session for claude-code native-o: the cloud no longer accepts "
                       "this machine's credential (HTTP 401): pair the machine again"),
            std::string::npos);
}

TEST_F(Hooks, AHandSessionTheCloudIsSlowToMakeIsNone) {
  detect::EngineInfo self;
  self.path = fs::canonical("/proc/self/exe");
  auto daemon = made("[]", {self});
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  auto payload = bash("echo hi");
  payload["session_id"] = "native-2";
  cloud_->make_hand(agt);
  // The cloud would give a good id, so only the wait can turn this into no session. The delay must
  // stay longer than the daemon's own limit for a hand session, and it makes this test take
  // seconds of real time.
  cloud_->delay_hand(std::chrono::milliseconds(5500));
  EXPECT_EQ(
      run(daemon->services().answering.resolve(called(Moment::BeforeTool, payload), ancestry)),
      std::nullopt);
  EXPECT_NE(log().find("no hand session for claude-code native-2: the Corvane cloud did not "
                       "answer in time"),
            std::string::npos);
}

// Moments that come before something happens (a tool call, a permission, a prompt) are denied when
// time runs out. At a session's start or end, or after a tool, the answer is empty. Turn ends
// depend on the holds left and have a test of their own.
TEST_F(Hooks, EachMomentTakesItsFailSafeWhenItsShortenedDeadlinePasses) {
  detect::EngineInfo self;
  self.path = fs::canonical("/proc/self/exe");
  // A block law on prompts, so a prompt that cannot be judged in time is held back.
  auto daemon =
      made(R"([{"kind":"law","resourceId":"rsc_p","spec":{"events":["prompt"],"message":"m"}}])",
           {self}, [](Moment) { return std::chrono::milliseconds(50); });
  // The cloud is slow to make the hand session, so no answer comes before the deadline.
  cloud_->make_hand(agt);
  // Eight times the 50 ms deadline, so the deadline wins even on a slow machine. The "50ms" in the
  // log check below is the same value and must change with it.
  cloud_->delay_hand(std::chrono::milliseconds(400));
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  const std::string tool_text =
      "Corvane could not check this call against its laws in time, so the tool is denied.";
  struct Case {
    Moment moment;
    HookDecision decision;
    std::optional<std::string> reason;
  };
  // The prompt row is denied because a law in force can block prompts; the tool rows take the same
  // fail-safe text whether the call is before the tool or a permission.
  const Case cases[] = {
      {Moment::BeforeTool, HookDecision::Deny, tool_text},
      {Moment::Permission, HookDecision::Deny, tool_text},
      {Moment::Prompt, HookDecision::Deny,
       "Corvane could not check this prompt against its laws in time, so the prompt is held "
       "back."},
      {Moment::SessionStart, HookDecision::None, std::nullopt},
      {Moment::AfterTool, HookDecision::None, std::nullopt},
      {Moment::SessionEnd, HookDecision::None, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(moment::to_word(c.moment));
    auto payload = bash("echo hi");
    // A new id for each row, slow-0, slow-1 and so on, makes each hook ask the slow cloud again.
    // With one id, a session bound in an earlier row could answer within the deadline.
    payload["session_id"] = fmt::format("slow-{}", n++);
    local::protocol::HookRequest request{c.moment, claude, payload};
    // Goes in through serving.hook because the deadline and the fail-safe are applied there.
    auto got = run(daemon->services().serving.hook(request, ancestry));
    EXPECT_EQ(got.decision, c.decision);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_NE(log().find(fmt::format("a {} hook ran past 50ms", moment::to_word(c.moment))),
              std::string::npos);
  }
}

// The disk work of a tool call (here only the built-in laws' reading) takes microseconds and
// runs where the call is answered, however busy the blocking pool. Once the disk was slow it
// runs as a job on the pool, so a call whose job cannot run yet holds up no other caller on the
// runtime's thread, and answers once its job runs.
TEST_F(Hooks, DiskWorkRunsAtOnceUntilTheDiskWasSlowThenOnThePool) {
  // Both rounds make the same two calls against a fully busy pool; only the note that the disk was
  // slow differs.
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "after a slow read" : "on a disk that answers");
    // With one thread, a single waiting job holds up the whole pool. It is declared before the
    // daemon, so the daemon made on it is let go first.
    asio::thread_pool one(1);
    auto daemon =
        testing::scratch_daemon(scratch_, io_.get_executor(), one, "[]", {}, scratch_ / "user");
    if (slow)
      daemon->services().answering.disk_was_slow();
    std::promise<void> opened;
    // The job waits on this until the test sets the promise, so the test decides exactly how long
    // the pool stays busy.
    auto gate = opened.get_future().share();
    std::promise<void> busy;
    asio::post(one, [&busy, gate] {
      busy.set_value();
      gate.wait();
    });
    // Waits until the job holds the pool's thread. Without this, the daemon's own job could get in
    // first, and the tool call would be answered in the slow round too early.
    busy.get_future().wait();
    std::optional<HookAnswer> tool, after;
    // The lambda is kept in a variable because its coroutines read the captures from it after
    // their first suspension; a temporary one would be gone by then. An optional stays empty until
    // its call is answered.
    auto ask = [&](Moment moment, std::optional<HookAnswer>& into) -> asio::awaitable<void> {
      local::protocol::HookRequest request{moment, claude, bash("cat ~/.codex/auth.json")};
      into = co_await daemon->services().serving.hook(request, {});
    };
    // The tool call is started first on the same thread. If it blocked that thread while waiting
    // for the pool, the after-tool call behind it could never answer.
    asio::co_spawn(io_, ask(Moment::BeforeTool, tool), asio::detached);
    asio::co_spawn(io_, ask(Moment::AfterTool, after), asio::detached);
    io_.restart();
    // One limit for both loops below, so a hang ends in a failed assertion and not in a stuck
    // test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // In the slow round only the after-tool answer is waited for, as the tool's cannot come before
    // the pool is freed. In the fast round both must come while the pool is still held.
    while ((!after || (!slow && !tool)) && std::chrono::steady_clock::now() < until)
      io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->decision, HookDecision::None);
    // The heart of the test: with the pool held, the tool call is answered exactly when the disk
    // was not slow.
    EXPECT_EQ(tool.has_value(), !slow) << "the pool is still busy";
    opened.set_value();
    while (!tool && std::chrono::steady_clock::now() < until)
      io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(tool->decision, HookDecision::Deny);
    EXPECT_EQ(tool->reason, std::string(own::cli_places_message));
    // Must follow opened.set_value(): joining while the job still waits on its gate would never
    // return.
    one.join();
  }
}

// Reads the raw bytes a hook's caller gets, to see both the keep-alive lines and the answer that
// ends them.
TEST_F(Hooks, AnAnswerOnItsWayKeepsItsCallerHearingAndAQuickOneGoesAlone) {
  using namespace std::chrono_literals;
  detect::EngineInfo self;
  self.path = fs::canonical("/proc/self/exe");
  auto daemon = made("[]", {self});
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  cloud_->make_hand(agt);
  struct Row {
    std::string_view name;
    std::chrono::milliseconds period;
    std::optional<std::chrono::milliseconds> hand_delay;
    std::size_t fewest, most; // keep-alive lines before the answer
  };
  // At one line each 100 ms, a wait of 1500 ms gives 15 lines at most; the lower bound of 4 leaves
  // room for a loaded machine. The quick row answers well inside its 1000 ms period, so nothing
  // may come before the answer.
  const Row rows[] = {
      {"quick", 1000ms, std::nullopt, 0, 0},
      {"waiting on the cloud", 100ms, 1500ms, 4, 15},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    daemon->services().serving.alive().every(row.period);
    // Set in each round, with nullopt for no delay, since the fake cloud keeps the last value.
    cloud_->delay_hand(row.hand_delay);
    local::Stream ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    auto payload = bash("echo hi");
    payload["session_id"] = fmt::format("kept-{}", n++);
    local::protocol::Request request{
        local::protocol::HookRequest{Moment::BeforeTool, claude, std::move(payload)}};
    // The dispatch ends before the test reads a byte, so all it writes has to fit in the socket's
    // buffer. Its end of the pair is moved in with the connection.
    auto done = run(daemon->services().serving.dispatch(
        local::Connection(std::move(ours), std::nullopt), std::move(request), ancestry));
    ASSERT_TRUE(done) << done.error().message();
    std::string heard;
    char buffer[4096];
    // Reads to the end of the stream, which comes once the daemon's end is closed. Were that end
    // left open, this loop could not finish.
    for (ssize_t got; (got = ::recv(theirs.native_handle(), buffer, sizeof buffer, 0)) > 0;)
      heard.append(buffer, static_cast<std::size_t>(got));
    std::size_t lines = 0;
    std::string_view rest = heard;
    // Counts keep-alive lines only from the front. Whatever is left must then parse as the answer.
    while (rest.starts_with(local::protocol::alive_line)) {
      rest.remove_prefix(local::protocol::alive_line.size());
      ++lines;
    }
    EXPECT_GE(lines, row.fewest) << heard;
    EXPECT_LE(lines, row.most) << heard;
    auto answer = local::line::parsed<HookAnswer>(rest);
    ASSERT_TRUE(answer) << heard;
    EXPECT_EQ(answer->decision, HookDecision::None);
    if (lines > 0) {
      // A relay that does not know the line reads it as its answer, and cannot.
      local::line::Cut first;
      // Fed the whole stream, the cut still yields only the first line, which is a keep-alive one
      // because some were counted.
      first.took(heard);
      auto line = std::move(first).line();
      ASSERT_TRUE(line);
      EXPECT_FALSE(local::line::parsed<HookAnswer>(*line));
    }
  }
}

TEST_F(Hooks, WarnNotesAreToldOncePerCall) {
  auto daemon = made();
  using guard::laws::LawNote;
  // A log note sits between two warnings, so the told text shows that it is skipped and that the
  // warnings keep their order, with a blank line between them.
  std::vector<LawNote> notes = {{"rsc_w", "w", "Careful.", guard::laws::Enforcement::Warn},
                                {"rsc_l", "l", "Logged.", guard::laws::Enforcement::Log},
                                {"rsc_v", "v", "Mind it.", guard::laws::Enforcement::Warn}};
  auto call = bash("ls");
  // At before-tool all notes pass, and the daemon remembers them for this session and call, so
  // that the permission moment that may follow does not repeat them.
  auto told =
      daemon->services().answering.once_per_call(called(Moment::BeforeTool, call), agt, notes);
  EXPECT_EQ(daemon->services().answering.noted(agt, called(Moment::BeforeTool, call), told),
            "Careful.\n\nMind it.");
  // Each note is mirrored as a law act, the log note too, once the runtime took them in.
  io_.restart();
  // Runs only what is ready and returns without waiting, which is enough for the mirror to take in
  // the notes just posted.
  io_.poll();
  ASSERT_TRUE(daemon->mirror()->taken_in());
  daemon->mirror()->with_lanes([](auto& lanes) {
    const auto& unsent = lanes.at(agt).unsent;
    // A failed assertion here leaves only this lambda, but it still keeps the reads by index below
    // from going past the end.
    ASSERT_EQ(unsent.size(), 3U);
    EXPECT_EQ(unsent[0].act["hook"]["id"], "rsc_w");
    // A warning is mirrored as context given to the model, while the log note further down has the
    // decision "none", because nothing was told.
    EXPECT_EQ(unsent[0].act["hook"]["decision"], "add_context");
    EXPECT_EQ(unsent[0].act["hook"]["handler"], "law");
    EXPECT_EQ(unsent[0].act["text"], "Careful.");
    EXPECT_EQ(unsent[1].act["hook"]["decision"], "none");
  });
  // Same session and same input, already told at before-tool, so nothing is left. This check also
  // uses up the memory, which the next one depends on.
  EXPECT_TRUE(daemon->services()
                  .answering.once_per_call(called(Moment::Permission, call), agt, notes)
                  .empty());
  // Once consumed, the permission moment tells them again; another input is another call.
  EXPECT_EQ(daemon->services()
                .answering.once_per_call(called(Moment::Permission, call), agt, notes)
                .size(),
            3U);
  (void)daemon->services().answering.once_per_call(called(Moment::BeforeTool, call), agt, notes);
  // The call before this one remembered "ls", and the permission is for "ls -a". The input is part
  // of what makes a call the same, so all three notes pass.
  EXPECT_EQ(daemon->services()
                .answering.once_per_call(called(Moment::Permission, bash("ls -a")), agt, notes)
                .size(),
            3U);
  // Without a session or a session id, every note passes.
  EXPECT_EQ(daemon->services()
                .answering.once_per_call(called(Moment::Permission, call), std::nullopt, notes)
                .size(),
            3U);
}

// Asking keeps_going is itself what takes a hold: three calls say yes, and the fourth says no.
TEST_F(Hooks, HoldsAreCappedAtThreePerTurnAndAHandPromptStartsAFreshTurn) {
  auto daemon = made();
  EXPECT_TRUE(daemon->services().answering.keeps_going(agt));
  EXPECT_TRUE(daemon->services().answering.keeps_going(agt));
  EXPECT_TRUE(daemon->services().answering.keeps_going(agt));
  EXPECT_FALSE(daemon->services().answering.keeps_going(agt));
  // Still 3 after four calls, so a refused hold is not counted.
  daemon->with_sessions(
      [&](sessions::Sessions& sessions) { EXPECT_EQ(sessions.turn_ends_of(agt).holds, 3); });
  // A driven session's prompt changes nothing; a hand session's starts the turn afresh.
  EXPECT_TRUE(daemon->services().answering.counted(Moment::Prompt, driven(RunPermission::Ask)));
  EXPECT_FALSE(daemon->services().answering.keeps_going(agt));
  EXPECT_TRUE(daemon->services().answering.counted(Moment::Prompt, hand()));
  EXPECT_TRUE(daemon->services().answering.keeps_going(agt));
  // The result tells whether there was a session to count for, not whether the turn was reset: a
  // driven prompt above also returns true, and the holds stayed used up.
  EXPECT_FALSE(daemon->services().answering.counted(Moment::TurnEnd, std::nullopt));
  EXPECT_TRUE(daemon->services().answering.counted(Moment::TurnEnd, hand()));
}

TEST_F(Hooks, ATurnEndPastItsDeadlineIsHeldOnlyForAFoundSessionWithHoldsLeft) {
  // A block law judged at turn-end lets the fail-safe hold a turn end.
  const json::Value law = json::parse(R"({"kind":"law","resourceId":"rsc_t","spec":{
      "events":["turn-end"],"enforcement":"block","message":"m",
      "rule":{"kind":"evaluator","name":"j","rubric":"r"}}})")
                              .value();
  auto daemon = made(json::compact(json::Value::array({law})));
  // Without a law that can hold back a turn end, the None expected next would pass for the wrong
  // reason.
  ASSERT_TRUE(daemon->laws()->can_hold_back(Moment::TurnEnd));
  const auto me = static_cast<std::uint32_t>(::getpid());
  const Ancestry ancestry = {{"sh", 1}, {"claude", me}};
  // The ancestry names a live process, but no session is bound to it yet, so there is no turn to
  // hold and the agent may stop.
  EXPECT_EQ(
      daemon->services().serving.fail_safe(Moment::TurnEnd, ancestry, *daemon->laws()).decision,
      HookDecision::None);
  // Binds the pid directly, so the fail-safe finds the session without any request to the cloud.
  daemon->with_sessions([&](sessions::Sessions& sessions) { sessions.bind_cli(me, agt); });
  // Each denied turn end uses one of the turn's three holds. The next is let through, which keeps
  // a judge that is always late from holding an agent forever.
  for (int i = 0; i < 3; ++i) {
    auto held = daemon->services().serving.fail_safe(Moment::TurnEnd, ancestry, *daemon->laws());
    EXPECT_EQ(held.decision, HookDecision::Deny);
    EXPECT_EQ(held.reason, "Corvane could not judge this turn against its laws in time: check "
                           "your work against them once more before you stop.");
  }
  EXPECT_EQ(
      daemon->services().serving.fail_safe(Moment::TurnEnd, ancestry, *daemon->laws()).decision,
      HookDecision::None);
}

TEST_F(Hooks, SessionStartAndPromptCarryTheHarnessInstructionsOnly) {
  auto daemon = made();
  auto start = run(daemon->services().answering.answered(
      called(Moment::SessionStart, json::Value::object()), {}, daemon->laws()));
  EXPECT_EQ(start.decision, HookDecision::None);
  EXPECT_EQ(start.context, std::nullopt); // no text, not an empty one
  auto end = run(daemon->services().answering.answered(
      called(Moment::TurnEnd, json::Value::object()), {}, daemon->laws()));
  // Compares the whole answer with a default one, so a stray reason or context would fail here
  // too.
  EXPECT_EQ(end, HookAnswer{});
  // A payload that is not an object reads as one with nothing in it.
  auto odd = run(daemon->services().answering.answered(called(Moment::BeforeTool, json::Value("x")),
                                                       {}, daemon->laws()));
  EXPECT_EQ(odd.decision, HookDecision::None);
}

using corvane::testing::hook_resource;

// The laws in force of a harness of these gates, with grants admitting the ids given.
std::shared_ptr<const InForce> gates(std::vector<json::Value> resources,
                                     std::set<std::string> admitted) {
  // Tests hand the result to answered in place of daemon->laws(), or store it as the laws in force
  // when they go through serving.hook, which takes no laws from its caller.
  return std::make_shared<const InForce>(testing::gates_in_force(std::move(resources), admitted));
}

// Makes a gate that cannot answer deny the call, so that its failure shows in the answer and not
// only in the log.
json::Value blocking_on_failure(json::Value resource) {
  resource["onFailure"] = "block";
  return resource;
}

// Blocks whatever its input is, so the differing outcomes below come from the moment, the
// background flag and the grants.
constexpr const char* code_blocks =
    "export default () => ({decision: 'block', reason: 'the code gate says no'})";

TEST_F(Hooks, HookGatesRunBeforeTheMomentsStep) {
  auto daemon = made();
  // The admitted set holds the ids the grants let run. A gate left out of it is still in the
  // resources, so the row shows that the grants stopped it and not its absence.
  struct Case {
    const char* name;
    std::vector<json::Value> resources;
    std::set<std::string> admitted;
    Moment moment;
    json::Value payload;
    HookAnswer answer;
  };
  // "corvane pair" is one the tool guard denies with its own text; "ls" it lets through.
  const Case cases[] = {
      {"a blocking gate denies before the tool guard",
       {hook_resource("hook_code", Moment::BeforeTool, "source", code_blocks)},
       {"hook_code"},
       Moment::BeforeTool,
       bash("corvane pair"),
       {HookDecision::Deny, "the code gate says no", std::nullopt}},
      {"after the tool a block is context",
       {hook_resource("hook_code", Moment::AfterTool, "source", code_blocks)},
       {"hook_code"},
       Moment::AfterTool,
       bash("ls"),
       {HookDecision::None, std::nullopt, "the code gate says no"}},
      {"a background gate's block changes nothing",
       {hook_resource("hook_code", Moment::BeforeTool, "source", code_blocks, true)},
       {"hook_code"},
       Moment::BeforeTool,
       bash("corvane pair"),
       {HookDecision::Deny, std::string(own::trust_message), std::nullopt}},
      {"a gate the grants do not admit never runs",
       {hook_resource("hook_code", Moment::BeforeTool, "source", code_blocks),
        hook_resource("hook_cmd", Moment::BeforeTool, "command", "exit 0")},
       {},
       Moment::BeforeTool,
       bash("ls"),
       {HookDecision::None, std::nullopt, std::nullopt}},
      {"a command gate fails in the box that refuses every command",
       {blocking_on_failure(hook_resource("hook_cmd", Moment::BeforeTool, "command", "exit 0"))},
       {"hook_cmd"},
       Moment::BeforeTool,
       bash("ls"),
       {HookDecision::Deny,
        "The hook gate hook_cmd: could not answer, and its rule is to block when it fails.",
        std::nullopt}},
  };
  // The tool guard denies "corvane pair" with its own text, so the reason shows who decided: the
  // gate's words when it blocks, the guard's when the gate runs in the background. After a tool
  // there is nothing left to deny, and the gate's reason becomes context. The command "exit 0"
  // would let the call through if it ran, so that row's deny comes from the box refusing it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = run(daemon->services().answering.answered(called(c.moment, c.payload), {},
                                                            gates(c.resources, c.admitted)));
    EXPECT_EQ(answer.decision, c.answer.decision);
    EXPECT_EQ(answer.reason, c.answer.reason);
    EXPECT_EQ(answer.context, c.answer.context);
  }
}

// The gate is admitted and set to block on failure, so not being able to ask the cloud for a
// judgement holds the prompt back. The reason names the gate but not the cause.
TEST_F(Hooks, APromptGateCannotReachTheUnlinkedCloud) {
  auto daemon = made();
  auto laws = gates(
      {blocking_on_failure(hook_resource("hook_judge", Moment::Prompt, "prompt", "Is it kind?"))},
      {"hook_judge"});
  auto answer = run(daemon->services().answering.answered(
      called(Moment::Prompt, json::Value{{"prompt", "hello"}, {"cwd", "/w"}}), {}, laws));
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason,
            "The hook gate hook_judge: could not answer, and its rule is to block when it fails.");
}

TEST_F(Hooks, AHookWhoseAnswerThrowsTakesTheMomentsFailSafe) {
  detect::EngineInfo self;
  self.path = fs::canonical("/proc/self/exe");
  auto daemon = made("[]", {self});
  // A gate asks, so the hand session's call goes to a person through the cloud, whose client
  // throws.
  const char* asks = "export default () => ({hookSpecificOutput: {permissionDecision: 'ask', "
                     "permissionDecisionReason: 'check'}})";
  // Replaces the daemon's laws after it was made, because serving.hook judges by the laws in force
  // and has no argument for them.
  daemon->in_force().store(
      gates({hook_resource("hook_ask", Moment::BeforeTool, "source", asks)}, {"hook_ask"}));
  cloud_->make_hand(agt);
  cloud_->request_throws = true;
  const Ancestry ancestry = {{"sh", 1}, {"claude", static_cast<std::uint32_t>(::getpid())}};
  auto payload = bash("echo hi");
  payload["session_id"] = "native-t";
  // Two rounds show that the throw is contained: the daemon still answers the next hook, and in
  // the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    local::protocol::HookRequest request{Moment::BeforeTool, claude, payload};
    auto got = run(daemon->services().serving.hook(request, ancestry));
    // The caller gets the sentence for a passed deadline although nothing ran late. That the
    // answer threw, and with what, is told by the log line checked below.
    EXPECT_EQ(got.decision, HookDecision::Deny);
    EXPECT_EQ(got.reason,
              "Corvane could not check this call against its laws in time, so the tool is denied.");
  }
  EXPECT_NE(log().find("a before-tool hook failed, so it took the fail-safe of the laws in force: "
                       "the link broke"),
            std::string::npos)
      << log();
}

} // namespace
} // namespace corvane::daemon
