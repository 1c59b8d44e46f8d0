// Times `laws::rule` over a corpus of tool calls, from a plain `ls` to a 1 MiB `Write`, beside
// whole `corvane hook before-tool` relay processes timed in the same run, turn about. The
// ruling runs inside the daemon at every tool call, so for one-line commands it must cost at
// most a quarter of the relay process that carries the call; and no case may take a second.
// The run fails when either limit is passed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "engine/engine.hpp"
#include "guard/builtin/builtin.hpp"
#include "guard/laws/laws.hpp"
#include "processes.hpp"
#include "home/home.hpp"
#include "json/json.hpp"
#include "text/text.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "places/places.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace laws = corvane::guard::laws;
using corvane::engine::Engine;
using Clock = std::chrono::steady_clock;

// Each round times one relay and then each case once, so every case ends with 60 samples.
constexpr int rounds = 60;
// Holds a one-line case's p50 against the relay's median: with a relay of 2000 us it may take 500
// us.
constexpr double one_line_share = 0.25;
// One second in microseconds, held against the p99 of every case, one-line or not.
constexpr double case_limit_us = 1e6;

// Every relay gets this same call, whatever the corpus holds, so the relay time is one fixed
// yardstick for all cases.
constexpr const char* payload =
    R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":"/home/dev/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short","description":"Show the work tree's changes"}})";

// `one_line` puts the case under the quarter-relay limit as well as the one-second limit; `us`
// gains one time per round.
struct Case {
  std::string name;
  std::string tool;
  json::Value input;
  Engine engine = Engine::ClaudeCode;
  bool one_line = false;
  std::vector<double> us;
};

// Inputs chosen to grow in different ways: quoting depth, folder changes, brace expansion, number
// of files, and plain size.
std::vector<Case> corpus() {
  std::vector<Case> out;
  const auto bash = [&](std::string name, std::string line, bool one_line) {
    out.push_back({std::move(name), "Bash", {{"command", std::move(line)}}, Engine::ClaudeCode,
                   one_line, {}});
  };
  bash("ls", "ls", true);
  bash("git status && npm test", "git status && npm test", true);
  // Each pass quotes the whole line so far, so inner quotes are quoted again at every level. The
  // innermost command names the `.codex` folder that `main` sets in `places`.
  std::string nested = "ls ~/.codex";
  for (int i = 0; i < 4; ++i)
    nested = "bash -c " + corvane::text::single_quoted(nested);
  bash("4-deep bash -c", nested, true);
  // The folders are relative, so in a shell each `cd` builds on the one before: d0, then d0/d1,
  // down to d39.
  std::string cds;
  for (int i = 0; i < 40; ++i)
    cds += "cd d" + std::to_string(i) + "; ";
  bash("40 cds", cds + "ls", true);
  // Ten groups of three choices: expanded in full, this one word would become 3^10 = 59,049 paths.
  std::string braces = "cat ~/";
  for (int i = 0; i < 10; ++i)
    braces += "{a" + std::to_string(i) + ",b,c}/";
  bash("10x3 brace word", braces + "x", true);

  std::string patch = "*** Begin Patch\n";
  for (int i = 0; i < 100; ++i)
    patch += "*** Update File: src/file" + std::to_string(i) + ".c\n@@\n-old\n+new\n";
  patch += "*** End Patch\n";
  out.push_back({"100-file apply_patch", "apply_patch", {{"input", patch}}, Engine::Codex, false, {}});

  // Stops at the first length of 1,048,576 bytes or more, so the text may pass 1 MiB by part of a
  // word.
  std::string content;
  for (int i = 0; content.size() < (1U << 20); ++i)
    content += "src/module" + std::to_string(i % 97) + "/part" + std::to_string(i) + ".cpp ";
  out.push_back({"1 MiB Write of path-like words", "Write",
                 {{"file_path", "src/big.txt"}, {"content", content}}, Engine::ClaudeCode, false,
                 {}});

  // `+` binds tighter than `?:`, so the closing " " belongs to the second branch alone and
  // "approve " brings its own space. The other words repeat every 300.
  std::string message;
  for (int i = 0; i < 10000; ++i)
    message += i == 5000 ? "approve " : "word" + std::to_string(i % 300) + " ";
  bash("10,000-word commit message", "git commit -m " + corvane::text::single_quoted(message),
       false);
  return out;
}

