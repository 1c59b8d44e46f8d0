// The daemon's shared state on its own: the hook deadlines and fail-safes, the stop notice and
// the owner's stop, callers ruling while the laws in force are swapped, and the sandbox runtime
// the command line chooses.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "caller_tree.hpp"
#include "cli/daemon.hpp"
#include "daemon/daemon.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "law_resource.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

using guard::laws::Ruling;
using local::protocol::HookDecision;
using moment::Moment;
using namespace std::chrono_literals;

// A block law on `rm` at before-tool whose id and message both carry `generation`.
json::Value rm_law(int generation) {
  return testing::law_resource(fmt::format("rsc_{}", generation), fmt::format("No {}.", generation),
                               testing::rm_denylist());
}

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
  // Codex cuts an Interrupt hook short, so the daemon answers it well inside that; the same event
  // name from another engine keeps its moment's deadline.
  const json::Value interrupt{{"hook_event_name", "Interrupt"}};
  EXPECT_EQ(hook_deadline({Moment::Other, engine::Engine::Codex, interrupt}), 800ms);
  EXPECT_EQ(hook_deadline({Moment::Other, engine::Engine::ClaudeCode, interrupt}), 14s);
  EXPECT_EQ(hook_deadline({Moment::Other, engine::Engine::Codex, json::Value{}}), 14s);
  for (const auto& c : cases) {
    SCOPED_TRACE(moment::to_word(c.moment));
    EXPECT_EQ(hook_deadline(c.moment), c.deadline);
    EXPECT_EQ(held->services()
                  .serving.past_the_deadline(c.moment, c.deadline, {}, *held->laws())
                  .decision,
              c.held_back);
    EXPECT_EQ(open->services().serving.fail_safe(c.moment, {}, *open->laws()).decision,
              c.open_decision);
    EXPECT_NE(log().find(fmt::format("a {} hook ran past {}, so it took the fail-safe of the "
                                     "laws in force",
                                     moment::to_word(c.moment), c.shown)),
              std::string::npos);
  }
  EXPECT_EQ(held->services().serving.fail_safe(Moment::Prompt, {}, *held->laws()).reason,
            "Corvane could not check this prompt against its laws in time, so the prompt is held "
            "back.");
}

TEST_F(State, AStopSignalledBeforeAnyWaitIsKeptOnce) {
  auto daemon = made();
  daemon->signal_stop();
  daemon->signal_stop();
  EXPECT_TRUE(daemon->stop_notice().try_receive([](boost::system::error_code) {}));
  EXPECT_FALSE(daemon->stop_notice().try_receive([](boost::system::error_code) {}));
}

TEST_F(State, TheStopWithNoTurnStillStopsTheWrites) {
  auto daemon = made();
  daemon->stop();
  EXPECT_TRUE(daemon->writes().stopping());
  EXPECT_NE(log().find("stopping: asked by this machine's owner"), std::string::npos);
  EXPECT_NE(log().find("stopping: 0 running turns told to stop"), std::string::npos);
}

// Sixteen callers rule through the laws in force while another thread swaps them every 20 ms:
// half judge a call with the value they took, half answer whole hooks. Each value is whole
// (its harness, its laws and the law thread's ruling name one generation) and no caller ever
// sees an older one after a newer. Run under ThreadSanitizer in CI; CORVANE_LONG_TESTS=1 runs it
// for a minute.
TEST_F(State, CallersRulingWhileTheLawsInForceAreSwappedSeeWholeValues) {
  const bool long_run = std::getenv("CORVANE_LONG_TESTS") != nullptr;
  const auto span = long_run ? 60s : 2s;
  const auto& started = guard::laws::evaluator::shared();
  ASSERT_TRUE(started) << started.error().message();
  auto daemon = made(json::compact(json::Value::array({rm_law(0)})));
  const json::Value call = {
      {"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf build"}}}, {"cwd", "/w"}};

  std::atomic<int> published = 0;
  std::atomic<bool> done = false;
  std::atomic<long> wrong = 0;
  std::vector<long> ruled(16, 0);
  std::mutex first_wrong_lock;
  std::string first_wrong;
  auto fault = [&](std::string what) {
    ++wrong;
    std::lock_guard hold(first_wrong_lock);
    if (first_wrong.empty())
      first_wrong = std::move(what);
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i, whole_hooks = i % 2 == 1] {
      asio::io_context io;
      auto run = [&io](auto work) {
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        io.run();
        return future.get();
      };
      int last = 0;
      while (!done.load()) {
        int generation = -1;
        if (whole_hooks) {
          local::protocol::HookRequest request{Moment::BeforeTool, engine::Engine::ClaudeCode,
                                               call};
          auto answer = run(daemon->services().serving.hook(request, {}));
          const std::string reason = answer.reason.value_or("");
          if (answer.decision != HookDecision::Deny ||
              std::sscanf(reason.c_str(), "No %d.", &generation) != 1)
            fault("hook: " + reason);
        } else {
          auto value = daemon->laws();
          const auto& law = value->spec_laws()->front();
          generation = std::atoi(law.resource_id.c_str() + 4);
          const std::string message = fmt::format("No {}.", generation);
          if (law.spec.at("message") != message ||
              value->harness().resources().front().at("resourceId") != law.resource_id)
            fault("a value mixes generations: " + law.resource_id);
          guard::laws::LawCalls calls;
          calls.calls.push_back(
              {std::nullopt, std::nullopt, "rm -rf build", "Bash", engine::ToolKind::Run});
          auto rulings = run(value->ruled_by(started, calls, false, Moment::BeforeTool));
          if (rulings.a != Ruling::deny(law.resource_id, message))
            fault(
                fmt::format("{} ruled {}: {}", law.resource_id, rulings.a.law, rulings.a.message));
        }
        if (generation < last || generation > published.load())
          fault(fmt::format("generation {} after {}, {} published", generation, last,
                            published.load()));
        last = std::max(last, generation);
        ++ruled[i];
      }
    });
  int swaps = 0;
  for (auto until = std::chrono::steady_clock::now() + span;
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    ++swaps;
    auto next = std::make_shared<const InForce>(InForce::made(
        harness::Harness::admit({rm_law(swaps)}), std::make_shared<const trust::grants::Grants>()));
    published = swaps;
    daemon->in_force().store(std::move(next));
  }
  done = true;
  for (auto& c : callers)
    c.join();
  EXPECT_GT(swaps, 20);
  for (int i = 0; i < 16; ++i)
    EXPECT_GT(ruled[i], 0) << "caller " << i;
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_EQ(daemon->laws()->spec_laws()->front().resource_id, fmt::format("rsc_{}", swaps));
}

