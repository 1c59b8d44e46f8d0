// The command link and the hook program, in a scratch user home with stand-in programs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "command/command.hpp"
#include "command/unix.hpp"
#include "scratch.hpp"

namespace corvane::command {
namespace {

namespace fs = std::filesystem;

void program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// `link` and `runner_home` build a new object at each call, so one step of a test hands the next
// just what is on disk: the link and rh/command.json. A change to `places` likewise takes effect
// at the next call.
class Command : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    fs::create_directories(places.home);
    app = scratch / "app" / "corvane";
    program(app);
    places.own_program = app;
  }

  [[nodiscard]] home::Home runner_home() const { return *home::Home::resolve(scratch / "rh"); }
  [[nodiscard]] CommandLink link() const { return CommandLink::of(runner_home(), places); }
  [[nodiscard]] fs::path link_path() const { return places.home / ".local/bin/corvane"; }

  testing::Scratch scratch;
  places::Places places;
  fs::path app;
};

TEST_F(Command, MakesTheLinkAndItsFoldersAndRemovesThemAgain) {
  auto made = link().ensure(app);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->kind, Linked::Kind::Made);
  EXPECT_EQ(unix::mark(link_path()), app.native());
  auto record = link().recorded();
  ASSERT_TRUE(record && *record);
  // Deepest first, the order in which folders can be removed once empty. The user's home is not
  // listed, since it stood before.
  EXPECT_EQ((*record)->folders,
            (std::vector<fs::path>{places.home / ".local/bin", places.home / ".local"}));
  // Holds the record to its exact bytes; `{{` and `}}` are fmt's way to write single braces. For a
  // link the mark is the text it holds, so here it equals the target.
  EXPECT_EQ(read(scratch / "rh/command.json"),
            fmt::format(R"({{"link":"{}","target":"{}","mark":"{}","folders":["{}","{}"]}})",
                        link_path().native(), app.native(), app.native(),
                        (places.home / ".local/bin").native(), (places.home / ".local").native()));

  // Kept: the record is not rewritten.
  struct stat before {};
  ::stat((scratch / "rh/command.json").c_str(), &before);
  auto kept = link().ensure(app);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, Linked::Kind::Kept);
  struct stat after {};
  ::stat((scratch / "rh/command.json").c_str(), &after);
  // A file replaced by a rename would have another inode, and one rewritten in place another time,
  // so the two checks together cover both ways.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  auto removed = link().remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, link_path());
  EXPECT_FALSE(fs::exists(places.home / ".local"));
  EXPECT_FALSE(fs::exists(scratch / "rh/command.json"));

  // Nothing left to remove.
  auto again = link().remove();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(Command, RemoveLeavesAFolderThatHoldsOtherPrograms) {
  ASSERT_TRUE(link().ensure(app));
  // Someone else's program now sits in the recorded folder, so the removal takes the link, leaves
  // the folder and still counts as a success.
  program(places.home / ".local/bin/other");
  auto removed = link().remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::is_symlink(link_path()));
  EXPECT_TRUE(fs::exists(places.home / ".local/bin/other"));
}

TEST_F(Command, AMovedAppReplacesTheLinkAndKeepsItsFolders) {
  ASSERT_TRUE(link().ensure(app));
  fs::path moved = scratch / "moved" / "corvane";
  program(moved);
  auto made = link().ensure(moved);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->kind, Linked::Kind::Made);
  EXPECT_TRUE(unix::reaches(link_path(), moved));
  auto record = link().recorded();
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->target, moved);
  // Both folders already stood at the second `ensure`, so the list must come over from the first
  // record; losing it would leave them behind on a later removal.
  EXPECT_EQ((*record)->folders.size(), 2u);
}

