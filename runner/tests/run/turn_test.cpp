// The turn task from admission to the settled checkpoint, with a scripted adapter driving a
// script child, a recording outlet and the real checkpoint store.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "home/home.hpp"
#include "outlet_double.hpp"
#include "package/writes.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
#include "run/turn.hpp"
#include "runner_log.hpp"
#include "sandbox/sandbox.hpp"
#include "scratch.hpp"
#include "trust/grants.hpp"

namespace corvane::run {
namespace {

namespace asio = boost::asio;
using cloud::protocol::RunMode;
using cloud::protocol::RunOrder;
using engine::Engine;

// The log checks below spell this id out in full instead of building it from the constant, so
// changing it here means changing those strings as well.
constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

// A box that is ready and boxes nothing: the test's adapter starts its own script.
class ReadyBox final : public sandbox::Sandbox {
public:
  // The fixture's adapter builds its command with process::async_command and does not ask the box.
  // An adapter that did ask would get this error, so a test that starts going through the box
  // fails with a readable message.
  std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy&, std::string, std::vector<std::string>,
          sandbox::Variables) const override {
    return std::unexpected(sandbox::SandboxError::outside_box("the test boxes nothing"));
  }
  std::optional<std::filesystem::path> runtime() const override { return std::nullopt; }
  // Success here lets a turn pass its sandbox step. ABoxThatIsNotReadyFailsAfterThreeLaps swaps in
  // a NoBox to take the other path.
  std::expected<void, sandbox::SandboxError> ready() const override { return {}; }
};

// Holds what a RunContext needs, with a fake engine behind adapters.claude. Tests change box,
// known, script or the adapters first and then call run, which builds a fresh context from the
// current members. Tests that need the turn lock held, or an io_context of their own, build the
// context themselves.
struct Turns : ::testing::Test {
  corvane::testing::Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  package::Writes writes;
  trust::grants::Grants grants;
  // The io_context outlives the registry: its turn locks' channels live on it.
  asio::io_context io;
  asio::thread_pool pool{2};
  Runs runs;
  testing::Told told;
  std::shared_ptr<const sandbox::Sandbox> box = std::make_shared<ReadyBox>();
  // The native session id the runner already knows for the session. It is empty by default, and
  // AResumeIsReportedBeforeAdmissionEvenWhenRefused sets it to see it reported.
  std::optional<std::string> known;
  // What the adapter saw, and the script it runs; none: it fails before starting anything.
  std::vector<RunOrder> seen;
  // The default script leaves one new file in the order's folder, which gives the checkpoint
  // exactly one change to report, and prints one JSON line for the stream.
  std::optional<std::string> script = R"(echo done > made.txt; echo '{"r":1}')";
  Adapters adapters;

  void SetUp() override {
    std::filesystem::create_directories(home.path());
    std::filesystem::create_directories(scratch / "user");
    std::filesystem::create_directories(scratch / "work");
    places.home = scratch / "user";
    // Just the work folder is granted. The user folder exists too but lies under no root, so a
    // test can use it as a real folder that admission refuses.
    grants.roots.insert(scratch / "work");
    adapters.claude = [this](Turn& turn) -> asio::awaitable<std::expected<void, RunError>> {
      // Recorded before the script is looked at, so seen counts the calls of the adapter,
      // including those that fail. An empty seen proves that the turn ended before it reached its
      // engine.
      seen.push_back(turn.order);
      if (!script)
        co_return std::unexpected(RunError::missing(Engine::ClaudeCode));
      // The turn makes the plan for the child, and child::drive reports through it: the tests see
      // started and ended although this adapter tells the outlet neither.
      auto plan = turn.plan_of("sh", std::nullopt, {}, {});
      auto command = process::async_command("/bin/sh");
      // The script runs in the order's folder, so its relative made.txt lands where the checkpoint
      // looks for changes.
      command.command().args({"-c", *script}).current_dir(turn.order.folder);
      auto exit = co_await child::drive(std::move(command), plan, {});
      if (!exit)
        co_return std::unexpected(std::move(exit.error()));
      // Stopped is tested before success because a child ended by a stop usually exits without
      // success too. With the order reversed, AStopDuringThePreparationEndsTheEngineAtItsStart
      // would see failed in place of stopped.
      auto status = event::Event::status_event(
          Engine::ClaudeCode, event::Source::Stream,
          exit->stopped ? event::Status::Stopped
                        : (exit->success ? event::Status::Done : event::Status::Failed));
      turn.outlet.event(turn.order.session_id, exit->explaining(std::move(status)));
      co_return std::expected<void, RunError>{};
    };
  }
  // Members are destroyed in reverse order, so runs and told, declared after the pool, go before
  // it does. Joining here lets work still on the pool's threads finish while those members exist.
  void TearDown() override { pool.join(); }

