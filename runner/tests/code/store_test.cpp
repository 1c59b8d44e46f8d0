// The git-folder readers and writers over scratch git folders and real repositories: names,
// refs loose and packed, HEAD, object paths, the object mirror and the landing of a commit.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code/store.hpp"
#include "repo.hpp"
#include "text/text.hpp"

namespace corvane::code::store {
namespace {

using namespace testing;
using corvane::testing::Scratch;

// Both ids are well-formed 40-digit names that differ from the first digit, so a test can tell
// which file or packed line a value came from.
constexpr std::string_view id_a = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view id_b = "89abcdef0123456789abcdef0123456789abcdef";

// A failed pin becomes an exception here, so the calling test ends with the error's own words and
// never goes on with an empty result.
unix::Folder pinned_at(const fs::path& path) {
  auto folder = unix::Folder::pinned(path);
  if (!folder)
    throw std::runtime_error(folder.error().message());
  // The result of `*folder` is not a plain local name, so without the move the return would ask
  // for a copy.
  return std::move(*folder);
}

// Every lock file under the folder.
std::vector<fs::path> locks_under(const fs::path& folder) {
  std::vector<fs::path> out;
  // The iterator goes down through all subfolders, and `extension()` takes the part from the last
  // dot on, so both `index.lock` and `refs/heads/main.lock` are found.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".lock")
      out.push_back(entry.path());
  return out;
}

TEST(StoreNames, StepsSplitPlainNamesOnly) {
  // The name splits at its slashes into the folders to pass through and the last name, here
  // `refs`, `heads` and then `main`.
  const auto split = steps("refs/heads/main");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (Steps{{"refs", "heads"}, "main"}));
  // Each name breaks the split in its own way: an empty part in the middle, an empty last part, a
  // step upwards, no name at all, a dot step, and a leading slash that makes the first part empty.
  for (std::string_view bad : {"refs//main", "refs/heads/", "../x", "", "a/./b", "/HEAD"}) {
    const auto refused = steps(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), fmt::format("{} is not a plain git name", bad));
  }
}

TEST(StoreNames, ObjectPathsAreLowerCaseShapes) {
  // The two-digit folder name is part of the id: 2 + 38 digits give a 40-digit id, and 2 + 62 give
  // a 64-digit one. Both lengths must be accepted.
  const std::string loose40 = "objects/ab/" + std::string(38, 'c');
  const std::string loose64 = "objects/ab/" + std::string(62, '0');
  const std::string pack = "objects/pack/pack-" + std::string(40, 'e');
  struct Row {
    std::string path;
    bool folder;
    bool file;
  };
  // Most rows are near misses of an accepted shape: an upper-case digit, one digit too few, a
  // missing `pack-` prefix, a known ending with more after it, or the right shape outside
  // `objects`. Loosening a check in the two functions should turn at least one of them.
  const std::vector<Row> rows = {
      {"objects", true, false},
      {"objects/pack", true, false},
      {"objects/0f", true, false},
      {"objects/0F", false, false},
      {"objects/info", false, false},
      {"objects/abc", false, false},
      {loose40, false, true},
      {loose64, false, true},
      {"objects/ab/" + std::string(38, 'C'), false, false},
      {"objects/ab/" + std::string(37, 'c'), false, false},
      {"objects/pack/" + std::string(38, 'c'), false, false},
      {pack + ".idx", false, true},
      {pack + ".rev", false, true},
      {pack + ".pack", false, true},
      {pack + ".keep", false, false},
      {pack + ".idx.tmp", false, false},
      {"objects/pack/pack-" + std::string(39, 'e') + ".idx", false, false},
      {"objects/" + std::string(38, 'c'), false, false},
      {"refs/ab/" + std::string(38, 'c'), false, false},
  };
  for (const auto& row : rows) {
    // Both questions are put to each path, because a path may be a folder, a file or neither. No
    // row is both.
    EXPECT_EQ(is_object_folder(row.path), row.folder) << row.path;
    EXPECT_EQ(is_object_file(row.path), row.file) << row.path;
  }
}

