// The engine wrapper: scripts, host functions, settled calls, the engine's error texts, and the
// limits that keep a law from hanging or crashing the law thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "guard/laws/evaluator/engine.hpp"
#include "law_harness.hpp"

namespace corvane::guard::laws::evaluator {
namespace {

using namespace std::chrono_literals;

// One runtime with one context, both under a deadline the test can set. The order of the members
// matters: the constructor hands `deadline` to the runtime, and `context` is then made from the
// finished runtime, so a reordering would read members before they exist. Destruction goes the
// other way, context before runtime.
struct Engine {
  std::shared_ptr<Deadline> deadline = std::make_shared<Deadline>();
  Runtime runtime;
  Context context = runtime.context().value();

  explicit Engine(std::size_t memory = law_memory_limit)
      : runtime(Runtime::limited(memory, law_stack_limit, deadline).value()) {}

  // The text a function given as a script answers for `argument`, under a deadline.
  std::expected<std::string, EvaluatorError> answer(std::string_view function,
                                                    std::string_view argument,
                                                    std::chrono::microseconds limit = 2s) {
    // Evaluated before the deadline is set, so `limit` covers the call alone and not the reading
    // of the function's text. A script that fails here returns its error with the deadline
    // untouched.
    auto fn = context.evaluated(function);
    if (!fn)
      return std::unexpected(fn.error());
    deadline->set_after(limit);
    auto out = context.called(*fn, {argument});
    // Cleared on success and failure alike. A deadline left set would pass later and interrupt
    // whatever the same engine evaluates next.
    deadline->clear();
    return out;
  }
};

TEST(LawEngine, CallsSettleWithTheirTextOrFailWithTheEnginesMessage) {
  struct Row {
    const char* function;
    std::string_view argument;
    bool ok;
    std::string text;
  };
  // The argument goes in as UTF-8 and is measured as JavaScript text: "héllo" is six bytes but has
  // length 5. A thrown Error is told by its message without the type name, and a thrown plain
  // value by its text, so `throw 42` reads "42". The promise that nothing resolves ends as "never
  // settled" and not as "interrupted", so it is not the 2 s deadline that ends it.
  const Row rows[] = {
      {"(s) => s + '!'", "hi", true, "hi!"},
      {"(s) => Promise.resolve(s.length)", "héllo", true, "5"},
      {"async (s) => { await null; await null; return JSON.parse(s).a; }", R"({"a":"deep"})", true,
       "deep"},
      {"(s) => { throw new TypeError('bad ' + s); }", "x", false, "bad x"},
      {"(s) => Promise.reject(new Error('no'))", "", false, "no"},
      {"(s) => Promise.reject('plain')", "", false, "plain"},
      {"(s) => { throw 42; }", "", false, "42"},
      {"(s) => new Promise(() => {})", "", false, "the call never settled"},
      {"(s) => { undeclared = 1; }", "", false, "'undeclared' is not defined"},
      {"(s) => JSON.parse(s)", "{", false, "expecting property name"},
  };
  // Shared by all rows, so a call after a failed one also shows that the failure left no pending
  // error behind.
  Engine engine;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.function);
    auto out = engine.answer(row.function, row.argument);
    ASSERT_EQ(out.has_value(), row.ok) << (out ? *out : out.error().message());
    // `message()` puts "the law engine failed: " before the engine's words, while `text()`, used
    // in the tests below, gives the words alone.
    if (row.ok)
      EXPECT_EQ(*out, row.text);
    else
      EXPECT_EQ(out.error().message(), "the law engine failed: " + row.text);
  }
}

TEST(LawEngine, ScriptsAreStrictAndSyntaxErrorsReadAsTheEnginesText) {
  Engine engine;
  // `with` is a syntax error only in strict code; a sloppy script would run this line without
  // complaint.
  auto sloppy = engine.context.evaluated("with (Math) { max(1, 2); }");
  ASSERT_FALSE(sloppy);
  EXPECT_EQ(sloppy.error().kind(), EvaluatorError::Kind::Failed);
  EXPECT_EQ(sloppy.error().text(), "invalid keyword: with");
  // This one parses and fails when it runs: strict code refuses to create a global by assignment,
  // which sloppy code would do silently.
  auto assigned = engine.context.evaluated("undeclared = 1");
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().text(), "'undeclared' is not defined");
  auto broken = engine.context.evaluated("function (");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().text().empty());
  // A script's value is that of its last expression statement, here the bare `n`, and `text()`
  // turns the number 42 into "42".
  auto value = engine.context.evaluated("var n = 6 * 7; n");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text().value(), "42");
}

