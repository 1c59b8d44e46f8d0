/*
 * Runs the instruction loader against real folders in a scratch directory. A Tree lays out a
 * repository, at_start gathers the files from its root down to the working folder and returns a
 * state with what was loaded, and on_touch later uses that same state to offer files from deeper
 * folders. The state's taken set is what keeps a file from being offered twice. Loaded collects
 * sections, and fitted turns them into the final text with its preamble, file list and cut. The
 * last tests put pipes and a folder that keeps changing in the loader's way.
 */
#include "instructions/instructions.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::instructions::Fitted;
using corvane::instructions::Instructions;
using corvane::instructions::Loaded;
using corvane::instructions::Path;
using corvane::instructions::preamble;
using corvane::instructions::unlimited;
using corvane::testing::Scratch;

// Makes missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the bytes are in the file before the next call reads it.
void write(const Path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Expected texts are compared byte for byte, so this must match the loader's heading exactly:
// section("A.md", "x") is two line feeds, "## A.md", two line feeds and "x".
std::string section(const std::string& shown, const std::string& text) {
  return "\n\n## " + shown + "\n\n" + text;
}

// The words name what stopped the text, such as "32 KiB" or a caller's own limit, and the file is
// shown by its full path.
std::string note(const std::string& words, const Path& file) {
  return "\n\n(Corvane stopped at " + words + " inside " + file.string() +
         "; read the rest with the Read tool when you need it.)";
}

// A repository at `repo` with files from the root down to repo/mid/leaf.
struct Tree {
  // The paths below are built from scratch and from each other, so the order of these members
  // matters.
  Scratch scratch;
  Path repo = scratch / "repo";
  Path leaf = repo / "mid" / "leaf";
  Tree() {
    // The .git folder is what makes repo the root; an empty one is enough.
    fs::create_directories(repo / ".git");
    fs::create_directories(leaf);
  }
};

// For tests that expect some text: no limit applies, so the empty words for a limit are not
// needed. A missing result fails the test yet still returns an empty Fitted, because the ASSERT
// macros cannot be used in a function that returns a value.
Fitted rendered(const Loaded& loaded) {
  auto fitted = loaded.fitted(unlimited, "");
  EXPECT_TRUE(fitted);
  return fitted.value_or(Fitted{});
}

TEST(Instructions, StartOffersTheRootFirstAndEachFolderInItsOrder) {
  Tree t;
  write(t.repo / "CLAUDE.md", "root rules\n\n");
  write(t.repo / "mid" / "CLAUDE.md", "  mid rules");
  write(t.leaf / "AGENTS.md", "agents");
  write(t.leaf / "CLAUDE.local.md", "local");
  write(t.leaf / ".claude" / "CLAUDE.md", "dot");
  write(t.leaf / "CLAUDE.md", "leaf");
  // The bound passed below is the scratch folder itself, so it is the repository root, not the
  // bound, that keeps this file out.
  write(t.scratch / "CLAUDE.md", "above the repository");

  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  // These names refer into started, which has to stay alive as long as they are used.
  auto& [state, loaded] = *started;
  EXPECT_EQ(state.root, t.repo);
  EXPECT_EQ(state.folder, t.leaf);
  // Within one folder the order is CLAUDE.md, .claude/CLAUDE.md, CLAUDE.local.md, then the agents
  // file, whatever order they were written in.
  const std::vector<Path> files = {t.repo / "CLAUDE.md",       t.repo / "mid" / "CLAUDE.md",
                                   t.leaf / "CLAUDE.md",       t.leaf / ".claude" / "CLAUDE.md",
                                   t.leaf / "CLAUDE.local.md", t.leaf / "AGENTS.md"};
  const Fitted fitted = rendered(loaded);
  EXPECT_EQ(fitted.files, files);
  EXPECT_EQ(fitted.cut, std::nullopt);
  // Trailing white space goes, leading white space stays.
  EXPECT_EQ(fitted.text, std::string(preamble) + section("CLAUDE.md", "root rules") +
                             section("mid/CLAUDE.md", "  mid rules") +
                             section("mid/leaf/CLAUDE.md", "leaf") +
                             section("mid/leaf/.claude/CLAUDE.md", "dot") +
                             section("mid/leaf/CLAUDE.local.md", "local") +
                             section("mid/leaf/AGENTS.md", "agents"));
}

TEST(Instructions, TheRootIsLookedForNoHigherThanTheBound) {
  Tree t;
  write(t.repo / "CLAUDE.md", "root");
  write(t.leaf / "CLAUDE.md", "leaf");
  struct Row {
    const char* name;
    Path bound;
    Path root;
  };
  // With the bound at repo/mid the search never reaches repo, where .git lies, so the working
  // folder becomes its own root. A bound that is not above the folder at all has the same result.
  const std::vector<Row> rows = {
      {"a bound above the repository", t.scratch.path(), t.repo},
      {"a bound below the repository root", t.repo / "mid", t.leaf},
      {"a bound the folder is not under", t.scratch / "elsewhere", t.leaf},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = Instructions::at_start(t.leaf, row.bound, false);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->first.root, row.root);
  }
  // A working folder that does not exist gives no value instead of an empty load.
  EXPECT_FALSE(Instructions::at_start(t.scratch / "missing", t.scratch.path(), false));
}

