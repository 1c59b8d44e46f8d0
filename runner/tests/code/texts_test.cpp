// The code actions' words: every error's sentence, the display quoting, the removal of
// credentials from URLs, the last part of a long text, plain git names and the terminal
// command's check.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "code/admission.hpp"
#include "code/error.hpp"
#include "code/git.hpp"
#include "code/terminal.hpp"

namespace corvane::code {
namespace {

TEST(CodeError, EveryVariantSaysItsSentence) {
  // Each row pairs the function that makes an error with its kind and its full sentence, so a
  // change of wording has to be made here too. Rows stand in the order of the kinds, which the
  // loop checks.
  const struct {
    CodeError error;
    CodeError::Kind kind;
    std::string text;
  } rows[] = {
      {CodeError::bad_session(), CodeError::Kind::BadSession,
       "the order names no Corvane session of the contract's shape"},
      {CodeError::not_absolute("x/y"), CodeError::Kind::NotAbsolute,
       "the folder x/y is not an absolute folder on this machine"},
      {CodeError::unrooted("/w"), CodeError::Kind::Unrooted,
       "the folder /w is under no root the user registered on this machine (`corvane roots add`)"},
      {CodeError::no_repository("/w"), CodeError::Kind::NoRepository,
       "the folder /w is in no git repository of its own"},
      {CodeError::in_git_folder("/w/.git"), CodeError::Kind::InGitFolder,
       "the folder /w/.git is inside a repository's own git folder, which Corvane never opens"},
      {CodeError::not_plain("/w/a"), CodeError::Kind::NotPlain,
       "/w/a is not a plain folder or file of the repository, so Corvane leaves it alone"},
      {CodeError::message_size(), CodeError::Kind::MessageSize,
       "a commit message is one to 4096 bytes of text"},
      {CodeError::not_git_name("a..b"), CodeError::Kind::NotGitName,
       "a..b is not a plain git name"},
      {CodeError::command_size(), CodeError::Kind::CommandSize,
       "a terminal command is one to 8192 bytes of text"},
      {CodeError::nothing_changed("/w"), CodeError::Kind::NothingChanged,
       "nothing in /w has changed since its last commit"},
      {CodeError::no_branch(), CodeError::Kind::NoBranch,
       "the tree has no branch to push: check one out first"},
      {CodeError::no_remote("origin"), CodeError::Kind::NoRemote,
       "the repository has no remote origin"},
      {CodeError::branch_is_base("main"), CodeError::Kind::BranchIsBase,
       "the branch main is the base it would be pulled into"},
      {CodeError::no_default_branch("origin"), CodeError::Kind::NoDefaultBranch,
       "the remote origin names no default branch: name the base"},
      {CodeError::no_base("origin", "main"), CodeError::Kind::NoBase,
       "the remote origin has no branch main to pull into: fetch it first"},
      {CodeError::remote_scheme("origin", "file:///r"), CodeError::Kind::RemoteScheme,
       "the remote origin pushes to file:///r, and Corvane pushes only over https or ssh"},
      {CodeError::remote_credentials("origin"), CodeError::Kind::RemoteCredentials,
       "the remote origin carries credentials in its URL: keep them in a credential helper"},
      {CodeError::changed(), CodeError::Kind::Changed,
       "the repository changed after the ask, so nothing was pushed"},
      {CodeError::borrowed("objects/info/alternates"), CodeError::Kind::Borrowed,
       "the repository borrows objects through objects/info/alternates, so Corvane never pushes "
       "or commits from it"},
      {CodeError::linked_git_folder("refs/heads"), CodeError::Kind::LinkedGitFolder,
       "the repository's git folder reaches refs/heads through a link, so Corvane never reads "
       "through it"},
      {CodeError::no_link_free(), CodeError::Kind::NoLinkFree,
       "Corvane does not write to a repository on this system yet: it cannot reach a git folder "
       "here without following links"},
      {CodeError::not_run("Denied by you in Corvane."), CodeError::Kind::NotRun,
       "not run: Denied by you in Corvane."},
      {CodeError::failed("git worktree add", "it broke"), CodeError::Kind::Failed,
       "`git worktree add` failed: it broke"},
      {CodeError::unboxed("no runtime"), CodeError::Kind::Unboxed,
       "the box did not run the command: no runtime"},
      {CodeError::timed_out(120), CodeError::Kind::TimedOut,
       "the command ran past 120 s and was stopped"},
      {CodeError::stopped("the blocking job was dropped before it finished"),
       CodeError::Kind::Stopped,
       "the action stopped: the blocking job was dropped before it finished"},
      {CodeError::left_in_place(CodeError::failed("git worktree add", "it broke"), "/w/t"),
       CodeError::Kind::LeftInPlace,
       "`git worktree add` failed: it broke; Corvane left in place what it did not make: /w/t"},
  };
  // The count catches a row lost from the table, which the loop alone would miss if it was the
  // last one.
  ASSERT_EQ(std::size(rows), 27u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(rows[i].error.kind(), rows[i].kind);
    // A kind's number must equal its row, from 0 for `BadSession` to 26 for `LeftInPlace`. A kind
    // put in the middle shifts all later ones, so its row has to go in at the same place.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i) << "variants keep their order";
    // The last row wraps another error: its message is the inner sentence in full, then a
    // semicolon and the path left behind.
    EXPECT_EQ(rows[i].error.message(), rows[i].text);
  }
}

TEST(Quoted, PlainBytesStandAndTheRestIsSingleQuoted) {
  // An empty argument becomes a pair of quotes, so it stays visible in the line. Characters a
  // shell would act on, such as `~` and `$`, force quotes, and so do bytes outside ASCII. A single
  // quote inside closes the quoting, adds an escaped quote and opens it again, so `it's` becomes
  // `'it'\''s'`.
  const struct {
    std::string in, out;
  } rows[] = {
      {"main", "main"},       {"", "''"},
      {"a b", "'a b'"},       {"~", "'~'"},
      {"it's", "'it'\\''s'"}, {"https://h/x:1=2@%+,", "https://h/x:1=2@%+,"},
      {"café", "'café'"},     {"$HOME", "'$HOME'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(git::quoted(row.in), row.out);
  }
  // The same call has two spellings: `line` keeps the URL as given, and `shown` replaces its user
  // information with three stars. Text meant for display has to come from `shown`. Both put `git`
  // in front and quote only the argument with the space.
  EXPECT_EQ((git::Call{{"push", "--", "https://u:p@h/r", "a b"}}.line()),
            "git push -- https://u:p@h/r 'a b'");
  EXPECT_EQ((git::Call{{"push", "--", "https://u:p@h/r", "a b"}}.shown()),
            "git push -- https://***@h/r 'a b'");
}

TEST(Unsecret, EveryUrlLosesItsUserInformation) {
  // User information runs from `://` to the last `@` before the next slash, so `a@b@host` leaves
  // only `host`, and an `@` in the path changes nothing. A bare user name such as `git` is
  // replaced too. A quote or white space, even the wide space U+3000, ends one URL so the next is
  // found. The form without `://` is left as it is.
  const struct {
    std::string in, out;
  } rows[] = {
      {"no url here", "no url here"},
      {"https://host/path", "https://host/path"},
      {"https://user:pw@host/r.git", "https://***@host/r.git"},
      {"fatal: https://a:b@h1/x and ssh://git@h2:22/y",
       "fatal: https://***@h1/x and ssh://***@h2:22/y"},
      {"https://host/path@not-user", "https://host/path@not-user"},
      {"https://a@b@host/x", "https://***@host/x"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"'https://tok@h/x' \"http://u@h\"", "'https://***@h/x' \"http://***@h\""},
      {"x://u@h\u3000y://v@w", "x://***@h\u3000y://***@w"},
      {"://@", "://***@"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(git::unsecret(row.in), row.out);
  }
}

TEST(Tail, KeepsTheLastBytesFromACharacterBoundary) {
  // Text within the limit comes back whole, and the flag stays false.
  EXPECT_EQ(git::tail("abc", 2048), (git::Tail{"abc", false}));
  // The limit counts bytes from the end, and the flag tells the caller that something in front was
  // dropped.
  EXPECT_EQ(git::tail("abcdef", 3), (git::Tail{"def", true}));
  // "é" is two bytes; a cut inside it starts at the next character.
  EXPECT_EQ(git::tail("aébc", 4), (git::Tail{"ébc", true}));
  // The text is five bytes: one for `a`, two for `é`, one each for `b` and `c`. The last three
  // begin with the second half of `é`, which is skipped, so only two bytes remain. The result may
  // therefore be shorter than the limit.
  EXPECT_EQ(git::tail("aébc", 3), (git::Tail{"bc", true}));
  // The single byte kept is the second half of the character, so nothing is left. The flag still
  // tells this from a text that was empty to begin with.
  EXPECT_EQ(git::tail("é", 1), (git::Tail{"", true}));
}

TEST(PlainName, TakesGitNamesThatCannotMislead) {
  // The last name is 64 characters long, the most that is allowed; the list below has one of 65.
  for (const std::string& name : std::vector<std::string>{"main", "feature/login-2", "release_1.2",
                                                          "a/.lock", "A9", std::string(64, 'x')}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_plain_name(name));
  }
  // The ending `.lock` is refused in any mix of cases. The name with a zero byte is built with its
  // length of 3, because without it the string would stop at `a`, which is a plain name, and the
  // row would test nothing.
  for (const std::string& name : std::vector<std::string>{
           "", std::string(65, 'x'), "-x", ".x", "a..b", "a//b", "a/", "topic.lock", "topic.LOCK",
           "a/b.Lock", "a b", "caf\xc3\xa9", std::string("a\0b", 3), "a~b", "a:b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_name(name));
  }
}

TEST(TerminalCommand, IsOneTo8192BytesAfterTrimming) {
  // The limit applies after trimming. The input below has 3 bytes in front and 5 behind, the wide
  // space alone taking 3, so it is 8200 bytes long and is still admitted as exactly 8192.
  const std::string full(8192, 'x');
  EXPECT_EQ(terminal::admitted(" \n\t" + full + "\u3000\r\n"), full);
  EXPECT_EQ(terminal::admitted("  echo hi  "), "echo hi");
  // One text is a byte too long, one is only white space and trims to nothing, one is empty, and
  // one has a zero byte inside. That last one is short enough, yet it is refused with the same
  // kind as the others.
  for (const std::string& refused : {std::string(8193, 'x'), std::string(" \n\t\u3000 "),
                                     std::string(), std::string("echo \0hi", 8)}) {
    // The trace shows the length because one text is over 8000 characters long. The lengths 8193,
    // 7, 0 and 8 all differ, so each still names its row.
    SCOPED_TRACE(refused.size());
    auto got = terminal::admitted(refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CodeError::Kind::CommandSize);
  }
}

} // namespace
} // namespace corvane::code
