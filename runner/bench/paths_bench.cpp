// Guarded places named by a 1 MiB text of path-like words, against a plain scan of the same
// text for its separators. Each line is one reading, with its own disk answers, the way each
// tool call gets its own. The home and the working folder exist on disk, as they do for a
// real call, so every walk goes past the first component.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guard/paths/paths.hpp"
#include "median.hpp"

namespace paths = corvane::guard::paths;

namespace {

constexpr std::size_t text_size = 1 << 20;
// A fresh folder holding the home and the working folder; removed at the end of the run.
const std::string& root() {
  static const std::string made = [] {
    char pattern[] = "/tmp/corvane-paths-bench-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    return std::string(folder != nullptr ? folder : "/tmp");
  }();
  return made;
}
const std::string home = root() + "/home/me";
const std::string work = root() + "/work";

// Command lines as tools write them: paths of a project, option values, home forms, braces,
// patterns, and now and then a guarded place.
std::vector<std::string> lines() {
  const std::vector<std::string> words = {"src/main.cpp",
                                          "-I/usr/include",
                                          "--out=build/app.o",
                                          "../lib/util.hpp",
                                          "*.json",
                                          "~/.codex/auth.json",
                                          "$HOME/.claude/projects/p/s.jsonl",
                                          "build/{debug,release}/x",
                                          "/etc/hosts",
                                          "docs/README.md",
                                          "PATH=/usr/bin:/bin",
                                          "C:\\Users\\me\\x.txt",
                                          "./scripts/run.sh",
                                          "~/notes.txt",
                                          "tests/data/case[0-9].txt",
                                          "$OUT/report.html"};
  std::mt19937 random(7);
  std::vector<std::string> out;
  std::size_t size = 0;
  while (size < text_size) {
    std::string line = "cat";
    const std::size_t count = 3 + random() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      line += ' ';
      line += words[random() % words.size()];
      line += std::to_string(random() % 500);
    }
    size += line.size() + 1;
    out.push_back(std::move(line));
  }
  return out;
}

const std::vector<std::string>& text_lines() {
  static const std::vector<std::string> all = lines();
  return all;
}

const std::string& whole_text() {
  static const std::string text = [] {
    std::string joined;
    for (const auto& line : text_lines())
      joined += line + '\n';
    return joined;
  }();
  return text;
}

const paths::Set& guarded() {
  static const paths::Set set = [] {
    paths::Set s = paths::Set::fenced({});
    s.guard({*paths::lexical(".codex/auth.json", true), false});
    s.anchored(home + "/.codex/auth.json", false);
    s.anchored(home + "/.claude/projects", true);
    s.anchored(home + "/.claude.json", false);
    s.anchored(home + "/.corvane", true);
    return s;
  }();
  return set;
}

void guarded_places(benchmark::State& state) {
  const paths::Frame frame{home, work, false, false, false};
  std::size_t named = 0;
  for (auto _ : state) {
    for (const auto& line : text_lines()) {
      const paths::Resolutions resolutions;
      for (const auto& word : paths::candidates(line)) {
        named += guarded().named_by(word, frame, false, resolutions) ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(named);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole_text().size()));
}

void separator_scan(benchmark::State& state) {
  const std::string& text = whole_text();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const char* at = text.data();
         (at = static_cast<const char*>(std::memchr(at, '/', text.data() + text.size() - at))) !=
         nullptr;
         ++at) {
      ++found;
    }
    for (const char* at = text.data();
         (at = static_cast<const char*>(std::memchr(at, '\\', text.data() + text.size() - at))) !=
         nullptr;
         ++at) {
      ++found;
    }
    found += std::strstr(text.c_str(), ".codex") != nullptr ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Keeps each benchmark's seconds per iteration beside the console output.
class Keeping : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpu_seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
        cpu_seconds[run.benchmark_name()] =
            run.cpu_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  benchmark::RegisterBenchmark("guarded_places", guarded_places)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("separator_scan", separator_scan)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  Keeping reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root(), ignored);
  const auto guard = reporter.seconds.find("guarded_places");
  const auto scan = reporter.seconds.find("separator_scan");
  if (guard == reporter.seconds.end() || scan == reporter.seconds.end()) {
    fmt::print("paths: a benchmark did not run\n");
    return 1;
  }
  const double mib = static_cast<double>(whole_text().size()) / (1 << 20);
  // The processor time beside the real time: on a busy machine it moves less.
  fmt::print("paths over {:.2f} MiB ({} lines): guarded places {:.2f} MiB/s ({:.2f} MiB/s of "
             "processor time), separator scan {:.0f} MiB/s, ratio 1/{:.0f}\n",
             mib, text_lines().size(), mib / guard->second,
             mib / reporter.cpu_seconds["guarded_places"], mib / scan->second,
             guard->second / scan->second);
  fmt::print("{}\n", corvane::bench::load_average());
  return 0;
}