  RunOrder order() const {
    RunOrder o;
    o.session_id = std::string(session);
    o.engine = Engine::ClaudeCode;
    o.folder = scratch / "work";
    o.prompt = "make it";
    return o;
  }
  // Drives one turn to its end on the calling thread. The context is a local, which is enough
  // because io.run() returns once no work is left on io. A context that ran out of work stays
  // stopped, so without the restart a second run in the same test would return at once and do
  // nothing.
  void run(RunOrder o) {
    RunContext context{runs,    writes, home, places, grants, box, told, known, pool.get_executor(),
                       adapters};
    asio::co_spawn(io, turn(context, std::move(o)), asio::detached);
    io.run();
    io.restart();
  }
  std::vector<std::string> log() const { return corvane::testing::log_lines(home.path()); }
  // Looks for a part of a line, since timing lines hold durations that change from run to run. The
  // log is read from disk again on each call.
  bool logged(const std::string& text) const {
    for (const auto& line : log())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Flattens the recorded calls into short strings that can be compared as one list. An event
  // becomes its kind and, if it has one, its status, as in "event status done"; other calls keep
  // just their name, as in "started".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& call : told.calls())
      if (call.op == "event")
        out.push_back("event " + call.a + (call.c.empty() ? "" : " " + call.c));
      else
        out.push_back(call.op);
    return out;
  }
};

TEST_F(Turns, ATurnReportsItsPromptAndItsCheckpoint) {
  run(order());
  // The order matters as much as the content: the prompt is told before the process starts, and
  // the checkpoint comes after the final status, once the folder has settled.
  EXPECT_EQ(events(), (std::vector<std::string>{"event prompt", "started", "ended",
                                                "event status done", "event checkpoint"}));
  auto calls = told.calls();
  ASSERT_TRUE(calls.back().event && calls.back().event->checkpoint);
  const auto& act = *calls.back().event->checkpoint;
  EXPECT_EQ(act.turn, 1u);
  ASSERT_EQ(act.changes.size(), 1u);
  // The path is relative to the order's folder, not the absolute scratch path.
  EXPECT_EQ(act.changes[0].path, "made.txt");
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x timing: "));
  EXPECT_TRUE(logged(", admission "));
  EXPECT_TRUE(logged(", spawn ")) << "the child's laps count in the turn's timing";
  EXPECT_EQ(runs.running(), 0u) << "the stop signal is released";
}

TEST_F(Turns, ABoxThatIsNotReadyFailsAfterThreeLaps) {
  box = std::make_shared<sandbox::NoBox>("no runtime here");
  run(order());
  const std::string why = sandbox::SandboxError::outside_box("no runtime here").message();
  // The prompt is told before the box is asked, so a turn that fails there still shows what was
  // ordered. The reason comes in a note, followed by the failed status.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"event prompt", "event note", "event status failed"}));
  EXPECT_EQ(told.calls()[1].b, why);
  EXPECT_TRUE(seen.empty());
  std::string timing;
  // rfind with position 0 is a prefix test, so just lines that begin with this session's timing
  // text count, and the last of them is kept.
  for (const auto& line : log())
    if (line.rfind("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x timing: ", 0) == 0)
      timing = line;
  EXPECT_NE(timing.find(", admission "), std::string::npos) << timing;
  EXPECT_NE(timing.find(", skill rewrite "), std::string::npos) << timing;
  EXPECT_NE(timing.find(", sandbox ready "), std::string::npos) << timing;
  // The line gives the total first and then a comma before each lap, so three commas mean
  // admission, skill rewrite and sandbox ready and nothing after them. A checkpoint lap would make
  // it four.
  EXPECT_EQ(std::count(timing.begin(), timing.end(), ','), 3) << timing;
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x failed: " + why));
}

TEST_F(Turns, ATurnRefusedByItsAdapterKeepsNoCheckpoint) {
  // Without a script the adapter returns the missing-engine error before it starts a process,
  // which is why neither started nor ended appears below.
  script.reset();
  run(order());
  EXPECT_EQ(events(),
            (std::vector<std::string>{"event prompt", "event note", "event status failed"}));
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x failed: claude is not installed on this "
                     "machine"));
  // The next turn is turn 1 again: the refused turn's record was discarded.
  script = R"(echo '{"r":1}')";
  run(order());
  auto calls = told.calls();
  ASSERT_TRUE(calls.back().event && calls.back().event->checkpoint);
  // told keeps the calls of both runs, so the last call belongs to the second. A number of 2 here
  // would mean that the refused turn had used up a number.
  EXPECT_EQ(calls.back().event->checkpoint->turn, 1u);
}

