// Session trees over real repositories and real boxes of the pinned sandbox runtime: what the
// box may not write, the opening, the making compared with `git worktree add` on a twin, and
// each failed making leaving only what it must.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "code/making.hpp"
#include "code/repository.hpp"
#include "repo.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"
#include "wanting.hpp"

namespace corvane::code::tree {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using corvane::testing::Scratch;

const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

TEST(Unboxed, TakesProtectedNamesAndWhatTheirLinksReach) {
  const std::vector<pad::Entry> entries = {
      {".vscode/settings.json", std::nullopt},
      {"sub/.envrc", std::nullopt},
      {"tools/.config/lefthook.json", std::nullopt},
      {"docs/.CLAUDE/x", std::nullopt},
      {".corvane/x", std::nullopt},
      {".VSCODE/x", std::nullopt},
      {"src/notes.txt", std::nullopt},
      {".vscode/tasks.json", "../ci/tasks.json"},
      {"ci/tasks.json", std::nullopt},
      {".envrc", "/etc/profile"},
      {"a/.vscode", "../../outside"},
      // A link into a link: .idea/x leads to "hop", which leads into "deep".
      {".idea/x", "../hop/file"},
      {"hop", "deep"},
      {"deep/file", std::nullopt},
      {"elsewhere", std::nullopt},
  };
  const auto marked = unboxed(entries);
  const std::set<std::string, std::less<>> expected = {".vscode/settings.json",
                                                       "sub/.envrc",
                                                       "tools/.config/lefthook.json",
                                                       "docs/.CLAUDE/x",
                                                       ".corvane/x",
                                                       ".VSCODE/x",
                                                       ".vscode/tasks.json",
                                                       "ci/tasks.json",
                                                       ".envrc",
                                                       "a/.vscode",
                                                       ".idea/x",
                                                       "hop",
                                                       "deep/file"};
  EXPECT_EQ(marked, expected);
}

// Every entry below the folder, but git's own: its kind, mode bits and content or target.
std::map<std::string, std::string> laid_out(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(folder).string();
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode))
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[relative] = "folder";
    else
      out[relative] = fmt::format("{:o} {}", st.st_mode & 0777,
                                  owner::read_path(it->path(), 1 << 20).value_or("?"));
  }
  return out;
}

class Trees : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(CORVANE_SRT))
      CORVANE_WANTING() << "the sandbox runtime is not installed: run scripts/setup";
    fs::create_directories(scratch_ / "user");
    ::setenv("HOME", (scratch_ / "user").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"})
      ::unsetenv(name);
    write(scratch_ / "user" / ".gitconfig",
          "[init]\n\tdefaultBranch = main\n[user]\n\tname = Ada\n\temail = ada@example.com\n");
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
    auto places = places::Places::resolve();
    ASSERT_TRUE(places);
    places_ = std::move(*places);
    ASSERT_TRUE(home_.ensure());
    auto srt = sandbox::Srt::at(CORVANE_SRT, home_);
    ASSERT_TRUE(srt) << srt.error().message();
    srt_ = std::move(*srt);
    made_repository(repo_);
    write(repo_ / ".vscode" / "settings.json", "{}\n");
    write(repo_ / ".envrc", "export A=1\n");
    write(repo_ / "ci" / "tasks.json", "[]\n");
    fs::create_symlink("../ci/tasks.json", repo_ / ".vscode" / "tasks.json");
    fs::create_symlink("../outside", repo_ / "out");
    write(repo_ / "sub" / "run.sh", "#!/bin/sh\n");
    fs::permissions(repo_ / "sub" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    run_git(repo_, "add -A && git -C " + word(repo_.string()) + " commit -q -m Layout");
  }
  void TearDown() override { git_libgit2_shutdown(); }

  fs::path folder() const { return repo_ / ".corvane" / "worktrees" / agt; }

  std::expected<Prepared, CodeError> prepared_here() {
    auto admitted = repository::admitted(repo_, rooted_at({root_}));
    if (!admitted)
      return std::unexpected(std::move(admitted.error()));
    return prepared(pushes_, std::move(*admitted), agt, folder());
  }
  std::expected<void, CodeError> checked(const Prepared& tree,
                                         std::chrono::nanoseconds timeout = 60s) {
    asio::io_context io;
    const terminal::Box box{*srt_, places_, home_, timeout};
    auto done = asio::co_spawn(asio::make_strand(io), checked_out(box, tree), asio::use_future);
    io.run();
    return done.get();
  }
  // The whole making: prepared, checked out in a box, landed.
  std::expected<void, CodeError> made() {
    auto tree = prepared_here();
    if (!tree)
      return std::unexpected(std::move(tree.error()));
    auto outcome = checked(*tree);
    return landed(std::move(*tree), std::move(outcome));
  }
  // What a failed making must leave: the exclude line and the branch, nothing of the tree.
  void expect_cleared() {
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(repo_ / ".git" / "worktrees" / agt));
    EXPECT_NE(
        owner::read_path(repo_ / ".git/info/exclude", 1 << 16).value_or("").find("/.corvane/"),
        std::string::npos);
    EXPECT_TRUE(fs::is_empty(pushes_));
  }

  Scratch scratch_{"/var/tmp"};
  fs::path root_ = scratch_ / "root";
  fs::path repo_ = root_ / "repo";
  fs::path pushes_ = scratch_ / "home" / "pushes";
  home::Home home_ = *home::Home::resolve(scratch_ / "home");
  places::Places places_;
  std::shared_ptr<sandbox::Srt> srt_;
};

