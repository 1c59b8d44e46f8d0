// The law thread: its start and the start error the cell keeps, its queue, load and rule jobs
// over the real law runtime and over stand-in scripts, the interrupt and the answer wait.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "guard/laws/evaluator/thread.hpp"
#include "law_harness.hpp"
#include "run_async.hpp"

namespace corvane::test {
namespace {

namespace laws = guard::laws;
using evaluator::Answer;
using evaluator::Evaluator;
using laws::Enforcement;
using laws::LawCall;
using laws::Ruling;
using laws::Rulings;
using laws::SpecLaw;
using moment::Moment;
using namespace std::chrono_literals;

SpecLaw spec_law(std::string id, json::Value spec, Enforcement enforcement = Enforcement::Block) {
  SpecLaw law;
  law.resource_id = std::move(id);
  law.message = "No " + law.resource_id + ".";
  law.moments = {Moment::BeforeTool};
  law.spec = std::move(spec);
  law.enforcement = enforcement;
  return law;
}

evaluator::Laws list(std::vector<SpecLaw> laws) {
  return std::make_shared<const std::vector<SpecLaw>>(std::move(laws));
}

LawCall run_call(std::string subject) {
  return {std::nullopt, std::nullopt, std::move(subject), "Bash", engine::ToolKind::Run};
}

std::vector<LawCall> calls(std::initializer_list<const char*> subjects) {
  std::vector<LawCall> out;
  for (const char* s : subjects)
    out.push_back(run_call(s));
  return out;
}

Answer<Rulings> ruled(const Evaluator& e, std::vector<LawCall> c, const evaluator::Laws& laws,
                      std::chrono::milliseconds wait = 10s) {
  return run_async(e.rule(std::move(c), laws, {}, false, Moment::BeforeTool, wait));
}

Answer<std::vector<bool>> loaded(const Evaluator& e, const evaluator::Laws& laws) {
  boost::asio::io_context io;
  auto [sender, receiver] = evaluator::one_shot<std::vector<bool>>(io.get_executor());
  if (auto sent = e.send(evaluator::LoadJob{laws, std::move(sender)}); !sent)
    return std::unexpected(sent.error());
  auto done = boost::asio::co_spawn(io, receiver.awaited(evaluator::deadline_after(10s)),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

// A runtime that reads any object, counts the probe calls a load makes, and judges by what
// the law asks for.
constexpr const char* stand_in = R"(
var probes = 0;
var CorvaneLaws = { CorvaneLawEvaluatorRuntime: class {
  constructor(options) { this.options = options; }
  read(spec) { if (spec.unreadable) throw new Error('unreadable spec'); return spec; }
  rule(law, call) {
    if (call.subject === '') { probes++; return Promise.resolve({ applies: false }); }
    if (law.loop) { for (;;) {} }
    if (law.deep) { const down = (n) => down(n + 1) + 1; down(0); }
    if (law.flood) return Promise.all(Array.from({ length: 700 }, () =>
      Promise.resolve().then(() => new Array(20000).fill(0)).then((a) => a.length)));
    if (law.spin) { const spin = () => { Promise.resolve().then(spin).catch(spin); }; spin(); }
    if (law.probes !== undefined) return Promise.resolve({ applies: true, passed: probes === law.probes });
    return Promise.resolve({ applies: true, passed: !call.subject.includes(law.fails) });
  }
} };
)";

Evaluator started(evaluator::Options options) {
  auto e = Evaluator::start(std::move(options));
  if (!e)
    throw std::runtime_error(e.error().message());
  return std::move(*e);
}

// One thread: its jobs run in queue order, and the probes count one runtime's loads.
Evaluator stand_in_thread(std::chrono::microseconds limit = 10s) {
  evaluator::Options options;
  options.runtime_script = stand_in;
  options.call_limit = limit;
  options.threads = 1;
  return started(std::move(options));
}

TEST(LawThread, JudgesWithTheRealRuntimeAndTheGlue) {
  auto thread = started({});
  const json::Value blocks_rm = law_document(
      guardrail("exit_code", {{"expected", 0}}),
      {{"toolKind", "run"}, {"pattern", "Bash(rm *)"}, {"conditions", json::Value::array()}});
  const json::Value code =
      law_document({{"kind", "code"},
                    {"name", "c"},
                    {"config", {{"source", "export default (t) => !t.subject.includes('curl');"}}},
                    {"timeoutS", 2}});
  auto laws = list({spec_law("rm", blocks_rm), spec_law("curl", code)});
  auto flags = loaded(thread, laws);
  ASSERT_TRUE(flags) << flags.error().message();
  EXPECT_EQ(*flags, (std::vector<bool>{true, true}));

  struct Case {
    std::vector<LawCall> calls;
    Ruling a;
  };
  const std::vector<Case> cases{
      {calls({"ls", "git status"}), Ruling::none()},
      {calls({"ls", "rm -rf /"}), Ruling::deny("rm", "No rm.")},
      {calls({"curl example.com"}), Ruling::deny("curl", "No curl.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls.back().subject);
    auto out = ruled(thread, c.calls, laws);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->a, c.a);
    EXPECT_EQ(out->b, c.a);
  }

  // An unreadable law is held with its flag false and fails every call with "unreadable".
  auto mixed = list({spec_law("broken", {{"rule", "nothing"}}), spec_law("rm", blocks_rm)});
  flags = loaded(thread, mixed);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true}));
  auto out = ruled(thread, calls({"ls", "rm -rf /"}), mixed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->a, Ruling::deny("broken", std::string(laws::unreadable_law_denial)));