TEST(Instructions, ABlankOverrideGivesWayToAgentsFile) {
  Scratch s;
  // The no-break space, U+00A0, counts as blank here too, so the test for blank must know more
  // than the ASCII white space.
  write(s / "AGENTS.override.md", " \n\t\u00a0\n");
  write(s / "AGENTS.md", "plain");
  EXPECT_EQ(corvane::instructions::agents_file(s.path()), s / "AGENTS.md");
  write(s / "AGENTS.override.md", "override");
  EXPECT_EQ(corvane::instructions::agents_file(s.path()), s / "AGENTS.override.md");
  Scratch empty;
  EXPECT_EQ(corvane::instructions::agents_file(empty.path()), std::nullopt);
}

// The last argument of at_start is true for such a session. AGENTS files between the root and the
// working folder are then marked taken without being offered, while CLAUDE.md files load as usual.
TEST(Instructions, CodexSessionsAreNotFedTheAgentsFilesOfTheirChain) {
  Tree t;
  write(t.repo / "AGENTS.md", "root agents");
  write(t.leaf / "AGENTS.override.md", "leaf override");
  write(t.leaf / "CLAUDE.md", "leaf");
  write(t.leaf / "sub" / "AGENTS.md", "sub agents");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), true);
  ASSERT_TRUE(started);
  auto& [state, loaded] = *started;
  EXPECT_EQ(rendered(loaded).files, std::vector<Path>{t.leaf / "CLAUDE.md"});
  EXPECT_TRUE(state.taken.contains(t.repo / "AGENTS.md"));
  // A folder below the working folder is not part of that chain, so its agents file is still
  // offered on touch.
  EXPECT_EQ(rendered(state.on_touch(t.leaf / "sub" / "x.md")).files,
            std::vector<Path>{t.leaf / "sub" / "AGENTS.md"});

  // The same tree with the flag off: the agents files now appear, the leaf's override after its
  // CLAUDE.md.
  auto claude = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(claude);
  EXPECT_EQ(rendered(claude->second).files,
            (std::vector<Path>{t.repo / "AGENTS.md", t.leaf / "CLAUDE.md",
                               t.leaf / "AGENTS.override.md"}));
}

TEST(Instructions, ImportsAreTakenOnceInPreOrderToTheirDepth) {
  Tree t;
  write(t.repo / "CLAUDE.md", "see @docs/a.md and @docs/shared.md and @~/home.md");
  // Imports resolve against the folder of the file that names them: @shared.md here means
  // docs/shared.md. Pre-order puts shared.md right after a.md and ahead of cycle.md, although
  // CLAUDE.md names it as well.
  write(t.repo / "docs" / "a.md", "a, which needs @shared.md and @../docs/cycle.md");
  write(t.repo / "docs" / "shared.md", "shared");
  // Both names lead back to files already taken, which is what ends the cycle.
  write(t.repo / "docs" / "cycle.md", "back to @a.md and @/" + (t.repo / "CLAUDE.md").string());
  write(t.leaf / "CLAUDE.md", "@d1.md");
  // A chain d1 to d5 in which each file names the next. CLAUDE.md imports d1 at level one, so d4
  // is level four and the last one taken.
  for (int i = 1; i <= 5; ++i)
    write(t.leaf / ("d" + std::to_string(i) + ".md"),
          "level " + std::to_string(i) + " @d" + std::to_string(i + 1) + ".md");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  const auto d = [&](int i) { return t.leaf / ("d" + std::to_string(i) + ".md"); };
  // The shared file comes under its first importer; the fifth import level is not followed.
  EXPECT_EQ(rendered(started->second).files,
            (std::vector<Path>{t.repo / "CLAUDE.md", t.repo / "docs" / "a.md",
                               t.repo / "docs" / "shared.md", t.repo / "docs" / "cycle.md",
                               t.leaf / "CLAUDE.md", d(1), d(2), d(3), d(4)}));
  // The file beyond the depth is not marked taken either.
  EXPECT_FALSE(started->first.taken.contains(d(5)));
}