class GitFolder : public ::testing::Test {
protected:
  Scratch scratch;
  // This is built from `scratch`, and members are initialised in the order they are declared, so
  // `scratch` has to stay above it.
  fs::path git = scratch / "git";
  void SetUp() override {
    // Only the two folders exist at the start. HEAD, `packed-refs`, `info` and `refs/remotes` are
    // missing, and some tests rely on that.
    fs::create_directories(git / "refs" / "heads");
    fs::create_directories(git / "objects");
  }
  unix::Folder folder() const { return pinned_at(git); }
};

TEST_F(GitFolder, RefsAreReadLooseThenPacked) {
  write(git / "refs/heads/main", std::string(id_a) + "\n");
  write(git / "refs/heads/upper", "0123456789ABCDEF0123456789ABCDEF01234567\n");
  write(git / "refs/heads/symbolic", "ref: refs/heads/main\n");
  write(git / "refs/heads/junk", "not an id\n");
  write(git / "refs/heads/empty", "");
  // The packed file mixes a header, a peeled line starting with `^`, a name that only begins like
  // another one, a name listed twice with different ids, and a last line with no newline.
  write(git / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" + std::string(id_b) +
                                 " refs/heads/main-longer\n^" + std::string(id_a) + "\n" +
                                 std::string(id_b) + " refs/heads/packed\n" + std::string(id_a) +
                                 " refs/heads/packed\n" + std::string(id_b) +
                                 " refs/heads/symbolic\n" + std::string(id_a) + " refs/heads/last");
  struct Row {
    std::string name;
    std::optional<std::string> id;
  };
  // An id comes back with its letters as written, as `upper` shows. Content that is no id gives no
  // value, not an error. The name `main-long` must not match the packed `main-longer`, so the
  // whole name is compared and not just its start.
  const std::vector<Row> rows = {
      {"refs/heads/main", std::string(id_a)},
      {"refs/heads/upper", "0123456789ABCDEF0123456789ABCDEF01234567"},
      {"refs/heads/symbolic", std::nullopt}, // a symbolic ref never falls back to the packed line
      {"refs/heads/junk", std::nullopt},
      {"refs/heads/empty", std::nullopt},
      {"refs/heads/packed", std::string(id_b)}, // the first exact line
      {"refs/heads/last", std::string(id_a)},   // a final line needs no newline
      {"refs/heads/main-long", std::nullopt},
      {"refs/heads/missing/deeper", std::nullopt},
      {"refs/heads/main/deeper", std::nullopt}, // a folder part that is a file reads as absent
  };
  const auto at = folder();
  for (const auto& row : rows) {
    // The answer has two layers: the outer one tells whether reading worked, the inner one whether
    // the ref holds an id. A missing ref is therefore a success with nothing in it.
    const auto found = reference(at, row.name);
    ASSERT_TRUE(found) << row.name << ": " << found.error().message();
    EXPECT_EQ(*found, row.id) << row.name;
  }
  // A ref name needs `refs/` in front, something after it, and no empty part. Each of these three
  // breaks one of those rules, and the refusal has its own kind, unlike a ref that is merely
  // absent.
  for (std::string_view bad : {"refs", "heads/main", "refs/heads//x"})
    EXPECT_EQ(reference(at, bad).error().kind(), CodeError::Kind::NotGitName) << bad;
}

TEST_F(GitFolder, APackedLineNotUtf8IsAnError) {
  // The bad byte sits on a line before the wanted one and in another ref's name. The lookup still
  // fails, so a damaged file is reported as a whole and its bad line is not skipped.
  write(git / "packed-refs",
        std::string(id_b) + " refs/heads/\xff\n" + std::string(id_a) + " refs/heads/packed\n");
  const auto found = reference(folder(), "refs/heads/packed");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "`read packed-refs` failed: stream did not contain valid UTF-8");
}