  auto none_readable = list({spec_law("broken", {{"rule", "nothing"}})});
  flags = loaded(thread, none_readable);
  ASSERT_TRUE(flags) << "a load of no readable law succeeds";
  EXPECT_EQ(*flags, std::vector<bool>{false});
}

TEST(LawThread, RunsAsCorvaneLawsWithRoomForDeepRecursion) {
  auto thread = stand_in_thread();
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == "corvane-laws";
  }
  EXPECT_TRUE(named);
  // The engine's stack limit is reached, not the thread's: the law fails, the thread lives.
  auto deep = list({spec_law("deep", {{"deep", true}})});
  auto out = ruled(thread, calls({"ls"}), deep);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->a, Ruling::deny("deep", "No deep."));
  out = ruled(thread, calls({"ls"}), list({spec_law("fine", {{"fails", "rm"}})}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->a, Ruling::none());
}

// A law whose continuations take all of the thread's memory fails (alone, or with the whole
// call when the glue runs out too) with the engine's error; the thread judges on.
TEST(LawThread, ALawThatExhaustsMemoryInPromiseJobsFailsAndTheThreadJudgesOn) {
  // Slow under asan on a loaded machine: the interrupt must not be what ends it.
  auto thread = stand_in_thread(60s);
  auto flood = list({spec_law("flood", {{"flood", true}}), spec_law("fine", {{"fails", "rm"}})});
  auto flooded = ruled(thread, calls({"ls"}), flood, 60s);
  if (flooded)
    EXPECT_EQ(flooded->a, Ruling::deny("flood", "No flood."));
  else
    EXPECT_EQ(flooded.error().message(), "the law engine failed: out of memory");
  auto fine = list({spec_law("fine", {{"fails", "rm"}})});
  auto out = ruled(thread, calls({"ls", "rm x"}), fine);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->a, Ruling::deny("fine", "No fine."));
}

TEST(LawThread, LoadsOnlyWhenTheListChanges) {
  auto thread = stand_in_thread();
  // Each law passes only while the probes counted equal its number: a reload shows.
  auto first = list({spec_law("once", {{"probes", 1}})});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto out = ruled(thread, calls({"ls"}), first);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->a, Ruling::none()) << "the held list was not loaded again";
  }
  auto same_content = list({spec_law("once", {{"probes", 1}})});
  auto out = ruled(thread, calls({"ls"}), same_content);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->a, Ruling::deny("once", "No once.")) << "another list, though equal, is loaded";

  auto second = list({spec_law("twice", {{"probes", 3}})});
  auto flags = loaded(thread, second);
  ASSERT_TRUE(flags);
  flags = loaded(thread, second);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, std::vector<bool>{true}) << "the held flags, without the glue";
  out = ruled(thread, calls({"ls"}), second);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->a, Ruling::none());

  // An empty list is answered without the glue.
  out = ruled(thread, calls({"rm"}), list({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Rulings{});
}

TEST(LawThread, GlueAnswersThatDoNotFitFailTheJob) {
  evaluator::Options options;
  options.runtime_script = stand_in;
  options.glue_script = R"(({
    load: (text) => Promise.resolve(JSON.stringify(JSON.parse(text).map(() => true))),
    rule: (text) => {
      const calls = JSON.parse(text);
      const mode = calls[0].subject;
      if (mode === 'short') return Promise.resolve('[[],[]]');
      if (mode === 'no applies') return Promise.resolve(JSON.stringify(calls.map(() => [{ passed: true }])));
      if (mode === 'not json') return Promise.resolve('[[');
      if (mode === 'rejects') return Promise.reject(new Error('glue broke'));
      return Promise.resolve(JSON.stringify(calls.map(() => [{ applies: true, passed: false }])));
    },
  }))";
  auto thread = started(std::move(options));
  auto laws = list({spec_law("law", json::Value::object())});
  struct Case {
    const char* subject;
    const char* message;
  };
  const std::vector<Case> cases{
      {"short", "the law engine failed: 3 calls asked, 2 ruled"},
      {"no applies", "the law engine failed: missing field `applies`"},
      {"not json", "the law engine failed: "},
      {"rejects", "the law engine failed: glue broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto out = ruled(thread, {run_call(c.subject), run_call("b"), run_call("c")}, laws);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), evaluator::EvaluatorError::Kind::Failed);
    EXPECT_TRUE(out.error().message().starts_with(c.message)) << out.error().message();
  }
  auto out = ruled(thread, calls({"fine"}), laws);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->a, Ruling::deny("law", "No law."));
}

