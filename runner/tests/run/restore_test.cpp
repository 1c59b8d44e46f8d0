// A restore killed at any moment: the next recovery leaves the folder as it was before the
// restore or as the restore makes it, file by file with modes, and leaves no temporary file.

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "run/checkpoint/intent.hpp"

namespace corvane::run::checkpoint {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr unsigned modes[] = {0644, 0600, 0755, 0640, 0700};

std::string contents(std::mt19937& rng) {
  std::string out(16 + rng() % 1500, '\0');
  for (auto& c : out)
    c = static_cast<char>('a' + rng() % 26);
  return out;
}

void run(const std::string& line) {
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A folder checkpointed as turn 1 and then changed, kept aside so that each round starts from
// the same folder and store.
struct Cut : ::testing::Test {
  Room room;
  Tree old_tree, new_tree;

  // `files` files in 40 folders, some links; then a tenth of them gone (restored), a tenth
  // rewritten, a tenth mode only, and as many files the checkpoint lacks (removed), some in
  // folders of their own.
  void made(std::size_t files) {
    std::mt19937 rng(46);
    const std::size_t tenth = files / 10;
    for (std::size_t i = 0; i < files; ++i)
      write(room.work / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)), contents(rng),
            modes[rng() % 5]);
    for (int i = 0; i < 10; ++i)
      fs::create_symlink("../d0/f0", room.work / ("d" + std::to_string(i)) / "link");
    ASSERT_TRUE(room.store().take(room.turn(), room.fence()));
    new_tree = tree_of(room.work);
    // Files of the last five folders, and then others, are gone: the restore adds them.
    std::size_t gone = 0;
    for (std::size_t i = 0; i < files && gone < 3 * tenth; ++i)
      if (i % 40 >= 35 || i % 7 == 0) {
        fs::remove(room.work / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i)));
        ++gone;
      }
    for (int d = 35; d < 40; ++d)
      fs::remove_all(room.work / ("d" + std::to_string(d)));
    std::size_t rewritten = 0;
    for (std::size_t i = 0; i < files && rewritten < 4 * tenth; ++i) {
      const fs::path path = room.work / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i));
      if (!fs::exists(path))
        continue;
      if (rewritten % 10 == 0)
        ::chmod(path.c_str(), 0751);
      else
        write(path, contents(rng), modes[rng() % 5]);
      ++rewritten;
    }
    for (std::size_t i = 0; i < 3 * tenth; ++i)
      write(room.work / (i % 3 ? "d" + std::to_string(i % 30) : "x" + std::to_string(i % 9)) /
                ("extra" + std::to_string(i)),
            contents(rng), modes[rng() % 5]);
    fs::remove(room.work / "d1/link");
    fs::create_symlink("elsewhere", room.work / "d1/link");
    old_tree = tree_of(room.work);
    run("cp -a '" + room.work.string() + "' '" + (room.scratch / "work.old").string() +
        "' && cp -a '" + room.home.path().string() + "' '" +
        (room.scratch / "runner.old").string() + "'");
  }

  void reset() {
    run("rm -rf '" + room.work.string() + "' '" + room.home.path().string() + "' && cp -a '" +
        (room.scratch / "work.old").string() + "' '" + room.work.string() + "' && cp -a '" +
        (room.scratch / "runner.old").string() + "' '" + room.home.path().string() + "'");
  }

  // A child running `work`, killed `wait` after `mark` appears, or after its start when none is
  // given; never killed without a wait. How long the mark took to appear, how long the child ran,
  // and whether it ended by itself.
  struct Ran {
    Clock::duration marked, full;
    bool ended;
  };
  static Ran killed(const std::function<bool()>& work, std::optional<Clock::duration> wait,
                    const std::optional<fs::path>& mark) {
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(work() ? 0 : 1);
    int status = 0;
    std::optional<Clock::time_point> marked;
    bool ended = false;
    for (;;) {
      if (mark && !marked && fs::exists(*mark))
        marked = Clock::now();
      if (wait && (!mark || marked) && Clock::now() >= (mark ? *marked : start) + *wait) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      if (::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto end = Clock::now();
    return {marked.value_or(end) - start, end - start, ended};
  }
  // A restore killed `wait` after its intent is on disk, or after its start when `early`.
  Ran restore_killed(std::optional<Clock::duration> wait, bool early = false) {
    const Room& r = room;
    return killed([&r] { return r.store().restore(1, r.fence()).has_value(); }, wait,
                  early ? std::nullopt : std::optional(room.store().intent_path()));
  }

  // The folder is the old or the new one, nothing of the restore is left, the store reads
  // back.
  void whole(const char* what) {
    SCOPED_TRACE(what);
    const Tree now = tree_of(room.work);
    EXPECT_TRUE(now == old_tree || now == new_tree)
        << "neither tree: " << first_difference(now, old_tree) << " differs from the old one, "
        << first_difference(now, new_tree) << " from the new one";
    EXPECT_EQ(restore_temps(room.work), std::vector<std::string>{});
    auto store = room.store();
    EXPECT_FALSE(fs::exists(store.intent_path()));
    if (fs::exists(store.objects() / "packs")) {
      for (const auto& e : fs::directory_iterator(store.objects() / "packs")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
      }
    }
    auto record = store.load(1);
    ASSERT_TRUE(record && record->files);
    auto objects = objects::Objects::opened(store.objects());
    ASSERT_TRUE(objects);
    for (const auto& [path, entry] : entries_of(store, *record->files)) {
      if (entry.kind == walk::Kind::File) {
        EXPECT_TRUE(objects->read(entry.digest)) << path;
      }
    }
    EXPECT_TRUE(store.sweep());
  }
};

TEST_F(Cut, EveryKilledMomentEndsOldOrNew) {
  made(4000);
  // A restore let run to its end gives the new tree and shows when it writes.
  const auto first = restore_killed(std::nullopt);
  whole("a restore run to its end");
  ASSERT_EQ(tree_of(room.work), new_tree);
  // How long a restore takes to its intent and then to its end, as the last one that ran to
  // its end took.
  auto before = first.marked;
  auto writing = first.full - first.marked;
  const bool long_run = std::getenv("CORVANE_LONG_TESTS") != nullptr;
  const int rounds = long_run ? 100 : 20;
  std::mt19937 moments(20261228);
  int cut = 0, olds = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (tree_of(room.work) != old_tree)
      reset();
    // One moment in five falls before the intent, while the restore walks and keeps copies;
    // the others while it writes, or just after.
    const bool early = round % 5 == 4;
    const auto span = early ? before : writing;
    const auto ran = restore_killed(
        std::chrono::duration_cast<Clock::duration>(span * (moments() % 1000) / 900), early);
    if (ran.ended) {
      before = ran.marked;
      writing = ran.full - ran.marked;
    }
    auto recovered = room.store().recover();
    ASSERT_TRUE(recovered) << recovered.error().message();
    cut += recovered->has_value();
    olds += tree_of(room.work) == old_tree;
    if (*recovered) {
      EXPECT_EQ((*recovered)->left, std::vector<std::string>{});
    }
    whole("after the recovery");
    // Recovering again finds nothing to do.
    auto again = room.store().recover();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%d of %d kills cut a restore short (%lld ms to its intent, %lld ms in all); %d "
              "rounds ended as before it\n",
              cut, rounds, ms(first.marked), ms(first.full), olds);
  EXPECT_GT(cut, rounds / 4) << "the kills missed the restores";
}

