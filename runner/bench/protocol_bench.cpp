// Reading a full frame of typical cloud commands into records, and writing a full frame of
// outgoing messages, against nlohmann-json's own parse and dump of the same texts, taking turns
// in one run. Ours must keep at least half their speed; the ratios are printed and the exit
// code says whether they held.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/protocol.hpp"
#include "median.hpp"

namespace {

namespace protocol = corvane::cloud::protocol;
using corvane::json::Value;
using Clock = std::chrono::steady_clock;

// A share of nlohmann's speed, so ours may take up to twice as long: 0.5 passes and 0.49 fails.
constexpr double speed_floor = 0.5;
// Ours goes first in the 15 odd-numbered rounds and nlohmann in the 16 even-numbered ones. An odd
// total also leaves the medians a real middle round.
constexpr int rounds = 31;
constexpr int passes = 20; // frames per timed sample

// Fills at least `n` bytes with whole words, passing `n` by at most 7 bytes, because the size is
// tested before a word of up to 7 letters and its separator go on. Stepping by 7 through 10 words
// uses each one before any repeats: seed 0 starts "fix commit in the". Another seed starts
// elsewhere in the same cycle.
std::string prose(std::size_t n, int seed) {
  static constexpr std::string_view words[] = {"fix",  "the", "failing", "test", "in",
                                               "src/", "and", "commit",  "it",   "\"now\""};
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    out += words[(i * 7 + static_cast<std::size_t>(seed)) % std::size(words)];
    // A line break follows each 13th word. Like the quotes around "now", it has to be escaped in
    // JSON, so readers and writers both meet escapes and not just plain runs.
    out += i % 13 == 12 ? "\n" : " ";
  }
  return out;
}

// A data frame whose "event" array holds a mix of commands, up to the frame limit.
std::string command_frame() {
  Value items = Value::array();
  std::string text;
  // There is no end condition here; the size test at the bottom ends the loop. The six kinds take
  // equal turns, and only the "run" command carries a long prompt.
  for (int i = 0;; ++i) {
    Value item;
    switch (i % 6) {
    case 0:
      item = {
          {"type", "run"},
          {"sessionId", "agt_" + std::to_string(i)},
          {"engineId", "claude-code"},
          {"folder", "/Users/dev/work/project"},
          {"prompt", prose(1500, i)},
          {"model", "sonnet"},
          {"mode", "resume"},
          {"permissionMode", "accept-edits"},
          {"tools",
           {{{"name", "Bash"}, {"permission", "ask"}}, {{"name", "Edit"}, {"permission", "on"}}}}};
      break;
    case 1:
      item = {{"type", "code"},
              {"codeId", "code_" + std::to_string(i)},
              {"sessionId", "agt_1"},
              {"folder", "/Users/dev/work/project"},
              {"act", {{"kind", "terminal"}, {"command", "npm test -- --watch=false"}}}};
      break;
    case 2:
      item = {{"type", "files"},
              {"fileId", "file_" + std::to_string(i)},
              {"sessionId", "agt_1"},
              {"engineId", "corvane"},
              {"folder", "/Users/dev/work/project"},
              {"call", {{"op", "read"}, {"input", {{"path", "src/main.cpp"}, {"limit", 400}}}}}};
      break;
    case 3:
      item = {{"type", "stop"}, {"sessionId", "agt_" + std::to_string(i)}};
      break;
    case 4:
      item = {{"type", "harness"}, {"revision", std::to_string(1000 + i)}};
      break;
    default:
      item = {{"type", "rewind"}, {"sessionId", "agt_1"}, {"turn", i}, {"restore", "both"}};
      break;
    }
    items.push_back(item);
    Value frame = {{"event", items}};
    // The whole frame is written out again for each added command, so the test sees the true size
    // with commas and brackets. That is slow, but it happens once, before any timing.
    std::string next = frame.dump();
    if (next.size() > protocol::frame_limit)
      break;
    // Keeps the last frame that fitted; the command that passed the limit is dropped with `next`.
    // The result would be empty if the first command alone were too long.
    text = std::move(next);
  }
  return text;
}

// Outgoing messages whose texts add up to about one frame.
std::vector<protocol::Envelope> outgoing_frame() {
  std::vector<protocol::Envelope> out;
  std::size_t total = 0;
  // The size is tested before a message is added, so the total ends at or just past the limit, by
  // less than one message.
  for (int i = 0; total < protocol::frame_limit; ++i) {
    protocol::Envelope e;
    if (i % 3 == 0) {
      std::vector<protocol::Worktree> trees;
      for (int t = 0; t < 8; ++t) {
        protocol::Worktree w;
        w.path = "/Users/dev/work/project/.worktrees/agent-" + std::to_string(t);
        w.name = "agent-" + std::to_string(t);
        w.branch = "corvane/agent-" + std::to_string(t);
        w.head = "a1b2c3d";
        w.subject = prose(60, t);
        w.committed_at = "2026-12-27T03:00:00Z";
        w.ahead = 3;
        w.behind = 0;
        w.dirty = 2;
        w.dirty_files = {"src/a.cpp", "src/b.cpp"};
        trees.push_back(std::move(w));
      }
      e.message =
          protocol::Outgoing::worktrees_found("read_" + std::to_string(i), std::move(trees));
    } else if (i % 3 == 1) {
      e.message = protocol::Outgoing{protocol::Outgoing::CodeDone{
          "code_" + std::to_string(i), "agt_1",
          protocol::CodeOutcome::ran(0, prose(2000, i), false, "", false)}};
    } else {
      e.id = "0b6e9f1c-6a43-4c2a-9f8e-5d1c2b3a4f5e";
      e.message = protocol::Outgoing{protocol::Outgoing::ToolCall{
          "agt_1", "search_docs", Value{{"query", prose(300, i)}, {"limit", 10}}}};
    }
    // Counts the compact form of each message alone, the same bytes `ours_write` produces later.
    total += protocol::compact(e).size();
    out.push_back(std::move(e));
  }
  return out;
}