TEST(LawEngine, HostFunctionsTakeTheirFirstArgumentAsText) {
  Engine engine;
  std::string seen;
  ASSERT_TRUE(engine.context.host("echo", [&](std::string_view s) {
    seen = std::string(s);
    return "<" + seen + ">";
  }));
  // A C++ exception thrown by a host function has to arrive in the script as an ordinary Error
  // carrying `what()`, so that the script's own `catch` can handle it.
  ASSERT_TRUE(engine.context.host(
      "broken", [](std::string_view) -> std::string { throw std::runtime_error("host fault"); }));
  // The second `echo()` has no argument, which reads as the text of `undefined` and is not an
  // error: "<a>" and "<undefined>" are joined.
  EXPECT_EQ(engine.answer("(s) => echo(s) + echo()", "a").value(), "<a><undefined>");
  EXPECT_EQ(engine.answer("(s) => echo({ toString: () => 'obj' })", "").value(), "<obj>");
  // A symbol has no implicit conversion to text, so turning the argument into text throws and the
  // call fails.
  auto thrown = engine.answer("(s) => echo(Symbol('x'))", "");
  ASSERT_FALSE(thrown);
  auto faulted = engine.answer(
      "(s) => { try { broken(s); } catch (e) { return 'caught ' + e.message; } }", "");
  EXPECT_EQ(faulted.value(), "caught host fault");
}

// A module's default export, called the way a code law is: through a caller function that
// hands it the parsed value and gives back the JSON text of what it settles with.
TEST(LawEngine, ModulesGiveTheirDefaultExport) {
  // `undefined` is replaced by null because `JSON.stringify(undefined)` gives no text at all. With
  // the turn {"x":21}, `turn.x * 2` settles as the text "42". A law that throws at once does so
  // before `Promise.resolve` is reached, so its error leaves the caller directly.
  constexpr std::string_view caller =
      "(law, turn) => Promise.resolve(law(JSON.parse(turn))).then((value) => "
      "JSON.stringify(value === undefined ? null : value))";
  struct Row {
    const char* source;
    std::string outcome; // the answer, or "!" and the error text
  };
  const Row rows[] = {
      {"export default (turn) => turn.x * 2;", "42"},
      {"export default async (turn) => { await null; return { passed: turn.x > 1, note: 'n' }; };",
       R"({"passed":true,"note":"n"})"},
      {"export default () => {};", "null"},
      {"export default () => new Promise(() => {});", "!A code law settles before its turn ends"},
      {"export default (turn) => { throw new Error('no ' + turn.x); };", "!no 21"},
      {"export default 7;", "!not a function"},
      {"import x from 'other.js'; export default x;", "!could not load module 'other.js'"},
      {"throw new Error('at the top');", "!at the top"},
      {"export default (", "!unexpected token in expression: ''"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    // A fresh engine for each row, since they all load their source under the one name "law.js".
    Engine engine;
    auto law = engine.context.module_default(row.source, "law.js");
    // Starts as an error, so it could not pass for an answer if no branch assigned it; the three
    // branches below each do.
    std::expected<std::string, EvaluatorError> out = std::unexpected(EvaluatorError::stopped());
    // A syntax error, a failed import and a throw at the top of the module show up here, while
    // loading, before there is a function to call.
    if (!law) {
      out = std::unexpected(law.error());
    } else if (!law->is_function()) {
      // `export default 7` loads without error and gives a handle to a number, so the test has to
      // ask `is_function()` and supplies this text itself.
      out = std::unexpected(EvaluatorError::failed("not a function"));
    } else {
      auto call = engine.context.evaluated(caller).value();
      // The arguments mix a handle, passed as the function it stands for, with plain text. The
      // last parameter replaces "the call never settled" as the error for a promise left pending.
      out = engine.context.called(call, {*law, R"({"x":21})"},
                                  "A code law settles before its turn ends");
    }
    if (row.outcome.starts_with("!")) {
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().text(), row.outcome.substr(1));
    } else {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, row.outcome);
    }
  }
}

