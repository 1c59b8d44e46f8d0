/*
 * Exercises Folder, which lists, inspects and links entries through an open directory descriptor,
 * and the table that tells from a file system's type number whether its file numbers can be relied
 * on. Folder's answers are compared with what lstat, statfs and std::filesystem report for the
 * same scratch paths. The last test needs no real disk: it fills in a statfs by hand and asks for
 * the name and the verdict.
 */
#include "owner/unix/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "owner/unix.hpp"

namespace corvane::owner::unix {
namespace {

using corvane::testing::Scratch;
using corvane::testing::write_file;
namespace fs = std::filesystem;

// O_DIRECTORY refuses anything but a folder. A link at the path is followed, which the test of the
// kernel's spelling depends on.
Folder opened(const fs::path& path) {
  return Folder(Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Sorted, because a file system returns a folder's entries in no fixed order.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OpenFolder, ListsTheSameEntriesEveryTime) {
  Scratch s;
  Folder empty = opened(s.path());
  EXPECT_TRUE(empty.entries()->empty());

  fs::create_directory(s / "sub");
  write_file(s / "file", "x");
  fs::create_symlink("file", s / "link");
  ::mkfifo((s / "fifo").c_str(), 0600);
  Folder folder = opened(s.path());
  auto first = folder.entries();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(names(*first), (std::vector<std::string>{"fifo", "file", "link", "sub"}));
  // Listing moves the read position of an open folder, so a second listing through the same
  // descriptor must start from the top again or it would come back empty.
  EXPECT_EQ(folder.entries().value(), *first);
  for (const auto& e : *first) {
    SCOPED_TRACE(e.name);
    // Filled by lstat rather than stat, so for "link" the number is the link's own and not that of
    // "file".
    struct stat st {};
    ::lstat((s / e.name).c_str(), &st);
    EXPECT_EQ(e.inode, st.st_ino);
    // The kind is optional in a listing; where one is given, it must agree with a direct look at
    // the entry.
    if (e.kind) {
      EXPECT_EQ(*e.kind, folder.looked(e.name)->kind);
    }
  }
}

TEST(OpenFolder, LooksAndReadsLinksWithoutFollowing) {
  Scratch s;
  fs::create_directory(s / "sub");
  fs::create_directory_symlink(s / "sub", s / "to-sub");
  Folder folder = opened(s.path());
  auto looked = folder.looked("to-sub");
  ASSERT_TRUE(looked.has_value());
  struct stat st {};
  ::lstat((s / "to-sub").c_str(), &st);
  EXPECT_EQ(looked->kind, EntryKind::Link);
  EXPECT_EQ(looked->inode, st.st_ino);
  EXPECT_EQ(folder.link_of("to-sub").value(), (s / "sub").string());
  EXPECT_EQ(folder.looked("missing").error().code(), ENOENT);
  // The explicit length keeps the zero byte inside the name. Passed on as a C string it would end
  // after "a" and name another entry, so it must be refused as invalid input.
  EXPECT_EQ(folder.looked(std::string("a\0b", 3)).error().kind(), IoError::Kind::InvalidInput);
}

TEST(OpenFolder, MakesAndClearsLinks) {
  Scratch s;
  fs::create_directory(s / "sub");
  write_file(s / "file", "keep");
  Folder folder = opened(s.path());
  ASSERT_TRUE(folder.linked("one", "file").has_value());
  ASSERT_TRUE(folder.linked("two", "sub").has_value());
  // A name already taken is left as it is.
  ASSERT_TRUE(folder.linked("file", "elsewhere").has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s / "file")));
  EXPECT_EQ(folder.link_of("one").value(), "file");

  // Only links go: "one" and "two" disappear, while the file and the folder they lead to remain.
  ASSERT_TRUE(folder.unlinked_links().has_value());
  EXPECT_EQ(names(folder.entries().value()), (std::vector<std::string>{"file", "sub"}));
  EXPECT_EQ(corvane::testing::read_file(s / "file"), "keep");
}

TEST(OpenFolder, KernelSpellingAndWeakness) {
  Scratch s;
  fs::create_directory(s / "real");
  fs::create_directory_symlink(s / "real", s / "via");
  Folder folder = opened(s / "via");
  // The folder was opened through "via", yet the spelling names "real". The expected side is made
  // canonical as well, since the scratch path may itself run through links.
  EXPECT_EQ(folder.kernel_spelling().value(), fs::canonical(s / "real"));

  struct statfs here {};
  ASSERT_EQ(::statfs(s.path().c_str(), &here), 0);
  // The expected answer is worked out from the disk the scratch folder is on, so the test holds
  // wherever that is.
  EXPECT_EQ(folder.weakness(), disk::trust_of(here).weak);
  // /proc keeps no file numbers worth trusting.
  Folder proc = opened("/proc/self");
  EXPECT_EQ(proc.weakness(),
            std::optional<std::string>(
                "a disk of a kind whose file numbers Corvane does not know to hold"));
  Folder shm = opened("/dev/shm");
  EXPECT_EQ(shm.weakness(), std::nullopt);
}

TEST(Disk, TrustByKind) {
  struct Case {
    unsigned long magic;
    std::string_view name;
    std::optional<std::string> weak;
  };
  // A number is matched exactly: 0x01021994 is tmpfs, while 0x01021997 is unknown. An unknown kind
  // counts as weak rather than sound.
  const Case cases[] = {
      {0xEF53, "ext4", {}},
      {0x58465342, "xfs", {}},
      {0x9123683E, "btrfs", {}},
      {0xF2F52010, "f2fs", {}},
      {0x2FC12FC1, "zfs", {}},
      {0x01021994, "tmpfs", {}},
      {0x6969, "nfs", {}},
      {0xFF534D42, "cifs", "an SMB share"},
      {0xFE534D42, "smb2", "an SMB share"},
      {0x517B, "smb", "an SMB share"},
      {0x01021997, "unknown", "a disk of a kind whose file numbers Corvane does not know to hold"},
      {0x4D44, "unknown", "a disk of a kind whose file numbers Corvane does not know to hold"},
      {0x65735546, "fuse", "a FUSE disk, such as one sshfs mounts"},
      {0x794C7630, "overlay", std::nullopt},
      {0x9FA0, "unknown", "a disk of a kind whose file numbers Corvane does not know to hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct statfs stats {};
    // The type of f_type differs between platforms, so the cast takes it from the field itself.
    stats.f_type = static_cast<decltype(stats.f_type)>(c.magic);
    EXPECT_EQ(disk::type_name(stats), c.name);
    EXPECT_EQ(disk::trust_of(stats).weak, c.weak);
    EXPECT_EQ(disk::trust_of(stats).sound(), !c.weak);
  }
  // Names are matched with their case, so "EXT4" is not taken for ext4.
  EXPECT_FALSE(disk::trust_named("EXT4").sound());
}

} // namespace
} // namespace corvane::owner::unix