TEST_F(Command, SomethingElseAtTheLinkPathIsOccupiedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
  };
  // The second case links to the very program `ensure` wants and is still Occupied: leading to the
  // right place does not make a link ours while the record's mark, /elsewhere, matches neither
  // case.
  std::vector<Case> cases = {
      {"a regular file", [](const fs::path& at) { program(at); }},
      {"a user's link", [this](const fs::path& at) { fs::create_symlink(app, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(places.home / ".local");
    fs::create_directories(link_path().parent_path());
    c.put(link_path());
    fs::create_directories(scratch / "rh");
    // A stale record naming this link: the link is not ours, and the record goes.
    std::ofstream(scratch / "rh/command.json")
        << fmt::format(R"({{"link":"{}","target":"{}","mark":"/elsewhere","folders":[]}})",
                       link_path().native(), app.native());
    auto occupied = link().ensure(app);
    ASSERT_TRUE(occupied) << occupied.error().message();
    EXPECT_EQ(occupied->kind, Linked::Kind::Occupied);
    EXPECT_FALSE(fs::exists(scratch / "rh/command.json"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(link_path())));

    auto hook = hook_program(runner_home(), places);
    ASSERT_TRUE(hook) << hook.error().message();
    EXPECT_EQ(hook->path, app);
  }
}

TEST_F(Command, AnUnreadableRecordStopsEveryOperation) {
  fs::create_directories(scratch / "rh");
  // JSON cut off after the first key. Taking it for no record would lose track of what was made,
  // so the four operations below fail and no link appears.
  std::ofstream(scratch / "rh/command.json") << "{\"link\":";
  auto ensured = link().ensure(app);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().kind(), CommandError::Kind::Unreadable);
  EXPECT_EQ(ensured.error().path(), scratch / "rh/command.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_path())));
  EXPECT_FALSE(link().remove());
  EXPECT_FALSE(link().target());
  EXPECT_FALSE(link().current(places));
}

TEST_F(Command, TheHookProgramIsTheLink) {
  // Nothing called `ensure` before: `hook_program` makes the link itself and answers with its
  // path, which the two calls below then find.
  auto hook = hook_program(runner_home(), places);
  ASSERT_TRUE(hook) << hook.error().message();
  EXPECT_EQ(hook->path, link_path());
  auto current = link().current(places);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, link_path());
  auto target = link().target();
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(**target, app);
}

// What a box must show: the program `hook_program` would answer, with nothing made or changed.
TEST_F(Command, TheHookProgramNowAnswersAsHookProgramAndMakesNothing) {
  struct Row {
    std::string name;
    std::function<void()> laid;
    bool link_named; // else the target itself
  };
  // In the first three rows `hook_program` can make, keep or repoint the link, so the answer is
  // the link path even while nothing or an older target is there. In the last, a file without a
  // record occupies the path, and the answer is the app itself.
  const Row rows[] = {
      {"nothing at the link yet", [] {}, true},
      {"our link", [&] { ASSERT_TRUE(link().ensure(app)); }, true},
      {"our link to an older program",
       [&] {
         program(scratch / "old/corvane");
         ASSERT_TRUE(link().ensure(scratch / "old/corvane"));
       },
       true},
      {"a copy installed by other means",
       [&] {
         fs::create_directories(link_path().parent_path());
         program(link_path());
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both the files and the record are reset, or a record from the row before would describe a
    // link that is gone.
    fs::remove_all(places.home / ".local");
    (void)link().forget();
    row.laid();
    const auto before = unix::mark(link_path());
    const bool stood = fs::exists(fs::symlink_status(link_path()));
    auto now = hook_program_now(runner_home(), places);
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_EQ(now->path, row.link_named ? link_path() : app);
    EXPECT_EQ(unix::mark(link_path()), before);
    EXPECT_EQ(fs::exists(fs::symlink_status(link_path())), stood);
    // Runs last because it may make or repoint the link, which would spoil the checks that nothing
    // changed.
    auto made = hook_program(runner_home(), places);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, now->path);
  }
}

TEST(Spellings, EachLinkOnTheWayAndTheFile) {
  testing::Scratch scratch;
  program(scratch / "opt/corvane");
  fs::create_directories(scratch / "bin");
  // A relative link is read from the folder that holds it: bin/ with ../opt/corvane gives
  // opt/corvane, and the expected spelling has the `..` resolved away.
  fs::create_symlink("../opt/corvane", scratch / "bin/corvane");
  fs::create_directories(scratch / "user/.local/bin");
  fs::create_symlink(scratch / "bin/corvane", scratch / "user/.local/bin/corvane");
  EXPECT_EQ(spellings(scratch / "user/.local/bin/corvane"),
            (std::vector<fs::path>{scratch / "user/.local/bin/corvane", scratch / "bin/corvane",
                                   scratch / "opt/corvane"}));
  EXPECT_EQ(spellings(scratch / "opt/corvane"), (std::vector<fs::path>{scratch / "opt/corvane"}));
  EXPECT_EQ(spellings(scratch / "missing"), (std::vector<fs::path>{scratch / "missing"}));
}

TEST_F(Command, ThePinnedLinkStandsForItsTargetAndNeverForItself) {
  ASSERT_TRUE(hook_program(runner_home(), places));
  // The daemon pins the program it was given: the link path.
  auto pin = places::Pinned::of(link_path());
  ASSERT_TRUE(pin);
  places.pinned = *pin;
  // The pinned program is now the link path. Taken literally as the target, it would make the link
  // point at itself, so the mark must still be the app, and `access`, which follows links, must
  // reach a program.
  auto hook = hook_program(runner_home(), places);
  ASSERT_TRUE(hook) << hook.error().message();
  EXPECT_EQ(hook->path, link_path());
  EXPECT_EQ(unix::mark(link_path()), app.native());
  EXPECT_EQ(::access(link_path().c_str(), X_OK), 0);
}

TEST_F(Command, AChangedPinIsRefusedWithItsReason) {
  fs::path pinned = scratch / "pinned" / "corvane";
  program(pinned);
  places.pinned = *places::Pinned::of(pinned);
  // Appending changes the size and content of the pinned file at the same path, which is enough to
  // refuse it; a removed file is refused with a different reason.
  std::ofstream(pinned, std::ios::app) << "# another build\n";
  auto changed = hook_program(runner_home(), places);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), CommandError::Kind::Changed);
  EXPECT_NE(changed.error().message().find("and it changed since, so no run"), std::string::npos);
  fs::remove(pinned);
  auto gone = hook_program(runner_home(), places);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("and it is gone: No such file"), std::string::npos);
}

