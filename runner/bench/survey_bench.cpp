// The write-safety survey of a command policy against `find ROOT` over the same tree, for
// projects from about 2,000 entries up to a large tree (100k files in 5k folders, 500 links, a
// git repository, a bind mount of a 10k-file folder of the same disk in a mount namespace of its
// own). Both sides alternate round by round, every size in every round, warm, at one CPU's
// affinity; the default workers' ratio is printed beside it. Exits 1 when a size's ratio of
// medians passes the limit.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/survey/walk.hpp"

namespace fs = std::filesystem;
namespace survey = corvane::sandbox::survey;

namespace {

constexpr double ratio_limit = 1.5;
constexpr int rounds = 15;
// Folders of 20 files each; every tree also holds a tenth as many links and a folder of twice
// as many files bound inside the project. 90 folders make about 2,000 entries, 5,000 the large
// tree.
constexpr int sizes[] = {90, 180, 720, 2880, 5000};

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void lay(const fs::path& root, int folders) {
  const auto project = root / "home/project";
  for (int folder = 0; folder < folders; ++folder) {
    const auto at = project / fmt::format("d{}/e{}", folder / 50, folder % 50);
    fs::create_directories(at);
    for (int file = 0; file < 20; ++file)
      std::ofstream(at / fmt::format("f{}", file)) << "";
  }
  for (int link = 0; link < folders / 10; ++link)
    fs::create_symlink(fmt::format("e{}", link % 50),
                       project / fmt::format("d{}/l{}", link / 5, link));
  for (auto name : {"objects", "refs", "hooks"})
    fs::create_directories(project / ".git" / name);
  std::ofstream(project / ".git/HEAD") << "ref: refs/heads/main\n";
  const auto big = root / "big";
  fs::create_directories(big);
  for (int file = 0; file < 2 * folders; ++file)
    std::ofstream(big / fmt::format("b{}", file)) << "";
  fs::create_directories(project / "mounted");
  for (auto name : {".claude", ".codex", ".ssh", ".config", ".corvane/bin"})
    fs::create_directories(root / "home" / name);
  std::ofstream(root / "home/.corvane/bin/corvane") << "#!/bin/sh\n";
}

std::size_t entries_of(const fs::path& root) {
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    ++count;
  return count;
}

struct Tree {
  fs::path root;
  std::size_t entries = 0;
  bool mounted = false;
  corvane::sandbox::Policy policy;
  std::vector<double> found, surveyed, wide;
  survey::Survey last;
};

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-survey-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made)
    return 1;
  const fs::path base = made;
  // One namespace for every tree: its mounts end with the process.
  const bool isolated = ::unshare(CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) == 0 &&
                        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!isolated)
    fmt::print("bind mounts skipped: the system refuses a mount namespace here\n");

  std::vector<Tree> trees;
  for (int folders : sizes) {
    Tree tree;
    tree.root = base / fmt::format("s{}", folders);
    lay(tree.root, folders);
    tree.entries = entries_of(tree.root);
    const auto home = tree.root / "home";
    const auto project = home / "project";
    tree.mounted = isolated && ::mount((tree.root / "big").c_str(), (project / "mounted").c_str(),
                                       nullptr, MS_BIND, nullptr) == 0;
    corvane::places::Places places;
    places.home = home;
    places.config = home / ".config";
    places.claude = home / ".claude";
    places.claude_json = home / ".claude.json";
    places.codex = home / ".codex";
    places.agents = home / ".agents";
    // The program as installed, not this benchmark in its build folder, which the survey would
    // walk as the hooks' guarded program folder.
    places.own_program = home / ".corvane/bin/corvane";
    auto runner = corvane::home::Home::resolve(home / ".corvane");
    auto policy = corvane::sandbox::Policy::for_command(project, places, *runner);
    if (!policy) {
      fmt::print("{}\n", policy.error().message());
      return 1;
    }
    tree.policy = std::move(*policy);
    trees.push_back(std::move(tree));
  }

  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  for (int round = 0; round < rounds + 1; ++round) { // the first round warms the caches
    for (auto& tree : trees) {
      // The survey of a mount inside the project refuses it; the walk is the same either way.
      const std::string find = fmt::format("find '{}' >/dev/null", tree.root.string());
      ::sched_setaffinity(0, sizeof one, &one);
      const double found = seconds_of([&] { (void)std::system(find.c_str()); });
      const double surveyed = seconds_of([&] { tree.last = survey::Survey::of(tree.policy); });
      ::sched_setaffinity(0, sizeof all, &all);
      const double wide = seconds_of([&] { (void)survey::Survey::of(tree.policy); });
      if (round > 0) {
        tree.found.push_back(found);
        tree.surveyed.push_back(surveyed);
        tree.wide.push_back(wide);
      }
    }
  }

  bool passed = true;
  for (const auto& tree : trees) {
    const auto m = corvane::bench::measured(tree.surveyed, tree.found);
    const auto w = corvane::bench::measured(tree.wide, tree.found);
    const double ratio = m.ours / m.theirs;
    fmt::print("survey against find, one CPU, {} entries: ratio of medians {:.2f} (spread {:.2f} "
               "to {:.2f}, limit {:.1f}; survey {:.2f} ms, find {:.2f} ms); default workers: "
               "{:.2f}; {} places kept, {} refusals{}; {}\n",
               tree.entries, ratio, m.low, m.high, ratio_limit, m.ours * 1e3, m.theirs * 1e3,
               w.ours / w.theirs, tree.last.kept.size(), tree.last.refused.size(),
               tree.mounted ? " (the bind mount refused)" : "", corvane::bench::load_average());
    passed = passed && ratio <= ratio_limit;
  }
  fmt::print("ratio check: {}\n", passed ? "PASS" : "FAIL");
  std::error_code ignored;
  for (const auto& tree : trees)
    if (tree.mounted)
      ::umount2((tree.root / "home/project/mounted").c_str(), MNT_DETACH);
  fs::remove_all(base, ignored);
  return passed ? 0 : 1;
}
