// Code laws run in a fresh runtime each: how a run ends, its time limit and its cap, and the
// host function's reading of requests.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/laws/evaluator/code.hpp"
#include "guard/laws/evaluator/engine.hpp"

namespace {

namespace evaluator = corvane::guard::laws::evaluator;
namespace json = corvane::json;
using namespace std::chrono_literals;

json::Value returned(json::Value v) {
  return {{"exit", "returned"}, {"returned", std::move(v)}};
}
const json::Value timed_out{{"exit", "timed_out"}};

TEST(CodeLaw, ExitsTellHowTheRunEnded) {
  struct Case {
    const char* name;
    std::string source;
    json::Value value;
    std::chrono::milliseconds limit;
    json::Value exit;             // compared whole unless `reason` is given
    const char* reason = nullptr; // a "threw" exit whose reason holds this
  };
  const std::vector<Case> cases{
      {"returns true", "export default () => true;", nullptr, 2s, returned(true)},
      {"returns false", "export default () => false;", nullptr, 2s, returned(false)},
      {"returns an object", "export default (t) => ({ passed: t.n > 1, note: 'n' });",
       json::Value{{"n", 2}}, 2s, returned({{"note", "n"}, {"passed", true}})},
      {"returns nothing", "export default () => {};", nullptr, 2s, returned(nullptr)},
      {"returns null", "export default () => null;", nullptr, 2s, returned(nullptr)},
      {"settles later", "export default async (t) => { await null; return t; };", "x", 2s,
       returned("x")},
      {"exports a constant",
       "export default 7;",
       nullptr,
       2s,
       {},
       "A code law exports a default "
       "function that takes the turn"},
      {"exports no default",
       "export const law = () => true;",
       nullptr,
       2s,
       {},
       "A code law exports a default function that takes the turn"},
      {"imports another module",
       "import x from 'other.js'; export default () => x;",
       nullptr,
       2s,
       {},
       "could not load module"},
      {"never settles",
       "export default () => new Promise(() => {});",
       nullptr,
       2s,
       {},
       "A code law settles before its turn ends"},
      {"throws", "export default () => { throw new Error('no way'); };", nullptr, 2s, {}, "no way"},
      {"rejects",
       "export default () => Promise.reject(new TypeError('bad turn'));",
       nullptr,
       2s,
       {},
       "bad turn"},
      {"does not compile", "export default () => {", nullptr, 2s, {}, ""},
      {"reaches for a host function",
       "export default () => hostSandbox('{}');",
       nullptr,
       2s,
       {},
       "'hostSandbox' is not defined"},
      {"allocates past its memory",
       "export default () => { const a = []; for (;;) a.push(new Array(100000).fill(a.length)); };",
       nullptr,
       20s,
       {},
       "out of memory"},
      {"loops", "export default () => { for (;;) {} };", nullptr, 200ms, timed_out},
      {"has no time at all", "export default () => true;", nullptr, 0ms, timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    auto exit = evaluator::code_exit(c.source, c.value, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.limit + 3s);
    if (c.reason == nullptr) {
      EXPECT_EQ(exit, c.exit) << json::compact(exit);
      continue;
    }
    ASSERT_EQ(exit.value("exit", ""), "threw") << json::compact(exit);
    EXPECT_NE(exit.value("reason", "").find(c.reason), std::string::npos) << json::compact(exit);
  }
}

TEST(CodeLaw, TheHostReadsRequestsAndCapsThemByTheCallerDeadline) {
  auto request = [](json::Value run) { return json::compact(run); };
  const std::string loop = "export default () => { for (;;) {} };";
  evaluator::Deadline none;
  struct Case {
    const char* name;
    std::string request;
    json::Value exit;
    const char* reason = nullptr;
  };
  const std::vector<Case> cases{
      {"a submission without value calls with null",
       request({{"source", "export default (t) => t === null;"},
                {"submission", json::Value::object()},
                {"timeoutMs", 2000}}),
       returned(true)},
      {"the schema is not read",
       request({{"source", "export default (t) => t.a;"},
                {"submission", {{"value", {{"a", 1}}}, {"schema", nullptr}}},
                {"timeoutMs", 2000},
                {"extra", true}}),
       returned(1)},
      {"no submission", request({{"source", loop}, {"timeoutMs", 1}}), {}, "submission"},
      {"a negative time limit",
       request({{"source", loop}, {"submission", json::Value::object()}, {"timeoutMs", -1}}),
       {},
       "u64"},
      {"not JSON", "{", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exit = json::parse(evaluator::host_sandbox(c.request, none)).value();
    if (c.reason == nullptr) {
      EXPECT_EQ(exit, c.exit) << json::compact(exit);
      continue;
    }
    ASSERT_EQ(exit.value("exit", ""), "threw") << json::compact(exit);
    EXPECT_NE(exit.value("reason", "").find(c.reason), std::string::npos) << json::compact(exit);
  }

  // 60 s asked, 300 ms left of the caller's call: the run stops at the cap.
  evaluator::Deadline caller;
  caller.set_after(300ms);
  auto began = std::chrono::steady_clock::now();
  auto exit = evaluator::host_sandbox(
      request({{"source", loop}, {"submission", json::Value::object()}, {"timeoutMs", 60000}}),
      caller);
  EXPECT_EQ(json::parse(exit).value(), timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

  // Past the caller's deadline a run has no time left.
  evaluator::Deadline spent;
  spent.set_after(0us);
  exit = evaluator::host_sandbox(request({{"source", "export default () => true;"},
                                          {"submission", json::Value::object()},
                                          {"timeoutMs", 60000}}),
                                 spent);
  EXPECT_EQ(json::parse(exit).value(), timed_out);
}

} // namespace
