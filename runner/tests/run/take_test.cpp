// Taking, settling and restoring against real folders, checked by git's own trees.

#include <dirent.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace corvane::run::checkpoint {
namespace {

using namespace testing;

// git over the work folder with a scratch repository, index and home.
struct Git {
  // dir holds both the repository and its index. home takes the place of the user's own, so that
  // personal git settings and ignore rules cannot change the trees.
  fs::path work, dir, home;
  // Runs git through the shell with the paths in single quotes, so a path must not contain one;
  // args is passed on as shell text. A failing command fails the test, but the output read so far
  // is still returned.
  std::string run(const std::string& args) const {
    const std::string line = "cd '" + work.string() + "' && HOME='" + home.string() +
                             "' GIT_DIR='" + dir.string() + "' GIT_WORK_TREE='" + work.string() +
                             "' GIT_INDEX_FILE='" + dir.string() +
                             "/index' GIT_CONFIG_NOSYSTEM=1 git -c gc.auto=0 " + args;
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << line;
    return out;
  }
  // Stages additions, changes and removals, then writes the index as a tree and returns its id
  // without the newline. The trees stay in the repository, so two ids from different moments can
  // be compared later.
  std::string tree() const {
    run("add -A");
    auto id = run("write-tree");
    return id.substr(0, id.find('\n'));
  }
};

// The repository lives under scratch, not in the work folder, so it does not turn up as content in
// either git's tree or the store's snapshot.
Git git_of(const Room& room) {
  Git git{room.work, room.scratch / "repo.git", room.scratch / "user"};
  EXPECT_EQ(std::system(("git init -q --bare '" + git.dir.string() + "'").c_str()), 0);
  return git;
}

// Holds one entry for each kind of change in mutate(), plus some that stay the same. a-b and a/x
// test ordering: as full paths a-b comes first, because '-' sorts before '/', but a walk in plain
// name order would enter the folder a before reaching a-b.
void base_state(const fs::path& w) {
  write(w / "same.txt", "same");
  write(w / "edit.txt", "before");
  write(w / "mode.sh", "#!/bin/sh\n");
  write(w / "gone.txt", "bye");
  write(w / "private.key", "k", 0600);
  write(w / "to-link", "t");
  write(w / "to-folder", "f");
  write(w / "folder-to-file/inner", "i");
  write(w / "deep/a/b/c.txt", "c");
  write(w / "a-b", "order");
  write(w / "a/x", "order");
  fs::create_symlink("same.txt", w / "link");
}

// Covers an edit, a mode change, a removal, a file turned into a link, a file turned into a folder
// and the reverse, a new nested file and a link pointed elsewhere. Old entries are removed first
// where the new kind could not be created over them.
void mutate(const fs::path& w) {
  write(w / "edit.txt", "after");
  fs::permissions(w / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::remove(w / "gone.txt");
  write(w / "private.key", "changed", 0600);
  fs::remove(w / "to-link");
  fs::create_symlink("same.txt", w / "to-link");
  fs::remove(w / "to-folder");
  write(w / "to-folder/now", "n");
  fs::remove_all(w / "folder-to-file");
  write(w / "folder-to-file", "file");
  write(w / "new/dir/file", "n");
  // From "c" to "C" the size stays at one byte, so comparing sizes alone would miss this change.
  write(w / "deep/a/b/c.txt", "C");
  fs::remove(w / "link");
  fs::create_symlink("edit.txt", w / "link");
}

// Git serves as the independent reference: its trees are written right after the take and right
// after the changes, and their diff must name the same paths and kinds of change as settle does.
TEST(Take, ChangesEqualGitsDiffOfBothTrees) {
  Room room;
  auto git = git_of(room);
  base_state(room.work);
  auto store = room.store();
  auto taken = store.take(room.turn(), room.fence());
  ASSERT_TRUE(taken && taken->files) << (taken ? "refused" : taken.error().message());
  EXPECT_EQ(taken->turn, 1u);
  const std::string before = git.tree();
  mutate(room.work);
  const std::string after = git.tree();
  auto settled = store.settle(1, std::string(9000, 'a'), room.fence());
  ASSERT_TRUE(settled) << settled.error().message();
  // The 9000-byte answer is cut to 8192 bytes, and the ellipsis adds three.
  EXPECT_EQ(settled->answer->size(), 8192u + 3);
  // Sets ignore order here; the sorting of changes by path is checked separately at the end.
  std::set<std::pair<std::string, event::Change>> ours, theirs;
  for (const auto& c : settled->changes)
    ours.insert({c.path, c.change});
  // With --no-renames a moved file appears as one removal and one addition, matching the three
  // kinds of change the store knows. -r lists files inside folders instead of the folders.
  const std::string diff =
      git.run("diff-tree -r --no-renames --name-status " + before + " " + after);
  for (std::size_t at = 0; at < diff.size();) {
    auto end = diff.find('\n', at);
    const std::string line = diff.substr(at, end - at);
    at = end + 1;
    const char status = line[0];
    // Lines look like "M", a tab and the path. A changed type, as when to-link becomes a link, has
    // status T and counts as Modified, while to-folder gives a removal of to-folder and an
    // addition of to-folder/now.
    theirs.insert({line.substr(line.find('\t') + 1), status == 'A'   ? event::Change::Added
                                                     : status == 'D' ? event::Change::Removed
                                                                     : event::Change::Modified});
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(std::is_sorted(settled->changes.begin(), settled->changes.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(Take, RestoreGivesBackTheCheckpointsTree) {
  Room room;
  auto git = git_of(room);
  base_state(room.work);
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  const std::string checkpoint = git.tree();
  mutate(room.work);
  write(room.work / ".env", "kept out, kept alone");
  ASSERT_NE(git.tree(), checkpoint);
  auto restored = store.restore(1, room.fence());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(restored->kept.empty());
  EXPECT_GT(restored->written, 0u);
  // Git would count .env in its tree, so it has to go before the trees are compared.
  fs::remove(room.work / ".env");
  EXPECT_EQ(git.tree(), checkpoint);
  // Git records only whether a file is executable, so equal trees do not prove that 0600 came
  // back.
  struct stat st {};
  ::stat((room.work / "private.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Restoring a folder that already matches must touch nothing, hence zero written and zero
  // removed.
  auto again = store.restore(1, room.fence());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->written, 0u);
  EXPECT_EQ(again->removed, 0u);
}

TEST(Take, RestoreLeavesWhatTheSnapshotLeftOut) {
  Room room;
  write(room.work / "big", "");
  // The file is one byte longer than 32 MiB (33,554,432); truncate makes it that long without
  // writing its contents.
  ASSERT_EQ(::truncate((room.work / "big").c_str(), 33'554'433), 0);
  write(room.work / "locked/inside", "i");
  write(room.work / "ignored.log", "x");
  write(room.work / ".gitignore", "*.log\n");
  ::chmod((room.work / "locked").c_str(), 0);
  auto store = room.store();
  auto taken = store.take(room.turn(), room.fence());
  ::chmod((room.work / "locked").c_str(), 0700);
  // The folder locked is opened again before this check, so a failed ASSERT does not leave it
  // closed to clean-up.
  ASSERT_TRUE(taken && taken->files);
  // Root reads every folder; the mark only shows where the walk could not list one.
  write(room.work / "added", "a");
  // Both files appear after the take. new.log matches the ignore pattern and must stay, while
  // added matches none and is absent from the snapshot, so the restore removes it.
  write(room.work / "new.log", "hidden by the ignore file");
  auto restored = store.restore(1, room.fence());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(fs::exists(room.work / "big"));
  EXPECT_TRUE(fs::exists(room.work / "new.log"));
  EXPECT_FALSE(fs::exists(room.work / "added"));
  EXPECT_TRUE(fs::exists(room.work / "locked/inside"));
}

// While a restore runs, another thread keeps replacing d with a link to a folder outside.
// Following that link even once would overwrite or delete files there, so the outside folder must
// come through 30 rounds unchanged.
TEST(Take, ASwappedFolderNeverLeadsARestoreOutside) {
  Room room;
  const fs::path outside = room.scratch / "outside";
  for (int i = 0; i < 20; ++i)
    write(outside / ("o" + std::to_string(i)), "outside");
  for (int i = 0; i < 20; ++i)
    write(room.work / "d" / ("f" + std::to_string(i)), "inside");
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 20; ++i)
      write(room.work / "d" / ("f" + std::to_string(i)), "changed");
    // Is not in the checkpoint, so the restore has something to delete as well as files to
    // rewrite.
    write(room.work / "d/extra", "x");
    std::atomic<bool> stop{false};
    std::jthread swapper([&] {
      // stop is read only between swaps, so the thread finishes the second half of a swap, which
      // moves the real folder back, before it ends.
      while (!stop) {
        ::rename((room.work / "d").c_str(), (room.work / "d.real").c_str());
        ::symlink(outside.c_str(), (room.work / "d").c_str());
        std::this_thread::yield();
        ::unlink((room.work / "d").c_str());
        ::rename((room.work / "d.real").c_str(), (room.work / "d").c_str());
      }
    });
    // The outcome is not checked, since a restore may fail while its folder is moved about; only
    // the outside folder matters here.
    auto restored = store.restore(1, room.fence());
    stop = true;
    swapper.join();
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(outside)) {
      ++count;
      EXPECT_EQ(read(e.path()), "outside") << e.path();
    }
    // A count of 20 with unchanged contents means that no file was removed from there and none was
    // added.
    ASSERT_EQ(count, 20u) << "round " << round;
  }
}

// Pruning waits until there are more than 110 records and then goes down to 100. Take 111
// therefore removes 11 records, turns 1 to 11, and turn 12 becomes the oldest.
TEST(Take, PrunesPastOneHundredTenAndSweepsPacks) {
  Room room;
  auto store = room.store();
  for (int i = 1; i <= 111; ++i) {
    write(room.work / "f", "content " + std::to_string(i));
    auto taken = store.take(room.turn("p" + std::to_string(i)), room.fence());
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_EQ(taken->turn, static_cast<std::uint64_t>(i));
    if (i == 110) {
      EXPECT_EQ(store.turns()->size(), 110u);
    }
  }
  auto turns = *store.turns();
  ASSERT_EQ(turns.size(), 100u);
  EXPECT_EQ(turns.front(), 12u);
  auto oldest = store.load(12);
  ASSERT_TRUE(oldest->carried);
  // The 11 removed exchanges move into the oldest kept record, so the conversation's history
  // survives the pruning.
  EXPECT_EQ(oldest->carried->said.size(), 11u);
  // Every kept record's contents read back; the removed ones' packs are gone.
  auto objects = objects::Objects::opened(store.objects());
  ASSERT_TRUE(objects);
  for (auto t : turns) {
    auto r = store.load(t);
    // Finds f through the record's stored listing and reads its content by digest, so a pack swept
    // too early would fail here.
    auto got = entries_of(store, *r->files);
    EXPECT_EQ(*objects->read(got.at("f").digest), "content " + std::to_string(t));
  }
  std::size_t packs = 0;
  for (const auto& e : fs::directory_iterator(store.objects() / "packs")) {
    // A leading dot would mean a temporary file left behind in the folder.
    EXPECT_FALSE(e.path().filename().string().starts_with("."));
    ++packs;
  }
  EXPECT_LE(packs, 100u);
}

// A second take of the same folder has no new content to store, so both records name the same tree
// and share one pack.
TEST(Take, AnUnchangedFolderWritesNoPack) {
  Room room;
  base_state(room.work);
  for (auto& e : fs::recursive_directory_iterator(room.work))
    aged(e.path(), 10);
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  auto count = [&] {
    return std::distance(fs::directory_iterator(store.objects() / "packs"),
                         fs::directory_iterator{});
  };
  const auto first = count();
  auto second = store.take(room.turn(), room.fence());
  ASSERT_TRUE(second);
  EXPECT_EQ(count(), first);
  EXPECT_EQ(second->files->tree, store.load(1)->files->tree);
  // Record 1 still needs the pack, so discarding record 2 must leave it in place. Only discarding
  // the last record that uses it removes the pack.
  ASSERT_TRUE(store.discard(2));
  EXPECT_EQ(count(), first);
  ASSERT_TRUE(store.discard(1));
  EXPECT_EQ(count(), 0);
}

TEST(Objects, APackThatFailsItsCheckCountsAsAbsent) {
  Room room;
  write(room.work / "f", "payload");
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  fs::path pack;
  for (const auto& e : fs::directory_iterator(store.objects() / "packs"))
    pack = e.path();
  {
    auto objects = objects::Objects::opened(store.objects());
    EXPECT_TRUE(objects->has(objects::of("payload")));
    EXPECT_FALSE(objects->has(std::string(64, 'A')));
  }
  // A flipped content byte fails its read; a flipped trailer byte hides the pack.
  auto bytes = read(pack);
  // Contents lie in the pack as plain bytes, so the text can be found and altered directly. The
  // pack still opens, and the damage is found only when the object is read and its digest
  // compared.
  bytes[bytes.find("payload")] = 'P';
  write(pack, bytes, 0600);
  {
    auto objects = objects::Objects::opened(store.objects());
    auto got = objects->read(objects::of("payload"));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("no longer matches its digest"), std::string::npos);
  }
  // Damage to the last byte makes the whole pack count as absent, so has() is false before a read
  // is tried.
  bytes[bytes.size() - 1] ^= 1;
  write(pack, bytes, 0600);
  EXPECT_FALSE(objects::Objects::opened(store.objects())->has(objects::of("payload")));
  // A restore that lacks its objects must fail with an error, not go on with part of the folder.
  auto restored = store.restore(1, room.fence());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), CheckpointError::Kind::Failed);
}

// The table kept from an earlier opening must not outlive the packs it was read from: a pack
// removed, or changed in place under its name, is seen at the next opening, and the next take
// stores again what it lost, listings included.
TEST(Objects, AKeptTableIsReadAgainWhenItsPacksChange) {
  Room room;
  write(room.work / "d/f", "payload");
  aged(room.work / "d/f", 10);
  aged(room.work / "d", 10);
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  fs::path pack;
  for (const auto& e : fs::directory_iterator(store.objects() / "packs"))
    pack = e.path();
  // This opening fills the kept table; the later ones must notice that it no longer matches the
  // disk.
  ASSERT_TRUE(objects::Objects::opened(store.objects())->has(objects::of("payload")));

  // One byte of the index flipped in place: same name, same size, same trailer.
  {
    const auto size = fs::file_size(pack);
    // Goes back 56 + 3 × 48 = 200 bytes from the end, so in a pack of 500 bytes the flipped byte
    // would be at offset 300.
    const auto index_at = size - 56 - 3 * 48;
    // Opened without O_TRUNC, so pwrite changes one byte of the existing file and its length stays
    // the same.
    int fd = ::open(pack.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    char byte = read(pack)[index_at];
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(index_at)), 1);
    ::close(fd);
    EXPECT_EQ(fs::file_size(pack), size);
  }
  EXPECT_FALSE(objects::Objects::opened(store.objects())->has(objects::of("payload")));