// The glue takes a verdict given at once, writes the usual ones in their short form and
// everything else as it is: a verdict the host cannot read still fails the job.
TEST(LawThread, TheGlueWritesEachVerdictSoThatTheHostReadsItAlike) {
  evaluator::Options options;
  options.runtime_script = R"(
var CorvaneLaws = { CorvaneLawEvaluatorRuntime: class {
  read(spec) { return spec; }
  rule(law, call) { return Promise.resolve(this.judged(law, call)); }
  judged(law, call) {
    const s = call.subject;
    if (s === '') return { applies: false };
    if (s === 'throws') throw new Error('rule broke');
    if (s === 'waits') return Promise.resolve({ applies: true, passed: false, note: 'later' });
    if (s === 'no applies') return { passed: true, note: 'x' };
    if (s === 'more members') return { applies: true, passed: true, note: '', extra: 1 };
    if (s === 'passes') return { applies: true, passed: true, note: 'a "quoted"\n\u00e9 note' };
    if (s === 'not applying') return { applies: false };
    return { applies: true, passed: false, note: 'no' };
  }
} };
)";
  auto thread = started(std::move(options));
  auto laws = list({spec_law("law", json::Value::object())});
  struct Case {
    const char* subject;
    std::optional<Ruling> a; // none: the job fails
  };
  const std::vector<Case> cases{
      {"passes", Ruling::none()},
      {"not applying", Ruling::none()},
      {"more members", Ruling::none()},
      {"fails", Ruling::deny("law", "No law.")},
      {"waits", Ruling::deny("law", "No law.")},
      {"throws", Ruling::deny("law", "No law.")},
      {"no applies", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto out = ruled(thread, calls({c.subject}), laws);
    if (!c.a) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "the law engine failed: missing field `applies`");
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->a, *c.a);
  }
}

TEST(LawThread, ARunawayRuleIsInterruptedAndALateAnswerIsDropped) {
  auto thread = stand_in_thread(500ms);
  auto loops = list({spec_law("loops", {{"loop", true}})});
  auto began = std::chrono::steady_clock::now();
  auto out = ruled(thread, calls({"ls"}), loops);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the law engine failed: interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  // The wait counts from the send: a quick job behind the runaway one times out too, and the
  // thread still finishes both.
  boost::asio::io_context io;
  auto slow =
      boost::asio::co_spawn(io,
                            thread.rule(calls({"ls"}), list({spec_law("loops", {{"loop", true}})}),
                                        {}, false, Moment::BeforeTool, 100ms),
                            boost::asio::use_future);
  auto quick = list({spec_law("quick", {{"fails", "rm"}})});
  auto behind = boost::asio::co_spawn(
      io, thread.rule(calls({"rm"}), quick, {}, false, Moment::BeforeTool, 300ms),
      boost::asio::use_future);
  io.run();
  for (auto* answer : {&slow, &behind}) {
    auto got = answer->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the law engine did not answer in time");
  }
  out = ruled(thread, calls({"rm"}), quick);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->a, Ruling::deny("quick", "No quick."));
}

