/*
 * Resolves homes from an argument, two environment variables and the current folder, then checks
 * the names and layout derived from the path and the files the home reads and writes. The disk
 * tests put a home inside a Scratch folder and compare what a call returns with the files, modes
 * and log lines it leaves. Environment and current folder belong to the whole process, so tests
 * change them through objects tied to a scope, and the order of those objects matters. Expected
 * marks follow from the path's text, not from the folder it leads to.
 */
#include "home/home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../owner/fixtures.hpp"
#include "digest/digest.hpp"
#include "places/runtime_folder.hpp"

namespace corvane::home {
namespace {

using corvane::testing::Env;
using corvane::testing::mode_of;
using corvane::testing::read_file;
using corvane::testing::Scratch;
using corvane::testing::write_file;
namespace fs = std::filesystem;

// Unwraps the result without looking at the error, so it suits only paths that must resolve. Tests
// of a failed resolve call Home::resolve themselves.
Home at(const fs::path& path) {
  return Home::resolve(path).value();
}

// Changes the current folder for the scope.
class InFolder {
public:
  // The old folder is read in the initializer, which runs before the body changes it.
  explicit InFolder(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
  // The old folder must still exist here: this overload throws on failure, and a throw out of a
  // destructor ends the program.
  ~InFolder() { fs::current_path(old_); }

private:
  fs::path old_;
};

TEST(Resolve, TakesTheGivenHomeThenCorvaneHomeThenHome) {
  Scratch s;
  // Stays in force for the whole test, so the later cases show CORVANE_HOME and the argument
  // winning over a HOME that is set.
  Env user("HOME", s.path().string());
  {
    Env unset("CORVANE_HOME", std::nullopt);
    EXPECT_EQ(Home::resolve(std::nullopt)->path(), s / ".corvane");
  }
  {
    Env empty("CORVANE_HOME", "");
    EXPECT_EQ(Home::resolve(std::nullopt)->path(), s / ".corvane");
  }
  // A path from CORVANE_HOME is the home itself, while one from HOME gets .corvane added below it.
  Env set("CORVANE_HOME", "/elsewhere/h");
  EXPECT_EQ(Home::resolve(std::nullopt)->path(), "/elsewhere/h");
  EXPECT_EQ(Home::resolve(Path("/given"))->path(), "/given");
}

TEST(Resolve, MissingHomeVariable) {
  Env unset("CORVANE_HOME", std::nullopt);
  for (std::optional<std::string> home :
       {std::optional<std::string>{}, std::optional<std::string>("")}) {
    // Both rounds must end in the same error and the same sentence, so a caller has one case to
    // handle.
    Env user("HOME", home);
    auto resolved = Home::resolve(std::nullopt);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().kind(), HomeError::Kind::NoUserHome);
    EXPECT_EQ(resolved.error().message(),
              "this machine names no home folder for its user (HOME is not set)");
  }
}

TEST(Resolve, ARelativeHomeJoinsTheCurrentFolderAsWritten) {
  Scratch s;
  // The system reports the current folder with its links resolved. Without canonical, a temporary
  // folder reached through a link would make the comparisons below fail.
  fs::path w = fs::canonical(s.path());
  // Declared after the Scratch, so it is destroyed first and the process has left the folder
  // before the Scratch goes.
  InFolder in(w);
  EXPECT_EQ(Home::resolve(Path("work/h"))->path(), w / "work/h");
  Home dotted = Home::resolve(Path("./h")).value();
  // Compared as text because path equality goes by elements and would not notice a doubled slash.
  EXPECT_EQ(dotted.path().native(), w.native() + "/./h");
  // Both spellings lead to the same folder, yet the marks differ because the "./" is part of the
  // digested text.
  EXPECT_NE(dotted.mark(), Home::resolve(Path("h"))->mark());
  Env relative("CORVANE_HOME", "rel");
  EXPECT_EQ(Home::resolve(std::nullopt)->path(), w / "rel");
}

TEST(Mark, IsTheFirstTwelveBytesOfTheDigestOfThePathText) {
  Scratch s;
  Env user("HOME", s.path().string());
  Env unset("CORVANE_HOME", std::nullopt);
  Home home = Home::resolve(std::nullopt).value();
  std::string text = (s / ".corvane").string();
  // The digest is hexadecimal text with two characters to a byte, so twelve bytes are 24
  // characters.
  EXPECT_EQ(home.mark(), digest::sha256(text).substr(0, 24));
  EXPECT_EQ(home.mark().size(), 24u);
  EXPECT_THAT(home.mark(), ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_EQ(home.keychain_account(), "machine-" + home.mark());
  EXPECT_EQ(home.account_of(true), "machine-" + home.mark() + "-pending");
  EXPECT_EQ(home.bridges_named(), home.mark() + "-");
  // Invalid UTF-8 is read with U+FFFD in its place.
  EXPECT_EQ(at("/h\xff").mark(), digest::sha256("/h\xef\xbf\xbd").substr(0, 24));
}

TEST(Names, LockBridgesAndPlugin) {
  Env unset("XDG_RUNTIME_DIR", std::nullopt);
  Home a = at("/a");
  EXPECT_EQ(a.runner_lock(), at("/a").runner_lock());
  // The lock's name comes from the mark, so a trailing slash alone gives another lock. Two runners
  // share one only when their homes are spelled alike.
  EXPECT_NE(a.runner_lock(), at("/a/").runner_lock());
  EXPECT_EQ(a.runner_lock(), places::runtime_folder::runtime_folder() / (a.mark() + ".lock"));
  auto bridges = Home::bridge_folders();
  EXPECT_EQ(bridges[0], places::runtime_folder::runtime_folder() / "box");
  // Joined as text, not with a slash: the second folder lies beside the short runtime folder, with
  // "-box" at the end of its name, and not inside it.
  EXPECT_EQ(bridges[1], places::runtime_folder::short_runtime_folder().string() + "-box");
  EXPECT_EQ(a.claude_plugin(), "/a/packages/claude/corvane");
}

TEST(Layout, TwentySevenEntriesInOrder) {
  auto layout = at("/h").layout();
  // Asserted rather than expected, since the fixed indexes below would read past the end of a
  // shorter list.
  ASSERT_EQ(layout.size(), 27u);
  EXPECT_EQ(layout.front(), (LayoutEntry{"/h/credential.json", Fate::Credentials}));
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(layout[i].fate, Fate::Credentials);
  EXPECT_EQ(layout[5], (LayoutEntry{"/h/packages", Fate::Packaging}));
  EXPECT_EQ(layout[7], (LayoutEntry{"/h/grants.json", Fate::AccountState}));
  EXPECT_EQ(layout[10], (LayoutEntry{"/h/presence", Fate::AccountState}));
  EXPECT_EQ(layout[14], (LayoutEntry{"/h/grant.sock", Fate::Working}));
  EXPECT_EQ(layout[23], (LayoutEntry{"/h/bin", Fate::Working}));
  EXPECT_EQ(layout[24], (LayoutEntry{"/h/runner-key", Fate::Working}));
  // The earlier log goes with the runner's state; the log itself is kept.
  EXPECT_EQ(layout[25], (LayoutEntry{"/h/runner.log.1", Fate::Working}));
  EXPECT_EQ(layout.back(), (LayoutEntry{"/h/runner.log", Fate::Log}));
  // Pins the number behind the last fate, so an enumerator added before it or a changed order
  // shows up here.
  EXPECT_EQ(static_cast<int>(Fate::Log), 5);
}

TEST(Ensure, MakesTightensOrRefusesALink) {
  Scratch s;
  // Neither "a" nor "home" exists yet, so ensure has to make the missing parent too.
  Home fresh = at(s / "a/home");
  ASSERT_TRUE(fresh.ensure().has_value());
  EXPECT_EQ(mode_of(fresh.path()), 0700u);

  // The mode is set by a separate call because the umask decides what create_directory leaves.
  // Ensure must then narrow 0755 to 0700 on a folder that already exists.
  fs::create_directory(s / "open");
  ::chmod((s / "open").c_str(), 0755);
  ASSERT_TRUE(at(s / "open").ensure().has_value());
  EXPECT_EQ(mode_of(s / "open"), 0700u);

  fs::create_directory(s / "real");
  fs::create_directory_symlink(s / "real", s / "link");
  Home linked = at(s / "link");
  auto prepared = linked.ensure();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), HomeError::Kind::Prepare);
  std::string sentence = fmt::format("cannot prepare {0}: {0} is a link, not a folder Corvane made",
                                     (s / "link").string());
  EXPECT_EQ(prepared.error().message(), sentence);
  // Every store of the home refuses it the same way, and writes nothing.
  EXPECT_EQ(linked.store_image_origin("https://img").error().message(), sentence);
  // This call and its neighbours must fail with the very sentence ensure gave, so a store cannot
  // skip that check.
  EXPECT_EQ(
      linked.keep_in(false, Credential{"m", "c", "x"}, CredentialStore::File).error().message(),
      sentence);
  EXPECT_EQ(linked.can_store(CredentialStore::File).error().message(), sentence);
  // The link leads here, so one file in this folder would mean that a refused store had still
  // written through it.
  EXPECT_TRUE(fs::is_empty(s / "real"));
}

using EnsureAsRoot = corvane::testing::RootOnly<>;

// Giving a folder to another user takes root, hence the fixture. Ownership is judged before the
// mode could be tightened.
TEST_F(EnsureAsRoot, RefusesAStrangersFolder) {
  Scratch s;
  fs::create_directory(s / "theirs");
  EXPECT_TRUE(corvane::testing::handed_to((s / "theirs").c_str(), corvane::testing::nobody,
                                          corvane::testing::nogroup));
  auto prepared = at(s / "theirs").ensure();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(),
            fmt::format("cannot prepare {0}: {0} is not a folder this user owns",
                        (s / "theirs").string()));
}