  // Gone entirely: the next take reads the unchanged file again and stores it with the
  // unchanged folder's listing.
  fs::remove(pack);
  EXPECT_FALSE(objects::Objects::opened(store.objects())->has(objects::of("payload")));
  auto again = store.take(room.turn(), room.fence());
  ASSERT_TRUE(again);
  auto objects = objects::Objects::opened(store.objects());
  ASSERT_TRUE(objects->has(objects::of("payload")));
  EXPECT_EQ(*objects->read(objects::of("payload")), "payload");
  // Looking d/f up through the new record shows that the listing of the unchanged folder d was
  // stored again as well, not just the file's content.
  EXPECT_EQ(entries_of(store, *again->files).at("d/f").digest, objects::of("payload"));
}

// The table kept between takes holds the store's packs open; forgetting the store lets them go,
// so a removed store frees its space at once.
TEST(Objects, AForgottenStoreHoldsNoPackOpen) {
  Room room;
  write(room.work / "f", "payload");
  auto store = room.store();
  ASSERT_TRUE(store.take(room.turn(), room.fence()));
  ASSERT_TRUE(objects::Objects::opened(store.objects())->has(objects::of("payload")));
  // Counts this process's open descriptors whose link points below the store. Linux appends a note
  // to the link of a deleted file but keeps the path in front, so a pack that was removed while
  // still open is counted too.
  const auto held = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().starts_with(store.root().string()))
        ++n;
    }
    return n;
  };
  // Makes sure a pack is open beforehand; otherwise the zero at the end would prove nothing.
  EXPECT_GT(held(), 0u);
  const HomesForgotten forgotten = [](const fs::path&) -> std::expected<bool, owner::IoError> {
    return false;
  };
  // Checks only that forget succeeded, not the boolean it returns.
  ASSERT_TRUE(store.forget(forgotten));
  EXPECT_EQ(held(), 0u);
}

// Twelve files against a limit of ten: the take itself succeeds and keeps a record, but with a
// reason in refused instead of files.
TEST(Take, AFolderOverTheLimitsIsRefusedUnread) {
  Room room;
  for (int i = 0; i < 12; ++i)
    write(room.work / ("f" + std::to_string(i)), "x");
  Fence fence = room.fence();
  fence.entry_limit = 10;
  auto store = room.store();
  auto taken = store.take(room.turn(), fence);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->files);
  EXPECT_EQ(*taken->refused, CheckpointError::too_many(10).message());
  // Either the packs folder was never made or it is empty; both show that no content was stored.
  EXPECT_FALSE(fs::exists(store.objects() / "packs") && !fs::is_empty(store.objects() / "packs"));
  auto restored = store.restore(1, fence);
  ASSERT_FALSE(restored);
  // The stored reason is repeated when a restore of that turn is asked for, so the user learns why
  // there is no copy.
  EXPECT_EQ(restored.error().message(), "turn 1 kept no copy of its folder: " + *taken->refused);
}

} // namespace
} // namespace corvane::run::checkpoint
