/*
 * Checks that an enrollment key is read from, and saved to, real files in a scratch folder. The
 * reading tests write a file with chosen bytes and mode, hand it to key_from with a uid, and
 * mostly compare the whole error message, so rewording a message breaks them. Saving takes two
 * steps: save::target judges the path and its folders and gives a place or an error, then saved on
 * that place writes the key. The user is passed as a uid, so a test can ask on behalf of someone
 * else without switching process; the two tests that need files owned by others skip unless run as
 * root.
 */
#include "pair/key/key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pair/key/acl.hpp"
#include "pair/key/save.hpp"
#include "pair/key/unix.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane::pair::key {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Stands for some other user. The expected messages and the setfacl call spell out 4242
// themselves, so they must change along with it.
constexpr uid_t other = 4242;

fs::path written(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the bytes are on file before the path is returned. The
    // mode is set afterwards with chmod because the mode of a newly created file depends on the
    // umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
  return path;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports its own mode and not its target's. A failed lstat gives -1, which
// equals no real mode.
int mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

bool acl_tools() {
  return std::system("command -v setfacl >/dev/null 2>&1") == 0;
}

class KeyFile : public ::testing::Test {
protected:
  corvane::testing::Scratch scratch_;
  uid_t me_ = ::geteuid();
};

TEST_F(KeyFile, ReadsTheKeyAndRefusesWhatHoldsNone) {
  struct Row {
    std::string bytes;
    std::optional<std::string> key; // none: refused as holding no key
  };
  // Blanks and line ends around a key are dropped, but a space or control byte inside it refuses
  // the file. The length limit of 256 counts after that trimming: 256 letters with 4000 newlines
  // behind them pass, while 257 letters do not.
  std::vector<Row> rows{
      {"ek_abc\r\n", "ek_abc"},
      {"  ek_abc\n", "ek_abc"},
      {"ek_ abc\n", std::nullopt},
      {std::string(300, 'k'), std::nullopt},
      {std::string(256, 'k') + std::string(4000, '\n'), std::string(256, 'k')},
      {std::string(257, 'k'), std::nullopt},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"ek\x01x", std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto path = written(scratch_ / ("key" + std::to_string(i)), rows[i].bytes);
    auto got = key_from(path, me_);
    if (rows[i].key) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *rows[i].key);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "cannot read the enrollment key from " + path.string() +
                                           ": it holds no enrollment key");
    }
  }
  // A lone 0xE9 opens a multi-byte UTF-8 sequence that the newline cuts short, so this fails as
  // bad text and not as a file without a key.
  auto bad = written(scratch_ / "latin1", "ek\xe9\n");
  EXPECT_EQ(key_from(bad, me_).error().message(), "cannot read the enrollment key from " +
                                                      bad.string() +
                                                      ": stream did not contain valid UTF-8");
}

TEST_F(KeyFile, RefusesAFileOthersCanReach) {
  auto open = written(scratch_ / "open", "ek_abc\n", 0640);
  EXPECT_EQ(key_from(open, me_).error().message(),
            "cannot read the enrollment key from " + open.string() +
                ": other users on this machine can read it (mode 640): run `chmod 600 " +
                open.string() + "` and pair again");
  if (!acl_tools())
    CORVANE_WANTING() << "setfacl is not installed";
  auto listed = written(scratch_ / "listed", "ek_abc\n", 0600);
  // The empty mask means the entry for 4242 grants nothing yet, but a later chmod that adds group
  // bits would widen the mask and wake it. The file must be refused even so.
  ASSERT_EQ(std::system(("setfacl -m u:4242:r,m::- " + listed.string()).c_str()), 0);
  ASSERT_EQ(mode_of(listed), 0600); // the mask hides the entry from the mode
  EXPECT_EQ(key_from(listed, me_).error().message(),
            "cannot read the enrollment key from " + listed.string() +
                ": an access list (ACL) on it lets other users reach it past its mode: run "
                "`setfacl -b " +
                listed.string() + "` and try again");
}

TEST_F(KeyFile, JudgesTheOwnerBeforeTheMode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the test hands a file to another user";
  // Mode 0644 would be refused too, so getting the owner message shows that ownership is judged
  // first.
  auto theirs = written(scratch_ / "theirs", "ek_abc\n", 0644);
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  EXPECT_EQ(key_from(theirs, 1000).error().message(),
            "cannot read the enrollment key from " + theirs.string() +
                ": another user on this machine owns it (uid 4242, while you are uid 1000) and "
                "chose the key it holds: write the key to a file you own and pair again");
  // Root's file passes the owner check whoever reads it; its mode is still judged.
  auto roots = written(scratch_ / "roots", "ek_abc\n", 0600);
  // The process is still root and can open the file; only the uid given to key_from differs.
  EXPECT_EQ(key_from(roots, other), "ek_abc");
  ::chmod(roots.c_str(), 0604);
  EXPECT_THAT(key_from(roots, other).error().message(), HasSubstr("(mode 604)"));
}

// Adds nothing to the fixture, but gives the saving tests a suite name of their own.
class Saving : public KeyFile {};