// Covers both steps, parsing the text and turning the frame into records, while `theirs_read`
// stops at the parsed tree. A frame that does not parse gives 0, which would show as zero commands
// in the line `main` prints.
std::size_t ours_read(const std::string& frame) {
  auto parsed = protocol::parse(frame);
  if (!parsed)
    return 0;
  auto items = protocol::frame_items(*parsed);
  benchmark::DoNotOptimize(items);
  return items.size();
}

// The size returned is the number of top-level keys, 1 for this frame, not the number of commands.
// It only gives the timer a result to hold on to.
std::size_t theirs_read(const std::string& frame) {
  auto parsed = nlohmann::json::parse(frame);
  benchmark::DoNotOptimize(parsed);
  return parsed.size();
}

std::size_t ours_write(const std::vector<protocol::Envelope>& frames) {
  std::size_t bytes = 0;
  for (const auto& e : frames)
    bytes += protocol::compact(e).size();
  return bytes;
}

// Starts from trees built before the clock runs, so only the dump is timed.
std::size_t theirs_write(const std::vector<Value>& frames) {
  std::size_t bytes = 0;
  for (const auto& v : frames)
    bytes += v.dump().size();
  return bytes;
}

// Returns the time of all `passes` calls together, so callers must multiply their byte counts by
// `passes` as well. Each result goes through DoNotOptimize to keep the compiler from dropping the
// work.
template <class F> double seconds(F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < passes; ++i)
    benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double low, middle, high;
};
// `v` must not be empty, since the iterators for the smallest and largest are dereferenced
// unchecked.
Spread spread(std::vector<double> v) {
  return {*std::min_element(v.begin(), v.end()), corvane::bench::median(v),
          *std::max_element(v.begin(), v.end())};
}

} // namespace

int main() {
  std::string frame = command_frame();
  auto out = outgoing_frame();
  std::vector<Value> out_values;
  std::size_t out_bytes = 0;
  for (const auto& e : out) {
    // nlohmann's trees are read back from our own compact text, so both writers put out the same
    // data.
    out_values.push_back(nlohmann::json::parse(protocol::compact(e)));
    out_bytes += protocol::compact(e).size();
  }
  std::printf("%s\n", corvane::bench::load_average().c_str());
  std::printf("protocol_bench: a %zu-byte frame of %zu commands; %zu bytes of outgoing frames\n",
              frame.size(), ours_read(frame), out_bytes);

  std::vector<double> read_ratio, write_ratio, read_ours, read_theirs, write_ours, write_theirs;
  for (int r = 0; r < rounds; ++r) {
    // Take turns at going first, so neither side always runs on a warm cache.
    double a, b, c, d;
    if (r % 2) {
      a = seconds([&] { return ours_read(frame); });
      b = seconds([&] { return theirs_read(frame); });
      c = seconds([&] { return ours_write(out); });
      d = seconds([&] { return theirs_write(out_values); });
    } else {
      b = seconds([&] { return theirs_read(frame); });
      a = seconds([&] { return ours_read(frame); });
      d = seconds([&] { return theirs_write(out_values); });
      c = seconds([&] { return ours_write(out); });
    }
    // Their time over our time is our speed over theirs: 0.04 s for ours and 0.03 s for nlohmann
    // give 0.75. Dividing within a round lets a slow spell of the machine weigh on both sides.
    read_ratio.push_back(b / a);
    write_ratio.push_back(d / c);
    double mb = static_cast<double>(frame.size()) * passes / 1e6;
    // Both write speeds use our compact byte count, so they differ only by time.
    double out_mb = static_cast<double>(out_bytes) * passes / 1e6;
    read_ours.push_back(mb / a);
    read_theirs.push_back(mb / b);
    write_ours.push_back(out_mb / c);
    write_theirs.push_back(out_mb / d);
  }
  auto show = [](const char* what, std::vector<double> ours, std::vector<double> theirs,
                 std::vector<double> ratio) {
    auto o = spread(std::move(ours)), t = spread(std::move(theirs)), q = spread(std::move(ratio));
    std::printf("  %s: ours %.0f MB/s, nlohmann %.0f MB/s; speed ratio %.2f (min %.2f, max %.2f)\n",
                what, o.middle, t.middle, q.middle, q.low, q.high);
    // Only the median of the per-round ratios decides. It need not equal the quotient of the two
    // median speeds printed beside it.
    return q.middle;
  };
  double read = show("read ", read_ours, read_theirs, read_ratio);
  double write = show("write", write_ours, write_theirs, write_ratio);
  if (read < speed_floor || write < speed_floor) {
    std::printf("protocol_bench: FAILED, below %.1f of nlohmann's speed\n", speed_floor);
    return 1;
  }
  std::printf("protocol_bench: ok (floor %.1f)\n", speed_floor);
  return 0;
}
