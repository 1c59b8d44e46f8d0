// Admission, the work-tree listing and the worktree records over real git repositories, each
// compared with what git itself says of the same repository.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "code/admission.hpp"
#include "code/repository.hpp"
#include "code/tree.hpp"
#include "code/worktree.hpp"
#include "repo.hpp"

namespace corvane::code {
namespace {

using namespace testing;
using corvane::testing::Scratch;

// (path, branch) of each work tree `git worktree list --porcelain` names, prunable ones left out.
std::vector<std::pair<fs::path, std::optional<std::string>>> listed_by_git(const fs::path& repo) {
  // Each record of the porcelain output opens with a "worktree " line and its other facts follow,
  // so a tree is held in current until the next record begins. A detached tree has no branch line
  // and keeps an empty branch.
  std::vector<std::pair<fs::path, std::optional<std::string>>> out;
  std::istringstream lines(run_git(repo, "worktree list --porcelain"));
  std::string line;
  bool prunable = false;
  std::optional<std::pair<fs::path, std::optional<std::string>>> current;
  // Whether a tree is prunable is known only after its first line, so it is kept or dropped when
  // its record ends, and the flag is cleared for the next.
  auto flush = [&] {
    if (current && !prunable)
      out.push_back(*current);
    current.reset();
    prunable = false;
  };
  while (std::getline(lines, line)) {
    if (line.starts_with("worktree ")) {
      flush();
      // The offsets are the lengths of the prefixes: 9 for "worktree " and 18 for "branch
      // refs/heads/".
      current.emplace(fs::path(line.substr(9)), std::nullopt);
    } else if (line.starts_with("branch refs/heads/") && current) {
      current->second = line.substr(18);
    } else if (line.starts_with("prunable")) {
      prunable = true;
    }
  }
  // No further record follows the last one to push it out.
  flush();
  return out;
}

std::vector<std::pair<fs::path, std::optional<std::string>>>
as_listed(const std::vector<tree::Tree>& trees) {
  // Brings the listing to the same pairs listed_by_git gives, so the two can be compared directly.
  std::vector<std::pair<fs::path, std::optional<std::string>>> out;
  for (const auto& tree : trees)
    out.emplace_back(tree.path, tree.branch);
  return out;
}

// The same trees whatever order each lister keeps: git sorts linked worktrees by path, libgit2
// gives them in the order its folder yields them.
template <class List> List sorted(List list) {
  // The list is taken by value, so the caller's order is untouched. Pairs sort by path, then by
  // branch.
  std::sort(list.begin(), list.end());
  return list;
}

class Repositories : public ::testing::Test {
protected:
  // Set up before SetUp makes the repository, so git and libgit2 both see the scratch HOME.
  GitHome home;
  Scratch scratch;
  fs::path root = scratch / "root";
  fs::path repo = root / "repo";
  void SetUp() override { made_repository(repo); }
};

TEST_F(Repositories, AdmissionTellsEachShapeOfRepository) {
  fs::create_directories(repo / "src/deep");
  run_git(repo, "worktree add -q " + word((repo / ".corvane/worktrees/w").string()) + " -b w");
  made_repository(root / "borrowing");
  // An alternates file names another objects folder that git also reads from, so this repository
  // borrows the first one's objects.
  write(root / "borrowing/.git/objects/info/alternates", (repo / ".git/objects").string() + "\n");
  made_repository(root / "linked-refs");
  // Git still works through the link, but the branches now lie outside the repository's own git
  // folder.
  fs::rename(root / "linked-refs/.git/refs/heads", scratch / "heads");
  fs::create_directory_symlink(scratch / "heads", root / "linked-refs/.git/refs/heads");
  made_repository(root / "nested");
  // refs is the first level and each d one more, so the 32nd d is the 33rd folder below .git, one
  // past the limit of 32.
  fs::path deep = root / "nested/.git/refs";
  for (int i = 0; i < 32; ++i)
    deep /= "d";
  fs::create_directories(deep);
  fs::create_directories(root / "separate");
  // The work tree gets a .git file that leads to kept.git, outside the root. Its refusal below is
  // the same as for a folder with no repository.
  run_git(root / "separate", "init -q --separate-git-dir " + word((scratch / "kept.git").string()));
  run_git(root, "init -q --bare bare.git");
  // The link lies outside the root and leads into it, to test that a folder is judged by where it
  // really is.
  fs::create_directory_symlink(root, scratch / "root-link");
  const auto grants = rooted_at({root});

  {
    // Asked from a folder inside the tree, admission climbs to the top. For the main tree own_git
    // is empty, as it has no record under worktrees.
    auto main = repository::admitted(repo / "src/deep", grants);
    ASSERT_TRUE(main) << main.error().message();
    EXPECT_EQ(main->work_tree, repo);
    EXPECT_EQ(main->main_tree, repo);
    EXPECT_EQ(main->common_git, repo / ".git");
    EXPECT_EQ(main->own_git, fs::path());
    EXPECT_EQ(main->borrowed, std::nullopt);
    EXPECT_EQ(main->git_folder.is_at(repo / ".git"), true);
    EXPECT_EQ(main->tree_folder.is_at(repo), true);
  }
  {
    auto linked = repository::admitted(repo / ".corvane/worktrees/w", grants);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked->work_tree, repo / ".corvane/worktrees/w");
    EXPECT_EQ(linked->main_tree, repo);
    // A linked tree's own folder is given relative to the common git folder.
    EXPECT_EQ(linked->own_git, fs::path("worktrees/w"));
  }
  {
    auto borrowing = repository::admitted(root / "borrowing", grants);
    ASSERT_TRUE(borrowing) << borrowing.error().message();
    // Borrowing does not refuse the repository: it is admitted, and the file that shows it is
    // named relative to the git folder.
    EXPECT_EQ(borrowing->borrowed, "objects/info/alternates");
  }
  {
    auto through = admitted_folder(scratch / "root-link/repo/src", grants);
    ASSERT_TRUE(through) << through.error().message();
    // The answer is the resolved path under the root, not the path through the link.
    EXPECT_EQ(*through, repo / "src");
  }
  // repository::admitted gives a folder outside every root the same answer as one without a
  // repository, while admitted_folder, in the second table, names the exact reason.
  const struct {
    fs::path folder;
    std::string error;
  } refused[] = {
      {root / "separate", CodeError::no_repository((root / "separate").string()).message()},
      {root / "bare.git", CodeError::no_repository((root / "bare.git").string()).message()},
      {root / "linked-refs",
       "the repository's git folder reaches refs/heads through a link, so Corvane never reads "
       "through it"},
      {root / "nested", "`read " + (deep.lexically_relative(root / "nested/.git")).string() +
                            "` failed: folders nest past 32 levels"},
      {scratch / "elsewhere", CodeError::no_repository((scratch / "elsewhere").string()).message()},
  };
  // Made before the loop, so its refusal cannot come from the folder being missing.
  fs::create_directories(scratch / "elsewhere");
  for (const auto& row : refused) {
    SCOPED_TRACE(row.folder);
    auto got = repository::admitted(row.folder, grants);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.error);
  }
  // README is an absolute path but not a folder, and gets the same answer as the relative path. A
  // bare repository counts as a git folder, both itself and the folders inside it.
  const struct {
    fs::path folder;
    CodeError error;
  } folders[] = {
      {fs::path("root/repo"), CodeError::not_absolute("root/repo")},
      {repo / "README", CodeError::not_absolute((repo / "README").string())},
      {scratch / "elsewhere", CodeError::unrooted((scratch / "elsewhere").string())},
      {repo / ".git/refs", CodeError::in_git_folder((repo / ".git/refs").string())},
      {root / "bare.git/refs", CodeError::in_git_folder((root / "bare.git/refs").string())},
      {root / "bare.git", CodeError::in_git_folder((root / "bare.git").string())},
  };
  for (const auto& row : folders) {
    SCOPED_TRACE(row.folder);
    auto got = admitted_folder(row.folder, grants);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.error.message());
  }
}

