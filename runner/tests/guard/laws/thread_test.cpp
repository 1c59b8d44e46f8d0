// The law thread: its start and the start error the cell keeps, its queue, load and rule jobs
// over the real law runtime and over stand-in scripts, the interrupt and the answer wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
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

Evaluator stand_in_thread(std::chrono::microseconds limit = 10s) {
  evaluator::Options options;
  options.runtime_script = stand_in;
  options.call_limit = limit;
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

} // namespace
} // namespace corvane::test