TEST_F(GitFolder, HeadNamesABranchOrACommit) {
  const auto at = folder();
  struct Row {
    std::string content;
    std::string ref_file; // written to refs/heads/topic when not empty
    std::expected<Head, std::string> head;
  };
  // A branch with no ref file yet still counts, with its name and no id. A bare id gives the name
  // `HEAD` with that id. A ref outside `refs/heads/`, or `refs/heads` with no branch after it, is
  // refused as having no branch, while text that is neither form is a failed read.
  const std::vector<Row> rows = {
      {"ref: refs/heads/topic\n", "", Head{"refs/heads/topic", std::nullopt}},
      {"ref: refs/heads/topic\n", std::string(id_a) + "\n",
       Head{"refs/heads/topic", std::string(id_a)}},
      {std::string(id_b) + "\n", "", Head{"HEAD", std::string(id_b)}},
      {"ref: refs/tags/v1\n", "",
       std::unexpected("the tree has no branch to push: check one out first")},
      {"ref: refs/heads\n", "",
       std::unexpected("the tree has no branch to push: check one out first")},
      {"nonsense\n", "", std::unexpected("`read HEAD` failed: HEAD names no branch and no commit")},
  };
  for (const auto& row : rows) {
    write(git / "HEAD", row.content);
    // The ref file of an earlier row must go first, or a later row naming the same branch would
    // find an id it does not expect. Removing a file that is not there is no error.
    fs::remove(git / "refs/heads/topic");
    if (!row.ref_file.empty())
      write(git / "refs/heads/topic", row.ref_file);
    const auto got = head(at, "HEAD");
    // The wanted result is itself an expected value: it holds either the head to compare or the
    // sentence of the refusal.
    if (row.head) {
      ASSERT_TRUE(got) << row.content << got.error().message();
      EXPECT_EQ(*got, *row.head) << row.content;
    } else {
      ASSERT_FALSE(got) << row.content;
      EXPECT_EQ(got.error().message(), row.head.error()) << row.content;
    }
  }
  fs::remove(git / "HEAD");
  EXPECT_TRUE(head(at, "HEAD").error().message().starts_with("`read HEAD` failed: "));
}

TEST_F(GitFolder, WritersLandThroughTheirLocks) {
  const auto at = folder();
  // The folder `refs/remotes/origin` does not exist yet, so the writer has to make the missing
  // folders, and it ends the id with a newline.
  ASSERT_TRUE(track(at, "refs/remotes/origin/topic", id_a));
  EXPECT_EQ(owner::read_path(git / "refs/remotes/origin/topic", 100).value(),
            std::string(id_a) + "\n");
  // HEAD is refused by name, so this writer cannot be used to move it.
  EXPECT_EQ(track(at, "HEAD", id_a).error().kind(), CodeError::Kind::NotGitName);
  // A lock another writer holds refuses the write and stays.
  write(git / "refs/heads/main.lock", "");
  const auto refused = written(at, "refs/heads/main", "x\n");
  ASSERT_FALSE(refused);
  // The first 28 characters reach just to `fail`, so the reason that follows is left out of the
  // comparison.
  EXPECT_EQ(refused.error().message().substr(0, 28), "`write refs/heads/main` fail");
  EXPECT_TRUE(fs::exists(git / "refs/heads/main.lock"));
  EXPECT_FALSE(fs::exists(git / "refs/heads/main"));
  // A missing file holds nothing; copying one whose folder is missing writes nothing.
  auto lock = locked(at, "info/exclude");
  ASSERT_TRUE(lock);
  EXPECT_EQ(held(*lock, "info/exclude").value(), std::nullopt);
  // Taking the lock above made the `info` folder, which the fixture lacks. It is removed again so
  // that the copy meets a missing folder and not just a missing file.
  fs::remove_all(git / "info");
  // An absent source is a success that answers false, which callers must tell apart from an error.
  EXPECT_EQ(copied(at, "info/exclude", scratch / "exclude").value(), false);
  EXPECT_FALSE(fs::exists(scratch / "exclude"));
}

TEST_F(GitFolder, TheWalkRefusesLinksWhereGitReads) {
  fs::create_directories(scratch / "elsewhere");
  fs::create_directories(git / "hooks");
  fs::create_symlink(scratch / "elsewhere", git / "hooks" / "pre-commit");
  ASSERT_TRUE(vetted(folder())); // hooks are never walked
  // The real folder has to make way before a link can take its name.
  fs::remove_all(git / "refs" / "heads");
  fs::create_directory_symlink(scratch / "elsewhere", git / "refs" / "heads");
  EXPECT_EQ(vetted(folder()).error().message(),
            "the repository's git folder reaches refs/heads through a link, so Corvane never "
            "reads through it");
  // This removes the link itself and leaves the folder it points to.
  fs::remove(git / "refs" / "heads");
  fs::path deep = git / "refs";
  std::string relative = "refs";
  // With `refs` on top, 32 folders named `d` make a chain of 33, one past the limit. `relative`
  // grows in step with `deep`, because the message names the folder that goes too far.
  for (int level = 0; level < 32; ++level) {
    deep /= "d";
    relative += "/d";
  }
  fs::create_directories(deep);
  write(deep.parent_path() / "file", "x"); // a file at the deepest level is still reported
  EXPECT_EQ(vetted(folder()).error().message(),
            fmt::format("`read {}` failed: folders nest past 32 levels", relative));
}

