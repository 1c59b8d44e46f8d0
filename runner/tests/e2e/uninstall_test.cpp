// The built `corvane uninstall`: the service, unpairing and closing lines on a bare machine;
// --purge taking the home away, keeping a folder that holds the user's files, refusing the
// user's own home folder, and failing on a file the system will not remove.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "memory/sync.hpp"

namespace corvane::e2e {
namespace {

// The text that ends a successful run. The bare-machine test compares it whole at the end of the
// output and the purge test expects it straight after the purge line, so one changed word fails
// both.
constexpr const char* closing =
    "Corvane's file library stays beside the sandbox runtime for every user; `sudo rm -r "
    "\"$(npm root --global)/corvane-file-boundary\" "
    "\"$(npm root --global)/corvane-file-boundary-linux-x64-gnu\"` removes it.\n"
    "The Claude Code and Codex sign-ins on this machine are left as they were.\n";

// Creates missing parent folders first, since an ofstream does not; a file already there is
// replaced whole.
void write(const fs::path& path, const char* text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Asks about the entry itself without following a link, so a dangling symlink left behind still
// counts as there and a removal check cannot miss it.
bool there(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

// Binary and unformatted, so line endings, blanks and a missing last newline come back byte for
// byte; a file that cannot be opened reads as empty.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a new fixture and so its own machine_. Tests lay out files, run the built program
// through uninstalled(), then look at its two output streams and at what is left on disk.
class Uninstall : public ::testing::Test {
protected:
  Uninstall() : machine_(false) {}

  struct Ran {
    int status;
    std::string out;
    std::string err;
  };
  // Takes the home as an argument, so a test can aim the program at a folder other than the
  // machine's home while the environment stays the machine's. A run with no exit status within 30
  // seconds gives -1, which no test expects, so a hang shows as a failed status check.
  Ran uninstalled(const fs::path& home, bool purge) {
    std::vector<std::string> words = {CORVANE_BIN, "uninstall", "--home", home.string()};
    if (purge)
      words.push_back("--purge");
    Program program(words, machine_.environment(), machine_.root() / "uninstall.err");
    auto status = program.exited(30s);
    return {status.value_or(-1), program.rest(), program.err()};
  }
  [[nodiscard]] fs::path home() const { return machine_.home().path(); }

  Machine machine_;
};

TEST_F(Uninstall, ABareMachineGetsTheServiceUnpairAndClosingLines) {
  auto ran = uninstalled(home(), false);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // Compared whole, so the order of the lines counts and an extra line fails the test.
  EXPECT_EQ(ran.out, std::string("No Corvane service was installed for this account.\n"
                                 "This machine was not paired.\n"
                                 "Nothing Corvane added was still on this machine.\n") +
                         closing);
  EXPECT_TRUE(there(home()));
}

TEST_F(Uninstall, TheEarlierLogGoesAndTheLogStays) {
  write(home() / "runner.log", "a line\n");
  write(home() / "runner.log.1", "an earlier line\n");
  auto ran = uninstalled(home(), false);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(there(home() / "runner.log"));
  EXPECT_FALSE(there(home() / "runner.log.1"));
}

TEST_F(Uninstall, PurgeTakesTheHomeAwayAndThenFindsItGone) {
  // The home goes only if purge counts each of these as Corvane's own: one unknown name, like
  // notes.txt in PurgeKeepsAFolderThatHoldsTheUsersFiles, would keep the folder.
  write(home() / "harness.json", "{}");
  write(home() / "harness.tmp-4242");
  write(home() / "checkpoints" / "agt_00000000000000000000000001" / "carry.json");
  write(home() / "runner.log", "a line\n");
  write(home() / "runner.log.1", "an earlier line\n");
  auto ran = uninstalled(home(), true);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(fmt::format("\nPurged {}.\n{}", home().string(), closing)),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(there(home()));
  auto again = uninstalled(home(), true);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(fmt::format("\n{} was already gone.\n{}", home().string(), closing)),
            std::string::npos)
      << again.out;
}

// Account memory must not outlive the runner in the user's files: each placed block is lifted
// before the record naming it goes, with the home purged or kept.
TEST_F(Uninstall, EveryPlacedMemoryBlockIsLiftedFirst) {
  const fs::path user = machine_.root() / "user";
  const fs::path kept = user / "p" / "CLAUDE.md";
  // Does not exist beforehand: placing the block creates it, so lifting the block must delete the
  // file rather than leave it empty.
  const fs::path made = user / "q" / "AGENTS.md";
  // A CRLF, a two-byte character and no final line break: a lift that tidied the text would change
  // one of them.
  const std::string text = "# Mine\r\nno final break \xc3\xa9";
  // Each pass lays the files and the record out again, because the run in the pass before took the
  // blocks and the record away.
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purged" : "home kept");
    ASSERT_TRUE(machine_.home().ensure());
    const fs::path record = home() / "memory-synced.json";
    write(kept, text.c_str());
    fs::create_directories(made.parent_path());
    memory::sync::Synced synced;
    const auto block = memory::sync::block_of("- Prefers tabs");
    for (const auto& file : {kept, made})
      ASSERT_EQ(synced.place(file, block, memory::sync::stored_at(record)),
                memory::sync::Kept::Written);
    // The program is a process of its own and learns from this file which files hold a block.
    ASSERT_TRUE(synced.store(record));
    // Shows that the block went in; without this, the equality after the run would also hold if
    // nothing had ever been placed.
    ASSERT_NE(read(kept), text);

    auto ran = uninstalled(home(), purge);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read(kept), text);
    EXPECT_FALSE(there(made));
    EXPECT_FALSE(there(record));
    for (const auto& file : {kept, made})
      EXPECT_NE(ran.out.find(fmt::format("\n  removed: Corvane's block in {}\n", file.string())),
                std::string::npos)
          << ran.out;
  }
}

// A block that could not be lifted keeps the record naming it, so a later unpair can still take
// it out: the purge leaves the home whole rather than strand the block, and goes once it is out.
TEST_F(Uninstall, PurgeKeepsTheHomeWhileABlockCouldNotBeLifted) {
  const fs::path folder = machine_.root() / "user" / "p";
  const fs::path file = folder / "CLAUDE.md";
  const fs::path record = home() / "memory-synced.json";
  const std::string text = "# Mine\n";
  write(file, text.c_str());
  memory::sync::Synced synced;
  ASSERT_EQ(
      synced.place(file, memory::sync::block_of("- Prefers tabs"), memory::sync::stored_at(record)),
      memory::sync::Kept::Written);
  ASSERT_TRUE(synced.store(record));
  // The flag goes on the folder, not the file: it bars creating, renaming and removing entries
  // there, while a plain write into the existing file would still go through.
  auto immutable = [&](bool on) {
    return std::system(fmt::format("chattr {} '{}'", on ? "+i" : "-i", folder.string()).c_str()) ==
           0;
  };
  ASSERT_TRUE(immutable(true)) << "the rewrite must be refused for this row";
  auto ran = uninstalled(home(), true);
  // Cleared before the checks, as the second run below has to lift the block from this same
  // folder.
  ASSERT_TRUE(immutable(false));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, fmt::format("corvane: {} was not removed: it still records Corvane's block in "
                                 "{}, which could not be lifted: run `corvane unpair` again once "
                                 "it can be, then purge\n",
                                 home().string(), file.string()));
  EXPECT_TRUE(there(record));
  EXPECT_NE(read(file), text);

