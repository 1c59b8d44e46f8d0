// Scrubbing 16 MiB of tool output (source text, JSON log lines, a hex dump) that holds 32
// learned secrets, beside `grep -F -f` over the same text with the same spellings, alternating
// in one run. The learned-secret pass must run at least half as fast as that grep, the whole
// scrub (credential shapes included) at least a quarter; the exit code says whether it held.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "median.hpp"
#include "redact/redactor.hpp"
#include "json/json.hpp"

extern char** environ;

namespace {

namespace redact = corvane::redact;
namespace spelling = corvane::redact::spelling;
using Clock = std::chrono::steady_clock;

// 16,777,216 bytes, as a lower bound: `tool_output` finishes its last line and adds one more
// secret after reaching it.
constexpr std::size_t text_bytes = 16u << 20;
constexpr std::size_t secret_count = 32;
constexpr int rounds = 7;
// Both limits are grep's time divided by ours, so a higher ratio is better and a ratio equal to
// the limit passes.
constexpr double learned_limit = 0.5;
constexpr double whole_limit = 0.25;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each secret has 20 to 60 characters, as `rng() % 41` gives 0 to 40. The alphabet has 64
// characters, which divides the generator's range evenly, so no character is favoured.
std::vector<std::string> secrets(std::mt19937& rng) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < secret_count; ++i) {
    const std::size_t length = 20 + rng() % 41;
    std::string s;
    for (std::size_t j = 0; j < length; ++j)
      s.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back(std::move(s));
  }
  return out;
}

// Writes blocks of up to 64 lines of one kind, each followed by a line holding one secret, until
// the text is long enough. `secrets` must not be empty, because `plant` takes a remainder by its
// size.
std::string tool_output(std::mt19937& rng, const std::vector<std::string>& secrets) {
  static const std::vector<std::string> source = {
      "  for (std::size_t i = 0; i < items.size(); ++i) {",
      "    auto value = table.find(items[i].name);",
      "    if (value == table.end()) return std::nullopt;",
      "  }",
      "// Reads the configuration once and keeps it for the process.",
      "static int parse_header(const char* text, std::size_t length) {",
      "#include <string_view>",
      "    out.push_back(fmt::format(\"{}: {}\", key, value));"};
  static const std::vector<std::string> logs = {
      R"({"ts":"2026-12-27T03:12:44.120Z","level":"info","msg":"request served","path":"/api/v1/items","status":200,"ms":12})",
      R"({"ts":"2026-12-27T03:12:44.340Z","level":"debug","msg":"cache miss","key":"items:page:3","ms":0.4})",
      R"({"ts":"2026-12-27T03:12:45.001Z","level":"warn","msg":"slow query","sql":"SELECT id, name FROM items WHERE owner = $1","ms":812})"};
  std::string out;
  out.reserve(text_bytes + 4096);
  std::size_t planted = 0;
  auto plant = [&] {
    // The counter goes up before the switch reads it, so the first secret, index 0, takes case 1.
    // As 32 secrets divide evenly by the 4 forms, a secret keeps its form on each later turn: the
    // 33rd planting is index 0 and case 1 again.
    const std::string& s = secrets[planted++ % secrets.size()];
    switch (planted % 4) {
    case 0:
      return "export SERVICE_SETTING=" + s;
    case 1:
      return R"({"msg":"calling with \")" + s + R"(\""})";
    case 2:
      // Two bytes in front move the secret off base64's three-byte grouping, so its characters
      // here are not those of the secret encoded alone.
      return "blob " + spelling::base64("xx" + s, spelling::standard_alphabet);
    default:
      return "id " + spelling::hex(s, false);
    }
  };
  while (out.size() < text_bytes) {
    // Drawn once per block, so lines of one kind stay together as they would in the output of one
    // tool.
    const auto kind = rng() % 3;
    for (int line = 0; line < 64 && out.size() < text_bytes; ++line) {
      if (kind == 0) {
        out += source[rng() % source.size()];
      } else if (kind == 1) {
        out += logs[rng() % logs.size()];
      } else {
        char row[96];
        // The text's current length rounded down to a multiple of 16, to look like a dump's offset
        // column: 1000 becomes 992, printed as 000003e0.
        const auto at = static_cast<unsigned>(out.size() & 0xffffff0u);
        auto w = [&] { return static_cast<unsigned>(rng() & 0xffff); };
        std::snprintf(row, sizeof row, "%08x: %04x %04x %04x %04x %04x %04x %04x %04x  ", at, w(),
                      w(), w(), w(), w(), w(), w(), w());
        out += row;
        // Random letters stand where a dump shows its text column; they do not decode the hex
        // words before them.
        for (int i = 0; i < 16; ++i)
          out.push_back(static_cast<char>('a' + rng() % 26));
      }
      out.push_back('\n');
    }
    out += plant();
    out.push_back('\n');
  }
  return out;
}

// The seconds `grep -F -c -f patterns file` takes, in the C locale. Its count goes to a file:
// grep stops at the first match when its output is /dev/null.
double grep_seconds(const std::string& patterns, const std::string& file,
                    const std::string& count) {
  std::vector<std::string> args = {"grep", "-F", "-c", "-f", patterns, file};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must stay alive and unchanged
  // until the process has been started. The same goes for `env` and `envp`.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // This is the child's whole environment, so the user's own locale settings cannot change how
  // grep matches or how fast.
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, count.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The clock starts before the spawn, so grep's time includes starting the process, reading the
  // patterns and reading the file.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), envp.data()) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // grep exits with 0 when lines matched, 1 when none did and more on an error. An error or a
  // death by signal gives -1, which `main` takes as a failed run.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? took : -1;
}