TEST_F(Command, TheRunnerTargetIsTheCorvaneBesideTheRunningProgram) {
  places.own_program = scratch / "bundle" / "Corvane";
  program(*places.own_program);
  auto missing = runner_target(places);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("this Corvane carries no `corvane` program at {}, so no hook could reach "
                        "the runner: install Corvane again",
                        (scratch / "bundle/corvane").native()));
  program(scratch / "bundle" / "corvane");
  EXPECT_EQ(runner_target(places), scratch / "bundle/corvane");

  // macOS can run a newly downloaded app from a temporary, randomised AppTranslocation path. A
  // link there would soon lead nowhere, so the location is refused even though the program exists,
  // and no link is made.
  places.own_program = scratch / "private/var/AppTranslocation/x/corvane";
  program(*places.own_program);
  auto moved = runner_target(places);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), CommandError::Kind::Translocated);
  EXPECT_FALSE(hook_program(runner_home(), places));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_path())));
}

TEST_F(Command, FirstOnLeadsThePathWithTheProgramsFolder) {
  HookProgram hook{scratch / "bin" / "corvane"};
  std::string folder = (scratch / "bin").native();
  struct Case {
    std::optional<std::string> given;
    std::string wanted;
  };
  // An unset PATH gives the folder with no trailing colon, since an empty entry would mean the
  // current directory. A folder already listed moves to the front and is not repeated, also when
  // spelled with `/.`.
  std::vector<Case> cases = {
      {std::nullopt, folder},
      {"/usr/bin:" + folder + ":/bin", folder + ":/usr/bin:/bin"},
      {"/usr/bin:" + folder + "/.:/bin", folder + ":/usr/bin:/bin"},
      {"/usr/bin", folder + ":/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    EXPECT_EQ(hook.first_on(c.given), c.wanted);
  }
  // A colon separates PATH entries and cannot be escaped, so a folder containing one has to be an
  // error.
  auto colon = HookProgram{scratch / "a:b" / "corvane"}.first_on("/bin");
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error().kind(), CommandError::Kind::Unjoinable);
}

TEST_F(Command, NamesAndPaths) {
  // The file name is compared whole: `.exe` is accepted, while a different case or a longer name
  // is not.
  EXPECT_TRUE(named_corvane("/a/corvane"));
  EXPECT_TRUE(named_corvane("/a/corvane.exe"));
  EXPECT_FALSE(named_corvane("/a/Corvane"));
  EXPECT_FALSE(named_corvane("/a/corvane2"));
  EXPECT_TRUE(same_path("/a//b/./c", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
}

TEST_F(Command, TheProgramsAndTheirFoldersForTheBoxes) {
  ASSERT_TRUE(hook_program(runner_home(), places));
  auto programs = hooked_programs(runner_home(), places);
  ASSERT_TRUE(programs) << programs.error().message();
  EXPECT_EQ(*programs, std::vector<fs::path>{app});
  auto folders = program_folders(runner_home(), places);
  ASSERT_TRUE(folders);
  // The link's settled spelling is its target's, so only its spelling as given names its folder.
  std::vector<fs::path> wanted(7, app.parent_path());
  wanted.push_back(link_path().parent_path());
  EXPECT_EQ(*folders, wanted);
}

} // namespace
} // namespace corvane::command