using Tree = testing::CallerTree;

TEST_F(State, CallersAreIdentifiedByTheirAncestry) {
  auto daemon = made();
  auto held_of = [&](std::optional<pid_t> pid) {
    auto future = asio::co_spawn(io_, daemon->services().serving.held(pid), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  };
  auto [own, ancestry] = held_of(::getpid());
  EXPECT_NE(own.form, Holder::Form::Unplaced);
  ASSERT_FALSE(ancestry.empty());
  EXPECT_EQ(ancestry.front().pid, static_cast<std::uint32_t>(::getppid()));

  // A process of a driven run, one under an engine outside runs, and one under neither.
  Tree driven("runner"), engine("claude"), plain("editor");
  daemon->with_sessions([&](sessions::Sessions& sessions) {
    sessions.spawned(static_cast<std::uint32_t>(driven.parent()), "agt_d", "/w");
  });
  const auto engine_began = process::Life::of(static_cast<std::uint32_t>(engine.parent()))->began;
  struct Case {
    const char* name;
    const Tree& tree;
    Holder holder;
  };
  const Case cases[] = {
      {"driven", driven, {Holder::Form::Session, "agt_d", 0, 0}},
      {"engine",
       engine,
       {Holder::Form::Engine, "", static_cast<std::uint32_t>(engine.parent()), engine_began}},
      {"plain", plain, {Holder::Form::Alive, "", static_cast<std::uint32_t>(plain.caller()), 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, walked] = held_of(c.tree.caller());
    EXPECT_EQ(holder, c.holder);
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.front().pid, static_cast<std::uint32_t>(c.tree.parent()));
  }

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

// One process holding every connection it can leaves each other group its own share: a
// process of a driven run, one under an engine and one under neither are all still served.
TEST_F(State, ACallerThatFillsItsShareLeavesOtherGroupsServed) {
  auto daemon = made();
  std::optional<std::expected<local::unix_socket::Listener, local::LocalError>> listener;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        listener.emplace(
            co_await local::unix_socket::bind(daemon->home(), local::Endpoint::Runner));
      },
      asio::detached);
  io_.restart();
  io_.run();
  ASSERT_TRUE(listener && *listener) << (listener ? listener->error().message() : "unbound");
  const auto socket = (*listener)->path();
  auto& serving = daemon->services().serving;
  asio::co_spawn(io_, serving.listen(**listener, serving.requests()), asio::detached);
  auto work = asio::make_work_guard(io_);
  io_.restart();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { io_.run(); });

  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  Tree driven("runner", socket), engine("claude", socket), plain("editor", socket);
  daemon->with_sessions([&](sessions::Sessions& sessions) {
    sessions.spawned(static_cast<std::uint32_t>(driven.parent()), "agt_d", "/w");
  });
  for (auto* tree : {&driven, &engine, &plain}) {
    const std::string got = tree->asked();
    EXPECT_TRUE(got.starts_with(R"({"error":"a local message is not the contract's JSON: )"))
        << "the "
        << (tree == &driven   ? "driven"
            : tree == &engine ? "engine"
                              : "plain")
        << " caller got: " << got;
  }
  for (int fd : idle)
    ::close(fd);
  work.reset();
  io_.stop();
  for (auto& thread : threads)
    thread.join();
}

TEST(DaemonRuntime, TheFlagComesBeforeTheVariable) {
  EXPECT_EQ(cli::daemon_runtime(std::filesystem::path("/flag/srt"), "/variable/srt"),
            std::filesystem::path("/flag/srt"));
  EXPECT_EQ(cli::daemon_runtime(std::nullopt, "/variable/srt"),
            std::filesystem::path("/variable/srt"));
  EXPECT_EQ(cli::daemon_runtime(std::nullopt, std::nullopt), sandbox::installed_for_every_user());
}

} // namespace
} // namespace corvane::daemon
