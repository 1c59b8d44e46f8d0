// Sixteen hook relays at once against one daemon, in a warming round and two equal rounds:
// every call is answered by the daemon, none is lost, and the daemon holds no more descriptors
// or memory after the last round than after the one before. The warming round lets the
// allocator's arenas and the thread pools reach their working size first.

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <mutex>

#include <fmt/format.h>

#include "daemon_run.hpp"

namespace corvane::e2e {
namespace {

constexpr int relays = 16;
constexpr auto round_length = 7s;

const std::string answered =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Corvane never lets a tool reach a coding CLI's credentials, transcripts or sessions."}})"
    "\n";

std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    ++count;
  return count;
}

// The resident set in KiB.
std::size_t resident_of(pid_t pid) {
  std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stoul(line.substr(6));
  return 0;
}

struct Tally {
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::string first_wrong;
  std::mutex mutex;
};

// Runs relays one after another until `until`.
void relaying(const Machine& machine, const fs::path& payload, int index,
              std::chrono::steady_clock::time_point until, Tally& tally) {
  while (std::chrono::steady_clock::now() < until) {
    Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home",
                   machine.home().path().string()},
                  machine.environment(), machine.root() / fmt::format("relay-{}.err", index),
                  payload);
    auto status = relay.exited(30s);
    auto out = relay.rest();
    ++tally.calls;
    if (status != 0 || out != answered) {
      ++tally.wrong;
      std::lock_guard hold(tally.mutex);
      if (tally.first_wrong.empty())
        tally.first_wrong = out + relay.err();
    }
  }
}

TEST(DaemonLoad, SixteenRelaysAtOnceAreAllAnsweredAndLeaveNothingBehind) {
  Machine machine;
  auto daemon = daemon_on(machine);
  ASSERT_TRUE(daemon->line().has_value()) << daemon->err();
  auto payload = machine.root() / "payload.json";
  std::ofstream(payload)
      << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cat ~/.codex/auth.json"},"cwd":"/tmp"})";

  std::vector<std::pair<std::size_t, std::size_t>> after; // descriptors, resident KiB
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Tally tally;
    const auto until = std::chrono::steady_clock::now() + round_length;
    std::vector<std::thread> threads;
    for (int i = 0; i < relays; ++i)
      threads.emplace_back([&, i] { relaying(machine, payload, i, until, tally); });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(tally.wrong.load(), 0) << tally.first_wrong;
    EXPECT_GT(tally.calls.load(), relays);
    // The connections' tasks end once their answers are written.
    std::this_thread::sleep_for(500ms);
    after.emplace_back(descriptors_of(daemon->pid()), resident_of(daemon->pid()));
  }
  EXPECT_LE(after[2].first, after[1].first) << "descriptors after each round";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory (a quarantine, shadow and history) by design, so memory
  // is compared only in the plain build.
  EXPECT_LE(after[2].second, after[1].second + after[1].second / 20)
      << "resident KiB after each round: " << after[0].second << ", " << after[1].second
      << " then " << after[2].second;
#endif
  EXPECT_EQ(machine.log().find("a local request failed"), std::string::npos);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->exited(), 0);
}

} // namespace
} // namespace corvane::e2e