TEST_F(Trees, AMadeTreeIsTheOneGitWorktreeAddMakes) {
  run_git(root_, "clone -q " + word(repo_.string()) + " twin");
  const fs::path twin = root_ / "twin";
  const auto opened = opening(repo_, agt);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->call);
  EXPECT_EQ(opened->call->line(),
            fmt::format("git worktree add -b corvane/{} {} HEAD", agt, folder().string()));
  const auto done = made();
  ASSERT_TRUE(done) << done.error().message();
  run_git(twin, fmt::format("worktree add -q -b corvane/{0} .corvane/worktrees/{0} HEAD", agt));
  // The box's stand-ins for protected names are gone by the time the making answers.
  EXPECT_EQ(laid_out(folder()), laid_out(twin / ".corvane" / "worktrees" / agt));
  EXPECT_EQ(run_git(folder(), "status --porcelain"), "");
  EXPECT_EQ(run_git(repo_, "status --porcelain"), "");
  const std::string listed = run_git(repo_, "worktree list --porcelain");
  EXPECT_NE(listed.find(fmt::format("worktree {}\nHEAD ", folder().string())), std::string::npos)
      << listed;
  EXPECT_NE(listed.find(fmt::format("branch refs/heads/corvane/{}", agt)), std::string::npos);
  EXPECT_EQ(owner::read_path(folder() / ".git", 1000).value(),
            fmt::format("gitdir: {}\n", (repo_ / ".git" / "worktrees" / agt).string()));
  EXPECT_EQ(owner::read_path(repo_ / ".git" / "worktrees" / agt / "gitdir", 1000).value(),
            (folder() / ".git").string() + "\n");
  EXPECT_FALSE(fs::exists(folder() / ".corvane-index"));
  EXPECT_TRUE(fs::is_empty(pushes_));
  EXPECT_NO_THROW(run_git(repo_, "fsck --no-dangling"));
  // Asked again, the tree is found and nothing is to run.
  const auto again = opening(repo_, agt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->call);
  EXPECT_EQ(again->tree.path, folder());
  EXPECT_EQ(again->tree.branch, "corvane/" + agt);
}

TEST_F(Trees, AFailedCheckoutClearsTheTree) {
  const std::string readme = std::string(text::trimmed(run_git(repo_, "rev-parse HEAD:README")));
  const fs::path object = repo_ / ".git" / "objects" / readme.substr(0, 2) / readme.substr(2);
  ASSERT_TRUE(fs::exists(object));
  const auto bytes = owner::read_path(object, 1 << 20).value();
  {
    // An object the box cannot read makes git in it fail.
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    fs::remove(object);
    auto outcome = checked(*tree);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message().starts_with("`git worktree add` failed: "))
        << outcome.error().message();
    const auto done = landed(std::move(*tree), std::move(outcome));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CodeError::Kind::Failed) << done.error().message();
    expect_cleared();
    write(object, bytes);
  }
  {
    // An object that never opens holds git until the time-out stops its group.
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    fs::remove(object);
    ASSERT_EQ(::mkfifo(object.c_str(), 0644), 0);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = checked(*tree, 2s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "the command ran past 2 s and was stopped");
    const auto done = landed(std::move(*tree), std::move(outcome));
    ASSERT_FALSE(done);
    // A box stopped mid-way keeps its stand-ins and what it held aside for the next start to
    // settle, so the tree folder may be named as left in place; the rest of the making is gone.
    EXPECT_TRUE(done.error().message().starts_with("the command ran past 2 s and was stopped"))
        << done.error().message();
    if (done.error().kind() == CodeError::Kind::LeftInPlace) {
      EXPECT_TRUE(done.error().message().ends_with(folder().string()));
      fs::remove_all(folder());
    }
    expect_cleared();
    fs::remove(object);
    write(object, bytes);
  }
  {
    // A tree folder swapped for another during the checkout is not registered.
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    auto outcome = checked(*tree);
    ASSERT_TRUE(outcome) << outcome.error().message();
    fs::rename(folder(), scratch_ / "aside");
    fs::create_directory(folder());
    const auto done = landed(std::move(*tree), std::move(outcome));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CodeError::Kind::Changed) << done.error().message();
    expect_cleared();
  }
  EXPECT_NO_THROW(run_git(repo_, "fsck --no-dangling"));
  EXPECT_EQ(run_git(repo_, "worktree list --porcelain").find(".corvane"), std::string::npos);
}

