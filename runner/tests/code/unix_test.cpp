// Folder handles on a scratch tree: pinned paths refuse every link and every name that is not
// plain, a lock file excludes a second writer and leaves nothing when dropped, a landed file
// keeps the mode of the file it replaced, and a writer killed at any moment leaves each target
// whole.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "code/unix.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane::code::unix {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Scratch;

// The stream is a temporary that closes at the end of its statement, so the bytes have reached the
// file before a test looks at it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Pinned, OpensOnlyAbsolutePathsOfPlainNames) {
  Scratch scratch;
  fs::create_directories(scratch / "a/b");
  const std::string base = scratch.path().string();
  auto root = Folder::pinned("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->is_at("/"), true);
  for (const std::string& spelled : {base + "/a//b/", base + "/a/./b", base + "//a/b"}) {
    SCOPED_TRACE(spelled);
    auto folder = Folder::pinned(spelled);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->is_at(scratch / "a/b"), true);
  }
  // The first path would lead to the same a/b, yet `..` is refused by its spelling alone. A
  // relative path and the empty one break the same rule, with the same kind and message.
  for (const std::string& refused : {base + "/a/../a/b", std::string("a/b"), std::string()}) {
    SCOPED_TRACE(refused);
    auto folder = Folder::pinned(refused);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), owner::IoError::Kind::InvalidInput);
    EXPECT_EQ(folder.error().message(), "a pinned path is absolute and holds only plain names");
  }
}

TEST(Pinned, RefusesALinkAtEveryComponent) {
  Scratch scratch;
  fs::create_directories(scratch / "real/a/b/c");
  const std::vector<std::string> parts = {"a", "b", "c"};
  // One tree for each position of the link. With `linked` at 1, t1/a is a real folder, t1/a/b is a
  // link to real/a/b, and c is reached through that link; with 2 the link is the last component
  // itself.
  for (std::size_t linked = 0; linked < parts.size(); ++linked) {
    SCOPED_TRACE(linked);
    const fs::path top = scratch / ("t" + std::to_string(linked));
    fs::path at = top;
    fs::path real = scratch / "real";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      real /= parts[i];
      if (i == linked) {
        fs::create_directories(at);
        fs::create_directory_symlink(real, at / parts[i]);
        at /= parts[i];
        break;
      }
      at /= parts[i];
      fs::create_directories(at);
    }
    const fs::path whole = top / "a/b/c";
    // Without this check a mistake in the tree would also make `pinned` fail, and the refusal
    // below would prove nothing about links.
    ASSERT_TRUE(fs::is_directory(whole)) << "the path resolves through its link";
    auto folder = Folder::pinned(whole);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), owner::IoError::Kind::Os) << folder.error().message();
  }
}

TEST(FolderHandle, FilesKindsAndLinksWithoutFollowing) {
  Scratch scratch;
  write(scratch / "f", "data");
  fs::create_directory(scratch / "d");
  fs::create_directory_symlink(scratch / "d", scratch / "dl");
  fs::create_symlink(scratch / "f", scratch / "fl");
  ASSERT_EQ(::mkfifo((scratch / "p").c_str(), 0600), 0);
  auto folder = Folder::pinned(scratch.path());
  ASSERT_TRUE(folder);

  // `kind` returns either a value or an error, so comparing it with an EntryKind also fails on an
  // error. Links count as Other whatever they lead to: dl reaches a folder and still is not one.
  EXPECT_EQ(folder->kind("f"), EntryKind::File);
  EXPECT_EQ(folder->kind("d"), EntryKind::Folder);
  EXPECT_EQ(folder->kind("dl"), EntryKind::Other);
  EXPECT_EQ(folder->kind("p"), EntryKind::Other);
  EXPECT_TRUE(folder->kind("missing").error().is_not_found());
  // The length 3 keeps the NUL inside the name. A system call would stop at it and ask about `a`,
  // so the name has to be refused before that.
  EXPECT_EQ(folder->kind(std::string("a\0b", 3)).error().kind(),
            owner::IoError::Kind::InvalidInput);

  // A pipe is refused at once: its open does not wait for a writer.
  const auto began = std::chrono::steady_clock::now();
  auto pipe = folder->file("p");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "not a plain file");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_FALSE(folder->file("fl"));
  EXPECT_TRUE(folder->file("f"));

  EXPECT_TRUE(folder->made("d"));
  EXPECT_FALSE(folder->made("f"));
  EXPECT_TRUE(folder->claimed("d").error().is_already_there());
  EXPECT_FALSE(folder->entered("dl"));

  EXPECT_EQ(folder->target("f").value(), std::optional<std::string>());
  EXPECT_EQ(folder->target("fl").value(), std::optional<std::string>((scratch / "f").string()));
  EXPECT_FALSE(folder->target("missing"));

  auto names = folder->names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "dl", "f", "fl", "p"}));
  auto empty = folder->entered("d")->names();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The handle stays with the folder it opened while the names around it change. `is_at` asks