class Repository : public ::testing::Test {
protected:
  GitHome home;
  Scratch scratch;
  fs::path repo = scratch / "repo";
  fs::path git = repo / ".git";
  void SetUp() override {
    made_repository(repo);
    // Repacking moves the first commits' objects into a pack and drops the loose copies. The
    // commit made after it leaves loose objects, so the tests meet both kinds in one repository.
    git_(repo, "repack -q -a -d");
    write(repo / "more", "more\n");
    git_(repo, "add more");
    git_(repo, "commit -q -m more");
  }
  static void git_(const fs::path& at, const std::string& args) {
    (void)testing::run_git(at, args);
  }
  unix::Folder folder() const { return pinned_at(git); }
  std::string head_id() const {
    // Git ends the id with a newline, which has to go because callers cut the id into a folder and
    // a file name.
    return std::string(text::trimmed(testing::run_git(repo, "rev-parse HEAD")));
  }
};

TEST_F(Repository, ASnapshotLinksObjectsAndNothingElse) {
  const fs::path pad = scratch / "pad";
  fs::create_directory(pad);
  ASSERT_TRUE(snapshot(folder(), pad));
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(pad)) {
    const std::string relative = fs::relative(entry.path(), pad).string();
    found.push_back(relative);
    // Every entry must fit one of the two accepted shapes, so a stray config, ref or
    // `objects/info` in the copy fails the test.
    if (entry.is_regular_file()) {
      EXPECT_TRUE(is_object_file(relative)) << relative;
      struct stat ours {
      }, theirs{};
      ASSERT_EQ(::stat(entry.path().c_str(), &ours), 0);
      ASSERT_EQ(::stat((git / relative).c_str(), &theirs), 0);
      // Equal inode numbers within one scratch file system mean both names are the same file, a
      // hard link and not a copy.
      EXPECT_EQ(ours.st_ino, theirs.st_ino) << relative;
    } else {
      EXPECT_TRUE(is_object_folder(relative)) << relative;
    }
  }
  // Without this check the loop above would also pass on an empty destination.
  EXPECT_NE(std::find(found.begin(), found.end(), "objects/pack"), found.end());
  // A destination that holds objects already is refused at the first folder.
  EXPECT_TRUE(snapshot(folder(), pad).error().message().starts_with("`read objects` failed: "));
  // A repository borrowing objects is refused before anything is linked.
  write(git / "objects/info/alternates", "/elsewhere/objects\n");
  // A second, empty destination is needed, or the refusal could come from the objects already in
  // `pad` and not from the borrowing.
  const fs::path other = scratch / "other";
  fs::create_directory(other);
  EXPECT_EQ(snapshot(folder(), other).error().kind(), CodeError::Kind::Borrowed);
}

TEST_F(Repository, LandedObjectsAddOnlyWhatIsMissing) {
  const fs::path source = scratch / "source";
  const std::string present = head_id();
  const std::string fresh = std::string(id_b);
  // This file carries the id of the current commit but other content, so an overwrite of the
  // existing object would show in its bytes.
  write(source / "objects" / present.substr(0, 2) / present.substr(2), "different bytes");
  write(source / "objects" / fresh.substr(0, 2) / fresh.substr(2), "new object");
  write(source / "objects" / "pack" / "pack-x.pack", "never copied");
  const fs::path existing = git / "objects" / present.substr(0, 2) / present.substr(2);
  // The commit has a file of its own only while it is loose. If it were packed there would be
  // nothing to compare, so the later check depends on this.
  const bool loose_before = fs::exists(existing);
  ASSERT_TRUE(landed_objects(source, folder()));
  if (loose_before) {
    EXPECT_NE(owner::read_path(existing, 1 << 20).value(), "different bytes");
  }
  const fs::path landed = git / "objects" / fresh.substr(0, 2) / fresh.substr(2);
  EXPECT_EQ(owner::read_path(landed, 100).value(), "new object");
  // The landed file is readable by everyone and writable by no one, mode 0444, as git keeps its
  // own loose objects.
  EXPECT_EQ(fs::status(landed).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(git / "objects/pack/pack-x.pack"));
}