TEST(LawEngine, AHandleOfAnotherContextIsRefused) {
  Engine one, two;
  auto fn = one.context.evaluated("(s) => s");
  ASSERT_TRUE(fn);
  // The function lives in the first engine's runtime, and the two runtimes share no values. The
  // call must come back as a Failed error without running the function.
  auto out = two.context.called(*fn, {"x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), EvaluatorError::Kind::Failed);
}

TEST(LawDeadline, SaturatesAndNeverReadsAsUnset) {
  Deadline d;
  EXPECT_FALSE(d.is_set());
  EXPECT_FALSE(d.passed());
  // The largest limit added to a clock reading does not fit the signed range. The cell must still
  // hold at least the limit itself, because a wrapped sum would read as a time long gone and
  // interrupt the call at once.
  d.set_after(std::chrono::microseconds::max());
  EXPECT_GE(d.cell(), static_cast<std::uint64_t>(std::chrono::microseconds::max().count()));
  EXPECT_FALSE(d.passed());
  // A limit of zero is still a deadline: it counts as set, and it has passed as soon as the clock
  // moves on, which the short sleep ensures. What is left then reads as 0 and does not wrap below
  // it.
  d.set_after(0us);
  EXPECT_TRUE(d.is_set());
  std::this_thread::sleep_for(10us);
  EXPECT_TRUE(d.passed());
  EXPECT_EQ(d.left(), 0u);
  d.clear();
  EXPECT_FALSE(d.passed());
}

// Each runaway ends with the engine's own error, and the same engine answers the next call.
TEST(LawEngine, RunawayScriptsEndWithTheEnginesErrorAndTheEngineStaysUsable) {
  struct Row {
    const char* name;
    const char* function;
    std::string text;
  };
  // The patterns show that the deadline is checked inside a regular expression match, also when
  // the match runs in a promise job. The loop that catches shows that the interrupt goes past a
  // script's `catch`. The other rows must hit the stack or memory limit before the 300 ms are
  // over, or their text would be "interrupted".
  const Row rows[] = {
      {"catastrophic pattern", "(s) => String(/(x+x+)+y/.test('x'.repeat(10000)))", "interrupted"},
      {"pattern in a promise job",
       "async (s) => { await null; return /(a|aa)+b/.test('a'.repeat(5000)); }", "interrupted"},
      {"endless loop", "(s) => { for (;;) {} }", "interrupted"},
      {"endless loop that catches", "(s) => { for (;;) { try { for (;;) {} } catch (e) {} } }",
       "interrupted"},
      {"deep recursion",
       "(s) => { const f = (n) => n === 0 ? 0 : 1 + f(n - 1); return f(100000); }",
       "stack overflow"},
      {"huge allocation",
       "(s) => { const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length); }",
       "out of memory"},
      {"one 100 MiB text", "(s) => 'x'.repeat(100 * 1024 * 1024).length", "out of memory"},
  };
  Engine engine;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = std::chrono::steady_clock::now();
    auto out = engine.answer(row.function, "", 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().text(), row.text);
    // Far above the 300 ms limit to allow for a slow machine, yet it still tells an ended script
    // from one that ran on.
    EXPECT_LT(took, 5s);
    // Goes back to the matcher that an earlier row interrupted: 'xxy' has the two x and the y the
    // pattern needs, so "true" and the argument "!" give "true!".
    EXPECT_EQ(engine.answer("(s) => /(x+x+)+y/.test('xxy') + s", "!").value(), "true!");
  }
}

// Memory that runs out inside promise jobs, async functions and the built-ins they call ends
// the call with the engine's error, and the same engine answers the next call. The runtime is
// dropped after each row, so an object the engine lost on the way fails the row under asan.
TEST(LawEngine, MemoryRunningOutInsideJobsEndsTheCallWithTheEnginesError) {
  struct Row {
    const char* name;
    const char* function;
  };
  const Row rows[] = {
      {"then callbacks",
       "(s) => Promise.all(Array.from({ length: 1000 }, () => Promise.resolve().then(() => new "
       "Array(20000).fill(0)).then((a) => a.length)))"},
      {"await in a loop",
       "async (s) => { const keep = []; for (;;) keep.push(await Promise.resolve(new "
       "Array(5000).fill(1))); }"},
      {"async functions at once",
       "(s) => Promise.all(Array.from({ length: 2000 }, async (_, i) => { const parts = []; for "
       "(let k = 0; k < 50; k++) { await null; parts.push('x'.repeat(200) + i + k); } return "
       "parts.join('').length; }))"},
      {"string concatenation", "async (s) => { await null; let t = 'x'; for (;;) t += t; }"},
      {"JSON.stringify of a huge object",
       "async (s) => { await null; const o = {}; for (let i = 0; i < 200000; i++) o['k' + i] = "
       "{ a: [i, 'v' + i], b: 'x'.repeat(20) }; return JSON.stringify(o).length; }"},
      {"settled rejections",
       "(s) => Promise.allSettled(Array.from({ length: 4000 }, (_, i) => Promise.resolve().then(() "
       "=> Promise.reject(new RangeError('r'.repeat(10000) + i))))).then((r) => r.map((x) => "
       "x.reason.message + x.reason.stack).length)"},
      {"closures over big arrays",
       "(s) => { const fs = []; const step = () => Promise.resolve().then(() => { const big = new "
       "Array(50000).fill(fs.length); fs.push(() => big.length); return step(); }); return step(); "
       "}"},
      {"recursion that allocates",
       "async (s) => { await null; const keep = []; const down = (n) => { keep.push(new "
       "Array(5000).fill(n)); return down(n + 1) + 1; }; return down(0); }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A small heap of 8 MiB brings the scripts to the memory limit early. The doubling string, for
    // one, has 8388608 characters after 23 rounds, as many as the heap has bytes. The 10 s limit
    // is wide so that memory runs out first; otherwise the error would be "interrupted".
    Engine engine(8 * 1024 * 1024);
    auto out = engine.answer(row.function, "", 10s);
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error().text(), "out of memory");
    // The failed call may leave promise jobs queued. They are run out here, and true says the
    // queue is empty, so the next answer does not share its turn with them.
    EXPECT_TRUE(engine.context.drain());
    EXPECT_EQ(
        engine.answer("(s) => Promise.resolve(s).then((t) => t + [1, 2].map((n) => n * 2))", "!")
            .value(),
        "!2,4");
  }
}

// What a call leaves queued is run out once its deadline has passed; jobs that keep making jobs,
// even through the rejections the interrupt causes, are run only so long.
TEST(LawEngine, LeftoverJobsAreRunOutOnlySoLong) {
  struct Row {
    const char* name;
    const char* function;
    // What `drain()` must return: true when the queue was emptied, false when it gave up with jobs
    // still queued.
    bool runs_out;
  };
  const Row rows[] = {
      {"a thousand quick jobs",
       "(s) => { for (let i = 0; i < 1000; i++) Promise.resolve(i).then((n) => n + 1); return s; }",
       true},
      {"a loop in a job left behind",
       "(s) => { let p = Promise.resolve(); for (let i = 0; i < 300; i++) p = p.then(() => {}); "
       "p.then(() => { for (;;) {} }); return s; }",
       true},
      {"a chain that never ends",
       "(s) => { const spin = () => { Promise.resolve().then(spin).catch(spin); }; spin(); "
       "return s; }",
       false},
      {"a chain that outlives its interrupts",
       "(s) => { const spin = () => Promise.resolve().then(() => { for (let i = 0; i < 100000; "
       "i++) {} }).then(spin, spin); spin(); return s; }",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    // Each function returns plain text, so the call settles at once and the jobs it queued stay
    // behind for `drain()`.
    ASSERT_EQ(engine.answer(row.function, "ok").value(), "ok");
    // The deadline has already passed when the drain starts, so the endless loop in the second row
    // is interrupted and its queue still empties. In the last two rows a rejection only queues
    // `spin` again, so interrupts cannot empty the queue and the time limit has to end the drain.
    engine.deadline->set_after(0us);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.context.drain(), row.runs_out);
    EXPECT_LT(std::chrono::steady_clock::now() - began, drain_time + 2s);
    engine.deadline->clear();
  }
}

// A bounded call ends at its budget with an error the script can catch, and the script goes
// on; the deadline already running stays the one that ends the whole call, uncatchable.
TEST(LawEngine, ABoundedCallEndsAtItsBudgetAndOnlyTheRunningDeadlineEndsTheCall) {
  struct Row {
    const char* name;
    const char* function;
    std::chrono::microseconds limit; // of the whole call
    bool ok;
    std::string text;
  };
  // The pattern can split 40 letters into groups in 2^39 ways, and each split fails at the "!", so
  // the match cannot finish within any limit used here.
  const std::string slow = "/^(a+)+$/.test('a'.repeat(40) + '!')";
  const std::string caught = "(s) => { try { return String(bound(() => " + slow +
                             ")); } catch (e) { return 'caught: ' + e.message; } }";
  const std::string twice = "(s) => { const r = []; for (let i = 0; i < 2; i++) { try { "
                            "bound(() => " +
                            slow + "); } catch (e) { r.push(e.message); } } return r.join(); }";
  // The rows keep bare pointers into `caught` and `twice`, so those strings must outlive the
  // table. The same `caught` script ends in two ways: with 5 s for the whole call the 200 ms
  // budget ends first and its error is caught, while with 50 ms the running deadline comes first
  // and the `catch` never sees it.
  const Row rows[] = {
      {"in time", "(s) => String(bound(() => /(x+x+)+y/.test('x'.repeat(12))))", 5s, true, "false"},
      {"what it gives", "(s) => bound(() => s + '!')", 5s, true, "hi!"},
      {"past its budget", caught.c_str(), 5s, true, "caught: past the budget"},
      {"each call its own budget", twice.c_str(), 5s, true, "past the budget,past the budget"},
      {"a thrown error as it is",
       "(s) => { try { bound(() => { throw new Error('own'); }); } catch (e) { return e.message; "
       "} }",
       5s, true, "own"},
      {"the running deadline first", caught.c_str(), 50ms, false, "interrupted"},
      {"no function", "(s) => bound(7)", 5s, false, "a bounded call takes a function"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Engine engine;
    // `bound` gets the same deadline object that the runtime was made with, since that is the one
    // the engine checks while a script runs.
    ASSERT_TRUE(engine.context.bounding("bound", engine.deadline, 200ms, "past the budget"));
    auto began = std::chrono::steady_clock::now();
    auto out = engine.answer(row.function, "hi", row.limit);
    // Below the 5 s limit of the whole call, so a row whose budget did nothing fails here. Two
    // budgets in a row take about 0.4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    if (row.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, row.text);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), row.text);
    }
  }
  // The running deadline is back once a bounded call returns.
  Engine engine;
  ASSERT_TRUE(engine.context.bounding("bound", engine.deadline, 200ms, "past the budget"));
  // Set by hand and not through `answer()`, which clears the deadline at its end and would leave
  // no cell to compare.
  engine.deadline->set_after(5s);
  const std::uint64_t running = engine.deadline->cell();
  auto fn = engine.context.evaluated("(s) => bound(() => s)").value();
  EXPECT_EQ(engine.context.called(fn, {"x"}).value(), "x");
  // Must be exactly the earlier value. Setting 5 s anew after the bounded call would give a later
  // time and quietly extend the whole call.
  EXPECT_EQ(engine.deadline->cell(), running);
}

TEST(LawEngine, AMatchThatEndsInTimeIsNotInterrupted) {
  Engine engine;
  // Without a y the matcher tries the ways to split 16 x and fails. That takes work but ends well
  // within 10 s, so the real answer "false" must come through and not an interrupt.
  EXPECT_EQ(engine.answer("(s) => String(/(x+x+)+y/.test('x'.repeat(16)))", "", 10s).value(),
            "false");
}

} // namespace
} // namespace corvane::guard::laws::evaluator
