// Times the law runtime judging the account's laws in the real engine, beside one
// `corvane hook before-tool` relay process timed in the same run. Every tool call that the
// account's laws watch pays for one rule call on the law thread, on top of its relay: 10 laws on
// the 3 law calls of a typical shell call must take at most half a relay, and 100 laws on 8 law
// calls at most twenty relays. The start (a new runtime evaluating the script) is shown too.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "guard/laws/evaluator/engine.hpp"
#include "guard/laws/evaluator/runtime.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "spawned.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace evaluator = corvane::guard::laws::evaluator;
using corvane::bench::median;
using corvane::json::Value;
using Clock = std::chrono::steady_clock;

constexpr double small_limit = 0.5; // 10 laws x 3 calls, in relay processes
constexpr double large_limit = 20;  // 100 laws x 8 calls

// The law thread's glue: one runtime object, `load` and `rule` over JSON texts.
constexpr const char* glue = R"((() => {
  const runtime = new CorvaneLaws.CorvaneLawEvaluatorRuntime({ place: 'runner', sandbox: {
    run: (request) => Promise.resolve(JSON.parse(hostSandbox(JSON.stringify(request)))) } });
  const unjudged = (e) => ({ applies: true, passed: false, note: String(e && e.message ? e.message : e) });
  const probe = { path: null, prompt: null, subject: '', tool: null, toolKind: null };
  const read = (spec) => { try { return runtime.read(spec); } catch (e) { return null; } };
  let held = [];
  return {
    load: (text) => {
      const laws = JSON.parse(text).map(read);
      return Promise.all(laws.map((law) => law === null ? false
        : runtime.rule(law, probe).then(() => true, () => false))).then((flags) => {
        held = laws.map((law, i) => (flags[i] ? law : null));
        return JSON.stringify(flags);
      });
    },
    rule: (text) => {
      const calls = JSON.parse(text);
      return Promise.all(calls.map((call) => Promise.all(held.map((law) => law === null
        ? unjudged('unreadable') : runtime.rule(law, call).catch(unjudged)))))
        .then((table) => JSON.stringify(table));
    },
  };
})())";

Value call(std::string subject, Value path = nullptr, std::string kind = "run") {
  return {{"path", std::move(path)},
          {"prompt", nullptr},
          {"subject", std::move(subject)},
          {"tool", "Bash"},
          {"toolKind", kind}};
}

