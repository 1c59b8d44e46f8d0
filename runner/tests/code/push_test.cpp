// Pushes and pull-request facts: which remote URLs are pushed to, the push's call and private
// repository, and the request act's steps over real repositories whose remote is a bare
// repository reached through a stand-in ssh that runs git's own receive-pack.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <git2.h>
#include <gtest/gtest.h>

#include "code/code.hpp"
#include "code/git.hpp"
#include "code/repository.hpp"
#include "repo.hpp"
#include "text/text.hpp"

namespace corvane::code {
namespace {

using namespace testing;
using corvane::testing::Scratch;
using namespace std::chrono_literals;

// Each row pairs a URL with one of three answers. An accepted URL must come back byte for byte,
// and a refusal must say through its flag whether credentials were the reason.
TEST(PushUrl, AcceptsOnlyHttpsAndSshWithoutPasswords) {
  const git::Git git;
  struct Row {
    std::string url;
    // Scheme stands for every refusal that is not about credentials, so rows with spaces, control
    // characters or hosts that begin with a dash carry it too.
    enum { Accepted, Credentials, Scheme } answer;
  };
  const std::vector<Row> rows = {
      {"https://github.com/a/b.git", Row::Accepted},
      {"https://host:8443/a", Row::Accepted},
      {"ssh://git@host:22/a/b", Row::Accepted},
      {"git@github.com:a/b.git", Row::Accepted},
      {"host.example:path/x", Row::Accepted},
      {"https://token@host/x", Row::Credentials},
      {"https://u:p@host/x", Row::Credentials},
      {"ssh://u:p@host/x", Row::Credentials},
      {"http://host/x", Row::Scheme},
      {"file:///srv/x", Row::Scheme},
      {"/srv/x", Row::Scheme},
      {"../x", Row::Scheme},
      {"C:x", Row::Scheme},
      {"host:", Row::Scheme},
      {"host::x", Row::Scheme},
      {"-x", Row::Scheme},
      {"https://host/a b", Row::Scheme},
      {"https://host/a\x01", Row::Scheme},
      {"https://host/a\xc2\x85", Row::Scheme},
      {"https://host/a\xe2\x80\x83", Row::Scheme},
      {"HTTPS://host/x", Row::Scheme},
      {"ssh://host:-p/x", Row::Scheme},
      {"ssh://-oProxyCommand=x/y", Row::Scheme},
      {"git@-x:y", Row::Scheme},
      {"-u@host:y", Row::Scheme},
      {"ssh://[::1]/x", Row::Scheme},
      {"https://ho'st/x", Row::Scheme},
      {"a/b:c", Row::Scheme},
  };
  for (const auto& row : rows) {
    const auto answer = git.push_url(row.url);
    // The ASSERTs come before the answer is opened: reading the value of a refusal, or the error
    // of an accepted URL, is undefined for std::expected.
    switch (row.answer) {
    case Row::Accepted:
      ASSERT_TRUE(answer) << row.url;
      EXPECT_EQ(*answer, row.url);
      break;
    case Row::Credentials:
      ASSERT_FALSE(answer) << row.url;
      EXPECT_TRUE(answer.error().credentials) << row.url;
      break;
    case Row::Scheme:
      ASSERT_FALSE(answer) << row.url;
      EXPECT_FALSE(answer.error().credentials) << row.url;
      // The refusal repeats the URL only as git::unsecret gives it, so whatever that function
      // masks stays masked in the message.
      EXPECT_EQ(answer.error().shown, git::unsecret(row.url));
      break;
    }
  }
}

TEST(PushCall, IsShownWithoutCredentials) {
  // The space in the URL makes both forms quote that word for the shell. line() keeps the token,
  // since it is the command itself, while shown() turns tok into ***.
  const auto call = git::push_call("https://tok@host/a b.git", "0123abcd", "topic");
  EXPECT_EQ(
      call.line(),
      "git push --no-recurse-submodules -- 'https://tok@host/a b.git' 0123abcd:refs/heads/topic");
  EXPECT_EQ(
      call.shown(),
      "git push --no-recurse-submodules -- 'https://***@host/a b.git' 0123abcd:refs/heads/topic");
}

TEST(PushCommand, NoGitVariableOfTheRunnerReachesGit) {
  // Two names are in lower or mixed case, so the filter must ignore case to drop them. The names
  // are set in this very process because the command starts from the process's own environment.
  for (const char* name : {"GIT_DIR", "git_ssh_command", "Git_Config_Count", "GIT_CONFIG_KEY_0"})
    ::setenv(name, "from the runner", 1);
  // The command is built while the variables are still set. Its environment is copied out before
  // they are unset, and they are unset before the checks, so later tests in the process do not
  // inherit them.
  const auto command = git::Git().command("/private", git::push_call("ssh://h/x", "c", "b"));
  // If a name came twice, the map would keep the last value.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : command.environment())
    env[name] = value;
  for (const char* name : {"GIT_DIR", "git_ssh_command", "Git_Config_Count", "GIT_CONFIG_KEY_0"})
    ::unsetenv(name);
  // GIT_DIR is set by both sides: the runner's value must give way to the private repository's
  // folder.
  EXPECT_EQ(env["GIT_DIR"], "/private");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  // Git reads as many key and value pairs as the count says, numbered from 0, so 14 goes with a
  // last index of 13. A setting added to the command must move both numbers here.
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "14");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "safe.bareRepository");
  EXPECT_EQ(env["GIT_CONFIG_KEY_13"], "http.proxy");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_13"], "");
  // Absence is asked with contains, because env[...] would insert the missing name with an empty
  // value.
  EXPECT_FALSE(env.contains("git_ssh_command"));
  EXPECT_FALSE(env.contains("Git_Config_Count"));
  // The -- ends git's options, so a URL after it is read as an argument whatever it begins with.
  EXPECT_EQ(command.arguments(), (std::vector<std::string>{"push", "--no-recurse-submodules", "--",
                                                           "ssh://h/x", "c:refs/heads/b"}));
}