TEST_F(Trees, AMakingAKilledRunnerLeftIsMadeAnew) {
  const fs::path admin = repo_ / ".git" / "worktrees" / agt;
  const auto expect_made = [&] {
    const auto done = made();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(run_git(folder(), "status --porcelain"), "");
    EXPECT_FALSE(fs::exists(folder() / ".corvane-index"));
    EXPECT_NE(run_git(repo_, "worktree list --porcelain").find("worktree " + folder().string()),
              std::string::npos);
    EXPECT_NO_THROW(run_git(repo_, "fsck --no-dangling"));
    run_git(repo_, "worktree remove --force " + word(folder().string()));
  };
  // Killed after the checkout, before the landing: the checkout stands, nothing registered.
  {
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(checked(*tree));
  }
  ASSERT_TRUE(fs::exists(folder() / ".corvane-index"));
  expect_made();
  // Killed mid-way through the landing: part of the registration written.
  {
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(checked(*tree));
    fs::remove(folder() / ".corvane-index");
    write(admin / "gitdir", (folder() / ".git").string() + "\n");
    write(admin / "commondir", "../..\n");
  }
  expect_made();
  // While a making runs, a second one of the same tree is refused and takes nothing of it.
  {
    auto first = prepared_here();
    ASSERT_TRUE(first) << first.error().message();
    const auto second = prepared_here();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "`git worktree add` failed: the repository already holds a tree named " + agt);
    auto outcome = checked(*first);
    ASSERT_TRUE(landed(std::move(*first), std::move(outcome)));
    EXPECT_EQ(run_git(folder(), "status --porcelain"), "");
    run_git(repo_, "worktree remove --force " + word(folder().string()));
  }
  // A file the plan does not hold is never cleared with the rest.
  {
    auto tree = prepared_here();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(checked(*tree));
  }
  write(folder() / "theirs", "kept\n");
  const auto kept = made();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), CodeError::Kind::LeftInPlace) << kept.error().message();
  EXPECT_EQ(owner::read_path(folder() / "theirs", 100).value(), "kept\n");
}

TEST_F(Trees, APreparationThatCannotBeginLeavesOnlyWhatItMust) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    bool tree_folder_stays = false;
  };
  const fs::path admin = repo_ / ".git" / "worktrees" / agt;
  const std::vector<Row> rows = {
      {"administrative folder there",
       [&] { write(admin / "HEAD", "ref: refs/heads/corvane/" + agt + "\n"); },
       "`git worktree add` failed: the repository already holds a tree named " + agt},
      {"tree folder not empty", [&] { write(folder() / "theirs", "x"); },
       "`git worktree add` failed: " + folder().string() + " is not empty", true},
      {".corvane a link",
       [&] { fs::create_directory_symlink(scratch_ / "user", repo_ / ".corvane"); },
       (repo_ / ".corvane").string() +
           " is not a plain folder or file of the repository, so Corvane leaves it alone"},
      {"unborn HEAD", [&] { run_git(repo_, "checkout -q --orphan fresh"); },
       "`git worktree add` failed: HEAD names no commit yet"},
      {"more than the box may leave out",
       [&] {
         write(repo_ / ".vscode" / "big", std::string(std::size_t{64} << 20, 'b'));
         run_git(repo_, "add -A && git -C " + word(repo_.string()) + " commit -q -m Big");
       },
       "`git worktree add` failed: the files Corvane writes outside the box hold more than "
       "67108864 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const auto tree = prepared_here();
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), row.message);
    EXPECT_EQ(fs::exists(folder()), row.tree_folder_stays);
    if (row.name != "administrative folder there") {
      EXPECT_FALSE(fs::exists(admin));
    }
    EXPECT_TRUE(!fs::exists(pushes_) || fs::is_empty(pushes_));
    fs::remove_all(repo_);
    fs::remove_all(admin);
    SetUp();
  }
  // A second tree may not take a branch another tree has checked out.
  run_git(repo_, fmt::format("worktree add -q -b corvane/{} ../other", agt));
  const auto refused = opening(repo_, agt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("`git worktree add` failed: the branch corvane/{} is checked out at {}",
                        agt, (root_ / "other").string()));
}

} // namespace
} // namespace corvane::code::tree
