// Session trees over real repositories and real boxes of the pinned sandbox runtime: what the
// box may not write, the opening, the making compared with `git worktree add` on a twin, and
// each failed making leaving only what it must.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "code/code.hpp"
#include "code/making.hpp"
#include "code/repository.hpp"
#include "repo.hpp"
#include "sandbox/reach.hpp"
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

  fs::path folder(const std::string& name = agt) const {
    return repo_ / ".corvane" / "worktrees" / name;
  }

  std::expected<Prepared, CodeError> prepared_here(const std::string& name = agt) {
    auto admitted = repository::admitted(repo_, rooted_at({root_}));
    if (!admitted)
      return std::unexpected(std::move(admitted.error()));
    return prepared(pushes_, std::move(*admitted), name, folder(name));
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
  std::expected<void, CodeError> made(const std::string& name = agt) {
    auto tree = prepared_here(name);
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

// Without an entry the runner writes itself, the box's index is the whole index.
TEST_F(Trees, ATreeTheBoxWritesWholeIsTheOneGitMakes) {
  run_git(repo_, "rm -rq .vscode .envrc && git -C " + word(repo_.string()) + " commit -q -m Plain");
  run_git(root_, "clone -q " + word(repo_.string()) + " twin");
  const fs::path twin = root_ / "twin";
  const auto done = made();
  ASSERT_TRUE(done) << done.error().message();
  run_git(twin, fmt::format("worktree add -q -b corvane/{0} .corvane/worktrees/{0} HEAD", agt));
  EXPECT_EQ(laid_out(folder()), laid_out(twin / ".corvane" / "worktrees" / agt));
  EXPECT_EQ(run_git(folder(), "status --porcelain"), "");
  EXPECT_EQ(run_git(folder(), "ls-files"),
            run_git(twin / ".corvane" / "worktrees" / agt, "ls-files"));
  EXPECT_TRUE(fs::is_empty(pushes_));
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
  // Killed mid-way through the landing, after each of its writes: meanwhile git reads the
  // repository and lists no tree, and the next making makes it anew. The last row is what an
  // earlier order of the writes left, `gitdir` first.
  const std::string head = "ref: refs/heads/corvane/" + agt + "\n";
  const std::string index = owner::read_path(repo_ / ".git" / "index", 1 << 20).value();
  const std::vector<std::vector<std::pair<std::string, std::string>>> killed_after = {
      {{"HEAD", head}},
      {{"HEAD", head}, {"commondir", "../..\n"}},
      {{"HEAD", head}, {"commondir", "../..\n"}, {"index", index}},
      {{"gitdir", (folder() / ".git").string() + "\n"}, {"commondir", "../..\n"}},
  };
  for (std::size_t row = 0; row < killed_after.size(); ++row) {
    SCOPED_TRACE(row);
    {
      auto tree = prepared_here();
      ASSERT_TRUE(tree) << tree.error().message();
      ASSERT_TRUE(checked(*tree));
      fs::remove(folder() / ".corvane-index");
      for (const auto& [name, bytes] : killed_after[row])
        write(admin / name, bytes);
    }
    if (row + 1 < killed_after.size()) {
      EXPECT_NO_THROW(run_git(repo_, "fsck --full --no-dangling"));
      EXPECT_EQ(run_git(repo_, "worktree list --porcelain").find(folder().string()),
                std::string::npos);
    }
    expect_made();
  }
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
  // A landed tree whose administrative folder was removed by hand is never taken for a killed
  // making: the user's edit in it stays.
  {
    ASSERT_TRUE(made());
    write(folder() / "README", "edited\n");
    fs::remove_all(admin);
    const auto refused = made();
    ASSERT_FALSE(refused);
    EXPECT_EQ(owner::read_path(folder() / "README", 100).value(), "edited\n");
    fs::remove_all(folder());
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

std::size_t kill_moments() {
  if (const char* given = std::getenv("CORVANE_KILL_MOMENTS"))
    return std::strtoul(given, nullptr, 10);
  return 20;
}

// Tree, commit and request acts on one repository and its remote, killed at seeded moments while
// git commits and packs beside them: git reads the repository as before. CI runs 20 moments;
// CORVANE_KILL_MOMENTS=200 runs the full count by hand.
TEST_F(Trees, AKilledRunnerLeavesARepositoryGitReadsAsBefore) {
  const fs::path bare = scratch_ / "remote.git";
  const fs::path ssh = scratch_ / "user" / "stand-in-ssh";
  const fs::path marker = scratch_ / "in-flight";
  const fs::path stop = scratch_ / "stop";
  const auto grants = rooted_at({root_});
  const auto users_files = [this] {
    auto laid = laid_out(repo_);
    std::erase_if(laid, [](const auto& entry) {
      return entry.first.starts_with(".corvane") || entry.first == "churn.txt";
    });
    return laid;
  };
  const std::size_t count = kill_moments();
  for (std::size_t moment = 0; moment < count; ++moment) {
    SCOPED_TRACE(fmt::format("moment {}", moment));
    // git runs the asked receive-pack, the last argument, as a real ssh would on the host.
    write(ssh, "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n");
    fs::permissions(ssh, fs::perms::owner_all);
    run_git(repo_, "config core.sshCommand " + word(ssh.string()));
    run_git(repo_, "config gc.auto 20 && git -C " + word(repo_.string()) +
                       " config gc.autoPackLimit 2 && git -C " + word(repo_.string()) +
                       " config gc.autoDetach false");
    sh("git init -q --bare " + word(bare.string()));
    run_git(repo_, "remote add origin " + word("ssh://git@stand-in" + bare.string()));
    run_git(repo_, "push -q origin main && git -C " + word(repo_.string()) +
                       " fetch -q origin && git -C " + word(repo_.string()) +
                       " remote set-head origin main && git -C " + word(repo_.string()) +
                       " checkout -q -b topic");
    const auto before = users_files();

    const pid_t beside = ::fork();
    ASSERT_GE(beside, 0);
    if (beside == 0) {
      const std::string loop = "cd " + word(repo_.string()) + " && while [ ! -e " +
                               word(stop.string()) +
                               " ]; do git commit -q --allow-empty -m beside; git gc --auto -q; "
                               "done >/dev/null 2>&1";
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      for (std::size_t i = 0;; ++i) {
        const std::string name = fmt::format("agt_{:026}", moment * 1000 + i);
        write(marker, name);
        (void)made(name);
        write(repo_ / "churn.txt", fmt::format("{}\n", i));
        if (auto admitted = repository::admitted(repo_, grants))
          (void)pad::commit(pushes_, *admitted, fmt::format("Churn {}", i));
        if (auto shown = request::opened(repo_, "origin", std::nullopt, git::Git(), grants))
          (void)request::pushed(*shown, pushes_, "origin", std::nullopt, git::Git(), grants);
      }
    }
    std::mt19937 seeded(static_cast<std::uint32_t>(moment));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 3000)(seeded)));
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    write(stop, "");
    ASSERT_EQ(::waitpid(beside, &status, 0), beside);

    EXPECT_NO_THROW(run_git(repo_, "fsck --full --no-dangling"));
    const std::string refs = run_git(repo_, "for-each-ref --format='%(objectname)'");
    std::istringstream ids(refs + run_git(repo_, "rev-parse HEAD"));
    for (std::string id; std::getline(ids, id);)
      EXPECT_EQ(run_git(repo_, "cat-file -t " + id), "commit\n") << id;
    EXPECT_EQ(users_files(), before);
    // What the killed runner held locked stays locked until removed, as after a killed git.
    sh("find " + word((repo_ / ".git").string()) + " -name '*.lock' -type f -delete");
    EXPECT_NO_THROW(run_git(repo_, "status --porcelain"));
    EXPECT_NO_THROW(run_git(repo_, "commit -q --allow-empty -m after"));
    EXPECT_NO_THROW(run_git(repo_, "worktree prune"));
    // A tree is listed whole or not at all.
    std::istringstream listed(run_git(repo_, "worktree list --porcelain"));
    for (std::string line; std::getline(listed, line);)
      if (line.starts_with("worktree ") && line.substr(9) != repo_.string()) {
        EXPECT_EQ(run_git(line.substr(9), "status --porcelain"), "") << line;
      }
    // The next start settles what the killed runner's box stood in; then the tree it was making
    // when it was killed is made, or found, at the next ask.
    (void)sandbox::held_left_behind(home_);
    const std::string last = owner::read_path(marker, 100).value_or(agt);
    const auto again = made(last);
    const auto found = opening(repo_, last);
    if (!again && !(found && !found->call)) {
      // Killed between laying the box's stand-ins and storing its record, the runner leaves
      // stand-ins no later start knows: the tree is then named as left in place, never made
      // over them.
      EXPECT_EQ(again.error().kind(), CodeError::Kind::LeftInPlace) << again.error().message();
      for (const auto& entry : fs::recursive_directory_iterator(folder(last))) {
        const auto status = fs::symlink_status(entry.path());
        const bool stand_in = fs::is_directory(status) ||
                              (fs::is_regular_file(status) && fs::file_size(entry.path()) == 0 &&
                               (status.permissions() & fs::perms::owner_write) == fs::perms::none);
        EXPECT_TRUE(stand_in) << entry.path();
      }
    }
    pad::swept(pushes_);
    EXPECT_TRUE(!fs::exists(pushes_) || fs::is_empty(pushes_));

    fs::remove_all(repo_);
    fs::remove_all(bare);
    fs::remove(stop);
    fs::remove(marker);
    SetUp();
  }
}

} // namespace
} // namespace corvane::code::tree
