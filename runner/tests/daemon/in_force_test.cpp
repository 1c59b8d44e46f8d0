// The laws in force: what a value holds and what its swap keeps, ruled_by failing closed for
// each way the law thread cannot answer, the stricter of two readings, and many callers ruling
// while the harness is swapped.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/in_force.hpp"
#include "law_resource.hpp"
#include "scratch.hpp"
#include "trust/executable.hpp"

namespace {

namespace asio = boost::asio;
namespace in_force = corvane::daemon::in_force;
namespace evaluator = corvane::guard::laws::evaluator;
namespace laws = corvane::guard::laws;
namespace json = corvane::json;
namespace harness = corvane::harness;
using corvane::engine::ToolKind;
using corvane::moment::Moment;
using in_force::InForce;
using laws::LawCall;
using laws::LawCalls;
using laws::Ruling;
using laws::Rulings;
using namespace std::chrono_literals;

// Runs one coroutine to its end on the calling thread. run() returns once the context has no work
// left, so the future is already settled when get() is called, and get() rethrows whatever the
// coroutine threw. Nothing else drives this io_context: calling get() before run() would wait
// forever.
template <class T> T run_async(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

// The defaults are what many expected rulings rest on: a blocking law for the "run" tool kind,
// which is the kind law_calls gives its calls, with the message "No.". Changing one of them
// changes the denials the tests compare against. The rule's name is built from the id, so a test
// can tell a looked-up name from a bare id.
json::Value law_resource(std::string id, std::string enforcement = "block",
                         json::Value tool_kind = "run", std::string message = "No.") {
  json::Value rule = {{"kind", "guardrail"},
                      {"name", "Name of " + id},
                      {"check", "exit_code"},
                      {"config", {{"expected", 0}}},
                      {"timeoutS", 5}};
  return corvane::testing::law_resource(std::move(id), std::move(message), std::move(rule),
                                        std::move(enforcement), std::move(tool_kind));
}

json::Value hook_resource() {
  return {{"kind", "hook"},
          {"id", "rsc_hook"},
          {"name", "lint"},
          {"moment", "before-tool"},
          {"command", "true"}};
}

json::Value turn_end_resource(std::string id) {
  return {{"kind", "law"},
          {"resourceId", id},
          {"spec", {{"events", {"turn-end"}}, {"rule", {{"kind", "evaluator"}}}}}};
}

// With nothing admitted, a value built on these grants returns no hooks, whatever its harness
// declares.
std::shared_ptr<const corvane::trust::grants::Grants> no_grants() {
  return std::make_shared<const corvane::trust::grants::Grants>();
}

// Gives each call its own subject, so law_calls(3) holds "rm -rf /0", "rm -rf /1" and "rm -rf /2".
// Unread calls travel in a list of their own and do not add to n, which lets a test set the two
// independently.
LawCalls law_calls(std::size_t n, std::vector<laws::Unread> unread = {}) {
  LawCalls out;
  for (std::size_t i = 0; i < n; ++i)
    out.calls.push_back(
        {std::nullopt, std::nullopt, "rm -rf /" + std::to_string(i), "Bash", ToolKind::Run});
  out.unread = std::move(unread);
  return out;
}

// Rebuilds the full text of a fail-closed denial from its reason. Rulings are compared whole, so
// the reason passed here has to match the evaluator error's wording exactly.
std::string closed(const std::string& why) {
  return std::string(in_force::could_not_judge) + " (" + why + ")";
}

// A law thread played by the test: it answers each rule job with `answer`, or holds it.
class FakeThread {
public:
  // The worker starts in the constructor body, when every member it touches has already been
  // initialised. It runs until take() yields no job.
  explicit FakeThread(evaluator::Answer<Rulings> answer, bool holds = false)
      : answer_(std::move(answer)), holds_(holds) {
    started_.emplace(evaluator::Evaluator(queue_));
    worker_ = std::thread([this] {
      while (auto job = queue_->take()) {
        auto* rule = std::get_if<evaluator::RuleJob>(&*job);
        if (rule == nullptr) {
          ++loads_;
          continue;
        }
        // The count is recorded before the answer goes out, and the vector has no lock of its own.
        // A test should therefore read asked() only after the rulings it waited for have come
        // back.
        asked_.push_back(rule->calls.size());
        // A held job is moved away rather than dropped, which keeps its answer end alive. The
        // caller then meets real silence and runs into its time limit, instead of seeing the
        // answer abandoned. The rule pointer looks into the job, so it must not be used after the
        // move.
        if (holds_)
          held_.push_back(std::move(*job));
        else
          rule->answer.send(answer_);
      }
    });
  }
  // The order matters: giving up the handle is what lets the worker's take() come back empty and
  // its loop end. Joining first would leave the worker waiting for jobs and this destructor
  // waiting for the worker. A std::thread destroyed while still joinable would end the whole
  // program.
  ~FakeThread() {
    started_.reset();
    worker_.join();
  }

  const evaluator::Started& started() const { return *started_; }
  std::vector<std::size_t> asked() const { return asked_; }

private:
  std::shared_ptr<evaluator::JobQueue> queue_ = std::make_shared<evaluator::JobQueue>();
  evaluator::Answer<Rulings> answer_;
  bool holds_;
  // Optional so that the destructor can drop the handle while the rest of the object, the worker
  // included, is still there.
  std::optional<evaluator::Started> started_;
  std::atomic<int> loads_ = 0;
  std::vector<std::size_t> asked_;
  // Jobs kept unanswered for as long as the fake lives.
  std::vector<evaluator::Job> held_;
  std::thread worker_;
};

TEST(InForce, BuildingQueuesOneLoadOnlyForAHarnessWithLaws) {
  auto queue = std::make_shared<evaluator::JobQueue>();
  // No thread takes from this queue, so each job sent stays put and waiting() shows exactly what
  // building a value has queued.
  const evaluator::Started handle = evaluator::Evaluator(queue);
  int reads = 0;
  // Handing over a function instead of the handle lets the test count how often the law thread is
  // asked for.
  auto cell = [&]() -> const evaluator::Started& {
    ++reads;
    return handle;
  };
  auto plain = InForce::made(harness::Harness::admit({hook_resource()}), no_grants(), cell);
  EXPECT_EQ(reads, 0) << "a harness without laws never reaches the law thread";
  EXPECT_EQ(queue->waiting(), 0u);

  auto lawful = InForce::made(harness::Harness::admit({law_resource("rsc_a"), hook_resource()}),
                              no_grants(), cell);
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(queue->waiting(), 1u);
  // Taking the job also empties the queue again, so the later check for zero waiting jobs would
  // catch a second load queued by granted().
  auto job = queue->take();
  auto* load = std::get_if<evaluator::LoadJob>(&*job);
  ASSERT_NE(load, nullptr);
  // Both sides are pointers, so this compares identity and not contents: an equal copy of the list
  // would fail.
  EXPECT_EQ(load->laws, lawful.spec_laws()) << "the very list, shared";
  // The load carries nowhere to send a reply, so building a value does not wait for the law thread
  // to finish loading.
  EXPECT_FALSE(load->answer);

  // A newly approved hook fires under the new grants; the laws stay the same list, untold.
  EXPECT_TRUE(lawful.hooks(Moment::BeforeTool, {}).empty());
  auto grants = std::make_shared<corvane::trust::grants::Grants>();
  auto gates = lawful.harness().hooks(Moment::BeforeTool);
  ASSERT_EQ(gates.size(), 1u);
  // A hook is admitted by the pin of its executable, not by its id or name, so the pin is worked
  // out from the very gate the harness returned.
  grants->admitted.insert(corvane::trust::Executable(gates[0]).pin());
  auto approved = lawful.granted(grants);
  EXPECT_EQ(approved.hooks(Moment::BeforeTool, {}).size(), 1u);
  EXPECT_TRUE(approved.hooks(Moment::Prompt, {}).empty());
  EXPECT_EQ(approved.spec_laws(), lawful.spec_laws());
  EXPECT_EQ(approved.turn_end_laws(), lawful.turn_end_laws());
  EXPECT_EQ(queue->waiting(), 0u);
  EXPECT_TRUE(lawful.hooks(Moment::BeforeTool, {}).empty()) << "the old value is unchanged";

  // A full or stopped queue does not stop a harness coming into force.
  queue->stop_receiving();
  auto still = InForce::made(harness::Harness::admit({law_resource("rsc_b")}), no_grants(), cell);
  // The law list belongs to the value itself and is there even though the queue no longer takes
  // the load.
  EXPECT_EQ(still.spec_laws()->size(), 1u);
}

TEST(InForce, NamesLawsByTheirRuleNameOrTheirId) {
  std::vector<json::Value> resources{law_resource("rsc_a"), turn_end_resource("rsc_end")};
  // A single space, not an empty string: a name made only of blanks must also fall back to the id.
  resources[0]["spec"]["rule"]["name"] = " ";
  resources.push_back(law_resource("rsc_named"));
  auto value = InForce::made(harness::Harness::admit(resources), no_grants(),
                             [&]() -> const evaluator::Started& {
                               // The function returns a reference, so the handle has to outlive
                               // the call; a plain local would dangle.
                               static const evaluator::Started none =
                                   std::unexpected(evaluator::EvaluatorError::stopped());
                               return none;
                             });
  EXPECT_EQ(value.name_of("rsc_named"), "Name of rsc_named");
  EXPECT_EQ(value.name_of("rsc_a"), "rsc_a") << "a blank name";
  EXPECT_EQ(value.name_of("rsc_end"), "rsc_end") << "turn-end laws are not searched";
  EXPECT_EQ(value.name_of("rsc_none"), "rsc_none");
  // Shows that the turn-end law was admitted, so its id coming back above is not the result of the
  // harness having dropped it.
  EXPECT_EQ(value.judged_at_turn_end({}).size(), 1u);
}

// Each row pairs a value with the evaluator passed to ruled_by and the two readings expected. The
// values were all built on a failed start, yet "lawful" still gets real answers, because a ruling
// uses the evaluator given to the call and not the one seen while building.
TEST(InForce, RuledByFailsClosedForEachWayTheLawThreadCannotAnswer) {
  const evaluator::Started did_not_start =
      std::unexpected(evaluator::EvaluatorError::did_not_start("no thread"));
  auto cell = [&]() -> const evaluator::Started& { return did_not_start; };
  auto lawful = InForce::made(harness::Harness::admit({law_resource("rsc_a")}), no_grants(), cell);
  auto lawless = InForce::made(harness::Harness::admit({}), no_grants(), cell);
  auto unusable =
      InForce::made(harness::Harness::unusable("the harness is broken"), no_grants(), cell);

  // These denials carry a law's id, while the fail-closed ones have an empty law. The two can
  // therefore never be confused when the rows are compared.
  const Rulings thread_answer{Ruling::deny("rsc_a", "No."), Ruling::deny("rsc_a", "No."), {}};
  FakeThread answers(thread_answer);
  FakeThread fails(std::unexpected(evaluator::EvaluatorError::failed("boom")));
  FakeThread holds(thread_answer, true);
  // With room for no jobs, the first one sent is already refused, which gives the "busy" case
  // without having to fill a queue.
  auto full_queue = std::make_shared<evaluator::JobQueue>(0);
  const evaluator::Started busy = evaluator::Evaluator(full_queue);
  auto gone_queue = std::make_shared<evaluator::JobQueue>();
  gone_queue->stop_receiving();
  const evaluator::Started stopped = evaluator::Evaluator(gone_queue);

  // The kind matches rsc_a's "run", so that law would have judged the call had it been readable,
  // and the denial names it.
  const laws::Unread unread{"a word is built while it runs", ToolKind::Run};
  const Ruling unjudged = laws::unjudged("rsc_a", unread.message);
  const Ruling too_many = Ruling::deny("", std::string(in_force::too_many_calls));
  struct Case {
    const char* name;
    const InForce* value;
    const evaluator::Started* evaluator;
    LawCalls calls;
    Ruling a, b;
  };
  // The rows also fix the order of the checks. No laws and a standing verdict both come before the
  // evaluator is looked at, since a failed start changes neither. Unread calls come before the
  // count: 65 calls with one unread give the unjudged denial, not the one for too many.
  const std::vector<Case> cases{
      {"no laws: none, even with a failed start", &lawless, &did_not_start, law_calls(1),
       Ruling::none(), Ruling::none()},
      {"an unusable harness denies with its standing verdict", &unusable, &did_not_start,
       law_calls(1), Ruling::deny("", unusable.harness().standing()->message),
       Ruling::deny("", unusable.harness().standing()->message)},
      {"a failed start", &lawful, &did_not_start, law_calls(1),
       Ruling::deny("", closed("the law engine did not start: no thread")),
       Ruling::deny("", closed("the law engine did not start: no thread"))},
      {"64 law calls are judged", &lawful, &answers.started(), law_calls(64), thread_answer.a,
       thread_answer.b},
      {"65 are too many", &lawful, &answers.started(), law_calls(65), too_many, too_many},
      {"an unread call is judged before the count", &lawful, &answers.started(),
       law_calls(65, {unread}), unjudged, unjudged},
      {"a full queue", &lawful, &busy, law_calls(1),
       Ruling::deny("", closed("the law engine is busy")),
       Ruling::deny("", closed("the law engine is busy"))},
      {"a gone thread", &lawful, &stopped, law_calls(1),
       Ruling::deny("", closed("the law engine stopped")),
       Ruling::deny("", closed("the law engine stopped"))},
      {"the thread's error", &lawful, &fails.started(), law_calls(1),
       Ruling::deny("", closed("the law engine failed: boom")),
       Ruling::deny("", closed("the law engine failed: boom"))},
      {"no answer in time", &lawful, &holds.started(), law_calls(1),
       Ruling::deny("", closed("the law engine did not answer in time")),
       Ruling::deny("", closed("the law engine did not answer in time"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    // The 200 ms limit is what the holding thread's row waits out in full. The 2 s bound below
    // leaves slack for a loaded machine while still catching a ruling that ignores its limit.
    auto out =
        run_async(c.value->ruled_by(*c.evaluator, c.calls, false, Moment::BeforeTool, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(out.a, c.a);
    EXPECT_EQ(out.b, c.b);
  }
  // Three rows use this fake, with 64 calls, 65 calls, and 65 plus an unread one. A single entry
  // of 64 proves that the other two were settled before anything was queued.
  EXPECT_EQ(answers.asked(), std::vector<std::size_t>{64}) << "65 calls queue nothing";
}

// With a blocking law an unread call turns both readings into denials, as the table in the test
// before shows. Here the only law for that kind asks, so reading A keeps the thread's answer and B
// alone is replaced.
TEST(InForce, AnUnreadCallOverridesBWhereOnlyAnAskingLawWouldJudgeIt) {
  auto cell = []() -> const evaluator::Started& {
    static const evaluator::Started none = std::unexpected(evaluator::EvaluatorError::stopped());
    return none;
  };
  auto value = InForce::made(harness::Harness::admit({law_resource("rsc_ask", "ask", "write")}),
                             no_grants(), cell);
  // B is an allow from an unrelated law, so it differs from both "none" and the unjudged denial,
  // and an override or its absence shows either way.
  const Rulings thread_answer{Ruling::none(), Ruling::allow("x", "X."), {}};
  FakeThread answers(thread_answer);
  const laws::Unread unread{"a word is built while it runs", ToolKind::Write};
  auto out = run_async(
      value.ruled_by(answers.started(), law_calls(1, {unread}), false, Moment::BeforeTool, 2s));
  EXPECT_EQ(out.a, Ruling::none());
  EXPECT_EQ(out.b, laws::unjudged("rsc_ask", unread.message));
  out = run_async(value.ruled_by(answers.started(), law_calls(1), false, Moment::BeforeTool, 2s));
  EXPECT_EQ(out.b, thread_answer.b) << "without an unread reason B is the thread's";
}

TEST(InForce, StricterReadingKeepsTheAskingLawsNameOnAFailClosedDeny) {
  const Ruling ask = Ruling::ask("L", "Ask.");
  const Ruling closed_deny = Ruling::deny("", closed("the law engine is busy"));
  struct Case {
    Ruling a, b, kept;
  };
  // In the first row the nameless denial wins but takes the name "L" from the ask. A denial that
  // already has a name keeps it, as "named" does, and in the last row a nameless denial given
  // first stays nameless. Of two denials the first is kept, and an allow beats none from either
  // side.
  const std::vector<Case> cases{
      {ask, closed_deny, Ruling::deny("L", closed_deny.message)},
      {Ruling::deny("x", "X."), Ruling::deny("y", "Y."), Ruling::deny("x", "X.")},
      {Ruling::allow("a", "A."), Ruling::none(), Ruling::allow("a", "A.")},
      {Ruling::none(), Ruling::allow("a", "A."), Ruling::allow("a", "A.")},
      {ask, Ruling::deny("named", "N."), Ruling::deny("named", "N.")},
      {closed_deny, ask, closed_deny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.law + " / " + c.b.law);
    EXPECT_EQ(in_force::stricter_reading(c.a, c.b), c.kept);
  }
}

// The duration runs from a start shared by all the calls, so it includes time spent waiting behind
// the others.
struct Timed {
  Rulings rulings;
  std::chrono::steady_clock::duration after{};
};

// The value, the handle and the result are references held across a suspension, so the caller must
// keep them alive until the io_context has run dry. The subject is taken by value so that it lives
// in the coroutine's own frame. No time limit is passed, which leaves ruled_by on its default.
asio::awaitable<void> timed_ruling(const InForce& value, const evaluator::Started& started,
                                   std::string subject, Timed& into,
                                   std::chrono::steady_clock::time_point began) {
  LawCalls calls;
  calls.calls.push_back({std::nullopt, std::nullopt, std::move(subject), "Bash", ToolKind::Run});
  into.rulings = co_await value.ruled_by(started, std::move(calls), false, Moment::BeforeTool);
  into.after = std::chrono::steady_clock::now() - began;
}

// Three calls meet a law whose pattern runs away on them: another session's call is ruled at
// once, and each slow call is denied by that law's failure, not by the law engine's silence.
TEST(InForce, ASlowLawHoldsUpNoOtherSessionsCall) {
  const auto& started = evaluator::shared();
  ASSERT_TRUE(started) << started.error().message();
  auto slow = law_resource("rsc_slow", "block", nullptr);
  slow["spec"]["match"]["pattern"] = nullptr;
  // Forty letters "a" can be split into groups in 2^39 ways, and the closing "!" makes every one
  // of them fail, so a backtracking matcher tries them in turn. "echo hi" fails at its first
  // character.
  slow["spec"]["match"]["conditions"] = {
      {{"field", "subject"}, {"op", "matches"}, {"value", "^(a+)+$"}}};
  const InForce value = InForce::made(harness::Harness::admit({slow}), no_grants());

  asio::io_context io;
  const auto began = std::chrono::steady_clock::now();
  std::vector<Timed> heard(4);
  // The quick call is started last, behind the three slow ones, so it finishes early only if they
  // do not block it. The results vector has its full size beforehand, because growing it would
  // invalidate the references the coroutines hold.
  for (std::size_t i = 0; i < heard.size(); ++i)
    asio::co_spawn(io,
                   timed_ruling(value, started, i < 3 ? std::string(40, 'a') + "!" : "echo hi",
                                heard[i], began),
                   asio::detached);
  io.run();
  EXPECT_EQ(heard[3].rulings.a, Ruling::none());
  // Less than one pattern's budget: the quick call cannot have sat through even one runaway match.
  EXPECT_LT(heard[3].after, evaluator::pattern_budget);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The law's own id and message show that the failure was charged to the law. A ruling given up
    // for lack of an answer would have an empty law.
    EXPECT_EQ(heard[i].rulings.a, Ruling::deny("rsc_slow", "No."));
    EXPECT_LT(heard[i].after, evaluator::call_limit / 2);
  }
}

// Eight callers rule at once on the real law thread while the harness is swapped every
// 100 ms: each gets an answer, judged by the laws of the value it took. CORVANE_LONG_TESTS=1
// runs it for a minute.
TEST(InForce, CallersRulingWhileTheHarnessIsSwappedAllGetTheirAnswer) {
  // Only the variable's presence counts, so setting it to "0" also chooses the long run.
  const bool long_run = std::getenv("CORVANE_LONG_TESTS") != nullptr;
  const auto span = long_run ? 60s : 3s;
  const auto& started = evaluator::shared();
  ASSERT_TRUE(started) << started.error().message();

  // Ids alternate between rsc_0 and rsc_1, so a ruling made with the laws of the harness before or
  // after names the wrong law and is noticed.
  auto harness_of = [](int n) {
    return harness::Harness::admit({law_resource("rsc_" + std::to_string(n % 2))});
  };
  // Guards only the pointer. Callers copy it under the shared lock and rule after letting go, so a
  // slow ruling never holds up a swap, and their copy keeps the old value alive once it has been
  // replaced.
  std::shared_mutex swap_lock;
  auto current = std::make_shared<const InForce>(InForce::made(harness_of(0), no_grants()));

  std::atomic<bool> done = false;
  std::atomic<long> asked = 0, answered = 0, wrong = 0;
  std::mutex first_wrong_lock;
  std::string first_wrong;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      asio::io_context io;
      // The flag is read only between rulings. A caller that has asked therefore always waits for
      // its answer, which is why the two counts must be equal at the end.
      while (!done.load()) {
        std::shared_ptr<const InForce> value;
        {
          std::shared_lock hold(swap_lock);
          value = current;
        }
        ++asked;
        auto future =
            asio::co_spawn(io, value->ruled_by(started, law_calls(3), false, Moment::BeforeTool),
                           asio::use_future);
        // run() leaves the context stopped when its work is done. Without the restart, from the
        // second round on run() would return at once, the coroutine would not be driven, and get()
        // would block forever.
        io.restart();
        io.run();
        auto out = future.get();
        ++answered;
        // Taken from the value this caller ruled with, not from the current one, which may have
        // been swapped in the meantime.
        const std::string expected = value->spec_laws()->front().resource_id;
        if (out.a != Ruling::deny(expected, "No.")) {
          ++wrong;
          std::lock_guard hold(first_wrong_lock);
          if (first_wrong.empty())
            first_wrong = out.a.law + ": " + out.a.message;
        }
      }
    });
  int swaps = 0;
  for (auto until = std::chrono::steady_clock::now() + span;
       std::chrono::steady_clock::now() < until; ++swaps) {
    std::this_thread::sleep_for(100ms);
    // Built before the lock is taken, so callers are kept out only while the pointer moves. The
    // first pass builds harness_of(1) over the initial harness_of(0), so each swap really changes
    // the law.
    auto next = std::make_shared<const InForce>(InForce::made(harness_of(swaps + 1), no_grants()));
    std::unique_lock hold(swap_lock);
    current = std::move(next);
  }
  done = true;
  // Joining comes before the checks: after it no caller writes any more, and first_wrong can be
  // read without its lock.
  for (auto& c : callers)
    c.join();
  // At one swap per 100 ms, three seconds allow about 30, so this leaves room for a slow machine.
  EXPECT_GT(swaps, 10);
#if !defined(__SANITIZE_THREAD__)
  // On average each caller has to ask more than once per swap; 30 swaps need more than 240
  // rulings.
  EXPECT_GT(asked.load(), 8 * swaps);
#else
  // ThreadSanitizer slows the law thread's engine several times over; under a loaded machine
  // eight callers then answer fewer calls than eight per swap.
  EXPECT_GT(asked.load(), swaps);
#endif
  EXPECT_EQ(answered.load(), asked.load());
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
}

} // namespace

namespace {

// The laws, turn-end laws and gates bound to workspaces give the same answer from the places
// worked out once for the home folder as from a fresh reading at each site.
TEST(InForce, BindingsPlacedOnceAnswerAsAFreshReadingDoes) {
  corvane::testing::Scratch scratch;
  namespace fs = std::filesystem;
  // The home folder lies inside the scratch folder, so "~/code" in a binding means home/code here
  // and the real user's home plays no part.
  const fs::path home = scratch / "user";
  fs::create_directories(home / "code" / "app");
  fs::create_directories(scratch / "proj" / "web");
  fs::create_directories(scratch / "other");
  fs::create_symlink(scratch / "proj", scratch / "link");
  // Takes the resource by value and adds the workspace to that copy. The bindings share one
  // workspace id and differ only in their folders.
  auto bound = [](json::Value resource, std::vector<std::string> folders) {
    resource["workspace"] = {{"id", "wsp_1"}, {"folders", std::move(folders)}};
    return resource;
  };
  const std::string proj = (scratch / "proj").string();
  const std::string through_link = (scratch / "link" / "web").string();
  std::vector<json::Value> resources = {
      bound(law_resource("rsc_proj"), {proj}),
      bound(law_resource("rsc_link"), {through_link}),
      bound(law_resource("rsc_code"), {"~/code"}),
      bound(law_resource("rsc_nowhere"), {"/", "~"}),
      law_resource("rsc_free"),
      bound(turn_end_resource("rsc_end_proj"), {proj}),
      turn_end_resource("rsc_end_free"),
      bound(hook_resource(), {proj}),
  };
  auto harness = harness::Harness::admit(resources);
  // The hook has to be granted, or both values would return no hooks at every site and comparing
  // them would show nothing.
  std::vector<corvane::trust::grants::Grant> admitted;
  for (const auto& gate : harness.hooks(Moment::BeforeTool))
    admitted.push_back(corvane::trust::grants::Grant::of(corvane::trust::Executable(gate)));
  auto grants = std::make_shared<const corvane::trust::grants::Grants>(
      corvane::trust::grants::Grants::of(admitted));
  auto no_thread = []() -> const evaluator::Started& {
    static const evaluator::Started none = std::unexpected(evaluator::EvaluatorError::stopped());
    return none;
  };
  // The home argument is the only difference between the two values, so any disagreement below
  // comes from working the places out in advance.
  const InForce placed = InForce::made(harness, grants, no_thread, home);
  const InForce fresh = InForce::made(harness, grants, no_thread);
  // The four bound laws and rsc_free; the two turn-end laws are kept in a list of their own.
  ASSERT_EQ(placed.spec_laws()->size(), 5u);
  ASSERT_EQ(placed.gates().at(Moment::BeforeTool).size(), 1u);

  struct Row {
    const char* name;
    harness::Site site;
  };
  auto at = [&](std::vector<fs::path> folders, std::optional<fs::path> cwd) {
    return harness::Site::of(folders, cwd, home);
  };
  // Same folders as the "elsewhere" row, with only the flag changed, so the row isolates what the
  // flag does.
  harness::Site unplaced = at({scratch / "other"}, scratch / "other");
  unplaced.unplaced = true;
  harness::Site tree = at({scratch / "other"}, scratch / "other");
  // The scratch folder contains the project, so this site's tree lies above a bound folder instead
  // of inside it.
  tree.trees.push_back(scratch.path());
  // The checks after the loop pick rows 0, 1 and 3 by position, so new rows belong at the end.
  const Row rows[] = {
      {"in the project", at({scratch / "proj" / "web"}, scratch / "proj" / "web")},
      {"through the link", at({scratch / "link"}, scratch / "link" / "web")},
      {"under the home's code", at({home / "code" / "app"}, home / "code" / "app")},
      {"elsewhere", at({scratch / "other"}, scratch / "other")},
      {"nowhere known", at({}, std::nullopt)},
      {"unplaced", unplaced},
      {"a tree above the project", tree},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Checked against the evaluator's own function as well as the fresh value, since the two
    // values could share the same mistake.
    EXPECT_EQ(placed.binding(row.site), evaluator::binding(*placed.spec_laws(), row.site));
    EXPECT_EQ(placed.binding(row.site), fresh.binding(row.site));
    EXPECT_EQ(placed.hooks(Moment::BeforeTool, row.site),
              fresh.hooks(Moment::BeforeTool, row.site));
    EXPECT_EQ(placed.judged_at_turn_end(row.site), fresh.judged_at_turn_end(row.site));
  }
  // The answers differ from site to site, so the rows test something.
  EXPECT_NE(placed.binding(rows[0].site), placed.binding(rows[3].site));
  EXPECT_NE(placed.hooks(Moment::BeforeTool, rows[0].site).size(),
            placed.hooks(Moment::BeforeTool, rows[3].site).size());
  // The grants changed, the places stay worked out.
  const InForce regranted = placed.granted(no_grants());
  // Row 0 is where the hook is bound, so it is the missing grant that empties the list and not the
  // place.
  EXPECT_TRUE(regranted.hooks(Moment::BeforeTool, rows[0].site).empty());
  // The row through the symbolic link depends on how paths were resolved, which makes it a telling
  // check that the places survived the change of grants.
  EXPECT_EQ(regranted.binding(rows[1].site), fresh.binding(rows[1].site));
}

} // namespace