// Draining is noticed when the turn opens its stop signal, which comes after the prompt has been
// told. The log then says refused where a turn that got further says failed, and no timing line is
// written.
TEST_F(Turns, ADrainingRunnerRefusesAtTheStopSignalWithoutTiming) {
  runs.drain();
  run(order());
  EXPECT_EQ(events(),
            (std::vector<std::string>{"event prompt", "event note", "event status failed"}));
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x refused: the Corvane runner is stopping "
                     "and lets its running sessions end first"));
  EXPECT_FALSE(logged("timing"));
}

TEST_F(Turns, AnOrderPastTheSessionsWaitingBoundIsRefusedAndTheOthersRun) {
  // The session's turn is taken while its orders arrive.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // While this coroutine holds the lock, the orders spawned below can do no more than queue.
        // It is released when the coroutine ends, and then they run one after another.
        auto held = co_await runs.turn_lock(std::string(session));
        RunContext context{
            runs, writes, home, places, grants, box, told, known, pool.get_executor(), adapters};
        // The loop runs to the bound inclusive, so one order too many is sent: with 16 places, 17
        // orders arrive and one is refused.
        for (std::size_t i = 0; i <= runs_waiting_per_session; ++i)
          asio::co_spawn(io, turn(context, order()), asio::detached);
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        // Just the refused order has spoken so far. Those still waiting have told nothing, not
        // even their prompt, because that comes after the lock.
        EXPECT_EQ(events(), (std::vector<std::string>{"event note", "event status failed"}));
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x refused: 16 runs of this session "
                     "already wait for their turn"));
  EXPECT_EQ(seen.size(), runs_waiting_per_session);
  // Every place was given back: as many orders may wait again.
  for (std::size_t i = 0; i < runs_waiting_per_session; ++i)
    EXPECT_TRUE(runs.waiting(std::string(session))) << i;
}

TEST_F(Turns, AnOrderThatWaitedIsAdmittedUnderTheGrantsInForceThen) {
  // The order arrives while the folder's root is granted; the root is revoked before its turn.
  auto revoked = std::make_shared<const trust::grants::Grants>();
  // Set by the callback below, it shows when the grants are asked for: still false while the lock
  // is held, true once the order had its turn.
  bool asked = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await runs.turn_lock(std::string(session));
        // The context carries two views of the grants: the fixture's, which still hold the root,
        // and the callback's, which hold none. The adapter would run if the turn judged by the
        // first, so an empty seen proves that the callback's answer decides.
        RunContext context{runs,
                           writes,
                           home,
                           places,
                           grants,
                           box,
                           told,
                           known,
                           pool.get_executor(),
                           adapters,
                           [&] {
                             asked = true;
                             return revoked;
                           }};
        asio::co_spawn(io, turn(context, order()), asio::detached);
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_FALSE(asked) << "the laws are read again only under the lock";
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(seen.empty());
  // There is no prompt event, since admission refuses the order before the turn gets as far as
  // telling it.
  EXPECT_EQ(events(), (std::vector<std::string>{"event note", "event status failed"}));
  EXPECT_TRUE(logged("run refused before it started: the run's folder "));
  EXPECT_FALSE(logged("timing"));
}

