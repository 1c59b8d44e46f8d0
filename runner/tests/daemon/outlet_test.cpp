// The daemon's outlet of driven turns, over a test mirror and the daemon's own link, and the
// run order's road through the frame router.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/outlet.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"
#include "trust/grants.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;
using namespace std::chrono_literals;
using engine::Engine;

// The well-formed session id shared by the tests below. Orders that name "nobody" instead are
// refused with a log line alone, while a refusal for this id also reaches the mirror.
constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

// Stands in for the mirror of turns and records what the outlet hands it, in order of arrival. The
// order tests run the io context on a second thread, so writes take the lock; the tests read the
// vectors directly only once that thread is joined, or when they never started one.
class TestMirror final : public outlet::Mirroring {
public:
  void act(const std::string& s, event::Event e) override {
    std::lock_guard hold(mutex_);
    acts.emplace_back(s, std::move(e));
  }
  // Keeps the text alone; the kind and the engine of the delta are dropped.
  void delta(const std::string& s, event::Delta d) override {
    std::lock_guard hold(mutex_);
    deltas.emplace_back(s, d.text);
  }
  void attach(const std::string& s, const std::string& native, outlet::Binding binding,
              const std::string& from) override {
    std::lock_guard hold(mutex_);
    attached.push_back({s, native, binding, from});
  }
  // One attach call. For a carried binding, from is the engine's earlier id and native the one
  // that replaces it, as in "n1" to "n2" below.
  struct Attached {
    std::string session, native;
    outlet::Binding binding;
    std::string from;
  };
  // The count to poll while the runner thread may still be adding acts; reading acts.size()
  // directly would then be a data race.
  [[nodiscard]] std::size_t act_count() {
    std::lock_guard hold(mutex_);
    return acts.size();
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, event::Event>> acts;
  std::vector<std::pair<std::string, std::string>> deltas;
  std::vector<Attached> attached;
};

// A daemon over a scratch home, with the test mirror in place of its own. Members are destroyed in
// reverse order, so the fixture lets go of the daemon before the mirror, the pool, the io context
// and the scratch folder it was built on.
struct Outlet : ::testing::Test {
  corvane::testing::Scratch scratch;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<TestMirror> mirror = std::make_shared<TestMirror>();
  std::shared_ptr<Daemon> daemon;