// A recovery killed at a seeded moment of its own is finished by the next one.
TEST_F(Cut, ARecoveryKilledIsRecoveredAgain) {
  made(600);
  const auto first = restore_killed(std::nullopt);
  auto writing = first.full - first.marked;
  auto recovering = writing;
  const fs::path intent = room.store().intent_path();
  const Room& r = room;
  std::mt19937 moments(7);
  int cut = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (tree_of(room.work) != old_tree)
      reset();
    const auto ran = restore_killed(
        std::chrono::duration_cast<Clock::duration>(writing * (500 + moments() % 500) / 1000));
    if (ran.ended)
      writing = ran.full - ran.marked;
    // Settled before the kill: nothing is left to recover.
    if (!fs::exists(intent))
      continue;
    const auto recovery =
        killed([&r] { return r.store().recover().has_value(); },
               std::chrono::duration_cast<Clock::duration>(recovering * (moments() % 1000) / 1000),
               std::nullopt);
    if (recovery.ended)
      recovering = recovery.full;
    cut += fs::exists(intent);
    auto recovered = room.store().recover();
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(tree_of(room.work), old_tree) << first_difference(tree_of(room.work), old_tree);
    whole("after a second recovery");
  }
  std::printf("%d of 10 recoveries were cut short\n", cut);
  EXPECT_GT(cut, 0) << "no kill cut a recovery short";
}

// Once cut, the store is swept (its copies stay), a path of the restore is changed by the user,
// and the daemon's start recovers: that path keeps the user's bytes and is named in the log.
TEST_F(Cut, APathChangedSinceStaysTheUsers) {
  made(400);
  ASSERT_TRUE(cut_restore(room, 1, [this] { reset(); }));
  auto store = room.store();
  ASSERT_TRUE(store.sweep());
  auto intent = intent::intent_of(read(store.intent_path()));
  ASSERT_TRUE(intent);
  const auto step = std::find_if(intent->steps.begin(), intent->steps.end(),
                                 [](const auto& s) { return s.before.is == intent::Is::File; });
  ASSERT_NE(step, intent->steps.end());
  write(room.work / step->path, "mine");
  recover_all(room.home);
  EXPECT_EQ(read(room.work / step->path), "mine");
  Tree expected = old_tree;
  expected[step->path] = Thing{'f', "mine", 0644};
  EXPECT_EQ(tree_of(room.work), expected) << first_difference(tree_of(room.work), expected);
  const std::string log = read(room.home.path() / "runner.log");
  EXPECT_NE(log.find("checkpoint: the restore of " + std::string(session) +
                     " to turn 1 was cut short and is rolled back; what changed since it began "
                     "stays as it is: " +
                     step->path + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(store.intent_path()));
}

// The next take settles a cut restore before it walks: the turn starts on the old folder and
// its checkpoint records that folder, not half of one.
TEST_F(Cut, TheNextTakeRollsBackFirst) {
  made(400);
  ASSERT_TRUE(cut_restore(room, 1, [this] { reset(); }));
  auto taken = room.store().take(room.turn("next"), room.fence());
  ASSERT_TRUE(taken && taken->files) << (taken ? "refused" : taken.error().message());
  EXPECT_EQ(tree_of(room.work), old_tree);
  EXPECT_EQ(restore_temps(room.work), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(room.store().intent_path()));
  // Restoring the new turn changes nothing: its checkpoint is the old tree.
  auto restored = room.store().restore(taken->turn, room.fence());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->written + restored->removed, 0u);
}

} // namespace
} // namespace corvane::run::checkpoint
