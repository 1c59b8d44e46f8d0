// A turn's checkpoint against git's own snapshot of the same folder (`git add -A && git
// write-tree` into a scratch bare repository and index), on equal states: a first take into a
// fresh store and repository, incremental takes with 0 and 4 changed files, and a settle with 4.
// Prints each ratio of medians with its spread over the rounds and the load average, then the
// restore, the prune and sweep at 111 records, the sizes and the peak memory.
//
// CORVANE_BENCH_FILES scales the folder: by default 97,900 files in 2,000 folders, which with
// their 40 parents and the ignore file stay under the 100,000 records a checkpoint may hold.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "run/checkpoint/checkpoint.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using run::checkpoint::Fence;
using run::checkpoint::Store;
using run::checkpoint::Turn;

namespace {

constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

// Each side is timed from a clean disk: the other side's writes, still being written back, would
// otherwise stall the first flush that follows them.
double seconds_of(const std::function<void()>& body) {
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t bytes_below(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file(ec))
      sum += it->file_size(ec);
  return sum;
}

struct Ratio {
  const char* name;
  std::vector<double> ours, theirs;
  double ceiling;
  void print() const {
    std::vector<double> each;
    for (std::size_t i = 0; i < ours.size(); ++i)
      each.push_back(ours[i] / theirs[i]);
    const double ratio = bench::median(ours) / bench::median(theirs);
    std::printf("%-22s ours %8.3f s  git %8.3f s  ratio %.3f (rounds %.3f..%.3f, ceiling %.1f)%s\n",
                name, bench::median(ours), bench::median(theirs), ratio,
                *std::min_element(each.begin(), each.end()),
                *std::max_element(each.begin(), each.end()), ceiling,
                ratio <= ceiling ? "" : "  OVER");
  }
};

} // namespace