  void SetUp() override {
    Seams seams;
    // The mirror must be in the seams before the daemon is built, because they are moved into that
    // call. The "[]" there is an empty list of laws, the argument the last test fills with a
    // turn-end law.
    seams.turn_mirror = mirror;
    daemon = corvane::testing::scratch_daemon(scratch, io.get_executor(), pool, "[]", {}, {},
                                              std::move(seams));
  }
  // Waits for work still on the pool threads while the fixture's members exist.
  void TearDown() override { pool.join(); }
  // Reads the log anew at each call and matches a part of a line, so a prefix or a timestamp does
  // not matter.
  [[nodiscard]] bool logged(const std::string& text) const {
    for (const auto& line : corvane::testing::log_lines(daemon->home().path()))
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
};

TEST_F(Outlet, CheckpointEventsTakeTheLinkAndTheRestTheMirror) {
  auto receiver = daemon->link().receiver();
  ASSERT_TRUE(receiver);
  auto& outlet = daemon->services().orders.outlet();
  event::CheckpointAct act;
  act.turn = 3;
  outlet.event(std::string(session),
               event::Event::make(event::Kind::Checkpoint, Engine::Codex, event::Source::Stream)
                   .with_checkpoint(act));
  outlet.event(
      std::string(session),
      event::Event::make(event::Kind::Reply, Engine::Codex, event::Source::Stream).with_text("hi"));
  outlet.delta(std::string(session),
               event::Delta::make(event::DeltaKind::ReplyDelta, Engine::Codex, {}, "h"));
  // Three calls went in: the reply is the one act and "h" the one delta, which leaves the
  // checkpoint for the link.
  ASSERT_EQ(mirror->acts.size(), 1u);
  EXPECT_EQ(mirror->acts[0].second.kind, event::Kind::Reply);
  ASSERT_EQ(mirror->deltas.size(), 1u);
  auto sent = receiver->ready();
  ASSERT_TRUE(sent) << "the checkpoint event went over the link";
  // The second take finds nothing, so neither the reply nor the delta went over the link as well.
  EXPECT_FALSE(receiver->ready());
}

TEST_F(Outlet, BindingsRememberTheSessionAndAttachTheLane) {
  auto& outlet = daemon->services().orders.outlet();
  const std::string s(session);
  outlet.native(s, Engine::ClaudeCode, "n1");
  outlet.resumed(s, Engine::ClaudeCode, "n1");
  // Carrying replaces the remembered id: the table answers "n2" afterwards, no longer the "n1" of
  // the two calls before.
  outlet.carried(s, Engine::ClaudeCode, "n1", "n2");
  ASSERT_EQ(mirror->attached.size(), 3u);
  EXPECT_EQ(mirror->attached[0].binding, outlet::Binding::Native);
  EXPECT_EQ(mirror->attached[1].binding, outlet::Binding::Resumed);
  EXPECT_EQ(mirror->attached[2].binding, outlet::Binding::Carried);
  EXPECT_EQ(mirror->attached[2].from, "n1");
  EXPECT_EQ(mirror->attached[2].native, "n2");
  auto known = daemon->with_sessions([&](sessions::Sessions& t) { return t.native_of(s); });
  EXPECT_EQ(known, "n2");
}

TEST_F(Outlet, StartedBindsTheProcessAndSilentTellsWhetherItWasHeard) {
  auto& outlet = daemon->services().orders.outlet();
  const std::string s(session);
  const std::uint32_t pid = 4'000'001;
  outlet.started(s, pid, scratch.path(), run::RunPermission::AcceptEdits);
  // The process is bound but no hook has been heard from it yet, so it counts as silent.
  EXPECT_TRUE(outlet.silent(s, pid));
  daemon->with_sessions([&](sessions::Sessions& t) {
    EXPECT_TRUE(t.is_driven(s));
    EXPECT_EQ(t.permission_of(s), sessions::RunPermission::AcceptEdits);
    // The hook guard's shell, under the engine's box launcher.
    const std::vector<process::Ancestor> ancestry{{"sh", pid + 1, 0}, {"srt", pid, 0}};
    // The driven pid is the second ancestor here, behind a shell with pid 4000002. The turn counts
    // as heard only if the whole chain is searched, not just its nearest process.
    t.heard_from(ancestry, true);
  });
  EXPECT_FALSE(outlet.silent(s, pid));
  outlet.ended(s, pid);
  EXPECT_TRUE(mirror->acts.empty()) << "no turn-end law is in force";
}

TEST_F(Outlet, RatedKeepsTheNewestWindowsOfSixteenFolders) {
  auto& outlet = daemon->services().orders.outlet();
  wire::Windows both{wire::RateWindow{10, std::nullopt}, wire::RateWindow{20, std::nullopt}};
  for (int n = 0; n < 16; ++n)
    outlet.rated(scratch / std::to_string(n), both);
  // Folder 0 is rated again with a five-hour window only. The order becomes 1 to 15, then 0, whose
  // windows are now 50 and the earlier 20.
  outlet.rated(scratch / "0", wire::Windows{wire::RateWindow{50, std::nullopt}, std::nullopt});
  auto rated = outlet.windows();
  ASSERT_EQ(rated.size(), 16u);
  EXPECT_EQ(rated.back().first, scratch / "0") << "a rated folder moves to the end";
  EXPECT_EQ(rated.back().second.five_hour->used_percent, 50);
  EXPECT_EQ(rated.back().second.weekly->used_percent, 20) << "a window left out is kept";
  // A seventeenth folder pushes out the front one. That is folder 1, since folder 0 moved to the
  // end, so folder 2 is now first.
  outlet.rated(scratch / "16", both);
  rated = outlet.windows();
  ASSERT_EQ(rated.size(), 16u);
  EXPECT_EQ(rated.front().first, scratch / "2") << "the least recently rated folder went";
}

TEST_F(Outlet, RunOrdersAreRoutedToTheirTurnAndStopsToTheirSignal) {
  std::thread runner([&] {
    // The guard keeps run_for from returning while no work is queued yet; without it the thread
    // could end before the first frame is posted. The three seconds bound the test if nothing
    // arrives.
    auto guard = asio::make_work_guard(io);
    io.run_for(3s);
  });
  wire::RunOrder bad;
  bad.session_id = "nobody";
  bad.folder = scratch.path();
  bad.prompt = "p";
  daemon->services().orders.on_frame(wire::Incoming{wire::Incoming::Run{bad}});
  // Copies the folder and prompt but names a valid session, so the refusal comes from the folder,
  // which no grant covers. The tool setting and native id are there to show later that a refused
  // order leaves neither in the session table.
  wire::RunOrder unrooted = bad;
  unrooted.session_id = std::string(session);
  unrooted.tools = {{"web_search", harness::Permission::Off}};
  unrooted.mode = wire::RunMode::Resume;
  unrooted.native_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  daemon->services().orders.on_frame(wire::Incoming{wire::Incoming::Run{unrooted}});
  daemon->services().orders.on_frame(wire::Incoming{wire::Incoming::Stop{std::string(session)}});
  EXPECT_TRUE(corvane::testing::eventually([&] { return mirror->act_count() >= 2; }, 3s));
  // Stopping ends run_for early, and the join makes it sound to read the mirror without its lock
  // from here on.
  io.stop();
  runner.join();
  EXPECT_TRUE(logged("run refused before it started: the run names no Corvane session of the "
                     "contract's shape"));
  EXPECT_TRUE(logged("stop agt_01hz3k4m5n6p7q8r9s0t1v2w3x: nothing running"));
  ASSERT_EQ(mirror->acts.size(), 2u) << "only the public session's refusal is reported";
  EXPECT_EQ(mirror->acts[0].second.kind, event::Kind::Note);
  EXPECT_EQ(mirror->acts[1].second.status, event::Status::Failed);
  EXPECT_NE(mirror->acts[1].second.text->find("is under no root"), std::string::npos);
  // The refused order's lane was bound, so its refusal reached the session, but it left the
  // session table as it was: a later turn of the session runs without its settings.
  ASSERT_EQ(mirror->attached.size(), 1u);
  EXPECT_EQ(mirror->attached[0].native, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Starts a later turn of the same session by hand, so that the table is asked about a live turn
  // when its tools and native id are read.
  daemon->services().orders.outlet().started(std::string(session), 4'000'003, scratch.path(),
                                             run::RunPermission::Ask);
  auto [tools, known] = daemon->with_sessions([&](sessions::Sessions& t) {
    return std::pair{t.tools_of(std::string(session)), t.native_of(std::string(session))};
  });
  EXPECT_FALSE(tools.entries().contains("web_search"))
      << "a refused order's tool settings are not recorded";
  EXPECT_FALSE(known) << "nor the engine session it would have resumed";
}

TEST_F(Outlet, AnOrderThatWaitedForItsTurnMeetsTheGrantsInForceThen) {
  // The order's folder is a granted root when it arrives, and no longer once its turn comes.
  auto rooted = std::make_shared<trust::grants::Grants>();
  rooted->roots.insert(scratch.path());
  // Swaps in a copy of the laws that carries these grants. The same store further down swaps the
  // root out again.
  daemon->in_force().store(
      std::make_shared<const in_force::InForce>(daemon->laws()->granted(rooted)));
  wire::RunOrder order;
  order.session_id = std::string(session);
  order.folder = scratch.path();
  order.prompt = "p";
  // The coroutine is only queued here and runs once the runner thread drives io. It refers to
  // locals of this test, so that thread is joined before they go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // While held lives, the order sent next has to wait for the session's turn. It is released
        // when the coroutine ends, after the grants have been replaced.
        auto held = co_await daemon->runs().turn_lock(std::string(session));
        daemon->services().orders.on_frame(wire::Incoming{wire::Incoming::Run{order}});
        asio::steady_timer pause(io, 200ms);
        // Awaiting the timer gives the io thread back, so the order can run up to the lock. A
        // blocking sleep would stall the one thread that has to carry it there.
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(mirror->act_count(), 0u) << "the order was admitted on arrival";
        // Empty grants: the folder is under no root from here on.
        auto revoked = std::make_shared<const trust::grants::Grants>();
        daemon->in_force().store(
            std::make_shared<const in_force::InForce>(daemon->laws()->granted(revoked)));
      },
      asio::detached);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(3s);
  });
  EXPECT_TRUE(corvane::testing::eventually([&] { return mirror->act_count() >= 2; }, 3s));
  io.stop();
  runner.join();
  ASSERT_EQ(mirror->acts.size(), 2u);
  EXPECT_EQ(mirror->acts[1].second.status, event::Status::Failed);
  // This text proves when the check was made: on arrival the folder was still a root, so only the
  // later grants can give this answer.
  EXPECT_NE(mirror->acts[1].second.text->find("is under no root"), std::string::npos)
      << *mirror->acts[1].second.text;
}