TEST_F(Repositories, AMainTreeTheFinderMissesIsNotAdmitted) {
  // Under a root, but deeper than the finder looks.
  made_repository(root / "a/b/deeper");
  // A sound repository under a registered root, so depth alone decides: it lies three levels down,
  // while root/repo at one level is admitted.
  auto got = repository::admitted(root / "a/b/deeper", rooted_at({root}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CodeError::Kind::NoRepository);
}

TEST_F(Repositories, TheListingsSayWhatGitSays) {
  run_git(repo,
          "worktree add -q " + word((repo / ".corvane/worktrees/made").string()) + " -b made");
  run_git(repo, "worktree add -q " + word((root / "beside").string()) + " -b beside");
  run_git(repo, "worktree add -q --detach " + word((root / "detached").string()));
  run_git(repo, "worktree add -q " + word((scratch / "outside").string()) + " -b outside");
  run_git(repo, "worktree add -q " + word((root / "gone").string()) + " -b gone");
  // Deleting the folder by hand leaves git's record of it behind. Git then calls that tree
  // prunable, and neither listing may show it.
  fs::remove_all(root / "gone");
  made_repository(root / "other");
  run_git(root, "init -q --bare bare.git");

  auto of = tree::trees_of(repo);
  ASSERT_TRUE(of) << of.error().message();
  // trees_of keeps the tree outside the root, which tree::trees below leaves out.
  EXPECT_EQ(sorted(as_listed(*of)), sorted(listed_by_git(repo)));
  ASSERT_GE(of->size(), 2u);
  EXPECT_TRUE((*of)[0].main);
  EXPECT_FALSE((*of)[0].made);
  EXPECT_EQ((*of)[0].name, "repo");
  for (std::size_t i = 1; i < of->size(); ++i) {
    SCOPED_TRACE((*of)[i].path);
    EXPECT_FALSE((*of)[i].main);
    // Of these trees only the one under .corvane/worktrees counts as made; the others were added
    // elsewhere.
    EXPECT_EQ((*of)[i].made, (*of)[i].path.filename() == "made");
    EXPECT_EQ((*of)[i].name, (*of)[i].path.filename().string());
  }

  // Nested roots list each tree once; the tree outside every root is left out.
  auto all = tree::trees(rooted_at({root, repo}));
  // The wanted list is put together from git's own answers: this repository's trees without the
  // outside one, then those of other. The bare repository adds none.
  auto wanted = listed_by_git(repo);
  std::erase_if(wanted, [&](const auto& row) { return row.first == scratch / "outside"; });
  const auto other = listed_by_git(root / "other");
  wanted.insert(wanted.end(), other.begin(), other.end());
  EXPECT_EQ(sorted(as_listed(all)), sorted(wanted));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().path, root / "other") << "roots in order, then their repositories in order";
  EXPECT_TRUE(all.front().main);

  // The root holds repositories but is not one itself.
  EXPECT_EQ(tree::trees_of(root).error().kind(), CodeError::Kind::NoRepository);
}

