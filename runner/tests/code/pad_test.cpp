// The pad's commit over real repositories: each row changes a repository and its twin alike,
// the twin commits with `git add -A && git commit`, and the pad's commit must give the same
// tree, a clean status, a sound repository and no pad left behind.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code/pad.hpp"
#include "code/repository.hpp"
#include "repo.hpp"
#include "text/text.hpp"

namespace corvane::code::pad {
namespace {

using namespace testing;
using corvane::testing::Scratch;

// A subject, a blank line and a body: git joins its two -m arguments in expect_as_git into this
// same shape.
constexpr std::string_view message = "Pad commit\n\nWith a body.";

// The shell run inside the folder.
std::string in(const fs::path& folder, const std::string& commands) {
  // The && keeps the commands from running when cd fails; otherwise they would change whichever
  // folder the test was started from.
  return sh("cd " + word(folder.string()) + " && " + commands);
}

// Holds one seeded repository under root for each test. Later members are initialised from earlier
// ones, so scratch has to be declared before root, and root before repo and twin.
class Commits : public ::testing::Test {
protected:
  GitHome home;
  Scratch scratch;
  fs::path root = scratch / "root";
  fs::path repo = root / "repo";
  // A sibling of repo, so a relative path such as ../stamp or ../outside leads to the same place
  // from either copy.
  fs::path twin = root / "twin";
  // Lies outside root, the one folder that committed_in admits repositories from. The fixture
  // doesn't create it.
  fs::path pushes = scratch / "home" / "pushes";