// A repository on `topic` whose remote "origin" is a bare repository behind a stand-in ssh.
class Requests : public ::testing::Test {
protected:
  // Declared first, so HOME and the identity are in place before SetUp runs git, and destroyed
  // last, after the other members.
  GitHome home;
  Scratch scratch;
  // The only registered root. The bare repository and the pushes folder lie beside it, not under
  // it.
  fs::path root = scratch / "root";
  fs::path repo = root / "repo";
  fs::path bare = scratch / "remote.git";
  // SetUp does not create this folder, and pads_left counts a missing folder as holding none.
  fs::path pushes = scratch / "home" / "pushes";
  fs::path ssh = home.path() / "stand-in-ssh";
  std::string url = "ssh://git@stand-in" + (scratch / "remote.git").string();

  // Tests with a table of rows call this again by hand after removing repo and bare. The steps
  // depend on their order: main must reach the remote before origin/HEAD can point at it, and
  // topic is made last and never pushed here.
  void SetUp() override {
    // git runs the asked receive-pack, the last argument, as a real ssh would on the host.
    write(ssh, "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n");
    fs::permissions(ssh, fs::perms::owner_all);
    // Appending keeps the identity and default branch GitHome wrote. A second SetUp adds the same
    // section again, which changes nothing as git takes the last value. The stream is a temporary,
    // so the file is flushed before the next git command reads it.
    std::ofstream(home.path() / ".gitconfig", std::ios::app)
        << "[core]\n\tsshCommand = " << ssh.string() << "\n";
    made_repository(repo);
    sh("git init -q --bare " + word(bare.string()));
    run_git(repo, "remote add origin " + word(url));
    run_git(repo, "push -q origin main");
    run_git(repo, "fetch -q origin");
    // This writes refs/remotes/origin/HEAD, from which the base main is found when a test names
    // none.
    run_git(repo, "remote set-head origin main");
    run_git(repo, "checkout -q -b topic");
    // Three commits put topic ahead of main, so the summary has several log lines and files to
    // count. run_git's -C covers only the first command of the chain, so the commit after && names
    // the folder itself.
    for (int i = 0; i < 3; ++i) {
      write(repo / fmt::format("f{}", i), fmt::format("{}\n", i));
      run_git(repo, fmt::format("add f{} && git -C {} commit -q -m 'Step {}'", i,
                                word(repo.string()), i));
    }
  }