TEST(ImageOrigin, StoredOnceAndReadTrimmed) {
  Scratch s;
  Home home = at(s / "h");
  // The home folder itself does not exist yet: reading finds no origin, and the store that follows
  // makes the folder.
  EXPECT_EQ(home.image_origin(), std::nullopt);
  ASSERT_TRUE(home.store_image_origin("https://img.example").has_value());
  // The file ends in a newline that the caller never passed, and reading trims it off again.
  EXPECT_EQ(read_file(home.path() / "image-origin"), "https://img.example\n");
  EXPECT_EQ(mode_of(home.path() / "image-origin"), 0600u);
  EXPECT_EQ(home.image_origin(), std::optional<std::string>("https://img.example"));

  struct stat before {
  }, after{};
  ::stat((home.path() / "image-origin").c_str(), &before);
  // A private write renames a new file over the old one, which changes the inode number. The same
  // number after this second store therefore shows that no write took place.
  ASSERT_TRUE(home.store_image_origin("https://img.example").has_value());
  ::stat((home.path() / "image-origin").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino); // unchanged: not written again

  // Nothing is left of this text after trimming, and that counts as no origin rather than as an
  // empty one.
  write_file(home.path() / "image-origin", " \n\t\n");
  EXPECT_EQ(home.image_origin(), std::nullopt);
}