TEST_F(Turns, AResumeIsReportedBeforeAdmissionEvenWhenRefused) {
  known = "n-known";
  RunOrder o = order();
  o.mode = RunMode::Resume;
  // This folder exists but is under no granted root, so admission refuses the order for its root
  // alone.
  o.folder = scratch / "user";
  run(o);
  EXPECT_EQ(events(), (std::vector<std::string>{"resumed", "event note", "event status failed"}));
  // The order names no native id of its own, so the one reported is the id the runner already
  // knew.
  EXPECT_EQ(told.calls()[0].b, "n-known");
  EXPECT_TRUE(logged("run refused before it started: the run's folder "));
  EXPECT_FALSE(logged("timing"));

  // Everything but the session id is in order here, so the id alone makes the difference. The
  // count stays at the three calls of the run before.
  RunOrder nobody = order();
  nobody.session_id = "nobody";
  run(nobody);
  EXPECT_EQ(told.calls().size(), 3u) << "a session of another shape is only logged";
}

TEST_F(Turns, AStopDuringThePreparationEndsTheEngineAtItsStart) {
  // exec replaces the shell, so the sleep is the very process the turn started and no grandchild
  // can outlive a stop. Its 20 seconds are well above the 10 allowed below, so finishing in time
  // proves that the stop ended it.
  script = "exec sleep 20";
  adapters.codex = adapters.claude;
  RunOrder o = order();
  // The stop arrives while the turn waits for its lock; the engine sees it at its first wait.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await runs.turn_lock(std::string(session));
        RunContext context{
            runs, writes, home, places, grants, box, told, known, pool.get_executor(), adapters};
        asio::co_spawn(io, turn(context, o), asio::detached);
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      },
      asio::detached);
  // Once the turn opened its signal, stop it.
  std::function<void()> poll;
  asio::steady_timer poller(io);
  poll = [&] {
    // stop returns false while the session has no open signal, so asking again each millisecond
    // catches the moment the turn opens one. After a true answer the timer is not armed again,
    // which lets io run out of work.
    if (runs.stop(std::string(session)))
      return;
    poller.expires_after(std::chrono::milliseconds(1));
    poller.async_wait([&](boost::system::error_code) { poll(); });
  };
  poll();
  const auto began = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  auto ops = events();
  ASSERT_FALSE(ops.empty());
  // The test looks for the status anywhere in the list and leaves open which other events a
  // stopped turn tells.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "event status stopped"), ops.end());
  EXPECT_TRUE(logged("run agt_01hz3k4m5n6p7q8r9s0t1v2w3x: stop asked"));
}

TEST_F(Turns, TheEngineSeesTheRecordBeforeTheMessage) {
  RunOrder o = order();
  o.record = "earlier";
  run(o);
  ASSERT_EQ(seen.size(), 1u);
  // The adapter gets one text with the record first and the ordered message last, and the record
  // field is empty, so an engine cannot be given the record twice.
  EXPECT_EQ(seen[0].prompt, "earlier\n\nThe user's message now:\n\nmake it");
  EXPECT_FALSE(seen[0].record);
  EXPECT_EQ(told.calls()[0].b, "make it") << "the prompt event carries the prompt as ordered";
}

