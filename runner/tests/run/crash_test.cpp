// A store killed at any moment stays whole: a churn of every store operation is killed at
// seeded moments, and the store is then read, taken and restored again.

#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "traced.hpp"
#include "wanting.hpp"

namespace corvane::run::checkpoint {
namespace {

using namespace testing;

// Forks a child that runs random store operations without end, kills it after a random delay, and
// checks in the parent that the store can still be read and used. The child appends to a journal
// outside the store, which tells the parent which turns were reported taken before the kill. Two
// further tests work as a pair: one does a single take, and the other runs it under strace to
// check the order of syncs and renames.
void journal(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Text and newline go out in one write, so the kill cannot fall between two calls and leave a
  // line without its end.
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::fdatasync(fd);
  ::close(fd);
}

void mutated(const fs::path& work, std::mt19937& rng) {
  for (int i = 0; i < 4; ++i) {
    const auto n = rng() % 40;
    // The number fixes the folder, so a file keeps one path: 17 is d2/f17. These are the same 40
    // paths the base folder is filled with, so the churn changes and removes seeded files as well
    // as restoring lost ones.
    const fs::path file = work / ("d" + std::to_string(n % 5)) / ("f" + std::to_string(n));
    if (rng() % 4 == 0)
      fs::remove(file);
    else
      write(file, std::string(rng() % 3000, char('a' + rng() % 26)));
  }
}

// Never returns: the parent kills it.
[[noreturn]] void churn(const Room& room, unsigned seed, const fs::path& log) {
  // The round number is the seed, so each round draws its own sequence of random numbers.
  std::mt19937 rng(seed);
  auto store = room.store();
  const Fence fence = room.fence();
  for (;;) {
    // Read again on each pass because the operations add and remove turns; a failed read counts as
    // no turns, and the cases below check for that before they index.
    auto turns = store.turns().value_or(std::vector<std::uint64_t>{});
    switch (rng() % 8) {
    case 0:
    case 1:
    case 2: {
      mutated(room.work, rng);
      // The journal line is written only after take() has returned. A kill between the two leaves
      // a turn the journal does not know, so the parent checks only that journalled turns exist,
      // not the reverse.
      if (auto t = store.take(room.turn(), fence))
        journal(log, "took " + std::to_string(t->turn));
      break;
    }
    case 3:
      if (!turns.empty())
        (void)store.settle(turns.back(), "answer", fence);
      break;
    case 4:
      if (!turns.empty())
        (void)store.restore(turns[rng() % turns.size()], fence);
      break;
    case 5:
      if (turns.size() > 3) {
        // Written before the removal starts, so a kill in the middle of it already cancels the
        // earlier "took" lines. Written afterwards, the parent could look for a turn that was
        // rightly removed.
        journal(log, "drop");
        if (rng() % 2)
          (void)store.discard(turns.back());
        else
          (void)store.rewind_conversation(turns[turns.size() - 2]);
      }
      break;
    case 6:
      (void)store.keep_carry(Carry{{Said{Said::Summary{std::string(rng() % 5000, 's')}}}});
      break;
    default:
      (void)store.sweep();
      break;
    }
  }
}

std::set<std::string> temp_files(const Store& store) {
  std::set<std::string> out;
  // Only the direct entries of these three folders are looked at, and a leading dot is what marks
  // a file as temporary.
  for (const fs::path& folder : {store.root(), store.root() / "turns", store.objects() / "packs"})
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("."))
          out.insert(e.path());
  return out;
}

TEST(Crash, AKilledStoreStaysWholeAndGoesOn) {
  Room base;
  for (int i = 0; i < 40; ++i)
    write(base.work / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)), "seed");
  {
    // The history is built once and its files are copied into each round, so every kill hits a
    // store that already holds many turns.
    auto store = base.store();
    for (int i = 0; i < 108; ++i)
      ASSERT_TRUE(store.take(base.turn("p" + std::to_string(i)), base.fence()));
  }
  // A fixed seed repeats the same delays, from 0 to 59,999 microseconds. Where in the churn a kill
  // lands still depends on how the system schedules the child.
  std::mt19937 moments(20261227);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Room room;
    fs::remove_all(room.work);
    fs::copy(base.work, room.work, fs::copy_options::recursive);
    fs::copy(base.home.path(), room.home.path(), fs::copy_options::recursive);
    const fs::path log = room.scratch / "journal";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
      churn(room, static_cast<unsigned>(round), log);
    ::usleep(static_cast<useconds_t>(moments() % 60'000));
    ::kill(child, SIGKILL);
    // Waiting for the child to be gone means that nothing else writes to the store while it is
    // checked below.
    int status = 0;
    ::waitpid(child, &status, 0);

    auto store = room.store();
    auto turns = store.turns();
    ASSERT_TRUE(turns);
    auto objects = objects::Objects::opened(store.objects());
    ASSERT_TRUE(objects);
    for (auto t : *turns) {
      auto record = store.load(t);
      ASSERT_TRUE(record) << record.error().message();
      if (!record->files)
        continue;
      // Loading the record is not enough: the content of each file it names must be readable too,
      // or the turn could not be restored.
      for (const auto& [path, entry] : entries_of(store, *record->files)) {
        if (entry.kind == walk::Kind::File) {
          ASSERT_TRUE(objects->read(entry.digest)) << path;
        }
      }
    }
    ASSERT_TRUE(store.carry()) << "carry.json is absent or whole";
    const std::string lines = read(log);
    // Only the last "took" with no "drop" after it is checked. "took 109", "drop" proves nothing,
    // while "drop", "took 110" means that turn 110 must be there. An empty journal, from a kill
    // before the first take, skips the check.
    if (auto last = lines.rfind("took ");
        last != std::string::npos && lines.find("drop", last) == std::string::npos) {
      const auto turn = std::stoull(lines.substr(last + 5));
      EXPECT_TRUE(std::find(turns->begin(), turns->end(), turn) != turns->end())
          << "turn " << turn << " was reported taken";
    }
    auto next = store.take(room.turn(), room.fence());
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(store.sweep());
    // The sweep has to come first, since a killed operation may leave temporary files and the
    // sweep is what must clear them.
    EXPECT_EQ(temp_files(store), std::set<std::string>{});
    // A restore the kill cut short finishes now, whatever the folder was left as.
    const auto wanted = entries_of(store, *next->files);
    // The folder is restored to the turn just taken and then taken again; equal counts, paths and
    // digests show that the round trip loses and adds nothing.
    auto restored = store.restore(next->turn, room.fence());
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(restored->kept.empty());
    auto again = store.take(room.turn(), room.fence());
    ASSERT_TRUE(again);
    auto now = entries_of(store, *again->files);
    ASSERT_EQ(now.size(), wanted.size());
    for (const auto& [path, entry] : wanted) {
      ASSERT_TRUE(now.contains(path)) << path;
      EXPECT_EQ(now.at(path).digest, entry.digest) << path;
    }
  }
}