  // The first half of the act: it collects the branch, base, push URL and commit that a person
  // would be shown, and pushes nothing.
  std::expected<request::Shown, CodeError> opened(const git::Git& runner = {},
                                                  std::optional<std::string> base = {}) {
    return request::opened(repo, "origin", base, runner, rooted_at({root}));
  }
  // The second half takes those shown facts and is given the remote and base once more, so it can
  // compare the repository as it stands now with what was shown.
  std::expected<CodeOutcome, CodeError> pushed(const request::Shown& shown,
                                               const git::Git& runner = {},
                                               std::optional<std::string> base = {}) {
    return request::pushed(shown, pushes, "origin", base, runner, rooted_at({root}));
  }
  // A branch the remote lacks makes rev-parse fail and sh throw, which
  // AChangeAfterTheAskPushesNothing uses as its proof that nothing arrived.
  std::string remote_head(const std::string& branch) {
    return std::string(
        text::trimmed(sh("git --git-dir=" + word(bare.string()) + " rev-parse " + branch)));
  }
};

TEST_F(Requests, TheShownCommitReachesTheRemoteWithItsSummary) {
  // Owner-only permissions are set first so that the check near the end can tell whether rewriting
  // the config kept them or fell back to the default mode.
  fs::permissions(repo / ".git" / "config", fs::perms::owner_read | fs::perms::owner_write);
  auto shown = opened();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->heads.branch, "topic");
  EXPECT_EQ(shown->heads.base, "main");
  EXPECT_EQ(shown->heads.push_url, url);
  const std::string shown_head = shown->heads.branch_head;
  // The branch moves after the ask: the commit that was shown is the one pushed.
  write(repo / "late", "late\n");
  run_git(repo, "add late && git -C " + word(repo.string()) + " commit -q -m Late");
  auto done = pushed(*shown);
  ASSERT_TRUE(done) << done.error().message();
  const auto& requested = std::get<CodeOutcome::Requested>(done->outcome);
  EXPECT_EQ(remote_head("refs/heads/topic"), shown_head);
  EXPECT_EQ(requested.branch, "topic");
  EXPECT_EQ(requested.base, "main");
  EXPECT_EQ(requested.remote, "origin");
  // The range ends at the shown commit, so the three steps are listed and Late is not.
  const std::string log = run_git(repo, "log --topo-order --format='%h %s' main.." + shown_head);
  // Three dots compare with the merge base rather than the tip of main, which is what the
  // summary's statistics count from.
  const std::string stat = run_git(repo, "diff --stat=80 main..." + shown_head);
  // The statistics are trimmed only at their end, because each of git's stat lines begins with a
  // space that the summary keeps.
  EXPECT_EQ(requested.summary, "topic into main on origin\n\n" + std::string(text::trimmed(log)) +
                                   "\n\n" + stat.substr(0, stat.find_last_not_of(" \n") + 1) +
                                   "\n");
  // The upstream is recorded as git records it, and a private config stays private.
  EXPECT_EQ(run_git(repo, "rev-parse origin/topic"), shown_head + "\n");
  EXPECT_EQ(run_git(repo, "config branch.topic.remote"), "origin\n");
  EXPECT_EQ(run_git(repo, "config branch.topic.merge"), "refs/heads/topic\n");
  EXPECT_EQ(fs::status(repo / ".git" / "config").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pads_left(pushes), 0u);
  // run_git throws on a non-zero exit, so this fails if recording the upstream left a broken
  // object or ref.
  EXPECT_NO_THROW(run_git(repo, "fsck --no-dangling"));
}