// Sorts its own copy, so the caller's samples keep their order. `v` must not be empty.
std::string range(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "min %.2f, median %.2f, max %.2f", v.front(),
                corvane::bench::median(v), v.back());
  return out;
}

} // namespace

int main() {
  // Exit code 2 means the comparison could not be made, and 1 that it was made and a limit was
  // missed.
  const spelling::ScrubRules* rules = spelling::scrub_rules();
  if (!rules) {
    std::fprintf(stderr, "redact_bench: the scrub rules do not read\n");
    return 2;
  }
  // The fixed seed repeats the same input from run to run. The secrets must be drawn before the
  // text, as both use up the same generator.
  std::mt19937 rng(20261227);
  const auto known = secrets(rng);
  const std::string text = tool_output(rng, known);

  // The process id keeps two runs at the same time out of each other's files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("redact_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string text_file = folder / "output.txt";
  const std::string pattern_file = folder / "spellings.txt";
  std::size_t pattern_count = 0;
  {
    std::ofstream(text_file, std::ios::binary) << text;
    // Closed at the end of this block, which writes out what is still buffered before the first
    // grep reads the file.
    std::ofstream patterns(pattern_file, std::ios::binary);
    for (const auto& s : known) {
      for (const auto& t : spelling::spellings(*rules, s)) {
        patterns << t << '\n';
        ++pattern_count;
      }
      // The cores join the same pattern file, so grep also looks for secrets inside longer base64
      // texts. They count as spellings in the printed total.
      for (const auto& core : spelling::base64_cores(s)) {
        patterns << core.text << '\n';
        ++pattern_count;
      }
    }
  }

  std::vector<double> builds;
  std::vector<double> grep_rates, learned_rates, whole_rates, learned_ratios, whole_ratios;
  std::vector<double> shape_rates;
  std::size_t shaped = 0;
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::size_t spans = 0;
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    const double grep = grep_seconds(pattern_file, text_file, folder / "count.txt");
    if (grep <= 0) {
      std::fprintf(stderr, "redact_bench: grep did not run\n");
      failed = true;
      break;
    }
    // The build is timed by itself and left out of the ratios, whereas grep's time includes
    // setting up its patterns.
    auto start = Clock::now();
    const auto r = redact::Redactor::of_host(known);
    builds.push_back(seconds_since(start));

    start = Clock::now();
    spans = r.known(text).size();
    const double learned = seconds_since(start);

    start = Clock::now();
    // Measured for the report only; neither limit uses it.
    shaped = redact::shapes(text).size();
    shape_rates.push_back(mb / seconds_since(start));

    // A new copy each round, made before the clock starts, so copying is not timed and no round
    // begins with text that an earlier one changed.
    corvane::json::Value value = text;
    start = Clock::now();
    r.value(value);
    const double whole = seconds_since(start);

    grep_rates.push_back(mb / grep);
    learned_rates.push_back(mb / learned);
    whole_rates.push_back(mb / whole);
    // With grep at 0.03 s, a learned pass of 0.05 s gives 0.60 and a whole scrub of 0.10 s gives
    // 0.30, and both pass.
    learned_ratios.push_back(grep / learned);
    whole_ratios.push_back(grep / whole);
  }
  // Comes before the test of `failed`, so the folder is removed on both paths.
  std::filesystem::remove_all(folder);
  if (failed)
    return 2;

  // Once, for scale: the matching alone over the text, in one pass and in one scan per length.
  const auto r = redact::Redactor::of_host(known);
  auto start = Clock::now();
  const std::size_t one_pass = r.found(text).size();
  const double one_pass_rate = mb / seconds_since(start);
  start = Clock::now();
  const std::size_t by_length = r.found_by_length(text).size();
  const double by_length_rate = mb / seconds_since(start);

  std::printf("%s\n", corvane::bench::load_average().c_str());
  std::printf("redact_bench: %.1f MB, %zu secrets, %zu spellings, %zu spans found\n", mb,
              known.size(), pattern_count, spans);
  std::printf("  redactor build:     %.2f ms (median)\n", corvane::bench::median(builds) * 1e3);
  std::printf("  grep -F -f:         %s MB/s\n", range(grep_rates).c_str());
  std::printf("  learned secrets:    %s MB/s\n", range(learned_rates).c_str());
  std::printf("  shapes alone:       %s MB/s (%zu spans)\n", range(shape_rates).c_str(), shaped);
  std::printf("  whole scrub:        %s MB/s\n", range(whole_rates).c_str());
  std::printf("  match, one pass:    %.2f MB/s (%zu spans)\n", one_pass_rate, one_pass);
  std::printf("  match, each length: %.2f MB/s (%zu spans)\n", by_length_rate, by_length);
  std::printf("  learned / grep:     %s (limit %.2f)\n", range(learned_ratios).c_str(),
              learned_limit);
  std::printf("  whole / grep:       %s (limit %.2f)\n", range(whole_ratios).c_str(), whole_limit);
  const double learned_ratio = corvane::bench::median(learned_ratios);
  const double whole_ratio = corvane::bench::median(whole_ratios);
  // The medians decide, so one slow round cannot fail the run by itself; the printed minimum shows
  // such a round.
  if (learned_ratio < learned_limit || whole_ratio < whole_limit) {
    std::printf("redact_bench: FAILED\n");
    return 1;
  }
  std::printf("redact_bench: ok\n");
  return 0;
}
