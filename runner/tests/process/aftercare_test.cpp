/*
 * Starts real commands and checks how their end is noticed and how signals reach them. An
 * aftercare is attached to a command before it is spawned and calls its actions from another
 * thread, so the tests wait on a promise and read what was recorded under a lock. The count of
 * aftercares in flight is shared by the whole process, so it is compared with its value at the
 * start of the test. The actions refer to the test's local variables, which must therefore outlive
 * the aftercare. Processes are told apart by their Life and not by pid alone, since a pid can be
 * used again.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "process/unix.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t in_flight_now() {
  auto& state = in_flight();
  std::lock_guard hold(state.mutex);
  return state.count;
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  // Linux keeps one folder per thread here. The kernel cuts a thread's name to 15 characters, and
  // "box-aftercare" fits with its 13.
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

// What one aftercare saw.
struct Seen {
  // The actions run on another thread, so the lists are guarded by the mutex. `done` can be set
  // only once: a second ending would throw in the action, and `ended` would read 2.
  std::mutex mutex;
  std::vector<std::uint32_t> started;
  int ended = 0;
  Clock::time_point ended_at;
  std::promise<void> done;
};

// Must be called before the command is spawned. Both actions keep a reference to `seen`, so it has
// to live until the ending has run.
std::expected<void, std::error_code> watch(Command& command, Seen& seen) {
  return unix::after_exit(
      command,
      [&seen](std::uint32_t pid) {
        std::lock_guard hold(seen.mutex);
        seen.started.push_back(pid);
      },
      [&seen] {
        std::lock_guard hold(seen.mutex);
        ++seen.ended;
        seen.ended_at = Clock::now();
        seen.done.set_value();
      });
}

TEST(Aftercare, SeesTheExitSoonWithoutCollectingIt) {
  auto before = in_flight_now();
  Seen seen;
  auto done = seen.done.get_future();
  std::optional<Child> child;
  {
    Command command("/bin/sh");
    // The shell waits in `read` until its input closes, which lets the test choose the moment of
    // the exit.
    command.args({"-c", "read line; exit 3"}).stdin_from(Stdio::piped());
    ASSERT_TRUE(watch(command, seen));
    // The aftercare counts from the moment it is attached, before any process exists.
    EXPECT_EQ(in_flight_now(), before + 1);
    auto started = command.spawn();
    ASSERT_TRUE(started) << started.error().message();
    child.emplace(std::move(*started));
  } // the runner's copy of the pipe's writing end goes with the command

  auto named = [] {
    auto names = thread_names();
    return std::find(names.begin(), names.end(), "box-aftercare") != names.end();
  };
  // The thread needs a moment to start and take its name, so this looks up to 100 times, 10 ms
  // apart, about a second in all.
  for (int i = 0; i < 100 && !named(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(named());
  pid_t pid = *child->id();
  ASSERT_EQ(done.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard hold(seen.mutex);
    EXPECT_EQ(seen.started, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});
    EXPECT_EQ(seen.ended, 0);
  }

  child->stdin_pipe().reset(); // lets the command exit
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves it uncollected, so the owner's `wait()` further down can
  // still read the code 3.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto exited_at = Clock::now();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // The difference may be negative, since the aftercare can notice the exit before this thread
  // wakes; only being late counts as a failure.
  EXPECT_LT(seen.ended_at - exited_at, 40ms);
  // The exit is still there for the owner to collect.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 3);
  EXPECT_TRUE(settled_within(1s));
  EXPECT_EQ(in_flight_now(), before);
  std::lock_guard hold(seen.mutex);
  EXPECT_EQ(seen.ended, 1);
}

// With no process there is no pid to report, so the started action never runs, yet the ending must
// still come once and the count must go back down.
TEST(Aftercare, CommandThatNeverStartsStillEndsOnce) {
  auto before = in_flight_now();
  Seen seen;
  auto done = seen.done.get_future();
  {
    Command command("/nonexistent/program");
    ASSERT_TRUE(watch(command, seen));
    EXPECT_FALSE(command.spawn());
  }
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(settled_within(1s));
  EXPECT_EQ(in_flight_now(), before);
  std::lock_guard hold(seen.mutex);
  EXPECT_TRUE(seen.started.empty());
  EXPECT_EQ(seen.ended, 1);
}

TEST(Aftercare, ActionsThatThrowAreToldAndTheAftercareGoesOn) {
  std::mutex mutex;
  std::vector<std::string> told;
  std::promise<void> done;
  auto finished = done.get_future();
  {
    Command command("/bin/true");
    ASSERT_TRUE(unix::after_exit(
        command, [](std::uint32_t) { throw std::runtime_error("no leader record"); },
        [&] {
          // Set before the throw, so the test learns that the action ran. The message is told only
          // after the throw, which is why the test waits for the count to settle before it reads
          // `told`.
          done.set_value();
          throw std::runtime_error("leave failed");
        },
        [&](const std::string& text) {
          std::lock_guard hold(mutex);
          told.push_back(text);
        }));
    auto child = command.spawn();
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait());
  }
  ASSERT_EQ(finished.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(settled_within(2s));
  std::lock_guard hold(mutex);
  EXPECT_EQ(told,
            (std::vector<std::string>{"the aftercare's started action failed: no leader record",
                                      "the aftercare's ended action failed: leave failed"}));
}

TEST(Aftercare, SettledWithinWaitsForTheCount) {
  auto start = Clock::now();
  EXPECT_TRUE(settled_within(5s));
  EXPECT_LT(Clock::now() - start, 100ms);

  Seen seen;
  auto done = seen.done.get_future();
  Command command("/bin/sleep");
  command.arg("0.4");
  ASSERT_TRUE(watch(command, seen));
  auto child = command.spawn();
  ASSERT_TRUE(child);
  // The command sleeps for 0.4 s, so a limit of 100 ms must run out with the aftercare still in
  // flight, and the longer one after it must succeed, even though the child has not been collected
  // yet.
  start = Clock::now();
  EXPECT_FALSE(settled_within(100ms));
  auto spent = Clock::now() - start;
  EXPECT_GE(spent, 100ms);
  EXPECT_LT(spent, 300ms);
  EXPECT_TRUE(settled_within(5s));
  EXPECT_TRUE(child->wait()->success());
}

TEST(ClosingPipe, BothEndsCloseOnExec) {
  auto pipe = unix::closing_pipe();
  ASSERT_TRUE(pipe);
  // Without this flag a command started in the meantime would inherit a writing end, and the
  // reader would not see the pipe close until that command exits.
  for (int fd : {pipe->reading.get(), pipe->writing.get()})
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// Thirty seconds is far longer than a test takes, so an exit seen earlier comes from a signal the
// test sent.
Child sleeper(bool detached = false) {
  Command command("/bin/sleep");
  command.arg("30");
  if (detached)
    unix::detached(command);
  auto child = command.spawn();
  if (!child)
    throw std::system_error(child.error(), "starting sleep");
  return std::move(*child);
}

// Needs a child that has not been collected yet, as the Life is looked up by its pid.
Life life_of(const Child& child) {
  return *Life::of(static_cast<std::uint32_t>(*child.id()));
}

TEST(Ending, ToldToEndOnlyTheSameProcess) {
  auto child = sleeper();
  auto life = life_of(child);
  EXPECT_EQ(unix::members(life), std::vector<Life>{life});
  // The same pid with another starting time, as if the number had passed to a new process. Neither
  // call may signal it.
  Life stale{life.pid, life.began + 1, life.boot};
  EXPECT_FALSE(unix::told_to_end(stale));
  unix::group_ended(stale, std::vector<Life>{stale});
  EXPECT_EQ(child.try_wait().value(), std::nullopt); // nothing was sent

  EXPECT_TRUE(unix::told_to_end(life));
  EXPECT_EQ(child.wait()->signal(), SIGTERM);
  EXPECT_FALSE(unix::told_to_end(life));
  EXPECT_TRUE(unix::members(life).empty());

  auto other = sleeper();
  unix::terminate(other);
  EXPECT_EQ(other.wait()->signal(), SIGTERM);
  unix::terminate(other); // collected: nothing is sent
}

TEST(Ending, GroupEndedAsAWhole) {
  // The group's orphans come back to this process, so each can be collected.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Command command("/bin/sh");
  command.args({"-c", "sleep 30 & echo $!; sleep 30 & echo $!; wait"}).stdout_to(Stdio::piped());
  unix::detached(command);
  auto leader = command.spawn();
  ASSERT_TRUE(leader);
  std::string text;
  char c;
  int lines = 0;
  // Reads byte by byte and stops after two lines. Waiting for the end of the pipe would hang,
  // because the background sleeps keep its writing end open.
  while (lines < 2 && ::read(leader->stdout_pipe().get(), &c, 1) == 1) {
    text.push_back(c);
    lines += c == '\n';
  }
  std::vector<pid_t> inside;
  // Splits the text at newlines, so "12\n34\n" gives the pids 12 and 34.
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    inside.push_back(std::stoi(text.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(::getpgid(inside[0]), *leader->id());

  auto leader_life = life_of(*leader);
  auto outside = sleeper();   // a recorded member outside the group
  auto bystander = sleeper(); // recorded under a stale Life: left alone
  auto bystander_life = life_of(bystander);
  std::vector<Life> recorded{
      life_of(outside), Life{bystander_life.pid, bystander_life.began + 1, bystander_life.boot}};
  unix::group_ended(leader_life, recorded);

  EXPECT_EQ(leader->wait()->signal(), SIGKILL);
  // These are the shell's children. Waiting for them works only because the dead leader's orphans
  // are passed to this process.
  for (pid_t pid : inside) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(outside.wait()->signal(), SIGKILL);
  EXPECT_TRUE(bystander_life.lives());
  EXPECT_TRUE(bystander.kill(SIGKILL));
  (void)bystander.wait();
  // A group whose leader is gone is not signalled again.
  unix::group_ended(leader_life, {});
}

// Restores the default handlers and an empty forwarding state.
struct Forwarding : ::testing::Test {
  // The handlers and the two atomics belong to the whole process, so a value left behind would
  // steer the next test.
  void TearDown() override {
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      ::signal(signal, SIG_DFL);
    unix::forwarded_to.store(0);
    unix::stopped_by.store(0);
  }
};

TEST_F(Forwarding, SignalsReachTheChildAndNotTheRunner) {
  ASSERT_TRUE(unix::holding_signals());
  // Before there is a child the signal is kept, and the runner is not stopped by it.
  ::raise(SIGTERM);
  EXPECT_EQ(unix::stopped_by.load(), SIGTERM);
  ::raise(SIGINT);
  // Only the latest signal is kept: the SIGINT has replaced the SIGTERM.
  EXPECT_EQ(unix::stopped_by.load(), SIGINT);

  auto first = sleeper();
  // Naming the child hands it the signal kept so far and clears it, so the first sleeper ends by
  // SIGINT.
  unix::forwarding_to(*first.id());
  EXPECT_EQ(unix::stopped_by.load(), 0);
  EXPECT_EQ(first.wait()->signal(), SIGINT);

  auto second = sleeper();
  unix::forwarding_to(*second.id());
  // Nothing was kept this time, so the second child runs on until the SIGHUP, which goes straight
  // to it and is not kept.
  EXPECT_EQ(second.try_wait().value(), std::nullopt);
  ::raise(SIGHUP);
  EXPECT_EQ(second.wait()->signal(), SIGHUP);
  EXPECT_EQ(unix::stopped_by.load(), 0);
}

} // namespace
} // namespace corvane::process
