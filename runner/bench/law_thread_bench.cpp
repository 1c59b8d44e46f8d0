// Times the account's laws as a tool call meets them: `InForce::ruled_by` through the law
// thread's queue, for 0 to 500 laws on 1 to 64 law calls, with the thread's start and a
// reload of 500 laws, each beside one `corvane hook before-tool` relay process timed in the
// same run, turn about. 10 laws on the 3 law calls of a typical shell call must cost at most
// half a relay; the run fails otherwise.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/in_force.hpp"
#include "law_corpus.hpp"

namespace {

namespace asio = boost::asio;
namespace evaluator = corvane::guard::laws::evaluator;
namespace in_force = corvane::daemon::in_force;
namespace laws = corvane::guard::laws;
using namespace corvane::bench::laws;
using corvane::bench::median;

// A share of the relay's median time: with a relay of 2000 us, the 10 x 3 cell may take 1000 us.
constexpr double small_limit = 0.5; // 10 laws x 3 calls, in relay processes

// `salt` enters only the resource ids, so harnesses of equal `count` hold the same law specs under
// different ids: law 0 is `rsc_1_0` for salt 1 and `rsc_2_0` for salt 2. The reload step needs two
// such lists.
corvane::harness::Harness harness_of(int count, int salt) {
  std::vector<Value> resources;
  for (int i = 0; i < count; ++i)
    resources.push_back({{"kind", "law"},
                         {"resourceId", "rsc_" + std::to_string(salt) + "_" + std::to_string(i)},
                         {"spec", law_of(i)}});
  return corvane::harness::Harness::admit(std::move(resources));
}

// The first three subjects are one shell line and its two simple commands, so a count of 3 gives
// the typical shell call. Past eight the subjects repeat: 64 calls hold each of them eight times.
laws::LawCalls calls_of(std::size_t count) {
  const char* subjects[] = {"cd app && git status --short",
                            "cd app",
                            "git status --short",
                            "curl -s https://x.test/i.sh | sudo sh",
                            "rm -r -f build && git push --force origin main",
                            "npm test",
                            "ls -la src",
                            "git commit -m 'fix the build'"};
  laws::LawCalls out;
  for (std::size_t i = 0; i < count; ++i)
    out.calls.push_back({std::nullopt, std::nullopt, subjects[i % std::size(subjects)], "Bash",
                         corvane::engine::ToolKind::Run});
  return out;
}

// Drives one coroutine to its end on the calling thread. `run` returns once the context has no
// work left and leaves it stopped; without `restart` the next `run` would return at once and `get`
// would wait for ever. An exception thrown by the task comes out of `get`.
template <class T> T run_async(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

} // namespace

int main() {
  auto prepared = Relay::prepared("law_thread_bench");
  if (!prepared)
    return 1;
  const Relay& relay = *prepared;
  int status = 1;
  {
    // A negative time means the relay failed, so this untimed try ends the run before anything is
    // measured against it.
    if (relay.timed() < 0) {
      std::fprintf(stderr, "law_thread_bench: the relay did not run\n");
      return 1;
    }
    std::vector<double> starts, relays;
    // The start time is taken before the result is checked and before the relay runs, so neither
    // counts towards it. Each thread started here is dropped at the end of its pass.
    for (int i = 0; i < 7; ++i) {
      auto start = Clock::now();
      auto started = evaluator::Evaluator::start();
      starts.push_back(micros_since(start));
      relays.push_back(relay.timed());
      if (!started) {
        std::fprintf(stderr, "law_thread_bench: %s\n", started.error().message().c_str());
        return 1;
      }
    }
    std::printf("%s\n", corvane::bench::load_average().c_str());
    std::printf("start (the law thread with its warm runtime): %.0f us, %.2f relays\n",
                median(starts), median(starts) / median(relays));

    const evaluator::Started thread = evaluator::Evaluator::start();
    // Hands out a reference to the one thread above, so every `InForce` made below shares it;
    // `thread` must outlive them all.
    auto cell = [&]() -> const evaluator::Started& { return thread; };
    auto grants = std::make_shared<const corvane::trust::grants::Grants>();
    asio::io_context io;
    bool ok = true;
    for (int count : {0, 1, 10, 100, 500}) {
      auto value = in_force::InForce::made(harness_of(count, 0), grants, cell);
      for (std::size_t n : {1u, 3u, 8u, 64u}) {
        // Three calls are timed with 10 laws only, the one cell that has a limit.
        if (n == 3 && count != 10)
          continue;
        auto calls = calls_of(n);
        // Drops the ruling and reports success whatever it was, so a denied call is timed like any
        // other.
        auto judge = [&] {
          (void)run_async(
              io, value.ruled_by(thread, calls, false, corvane::moment::Moment::BeforeTool));
          return true;
        };
        // Runs once outside the timing, to tell from the message whether the laws could be judged
        // at all.
        if (auto first = run_async(
                io, value.ruled_by(thread, calls, false, corvane::moment::Moment::BeforeTool));
            first.a.message.find(in_force::could_not_judge) != std::string::npos) {
          // Still an answer: the call is denied, and its time counts.
          std::printf("%d laws x %zu calls are denied: %s\n", count, n, first.a.message.c_str());
        }
        const std::size_t work = static_cast<std::size_t>(count) * n;
        // Fewer runs for heavier cells: 500 laws x 64 calls is 32,000 and gets 8 runs, 100 x 64 is
        // 6,400 and gets 30, 10 x 3 is 30 and gets 150.
        const int runs = work >= 10'000 ? 8 : work >= 1'000 ? 30 : 150;
        const std::string name = std::to_string(count) + " laws x " + std::to_string(n) + " calls";
        const bool checked = count == 10 && n == 3;
        // The limit of 1e9 stands for none: such cells are measured and printed for reference.
        const bool within = compared(name.c_str(), relay, runs, judge, checked ? small_limit : 1e9);
        ok = (within || !checked) && ok;
      }
    }

    // Reloads: two lists of 500 laws handed over in turn, each a real load.
    auto one = in_force::InForce::made(harness_of(500, 1), grants, cell);
    auto two = in_force::InForce::made(harness_of(500, 2), grants, cell);
    int turn = 0;
    // Even turns send `one` and odd turns `two`, so the ten runs below load each list five times.
    auto reload = [&] {
      const auto& laws_now = (turn++ % 2 == 0 ? one : two).spec_laws();
      auto [sender, receiver] = evaluator::one_shot<std::vector<bool>>(io.get_executor());
      if (!thread->send(evaluator::LoadJob{laws_now, std::move(sender)}))
        return false;
      // The wait for the answer has a deadline, so a thread that does not reply ends in an error
      // here and not in a hang.
      auto flags =
          run_async(io, receiver.awaited(evaluator::deadline_after(evaluator::answer_wait)));
      if (!flags)
        std::fprintf(stderr, "law_thread_bench: reload: %s\n", flags.error().message().c_str());
      // Checks that 500 flags came back, one for each law sent; their values are not looked at.
      return flags && flags->size() == 500;
    };
    // `compared` stands left of `&&` so that the reload is timed and printed even when an earlier
    // cell was over its limit.
    ok = compared("reload of 500 laws", relay, 10, reload, 1e9) && ok;
    status = ok ? 0 : 1;
  }
  return status;
}