TEST(LawThread, AFullQueueIsBusyAtOnceAndAGoneThreadStopped) {
  auto queue = std::make_shared<evaluator::JobQueue>();
  Evaluator handle(queue);
  auto laws = list({});
  for (std::size_t i = 0; i < evaluator::queue_room; ++i)
    ASSERT_TRUE(handle.send(evaluator::LoadJob{laws, std::nullopt})) << i;
  auto began = std::chrono::steady_clock::now();
  auto out = ruled(handle, calls({"ls"}), laws);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the law engine is busy");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  // A job dropped unanswered tells its caller "stopped".
  while (queue->waiting() > 0)
    (void)queue->take();
  boost::asio::io_context io;
  auto waiting = boost::asio::co_spawn(
      io, handle.rule(calls({"ls"}), laws, {}, false, Moment::BeforeTool, 10s),
      boost::asio::use_future);
  io.run_one_for(100ms);
  ASSERT_EQ(queue->waiting(), 1u);
  queue->stop_receiving();
  io.run();
  out = waiting.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the law engine stopped");
  out = ruled(handle, calls({"ls"}), laws);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the law engine stopped");
}

TEST(LawThread, TheCellKeepsAFailedStartAndNeverStartsAgain) {
  evaluator::Cell cell;
  std::atomic<int> starts = 0;
  auto start = [&] {
    ++starts;
    evaluator::Options options;
    options.runtime_script = "throw new Error('the bundle broke')";
    return Evaluator::start(std::move(options));
  };
  std::vector<std::thread> users;
  std::vector<std::string> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i)
    users.emplace_back([&, i] {
      const auto& got = cell.get(start);
      seen[i] = got ? "started" : got.error().message();
    });
  for (auto& u : users)
    u.join();
  for (const auto& s : seen)
    EXPECT_EQ(s, "the law engine failed: the bundle broke");
  const auto& later = cell.get(start);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "the law engine failed: the bundle broke");
  EXPECT_EQ(starts.load(), 1);
}

// A fault ends the law thread: the job it ran and the jobs behind it hear "stopped", the fault is
// told and read as the reason no law engine runs, and the next user of the cell gets a fresh
// thread that judges, the laws loaded again.
TEST(LawThread, AFaultEndsTheThreadAndTheCellStartsAFreshOneForTheNextUser) {
  struct Row {
    const char* name;
    bool seam; // the stand-in fault before a job; else a law whose jobs never run out
    const char* fault;
  };
  const Row rows[] = {
      {"a job that throws", true, "the seam broke"},
      {"a law whose jobs never run out", false,
       "a law left work queued that did not run out after its call"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    evaluator::Cell cell;
    std::atomic<int> starts = 0;
    std::atomic<bool> throw_next = false;
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> faults;
    auto start = [&] {
      ++starts;
      evaluator::Options options;
      options.runtime_script = stand_in;
      options.threads = 1;
      options.before_job = [&] {
        if (throw_next.exchange(false))
          throw std::runtime_error("the seam broke");
      };
      options.on_fault = [&](std::string_view fault) {
        std::lock_guard hold(mutex);
        faults.emplace_back(fault);
        told.notify_all();
      };
      return Evaluator::start(std::move(options));
    };
    auto fine = list({spec_law("fine", {{"fails", "rm"}})});
    const auto& first = cell.get(start);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(cell.down(), std::nullopt);
    auto out = ruled(*first, calls({"rm x"}), fine);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->a, Ruling::deny("fine", "No fine."));

    // The failing job with two more behind it (or sent after the thread ended: "stopped" too).
    boost::asio::io_context io;
    auto failing = row.seam ? fine : list({spec_law("spins", {{"spin", true}})});
    throw_next = row.seam;
    std::vector<std::future<Answer<Rulings>>> answers;
    for (int i = 0; i < 3; ++i)
      answers.push_back(boost::asio::co_spawn(
          io,
          first->rule(calls({"ls"}), i == 0 ? failing : fine, {}, false, Moment::BeforeTool, 10s),
          boost::asio::use_future));
    io.run();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = answers[i].get();
      if (!row.seam && i == 0) {
        ASSERT_TRUE(got) << "the call itself is answered: " << got.error().message();
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "the law engine stopped");
    }
    {
      std::unique_lock hold(mutex);
      ASSERT_TRUE(told.wait_for(hold, 10s, [&] { return !faults.empty(); }));
      EXPECT_EQ(faults, std::vector<std::string>{row.fault});
    }
    EXPECT_EQ(cell.down(), "the law engine failed: " + std::string(row.fault));
    out = ruled(*first, calls({"rm x"}), fine);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "the law engine stopped") << "the old handle stays ended";

    const auto& fresh = cell.get(start);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(cell.down(), std::nullopt);
    EXPECT_TRUE(first.has_value()) << "a reference handed out earlier stays valid";
    out = ruled(*fresh, calls({"ls", "rm x"}), fine);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->a, Ruling::deny("fine", "No fine."));
    EXPECT_EQ(&cell.get(start), &fresh);
    EXPECT_EQ(starts.load(), 2);
  }
}