// Each row alters one shown fact between the ask and the push. All must give the kind Changed,
// leave the remote without topic and leave no pad behind.
TEST_F(Requests, AChangeAfterTheAskPushesNothing) {
  struct Row {
    std::string name;
    std::string change;
  };
  // The base row makes trunk at the same commit as main and points origin/HEAD at it, so only the
  // base's name differs, and that alone must stop the push. The url row sets only the push URL and
  // leaves the fetch URL as it was.
  const std::vector<Row> rows = {
      {"branch", "git checkout -q -b other"},
      {"base", "git remote set-head origin -d && git update-ref refs/remotes/origin/trunk main && "
               "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk"},
      {"url", "git remote set-url --push origin " + word(url + "-moved")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto shown = opened();
    ASSERT_TRUE(shown) << shown.error().message();
    sh("cd " + word(repo.string()) + " && " + row.change);
    const auto done = pushed(*shown);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CodeError::Kind::Changed) << done.error().message();
    EXPECT_THROW(remote_head("refs/heads/topic"), std::runtime_error);
    EXPECT_EQ(pads_left(pushes), 0u);
    // Both repositories go before SetUp runs again: in a leftover repo, `git remote add origin`
    // would fail because the remote already exists.
    fs::remove_all(repo);
    fs::remove_all(bare);
    SetUp();
  }
}

TEST_F(Requests, AFailedTrackingStillRequestsWithItsNote) {
  auto shown = opened();
  ASSERT_TRUE(shown);
  // Git guards its config with this file, created only if absent. Its presence makes the config
  // write fail with error 17, File exists, after the commit has already reached the remote.
  write(repo / ".git" / "config.lock", "");
  auto done = pushed(*shown);
  ASSERT_TRUE(done) << done.error().message();
  const auto& requested = std::get<CodeOutcome::Requested>(done->outcome);
  // Only the end is compared. A failure to record the upstream becomes a note on a successful
  // request, since the push itself cannot be taken back.
  EXPECT_TRUE(requested.summary.ends_with(
      "\n\nThe push landed; the local tracking branch was not updated: `write config` failed: "
      "File exists (os error 17)"))
      << requested.summary;
  EXPECT_EQ(remote_head("refs/heads/topic"), shown->heads.branch_head);
  // The lock was taken by someone else, so the push must leave it in place.
  EXPECT_TRUE(fs::exists(repo / ".git" / "config.lock"));
}

TEST_F(Requests, RefusalsNameWhatIsMissing) {
  struct Row {
    std::string name;
    std::string change;
    std::optional<std::string> base;
    std::string message;
  };
  // An unborn branch has a name but no commit, and gets the same answer as a detached head. The
  // two rows with an empty change fail on the base name alone. The credentials message leaves the
  // URL out, while the scheme message shows it.
  const std::vector<Row> rows = {
      {"no default branch", "git remote set-head origin -d", std::nullopt,
       "the remote origin names no default branch: name the base"},
      {"named base never fetched", "git remote set-head origin -d", "release",
       "the remote origin has no branch release to pull into: fetch it first"},
      {"branch is base", "git checkout -q main", std::nullopt,
       "the branch main is the base it would be pulled into"},
      {"detached", "git checkout -q --detach", std::nullopt,
       "the tree has no branch to push: check one out first"},
      {"unborn", "git checkout -q --orphan fresh", std::nullopt,
       "the tree has no branch to push: check one out first"},
      {"base not plain", "", "..", ".. is not a plain git name"},
      {"base an option", "", "-x", "-x is not a plain git name"},
      {"credentials", "git remote set-url origin https://tok:en@host/x", std::nullopt,
       "the remote origin carries credentials in its URL: keep them in a credential helper"},
      {"scheme", "git remote set-url origin file:///srv/x", std::nullopt,
       "the remote origin pushes to file:///srv/x, and Corvane pushes only over https or ssh"},
      {"no remote", "git remote remove origin", std::nullopt,
       "the repository has no remote origin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.change.empty())
      sh("cd " + word(repo.string()) + " && " + row.change);
    // Every refusal comes from the ask itself, so no push is started for these rows.
    const auto shown = opened({}, row.base);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), row.message);
    fs::remove_all(repo);
    fs::remove_all(bare);
    SetUp();
  }
  // Remote names are checked without looking at any repository. A slash is refused here too,
  // although git allows one inside ref names.
  for (std::string remote : {"-x", "a/b", "a..b", "x.lock", "a b"})
    EXPECT_EQ(request::admitted(remote).error().message(), remote + " is not a plain git name");
}