  // The record that the first run kept still names the file, so this run can lift the block and
  // then take the home.
  auto again = uninstalled(home(), true);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read(file), text);
  EXPECT_FALSE(there(home()));
}

TEST_F(Uninstall, PurgeKeepsAFolderThatHoldsTheUsersFiles) {
  write(home() / "notes.txt", "mine");
  // A name purge knows, beside one it does not: the first goes, the second keeps the folder, and
  // the run still counts as a success.
  write(home() / "grants.json", "{}");
  auto ran = uninstalled(home(), true);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find(fmt::format("\nPurged Corvane's files from {}; the folder stays, as it "
                                     "holds files Corvane did not write.\n",
                                     home().string())),
            std::string::npos)
      << ran.out;
  EXPECT_TRUE(there(home() / "notes.txt"));
  EXPECT_FALSE(there(home() / "grants.json"));
}

TEST_F(Uninstall, PurgeRefusesTheUsersOwnHomeFolderBeforeAnythingIsDone) {
  const fs::path user = machine_.root() / "user";
  write(user / "bin" / "tool");
  // The purge test sees this same name go with the home; here it stays, because the refusal covers
  // the folder as a whole.
  write(user / "harness.json", "{}");
  auto ran = uninstalled(user, true);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, fmt::format("corvane: {} is not a folder Corvane keeps to itself, so --purge "
                                 "removes nothing from it\n",
                                 user.string()));
  EXPECT_TRUE(there(user / "bin" / "tool"));
  EXPECT_TRUE(there(user / "harness.json"));
}

TEST_F(Uninstall, APurgeTheSystemRefusesFailsAloneWithTheHomeShownEscaped) {
  // A zero-width space in the home's name: escaped in the failure, as typed elsewhere.
  const fs::path odd = machine_.root() / "odd\u200bhome";
  fs::create_directories(odd);
  ::chmod(odd.c_str(), 0700);
  write(odd / "runner.log", "a line\n");
  // An immutable file cannot be unlinked even by root, which gives the purge a real refusal.
  // Setting the flag needs privilege and a file system that knows it, hence the skip.
  if (std::system(("chattr +i '" + (odd / "runner.log").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  auto ran = uninstalled(odd, true);
  (void)std::system(("chattr -i '" + (odd / "runner.log").string() + "'").c_str());
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, fmt::format("corvane: {}/odd\\u{{200b}}home was not removed: Operation not "
                                 "permitted (os error 1)\n",
                                 machine_.root().string()));
  // The file the system kept is still there.
  EXPECT_TRUE(there(odd / "runner.log"));
}

} // namespace
} // namespace corvane::e2e
