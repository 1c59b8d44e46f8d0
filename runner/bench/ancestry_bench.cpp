// Identifying a local caller by its ancestry, against one `ps -o ppid=,comm= -p <pid>` run.
//
// Every hook call of every engine crosses this step, so reading the whole ancestry from /proc
// must cost at most a twentieth of starting `ps` once. The caller is the leaf of a real chain of
// processes, 10 deep: shells under an engine command line named claude, above this program.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "median.hpp"
#include "process/process.hpp"
#include "process/unix.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::size_t depth = 10;
constexpr double ratio_limit = 1.0 / 20;

std::uint32_t caller = 0;
std::vector<fs::path> programs;

void identify(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto ancestry = process::unix::ancestors_of(caller);
    auto kept = process::up_to_its_box(ancestry);
    auto engine = process::verified_cli(ancestry, programs);
    benchmark::DoNotOptimize(kept);
    benchmark::DoNotOptimize(engine);
    found = ancestry.size();
    if (!engine)
      state.SkipWithError("the engine command line was not verified");
  }
  state.counters["ancestors"] = static_cast<double>(found);
}

void one_ps(benchmark::State& state) {
  for (auto _ : state) {
    auto output =
        process::command("ps").args({"-o", "ppid=,comm=", "-p", std::to_string(caller)}).output();
    if (!output || !process::parse_ps(output->out))
      state.SkipWithError("ps did not answer");
    benchmark::DoNotOptimize(output);
  }
}

// Keeps each benchmark's real time per iteration beside the console output.
class Keeping : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  // The chain: claude (a link to dash) runs deep.sh, which nests shells down to a sleeping leaf
  // that prints its pid.
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (!::mkdtemp(pattern))
    return 2;
  fs::path scratch = pattern;
  fs::path deep = scratch / "deep.sh";
  std::ofstream(deep) << "if [ \"$1\" -gt 0 ]; then sh \"$0\" $(($1 - 1)); :\n"
                         "else echo $$; exec sleep 300; fi\n";
  fs::path claude = scratch / "claude";
  fs::create_symlink("/bin/dash", claude);
  programs = {claude};

  auto own = process::unix::ancestors_of(static_cast<std::uint32_t>(::getpid()));
  // Ancestors of the leaf: the shells, claude, this program and its own ancestors.
  std::size_t shells = own.size() + 2 >= depth ? 1 : depth - own.size() - 1;
  auto start = process::command(claude.string());
  start.args({deep.string(), std::to_string(shells)})
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::null());
  auto root = start.spawn();
  if (!root) {
    fmt::print(stderr, "cannot start the chain: {}\n", root.error().message());
    return 2;
  }
  std::string line;
  char c;
  while (::read(root->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
    line.push_back(c);
  caller = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
  for (int i = 0; i < 2000; ++i) {
    auto read = process::unix::stat(caller);
    if (!read || read->first == "sleep")
      break;
    ::usleep(1000);
  }
  auto ancestry = process::unix::ancestors_of(caller);

  benchmark::RegisterBenchmark("identify_ancestry", identify)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("one_ps_run", one_ps)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  Keeping reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  ::kill(static_cast<pid_t>(caller), SIGKILL);
  (void)root->wait();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  auto identified = reporter.seconds.find("identify_ancestry");
  auto ps = reporter.seconds.find("one_ps_run");
  if (identified == reporter.seconds.end() || ps == reporter.seconds.end() || ps->second <= 0) {
    fmt::print("ratio check: FAIL (a benchmark did not run; ancestry of {} read)\n",
               ancestry.size());
    return 1;
  }
  double ratio = identified->second / ps->second;
  bool pass = ancestry.size() >= depth && ratio <= ratio_limit;
  fmt::print("ancestry depth {}: identify {:.1f} us, one ps run {:.1f} us, ratio 1/{:.0f} "
             "(limit 1/{:.0f})\nratio check: {}\n",
             ancestry.size(), identified->second * 1e6, ps->second * 1e6, 1 / ratio,
             1 / ratio_limit, pass ? "PASS" : "FAIL");
  fmt::print("{}\n", corvane::bench::load_average());
  return pass ? 0 : 1;
}