// Run under strace by the next test: one take into a fresh store.
TEST(Crash, OneTakeForTheTracer) {
  // The variable is set only for the traced run, so in a normal run this test skips itself.
  const char* home = std::getenv("CORVANE_TRACED_HOME");
  if (!home)
    GTEST_SKIP() << "run by the sync-order test";
  auto h = home::Home::resolve(fs::path(home)).value();
  places::Places places;
  places.home = fs::path(home) / "user";
  auto store = *Store::of(h, session);
  Turn turn;
  turn.folder = fs::path(home) / "work";
  turn.prompt = "p";
  ASSERT_TRUE(store.take(turn, Fence::of(places, h)));
}

TEST(Crash, ContentsAreSyncedBeforeTheRecordNamesThem) {
  if (std::system("strace -V >/dev/null 2>&1") != 0)
    CORVANE_WANTING() << "strace is not installed";
  Room room;
  const fs::path home = room.scratch / "traced";
  for (int i = 0; i < 5; ++i)
    write(home / "work" / ("f" + std::to_string(i)), "x" + std::to_string(i));
  const corvane::testing::Trace trace{corvane::testing::traced_row(
      "Crash.OneTakeForTheTracer", "fdatasync,fsync,rename,renameat,renameat2",
      "CORVANE_TRACED_HOME", home, room.scratch / "trace")};
  ASSERT_FALSE(trace.text.empty()) << "the traced run failed";
  const std::string& text = trace.text;
  // Each search starts from the hit before it, which follows one chain: sync the temporary pack,
  // rename it, sync the packs folder, then rename the record.
  const auto pack_sync = trace.at("fdatasync(");
  EXPECT_NE(text.substr(pack_sync, 200).find("/.pack-"), std::string::npos) << text;
  const auto pack_rename = trace.at(".pack\"", pack_sync);
  const auto folder_sync = trace.at("/packs>)", pack_rename);
  const auto record_rename = trace.at(".json\"", folder_sync);
  EXPECT_LT(pack_sync, pack_rename);
  EXPECT_LT(pack_rename, folder_sync);
  EXPECT_LT(folder_sync, record_rename);
  // The chained search would pass over a record renamed earlier, so the whole trace is searched
  // from its start as well.
  EXPECT_EQ(text.find(".json\""), record_rename) << "no record is renamed before its contents";
}

} // namespace
} // namespace corvane::run::checkpoint