// whether a path names that folder now, so a new folder under the old name answers false, as does
// a link leading to the held one.
TEST(FolderHandle, IsAtTellsASwappedFolder) {
  Scratch scratch;
  fs::create_directory(scratch / "x");
  auto folder = Folder::pinned(scratch / "x");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->is_at(scratch / "x"), true);
  fs::rename(scratch / "x", scratch / "moved");
  fs::create_directory(scratch / "x");
  EXPECT_EQ(folder->is_at(scratch / "x"), false);
  EXPECT_EQ(folder->is_at(scratch / "moved"), true);
  fs::remove(scratch / "x");
  fs::create_directory_symlink(scratch / "moved", scratch / "x");
  EXPECT_EQ(folder->is_at(scratch / "x"), false);
  fs::remove(scratch / "x");
  EXPECT_FALSE(folder->is_at(scratch / "x"));
}

TEST(Locked, ExcludesAWriterAndLeavesNothingWhenDropped) {
  Scratch scratch;
  write(scratch / "HEAD", "old\n");
  auto folder = Folder::pinned(scratch.path());
  ASSERT_TRUE(folder);
  {
    auto lock = folder->locked("HEAD");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fs::exists(scratch / "HEAD.lock"));
    auto second = folder->locked("HEAD");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_already_there());
    EXPECT_TRUE(fs::exists(scratch / "HEAD.lock")) << "the holder's lock stays";
  }
  EXPECT_FALSE(fs::exists(scratch / "HEAD.lock"));
  EXPECT_EQ(read(scratch / "HEAD"), "old\n");

  // A lock file that nobody holds any more still excludes: it is neither taken over nor rewritten,
  // and its bytes stay as they were.
  write(scratch / "left.lock", "a crashed writer's");
  EXPECT_TRUE(folder->locked("left").error().is_already_there());
  EXPECT_EQ(read(scratch / "left.lock"), "a crashed writer's");

  auto lock = folder->locked("HEAD");
  ASSERT_TRUE(lock);
  // `land` is called on an rvalue and uses the lock up. Zero bytes are valid content: the old line
  // goes away, and the lock file with it.
  ASSERT_TRUE(std::move(*lock).land(""));
  EXPECT_EQ(read(scratch / "HEAD"), "");
  EXPECT_FALSE(fs::exists(scratch / "HEAD.lock"));
}

TEST(Locked, LandingKeepsThePrivateModeOfTheFileReplaced) {
  Scratch scratch;
  write(scratch / "config", "[core]\n");
  ::chmod((scratch / "config").c_str(), 0600);
  write(scratch / "exclude", "x\n");
  ::chmod((scratch / "exclude").c_str(), 0640);
  auto folder = Folder::pinned(scratch.path());
  ASSERT_TRUE(folder);
  // Two different modes, both narrower than the usual 0644, show that the mode comes from the
  // replaced file and is not a fixed private one.
  for (const auto& [name, mode] : {std::pair{"config", 0600}, std::pair{"exclude", 0640}}) {
    SCOPED_TRACE(name);
    auto lock = folder->locked(name);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(std::move(*lock).land("new\n"));
    EXPECT_EQ(read(scratch / name), "new\n");
    EXPECT_EQ(mode_of(scratch / name), static_cast<mode_t>(mode));
  }
  // A new file takes the usual mode, as git's own would.
  const mode_t mask = ::umask(022);
  auto lock = folder->locked("fresh");
  ASSERT_TRUE(lock);
  ASSERT_TRUE(std::move(*lock).land("x"));
  ::umask(mask);
  EXPECT_EQ(mode_of(scratch / "fresh"), 0644u);
}