TEST_F(Saving, MakesPrivateFoldersAndAPrivateFile) {
  const fs::path home = scratch_.path();
  auto path = saved_to(std::nullopt, home);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home / ".config/corvane/enrollment-key");
  auto place = save::target(*path, home, me_);
  ASSERT_TRUE(place) << place.error();
  ASSERT_TRUE(place->saved("ek_abc", me_));
  EXPECT_EQ(mode_of(home / ".config"), 0700);
  EXPECT_EQ(mode_of(home / ".config/corvane"), 0700);
  EXPECT_EQ(mode_of(*path), 0600);
  EXPECT_EQ(read(*path), "ek_abc\n");
  // A second save replaces the file whole.
  ASSERT_TRUE(save::target(*path, home, me_)->saved("ek_def", me_));
  EXPECT_EQ(read(*path), "ek_def\n");
}

TEST_F(Saving, RefusesPathsThatAreNotPlain) {
  EXPECT_EQ(saved_to(fs::path(""), "/h").error().message(),
            "cannot save the enrollment key to : cannot make an empty path absolute");
  auto relative = saved_to(fs::path("../key"), "/h");
  ASSERT_TRUE(relative);
  // saved_to accepts the relative path, and it is target that turns down the ".." in it.
  EXPECT_EQ(save::target(*relative, scratch_.path(), me_).error(), save::not_plain);
  EXPECT_EQ(save::target(scratch_.path(), scratch_.path(), me_).error(), save::not_plain);
  EXPECT_EQ(save::target("/", scratch_.path(), me_).error(), save::not_plain);
  EXPECT_EQ(save::target("key", scratch_.path(), me_).error(), save::not_plain);
}

TEST_F(Saving, RefusesUnfitFoldersBeforeAnyKey) {
  const fs::path home = scratch_.path();
  fs::create_directories(home / "shared");
  ::chmod((home / "shared").c_str(), 0775);
  // Group write alone is enough to refuse, and the error comes from target, before a key has been
  // handed over.
  EXPECT_EQ(save::target(home / "shared/key", home, me_).error(),
            "other users on this machine can write " + (home / "shared").string() +
                " (mode 775) and swap what it holds: run `chmod go-w " +
                (home / "shared").string() + "` and save again");
  fs::create_directories(home / "real");
  ::chmod((home / "real").c_str(), 0700);
  // The link leads to a private 0700 folder, so the link itself is the only ground for refusal.
  fs::create_directory_symlink(home / "real", home / "link");
  EXPECT_EQ(save::target(home / "link/key", home, me_).error(),
            (home / "link").string() +
                " is a link or not a folder: name a folder you own, with no link on the way");
  written(home / "file", "");
  EXPECT_THAT(save::target(home / "file/key", home, me_).error(),
              HasSubstr("is a link or not a folder"));
  // The home itself may be reached through a link.
  fs::create_directory_symlink(home / "real", home / "home-link");
  EXPECT_TRUE(save::target(home / "home-link" / "key", home / "home-link", me_));
}

TEST_F(Saving, KeepsALeftoverAndReplacesALinkNotItsTarget) {
  const fs::path home = scratch_.path();
  fs::create_directories(home / "keys");
  ::chmod((home / "keys").c_str(), 0700);
  // The save of "k" goes through ".k.saving" beside it. target does not mind the leftover; saved
  // fails on it, keeps its content and creates no "k".
  written(home / "keys/.k.saving", "half");
  auto place = save::target(home / "keys/k", home, me_);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->saved("ek_abc", me_).error(),
            (home / "keys/.k.saving").string() +
                " already exists: another save is running, or one stopped part way; remove it "
                "and save again");
  EXPECT_EQ(read(home / "keys/.k.saving"), "half");
  EXPECT_FALSE(fs::exists(home / "keys/k"));

  written(home / "elsewhere", "theirs\n", 0644);
  // The link is swapped for a regular file. Writing through it would have overwritten "elsewhere",
  // which is why that file is read back at the end.
  fs::create_symlink(home / "elsewhere", home / "keys/l");
  ASSERT_TRUE(save::target(home / "keys/l", home, me_)->saved("ek_abc", me_));
  EXPECT_FALSE(fs::is_symlink(home / "keys/l"));
  EXPECT_EQ(read(home / "keys/l"), "ek_abc\n");
  EXPECT_EQ(read(home / "elsewhere"), "theirs\n");
}

TEST_F(Saving, ARootFolderPassesButAnotherUserCannotCreateInIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the folder must be root's";
  // Outside /tmp, which others may write: a folder of root's from the root down.
  corvane::testing::Scratch top(fs::path("/"));
  const fs::path root_folder = top / "rootdir";
  fs::create_directories(root_folder);
  ::chmod(root_folder.c_str(), 0755);
  ::chmod(top.path().c_str(), 0755);
  // Root's folder is accepted for uid 4242, though its mode 0755 would not let that user create a
  // file there: target judges owner and mode, not whether the write would succeed.
  auto place = save::target(root_folder / "key", "/nonexistent-home", other);
  ASSERT_TRUE(place) << place.error();
  // As that user the file cannot be made; the program's row runs under setpriv.
  const fs::path named = root_folder / "someone";
  fs::create_directories(named);
  // Now the owner is neither root nor the asking uid 1000, so the same kind of folder is refused.
  ASSERT_EQ(::chown(named.c_str(), other, other), 0);
  EXPECT_THAT(save::target(named / "key", "/nonexistent-home", 1000).error(),
              HasSubstr("another user on this machine (uid 4242, while you are uid 1000) owns"));
}

TEST(Acl, AdvisesThePlatformsCommand) {
  EXPECT_EQ(acl::stripping("/k"), "setfacl -b /k");
}

} // namespace
} // namespace corvane::pair::key