TEST_F(Repository, ALandingRefusesWhatMovedAndLeavesNoLockOfItsOwn) {
  const std::string now = head_id();
  const std::string fresh = std::string(id_b);
  const fs::path source = scratch / "source";
  write(source / "objects" / fresh.substr(0, 2) / fresh.substr(2), "new object");
  const fs::path object = git / "objects" / fresh.substr(0, 2) / fresh.substr(2);
  // The index is kept as it was, so each refused row can prove that it was not replaced.
  const std::string index_before = owner::read_path(git / "index", 1 << 20).value();
  struct Row {
    std::string name;
    std::string ref;
    std::optional<std::string> old;
    std::string head_file; // written over HEAD when not empty
    bool ref_locked = false;
    std::string message;
  };
  const std::string changed = "the repository changed after the ask, so nothing was pushed";
  // `old` is the value the caller believes the ref holds, and no value means the ref should not
  // exist. The first three rows break that belief: the ref is gone, is there unexpectedly, or
  // holds another id. The fourth keeps it but points HEAD at another branch.
  const std::vector<Row> rows = {
      {"expected, missing", "refs/heads/gone", now, "", false, changed},
      {"unexpected, present", "refs/heads/main", std::nullopt, "", false, changed},
      {"another value", "refs/heads/main", std::string(id_a), "", false, changed},
      {"HEAD elsewhere", "refs/heads/main", now, "ref: refs/heads/other\n", false, changed},
      {"ref held by git", "refs/heads/main", now, "", true, ""},
  };
  for (const auto& row : rows) {
    if (!row.head_file.empty())
      write(git / "HEAD", row.head_file);
    if (row.ref_locked)
      write(git / "refs/heads/main.lock", "");
    // The index lock is taken again for each row because `committed` takes it over. This succeeds
    // only if the row before left no `index.lock` behind.
    auto second = locked(folder(), "index");
    ASSERT_TRUE(second) << row.name;
    const auto landed = committed(source, folder(), std::move(*second),
                                  Landing{"HEAD", "index", "new index", row.ref, fresh, row.old});
    ASSERT_FALSE(landed) << row.name;
    if (!row.message.empty())
      EXPECT_EQ(landed.error().message(), row.message) << row.name;
    else
      EXPECT_TRUE(landed.error().message().starts_with("`write refs/heads/main` failed: "))
          << landed.error().message();
    // HEAD is put back before `head_id` runs, since git would otherwise try to resolve the branch
    // `other`, which does not exist.
    write(git / "HEAD", "ref: refs/heads/main\n");
    EXPECT_FALSE(fs::exists(object)) << row.name; // refused before any object landed
    EXPECT_EQ(owner::read_path(git / "index", 1 << 20).value(), index_before) << row.name;
    EXPECT_EQ(head_id(), now) << row.name;
    const auto locks = locks_under(git);
    // The lock placed by hand must be the only one left: the landing drops its own and keeps its
    // hands off the other. It is then removed so that later git commands and the final landing can
    // lock the ref.
    if (row.ref_locked) {
      ASSERT_EQ(locks.size(), 1u) << row.name;
      fs::remove(locks.front());
    } else {
      EXPECT_TRUE(locks.empty()) << row.name;
    }
  }
  // A ref that lives only in packed-refs is compared there and gets a loose file.
  git_(repo, "pack-refs --all");
  // The loose file has to be gone, or the comparison would read it and never reach `packed-refs`.
  ASSERT_FALSE(fs::exists(git / "refs/heads/main"));
  auto second = locked(folder(), "index");
  ASSERT_TRUE(second);
  ASSERT_TRUE(committed(source, folder(), std::move(*second),
                        Landing{"HEAD", "index", "new index", "refs/heads/main", fresh, now}));
  // The packed line may keep the former id, because the loose file is read first and wins.
  EXPECT_EQ(owner::read_path(git / "refs/heads/main", 100).value(), fresh + "\n");
  EXPECT_EQ(owner::read_path(git / "index", 100).value(), "new index");
  EXPECT_TRUE(fs::exists(object));
  EXPECT_TRUE(locks_under(git).empty());
}

} // namespace
} // namespace corvane::code::store
