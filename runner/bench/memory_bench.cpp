// The memory the real daemon keeps after large calls: its resident size once idle, then after
// 180 before-tool calls that each write 1 MiB (8 callers at once) and 50,000 small calls, read
// from /proc. The run fails when the daemon keeps more than 20 MB over its idle figure.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "local/local.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Half of one caller's share of the daemon's connections: a caller that reconnects the moment
// its answer comes can find its last connection's place not yet given back.
constexpr int callers = 8;
constexpr int large_calls = 180;
constexpr int small_calls = 50'000;
constexpr std::size_t large_size = 1 << 20;
constexpr double kept_limit_mb = 20;

std::string line_of(std::string_view payload) {
  return std::string(R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":)") +
         std::string(payload) + "}\n";
}

// A Write of `size` bytes of ordinary text, as Claude Code sends it.
std::string write_payload(std::size_t size, int n) {
  std::string content;
  content.reserve(size);
  const std::string_view words = "the quick brown fox jumps over the lazy dog 0123456789\\n";
  while (content.size() + words.size() < size)
    content += words;
  return R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":"/home/dev/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/home/dev/app/notes/)" +
         std::to_string(n) + R"(.txt","content":")" + content + R"("}})";
}

// The process's resident size and its peak, in MB, from /proc/<pid>/status.
std::pair<double, double> resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double rss = 0;
  double peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:"))
      rss = std::strtod(line.c_str() + 6, nullptr) / 1024;
    else if (line.starts_with("VmHWM:"))
      peak = std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return {rss, peak};
}

// `count` calls shared among the callers; the seconds they took, or a negative figure when one
// failed.
double made(int count, const std::function<bool(int)>& call) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      for (int n = next++; n < count && !failed.load(); n = next++)
        if (!call(n))
          failed = true;
    });
  for (auto& thread : threads)
    thread.join();
  if (failed)
    return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  fs::create_directories(root / "user");
  ::setenv("HOME", (root / "user").c_str(), 1);
  auto home = corvane::home::Home::resolve(root / "home");
  corvane::home::Credential credential{"mch_bench", "bench-credential", "http://127.0.0.1:9"};
  if (!home || !home->ensure() ||
      !home->keep_in(false, credential, corvane::home::CredentialStore::File)) {
    std::fprintf(stderr, "memory_bench: cannot prepare the home\n");
    return 1;
  }
  const fs::path socket = corvane::local::runner_socket(*home);
  pid_t daemon = corvane::bench::background({CORVANE_BIN, "daemon", "--home", home->path().string()},
                                            root / "daemon.out");
  int status = 1;
  auto answered = [](std::string_view answer) { return answer.starts_with(R"({"decision":)"); };
  const std::string small = line_of(corvane::bench::hook_payload);
  std::vector<std::string> large;
  for (int i = 0; i < 8; ++i)
    large.push_back(line_of(write_payload(large_size, i)));
  std::string said;
  if (!corvane::bench::waited_for(socket)) {
    std::fprintf(stderr, "memory_bench: the daemon did not start\n");
  } else if (!corvane::bench::exchanged(socket, small, answered, &said) ||
             !corvane::bench::exchanged(socket, large[0], answered, &said)) {
    std::fprintf(stderr, "memory_bench: the daemon answered %s\n", said.c_str());
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = resident_mb(daemon).first;
    const double large_s = made(large_calls, [&](int n) {
      return corvane::bench::exchanged(socket, large[static_cast<std::size_t>(n) % large.size()],
                                       answered);
    });
    const auto [after_large, large_peak] = resident_mb(daemon);
    const double small_s =
        made(small_calls, [&](int) { return corvane::bench::exchanged(socket, small, answered); });
    // The memory the daemon gives back after its last call, not in the middle of one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [after, peak] = resident_mb(daemon);
    if (large_s < 0 || small_s < 0) {
      std::string large_said;
      (void)corvane::bench::exchanged(socket, large[1], answered, &large_said);
      (void)corvane::bench::exchanged(socket, small, answered, &said);
      std::fprintf(stderr, "memory_bench: a call failed; a large one now answers %s, a small one %s\n",
                   large_said.substr(0, 300).c_str(), said.substr(0, 300).c_str());
      std::fprintf(stderr, "the daemon's log:\n%s\n",
                   corvane::bench::slurp(home->path() / "runner.log").c_str());
    } else {
      const double kept = after - idle;
      std::printf("daemon resident MB: idle %.1f, after %d calls of 1 MiB %.1f, after %d small "
                  "calls more %.1f (peak %.1f); kept %.1f, limit %.0f\n",
                  idle, large_calls, after_large, small_calls, after, std::max(peak, large_peak),
                  kept, kept_limit_mb);
      std::printf("seconds for the calls: large %.2f, small %.2f; %s\n", large_s, small_s,
                  corvane::bench::load_average().c_str());
      status = kept <= kept_limit_mb ? 0 : 1;
    }
  }
  corvane::bench::ended(daemon);
  fs::remove_all(root);
  return status;
}
