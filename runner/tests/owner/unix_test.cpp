/*
 * Lays out real folders, links, pipes and owners in a scratch folder and checks how the path
 * functions judge them, comparing errors by kind and often by exact message. A typical test
 * arranges the disk, calls one function, then reads modes or looks for files to see what truly
 * happened. Tests that hand a file to another account, or act as one, run on fixtures built from
 * RootOnly. A test that touches the disk has a Scratch of its own, so none depends on what another
 * left behind.
 */
#include "owner/unix.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace corvane::owner::unix {
namespace {

using corvane::testing::as_nobody;
using corvane::testing::mode_of;
using corvane::testing::nobody;
using corvane::testing::Scratch;
using corvane::testing::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The levels in between are checked as well as the last one: code that set the mode on the leaf
// alone would leave a and a/b at whatever the umask allows.
TEST(Folder, MakesMissingLevelsPrivateAndTightensAnOpenOne) {
  Scratch s;
  ASSERT_TRUE(folder(s / "a/b/c").has_value());
  for (auto level : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(level);
    EXPECT_TRUE(fs::is_directory(s / level));
    EXPECT_EQ(mode_of(s / level), 0700u);
  }
  // A folder that is already there and belongs to this user is narrowed from 0755 to 0700, not
  // refused. The chmod gives it exactly 0755, whatever the umask took off at creation.
  fs::create_directory(s / "open");
  ::chmod((s / "open").c_str(), 0755);
  ASSERT_TRUE(folder(s / "open").has_value());
  EXPECT_EQ(mode_of(s / "open"), 0700u);
}

using ChangedOnlyByAsRoot = corvane::testing::RootOnly<>;
using FolderAsRoot = corvane::testing::RootOnly<>;
using HeldByRootAsRoot = corvane::testing::RootOnly<>;
using HeldFromOthersAsRoot = corvane::testing::RootOnly<>;

// The first five rows have a fault in the path itself; the last four ask for a path whose
// surroundings would let another user swap it. Root is needed because rows give a folder or a link
// to another account.
TEST_F(FolderAsRoot, RefusesWhatIsNotAPrivateFolderOfThisUser) {
  struct Case {
    const char* name;
    // The returned path need not exist: the rows ending in "mine" ask for a folder still to be
    // made.
    std::function<fs::path(const Scratch&)> lay; // returns the path to check
    std::string sentence;                        // with {s} for the scratch folder
  };
  const Case cases[] = {
      {"a link to our folder",
       [](const Scratch& s) {
         fs::create_directory(s / "real");
         fs::create_directory_symlink(s / "real", s / "link");
         return s / "link";
       },
       "{s}/link is a link, not a folder Corvane made"},
      {"a link named with a trailing slash",
       [](const Scratch& s) {
         // With a trailing slash the system resolves the link, so even lstat reports the folder
         // behind it. The refusal shows that the slash does not hide the link, and the message
         // keeps the path as it was spelled.
         fs::create_directory(s / "real");
         fs::create_directory_symlink(s / "real", s / "link");
         return fs::path((s / "link").string() + "/");
       },
       "{s}/link/ is a link, not a folder Corvane made"},
      {"a regular file",
       [](const Scratch& s) {
         write_file(s / "file", "x");
         return s / "file";
       },
       "{s}/file is a file, not a folder Corvane made"},
      {"a named pipe",
       [](const Scratch& s) {
         // EXPECT is used in these lambdas since ASSERT returns without a value, which a function
         // returning a path cannot do.
         EXPECT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0);
         return s / "pipe";
       },
       "{s}/pipe is a named pipe, not a folder Corvane made"},
      {"a folder of another user",
       [](const Scratch& s) {
         fs::create_directory(s / "theirs");
         EXPECT_TRUE(corvane::testing::handed_to((s / "theirs").c_str(), nobody, nobody));
         return s / "theirs";
       },
       "{s}/theirs is not a folder this user owns"},
      {"beneath a root folder open to all without the sticky bit",
       [](const Scratch& s) {
         // Without the sticky bit, whoever can write to a folder can rename or replace what others
         // keep in it. The mode is set by chmod because the umask would strip write bits at
         // creation.
         fs::create_directory(s / "shared");
         ::chmod((s / "shared").c_str(), 0777);
         return s / "shared/mine";
       },
       "{s}/shared holds {s}/shared/mine and another user can change it, so Corvane keeps "
       "nothing there"},
      {"beneath our own folder open to the group",
       [](const Scratch& s) {
         // Ownership by this user is not enough: the group write bit in 0775 already lets somebody
         // else change the folder.
         fs::create_directory(s / "grouped");
         ::chmod((s / "grouped").c_str(), 0775);
         return s / "grouped/mine";
       },
       "{s}/grouped holds {s}/grouped/mine and another user can change it, so Corvane keeps "
       "nothing there"},
      {"through a link another user owns",
       [](const Scratch& s) {
         // The folder behind the link is in order here; only the owner of the link is wrong, so
         // the message names via and not target. The extra true is passed where the thing handed
         // over is itself a link.
         fs::create_directory(s / "target");
         fs::create_directory_symlink(s / "target", s / "via");
         EXPECT_TRUE(corvane::testing::handed_to((s / "via").c_str(), nobody, nobody, true));
         return s / "via/mine";
       },
       "{s}/via holds {s}/via/mine and another user can change it, so Corvane keeps nothing "
       "there"},
      {"through a link of our own into a folder open to all",
       [](const Scratch& s) {
         // The link is our own, so the blame falls on the folder it leads to: the message names
         // shared, yet quotes the requested path as via/mine.
         fs::create_directory(s / "shared");
         ::chmod((s / "shared").c_str(), 0777);
         fs::create_directory_symlink(s / "shared", s / "via");
         return s / "via/mine";
       },
       "{s}/shared holds {s}/via/mine and another user can change it, so Corvane keeps nothing "
       "there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse names such as real, shared and via, and creating a link over an existing name
    // would throw, so a row starts from an empty folder.
    Scratch s;
    fs::path path = c.lay(s);
    auto made = folder(path);
    // Stops the test if a row is accepted, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(made.has_value());
    std::string want = c.sentence;
    // Each turn replaces the first {s} left, so a sentence with two takes two turns. The loop ends
    // only because the scratch path does not itself contain {s}.
    for (auto at = want.find("{s}"); at != std::string::npos; at = want.find("{s}"))
      want.replace(at, 3, s.path().string());
    EXPECT_EQ(made.error().message(), want);
    EXPECT_EQ(made.error().kind(), IoError::Kind::PermissionDenied);
  }
}

// The accepting side of the table above: in a 01777 folder others may add names but cannot rename
// or remove root's, and a link of our own to a closed folder may be passed through.
TEST_F(FolderAsRoot, PassesASharedStickyFolderAndALinkOfOurOwn) {
  Scratch s;
  fs::create_directory(s / "sticky");
  ::chmod((s / "sticky").c_str(), 01777);
  EXPECT_TRUE(folder(s / "sticky/mine").has_value());
  fs::create_directory(s / "target");
  fs::create_directory_symlink(s / "target", s / "via");
  EXPECT_TRUE(folder(s / "via/mine").has_value());
  // Looks under the real name, which proves the new folder was made behind the link.
  EXPECT_TRUE(fs::is_directory(s / "target/mine"));
}

TEST_F(FolderAsRoot, AStrangerCannotTakeRootsFolder) {
  // Opening the scratch folder to 0755 lets the other account reach roots, so that the refusal
  // comes from its owner and not from a folder on the way.
  Scratch s;
  ::chmod(s.path().c_str(), 0755);
  fs::create_directory(s / "roots");
  // The step reports through its status: 0 for exactly the expected refusal, 1 for anything else,
  // including success.
  int status = as_nobody([&] {
    auto made = folder(s / "roots");
    return !made && made.error().message() ==
                        (s / "roots").string() + " is not a folder this user owns"
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(HeldByRootAsRoot, JudgesTheWholeWayUp) {
  // A folder of root's own at the top, wherever the build lies.
  Scratch s(fs::path("/"));
  ::chmod(s.path().c_str(), 0755);
  fs::create_directory(s / "bin");
  ::chmod((s / "bin").c_str(), 0755);
  write_file(s / "bin/tool", "#!/bin/sh\n", 0755);
  auto held = held_by_root(s / "bin/tool");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // The result is the resolved path, so it is compared with the canonical form and not with the
  // path passed in.
  EXPECT_EQ(*held, fs::canonical(s / "bin/tool"));

  fs::create_directory(s / "shared");
  ::chmod((s / "shared").c_str(), 01777);
  write_file(s / "shared/tool", "#!/bin/sh\n", 0755);
  auto shared = held_by_root(s / "shared/tool");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(),
            (s / "shared").string() + " can be changed by a user other than root");
  // The same file passes here and fails above: the sticky folder over it is accepted by
  // changed_only_by for user 0, while held_by_root refuses it.
  EXPECT_TRUE(changed_only_by(s / "shared/tool", 0).has_value());
}

TEST_F(ChangedOnlyByAsRoot, NamesTheUserByNumber) {
  Scratch s;
  ::chmod(s.path().c_str(), 0755);
  // Mode 0664 leaves the group able to write, so even the owner's own number is refused. Once the
  // mode is 0644 the owner passes, and user 0 is refused because the file is not root's.
  write_file(s / "theirs", "x", 0664);
  EXPECT_TRUE(corvane::testing::handed_to((s / "theirs").c_str(), nobody, nobody));
  auto changed = changed_only_by(s / "theirs", nobody);
  ASSERT_FALSE(changed.has_value());
  EXPECT_THAT(changed.error().message(), EndsWith("by a user other than 65534"));
  ::chmod((s / "theirs").c_str(), 0644);
  EXPECT_TRUE(changed_only_by(s / "theirs", nobody).has_value());
  EXPECT_FALSE(changed_only_by(s / "theirs", 0).has_value());
}

// The link leads to shared/inner, whose parent is open to all. All three spellings must be traced
// to shared, while the message repeats the spelling that was given.
TEST(HeldAbove, JudgesWhereALinkLeadsHoweverItIsSpelled) {
  Scratch s;
  fs::create_directories(s / "shared/inner");
  ::chmod((s / "shared").c_str(), 0777);
  fs::create_directory_symlink(s / "shared/inner", s / "via");
  // Has to exist before the loop, since mine/../via can only be resolved through a real folder.
  fs::create_directory(s / "mine");
  for (const std::string& spelled :
       {(s / "via").string(), (s / "via").string() + "/", (s / "mine/../via").string()}) {
    SCOPED_TRACE(spelled);
    auto held = held_above(spelled);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().message(),
              fmt::format("{} holds {} and another user can change it, so Corvane keeps nothing "
                          "there",
                          (s / "shared").string(), spelled));
  }
  EXPECT_TRUE(held_above(s / "mine").has_value());
  EXPECT_TRUE(held_above((s / "mine").string() + "/").has_value());
}

// The two functions split the cases: held_from_others takes the closed folder and refuses a link
// to it, while link_held takes the link and refuses the folder.
TEST_F(HeldFromOthersAsRoot, AndLinkHeld) {
  Scratch s;
  fs::create_directory(s / "ok");
  fs::create_directory(s / "open");
  ::chmod((s / "open").c_str(), 0777);
  fs::create_directory_symlink(s / "ok", s / "link");
  EXPECT_TRUE(held_from_others(s / "ok"));
  EXPECT_FALSE(held_from_others(s / "open"));
  EXPECT_FALSE(held_from_others(s / "link"));
  EXPECT_FALSE(held_from_others("relative/path"));
  EXPECT_TRUE(link_held(s / "link"));
  EXPECT_FALSE(link_held(s / "ok"));
  // Only the owner of the link changes, and that alone turns link_held from true to false.
  EXPECT_TRUE(corvane::testing::handed_to((s / "link").c_str(), nobody, nobody, true));
  EXPECT_FALSE(link_held(s / "link"));
}

TEST(Beneath, SplitsOrRefuses) {
  // The doubled slash, the inner dot and the trailing slash drop out, leaving folders a and b and
  // the name c.
  auto split = beneath("a//b/./c/");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->folders, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split->name, "c");
  EXPECT_EQ(beneath(".hidden")->name, ".hidden");
  // A dot is dropped in the middle of a path but refused at its start, and a/../b is refused
  // although it would end up inside the root.
  for (const char* bad : {"./a", "/a", "a/../b", "..", "."}) {
    SCOPED_TRACE(bad);
    auto refused = beneath(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), std::string(bad) + " does not stay beneath its root");
    EXPECT_EQ(refused.error().kind(), IoError::Kind::InvalidInput);
  }
  EXPECT_EQ(beneath("").error().message(), "an empty name is beneath no root");
  // The length is given so that the string keeps its null byte; built from the bare literal it
  // would end after "a".
  EXPECT_EQ(beneath(std::string("a\0b", 3)).error().kind(), IoError::Kind::InvalidInput);
}