TEST(Holds, ReadsTheMomentsNothingWithoutAFileAndEverythingFromADamagedOne) {
  Scratch s;
  Home home = at(s.path());
  EXPECT_TRUE(home.holds().empty());
  fs::create_directory(s / "packages");
  EXPECT_TRUE(home.holds().empty());
  EXPECT_FALSE(fs::exists(s / "runner.log")); // a missing list is no damage
  // Copied into a vector so that it can be compared with the vector holds returns.
  const std::vector<moment::Moment> all(moment::all_moments.begin(), moment::all_moments.end());
  struct Case {
    const char* text;
    std::vector<moment::Moment> want;
    const char* logged; // the reason the log gives, when the list is damaged
  };
  // An unknown key such as "other" is ignored, but an unknown moment, a repeated "moments" or none
  // at all makes the whole list damaged. The result is then every moment, not the part that could
  // be read: "before-tool" beside "sometime" still gives all.
  const Case cases[] = {
      {R"({"moments": ["before-tool", "prompt"], "other": 1})",
       {moment::Moment::BeforeTool, moment::Moment::Prompt},
       nullptr},
      {R"({"moments": []})", {}, nullptr},
      {R"({"moments": ["before-tool", "sometime"]})", all, "sometime"},
      {R"({"moments": ["prompt"], "moments": ["prompt"]})", all, "moments"},
      {R"({})", all, "moments"},
      {"not json", all, ""},
      {"", all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the previous row's log, so that a log found afterwards was written for this row.
    fs::remove(s / "runner.log");
    write_file(s / "packages/holds.json", c.text);
    EXPECT_EQ(home.holds(), c.want);
    if (!c.logged) {
      EXPECT_FALSE(fs::exists(s / "runner.log"));
      continue;
    }
    auto log = read_file(s / "runner.log");
    EXPECT_THAT(log, ::testing::HasSubstr(fmt::format("hook relay: {} cannot be read (",
                                                      (s / "packages/holds.json").string())));
    EXPECT_THAT(log, ::testing::HasSubstr(c.logged));
    EXPECT_THAT(log,
                ::testing::EndsWith("), so every moment is held back while no runner answers\n"));
  }
}

TEST(StateFiles, ALinkOrAPipeInPlaceOfAFileIsNeverFollowedNorWaitedOn) {
  Scratch s;
  Home home = at(s.path());
  write_file(s / "elsewhere", "https://attacker\n");
  // The link's target holds a well-formed origin, so no value can only mean that the link was
  // refused.
  fs::create_symlink(s / "elsewhere", s / "image-origin");
  EXPECT_EQ(home.image_origin(), std::nullopt);
  fs::create_directory(s / "packages");
  // Neither is the list packaging wrote: both hold back every moment.
  const std::vector<moment::Moment> all(moment::all_moments.begin(), moment::all_moments.end());
  // Followed, this list would hold back nothing. Getting every moment instead proves that it was
  // not read.
  write_file(s / "elsewhere.json", R"({"moments": []})");
  fs::create_symlink(s / "elsewhere.json", s / "packages/holds.json");
  EXPECT_EQ(home.holds(), all);
  fs::remove(s / "packages/holds.json");
  // Asserted because with no file at all holds would return nothing, and the next check would fail
  // for the wrong reason. Opening a pipe to read normally blocks until a writer comes, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((s / "packages/holds.json").c_str(), 0600), 0);
  EXPECT_EQ(home.holds(), all); // at once rather than waiting for a writer
}

} // namespace
} // namespace corvane::home
