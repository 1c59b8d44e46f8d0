// Driving an engine child against a plain blocking reader of the same output: `child::drive`
// over `cat` of a recorded stream (100,000 lines: live-text deltas, with twenty 1 MiB tool
// results among them) into a counting outlet, against a blocking program reading the same
// `cat` output by `getline` and parsing each line. The two alternate for at least ten rounds;
// the median ratio of their times and its spread are printed, and a ratio over 1.5 fails.
//
// The line handler stands in for the Claude Code stream reader: it reads the same members a
// reader reads of these lines and counts them.

#include <stdio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "home/home.hpp"
#include "median.hpp"
#include "process/async.hpp"
#include "run/child.hpp"
#include "run/runs.hpp"
#include "json/json.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvane;

namespace {

constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
constexpr int line_count = 100'000;
constexpr int results = 20;
constexpr double limit = 1.5;

// What a stream reader takes of one line: the live text's and the tool results' sizes.
struct Counted {
  std::size_t lines = 0;
  std::size_t text = 0;
  // Both sides call this for each parsed line, so the work after parsing is equal and the totals
  // can be compared. A line of another type adds to the line count alone. The indexing relies on
  // record writing these members on every line of the type.
  void take(const json::Value& line) {
    ++lines;
    const auto& type = line.value("type", std::string());
    if (type == "stream_event") {
      const auto& delta = line["event"]["delta"];
      text += delta.value("text", std::string()).size();
    } else if (type == "user") {
      for (const auto& block : line["message"]["content"])
        text += block.value("content", std::string()).size();
    }
  }
};

// Drops whatever the drive reports, so delivery adds next to nothing to the time; the counting is
// done by the line handler instead.
class Quiet final : public run::Outlet {
public:
  void event(const std::string&, event::Event) override {}
  void delta(const std::string&, event::Delta) override {}
  void native(const std::string&, engine::Engine, const std::string&) override {}
  void resumed(const std::string&, engine::Engine, const std::string&) override {}
  void carried(const std::string&, engine::Engine, const std::string&,
               const std::string&) override {}
  void started(const std::string&, std::uint32_t, const fs::path&, run::RunPermission) override {}
  void ended(const std::string&, std::uint32_t) override {}
  bool silent(const std::string&, std::uint32_t) override { return false; }
  void rated(const fs::path&, cloud::protocol::Windows) override {}
};

void record(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string big(1 << 20, 'r');
  for (int n = 0; n < line_count; ++n) {
    // One result sits in the middle of each stretch of 100,000 / 20 = 5,000 lines: at n = 2,500,
    // 7,500 and so on up to 97,500, which makes twenty.
    if (n % (line_count / results) == line_count / results / 2)
      out << R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result",)"
          << R"("tool_use_id":"toolu_)" << n << R"(","content":")" << big << "\"}]}}\n";
    else
      out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
          << R"("delta":{"type":"text_delta","text":"word )" << n << R"( "}}})" << '\n';
  }
}

double ours(const fs::path& stream, const home::Home& home, Counted& counted) {
  asio::io_context io;
  Quiet outlet;
  // New for each call, so the same session name can be opened again every round.
  run::Runs runs;
  run::timing::Timing timing;
  auto stop = *runs.opened(std::string(session), io.get_executor());
  run::child::ChildPlan plan{std::nullopt,
                             std::chrono::seconds(30),
                             "cat",
                             std::string(session),
                             stream.parent_path(),
                             home,
                             outlet,
                             stop,
                             timing,
                             [](const json::Value&) { return false; },
                             {},
                             run::RunPermission::Ask,
                             nullptr};
  auto command = process::async_command("cat");
  command.command().arg(stream.string());
  bool ok = false;
  // The clock starts after the setup above, so the time covers starting cat, reading, parsing and
  // its exit.
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto exit = co_await run::child::drive(
            std::move(command), plan, [&](const json::Value& line) { counted.take(line); });
        // Stays false when the drive returns no exit or cat did not succeed.
        ok = exit && exit->success;
      },
      asio::detached);
  // Returns once the coroutine has finished and no work is left, so the locals it captured by
  // reference outlive it.
  io.run();
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "turn_bench: the driven cat failed\n");
    std::exit(2);
  }
  return spent;
}

double theirs(const fs::path& stream, Counted& counted) {
  const auto start = std::chrono::steady_clock::now();
  // popen hands this to a shell; the quotes keep a path with spaces in one word.
  const std::string line = "cat '" + stream.string() + "'";
  FILE* in = ::popen(line.c_str(), "r");
  if (in == nullptr)
    std::exit(2);
  char* buffer = nullptr;
  std::size_t size = 0;
  // getline reuses one buffer and enlarges it for the 1 MiB lines, so it is freed once, after the
  // loop.
  for (ssize_t got; (got = ::getline(&buffer, &size, in)) > 0;) {
    // The last argument turns exceptions off: a malformed line comes back discarded and is not
    // counted, which the line check in main then catches.
    auto parsed = json::Value::parse(buffer, buffer + got, nullptr, false);
    if (!parsed.is_discarded())
      counted.take(parsed);
  }
  std::free(buffer);
  ::pclose(in);
  // Read after pclose, which waits for the child, so this side also pays for cat's exit.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Exits 0 within the limit, 1 over it, and 2 when a side failed or the two counts disagree, so a
// broken run is not taken for a slow one.
int main() {
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("corvane-turn-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "home");
  const fs::path stream = folder / "stream.jsonl";
  record(stream);
  auto home = home::Home::resolve(folder / "home").value();
  std::vector<double> ratios;
  Counted a, b;
  for (int round = 0; round < 10; ++round) {
    Counted x, y;
    // Even rounds run the drive first, odd rounds the baseline, so neither side always gains from
    // going second. In round 1 the 0 here is only a placeholder, and mine_after holds the real
    // time.
    const double mine = round % 2 == 0 ? ours(stream, home, x) : 0;
    const double base = theirs(stream, y);
    const double mine_after = round % 2 == 1 ? ours(stream, home, x) : mine;
    // A ratio counts only if both sides did the whole job: all 100,000 lines each, and the same
    // number of text bytes.
    if (x.lines != line_count || y.lines != line_count || x.text != y.text) {
      std::fprintf(stderr, "turn_bench: the two readers saw different streams (%zu, %zu lines)\n",
                   x.lines, y.lines);
      return 2;
    }
    // Dividing within a round compares two neighbouring runs, so a slow spell of the machine
    // weighs on both.
    ratios.push_back(mine_after / base);
  }
  fs::remove_all(folder);
  const double middle = bench::median(ratios);
  // The iterators can be dereferenced because ten rounds have filled the list by now.
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("turn_bench: child::drive over cat / getline and parse: median %.2f (spread %.2f to "
              "%.2f over %zu rounds), %s\n",
              middle, *low, *high, ratios.size(), bench::load_average().c_str());
  // A median of exactly 1.5 still passes.
  if (middle > limit) {
    std::printf("turn_bench: over the limit of %.1f\n", limit);
    return 1;
  }
  return 0;
}
