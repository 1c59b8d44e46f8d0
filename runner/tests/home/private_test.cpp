/*
 * Checks the two ways text reaches a home's files: whole replacement through a temporary file and
 * a rename, and appends to a runner log that moves aside once it is full. The tests use real files
 * and processes, with writers that are killed, raced or run under strace, and then read back
 * contents, modes and leftover names. Temporary names carry the process id, which lets a writer
 * clear its own leftovers and spare another's. Forked children end by _exit or a signal, so they
 * never run the parent's clean-up of the Scratch folder they share.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../owner/fixtures.hpp"
#include "home/home.hpp"
#include "owner/unix.hpp"
#include "traced.hpp"

namespace corvane::home {
namespace {

using corvane::testing::mode_of;
using corvane::testing::read_file;
using corvane::testing::Scratch;
using corvane::testing::write_file;
using owner::unix::Placing;
using owner::unix::temporary_at;
using owner::unix::write_whole;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Looks at one folder without descending. The order of the names is unspecified, so callers
// compare the result with an empty list or a single name.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().native().find(".tmp-") != std::string::npos)
      out.push_back(entry.path().filename());
  return out;
}

TEST(TemporaryName, ReplacesTheExtension) {
  const std::string pid = std::to_string(::getpid());
  // Only the last extension gives way, so a.tar.gz keeps its .tar. A leading dot starts a name and
  // not an extension, so .hidden stays whole and the suffix is added.
  const std::pair<const char*, std::string> cases[] = {
      {"/h/harness.json", "/h/harness.tmp-" + pid},
      {"/h/image-origin", "/h/image-origin.tmp-" + pid},
      {"/h/.hidden", "/h/.hidden.tmp-" + pid},
      {"/h/a.tar.gz", "/h/a.tar.tmp-" + pid},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(temporary_of(target), want);
  }
}

TEST(WritePrivate, ReplacesWholeWithMode0600AndLeavesNothingBehind) {
  Scratch s;
  fs::path target = s / "remembered.json";
  // Starts at 0644 so that 0600 afterwards shows the mode is not taken over from the replaced
  // file.
  write_file(target, "old", 0644);
  ASSERT_TRUE(write_private(target, "new content").has_value());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temporaries(s.path()).empty());

  // Even under a umask that would leave the file readable by no one or by everyone.
  mode_t old = ::umask(0277);
  // A umask of 0277 would turn a file created with 0600 into 0400. Finding 0600 below shows that
  // the mode is set on the file and not left to its creation.
  ASSERT_TRUE(write_private(s / "other.json", "x").has_value());
  ::umask(old);
  EXPECT_EQ(mode_of(s / "other.json"), 0600u);
}

TEST(WritePrivate, StaleTemporaryFiles) {
  Scratch s;
  fs::path target = s / "harness.json";
  // Another process's leftover does not disturb the write, and stays its own.
  fs::path foreign = s / "harness.tmp-1";
  // The id at the end, 1, stands for a process other than this one.
  write_file(foreign, "theirs");
  ASSERT_TRUE(write_private(target, "one").has_value());
  EXPECT_EQ(read_file(foreign), "theirs");
  // A leftover with this process's id (a crashed predecessor's) is removed and the write goes
  // through, whatever it is: a file, a link, a pipe.
  write_file(temporary_of(target), "stale");
  ASSERT_TRUE(write_private(target, "two").has_value());
  EXPECT_EQ(read_file(target), "two");
  // The link sits where the temporary file will go. Opening it for writing would overwrite the
  // victim, so the leftover has to be removed first and a new file made.
  fs::create_symlink(s / "victim", temporary_of(target));
  write_file(s / "victim", "keep");
  ASSERT_TRUE(write_private(target, "three").has_value());
  EXPECT_EQ(read_file(target), "three");
  EXPECT_EQ(read_file(s / "victim"), "keep");
  EXPECT_EQ(temporaries(s.path()), std::vector<std::string>{"harness.tmp-1"});
}

TEST(WritePrivate, AFailedWriteNamesTheTargetAndLeavesNoTemporaryFile) {
  Scratch s;
  // The rename fails: a folder holds the target's name.
  fs::create_directories(s / "busy.json/inside");
  // A file cannot be renamed over a folder, so the failure comes after the temporary file is
  // written. That is the case in which it has to be cleaned up.
  auto failed = write_private(s / "busy.json", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HomeError::Kind::Write);
  EXPECT_EQ(failed.error().path(), std::optional<Path>(s / "busy.json"));
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith(fmt::format("cannot write {}: ", (s / "busy.json").string())));
  EXPECT_TRUE(temporaries(s.path()).empty());
  // The folder is missing: nothing is made.
  auto missing = write_private(s / "no/such/file.json", "x");
  ASSERT_FALSE(missing.has_value());
  // The temporary file is what cannot be made here, but the error names the target, the only path
  // the caller knows.
  EXPECT_EQ(missing.error().message(),
            fmt::format("cannot write {}: No such file or directory (os error 2)",
                        (s / "no/such/file.json").string()));
  EXPECT_FALSE(fs::exists(s / "no"));
}

TEST(WritePrivate, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  Scratch s;
  fs::path target = s / "state.json";
  // Large enough that a kill often lands mid-write.
  const std::string contents[] = {std::string(300'000, 'a'), std::string(200'000, 'b'),
                                  std::string(100'000, 'c')};
  // Written before any child starts, so a round killed before its first rename still finds a whole
  // file. Each content has its own letter and length, so a cut or mixed file equals none of the
  // three.
  ASSERT_TRUE(write_private(target, contents[0]).has_value());
  // The fixed seed gives the same series of delays on every run. They range from 0 to 3
  // milliseconds, so kills fall at different points of a write.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  // A count of rounds, not a time: a loaded machine must not make the test fail.
  for (int rounds = 0; rounds < 400; ++rounds) {
    pid_t child = ::fork();
    if (child == 0) {
      // Starting at 1 makes the child write b, c, a and so on, so its first rename already changes
      // what the parent left. The loop ends only by a failed write or the kill.
      for (int i = 1;; ++i)
        if (!write_private(target, contents[i % 3]))
          ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child whose write failed has exited with status 1 by itself, and the later kill does not
    // change that status. This tells a broken writer from a killed one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    std::string now = read_file(target);
    ASSERT_TRUE(now == contents[0] || now == contents[1] || now == contents[2])
        << "a torn file of " << now.size() << " bytes after round " << rounds;
    ASSERT_EQ(mode_of(target), 0600u);
  }
}

TEST(WriteWhole, KeepsTheModeGivenAndANewNameRefusesOneTaken) {
  Scratch s;
  struct Case {
    const char* name;
    mode_t mode;
    Placing placing;
    bool taken;
    bool placed;
  };
  const Case cases[] = {
      {"over a file, the mode of the file it replaces", 0640, Placing::Replace, true, true},
      {"wider than the umask lets through", 0666, Placing::Replace, false, true},
      {"under a new name", 0604, Placing::New, false, true},
      {"under a name already taken", 0604, Placing::New, true, false},
  };
  // With this umask a file created with 0666 or 0604 would come out as 0600, so the wider modes
  // below must be set explicitly. The local variable hides the function of the same name, hence
  // the leading colons in the later call.
  const mode_t umask = ::umask(0077);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a folder of its own, so a name is taken only where the row says so.
    const fs::path folder = s / fmt::format("f{}", n++);
    fs::create_directory(folder);
    const fs::path target = folder / "settings.json";
    if (c.taken)
      write_file(target, "old", 0600);
    auto temporary = temporary_at(folder / "settings.corvane-1");
    ASSERT_TRUE(temporary);
    // The temporary file is handed over by move: write_whole fills it, places it and removes it on
    // failure, and the test must not use it again.
    auto wrote = write_whole(std::move(*temporary), target, "new", c.mode, c.placing);
    EXPECT_EQ(wrote.has_value(), c.placed);
    // A taken name has an error of its own, so a caller can tell it from a write that failed. The
    // file already there keeps its content and its 0600.
    if (!c.placed) {
      EXPECT_TRUE(wrote.error().is_already_there());
    }
    EXPECT_EQ(read_file(target), c.placed ? "new" : "old");
    EXPECT_EQ(mode_of(target), c.placed ? c.mode : 0600u);
    // The temporary file never stays, placed or not.
    EXPECT_FALSE(fs::exists(folder / "settings.corvane-1"));
  }
  ::umask(umask);
}

// Run under strace by the next test: one private write.
TEST(WritePrivate, OneWriteForTheTracer) {
  const char* folder = std::getenv("CORVANE_TRACED_FOLDER");
  // In an ordinary run the variable is absent and the test is skipped. The next test starts this
  // one in a traced process with the variable set.
  if (!folder)
    GTEST_SKIP() << "run by the sync-order test";
  ASSERT_TRUE(write_private(fs::path(folder) / "harness.json", "{}"));
}

TEST(WritePrivate, TheDataThenTheRenameThenTheFolderReachTheDevice) {
  // Asserted and not skipped: a machine without strace fails here rather than leaving the order of
  // the calls unchecked.
  ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is not installed";
  Scratch s;
  const fs::path folder = s / "traced";
  fs::create_directory(folder);
  // Only syncs and renames are traced. The three rename calls are listed because the C library may
  // use any of them for one rename.
  const corvane::testing::Trace trace{corvane::testing::traced_row(
      "WritePrivate.OneWriteForTheTracer", "fdatasync,fsync,rename,renameat,renameat2",
      "CORVANE_TRACED_FOLDER", folder, s / "trace")};
  ASSERT_FALSE(trace.text.empty()) << "the traced run failed";
  const std::string& text = trace.text;
  // The data has to reach the device before the rename. Otherwise a power cut could leave the
  // final name on a file whose content was never stored.
  const auto data = trace.at("fdatasync(");
  EXPECT_NE(text.substr(data, 200).find("/harness.tmp-"), std::string::npos) << text;
  // Each search starts where the one before it matched, so a match also proves the order. The
  // closing quote picks the rename's text argument, since the paths of open descriptors are shown
  // in angle brackets, as in "/traced>)" below. The folder is synced last because the new name is
  // an entry in it.
  const auto renamed = trace.at("/harness.json\"", data);
  (void)trace.at("fsync(", renamed);
  (void)trace.at("/traced>)", renamed);
}

TEST(Forget, TellsWhetherTheFileWasThere) {
  Scratch s;
  write_file(s / "f", "x");
  // A missing file is an answer and not an error: the first call gives true, the second false.
  // Only a removal that fails gives an error.
  EXPECT_EQ(forget(s / "f"), true);
  EXPECT_FALSE(fs::exists(s / "f"));
  EXPECT_EQ(forget(s / "f"), false);
  // A folder is refused and left in place, so forget cannot take away a whole tree by mistake.
  fs::create_directory(s / "folder");
  auto refused = forget(s / "folder");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HomeError::Kind::Write);
  EXPECT_TRUE(fs::exists(s / "folder"));
}

// Matches a whole line and captures the message after the stamp. The stamp is 24 characters and a
// space, which is where the 25 used further down comes from.
const std::regex log_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");

TEST(Log, AppendsOneTimedLinePerCall) {
  Scratch s;
  Home home = Home::resolve(s.path()).value();
  home.log("daemon: started");
  home.log("");
  std::string text = read_file(s / "runner.log");
  EXPECT_EQ(mode_of(s / "runner.log"), 0600u);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, log_line)) << line;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"daemon: started", ""}));
  // Checked on the raw text because getline gives the same lines whether or not the last one ends
  // in a newline. Without it the next append would join that line.
  EXPECT_EQ(text.back(), '\n');
  // An existing log keeps its mode.
  ::chmod((s / "runner.log").c_str(), 0640);
  home.log("link: up");
  EXPECT_EQ(mode_of(s / "runner.log"), 0640u);
}

TEST(Log, ManyProcessesAtOnceTearNoLine) {
  Scratch s;
  Home home = Home::resolve(s.path()).value();
  // Makes 900 lines of about 6,000 bytes, some 5.4 MB. One earlier log is kept, so the total must
  // not fill the log twice, or the first lines would be gone and the counts below would fall
  // short. Bear that in mind before raising either number.
  constexpr int writers = 6, lines_each = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t child = ::fork();
    if (child == 0) {
      // Longer than a pipe's atomic size, so only a single append per line keeps it whole.
      std::string filler(6000, static_cast<char>('a' + w));
      for (int i = 0; i < lines_each; ++i)
        home.log(fmt::format("w{} {} {}", w, i, filler));
      ::_exit(0);
    }
    // All children are started before the first wait, so that they write at the same time.
    children.push_back(child);
  }
  for (pid_t child : children)
    ::waitpid(child, nullptr, 0);
  // More than the log holds: the lines before its last move aside are in the earlier log.
  std::istringstream lines(read_file(s / std::string(earlier_log)) + read_file(s / "runner.log"));
  std::string line;
  std::map<int, int> counts;
  // The back reference asks for 5,999 more of the captured letter, 6,000 in all. A line with
  // another writer's text inside it therefore cannot match.
  const std::regex body(R"(w(\d) (\d+) ([a-z])\3{5999})");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, log_line)) << line.substr(0, 80);
    std::string message = m[1];
    std::smatch b;
    ASSERT_TRUE(std::regex_match(message, b, body)) << message.substr(0, 80);
    // Writer 2 fills its lines with 'c', so number and letter must agree. A start from one writer
    // joined to filler from another fails here.
    EXPECT_EQ(b[3].str()[0], 'a' + std::stoi(b[1]));
    ++counts[std::stoi(b[1])];
  }
  // A writer with no lines reads as 0 from the map. An exact count rules out both lost and doubled
  // lines.
  for (int w = 0; w < writers; ++w)
    EXPECT_EQ(counts[w], lines_each) << "writer " << w;
}

TEST(Log, AFailureGoesToStandardErrorAndMakesNothing) {
  Scratch s;
  // Each row builds its own home through lay and gives the reason that log_trouble must report for
  // it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::string trouble; // with {h} for the home
  };
  const Case cases[] = {
      {"no home folder", [](const fs::path&) {}, "the home folder {h} is not there"},
      {"a link in place of the log",
       [&](const fs::path& h) {
         fs::create_directory(h);
         write_file(s / "victim", "");
         fs::create_symlink(s / "victim", h / "runner.log");
       },
       "{h}/runner.log is a link, and the runner log follows none"},
      {"a pipe in place of the log",
       [](const fs::path& h) {
         fs::create_directory(h);
         ::mkfifo((h / "runner.log").c_str(), 0600);
       },
       "{h}/runner.log is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path h = s / fmt::format("h{}", n++);
    c.lay(h);
    Home home = Home::resolve(h).value();
    std::string trouble = c.trouble;
    // Replaces one {h}, three characters long, so a row must contain it exactly once. With none,
    // find returns npos and replace throws.
    trouble.replace(trouble.find("{h}"), 3, h.string());
    // Asked before anything is logged: the trouble can be told from the state of the folder alone.
    EXPECT_EQ(home.log_trouble(), trouble);
    ::testing::internal::CaptureStderr();
    home.log("daemon: lost");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("corvane: cannot write the runner log ("));
    EXPECT_THAT(err, ::testing::EndsWith("): daemon: lost\n"));
  }
  // The first row never made its home, and a failed log line must not make it either. The victim's
  // empty content shows the same for the link.
  EXPECT_FALSE(fs::exists(s / "h0"));
  EXPECT_EQ(read_file(s / "victim"), "");
}

TEST(Log, AWritableLogOrOneNotMadeYetIsNoTrouble) {
  Scratch s;
  Home home = Home::resolve(s.path()).value();
  // A log that does not exist yet is no trouble as long as its folder does, since the first line
  // will make it.
  EXPECT_EQ(home.log_trouble(), std::nullopt);
  EXPECT_FALSE(fs::exists(s / "runner.log")); // looking makes nothing
  home.log("daemon: here");
  EXPECT_EQ(home.log_trouble(), std::nullopt);
}

std::vector<std::string> lines_in(const fs::path& file) {
  std::istringstream lines(read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);)
    out.push_back(line);
  return out;
}

// The messages of a log file, without their time stamps; every line must be a whole one.
std::vector<std::string> messages_in(const fs::path& file) {
  // Static because building a regex is slow and this helper runs twice in each of the rounds of
  // the test on full logs.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::istringstream lines(read_file(file));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() >= 25 && std::regex_match(line.substr(0, 25), stamp))
        << line.substr(0, 80);
    // A failed expectation does not leave the function, and substr throws when its start lies past
    // the end. The minimum turns a short line into an empty message instead.
    out.push_back(line.substr(std::min<std::size_t>(25, line.size())));
  }
  return out;
}

TEST(Log, EveryControlCharacterIsEscapedSoNoMessageForgesALine) {
  Scratch s;
  Home home = Home::resolve(s.path()).value();
  // A break is kept only when two spaces follow it, so " x" after one space is escaped, and so is
  // a break at the end. Valid UTF-8 passes, other bytes are shown as \xFF, and a backslash already
  // in a message is left as it is. The nul row gives its length, 8, because a plain literal would
  // stop at the nul. The c1 literal is split so that "31" is not read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"stop agt_x\n2026-01-01T00:00:00.000Z daemon stopped after its drain: nothing running",
       "stop agt_x\\n2026-01-01T00:00:00.000Z daemon stopped after its drain: nothing running"},
      {"a\rb\tc", "a\\rb\\tc"},
      // A report's indented items stay lines of their entry; any other break is escaped.
      {"3 written\n  written: /a\n x\n", "3 written\n  written: /a\\n x\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("nul\0del\x7f", 8), "nul\\u{0}del\\u{7f}"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u{9b}31m"},
      {"not utf-8 \xff\x9b", "not utf-8 \\xFF\\x9B"},
      {"kept: caf\xc3\xa9 \xe2\x86\x92 \\n", "kept: caf\xc3\xa9 \xe2\x86\x92 \\n"},
  };
  for (const auto& [message, shown] : cases)
    home.log(message);
  std::vector<std::string> want;
  for (const auto& [message, shown] : cases)
    want.push_back(shown);
  // An entry's indented lines are part of it.
  auto entries = [&] {
    // Rebuilds entries from lines: one that starts with two spaces joins the entry before it, and
    // any other loses its 25 characters of stamp and space and starts a new one.
    std::vector<std::string> out;
    for (auto& line : lines_in(s / "runner.log"))
      if (line.starts_with("  ") && !out.empty())
        out.back() += "\n" + line;
      else
        out.push_back(line.substr(std::min<std::size_t>(25, line.size())));
    return out;
  };
  EXPECT_EQ(entries(), want);

  // A message past the limit is cut, and says so.
  home.log(std::string(log_message_limit + 10, 'x'));
  // Each break becomes two characters when escaped, so this message doubles in size. The limit has
  // to hold for the text as written, not just for the message passed in.
  home.log(std::string(log_message_limit, '\n'));
  auto lines = entries();
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_EQ(lines[want.size()], std::string(log_message_limit, 'x') + "…");
  // The ellipsis alone takes three bytes in UTF-8, so the size may pass the limit a little. The
  // next check shows that the cut does not fall inside an escape.
  EXPECT_LE(lines.back().size(), log_message_limit + 8);
  EXPECT_TRUE(lines.back().ends_with("\\n…"));
}

TEST(Log, AFullLogMovesAsideOnceAndTheEarlierOneGoes) {
  Scratch s;
  Home home = Home::resolve(s.path()).value();
  const fs::path log = s / "runner.log", earlier = s / std::string(earlier_log);
  const std::string old_line = "2026-01-01T00:00:00.000Z old\n";
  // Fills the log until one more old line of 29 bytes would pass the limit, which leaves fewer
  // than 29 bytes free. The shortest line logged afterwards, "link: up", takes 25 + 8 + 1 = 34
  // bytes, so it never fits and the move has to happen.
  auto fill = [&](char c) {
    std::string full;
    while (full.size() + old_line.size() <= log_limit)
      full += old_line;
    // Position 25 is the first letter of the first message, so "old" becomes "ald" or "bld". This
    // tells one full log from the next when the earlier log is compared.
    full.replace(25, 1, std::string(1, c));
    // The mode 0640 differs from the 0600 expected of the fresh log, which shows that a new file
    // was made and the full one not just emptied.
    write_file(log, full, 0640);
    return full;
  };
  const std::string first = fill('a');
  home.log("link: up");
  EXPECT_EQ(read_file(earlier), first);
  EXPECT_EQ(messages_in(log), std::vector<std::string>{"link: up"});
  EXPECT_EQ(mode_of(log), 0600u);
  // The next line of a log with room stays in it.
  home.log("link: down");
  EXPECT_EQ(messages_in(log), (std::vector<std::string>{"link: up", "link: down"}));

  // The earlier log is replaced by the next full one, whatever it was.
  const std::string second = fill('b');
  home.log("daemon: one more");
  EXPECT_EQ(read_file(earlier), second);
  EXPECT_EQ(messages_in(log), std::vector<std::string>{"daemon: one more"});

  // Writers that find it full at the same moment move it aside once: the full log survives as
  // the earlier one, and no writer's line is lost.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string full = fill('c');
    // The pipe is a starting gate. Children block on the read until the parent closes its write
    // end, and then all see the end of the file together. Each child must close its own copy of
    // that end first, or the gate would never open.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    constexpr int writers = 8;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        home.log(fmt::format("writer {}", w));
        ::_exit(0);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t child : children)
      ::waitpid(child, nullptr, 0);
    // Compared by its start and not as a whole: a writer that opened the log just before the move
    // may still append to it afterwards. A second move would put a short log here, and the check
    // would fail.
    const std::string moved = read_file(earlier);
    ASSERT_TRUE(moved.starts_with(full)) << moved.size() << " bytes in the earlier log";
    auto lines = messages_in(log);
    const auto after = messages_in(earlier);
    // Dividing the full size by the 29 bytes of an old line gives the number of old lines, so
    // 2,900 bytes would be 100. What follows them are writers' lines that landed in the moved
    // file, and they count as kept.
    lines.insert(lines.end(),
                 after.begin() + static_cast<std::ptrdiff_t>(full.size() / old_line.size()),
                 after.end());
    // The race decides the order, so both sides are compared sorted. The wanted list is already in
    // order as long as writer numbers have one digit; "writer 10" would sort before "writer 2".
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    for (int w = 0; w < writers; ++w)
      want.push_back(fmt::format("writer {}", w));
    EXPECT_EQ(lines, want);
  }
}

} // namespace
} // namespace corvane::home
