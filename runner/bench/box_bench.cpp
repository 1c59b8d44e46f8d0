// A box through `Sandbox::command`, against the sandbox runtime started bare on the same
// settings, in a folder of 20,000 files (the runtime scans its working folder at each start).
//
// What the runner adds to a box (vetting once, the ledger record, the handoff over a pipe, the
// member watcher) must cost at most half again what the runtime itself costs: a median ratio of
// at most 1.5, runs of the two alternating in one process.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "process/command.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 9;
constexpr double ratio_limit = 1.5;
const fs::path srt_path = CORVANE_TESTS_DIR "/../../third_party/node_modules/@anthropic-ai/"
                                            "sandbox-runtime/dist/cli.js";

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-box-bench-XXXXXX";
  if (!::mkdtemp(pattern))
    return 2;
  const fs::path scratch = fs::canonical(pattern);
  const fs::path work = scratch / "work";
  for (int i = 0; i < 20000; ++i) {
    if (i % 1000 == 0)
      fs::create_directories(work / fmt::format("d{}", i / 1000));
    std::ofstream(work / fmt::format("d{}", i / 1000) / fmt::format("f{}.txt", i)) << i;
  }
  auto home = *home::Home::resolve(scratch / "home");
  (void)home.ensure();
  auto places = places::Places::resolve();
  auto srt = sandbox::Srt::at(srt_path, home);
  if (!srt || !places) {
    fmt::print(stderr, "box_bench: {}\n", srt ? "no user home" : srt.error().message());
    return 2;
  }
  auto policy = sandbox::Policy::for_command(work, *places, home);
  if (!policy)
    return 2;
  auto plan = sandbox::plan_of(*policy);
  auto survey = sandbox::Survey::of(plan);
  auto rendered = sandbox::settings(plan, survey);
  if (!rendered)
    return 2;
  auto settings = (*srt)->settings_for(*rendered);
  if (!settings)
    return 2;

  boost::asio::io_context io;
  std::vector<double> boxed, bare, ratios;
  for (int round = 0; round < rounds; ++round) {
    auto from = Clock::now();
    auto command = (*srt)->command(*policy, "/bin/sh", {"-c", "true"}, {});
    if (!command)
      return 2;
    command->command().current_dir(work).stdin_from(process::Stdio::null());
    auto child = command->command().spawn();
    if (!child || !child->wait())
      return 2;
    boxed.push_back(seconds_since(from));

    from = Clock::now();
    auto plain = process::command((*srt)->node().string());
    plain.args({srt_path.string(), "--settings", settings->string(), "--", "/bin/sh", "-c", "true"})
        .current_dir(work)
        .stdin_from(process::Stdio::null());
    auto ran = plain.output();
    if (!ran || ran->status.code() != 0)
      return 2;
    bare.push_back(seconds_since(from));
    ratios.push_back(boxed.back() / bare.back());
  }
  (void)process::settled_within(std::chrono::seconds(10));
  const double ratio = corvane::bench::median(ratios);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print("box_bench: boxed {:.3f}s, bare runtime {:.3f}s (medians of {}), ratio {:.2f} "
             "(spread {:.2f} to {:.2f}, limit {:.2f}), {}\n",
             corvane::bench::median(boxed), corvane::bench::median(bare), rounds, ratio, *low,
             *high, ratio_limit, corvane::bench::load_average());
  std::error_code ignored;
  fs::remove(*settings, ignored);
  fs::remove_all(scratch, ignored);
  return ratio <= ratio_limit ? 0 : 1;
}
