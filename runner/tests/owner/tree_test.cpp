// Removing a tree through descriptors: everything below goes, nothing a link leads to does,
// a link or a pipe at the name goes itself, and a missing name is no error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "owner/unix/tree.hpp"
#include "scratch.hpp"

namespace corvane::owner::unix {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, so a test can name a deep file in one call.
void write(const fs::path& path, const char* text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Tree, AFolderGoesWholeAndWhatItsLinksLeadToStays) {
  testing::Scratch scratch;
  const fs::path outside = scratch / "outside";
  write(outside / "kept.txt");
  const fs::path tree = scratch / "tree";
  write(tree / "a" / "b" / "c" / "deep.txt");
  write(tree / "top.txt");
  fs::create_directories(tree / "empty");
  // This link sits inside the tree and leads out of it: a removal that followed it would delete
  // kept.txt.
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "kept.txt", tree / "file-link");
  ASSERT_EQ(::mkfifo((tree / "a" / "pipe").c_str(), 0600), 0);

  auto gone = removed(tree);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "kept.txt"));

  // The value tells whether something was removed: true the first time, false now that the name is
  // missing, and neither is an error.
  auto again = removed(tree);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Tree, ALinkAtTheNameGoesItselfAndItsTargetStays) {
  testing::Scratch scratch;
  write(scratch / "target" / "inside.txt");
  fs::create_directory_symlink(scratch / "target", scratch / "bin");
  auto gone = removed(scratch / "bin");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "bin")));
  EXPECT_TRUE(fs::exists(scratch / "target" / "inside.txt"));
}

TEST(Tree, AFileAndASocketNameGoThemselves) {
  testing::Scratch scratch;
  write(scratch / "one.json");
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  // Neither entry is a folder, so each must go without being opened as one; opening a pipe could
  // block until someone opens its other end.
  for (const char* name : {"one.json", "pipe"}) {
    SCOPED_TRACE(name);
    auto gone = removed(scratch / name);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / name)));
  }
}

TEST(Tree, NamesThatCouldLeaveTheFolderAreRefused) {
  testing::Scratch scratch;
  // A name must be one plain component. The base here is the working folder, so accepting "." or
  // ".." would start deleting the test's own surroundings, and "a/b" would reach below the folder
  // that was given.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(removed_at(AT_FDCWD, name));
  }
}

TEST(Tree, AnUnremovableEntryFailsAndTheRestOfItsFolderStays) {
  testing::Scratch scratch;
  write(scratch / "boxes" / "stuck");
  // The immutable flag stops even root from unlinking the file, which permission bits would not.
  // Setting it needs privilege and support from the file system, hence the skip.
  if (::system(("chattr +i " + (scratch / "boxes" / "stuck").string() + " 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  auto gone = removed(scratch / "boxes");
  (void)::system(("chattr -i " + (scratch / "boxes" / "stuck").string()).c_str());
  // The flag is cleared before the first assertion, because a failing ASSERT leaves the test at
  // once and a file still immutable could not be deleted along with the scratch folder.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), EPERM);
  EXPECT_TRUE(fs::exists(scratch / "boxes" / "stuck"));
}

} // namespace
} // namespace corvane::owner::unix