int main() {
  const int files =
      std::getenv("CORVANE_BENCH_FILES") ? std::atoi(std::getenv("CORVANE_BENCH_FILES")) : 97'900;
  const int folders = std::max(1, (files + 49) / 50);
  const int rounds = 3;
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  const fs::path work = scratch / "work", git_dir = scratch / "repo.git";
  auto home = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  places.home = scratch / "user";
  fs::create_directories(places.home);
  const Fence fence = Fence::of(places, home);

  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> size(200, 5800); // about 300 MB in all
  std::string block(6000, ' ');
  for (auto& c : block)
    c = static_cast<char>('a' + rng() % 26);
  for (int d = 0; d < folders; ++d)
    fs::create_directories(work / ("src" + std::to_string(d / 50)) / ("d" + std::to_string(d)));
  for (int f = 0; f < files; ++f) {
    const int d = f % folders;
    const int n = size(rng);
    std::string bytes = std::to_string(f) + block.substr(static_cast<std::size_t>(rng() % 100),
                                                         static_cast<std::size_t>(n));
    put(work / ("src" + std::to_string(d / 50)) / ("d" + std::to_string(d)) /
            ("file" + std::to_string(f) + ".txt"),
        bytes);
  }
  for (int f = 0; f < files / 20; ++f) {
    if (f % 50 == 0)
      fs::create_directories(work / "node_modules" / ("p" + std::to_string(f / 50)));
    put(work / "node_modules" / ("p" + std::to_string(f / 50)) / ("m" + std::to_string(f) + ".js"),
        "module");
  }
  put(work / ".gitignore", "node_modules/\n");
  // Old times, so both sides may trust what they saw before.
  std::system(("find '" + work.string() + "' -exec touch -h -d '2 days ago' {} +").c_str());

  const std::string git_env = "cd '" + work.string() + "' && HOME='" + scratch.string() +
                              "' GIT_DIR='" + git_dir.string() + "' GIT_WORK_TREE='" +
                              work.string() + "' GIT_INDEX_FILE='" + (scratch / "index").string() +
                              "' GIT_CONFIG_NOSYSTEM=1 ";
  auto git_snapshot = [&] {
    if (std::system((git_env + "git -c gc.auto=0 add -A && " + git_env +
                     "git -c gc.auto=0 write-tree >/dev/null")
                        .c_str()) != 0)
      std::fprintf(stderr, "git failed\n");
  };
  auto mutate4 = [&] {
    for (int i = 0; i < 4; ++i) {
      const int f = static_cast<int>(rng() % static_cast<unsigned>(files));
      const int d = f % folders;
      put(work / ("src" + std::to_string(d / 50)) / ("d" + std::to_string(d)) /
              ("file" + std::to_string(f) + ".txt"),
          "changed " + std::to_string(rng()));
    }
  };
  Turn turn;
  turn.folder = work;
  turn.prompt = "bench";

  Ratio first{"first take", {}, {}, 0.5}, zero{"incremental, 0 changes", {}, {}, 0.7},
      four{"incremental, 4 changes", {}, {}, 0.7}, settle{"settle, 4 changes", {}, {}, 0.5};
  std::vector<double> restores;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(home.path());
    fs::remove_all(git_dir);
    fs::remove(scratch / "index");
    std::system(("git init -q --bare '" + git_dir.string() + "'").c_str());
    auto store = *Store::of(home, session);
    first.ours.push_back(seconds_of([&] {
      if (!store.take(turn, fence))
        std::fprintf(stderr, "take failed\n");
    }));
    // Each side's unchanged take follows its own first one: a first git snapshot leaves the file
    // system's journal busy with its many new files for a while, which would stall our take's
    // one flush.
    zero.ours.push_back(seconds_of([&] { (void)store.take(turn, fence); }));
    first.theirs.push_back(seconds_of(git_snapshot));
    zero.theirs.push_back(seconds_of(git_snapshot));
    mutate4();
    four.ours.push_back(seconds_of([&] { (void)store.take(turn, fence); }));
    four.theirs.push_back(seconds_of(git_snapshot));
    const auto last = store.turns()->back();
    mutate4();
    settle.ours.push_back(seconds_of([&] {
      if (!store.settle(last, "answer", fence))
        std::fprintf(stderr, "settle failed\n");
    }));
    settle.theirs.push_back(seconds_of(git_snapshot));
    restores.push_back(seconds_of([&] {
      if (!store.restore(last, fence))
        std::fprintf(stderr, "restore failed\n");
    }));
  }
  std::printf("%d files in %d folders, %s\n", files, folders, bench::load_average().c_str());
  first.print();
  zero.print();
  four.print();
  settle.print();
  std::printf("restore of 8 changed files: %.3f s (median)\n", bench::median(restores));

  // Prune and sweep: 110 records listed, the next take prunes to 100 and sweeps.
  auto store = *Store::of(home, session);
  if (!store.load(store.turns()->back())->files) {
    std::printf("the folder was refused: %s\n",
                store.load(store.turns()->back())->refused->c_str());
    return 1;
  }
  auto latest = *store.load(store.turns()->back());
  for (std::uint64_t t = latest.turn + 1; store.turns()->size() < 110; ++t) {
    latest.turn = t;
    (void)store.save(latest);
  }
  const double plain = seconds_of([&] { (void)store.take(turn, fence); });
  std::printf("take that prunes and sweeps at 111 records: %.3f s (%zu records left)\n", plain,
              store.turns()->size());
  std::printf("sizes: folder %.1f MB, store %.1f MB (one record %.0f bytes), git objects %.1f MB\n",
              static_cast<double>(bytes_below(work)) / 1e6,
              static_cast<double>(bytes_below(home.path())) / 1e6,
              static_cast<double>(fs::file_size(store.turn_path(store.turns()->back()))),
              static_cast<double>(bytes_below(git_dir)) / 1e6);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  fs::remove_all(scratch);
  return 0;
}