TEST(Instructions, NothingOutsideTheRootIsTaken) {
  Tree t;
  write(t.scratch / "outside.md", "outside");
  // Four ways out of the repository: a relative path, an absolute path, a link inside the
  // repository and a home path. The link in the leaf below adds a fifth, through an instruction
  // file's own name. So a path must be judged by where it leads, not by how it is spelled.
  write(t.repo / "CLAUDE.md",
        "@../outside.md @" + (t.scratch / "outside.md").string() + " @linked.md @~/outside.md");
  fs::create_symlink(t.scratch / "outside.md", t.repo / "linked.md");
  fs::create_symlink(t.scratch / "outside.md", t.leaf / "CLAUDE.md");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  EXPECT_EQ(rendered(started->second).files, std::vector<Path>{t.repo / "CLAUDE.md"});
  EXPECT_EQ(rendered(started->second).text.find("outside\n"), std::string::npos);
}

TEST(Instructions, ALongFileIsCutAtTheBudgetWithItsNote) {
  Tree t;
  // The heading counts against the budget: "## CLAUDE.md" with its four line feeds is 16 bytes,
  // which leaves 32,752 of the 40,000 characters.
  write(t.repo / "CLAUDE.md", std::string(40'000, 'x'));
  write(t.leaf / "CLAUDE.md", "never read");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  auto& [state, loaded] = *started;
  EXPECT_EQ(loaded.body.size(), corvane::instructions::budget);
  const Fitted fitted = rendered(loaded);
  EXPECT_EQ(fitted.files, std::vector<Path>{t.repo / "CLAUDE.md"});
  EXPECT_EQ(fitted.cut, t.repo / "CLAUDE.md");
  // The note says "32 KiB" although rendered passes empty words, so a cut made while loading
  // brings its own words.
  EXPECT_TRUE(fitted.text.ends_with(note("32 KiB", t.repo / "CLAUDE.md")));
  // After the cut nothing more of the call is marked taken.
  EXPECT_FALSE(state.taken.contains(t.leaf / "CLAUDE.md"));
}

TEST(Instructions, ABlankFileHasNoSectionButCountsAsTaken) {
  Tree t;
  write(t.leaf / "CLAUDE.md", " \n\n\t");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  // A blank file leaves no entry in files, and with no sections there is nothing to fit, not even
  // a bare preamble.
  EXPECT_TRUE(started->second.files.empty());
  EXPECT_FALSE(started->second.fitted(unlimited, ""));
  EXPECT_TRUE(started->first.taken.contains(t.leaf / "CLAUDE.md"));
}

TEST(Instructions, OnlyWhiteSpaceAtTheEndIsLeftOut) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> kept; // none: no section
  };
  // Trimming has to go by whole characters, since wide white space takes two or three bytes in
  // UTF-8. The row ending in a euro sign guards the other side: no byte of a visible last
  // character may be lost.
  const std::vector<Row> rows = {
      {"nothing to leave", "rules", "rules"},
      {"line ends", "rules\r\n\r\n", "rules"},
      {"wide white space", "rules\u3000\u00a0\u2028\u0085 \t", "rules"},
      {"white space inside stays", " a \u00a0 b\u3000\n", " a \u00a0 b"},
      {"a last character of several bytes", "r\u00e9gles \u20ac", "r\u00e9gles \u20ac"},
      {"a non-breaking space only", "\u00a0", std::nullopt},
      {"wide white space only", "\u3000\n\u2029", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t;
    write(t.leaf / "CLAUDE.md", row.bytes);
    auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
    ASSERT_TRUE(started);
    const auto fitted = started->second.fitted(unlimited, "");
    if (!row.kept) {
      EXPECT_FALSE(fitted);
      continue;
    }
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->text, std::string(preamble) + section("mid/leaf/CLAUDE.md", *row.kept));
  }
}