TEST(LinkInto, CopiesPrivatelyWhereAHardLinkCannotReach) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the test mounts a tmpfs in a mount namespace of its own";
  Scratch scratch;
  write(scratch / "src/object", "bytes");
  fs::create_directory(scratch / "mnt");
  auto folder = Folder::pinned(scratch / "src");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->link_into("object", scratch / "linked"));
  EXPECT_EQ(fs::hard_link_count(scratch / "src/object"), 2u);
  EXPECT_FALSE(folder->link_into("object", scratch / "linked")) << "an existing destination";

  // A gtest failure in the child would stay in the child's memory, so it reports by exit status: 2
  // for a setup that could not be made, 3 to 6 for the check that failed. Making the mounts
  // private first keeps the tmpfs from spreading back to the parent's namespace.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this child's namespace sees the tmpfs, so the test leaves no mount behind.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (scratch / "mnt").c_str(), "tmpfs", 0, nullptr) != 0)
      ::_exit(2);
    // The tmpfs is another filesystem, where a hard link to the source is impossible, so this call
    // has to take the copying way.
    const fs::path copy = scratch / "mnt/object";
    if (!folder->link_into("object", copy))
      ::_exit(3);
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600 || st.st_nlink != 1)
      ::_exit(4);
    if (read(copy) != "bytes")
      ::_exit(5);
    if (folder->link_into("object", copy))
      ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2)
    CORVANE_WANTING() << "no mount namespace to be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The pattern of generation `n`, large enough that a write of it takes several steps.
std::string generation(unsigned n) {
  // One letter repeated 65,536 times, and neighbouring generations differ. A torn file shows as a
  // wrong size, a mixed one as a second letter. The letters come round again after 26 generations.
  return std::string(64 * 1024, static_cast<char>('a' + n % 26));
}

// Never returns: the parent kills it.
[[noreturn]] void landing(const fs::path& folder, unsigned seed) {
  std::mt19937 rng(seed);
  auto handle = Folder::pinned(folder);
  if (!handle)
    ::_exit(2);
  for (unsigned n = 1;; ++n) {
    const std::string name = "t" + std::to_string(rng() % 3);
    // This loop is the folder's one writer, so a refused lock means an earlier landing left its
    // lock file behind.
    auto lock = handle->locked(name);
    if (!lock)
      ::_exit(3);
    if (!std::move(*lock).land(generation(n)))
      ::_exit(4);
  }
}

TEST(Locked, AWriterKilledAtAnyMomentLeavesEachTargetWhole) {
  const int rounds = corvane::testing::in_ci() ? 20 : 100;
  // The fixed seed repeats the same delays of 0 to 19,999 microseconds in each run, though where
  // the kill lands still depends on scheduling.
  std::mt19937 moments(20260105);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Scratch scratch;
    for (int t = 0; t < 3; ++t)
      write(scratch / ("t" + std::to_string(t)), generation(0));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
      landing(scratch.path(), static_cast<unsigned>(round));
    ::usleep(static_cast<useconds_t>(moments() % 20'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The writer exits on its own just for a failed pin, lock or landing, with 2, 3 or 4; dying by
    // the signal shows that none of these happened.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << WEXITSTATUS(status);
    std::size_t locks = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".lock")) {
        ++locks;
        // `.lock` is 5 characters, so t1.lock gives t1. A leftover lock is allowed after a kill,
        // as no destructor ran, but its target must still be there.
        EXPECT_TRUE(fs::exists(scratch / name.substr(0, name.size() - 5)));
        continue;
      }
      const std::string bytes = read(entry.path());
      ASSERT_EQ(bytes.size(), generation(0).size()) << name << " is whole";
      EXPECT_EQ(bytes, std::string(bytes.size(), bytes.front())) << name << " is one generation";
    }
    EXPECT_LE(locks, 1u) << "at most the lock being written";
  }
}

} // namespace
} // namespace corvane::code::unix