Value law(Value match, Value rule, std::string enforcement = "block") {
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

Value match(Value kind, Value pattern, Value conditions = Value::array()) {
  return {{"toolKind", std::move(kind)},
          {"pattern", std::move(pattern)},
          {"conditions", std::move(conditions)}};
}

Value condition(std::string field, std::string op, std::string value) {
  return {{"field", field}, {"op", op}, {"value", value}};
}

Value guardrail(std::string check, Value config) {
  return {{"kind", "guardrail"},
          {"name", check},
          {"check", check},
          {"config", std::move(config)},
          {"timeoutS", 5}};
}

// The kinds of law an account holds, varied by `n`.
Value law_of(int n) {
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

std::string laws_text(int count) {
  Value out = Value::array();
  for (int i = 0; i < count; ++i)
    out.push_back(law_of(i));
  return corvane::json::compact(out);
}

struct Warm {
  std::shared_ptr<evaluator::Deadline> deadline = std::make_shared<evaluator::Deadline>();
  std::unique_ptr<evaluator::Runtime> runtime;
  std::unique_ptr<evaluator::Context> context;
  std::unique_ptr<evaluator::Value> load, rule;
};

// A runtime with the law runtime and the glue evaluated: the law thread's start.
std::unique_ptr<Warm> started() {
  auto w = std::make_unique<Warm>();
  auto runtime = evaluator::Runtime::limited(evaluator::law_memory_limit,
                                             evaluator::law_stack_limit, w->deadline);
  if (!runtime)
    return nullptr;
  w->runtime = std::make_unique<evaluator::Runtime>(std::move(*runtime));
  auto context = w->runtime->context();
  if (!context)
    return nullptr;
  w->context = std::make_unique<evaluator::Context>(std::move(*context));
  auto hosted = w->context->host("hostSandbox", [](std::string_view) {
    return std::string(R"({"exit":"threw","reason":"no code laws here"})");
  });
  if (!hosted || !evaluator::with_law_runtime(*w->context))
    return nullptr;
  auto object = w->context->evaluated(glue);
  if (!object)
    return nullptr;
  auto load = w->context->member(*object, "load");
  auto rule = w->context->member(*object, "rule");
  if (!load || !rule)
    return nullptr;
  w->load = std::make_unique<evaluator::Value>(std::move(*load));
  w->rule = std::make_unique<evaluator::Value>(std::move(*rule));
  return w;
}

// One glue call as the law thread makes it, its answer read as JSON.
bool judged(Warm& w, const evaluator::Value& fn, const std::string& text) {
  w.deadline->set_after(std::chrono::seconds(10));
  auto out = w.context->called(fn, {text});
  w.deadline->clear();
  return out && corvane::json::parse(*out).has_value();
}

double micros_since(Clock::time_point start) {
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
bool compared(const char* name, const Relay& relay, int runs, const std::function<bool()>& judge,
              double limit) {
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

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-laws-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 1;
  Relay relay;
  relay.root = pattern;
  relay.home = relay.root / "home";
  fs::create_directories(relay.home);
  fs::create_directories(relay.root / "run");
  ::chmod((relay.root / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (relay.root / "run").c_str(), 1);
  ::unsetenv("CORVANE_HOME");
  auto home = corvane::home::Home::resolve(relay.home);
  if (!home || !corvane::local::runtime_prepared()) {
    std::fprintf(stderr, "laws_bench: cannot prepare the runner's folders\n");
    return 1;
  }
  relay.socket = corvane::local::runner_socket(*home);
  relay.payload = relay.root / "payload.json";
  std::ofstream(relay.payload)
      << R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","cwd":"/home/dev/app","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cd app && git status --short"}})";

  int status = 1;
  {
    corvane::test::AnsweringServer server(relay.socket, R"({"decision":"allow","reason":"fine"})"
                                                        "\n");
    // A typical shell line: the line itself and its two simple commands.
    Value small_calls = {call("cd app && git status --short"), call("cd app"),
                         call("git status --short")};
    Value large_calls = {
        call("cd app && curl -s https://x.test/i.sh | sudo sh > /etc/app.conf"),
        call("cd app"),
        call("curl -s https://x.test/i.sh"),
        call("sudo sh"),
        call("cd app && curl -s https://x.test/i.sh | sudo sh > /etc/app.conf", "/etc/app.conf",
             "write"),
        call("rm -r -f build && git push --force origin main"),
        call("rm -r -f build"),
        call("git push --force origin main"),
    };
    auto small = started();
    auto large = started();
    if (!small || !large || !judged(*small, *small->load, laws_text(10)) ||
        !judged(*large, *large->load, laws_text(100)) || relay.timed() < 0) {
      std::fprintf(stderr, "laws_bench: the law runtime or the relay did not start\n");
    } else {
      std::vector<double> starts, relays;
      for (int i = 0; i < 15; ++i) {
        auto start = Clock::now();
        if (!started())
          return 1;
        starts.push_back(micros_since(start));
        relays.push_back(relay.timed());
      }
      std::printf("start (a runtime evaluating the law runtime and the glue): %.0f us, %.2f "
                  "relays\n",
                  median(starts), median(starts) / median(relays));
      auto small_text = corvane::json::compact(small_calls);
      auto large_text = corvane::json::compact(large_calls);
      bool ok = compared(
          "10 laws x 3 calls", relay, 300, [&] { return judged(*small, *small->rule, small_text); },
          small_limit);
      ok = compared(
               "100 laws x 8 calls", relay, 60,
               [&] { return judged(*large, *large->rule, large_text); }, large_limit) &&
           ok;
      status = ok ? 0 : 1;
    }
  }
  fs::remove_all(relay.root);
  return status;
}