// Nearest rank, on a copy because it sorts. With 60 samples, 0.5 gives 0.5 * 59 + 0.5 = 30, index
// 30, and 0.99 gives 58.91, index 58. The p99 is thus the second slowest sample, and a single
// outlier does not decide it. Shares 0 and 1 give the minimum and maximum.
double percentile(std::vector<double> values, double share) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 1;
  const fs::path root = pattern;
  const fs::path user = root / "me";
  for (const char* folder : {"me/.claude/projects", "me/.codex/sessions", "me/.corvane",
                             "me/app/.git", "me/app/src", "run"})
    fs::create_directories(root / folder);
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("CORVANE_HOME");
  // Comes after `XDG_RUNTIME_DIR` is set and `CORVANE_HOME` cleared, so that the caller's own
  // settings do not steer the run out of the temporary folder.
  auto home = corvane::home::Home::resolve(user / ".corvane");
  if (!home || !corvane::local::runtime_prepared()) {
    std::fprintf(stderr, "laws_bench: cannot prepare the runner's folders\n");
    return 1;
  }
  const fs::path payload_file = root / "payload.json";
  // The unnamed stream closes at the end of this statement, so the payload is on disk before a
  // relay opens it.
  std::ofstream(payload_file) << payload;

  corvane::places::Places places;
  places.home = user;
  places.claude = user / ".claude";
  places.claude_json = user / ".claude.json";
  places.codex = user / ".codex";
  auto builtin = corvane::guard::builtin::Builtin::of(places, home->path(), fs::path(CORVANE_BIN));
  // The rulings are made as if from `me/app`, created above with `.git` and `src`.
  builtin.frame.folder = user / "app";

  std::vector<Case> cases = corpus();
  // A word on the command line keeps only the cases whose name holds it.
  if (argc > 1) {
    const std::string only = argv[1];
    // The match is by case-sensitive substring: "bash" keeps only "4-deep bash -c". A word that
    // fits no name leaves the corpus empty, and only the relay is timed.
    std::erase_if(cases, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
  }
  std::vector<double> relay_us;
  int status = 0;
  {
    // Must live as long as relays are spawned, since it gives them their answer; the block ends it
    // before the folder is removed.
    corvane::test::AnsweringServer server(corvane::local::runner_socket(*home),
                                          R"({"decision":"allow","reason":"fine"})"
                                          "\n",
                                          home->path());
    const std::vector<std::string> relay{CORVANE_BIN, "hook",  "before-tool", "--engine",
                                         "claude-code", "--home", home->path().string()};
    // An untimed first relay: a failure here ends the run, and this exit has to remove the folder
    // itself.
    if (corvane::bench::spawned(relay, payload_file, "/dev/null") != 0) {
      std::fprintf(stderr, "laws_bench: the relay failed\n");
      fs::remove_all(root);
      return 1;
    }
    std::size_t denied = 0;
    // Relay and cases take turns within a round, so a slow spell of the machine falls on both
    // sides of the ratio.
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      // A failed relay fails the run in the end, but its time is still kept and the rounds go on.
      if (corvane::bench::spawned(relay, payload_file, "/dev/null") != 0)
        status = 1;
      relay_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      for (auto& c : cases) {
        start = Clock::now();
        const auto ruling = laws::rule(builtin, {}, c.engine, c.tool, c.input);
        c.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Counted after the clock is read, so it adds nothing to the case's time. The full corpus
        // makes 8 * 60 = 480 rulings.
        denied += ruling.is(laws::Ruling::Kind::Deny) ? 1 : 0;
      }
    }
    std::printf("rulings that denied: %zu of %zu\n", denied, cases.size() * rounds);
  }
  fs::remove_all(root);

  const double relay = corvane::bench::median(relay_us);
  std::printf("%s\n", corvane::bench::load_average().c_str());
  std::printf("corvane hook relay process: median %.0f us over %d runs (min %.0f, max %.0f)\n",
              relay, rounds, percentile(relay_us, 0), percentile(relay_us, 1));
  for (const auto& c : cases) {
    const double p50 = percentile(c.us, 0.5), p99 = percentile(c.us, 0.99);
    std::printf("%-32s p50 %9.1f us  p99 %9.1f us  p50/relay %.3f%s\n", c.name.c_str(), p50, p99,
                p50 / relay, c.one_line ? " (one line)" : "");
    // Passing a limit sets the status without leaving the loop, so every case is still printed.
    if (c.one_line && p50 > one_line_share * relay) {
      std::printf("  over the limit: a one-line command may cost %.2f of the relay\n",
                  one_line_share);
      status = 1;
    }
    if (p99 > case_limit_us) {
      std::printf("  over the limit: no case may take a second\n");
      status = 1;
    }
  }
  return status;
}
