// The write-safety survey of a command policy writing a large tree (100k files in 5k folders,
// 500 links, a git repository, a bind mount of a 10k-file folder of the same disk in a mount
// namespace of its own), against `find ROOT` over the same tree, alternating, warm, at one
// CPU's affinity; the default workers' ratio is printed beside it.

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
constexpr int rounds = 11;

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void lay(const fs::path& root) {
  const auto project = root / "home/project";
  for (int folder = 0; folder < 5000; ++folder) {
    const auto at = project / fmt::format("d{}/e{}", folder / 50, folder % 50);
    fs::create_directories(at);
    for (int file = 0; file < 20; ++file)
      std::ofstream(at / fmt::format("f{}", file)) << "";
  }
  for (int link = 0; link < 500; ++link)
    fs::create_symlink(fmt::format("e{}", link % 50),
                       project / fmt::format("d{}/l{}", link / 5, link));
  for (auto name : {"objects", "refs", "hooks"})
    fs::create_directories(project / ".git" / name);
  std::ofstream(project / ".git/HEAD") << "ref: refs/heads/main\n";
  const auto big = root / "big";
  fs::create_directories(big);
  for (int file = 0; file < 10000; ++file)
    std::ofstream(big / fmt::format("b{}", file)) << "";
  fs::create_directories(project / "mounted");
  for (auto name : {".claude", ".codex", ".ssh", ".config", ".corvane/bin"})
    fs::create_directories(root / "home" / name);
}

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-survey-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made)
    return 1;
  const fs::path root = made;
  lay(root);
  const auto home = root / "home";
  const auto project = home / "project";
  bool mounted = false;
  if (::unshare(CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) == 0 &&
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount((root / "big").c_str(), (project / "mounted").c_str(), nullptr, MS_BIND, nullptr) ==
          0)
    mounted = true;
  else
    fmt::print("bind mount skipped: the system refuses a mount namespace here\n");

  corvane::places::Places places;
  places.home = home;
  places.config = home / ".config";
  places.claude = home / ".claude";
  places.claude_json = home / ".claude.json";
  places.codex = home / ".codex";
  places.agents = home / ".agents";
  auto runner = corvane::home::Home::resolve(home / ".corvane");
  auto policy = corvane::sandbox::Policy::for_command(project, places, *runner);
  if (!policy) {
    fmt::print("{}\n", policy.error().message());
    return 1;
  }
  // The survey of a mount inside the project refuses it; the walk is the same either way.
  const std::string find = fmt::format("find '{}' >/dev/null", root.string());

  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  std::vector<double> one_ratios;
  std::vector<double> default_ratios;
  std::size_t names = 0;
  survey::Survey last;
  for (int round = 0; round < rounds + 1; ++round) { // the first round warms the caches
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    ::sched_setaffinity(0, sizeof one, &one);
    const double found = seconds_of([&] { (void)std::system(find.c_str()); });
    const double surveyed = seconds_of([&] { last = survey::Survey::of(*policy); });
    ::sched_setaffinity(0, sizeof all, &all);
    const double wide = seconds_of([&] { (void)survey::Survey::of(*policy); });
    if (round > 0) {
      one_ratios.push_back(surveyed / found);
      default_ratios.push_back(wide / found);
    }
    names = last.kept.size();
  }
  const double median = corvane::bench::median(one_ratios);
  const auto [low, high] = std::minmax_element(one_ratios.begin(), one_ratios.end());
  fmt::print("survey against find, one CPU: median ratio {:.2f} (spread {:.2f} to {:.2f}, limit "
             "{:.1f}); default workers: median ratio {:.2f}; {} places kept, {} refusals{}; {}\n",
             median, *low, *high, ratio_limit, corvane::bench::median(default_ratios), names,
             last.refused.size(), mounted ? " (the bind mount refused)" : "",
             corvane::bench::load_average());
  fmt::print("ratio check: {}\n", median <= ratio_limit ? "PASS" : "FAIL");
  std::error_code ignored;
  if (mounted)
    ::umount2((project / "mounted").c_str(), MNT_DETACH);
  fs::remove_all(root, ignored);
  return 0;
}