  // Leaves a clean tree with a case of each kind for the rows to alter: a plain file, an
  // executable, a link, a subfolder, and a tracked file that an ignore rule matches. A row test
  // also calls this by hand to start over, so it expects repo to be gone.
  void SetUp() override {
    made_repository(repo);
    write(repo / "script.sh", "#!/bin/sh\necho hi\n");
    // Must come before the commit, so that the index records the file as executable and the "mode"
    // row has a bit to take away.
    fs::permissions(repo / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
    write(repo / ".gitignore", "build/\n*.log\n");
    write(repo / "kept.log", "tracked though ignored\n");
    write(repo / "sub" / "a.txt", "a\n");
    fs::create_symlink("README", repo / "readme-link");
    // kept.log matches *.log, so `git add -A` passes it over and only the forced add gets it
    // tracked.
    in(repo, "git add -A && git add -f kept.log && git commit -q -m 'Second'");
  }

  // Takes the two steps in order: the folder is admitted against root, then committed. An error
  // from either comes back the same way, so a refusal test need not know which step refused.
  std::expected<Committed, CodeError> committed_in(const fs::path& folder) {
    auto admitted = repository::admitted(folder, rooted_at({root}));
    if (!admitted)
      return std::unexpected(std::move(admitted.error()));
    return commit(pushes, *admitted, message);
  }

  // Each line carries mode, type, object id and path, so equal listings mean equal contents, modes
  // and names. Commit ids are left out of the comparison because they also depend on the time of
  // the commit.
  static std::string listing(const fs::path& at) { return run_git(at, "ls-tree -r HEAD"); }

  // Makes the change in the repository, copies it to a twin that commits with git, commits
  // the repository through the pad and expects the two alike.
  void expect_as_git(const std::string& change, const std::string& twin_add = "git add -A") {
    // The change runs before the copy, so both sides start from the same files, index and HEAD,
    // and only the way of committing differs.
    in(repo, change);
    // With twin still there, cp would put the copy inside it, as twin/repo.
    fs::remove_all(twin);
    in(root, "cp -a repo twin");
    in(twin, twin_add + " && git commit -q -m 'Pad commit' -m 'With a body.'");
    const auto made = committed_in(repo);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->subject, "Pad commit");
    // A prefix is enough, so the head may be given as a short or a full id.
    EXPECT_TRUE(text::trimmed(run_git(repo, "rev-parse HEAD")).starts_with(made->head));
    EXPECT_EQ(listing(repo), listing(twin));
    // Compared with the twin and not with empty output, since a row may rightly leave something
    // untracked: the nested repository stays so on both sides.
    EXPECT_EQ(run_git(repo, "status --porcelain"), run_git(twin, "status --porcelain"));
    EXPECT_EQ(run_git(repo, "log -1 --format=%s HEAD"), run_git(twin, "log -1 --format=%s HEAD"));
    EXPECT_NO_THROW(run_git(repo, "fsck --no-dangling"));
    EXPECT_EQ(pads_left(pushes), 0u);
  }
};

TEST(Pads, AreFreshPrivateFoldersOfARealPushesFolder) {
  Scratch scratch;
  const fs::path pushes = scratch / "home" / "pushes";
  {
    // Both pads are alive at once, so their names have to differ while neither has been removed.
    auto one = Pad::made(pushes);
    auto two = Pad::made(pushes);
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->folder(), two->folder());
    EXPECT_EQ(one->folder().parent_path(), pushes);
    // The mask keeps the read, write and execute bits of owner, group and others; the result must
    // be 0700.
    EXPECT_EQ(fs::status(pushes).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(one->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Gives the pad some content, so that its removal has to cope with a folder that isn't empty.
    write(one->folder() / "objects" / "x", "x");
  }
  // The scope above has ended both pads: their folders are gone, while the pushes folder itself
  // remains.
  EXPECT_TRUE(fs::is_empty(pushes));
  // What a killed runner left is swept; a pushes folder that is a link is refused and left.
  write(pushes / "left" / "objects" / "pack" / "p", "p");
  swept(pushes);
  EXPECT_TRUE(fs::is_empty(pushes));
  const fs::path elsewhere = scratch / "elsewhere";
  write(elsewhere / "keep", "k");
  fs::remove(pushes);
  fs::create_directory_symlink(elsewhere, pushes);
  const auto refused = Pad::made(pushes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), pushes.string() + " is not a plain folder of the runner");
  // Sweeping must not follow the link, or it would empty the folder the link points to.
  swept(pushes);
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(Commits, TheCommitHoldsWhatGitAddAllGives) {
  struct Row {
    std::string name;
    std::string prepare; // run and committed by git before the change
    std::string change;
    // A row replaces this when plain `git add -A` would give another tree: for the nested
    // repository git would record a link to its commit, so the twin excludes that path.
    std::string twin_add = "git add -A";
  };
  // Source of the submodule. It lies outside repo, so the loop has to remove it separately.
  const std::string lib = (scratch / "lib").string();
  // In the last row both texts are 5 bytes with the newline. The stamp carries the first write's
  // time back onto the file and onto the index, so neither size nor modification time shows the
  // change.
  const std::vector<Row> rows = {
      {"add", "", "echo new > new.txt && mkdir -p deep/er && echo x > deep/er/y"},
      {"change", "", "echo changed >> README"},
      {"delete", "", "rm script.sh sub/a.txt"},
      {"mode", "", "chmod +x README && chmod -x script.sh"},
      {"link", "", "ln -s ../outside out-link && rm readme-link && ln -s sub/a.txt readme-link"},
      {"ignored", "", "mkdir -p build && echo o > build/out.o && echo l > x.log && echo n > n.txt"},
      {"tracked but ignored", "", "echo more >> kept.log"},
      {"sibling ignore file", "",
       "printf 'secret.txt\\n' > sub/.gitignore && echo s > sub/secret.txt && echo b > sub/b.txt"},
      {"detached HEAD", "", "git checkout -q --detach && echo d >> README"},
      {"unborn branch", "", "git checkout -q --orphan fresh && echo u >> README"},
      {"packed ref only", "", "git pack-refs --all && echo p >> README"},
      {"submodule",
       "git init -q " + word(lib) + " && echo l > " + word(lib + "/f") + " && git -C " + word(lib) +
           " add f && git -C " + word(lib) +
           " commit -q -m lib && git -c protocol.file.allow=always submodule add -q " + word(lib) +
           " lib",
       "echo s >> README"},
      {"sparse checkout", "",
       "git sparse-checkout set --no-cone /README /.gitignore && echo sp >> README"},
      {"assumed unchanged", "",
       "git update-index --assume-unchanged README sub/a.txt && echo au >> README && "
       "rm sub/a.txt && echo n > n.txt"},
      {"nested repository", "",
       "git init -q nested && echo n > nested/f && git -C nested add f && git -C nested commit -q "
       "-m n && echo top > top.txt",
       "git add -A -- . ':!nested'"},
      {"fifo", "", "mkfifo pipe && echo f > f.txt"},
      // The index was written in the moment the file last changed: a change within that moment
      // leaves the file's status as the index holds it, so the file is read again.
      {"changed as its index was written", "echo aaaa > racy.txt",
       "touch -r racy.txt ../stamp && echo bbbb > racy.txt && touch -r ../stamp racy.txt && "
       "touch -r ../stamp .git/index"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(repo);
    fs::remove_all(twin);
    fs::remove_all(scratch / "lib");
    // The framework has already run this once before the test body; each row runs it again on the
    // emptied place, so no row sees another's changes.
    SetUp();
    if (!row.prepare.empty())
      in(repo, row.prepare + " && git add -A && git commit -q -m prepared");
    // Read after the prepared commit, which moves main itself, and before the change.
    const std::string main_before = run_git(repo, "rev-parse main");
    expect_as_git(row.change, row.twin_add);
    // On a detached HEAD the commit moves HEAD alone, so main must still name the commit it had.
    if (row.name == "detached HEAD") {
      EXPECT_EQ(run_git(repo, "rev-parse main"), main_before);
    }
  }
}

// A file the commit leaves as it was is not touched either: git's record of its status stays
// good, and the next status reads none of them again.
TEST_F(Commits, WhatTheCommitLeavesKeepsItsStatus) {
  // The old date puts the files well before the index is written, and the add stores their new
  // status in it.
  in(repo, "touch -d 2020-01-01 README sub/a.txt script.sh && git add -A");
  // %z is the time of the last status change. A rewrite, a chmod or a reset modification time all
  // move it, so a file rewritten and then given its old date would still show.
  const auto changed_at = [this] { return in(repo, "stat -c %z README sub/a.txt script.sh"); };
  const std::string before = changed_at();
  write(repo / "new.txt", "n\n");
  const auto made = committed_in(repo);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(changed_at(), before);
  EXPECT_EQ(run_git(repo, "status --porcelain"), "");
  EXPECT_EQ(run_git(repo, "cat-file -p HEAD:new.txt"), "n\n");
}

// Settings git takes for this repository alone: a conditional include of the user's own
// config (excludes and line ends) and the git folder's attributes.
TEST_F(Commits, TheRepositorysOwnSettingsJudgeIgnoresAndLineEnds) {
  write(home.path() / "excludes", "*.secret\n");
  // With autocrlf set to input, CRLF becomes LF on the way into the repository and nothing is
  // converted on the way out.
  write(home.path() / "here.inc", "[core]\n\texcludesFile = " + (home.path() / "excludes").string() +
                                      "\n\tautocrlf = input\n");
  // Appended, so the settings already in the file stay. The trailing slash makes the condition
  // match everything below root, thus repo and twin alike, and the relative path is looked up
  // beside .gitconfig.
  std::ofstream(home.path() / ".gitconfig", std::ios::app)
      << "[includeIf \"gitdir:" << root.string() << "/\"]\n\tpath = here.inc\n";
  // Lies inside .git, so the copy carries it to the twin. It exempts *.bin from conversion:
  // raw.bin keeps its CR while crlf.txt shrinks from 6 bytes to 4.
  write(repo / ".git" / "info" / "attributes", "*.bin -text\n");
  expect_as_git("echo s > a.secret && printf 'x\\r\\ny\\r\\n' > crlf.txt && "
                "printf 'p\\r\\n' > raw.bin");
  EXPECT_EQ(run_git(repo, "ls-files a.secret"), "");
  EXPECT_EQ(run_git(repo, "cat-file -p HEAD:crlf.txt"), "x\ny\n");
  EXPECT_EQ(run_git(repo, "cat-file -p HEAD:raw.bin"), "p\r\n");
}

// An ignore file is read as rules: one that is a pipe, or a link to one, would hold the commit
// for good. Neither is read; a tracked one stays as the index holds it.
TEST_F(Commits, AnIgnoreFileThatIsNoPlainFileIsNeverRead) {
  const std::string kept = run_git(repo, "rev-parse HEAD:.gitignore");
  in(repo, "mkfifo ../pipe && rm .gitignore && ln -s ../pipe .gitignore && mkfifo sub/.gitignore "
           "&& echo x > sub/x.txt");
  // Opening a pipe to read waits until someone opens it to write, which nobody does here. The
  // commit runs on another thread so that the test can give up on it.
  auto done = std::async(std::launch::async, [this] { return committed_in(repo); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the commit waits on a pipe";
    // A plain return would hang as well, because the future of std::async waits for its thread
    // when destroyed. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  const auto made = done.get();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(run_git(repo, "rev-parse HEAD:.gitignore"), kept);
  EXPECT_EQ(run_git(repo, "cat-file -p HEAD:sub/x.txt"), "x\n");
  // The pipe at sub/.gitignore is not in the tree, yet the new file beside it is.
  EXPECT_EQ(run_git(repo, "ls-tree --name-only HEAD sub/"), "sub/a.txt\nsub/x.txt\n");
  EXPECT_EQ(pads_left(pushes), 0u);
}

TEST_F(Commits, ALinkedTreeCommitsOnItsOwnBranch) {
  // The path is relative to repo, so the tree lands in root/wt, below the folder that committed_in
  // admits.
  in(repo, "git worktree add -q ../wt -b topic");
  const fs::path wt = root / "wt";
  write(wt / "README", "in the tree\n");
  const std::string main_before = run_git(repo, "rev-parse main");
  const auto made = committed_in(wt);
  ASSERT_TRUE(made) << made.error().message();
  // The two trees have an index each, so both are asked: the commit must bring the linked one up
  // to date and leave the main one clean.
  EXPECT_EQ(run_git(wt, "status --porcelain"), "");
  EXPECT_EQ(run_git(repo, "status --porcelain"), "");
  EXPECT_EQ(run_git(repo, "rev-parse main"), main_before);
  EXPECT_EQ(run_git(repo, "show topic:README"), "in the tree\n");
}

TEST_F(Commits, RefusalsLeaveTheRepositoryAsItWas) {
  // Gives every row something to commit, so that a refusal comes from what the row arranges and
  // not from an unchanged tree.
  write(repo / "README", "changed\n");
  // Path, size and mode of each file under .git, then HEAD and the bytes of the index, since an
  // index rewritten at the same size would not show in the listing. The sort is needed because
  // find promises no order.
  const auto state = [this] {
    return in(repo, "find .git -type f -printf '%P %s %m\\n' | sort && git rev-parse HEAD") +
           owner::read_path(repo / ".git" / "index", 1 << 20).value();
  };
  struct Row {
    std::string name;
    std::function<void()> arrange;
    // When empty, only the kind of the error is checked, not its wording.
    std::string message;
    std::function<void()> undo;
  };
  const fs::path deep_root = repo / "d";
  const std::vector<Row> rows = {
      {"git holds the index", [&] { write(repo / ".git" / "index.lock", ""); },
       "`write index` failed: File exists (os error 17)",
       [&] { fs::remove(repo / ".git" / "index.lock"); }},
      {"a merge stands",
       [&] { write(repo / ".git" / "MERGE_HEAD", run_git(repo, "rev-parse HEAD")); },
       "`libgit2 commit` failed: the tree is in the middle of a merge: finish it in git first",
       [&] { fs::remove(repo / ".git" / "MERGE_HEAD"); }},
      {"a cherry-pick stands",
       [&] { write(repo / ".git" / "CHERRY_PICK_HEAD", run_git(repo, "rev-parse HEAD")); },
       "`libgit2 commit` failed: the tree is in the middle of a cherry-pick: finish it in git "
       "first",
       [&] { fs::remove(repo / ".git" / "CHERRY_PICK_HEAD"); }},
      {"a revert stands",
       [&] { write(repo / ".git" / "REVERT_HEAD", run_git(repo, "rev-parse HEAD")); },
       "`libgit2 commit` failed: the tree is in the middle of a revert: finish it in git first",
       [&] { fs::remove(repo / ".git" / "REVERT_HEAD"); }},
      {"no identity anywhere",
       [&] { write(home.path() / ".gitconfig", "[init]\n\tdefaultBranch = main\n"); }, "",
       [&] {
         // Puts an identity back, which the commit at the end of the test needs.
         write(home.path() / ".gitconfig", "[user]\n\tname = Ada\n\temail = ada@example.com\n");
       }},
      {"folders nest past 64 levels",
       [&] {
         fs::path deep = deep_root;
         // deep_root is the first level and the loop adds 64 more, so the file lies 65 folders
         // down, one past the limit.
         for (int level = 1; level < 65; ++level)
           deep /= "d";
         write(deep / "f", "x");
       },
       "", [&] { fs::remove_all(deep_root); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Taken after arrange, so a file the row planted, such as index.lock, counts as part of the
    // state and must survive the refusal.
    const std::string before = state();
    const auto made = committed_in(repo);
    ASSERT_FALSE(made);
    if (!row.message.empty())
      EXPECT_EQ(made.error().message(), row.message);
    else
      EXPECT_EQ(made.error().kind(), CodeError::Kind::Failed) << made.error().message();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(pads_left(pushes), 0u);
    row.undo();
  }
  // 64 levels below the tree are still read.
  fs::path deep = deep_root;
  // One turn fewer than in the refused row: 1 + 63 gives 64 levels, the deepest that is accepted.
  for (int level = 1; level < 64; ++level)
    deep /= "d";
  write(deep / "f", "x");
  const auto made = committed_in(repo);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(run_git(repo, "status --porcelain"), "");
}

TEST_F(Commits, TheAuthorIsTheOneGitWouldTakeForTheRepository) {
  write(home.path() / "work.inc", "[user]\n\temail = work@example.com\n");
  // Later settings win in git, so the include goes at the end of the file, where its email
  // overrides the one set before. The name is not in work.inc and stays as it was.
  std::ofstream(home.path() / ".gitconfig", std::ios::app)
      << "[includeIf \"gitdir:" << repo.string() << "/\"]\n\tpath = work.inc\n";
  write(repo / "README", "changed\n");
  ASSERT_TRUE(committed_in(repo));
  ::unsetenv("GIT_AUTHOR_EMAIL");
  // The first check reads the author stored in the commit, the second what git itself resolves for
  // this repository; both must give the included email.
  EXPECT_EQ(run_git(repo, "log -1 --format=%ae"), "work@example.com\n");
  EXPECT_EQ(run_git(repo, "config user.email"), "work@example.com\n");
}

} // namespace
} // namespace corvane::code::pad