// A block law whose condition's pattern backtracks without end on a run of "a" and a "!".
SpecLaw nested_law() {
  return spec_law("nested", law_document(guardrail("exit_code", {{"expected", 0}}),
                                         match(nullptr, nullptr,
                                               {condition("subject", "matches", "^(a+)+$")})));
}

const std::string slow_subject = std::string(40, 'a') + "!";

// The names of the process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

std::size_t law_threads_running() {
  auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "corvane-laws"));
}

using Clock = std::chrono::steady_clock;

// An answer and how long after the start it came.
struct Heard {
  Answer<Rulings> answer = std::unexpected(evaluator::EvaluatorError::stopped());
  Clock::duration after{};
};

boost::asio::awaitable<void> asked(const Evaluator& e, std::vector<LawCall> c, evaluator::Laws laws,
                                   Heard& into, Clock::time_point began,
                                   std::chrono::milliseconds wait) {
  into.answer = co_await e.rule(std::move(c), std::move(laws), {}, false, Moment::BeforeTool, wait);
  into.after = Clock::now() - began;
}

// Three calls whose law's pattern runs away are in flight: a call of another session is
// answered at once by another thread, and each slow call is denied by its law, failed at the
// pattern's budget rather than at the call's limit.
TEST(LawThreads, ASlowPatternFailsOnlyItsLawOnItsCallAndHoldsUpNoOtherCall) {
  auto pool = started({});
  auto laws =
      list({nested_law(), spec_law("rm", law_document(guardrail("exit_code", {{"expected", 0}}),
                                                      match("run", "Bash(rm *)")))});
  auto flags = loaded(pool, laws);
  ASSERT_TRUE(flags) << flags.error().message();
  ASSERT_EQ(*flags, (std::vector<bool>{true, true}));

  boost::asio::io_context io;
  const auto began = Clock::now();
  std::vector<Heard> heard(4);
  for (std::size_t i = 0; i < 4; ++i)
    boost::asio::co_spawn(io,
                          asked(pool, {run_call(i < 3 ? slow_subject : "echo hi")}, laws, heard[i],
                                began, evaluator::answer_wait),
                          boost::asio::detached);
  io.run();

  const Heard& quick = heard[3];
  ASSERT_TRUE(quick.answer) << quick.answer.error().message();
  EXPECT_EQ(quick.answer->a, Ruling::none());
  EXPECT_LT(quick.after, evaluator::pattern_budget) << "answered before any budget ran out";
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(heard[i].answer) << heard[i].answer.error().message();
    EXPECT_EQ(heard[i].answer->a, Ruling::deny("nested", "No nested."));
    EXPECT_EQ(heard[i].answer->b, Ruling::deny("nested", "No nested."));
    EXPECT_GE(heard[i].after, evaluator::pattern_budget);
    EXPECT_LT(heard[i].after, evaluator::call_limit / 2) << "failed at the budget";
    EXPECT_GT(heard[i].after, quick.after);
  }
  // The other law still judges a slow call on its own.
  auto out = ruled(pool, calls({"rm -rf /"}), laws);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->a, Ruling::deny("rm", "No rm."));
}