TEST_F(Requests, TheShallowListTravelsOnlyWhenItIsOne) {
  // Admission yields the opened git folder that git::Private::made reads from.
  auto admitted = repository::admitted(repo, rooted_at({root}));
  ASSERT_TRUE(admitted);
  const std::string head = std::string(text::trimmed(run_git(repo, "rev-parse HEAD")));
  const fs::path shallow = repo / ".git" / "shallow";
  struct Row {
    std::optional<std::string> content; // none: no shallow file
    bool taken;
  };
  // A missing list, an empty one, repeated commits, CRLF line ends and a last line without an end
  // are all taken. Refused are an id of 41 digits instead of 40, a blank line, a single line of
  // 2^20 + 1 bytes, and a byte that is not UTF-8.
  const std::vector<Row> rows = {
      {std::nullopt, true},
      {"", true},
      {head + "\r\n" + head + "\r\n", true},
      {head, true},
      {head + "0\n", false},
      {head + "\n\n", false},
      {std::string(1048577, 'a'), false},
      {"\xff\n", false},
  };
  for (const auto& row : rows) {
    // The previous row's file must go first, or the row without content would be tested with a
    // list still there. Removing a missing file is no error.
    fs::remove(shallow);
    if (row.content)
      write(shallow, *row.content);
    // The value lives for one turn of the loop and takes its folder with it, which is why
    // pads_left can expect 0 at the end.
    auto made = git::Private::made(pushes, admitted->git_folder, url, head, "topic");
    if (row.taken) {
      ASSERT_TRUE(made) << made.error().message();
      // The copy is byte for byte: CRLF ends and a missing last line end are carried over, not
      // tidied.
      if (row.content)
        EXPECT_EQ(owner::read_path(made->folder() / "shallow", 1 << 21).value(), *row.content);
      else
        EXPECT_FALSE(fs::exists(made->folder() / "shallow"));
      // The whole config is compared, so neither the remote nor any other setting of the user's
      // repository may come along.
      EXPECT_EQ(owner::read_path(made->folder() / "config", 100).value(),
                "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(),
                "`git push --no-recurse-submodules -- " + git::unsecret(url) + " " + head +
                    ":refs/heads/topic` failed: the repository's shallow list is not a list of "
                    "commits");
    }
  }
  // The last row's bad list would otherwise be refused first and hide the answer wanted here, that
  // of a well-formed id naming no commit in the repository.
  fs::remove(shallow);
  const auto gone = git::Private::made(pushes, admitted->git_folder, url,
                                       "89abcdef0123456789abcdef0123456789abcdef", "topic");
  EXPECT_EQ(gone.error().message(), "the repository changed after the ask, so nothing was pushed");
  EXPECT_EQ(pads_left(pushes), 0u);
}

