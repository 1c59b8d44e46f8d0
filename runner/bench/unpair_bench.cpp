// Times `corvane unpair` on an unpaired home holding 20,000 files (session homes, checkpoints,
// box records) against `rm -rf` of an identical copy, taking turns at going first. Unpairing
// removes every tree by descriptor, one name at a time, so it must cost little more than the
// plain removal: the run fails when the ratio of the median run times passes the limit.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.5;
constexpr int rounds = 11;
constexpr int sessions = 20;

void write(const fs::path& path) {
  std::ofstream(path) << path.filename().string();
}

// The template home: 10,000 checkpoint objects, 5,000 session-home files, 5,000 box records.
std::size_t laid(const fs::path& home) {
  std::size_t files = 0;
  for (int s = 0; s < sessions; ++s) {
    const std::string id = fmt::format("agt_{:026}", s);
    for (int f = 0; f < 500; ++f) {
      const fs::path folder = home / "checkpoints" / id / "objects" / fmt::format("{:02x}", f % 16);
      fs::create_directories(folder);
      write(folder / fmt::format("{:062x}", f));
      ++files;
    }
    for (int f = 0; f < 250; ++f) {
      const fs::path folder = home / "session-homes" / id / (f % 2 ? "codex" : "claude-code") /
                              "home" / fmt::format("part-{}", f % 5);
      fs::create_directories(folder);
      write(folder / fmt::format("file-{}.json", f));
      ++files;
    }
  }
  fs::create_directories(home / "boxes");
  for (int f = 0; f < 5000; ++f) {
    write(home / "boxes" / fmt::format("box-{}.json", f));
    ++files;
  }
  return files;
}

double timed(const std::vector<std::string>& words, const fs::path& out) {
  const auto start = std::chrono::steady_clock::now();
  if (spawned(words, "/dev/null", out) != 0)
    return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

} // namespace

int main() {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  fs::create_directories(root / "user");
  ::setenv("HOME", (root / "user").c_str(), 1);
  const std::size_t files = laid(root / "template");
  Runs unpairs;
  Runs removals;
  int result = 1;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    const fs::path home = root / "home";
    const fs::path copy = root / "copy";
    if (spawned({"cp", "-a", (root / "template").string(), home.string()}, "/dev/null",
                root / "cp.out") != 0 ||
        spawned({"cp", "-a", (root / "template").string(), copy.string()}, "/dev/null",
                root / "cp.out") != 0 ||
        (::chmod(home.c_str(), 0700), false)) {
      failed = true;
      break;
    }
    const std::vector<std::string> unpair = {CORVANE_BIN, "unpair", "--home", home.string()};
    const std::vector<std::string> remove = {"rm", "-rf", copy.string()};
    for (int turn = 0; turn < 2; ++turn) {
      // What the copies or the other turn left to write back would weigh on this turn.
      ::sync();
      const bool measured = (turn == 0) == (round % 2 == 0);
      const double took = timed(measured ? unpair : remove, root / "run.out");
      if (took < 0) {
        std::fprintf(stderr, "unpair_bench: a run failed: %s\n",
                     corvane::bench::slurp(root / "run.out").c_str());
        failed = true;
        break;
      }
      (measured ? unpairs : removals).real.push_back(took);
    }
    if (!failed && (fs::exists(home / "checkpoints") || fs::exists(home / "boxes") ||
                    fs::exists(home / "session-homes"))) {
      std::fprintf(stderr, "unpair_bench: unpair left the trees in place\n");
      failed = true;
    }
    fs::remove_all(home);
    fs::remove_all(copy);
  }
  if (!failed && !unpairs.real.empty()) {
    const double ratio = median(unpairs.real) / median(removals.real);
    const auto spread = corvane::bench::pair_spread(unpairs, removals);
    std::printf("%s\n", corvane::bench::load_average().c_str());
    std::printf("unpair / rm -rf of %zu files (median real time of %zu runs each, %.1f ms and "
                "%.1f ms): %.3f, limit %.2f; per pair min %.3f, median %.3f, max %.3f\n",
                files, unpairs.real.size(), median(unpairs.real) / 1000,
                median(removals.real) / 1000, ratio, ratio_limit, spread.min, spread.median,
                spread.max);
    result = ratio <= ratio_limit ? 0 : 1;
  }
  fs::remove_all(root);
  return result;
}