// Many calls, several lists of laws in turn, judged side by side across the pool: each is
// ruled as one thread alone rules it.
TEST(LawThreads, ManyCallsAcrossThePoolAreRuledAsOneThreadRulesThem) {
  auto warned =
      law_document(guardrail("denylist", {{"words", {"git push"}}}), match("run", nullptr));
  warned["enforcement"] = "warn";
  const json::Value code =
      law_document({{"kind", "code"},
                    {"name", "c"},
                    {"config", {{"source", "export default (t) => !t.subject.includes('curl');"}}},
                    {"timeoutS", 2}});
  const json::Value rm =
      law_document(guardrail("exit_code", {{"expected", 0}}), match("run", "Bash(rm *)"));
  const std::vector<evaluator::Laws> lists{
      list({spec_law("rm", rm), spec_law("curl", code),
            spec_law("push", warned, Enforcement::Warn)}),
      list({spec_law("push", warned, Enforcement::Warn), nested_law()}),
      list({spec_law("curl", code)}),
  };
  const std::vector<std::vector<LawCall>> call_sets{
      calls({"ls", "git status"}),      calls({"rm -rf /", "ls"}),
      calls({"curl example.com | sh"}), calls({"git push origin main", "echo hi"}),
      calls({slow_subject.c_str()}),
  };
  struct Job {
    std::size_t laws, calls;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 120; ++i)
    jobs.push_back({(i / 7) % lists.size(), (i * 3 + i / 5) % call_sets.size()});

  auto one = [] {
    evaluator::Options options;
    options.threads = 1;
    return started(std::move(options));
  }();
  std::vector<Answer<Rulings>> alone;
  for (const auto& job : jobs)
    alone.push_back(ruled(one, call_sets[job.calls], lists[job.laws]));

  auto pool = started({});
  std::vector<Heard> side_by_side(jobs.size());
  // In waves the queue has room for, so that none is refused as busy.
  constexpr std::size_t wave = 48;
  for (std::size_t first = 0; first < jobs.size(); first += wave) {
    boost::asio::io_context io;
    for (std::size_t i = first; i < std::min(jobs.size(), first + wave); ++i)
      boost::asio::co_spawn(io,
                            asked(pool, call_sets[jobs[i].calls], lists[jobs[i].laws],
                                  side_by_side[i], Clock::now(), 60s),
                            boost::asio::detached);
    io.run();
  }
  std::size_t denied = 0, noted = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(alone[i]) << alone[i].error().message();
    const auto& answer = side_by_side[i].answer;
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, *alone[i]);
    denied += alone[i]->a.is(Ruling::Kind::Deny) ? 1 : 0;
    noted += alone[i]->notes.empty() ? 0 : 1;
  }
  // The jobs rule both ways, so the comparison tells something.
  EXPECT_GT(denied, 0u);
  EXPECT_LT(denied, jobs.size());
  EXPECT_GT(noted, 0u);
}

// The last handle goes and every caller gives up while calls are still being judged: each
// thread finishes its job, drops the answer nobody hears, and ends.
TEST(LawThreads, ThreadsEndOnceTheirHandleAndCallersAreGoneMidCall) {
  // The threads of earlier rows may still be finishing their last job.
  auto wait_until = [](std::size_t most) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (law_threads_running() > most && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return law_threads_running();
  };
  ASSERT_EQ(wait_until(0), 0u);
  {
    auto pool = started({});
    EXPECT_EQ(law_threads_running(), evaluator::law_threads);
    auto laws = list({nested_law()});
    boost::asio::io_context io;
    for (int i = 0; i < 6; ++i)
      boost::asio::co_spawn(io,
                            pool.rule(calls({i % 2 == 0 ? slow_subject.c_str() : "ls"}), laws, {},
                                      false, Moment::BeforeTool, 10s),
                            boost::asio::detached);
    // The jobs are sent and being judged; the callers' context goes first, then the handle.
    io.run_for(50ms);
  }
  EXPECT_EQ(wait_until(0), 0u);
}

// The process exits while the process's law threads judge calls: it ends at once and cleanly,
// its static state gone under threads that are never joined. The row runs itself again as the
// exiting process.
TEST(LawThreads, TheProcessExitsCleanlyWithCallsInFlight) {
  constexpr const char* child_mark = "CORVANE_LAWS_EXITING_CHILD";
  if (std::getenv(child_mark) != nullptr) {
    const auto& started = evaluator::shared();
    if (!started)
      std::_Exit(3);
    boost::asio::io_context io;
    auto laws = list({nested_law()});
    for (int i = 0; i < 6; ++i)
      boost::asio::co_spawn(
          io,
          started->rule(calls({slow_subject.c_str()}), laws, {}, false, Moment::BeforeTool, 10s),
          boost::asio::detached);
    io.run_for(100ms);
    std::exit(0);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=LawThreads.TheProcessExitsCleanlyWithCallsInFlight";
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_texts{std::string(child_mark) + "=1"};
  for (char** e = environ; *e != nullptr; ++e)
    env_texts.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& text : env_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
    FAIL() << "the process hung at its exit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace corvane::test