TEST_F(Requests, APushCannotWaitOnATerminalOrForEver) {
  // Asked before the fork, so both halves of the test use the same shown facts. Neither push
  // lands, so the second one still finds the remote without topic.
  auto shown = opened();
  ASSERT_TRUE(shown);
  // A stand-in that asks on the terminal, as ssh asks for a passphrase.
  write(ssh, "#!/bin/sh\nexec 3</dev/tty\nread answer <&3\n");
  // The child exists so that its new session and terminal do not touch the test process. It
  // answers by exit code alone: 3 or 4 when the terminal could not be made, 1 when the push was
  // slow or failed otherwise, 0 when all held. _exit runs no destructors, so the scratch folders
  // stay for the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The pushing process holds a terminal of its own, as a daemon started from a shell does.
    ::setsid();
    // O_NOCTTY keeps the master side from becoming the controlling terminal. Opening the other
    // side without it, as leader of a session that has none, makes that one the controlling
    // terminal on Linux.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      ::_exit(3);
    if (::open(::ptsname(master), O_RDWR) < 0)
      ::_exit(4);
    const auto started = std::chrono::steady_clock::now();
    // The limit is 20 s and the answer must come within 10, so the push has to fail at opening
    // /dev/tty rather than be stopped by the clock. That needs git to run apart from the child's
    // terminal.
    const auto done =
        request::pushed(*shown, pushes, "origin", std::nullopt, git::Git(20s), rooted_at({root}));
    const bool quick = std::chrono::steady_clock::now() - started < 10s;
    const bool told =
        !done && done.error().message().find("cannot open /dev/tty") != std::string::npos;
    if (!told)
      ::fprintf(stderr, "%s\n", done ? "pushed" : done.error().message().c_str());
    ::_exit(quick && told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A stand-in that never answers is stopped with all it started once the limit passes.
  const fs::path marker = scratch / "sleeper";
  write(ssh, "#!/bin/sh\necho $$ > " + word(marker.string()) + "\nsleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  const auto done = pushed(*shown, git::Git(1s));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "the command ran past 1 s and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t sleeper = std::stoi(owner::read_path(marker, 100).value());
  // Killed, it may stand as a zombie a moment until it is reaped.
  const auto gone = [sleeper] {
    // In /proc/<pid>/stat the state letter follows the name in parentheses, so ") Z " marks a
    // zombie. A file that cannot be read means the process is gone.
    const auto stat = owner::read_path(fmt::format("/proc/{}/stat", sleeper), 4096);
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  // Waits at most 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && !gone(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "the stand-in outlived the push";
  EXPECT_EQ(pads_left(pushes), 0u);
}

TEST_F(Requests, APushEndsWithGitWhatItLeftHoldsItsStreams) {
  auto shown = opened();
  ASSERT_TRUE(shown);
  // As an ssh master kept for later connections does, a process outlives git holding its
  // standard error; git's own exit ends the push, and what it left is stopped.
  const fs::path marker = scratch / "kept";
  // The background process gives up standard input and output because git and receive-pack talk
  // over them, and keeps only standard error. exec lets sleep take over the shell's process id, so
  // the id written down is the sleeper's.
  write(ssh, "#!/bin/sh\nfor last; do :; done\nsh -c 'echo $$ > " + word(marker.string()) +
                 "; exec sleep 60' </dev/null >/dev/null &\nexec sh -c \"$last\"\n");
  const auto started = std::chrono::steady_clock::now();
  const auto done = pushed(*shown, git::Git(20s));
  ASSERT_TRUE(done) << done.error().message();
  // Neither the 60 s sleeper nor the 20 s limit may decide when the push ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(remote_head("refs/heads/topic"), text::trimmed(run_git(repo, "rev-parse topic")));
  const pid_t kept = std::stoi(owner::read_path(marker, 100).value());
  const auto gone = [kept] {
    const auto stat = owner::read_path(fmt::format("/proc/{}/stat", kept), 4096);
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 100 && !gone(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone()) << "what the push left outlived it";
}

// The summary's statistics are those of the whole diff from the merge base, whatever shape the
// change has: limiting the diff to what differs finds every change a full diff finds.
TEST(Summaries, CountWhatTheWholeDiffCounts) {
  // Besides HOME, this starts libgit2, which must happen before the lambda below calls it.
  GitHome home;
  Scratch scratch;
  const fs::path repo = scratch / "repo";
  // The yardstick: libgit2's statistics for the full diff between the merge base and the branch,
  // to which the summary's narrower diff must be equal.
  const auto whole = [&repo](const std::string& from, const std::string& to) {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    git_oid a, b, base;
    git_oid_fromstr(&a, from.c_str());
    git_oid_fromstr(&b, to.c_str());
    git_merge_base(&base, raw, &a, &b);
    git_commit *base_commit = nullptr, *head = nullptr;
    git_tree *old_tree = nullptr, *new_tree = nullptr;
    git_commit_lookup(&base_commit, raw, &base);
    git_commit_lookup(&head, raw, &b);
    git_commit_tree(&old_tree, base_commit);
    git_commit_tree(&new_tree, head);
    git_diff* diff = nullptr;
    git_diff_stats* stats = nullptr;
    git_buf rendered = GIT_BUF_INIT;
    // Null options mean no path filter, so both trees are compared whole.
    EXPECT_EQ(git_diff_tree_to_tree(&diff, raw, old_tree, new_tree, nullptr), 0);
    git_diff_get_stats(&stats, diff);
    git_diff_stats_to_buf(&rendered, stats, GIT_DIFF_STATS_FULL, 80);
    // The text is copied out before the buffer is disposed of. The objects are then freed ahead of
    // the repository they came from.
    std::string out(rendered.ptr, rendered.size);
    git_buf_dispose(&rendered);
    git_diff_stats_free(stats);
    git_diff_free(diff);
    git_tree_free(old_tree);
    git_tree_free(new_tree);
    git_commit_free(base_commit);
    git_commit_free(head);
    git_repository_free(raw);
    return out.substr(0, out.find_last_not_of(" \n") + 1);
  };
  // Many folders alike on both sides, files whose names share a beginning, a link and a
  // submodule.
  std::string laid = "mkdir -p foo foo-bar && echo a > foo/a && echo y > foo/y && "
                     "echo b > foo-bar/b && echo c > foo-bar/c && echo t > foo.txt && "
                     "echo lone > lone && ln -s foo.txt link && ";
  // Eight folders of two files each, so a change to one leaves the others identical on both sides.
  for (int folder = 0; folder < 8; ++folder)
    laid +=
        fmt::format("mkdir -p d{0}/e/f && echo {0} > d{0}/f{0} && echo x > d{0}/e/f/x && ", folder);
  // Mode 160000 marks a submodule entry. --cacheinfo records it straight in the index, so the id
  // of forty ones needs no commit behind it.
  laid += "git add -A && git update-index --add --cacheinfo 160000," + std::string(40, '1') +
          ",sub && git commit -q -m laid";
  struct Row {
    std::string name;
    std::string change;
  };
  // Git orders a folder as if its name ended in a slash, so foo-bar and foo.txt come before the
  // folder foo, and the rows touching them test that order. The NUL byte in d2/bin makes git count
  // it as binary. The last row nests 1030 folders, a path of 2060 characters before the file's
  // name.
  const std::vector<Row> rows = {
      {"one file deep in one folder", "echo more >> d3/e/f/x"},
      {"a folder gone", "rm -r d5"},
      {"a folder new", "mkdir -p new/deep && echo n > new/deep/n && echo m > new/m"},
      {"a file becomes a folder", "rm lone && mkdir lone && echo i > lone/inner"},
      {"a folder becomes a file", "rm -r d7 && echo now > d7"},
      {"a mode only", "chmod +x d1/f1"},
      {"a link retargeted", "ln -sfn lone link"},
      {"a submodule moved", "git update-index --cacheinfo 160000," + std::string(40, '2') + ",sub"},
      {"names sharing a beginning",
       "echo y2 >> foo/y && echo b2 >> foo-bar/b && echo t2 >> foo.txt && echo c0 > foo-bar/c0"},
      {"binary bytes", "printf 'a\\000b' > d2/bin"},
      {"changes everywhere", "for f in d*/f*; do echo z >> $f; done && rm -r foo-bar"},
      {"nothing beyond the base", "true"},
      {"folders nested past what is followed",
       "p=$(for i in $(seq 1030); do printf a/; done) && mkdir -p $p && echo deep > ${p}f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(repo);
    made_repository(repo);
    // The laid commit goes on main and the change on topic, so main is the merge base.
    // --allow-empty keeps the commit from failing in a row that leaves nothing to record.
    sh("cd " + word(repo.string()) + " && " + laid + " && git checkout -q -b topic && " +
       row.change + " && git add -A && git commit -q --allow-empty -m 'The change'");
    const std::string base = std::string(text::trimmed(run_git(repo, "rev-parse main")));
    const std::string head = std::string(text::trimmed(run_git(repo, "rev-parse topic")));
    // Filled in by hand instead of by request::opened: these repositories have no remote, so the
    // push URL stays empty.
    const repository::Heads heads{"topic", "main", "", head, base};
    const auto summary = repository::summary(repo, "origin", heads);
    ASSERT_TRUE(summary) << summary.error().message();
    const std::string log = run_git(repo, "log --topo-order --format='%h %s' main..topic");
    EXPECT_EQ(*summary, "topic into main on origin\n\n" + std::string(text::trimmed(log)) + "\n\n" +
                            whole(base, head) + "\n");
  }
}

} // namespace
} // namespace corvane::code
