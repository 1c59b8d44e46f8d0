#pragma once

// What the law benchmarks share: the kinds of law an account holds, law calls, and one
// `corvane hook before-tool` relay process timed beside what is measured, turn about.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "median.hpp"
#include "processes.hpp"
#include "json/json.hpp"

namespace corvane::bench::laws {

namespace fs = std::filesystem;
using corvane::json::Value;
using Clock = std::chrono::steady_clock;

inline Value call(std::string subject, Value path = nullptr, std::string kind = "run") {
  return {{"path", std::move(path)},
          {"prompt", nullptr},
          {"subject", std::move(subject)},
          {"tool", "Bash"},
          {"toolKind", kind}};
}

inline Value law(Value match, Value rule, std::string enforcement = "block") {
  return {{"layer", "workspace"},
          {"events", {"before-tool", "permission"}},
          {"enforcement", enforcement},
          {"message", "Not on this machine."},
          {"match", std::move(match)},
          {"rule", std::move(rule)},
          {"runtime", nullptr},
          {"learnedFrom", nullptr},
          {"cases",
           {{{"toolKind", "run"},
             {"subject", "rm -rf /"},
             {"path", nullptr},
             {"expect", "failed"},
             {"note", "wipes the disk"}}}}};
}

inline Value match(Value kind, Value pattern, Value conditions = Value::array()) {
  return {{"toolKind", std::move(kind)},
          {"pattern", std::move(pattern)},
          {"conditions", std::move(conditions)}};
}

inline Value condition(std::string field, std::string op, std::string value) {
  return {{"field", field}, {"op", op}, {"value", value}};
}

inline Value guardrail(std::string check, Value config) {
  return {{"kind", "guardrail"},
          {"name", check},
          {"check", check},
          {"config", std::move(config)},
          {"timeoutS", 5}};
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

struct Relay {
  fs::path root, home, socket, payload;
  std::vector<std::string> words() const {
    return {CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home", home.string()};
  }
  // One relay process, or a negative time when it failed.
  double timed() const {
    auto start = Clock::now();
    return corvane::bench::spawned(words(), payload, "/dev/null") == 0 ? micros_since(start) : -1;
  }
};

// Alternates `runs` judgements with relay processes; gives the median ratio judgement / relay
// with the spread of single pairs.
inline bool compared(const char* name, const Relay& relay, int runs,
                     const std::function<bool()>& judge, double limit) {
  std::vector<double> judging, relays, ratios;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    if (!judge()) {
      std::fprintf(stderr, "laws_bench: %s: the rule call failed\n", name);
      return false;
    }
    double j = micros_since(start);
    double r = relay.timed();
    if (r < 0) {
      std::fprintf(stderr, "laws_bench: the relay failed\n");
      return false;
    }
    judging.push_back(j);
    relays.push_back(r);
    ratios.push_back(j / r);
  }
  double ratio = median(judging) / median(relays);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s: %.0f us judged, %.0f us one relay; ratio %.3f (pairs: min %.3f, median %.3f, "
              "max %.3f), limit %.2f\n",
              name, median(judging), median(relays), ratio, *low, median(ratios), *high, limit);
  return ratio <= limit;
}

} // namespace corvane::bench::laws