TEST_F(Repositories, AListingHoldsTwoHundredTrees) {
  // With the main tree this makes 202, two past the limit of 200. --no-checkout spares writing the
  // files of each tree.
  for (int i = 0; i < 201; ++i)
    run_git(repo, "worktree add -q --no-checkout --detach " +
                      word((root / ("t" + std::to_string(1000 + i))).string()));
  auto all = tree::trees(rooted_at({root}));
  ASSERT_EQ(all.size(), 200u);
  // The first 200 of the order libgit2 lists them in, each one git lists too.
  const auto by_git = sorted(listed_by_git(repo));
  ASSERT_EQ(by_git.size(), 202u);
  // The main tree comes first, so the limit cuts off linked trees only.
  EXPECT_EQ(all.front().path, repo);
  // binary_search needs by_git in the order sorted gave it.
  for (const auto& listed : as_listed(all))
    EXPECT_TRUE(std::binary_search(by_git.begin(), by_git.end(), listed)) << listed.first;
  auto of = tree::trees_of(repo);
  ASSERT_TRUE(of);
  // The limited listing is the beginning of what trees_of gives, in the same order.
  EXPECT_EQ(as_listed(all), as_listed(decltype(all)(of->begin(), of->begin() + 200)));
}

TEST_F(Repositories, WorktreeRecordsSayWhatGitSays) {
  run_git(repo, "update-ref refs/remotes/origin/main HEAD");
  for (int i = 0; i < 3; ++i) {
    write(repo / ("f" + std::to_string(i)), std::to_string(i));
    run_git(repo, "add -A");
    run_git(repo, "commit -q -m 'main " + std::to_string(i) + "'");
  }
  // update-ref sets the tracking branch without any remote. Main then has one commit that
  // origin/main lacks, "main 2", so it is 1 ahead and 0 behind.
  run_git(repo, "update-ref refs/remotes/origin/main HEAD~1");
  const fs::path linked = repo / ".claude/worktrees/side";
  // Starting from "main 0", the side branch lacks "main 1" and gains its own commit, so it is 1
  // ahead and 1 behind.
  run_git(repo, "worktree add -q " + word(linked.string()) + " -b agent/side HEAD~2");
  write(linked / "side", "x");
  run_git(linked, "add side");
  run_git(linked, "commit -q -m 'Side work'");
  for (int i = 0; i < 40; ++i)
    write(linked / ("changed" + std::to_string(i)), "c");
  write(linked / "tab\there", "t");
  write(linked / "untracked/a/b", "u");
  write(repo / "README", "changed\n");

  auto records = worktree::worktrees(rooted_at({root}));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    SCOPED_TRACE(record.path);
    const fs::path at = record.path;
    // --left-right prints the commits found only in HEAD, then those found only in origin/main:
    // ahead first, behind second.
    const std::string counts = run_git(at, "rev-list --left-right --count HEAD...origin/main");
    std::istringstream split(counts);
    std::uint64_t ahead = 0, behind = 0;
    split >> ahead >> behind;
    EXPECT_EQ(record.ahead, ahead);
    EXPECT_EQ(record.behind, behind);
    // One line of status is one dirty path: -unormal folds an untracked folder into one line,
    // --no-renames lists a rename as two paths, and git escapes the tab in a name.
    const std::string status =
        run_git(at, "status --porcelain -unormal --no-renames --ignore-submodules=all");
    EXPECT_EQ(record.dirty,
              static_cast<std::uint64_t>(std::count(status.begin(), status.end(), '\n')));
    EXPECT_EQ(record.head, run_git(at, "rev-parse HEAD").substr(0, 10));
    // The last character cut off is the newline git prints after the subject.
    EXPECT_EQ(
        record.subject,
        run_git(at, "log -1 --format=%s").substr(0, run_git(at, "log -1 --format=%s").size() - 1));
    EXPECT_EQ(record.committed_at,
              clock::at_unix_seconds(std::stoll(run_git(at, "log -1 --format=%ct"))));
  }
  EXPECT_TRUE(records[0].main);
  EXPECT_FALSE(records[0].agent);
  EXPECT_NE(std::find(records[0].dirty_files.begin(), records[0].dirty_files.end(), "README"),
            records[0].dirty_files.end());
  EXPECT_FALSE(records[1].main);
  EXPECT_TRUE(records[1].agent);
  EXPECT_EQ(records[1].branch, "agent/side");
  EXPECT_EQ(records[1].dirty, 42u) << "40 files, one with a tab, one untracked folder";
  // The count covers all 42 paths, but the list of names stops at 12.
  EXPECT_EQ(records[1].dirty_files.size(), 12u);
  // The file with a tab in its name is counted as dirty yet never listed, in line with
  // worktree::dirty_of refusing such a name.
  for (const auto& path : records[1].dirty_files)
    EXPECT_EQ(path.find('\t'), std::string::npos);
}