TEST(Instructions, TextsAreUtf8WithinTheReadCap) {
  Scratch s;
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  // The euro sign takes three bytes, so a text can end after its first or second byte.
  const std::string euro = "\xe2\x82\xac";
  // An unfinished character at the very end is dropped, as a read that stops at the cap may split
  // one. Any other fault refuses the whole text. In the last row the cap of 32,768 bytes falls
  // after the first byte of the euro sign, so the 32,767 letters before it remain.
  const std::vector<Row> rows = {
      {"plain", "abc", "abc"},
      {"a character cut at the end", "ab\xe2\x82", "ab"},
      {"a stray continuation byte at the end", "ab\x82", std::nullopt},
      {"a fault inside",
       "a\xff"
       "b",
       std::nullopt},
      {"cut by the read cap", std::string(32'767, 'a') + euro, std::string(32'767, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(s / "f.md", row.bytes);
    EXPECT_EQ(corvane::instructions::text_of(s / "f.md"), row.text);
  }
  // A folder is no text, and gives no value instead of an empty string.
  EXPECT_EQ(corvane::instructions::text_of(s.path()), std::nullopt);
}

TEST(Instructions, TouchOffersTheFoldersBetweenTheWorkingFolderAndTheFile) {
  Tree t;
  write(t.leaf / "a" / "CLAUDE.md", "a");
  write(t.leaf / "a" / "b" / "CLAUDE.md", "b");
  write(t.repo / "mid" / "other" / "CLAUDE.md", "other");
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  // The rows share this state and on_touch records what it offers, so their order matters: the
  // last row is empty because the one before it took both files.
  Instructions& state = started->first;
  struct Row {
    const char* name;
    Path touched;
    std::vector<Path> files;
  };
  // None of the touched files is ever written; the path alone decides which folders are looked at.
  const std::vector<Row> rows = {
      {"a file in the working folder", t.leaf / "x.md", {}},
      {"a file outside it", t.repo / "mid" / "other" / "x.md", {}},
      {"two folders deeper",
       t.leaf / "a" / "b" / "x.md",
       {t.leaf / "a" / "CLAUDE.md", t.leaf / "a" / "b" / "CLAUDE.md"}},
      {"the same folders again", t.leaf / "a" / "b" / "y.md", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(state.on_touch(row.touched).files, row.files);
  }
  // Written after the start and still found, so folders are read at the time of the touch. The
  // missing folders below c do not stop the walk.
  write(t.leaf / "c" / "CLAUDE.md", "c");
  EXPECT_EQ(state.on_touch(t.leaf / "c" / "not" / "yet" / "x.md").files,
            std::vector<Path>{t.leaf / "c" / "CLAUDE.md"});
}

TEST(Instructions, FittingWithinALimit) {
  Loaded loaded;
  loaded.push("/r/A.md", "A.md", std::string(400, 'a'));
  loaded.push("/r/B.md", "B.md", std::string(400, 'b'));
  const std::string words = "a limit";
  // Both paths have the same length, so either file's note is the longest.
  const std::size_t longest = note(words, "/r/A.md").size();
  // What a limit must cover before any of the body fits. A limit of need + 20 leaves 20 bytes of
  // body: A's heading of 11 bytes and nine letters of its text.
  const std::size_t need = preamble.size() + longest;
  const std::string full = std::string(preamble) + loaded.body;

  struct Row {
    const char* name;
    std::size_t limit;
    std::optional<Fitted> fitted;
  };
  // A section's end is where its heading stops, not its text. Here B starts at 411, after A's 11 +
  // 400 bytes, and its heading ends at 422. Room for 432 bytes therefore keeps ten letters of B,
  // while room for 420 falls inside the heading and goes back to 411.
  const std::size_t b_end = loaded.sections[1].end;
  const std::vector<Row> rows = {
      {"all of it", full.size(), Fitted{full, loaded.files, std::nullopt}},
      {"less than the preamble and the longest note", need - 1, std::nullopt},
      {"no room for a section", need, std::nullopt},
      {"room ending inside B's text", need + b_end + 10,
       Fitted{std::string(preamble) + loaded.body.substr(0, b_end + 10) + note(words, "/r/B.md"),
              loaded.files, Path("/r/B.md")}},
      {"room ending inside B's heading drops it whole, yet names it", need + b_end - 2,
       Fitted{std::string(preamble) + loaded.body.substr(0, loaded.sections[1].start) +
                  note(words, "/r/B.md"),
              loaded.files, Path("/r/B.md")}},
      {"room ending inside A's text", need + 20,
       Fitted{std::string(preamble) + loaded.body.substr(0, 20) + note(words, "/r/A.md"),
              {"/r/A.md"},
              Path("/r/A.md")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(loaded.fitted(row.limit, words), row.fitted);
  }
}

TEST(Instructions, PushCutsOnACharacterBoundary) {
  Loaded loaded;
  const std::string heading = "\n\n## A.md\n\n";
  // Leaves one byte of the budget free for a character of three bytes. The cut must drop it whole,
  // so the body ends at 32,767 bytes, one short of the budget.
  const std::string text = std::string(32'768 - heading.size() - 1, 'a') + "\xe2\x82\xac";
  loaded.push("/r/A.md", "A.md", text);
  EXPECT_EQ(loaded.cut, Path("/r/A.md"));
  EXPECT_EQ(loaded.body, heading + std::string(32'768 - heading.size() - 1, 'a'));
  // Once the heading itself does not fit, a file gets no section at all.
  loaded.push("/r/B.md", "B.md", "b");
  EXPECT_EQ(loaded.files, std::vector<Path>{"/r/A.md"});
  // The cut now names the latest file that was stopped, although B added nothing to the body.
  EXPECT_EQ(loaded.cut, Path("/r/B.md"));
}

TEST(InstructionReads, APipeNamedLikeAnInstructionFileIsLeftOutAtOnce) {
  Tree t;
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((t.leaf / "CLAUDE.md").c_str(), 0600), 0);
  write(t.leaf / "AGENTS.md", "agents");
  ASSERT_EQ(::mkfifo((t.leaf / "AGENTS.override.md").c_str(), 0600), 0);
  auto started = Instructions::at_start(t.leaf, t.scratch.path(), false);
  ASSERT_TRUE(started);
  // The override pipe must not hide the real AGENTS.md beside it.
  EXPECT_EQ(rendered(started->second).files, std::vector<Path>{t.leaf / "AGENTS.md"});
  EXPECT_EQ(corvane::instructions::text_of(t.leaf / "CLAUDE.md"), std::nullopt);
}

TEST(InstructionReads, AFolderSwappedForALinkOutwardFeedsNothingFromOutside) {
  Tree t;
  write(t.scratch / "outside" / "CLAUDE.md", "OUTSIDE");
  write(t.repo / "sub" / "CLAUDE.md", "inside");
  fs::create_symlink(t.scratch / "outside", t.repo / "alt");
  std::atomic<bool> done = false;
  // The exchange swaps the two names in one step, so sub is at any moment either the real folder
  // or the link outward and never missing. Checking the path first and opening it afterwards could
  // pass on the folder and then read through the link.
  std::thread swapper([&] {
    while (!done)
      ::renameat2(AT_FDCWD, (t.repo / "sub").c_str(), AT_FDCWD, (t.repo / "alt").c_str(),
                  RENAME_EXCHANGE);
  });
  int inside = 0;
  for (int round = 0; round < 2000; ++round) {
    // A fresh state each round; with a kept one the file would already be taken after the first
    // successful read and later rounds would test nothing.
    Instructions state{t.repo, t.repo, {}, {}};
    Loaded loaded;
    state.folder_files(t.repo / "sub", loaded);
    ASSERT_EQ(loaded.body.find("OUTSIDE"), std::string::npos) << "round " << round;
    inside += loaded.body.find("inside") != std::string::npos;
    // The same race for a direct read, with the repository given as the folder to stay within.
    // Getting no value is fine here; the outside text is not.
    const auto read = corvane::instructions::text_of(t.repo / "sub" / "CLAUDE.md", t.repo);
    ASSERT_NE(read, std::optional<std::string>("OUTSIDE")) << "round " << round;
  }
  // The thread loops until it sees this flag, so it must be set before the join.
  done = true;
  swapper.join();
  // The loop did read through the folder while it stood in place.
  EXPECT_GT(inside, 0);
}

} // namespace