TEST_F(Outlet, RewindOrdersAreRoutedToTheirTask) {
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    io.run_for(3s);
  });
  daemon->services().orders.on_frame(
      wire::Incoming{wire::Incoming::Rewind{{"nobody", 1, event::Restore::Code}}});
  // The same rewind for a valid session. It fails too, but its failure comes back as a note on the
  // session, where the one before leaves just a log line.
  daemon->services().orders.on_frame(
      wire::Incoming{wire::Incoming::Rewind{{std::string(session), 1, event::Restore::Code}}});
  EXPECT_TRUE(corvane::testing::eventually([&] { return mirror->act_count() >= 1; }, 3s));
  io.stop();
  runner.join();
  EXPECT_TRUE(logged("rewind refused: it names no Corvane session"));
  // This line would mean that the router had no road for the frame.
  EXPECT_FALSE(logged("cloud order rewind not carried"));
  ASSERT_EQ(mirror->acts.size(), 1u) << "only the public session's failure is reported";
  EXPECT_EQ(mirror->acts[0].first, session);
  EXPECT_EQ(mirror->acts[0].second.kind, event::Kind::Note);
  EXPECT_EQ(mirror->acts[0].second.engine, Engine::Corvane);
}

// Built without the fixture because the daemon needs a law on turn-end from the start; with no
// such law, ending a turn records nothing.
TEST(OutletEnded, AnUnnamedSessionsBlockingLawsAreLoggedOnce) {
  corvane::testing::Scratch scratch;
  asio::io_context io;
  asio::thread_pool pool{1};
  const std::string law = R"([{"kind":"law","resourceId":"rsc_end","spec":{"events":["turn-end"],)"
                          R"("rule":{"kind":"evaluator"}}}])";
  auto daemon = corvane::testing::scratch_daemon(scratch, io.get_executor(), pool, law);
  const std::string unheard = "the turn of agt_01hz3k4m5n6p7q8r9s0t1v2w3x ended unheard before "
                              "its engine named it, so its laws could not be recorded as not met";
  // Counts lines equal to the whole message, so a second copy or a changed wording fails the test,
  // which a search for a part would miss.
  auto count = [&] {
    int n = 0;
    for (const auto& line : corvane::testing::log_lines(daemon->home().path()))
      n += line == unheard ? 1 : 0;
    return n;
  };
  auto& outlet = daemon->services().orders.outlet();
  outlet.started(std::string(session), 4'000'010, scratch.path(), run::RunPermission::Ask);
  // No hook was heard and no native id was bound between start and end, which are the two
  // conditions the message names.
  outlet.ended(std::string(session), 4'000'010);
  EXPECT_EQ(count(), 1);
  outlet.ended(std::string(session), 4'000'010);
  EXPECT_EQ(count(), 1) << "a closed turn records nothing more";

  // A turn whose turn-end hook already settled its end records nothing.
  const std::string other = "agt_01hz3k4m5n6p7q8r9s0t1v2w3y";
  outlet.started(other, 4'000'011, scratch.path(), run::RunPermission::Ask);
  // The same steps as for the first session except for this flag, so the missing log line below
  // can only be due to it.
  daemon->with_sessions([&](sessions::Sessions& t) { t.turn_ends_of(other).closed = true; });
  outlet.ended(other, 4'000'011);
  for (const auto& line : corvane::testing::log_lines(daemon->home().path()))
    EXPECT_EQ(line.find("agt_01hz3k4m5n6p7q8r9s0t1v2w3y ended unheard"), std::string::npos);
  pool.join();
}

} // namespace
} // namespace corvane::daemon