TEST(WorktreeCut, CountsUtf16UnitsAndDropsControls) {
  EXPECT_EQ(worktree::cut(std::string(300, 'a'), 200), std::string(200, 'a'));
  std::string emoji;
  // Each of these characters takes two UTF-16 units and four bytes of UTF-8, so a limit of 200
  // units keeps 100 of them, or 400 bytes.
  for (int i = 0; i < 150; ++i)
    emoji += "\U0001F600";
  auto cut = worktree::cut(emoji, 200);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, emoji.substr(0, 100 * 4));
  // Controls and the line separator U+2028 are dropped, not replaced by a space.
  EXPECT_EQ(worktree::cut("a\tb\u2028c", 10), "abc");
  // Text with nothing left after that gives no value rather than an empty one.
  EXPECT_EQ(worktree::cut("\n\t", 10), std::nullopt);
  // A path can be listed only when it is non-empty, valid UTF-8 and free of controls.
  EXPECT_TRUE(worktree::dirty_of("a/b"));
  EXPECT_FALSE(worktree::dirty_of("a\tb"));
  EXPECT_FALSE(worktree::dirty_of(""));
  EXPECT_FALSE(worktree::dirty_of("\xff"));
}

TEST(TreeNames, NameTheLastComponentLossily) {
  EXPECT_EQ(tree::named("/a/b"), "b");
  // The root has no last component, so the whole path serves as its name.
  EXPECT_EQ(tree::named("/"), "/");
  // A byte that is not UTF-8 becomes U+FFFD, the replacement character, so the name is always
  // valid text.
  EXPECT_EQ(tree::named("/a/\xff"), "\xEF\xBF\xBD");
  EXPECT_EQ(tree::made_root("/r"), fs::path("/r/.corvane/worktrees"));
}

} // namespace
} // namespace corvane::code