TEST(Beneath, MadeAndOpenedNeverFollowOrShareANameOrWait) {
  Scratch s;
  // Missing folders on the way are made too: x and x/y do not exist yet.
  auto made = made_beneath(s.path(), "x/y/new");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(s / "x/y/new"), 0600u);
  EXPECT_EQ(mode_of(s / "x/y"), 0700u);

  // A taken name is refused whether a file or a link holds it, and the old content afterwards
  // shows that nothing was written through either.
  write_file(s / "x/file", "old");
  fs::create_symlink(s / "x/file", s / "x/link");
  for (auto name : {"x/file", "x/link"}) {
    SCOPED_TRACE(name);
    auto again = made_beneath(s.path(), name);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_already_there());
  }
  EXPECT_EQ(corvane::testing::read_file(s / "x/file"), "old");

  EXPECT_TRUE(opened_beneath(s.path(), "x/file").has_value());
  // The same file opened a line earlier; a second hard link is the only change, and it makes the
  // open fail.
  fs::create_hard_link(s / "x/file", s / "x/second");
  EXPECT_EQ(opened_beneath(s.path(), "x/file").error().message(),
            "x/file is not a file of one name");
  auto linked = opened_beneath(s.path(), "x/link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code(), ELOOP);
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((s / "x/fifo").c_str(), 0600), 0);
  EXPECT_EQ(opened_beneath(s.path(), "x/fifo").error().kind(), IoError::Kind::InvalidData);

  // A folder on the way that is a link is refused too.
  fs::create_directory_symlink(s / "x", s / "hop");
  // Opening a link as a folder without following it can fail with either code, so both are
  // accepted.
  EXPECT_THAT(opened_beneath(s.path(), "hop/y/new").error().code(),
              ::testing::AnyOf(ELOOP, ENOTDIR));
  EXPECT_FALSE(laid(s.path(), "hop/deeper").has_value());
  // Checked through the real folder x, to show that laid made nothing behind the link.
  EXPECT_FALSE(fs::exists(s / "x/deeper"));
}

