// The import offer of a large Claude Code folder against `cp -r` of the same folder.
//
// The folder lies on tmpfs and holds 500 skills and 500 agents, each with front matter and a
// 2 KiB body. Each round reads the folder through `import::offer`, as the daemon does for an
// "import" order, and copies it with `cp -r` into a fresh tmpfs folder, the two taking turns at
// going first. Prints the ratio of the medians, the spread of the rounds' own ratios and the
// load average; fails past the limit.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "import/import.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "processes.hpp"

namespace fs = std::filesystem;
using corvane::bench::median;

namespace {

constexpr int skills = 500;
constexpr int agents = 500;
constexpr int rounds = 15;
constexpr double limit = 3.0;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A front-matter file as users write them, with a 2 KiB body.
std::string definition(const std::string& name, int i) {
  std::string body;
  while (body.size() < 2048)
    body += fmt::format("Step {}: read the files this task names, then change only what it asks. ",
                        i);
  body.resize(2048);
  return fmt::format("---\nname: {}\ndescription: Helps with task number {} of the project\n"
                     "---\n{}\n",
                     name, i, body);
}

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

} // namespace

int main() {
  char pattern[] = "/dev/shm/corvane-import-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::fprintf(stderr, "import_bench: cannot make a folder on tmpfs\n");
    return 1;
  }
  const fs::path base = pattern;
  const fs::path user = base / "user";
  corvane::places::Places places;
  places.home = user;
  places.config = user / ".config";
  places.claude = user / ".claude";
  places.claude_json = user / ".claude.json";
  places.codex = user / ".codex";
  places.agents = user / ".agents";
  places.own_program = user / ".corvane/bin/corvane";
  for (int i = 0; i < skills; ++i) {
    const std::string name = fmt::format("skill-{:03}", i);
    write(places.claude / "skills" / name / "SKILL.md", definition(name, i));
  }
  for (int i = 0; i < agents; ++i) {
    const std::string name = fmt::format("agent-{:03}", i);
    write(places.claude / "agents" / (name + ".md"), definition(name, i));
  }
  write(places.claude_json, "{}");
  auto home = corvane::home::Home::resolve(user / ".corvane");
  if (!home) {
    std::fprintf(stderr, "import_bench: cannot resolve the runner's home\n");
    return 1;
  }

  int status = 0;
  std::vector<double> ours, theirs;
  std::size_t found = 0, left = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    const auto offered = [&] {
      const auto from = std::chrono::steady_clock::now();
      auto answer = corvane::import::offer(places, *home, places.claude.string());
      ours.push_back(seconds_since(from));
      if (const auto* offer = std::get_if<corvane::import::Offer>(&answer)) {
        found = offer->found.size();
        left = offer->left;
      } else {
        std::fprintf(stderr, "import_bench: the offer was refused\n");
        status = 1;
      }
    };
    const auto copied = [&] {
      const fs::path into = base / fmt::format("copy-{}", round);
      const auto from = std::chrono::steady_clock::now();
      const int code = corvane::bench::spawned(
          {"cp", "-r", places.claude.string(), into.string()}, "/dev/null", "/dev/null");
      theirs.push_back(seconds_since(from));
      if (code != 0) {
        std::fprintf(stderr, "import_bench: cp -r failed\n");
        status = 1;
      }
      std::error_code ignored;
      fs::remove_all(into, ignored);
    };
    if (round % 2 == 0) {
      offered();
      copied();
    } else {
      copied();
      offered();
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  if (status != 0)
    return status;
  const auto m = corvane::bench::measured(ours, theirs);
  const double ratio = median(ours) / median(theirs);
  fmt::print("offer of {} skills and {} agents ({} items found, {} left) / cp -r, {} rounds: "
             "{:.1f} ms against {:.1f} ms, ratio {:.3f}, limit {:.1f}; per round min {:.3f}, "
             "median {:.3f}, max {:.3f}; {}\n",
             skills, agents, found, left, rounds, m.ours * 1e3, m.theirs * 1e3, ratio, limit,
             m.low, m.ratio, m.high, corvane::bench::load_average());
  return ratio <= limit ? 0 : 1;
}
