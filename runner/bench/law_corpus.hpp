#pragma once

// What the law benchmarks share: the kinds of law an account holds, law calls, and one
// `corvane hook before-tool` relay process timed beside what is measured, turn about.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "../tests/guard/laws/law_documents.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "processes.hpp"
#include "json/json.hpp"

namespace corvane::bench::laws {

namespace fs = std::filesystem;
using corvane::json::Value;
using corvane::test::condition;
using corvane::test::guardrail;
using corvane::test::match;
using Clock = std::chrono::steady_clock;

inline Value call(std::string subject, Value path = nullptr, std::string kind = "run") {
  return corvane::test::law_call(std::move(subject), "Bash", std::move(kind), std::move(path));
}

// An account's law on tool calls.
inline Value law(Value match, Value rule, std::string enforcement = "block") {
  Value d = corvane::test::law_document(std::move(rule), std::move(match));
  d["layer"] = "workspace";
  d["events"] = {"before-tool", "permission"};
  d["enforcement"] = enforcement;
  d["message"] = "Not on this machine.";
  return d;
}

// The kinds of law an account holds, varied by `n`.
inline Value law_of(int n) {
  const std::string k = std::to_string(n);
  switch (n % 10) {
  case 0:
    return law(match(nullptr, "Bash(rm *)|Bash(git push --force:*)"),
               guardrail("denylist", {{"field", "subject"}, {"words", {"rm -rf", "--force" + k}}}));
  case 1:
    return law(match("run", nullptr, {condition("subject", "contains", "curl" + k)}),
               guardrail("exit_code", {{"expected", 0}}));
  case 2:
    return law(match(nullptr, nullptr, {condition("subject", "runs", "git push origin" + k)}),
               guardrail("exit_code", {{"expected", 0}}));
  case 3:
    return law(match("write", nullptr, {condition("path", "contains", "/etc/" + k)}),
               guardrail("exit_code", {{"expected", 0}}), "ask");
  case 4:
    return law(match(nullptr, nullptr, {condition("subject", "matches", "sudo\\s+" + k)}),
               guardrail("exit_code", {{"expected", 0}}));
  case 5:
    return law(match(nullptr, nullptr),
               guardrail("regex", {{"field", "subject"},
                                   {"pattern", "(?:api|secret)_key=" + k},
                                   {"minMatches", 1}}),
               "warn");
  case 6:
    return law(match(nullptr, nullptr),
               guardrail("denylist", {{"words", {"mkfs", "dd if=", "shutdown", "secret" + k}},
                                      {"fuzzy", true}}));
  case 7:
    return law(match(nullptr, "Bash(npm publish:*)|Write"),
               guardrail("exit_code", {{"expected", 0}}));
  case 8:
    return law(
        match(nullptr, nullptr, {condition("subject", "not-contains", "--dry-run" + k)}),
        guardrail("string_check",
                  {{"field", "subject"}, {"op", "ilike"}, {"value", "%drop table " + k + "%"}}),
        "log");
  default:
    return law(match(nullptr, nullptr),
               guardrail("pii", {{"entities", {"EMAIL", "AWS_ACCESS_KEY", "PASSWORD"}},
                                 {"field", "subject"}}));
  }
}

inline std::string laws_text(int count) {
  Value out = Value::array();
  for (int i = 0; i < count; ++i)
    out.push_back(law_of(i));
  return corvane::json::compact(out);
}

inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The whole process's CPU time in microseconds: the law thread's share counts too.
inline double process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One `corvane hook before-tool` relay process against a stand-in daemon answering "allow", in
// a temporary home of its own.
class Relay {
public:
  // None, with the reason printed, when the runner's folders cannot be made.
  static std::unique_ptr<Relay> prepared(const char* bench) {
    char pattern[] = "/tmp/corvane-law-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      return nullptr;
    auto relay = std::unique_ptr<Relay>(new Relay(pattern));
    fs::create_directories(relay->home_);
    fs::create_directories(relay->root_ / "run");
    ::chmod((relay->root_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (relay->root_ / "run").c_str(), 1);
    ::unsetenv("CORVANE_HOME");
    auto home = corvane::home::Home::resolve(relay->home_);
    if (!home || !corvane::local::runtime_prepared()) {
      std::fprintf(stderr, "%s: cannot prepare the runner's folders\n", bench);
      return nullptr;
    }
    std::ofstream(relay->payload_)
        << R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","cwd":"/home/dev/app","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cd app && git status --short"}})";
    relay->server_.emplace(corvane::local::runner_socket(*home),
                           R"({"decision":"allow","reason":"fine"})"
                           "\n",
                           relay->home_);
    return relay;
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    server_.reset();
    fs::remove_all(root_);
  }

  // One relay process, or a negative time when it failed. `cpu` gains the child's CPU time.
  double timed(std::chrono::microseconds* cpu = nullptr) const {
    const std::vector<std::string> words = {CORVANE_BIN,   "hook",   "before-tool", "--engine",
                                            "claude-code", "--home", home_.string()};
    auto start = Clock::now();
    return corvane::bench::spawned(words, payload_, "/dev/null", cpu) == 0 ? micros_since(start)
                                                                           : -1;
  }

private:
  explicit Relay(fs::path root)
      : root_(std::move(root)), home_(root_ / "home"), payload_(root_ / "payload.json") {}
  fs::path root_, home_, payload_;
  std::optional<corvane::test::AnsweringServer> server_;
};

// Alternates `runs` judgements with relay processes, each going first in turn so that a busy
// moment of the machine weighs on both alike; prints the median ratio judgement / relay with
// the spread of single pairs, and the CPU time ratio. Whether the ratio keeps to `limit`.
inline bool compared(const char* name, const Relay& relay, int runs,
                     const std::function<bool()>& judge, double limit) {
  std::vector<double> judging, relays, ratios;
  double judging_cpu = 0;
  std::chrono::microseconds relay_cpu{0};
  bool judge_first = true;
  for (int i = 0; i < runs; ++i) {
    double j = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == judge_first) {
        auto start = Clock::now();
        double cpu = process_cpu();
        if (!judge()) {
          std::fprintf(stderr, "%s: the rule call failed\n", name);
          return false;
        }
        j = micros_since(start);
        judging_cpu += process_cpu() - cpu;
      } else if ((r = relay.timed(&relay_cpu)) < 0) {
        std::fprintf(stderr, "%s: the relay failed\n", name);
        return false;
      }
    }
    judge_first = !judge_first;
    judging.push_back(j);
    relays.push_back(r);
    ratios.push_back(j / r);
  }
  double ratio = median(judging) / median(relays);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s: %.0f us judged, %.0f us one relay (medians of %d runs each); ratio %.3f "
              "(single pairs: min %.3f, median %.3f, max %.3f), limit %.2f; CPU time ratio, for "
              "reference: %.3f\n",
              name, median(judging), median(relays), runs, ratio, *low, median(ratios), *high,
              limit,
              judging_cpu / static_cast<double>(std::max<std::int64_t>(1, relay_cpu.count())));
  return ratio <= limit;
}

} // namespace corvane::bench::laws
