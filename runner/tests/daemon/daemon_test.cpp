// The daemon's shared state on its own: the hook deadlines and fail-safes, the stop notice and
// the owner's stop, and the sandbox runtime the command line chooses.

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cli/daemon.hpp"
#include "daemon/daemon.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon {
namespace {

using local::protocol::HookDecision;
using moment::Moment;
using namespace std::chrono_literals;

class State : public ::testing::Test {
protected:
  // A daemon record over a scratch home whose harness holds `resources`.
  std::shared_ptr<Daemon> made(const std::string& resources = "[]") {
    return testing::scratch_daemon(scratch_, io_.get_executor(), pool_, resources);
  }
  std::string log() const {
    std::ifstream in(scratch_ / "home/runner.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
};

TEST_F(State, EachMomentHasItsDeadlineAndFailSafe) {
  // A block law on prompts: such a harness holds a prompt back when it cannot be judged.
  auto held =
      made(R"([{"kind":"law","resourceId":"rsc_p","spec":{"events":["prompt"],"message":"m"}}])");
  auto open = made();
  struct Case {
    Moment moment;
    std::chrono::nanoseconds deadline;
    std::string_view shown;
    HookDecision held_back, open_decision;
  };
  const Case cases[] = {
      {Moment::SessionStart, 14s, "14s", HookDecision::None, HookDecision::None},
      {Moment::Prompt, 29s, "29s", HookDecision::Deny, HookDecision::None},
      {Moment::BeforeTool, 7239s, "7239s", HookDecision::Deny, HookDecision::Deny},
      {Moment::AfterTool, 14s, "14s", HookDecision::None, HookDecision::None},
      {Moment::Permission, 7239s, "7239s", HookDecision::Deny, HookDecision::Deny},
      // No session is tracked, so no turn is found to hold back.
      {Moment::TurnEnd, 79s, "79s", HookDecision::None, HookDecision::None},
      {Moment::SessionEnd, 800ms, "800ms", HookDecision::None, HookDecision::None},
      {Moment::Other, 14s, "14s", HookDecision::None, HookDecision::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(moment::to_word(c.moment));
    EXPECT_EQ(hook_deadline(c.moment), c.deadline);
    EXPECT_EQ(held->past_the_deadline(c.moment, {}, *held->laws()).decision, c.held_back);
    EXPECT_EQ(open->fail_safe(c.moment, {}, *open->laws()).decision, c.open_decision);
    EXPECT_NE(log().find(fmt::format("a {} hook ran past {}, so it took the fail-safe of the "
                                     "laws in force",
                                     moment::to_word(c.moment), c.shown)),
              std::string::npos);
  }
  EXPECT_EQ(held->fail_safe(Moment::Prompt, {}, *held->laws()).reason,
            "Corvane could not check this prompt against its laws in time, so the prompt is held "
            "back.");
}

TEST_F(State, AStopSignalledBeforeAnyWaitIsKeptOnce) {
  auto daemon = made();
  daemon->signal_stop();
  daemon->signal_stop();
  EXPECT_TRUE(daemon->stop_notice.try_receive([](boost::system::error_code) {}));
  EXPECT_FALSE(daemon->stop_notice.try_receive([](boost::system::error_code) {}));
}

TEST_F(State, TheStopWithNoTurnStillStopsTheWrites) {
  auto daemon = made();
  daemon->stop();
  EXPECT_TRUE(daemon->writes.stopping());
  EXPECT_NE(log().find("stopping: asked by this machine's owner"), std::string::npos);
  EXPECT_NE(log().find("stopping: 0 running turns told to stop"), std::string::npos);
}

TEST_F(State, CallersAreIdentifiedByTheirAncestry) {
  auto daemon = made();
  auto held_of = [&](std::optional<pid_t> pid) {
    auto future = asio::co_spawn(io_, daemon->held(pid), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  };
  auto [own, ancestry] = held_of(::getpid());
  EXPECT_EQ(own.form, Holder::Form::Alive);
  ASSERT_FALSE(ancestry.empty());
  EXPECT_EQ(ancestry.front().pid, static_cast<std::uint32_t>(::getppid()));

  // A caller gone before the liveness test, and one the system gave no pid for.
  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (auto pid : {std::optional<pid_t>(gone), std::optional<pid_t>()}) {
    auto [holder, none] = held_of(pid);
    EXPECT_EQ(holder.form, Holder::Form::Unplaced);
    EXPECT_TRUE(none.empty());
  }
}

TEST(DaemonRuntime, TheFlagComesBeforeTheVariable) {
  EXPECT_EQ(cli::daemon_runtime(std::filesystem::path("/flag/srt"), "/variable/srt"),
            std::filesystem::path("/flag/srt"));
  EXPECT_EQ(cli::daemon_runtime(std::nullopt, "/variable/srt"),
            std::filesystem::path("/variable/srt"));
  EXPECT_EQ(cli::daemon_runtime(std::nullopt, std::nullopt), std::nullopt);
}

} // namespace
} // namespace corvane::daemon