using LaidAsRoot = corvane::testing::RootOnly<>;

TEST_F(LaidAsRoot, MakesFoldersAndRefusesAStrangers) {
  Scratch s;
  auto laid_folder = laid(s.path(), "p/q");
  ASSERT_TRUE(laid_folder.has_value());
  EXPECT_EQ(mode_of(s / "p/q"), 0700u);
  // Being there already is not enough for a folder to be accepted: its owner is checked as well.
  fs::create_directory(s / "theirs");
  EXPECT_TRUE(corvane::testing::handed_to((s / "theirs").c_str(), nobody, nobody));
  EXPECT_EQ(laid(s.path(), "theirs").error().message(), "theirs is not this user's");
}

TEST(Pipes, WriterWaitsForAReaderAndClosingReleasesOne) {
  Scratch s;
  fs::path pipe = s / "env.pipe";
  ASSERT_TRUE(named_pipe(pipe).has_value());
  EXPECT_EQ(mode_of(pipe), 0600u);
  EXPECT_TRUE(named_pipe(pipe).error().is_already_there());
  // The result has two layers: an error is one thing, and success with an empty optional means
  // that no reader has the pipe open.
  auto none = pipe_writer(pipe);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // O_NONBLOCK lets a read end open at once without a writer, so one thread can hold both ends.
  Fd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));
  auto writer = pipe_writer(pipe);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->has_value());
  // Both ends are closed before the next step; with a writer still open, the thread's open below
  // would not block.
  writer->reset();
  reader.reset();

  // A reader blocked opening the pipe is released and sees the end of the data.
  std::atomic<long> got{-1};
  std::thread blocked([&] {
    Fd fd(::open(pipe.c_str(), O_RDONLY));
    char c;
    // Tells the outcomes apart: 0 is the end of the data, -2 a failed open, and -1 a failed read.
    got = fd ? static_cast<long>(::read(fd.get(), &c, 1)) : -2;
  });
  ::usleep(20'000);
  // The pause before this call lets the thread reach its open. Were the name removed first, that
  // open would fail and got would be -2.
  EXPECT_TRUE(pipe_closed(pipe).has_value());
  blocked.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));

  // A regular file at the pipe's place is an error, not the empty optional that stands for a
  // missing reader.
  write_file(pipe, "not a pipe");
  EXPECT_EQ(pipe_writer(pipe).error().message(),
            pipe.string() + " is no longer the pipe Corvane made");
  EXPECT_EQ(named_pipe(std::string("a\0b", 3)).error().kind(), IoError::Kind::InvalidInput);
}

TEST(Accounts, HomeAndIdentity) {
  // The expected home is the password database's entry for the effective user, not the HOME
  // variable.
  EXPECT_EQ(account_home(), std::optional<Path>(::getpwuid(::geteuid())->pw_dir));
  Scratch s;
  write_file(s / "f", "x");
  fs::create_symlink(s / "f", s / "l");
  struct stat st {};
  ::stat((s / "f").c_str(), &st);
  // The link is followed: the identity must be that of f, whose inode differs from the link's own.
  auto id = place_identity(s / "l");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->inode, st.st_ino);
  EXPECT_EQ(id->device, st.st_dev);
  EXPECT_FALSE(place_identity(s / "missing").has_value());
}

} // namespace
} // namespace corvane::owner::unix