TEST_F(Turns, ASummaryTurnIsAdmittedOnceRecordedQuietlyAndGivesItsAnswer) {
  // Replaces the script adapter with one that starts no process and says one reply. The reply is
  // all a summary turn needs, since its text becomes the answer.
  adapters.claude = [this](Turn& turn) -> asio::awaitable<std::expected<void, RunError>> {
    seen.push_back(turn.order);
    EXPECT_EQ(runs.running(), 1u) << "the summary turn is the session's running turn";
    turn.outlet.event(
        turn.order.session_id,
        event::Event::make(event::Kind::Reply, Engine::ClaudeCode, event::Source::Stream)
            .with_text("what was done"));
    co_return std::expected<void, RunError>{};
  };
  RunContext context{runs,    writes, home, places, grants, box, told, known, pool.get_executor(),
                     adapters};
  SummaryOrder summary{std::string(session), Engine::ClaudeCode, scratch / "work", "Summarise",
                       "3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00"};
  // The future carries the turn's result out of the coroutine. io.run() completes the turn on this
  // thread, so get() below finds the result ready; calling get() first would wait forever.
  auto answered = asio::co_spawn(io, summary_turn(context, summary), asio::use_future);
  io.run();
  io.restart();
  auto got = answered.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "what was done");
  ASSERT_EQ(seen.size(), 1u);
  // A summary is asked of the session that already exists, so the order built from it resumes the
  // given native id, under the permission mode that asks.
  EXPECT_EQ(seen[0].mode, RunMode::Resume);
  EXPECT_EQ(seen[0].native_id, "3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00");
  EXPECT_EQ(seen[0].permission_mode, cloud::protocol::RunPermission::Ask);
  EXPECT_EQ(seen[0].prompt, "Summarise");
  EXPECT_TRUE(told.calls().empty()) << "a quiet turn forwards nothing the cloud would see";
  EXPECT_EQ(runs.running(), 0u);

  std::filesystem::create_directories(scratch / "elsewhere");
  // The new folder exists, so the refusal comes from the missing root and not from a missing
  // folder.
  summary.folder = scratch / "elsewhere";
  auto refused = asio::co_spawn(io, summary_turn(context, summary), asio::use_future);
  io.run();
  io.restart();
  auto failure = refused.get();
  ASSERT_FALSE(failure);
  EXPECT_NE(failure.error().find("is under no root"), std::string::npos) << failure.error();
  EXPECT_EQ(seen.size(), 1u) << "a refused summary turn runs no engine";
}

TEST_F(Turns, ADroppedTurnLeavesNoSignalAndNoProcess) {
  script = "exec sleep 30";
  std::optional<std::uint32_t> pid;
  {
    // The turn runs on a context of its own so that the block can destroy it halfway. Destroying
    // an io_context destroys the coroutines suspended on it, and the turn's locals must then
    // release the signal and end the child.
    asio::io_context local;
    RunContext context{runs,    writes, home, places, grants, box, told, known, pool.get_executor(),
                       adapters};
    asio::co_spawn(local, turn(context, order()), asio::detached);
    // Runs the turn in slices of 20 ms until the started call gives the pid, for at most 200
    // slices, about 4 seconds.
    for (int n = 0; n < 200 && !pid; ++n) {
      local.run_for(std::chrono::milliseconds(20));
      for (const auto& call : told.calls())
        if (call.op == "started")
          pid = static_cast<std::uint32_t>(std::stoul(call.a));
    }
    ASSERT_TRUE(pid);
    EXPECT_EQ(runs.running(), 1u);
  } // the runtime goes, and the turn's task with it
  EXPECT_EQ(runs.running(), 0u);
  // Signal 0 sends nothing and just asks whether the process exists. A child that has died but was
  // not reaped still exists for kill, so ESRCH also proves that it was reaped. That may take a
  // moment after the drop, hence the wait of up to 5 seconds.
  EXPECT_TRUE(corvane::testing::eventually(
      [&] { return ::kill(static_cast<pid_t>(*pid), 0) == -1 && errno == ESRCH; },
      std::chrono::seconds(5)));
}

} // namespace
} // namespace corvane::run
