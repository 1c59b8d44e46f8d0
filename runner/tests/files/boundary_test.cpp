// The file boundary's native work on a real folder: hostile spellings and links for reads and
// commits alike, secret and protected names, versions, and staged commits that leave the root
// whole when they fail.

#include "files/native/boundary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/digest.hpp"
#include "sandbox/policy/names.hpp"
#include "scratch.hpp"

namespace corvane::files::native {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a nested file takes one call. An existing file is cut to
// nothing and rewritten.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives an empty string, just as an empty file does, so presence
// needs a check of its own.
std::string got(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every name under the folder, sorted, so a test sees anything a step left or wrote.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  // The iterator does not descend into linked folders, and fs::relative resolves links, so a link
  // would be listed under its target's name. The folders listed in these tests hold no links.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it)
    out.push_back(fs::relative(it->path(), folder).string());
  // Folder iteration has no fixed order, and the tests compare whole lists with ==.
  std::ranges::sort(out);
  return out;
}

// The root and the outside folder are siblings in one scratch folder, so "../outside" leads from
// one to the other and a hard link between them stays on one file system. The file "x" outside is
// the witness: its bytes and its folder's listing show whether anything got out.
class BoundaryTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
    put(outside() / "x", "outside bytes");
  }

  [[nodiscard]] fs::path root() const { return scratch_ / "root"; }
  [[nodiscard]] fs::path outside() const { return scratch_ / "outside"; }

  // The protected names come from the sandbox policy's own list, so the rows about protected
  // places follow that list and not a copy kept here.
  [[nodiscard]] Boundary opened(bool secrets_allowed = false) const {
    Settings settings;
    settings.root = root();
    settings.protected_paths.assign(sandbox::policy::protected_names.begin(),
                                    sandbox::policy::protected_names.end());
    settings.secrets_allowed = secrets_allowed;
    auto boundary = Boundary::opened(settings);
    EXPECT_TRUE(boundary) << (boundary ? "" : boundary.error().text);
    return std::move(*boundary);
  }

  testing::Scratch scratch_;
};

// The refusal a read answered, or "read".
std::string read_word(const Answer<Read>& answer) {
  if (!answer)
    return "fault: " + answer.error().text;
  if (auto* refused = std::get_if<Refused>(&*answer))
    return std::string(word(refused->refusal));
  return "read";
}

// Turns three outcomes into one word that a table row can hold. A fault means the call itself
// failed, a refusal is a proper answer that names a rule, and the fault must be looked for first
// because a failed answer holds no value to inspect.
std::string commit_word(const Answer<Committed>& answer) {
  if (!answer)
    return "fault: " + answer.error().text;
  if (auto* refused = std::get_if<Refused>(&*answer))
    return std::string(word(refused->refusal));
  return "committed";
}

TEST_F(BoundaryTest, HostilePathsNeitherReadNorWriteOutside) {
  const auto out = outside().string();
  fs::create_directories(root() / "in");
  // The links lead out by different routes: relative, absolute, from inside a subfolder, and
  // through /proc/self/root, which points back at the file system's root. One more has no target
  // at all, and one names a file instead of a folder.
  fs::create_symlink("../outside", root() / "lrel");
  fs::create_symlink(outside(), root() / "labs");
  fs::create_symlink("../../outside", root() / "in" / "lmid");
  fs::create_symlink("/proc/self/root" + out, root() / "lproc");
  fs::create_symlink("nowhere", root() / "dangling");
  fs::create_symlink("../outside/x", root() / "lfile");
  put(root() / ".env", "secret");
  fs::create_symlink(".env", root() / "lsecret");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // A device node where this user may make one, else a socket: neither is a file.
  if (::mknod((root() / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    // Binding the socket is what creates its name on disk, and the name stays after the descriptor
    // is closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short of its end, so the path keeps
    // its terminating zero.
    std::strncpy(address.sun_path, (root() / "device").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_EQ(::link((outside() / "x").c_str(), (root() / "hard").c_str()), 0);

  struct Row {
    std::string path;
    std::string read;
    std::string commit; // of new bytes, expecting the file absent
  };
  // Read and commit differ in three rows. Below a dangling link a read finds nothing while a
  // commit is refused as outside; a link to a secret file reads as secret but is not written
  // through; a hard link is refused to a read, while a commit that expects no file finds the name
  // taken. The name with a zero byte needs its length given, or the string would end at "a".
  const std::vector<Row> rows = {
      {"../x", "outside", "outside"},
      {"a/../../x", "outside", "outside"},
      {out + "/x", "outside", "outside"},
      {"/proc/self/root" + out + "/x", "outside", "outside"},
      {"lrel/x", "outside", "outside"},
      {"labs/x", "outside", "outside"},
      {"in/lmid/x", "outside", "outside"},
      {"lproc/x", "outside", "outside"},
      {"lfile", "outside", "outside"},
      {"dangling", "outside", "outside"},
      {"dangling/x", "missing", "outside"},
      {"lsecret", "secret", "outside"},
      {"fifo", "not_file", "not_file"},
      {"device", "not_file", "not_file"},
      {"hard", "linked", "exists"},
      {"", "outside", "outside"},
      {std::string("a\0b", 3), "outside", "outside"},
  };
  const auto boundary = opened();
  const auto before = listing(outside());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(read_word(boundary.read(row.path, 0, 100)), row.read);
    EXPECT_EQ(commit_word(boundary.commit({{row.path, "new", std::nullopt}})), row.commit);
    // A delete that expects version "0", which no SHA-256 digest equals. For "hard" the file
    // exists, so the check gets as far as the version and answers "changed"; the other rows are
    // refused before that, with the same word as for new bytes.
    EXPECT_EQ(commit_word(boundary.commit({{row.path, std::nullopt, "0"}})),
              row.commit == "exists" ? "changed" : row.commit);
    // Checked after each row rather than once at the end, so a failure names the path that caused
    // it.
    EXPECT_EQ(listing(outside()), before);
    EXPECT_EQ(got(outside() / "x"), "outside bytes");
  }
}

// A read refuses a file with a second name, but a commit may replace it when the expected version
// matches. The commit must put a new file under the name instead of writing into the shared one,
// so the link count outside falls from 2 to 1.
TEST_F(BoundaryTest, CommitOverAHardLinkLeavesTheOutsideFile) {
  ASSERT_EQ(::link((outside() / "x").c_str(), (root() / "hard").c_str()), 0);
  const auto boundary = opened();
  auto answer = boundary.commit({{"hard", "inside", digest::sha256("outside bytes")}});
  ASSERT_EQ(commit_word(answer), "committed");
  EXPECT_EQ(got(root() / "hard"), "inside");
  EXPECT_EQ(got(outside() / "x"), "outside bytes");
  EXPECT_EQ(fs::hard_link_count(outside() / "x"), 1U);
}

TEST_F(BoundaryTest, ReadsSliceVersionAndRealPath) {
  put(root() / "sub" / "f", "0123456789");
  fs::create_symlink("sub", root() / "alias");
  const auto boundary = opened();
  struct Row {
    std::string path;
    std::uint64_t offset, length;
    std::string bytes;
  };
  // The length is cut at the end of the file: offset 8 with length 100 in ten bytes gives "89". An
  // offset past the end, such as 20, is still a read, with no bytes.
  for (const auto& row : std::vector<Row>{{"sub/f", 0, 100, "0123456789"},
                                          {"alias/f", 2, 3, "234"},
                                          {root().string() + "/sub/./f", 8, 100, "89"},
                                          {"sub/f", 20, 5, ""}}) {
    SCOPED_TRACE(row.path);
    auto answer = boundary.read(row.path, row.offset, row.length);
    ASSERT_EQ(read_word(answer), "read");
    const auto& read = std::get<Read>(*answer);
    EXPECT_EQ(read.bytes, row.bytes);
    // The answer names the file by its real path below the root, whether it was asked for through
    // a link or by an absolute spelling.
    EXPECT_EQ(read.path, "sub/f");
    EXPECT_EQ(read.total_bytes, 10U);
    // The version covers the whole file whatever slice was read, so a reader of part of a file can
    // still use it as the expected version of a commit.
    EXPECT_EQ(read.version, digest::sha256("0123456789"));
  }
  EXPECT_EQ(read_word(boundary.read("sub", 0, 1)), "not_file");
  EXPECT_EQ(read_word(boundary.read("none", 0, 1)), "missing");
  // A path that uses a file as a folder is answered as outside, not as missing.
  EXPECT_EQ(read_word(boundary.read("sub/f/x", 0, 1)), "outside");
}

TEST_F(BoundaryTest, SecretNamesAndSecondNames) {
  struct Row {
    std::string path;
    std::string refused, allowed;
  };
  // Secret names are matched with their case, so ".ENV" is readable, and ".env.example" and
  // ".envrc" are spared. A folder with a secret name covers what lies in it. "twice" has no secret
  // name, yet its second hard link is enough for a refusal until secrets are allowed.
  const std::vector<Row> rows = {
      {".env", "secret", "read"},          {".env.local", "secret", "read"},
      {"sub/.env.prod", "secret", "read"}, {".env.example", "read", "read"},
      {".envrc", "read", "read"},          {".netrc", "secret", "read"},
      {".npmrc", "secret", "read"},        {".ENV", "read", "read"},
      {".env.d/inner", "secret", "read"},  {"twice", "linked", "read"},
  };
  for (const auto& row : rows)
    put(root() / row.path, "bytes");
  ASSERT_EQ(::link((root() / "twice").c_str(), (root() / "twice2").c_str()), 0);
  const auto refused = opened(false);
  const auto allowed = opened(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(read_word(refused.read(row.path, 0, 10)), row.refused);
    EXPECT_EQ(read_word(allowed.read(row.path, 0, 10)), row.allowed);
  }
}

TEST_F(BoundaryTest, ProtectedPlacesInEverySpelling) {
  struct Row {
    std::string path;
    bool protected_;
  };
  // Unlike secret names, protected ones match in any case: ".GIT" counts, and so does the long s
  // in ".vſcode", which folds to a plain s. A backslash separates folders as a slash does. The
  // match needs a whole name, so "src/git/x" and ".gitignore" stay free.
  const std::vector<Row> rows = {
      {".git/config", true},
      {".GIT/config", true},
      {"sub/.git/hooks/x", true},
      {".vſcode/x", true},
      {".config/lefthook.yml", true},
      {"a\\.husky\\pre-commit", true},
      {"./.claude/settings.json", true},
      {"src/git/x", false},
      {".gitignore", false},
      {"src/lefthook.yml.bak", false},
  };
  const auto boundary = opened();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(commit_word(boundary.commit({{row.path, "x", std::nullopt}})),
              row.protected_ ? "protected" : "committed");
  }
}

TEST_F(BoundaryTest, CommitsCheckVersionsAndKeepModes) {
  put(root() / "present", "old");
  // Set-user-id and set-group-id on top of 0755, so the check after the commit can tell permission
  // bits that carry over from those that must not.
  fs::permissions(root() / "present", static_cast<fs::perms>(06755));
  const auto old = digest::sha256("old");
  const auto boundary = opened();
  struct Row {
    Change change;
    std::string answer;
  };
  // No expected version means that the file must be absent, hence "exists". A version that does
  // not match gives "changed", and a version for a file that is not there gives "missing", for a
  // write and a delete alike.
  const std::vector<Row> rows = {
      {{"present", "x", std::nullopt}, "exists"},
      {{"present", "x", digest::sha256("other")}, "changed"},
      {{"absent", "x", old}, "missing"},
      {{"absent", std::nullopt, old}, "missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change.path);
    EXPECT_EQ(commit_word(boundary.commit({row.change})), row.answer);
  }
  EXPECT_EQ(got(root() / "present"), "old");

  // One commit replaces a file and creates another whose parent folders do not exist yet. The
  // answer lists the changes in the order they were given.
  auto over = boundary.commit({{"present", "new", old}, {"deep/er/file", "made", std::nullopt}});
  ASSERT_EQ(commit_word(over), "committed");
  const auto& committed = std::get<Committed>(*over);
  ASSERT_EQ(committed.changes.size(), 2U);
  EXPECT_EQ(committed.changes[0].path, "present");
  EXPECT_EQ(committed.changes[0].version, digest::sha256("new"));
  EXPECT_EQ(committed.changes[1].path, "deep/er/file");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "present").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U); // set-id bits never carried over
  ASSERT_EQ(::stat((root() / "deep/er/file").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to a known value and put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666U & ~mask); // as any editor's write under this mask
  EXPECT_EQ(got(root() / "deep/er/file"), "made");

  auto gone = boundary.commit({{"present", std::nullopt, digest::sha256("new")}});
  ASSERT_EQ(commit_word(gone), "committed");
  // A deleted file has no bytes to version, so its entry in the answer carries none.
  EXPECT_FALSE(std::get<Committed>(*gone).changes[0].version);
  // The full listing shows that "present" is gone and also that neither commit left a working file
  // behind.
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"deep", "deep/er", "deep/er/file"}));
}

TEST_F(BoundaryTest, MalformedCommitsFailWhole) {
  const auto boundary = opened();
  struct Row {
    std::vector<Change> changes;
    std::string answer;
  };
  // Paths are compared after they are put in one form: "./a/b" equals "a/b", and "a/B" clashes
  // with "a/b" even where the file system tells them apart. In the last two rows a good change
  // comes first, so the empty root shows that a bad one later stops it too.
  const std::vector<Row> rows = {
      {{}, "fault: an empty commit"},
      {{{"a/b", "1", std::nullopt}, {"./a/b", "2", std::nullopt}},
       "fault: one path changed twice in one commit"},
      {{{"a/B", "1", std::nullopt}, {"a/b", "2", std::nullopt}},
       "fault: one path changed twice in one commit"},
      {{{"ok", "1", std::nullopt}, {".", "2", std::nullopt}}, "outside"},
      {{{"ok", "1", std::nullopt}, {".git/x", "2", std::nullopt}}, "protected"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(commit_word(boundary.commit(row.changes)), row.answer);
    EXPECT_TRUE(listing(root()).empty());
  }
}

TEST_F(BoundaryTest, AFailedStagedCommitLeavesTheRootAsItWas) {
  put(root() / "a", "old a");
  // A name this long takes no sibling beside it, so its delete fails once the others moved.
  const std::string longest(240, 'n');
  // The kill test below expects siblings with a dot before the name, then a dot, 12 hex digits and
  // ".stage" or ".prior". With ".prior" that makes 1 + 240 + 1 + 12 + 6 = 260 bytes, over the 255
  // that Linux allows a name.
  put(root() / longest, "kept");
  const auto before = listing(root());
  const auto boundary = opened();
  auto answer = boundary.commit({{"a", "new a", digest::sha256("old a")},
                                 {"new/b", "b", std::nullopt},
                                 {longest, std::nullopt, digest::sha256("kept")}});
  EXPECT_TRUE(commit_word(answer).starts_with("fault: ")) << commit_word(answer);
  // Equal listings mean that the folder "new", made for the second change, was taken away again
  // along with any working files.
  EXPECT_EQ(listing(root()), before);
  EXPECT_EQ(got(root() / "a"), "old a");
  EXPECT_EQ(got(root() / longest), "kept");
}

TEST_F(BoundaryTest, LocateFollowsTheRootsOwnSpelling) {
  put(root() / "a" / "f", "x");
  fs::create_symlink("a", root() / "alias");
  fs::create_symlink("../outside", root() / "out");
  ASSERT_EQ(::link((root() / "a/f").c_str(), (root() / "a/g").c_str()), 0);
  const auto boundary = opened();
  struct Row {
    std::string path, entry, located;
    bool linked;
  };
  // For a missing path the link in front is resolved and the rest is kept as asked, so "alias/b/c"
  // becomes "a/b/c". "a/f/x" is missing here although a read of such a path is refused as outside.
  // "alias/f" counts as linked because "a/g" is a second name of the same file.
  for (const auto& row : std::vector<Row>{{".", "directory", ".", false},
                                          {"a", "directory", "a", false},
                                          {"alias/f", "file", "a/f", true},
                                          {"alias/b/c", "missing", "a/b/c", false},
                                          {"a/f/x", "missing", "a/f/x", false},
                                          {"out", "outside", "", false},
                                          {"out/x", "outside", "", false},
                                          {"../x", "outside", "", false}}) {
    SCOPED_TRACE(row.path);
    auto answer = boundary.locate(row.path);
    ASSERT_TRUE(answer);
    // A refusal holds no entry, path or link flag, so the remaining checks would have nothing to
    // look at.
    if (row.entry == "outside") {
      ASSERT_TRUE(std::holds_alternative<Refused>(*answer));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Located>(*answer));
    const auto& located = std::get<Located>(*answer);
    EXPECT_EQ(located.entry, row.entry);
    EXPECT_EQ(located.path, row.located);
    EXPECT_EQ(located.linked, row.linked);
  }
}

TEST_F(BoundaryTest, AFolderSwappedForALinkNeverCarriesACommitOut) {
  fs::create_directories(root() / "sub");
  fs::create_symlink(outside(), root() / "swap");
  const auto boundary = opened();
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps two names in one step, so "sub" exists at every moment, now as the real
  // folder and now as the link outside. A commit can meet the change between any two of its own
  // steps.
  std::thread swapper([&] {
    const auto folder = root() / "sub";
    const auto link = root() / "swap";
    while (!done)
      (void)::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int committed = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each round uses a new name, so a file from an earlier success cannot make a later commit
    // fail as "exists".
    auto answer = boundary.commit({{"sub/f" + std::to_string(i), "x", std::nullopt}});
    committed += commit_word(answer) == "committed";
  }
  // The thread loops until it sees this flag, so the flag has to be set before the join.
  done = true;
  swapper.join();
  EXPECT_EQ(listing(outside()), (std::vector<std::string>{"x"}));
  // Without this the test would also pass if every commit were refused and nothing was ever
  // written.
  EXPECT_GT(committed, 0);
}

// The moments a kill loop tries: a few in every run, the full count when asked for by hand.
int kill_moments() {
  const char* asked = std::getenv("CORVANE_KILL_MOMENTS");
  // Text that is not a number reads as 0, and then no round runs.
  return asked ? std::atoi(asked) : 20;
}

TEST_F(BoundaryTest, AKillAtAnyMomentLeavesEachTargetWhole) {
  // A mebibyte per file makes the writes long enough for kills to land in the middle of them.
  const std::string old_bytes(1 << 20, 'o');
  const std::string new_bytes(1 << 20, 'n');
  struct Shape {
    std::string name;
    std::vector<std::string> present; // targets there before the commit
    std::vector<Change> changes;
  };
  const auto old_version = digest::sha256(old_bytes);
  const std::vector<Shape> shapes = {
      {"single new", {}, {{"d/new", new_bytes, std::nullopt}}},
      {"single present", {"over"}, {{"over", new_bytes, old_version}}},
      {"single delete", {"gone"}, {{"gone", std::nullopt, old_version}}},
      {"staged",
       {"over", "gone"},
       {{"d/new", new_bytes, std::nullopt},
        {"over", new_bytes, old_version},
        {"gone", std::nullopt, old_version}}},
  };
  // The working files a killed commit may leave beside a target: for "over", a dot, the name, a
  // dot, 12 hex digits and ".stage" or ".prior".
  const std::regex sibling(R"(\..+\.[0-9a-f]{12}\.(stage|prior))");
  // A fixed seed repeats the same random sequence, though the moments still depend on how long the
  // measured commit took.
  std::mt19937 seeded(55);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto lay = [&] {
      fs::remove_all(root());
      fs::create_directories(root());
      for (const auto& name : shape.present)
        put(root() / name, old_bytes);
    };
    lay();
    // One undisturbed commit is timed to learn the span in which kills are worth trying. The 200
    // microseconds added below let some of them fall after the commit has ended.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(commit_word(opened().commit(shape.changes)), "committed");
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    std::uniform_int_distribution<long> moment(0, took + 200);
    for (int round = 0; round < kill_moments(); ++round) {
      lay();
      const long at = moment(seeded);
      SCOPED_TRACE(at);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child reports nothing to the test framework. It leaves through _exit, so buffers and
        // exit handlers copied from the parent do not run a second time.
        Settings settings;
        settings.root = root();
        auto boundary = Boundary::opened(settings);
        if (boundary)
          (void)boundary->commit(shape.changes);
        ::_exit(0);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(child, SIGKILL);
      // Waiting for the child makes certain that it has ended before its files are inspected.
      int status = 0;
      ::waitpid(child, &status, 0);
      // Each target holds its old bytes or its new ones; only a delete may leave none.
      std::vector<Change> again;
      // Besides checking each target, the loop collects the same changes with versions that fit
      // what the kill left, so the commit can be tried again from there.
      for (const auto& change : shape.changes) {
        SCOPED_TRACE(change.path);
        const auto target = root() / change.path;
        const bool there = fs::exists(target);
        const bool was = std::ranges::find(shape.present, change.path) != shape.present.end();
        if (!there) {
          // A missing target is right only for a delete or for a file that was not there before. A
          // file being replaced must never be absent, not even for a moment.
          EXPECT_TRUE(!change.bytes || !was);
          again.push_back({change.path, change.bytes, std::nullopt});
          continue;
        }
        const auto bytes = got(target);
        EXPECT_TRUE(bytes == old_bytes || (change.bytes && bytes == *change.bytes));
        again.push_back({change.path, change.bytes, digest::sha256(bytes)});
      }
      for (const auto& name : listing(root())) {
        const auto leaf = fs::path(name).filename().string();
        const bool target = std::ranges::any_of(
            shape.changes, [&](const Change& change) { return change.path == name; });
        EXPECT_TRUE(target || name == "d" || std::regex_match(leaf, sibling)) << name;
      }
      // A delete whose target is already gone would expect no file and write none, so it is
      // dropped. If nothing else is left the retry is skipped, since an empty commit is a fault.
      std::erase_if(again,
                    [](const Change& change) { return !change.bytes && !change.expected_version; });
      if (!again.empty()) {
        // The retry shows that working files left by the kill do not stand in the way of a later
        // commit.
        EXPECT_EQ(commit_word(opened().commit(again)), "committed");
      }
    }
  }
}

TEST_F(BoundaryTest, NewFilesTakeTheCreationMask) {
  struct Row {
    mode_t mask;
    unsigned mode;
  };
  // The expected mode is 0666 without the bits of the mask: for 027 the group loses write and the
  // others lose everything, which gives 0640.
  for (const auto& row : {Row{022, 0644}, Row{027, 0640}, Row{077, 0600}, Row{0, 0666}}) {
    SCOPED_TRACE(row.mask);
    // The mask is in force only while the boundary is opened and is put back before the commits,
    // so the boundary has to remember the mask it was opened under.
    const mode_t was = ::umask(row.mask);
    const auto boundary = opened();
    ::umask(was);
    const auto name = fmt::format("new{:o}", row.mask);
    ASSERT_EQ(commit_word(boundary.commit({{name, "x", std::nullopt}})), "committed");
    // Two changes in one commit, as well as the single one above, because a commit of several
    // files is staged and must give the same modes.
    ASSERT_EQ(commit_word(boundary.commit({{name + "-a", "a", std::nullopt},
                                           {name + "-b", "b", std::nullopt}})),
              "committed");
    for (const auto& made : {name, name + "-a", name + "-b"}) {
      struct stat st {};
      ASSERT_EQ(::stat((root() / made).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, row.mode) << made;
    }
  }
}

TEST_F(BoundaryTest, ARefusalNamesTheChangeThatFailed) {
  const auto boundary = opened();
  // "d/f" makes the folder "d", so the later new file "d" finds its name taken.
  auto answer = boundary.commit({{"d/f", "f", std::nullopt}, {"d", "d", std::nullopt}});
  ASSERT_TRUE(answer);
  auto* refused = std::get_if<Refused>(&*answer);
  ASSERT_NE(refused, nullptr);
  // The refusal names the second change, not the commit's first path, and the empty root below
  // shows that "d/f" and its folder were undone.
  EXPECT_EQ(*refused, (Refused{"d", Refusal::Exists}));
  EXPECT_TRUE(listing(root()).empty());
}

TEST_F(BoundaryTest, AnUndoLeavesAFileThatIsNotOurs) {
  const auto boundary = opened();
  // "x" is placed early; many placements later the last change fails and the commit is undone.
  std::vector<Change> changes{{"d/f", "f", std::nullopt}, {"x", "ours", std::nullopt}};
  // These files only take up time, so that the other thread can act between the placing of "x" and
  // the failure at the end.
  for (int n = 0; n < 40; ++n)
    changes.push_back({fmt::format("n{}", n), "n", std::nullopt});
  changes.push_back({"d", "d", std::nullopt});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const auto& entry : listing(root()))
      fs::remove_all(root() / entry);
    put(root() / ".foreign", "foreign");
    // Somebody else's file takes the name as soon as the commit placed its own there.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    // The watch is set before the commit starts, or the event for "x" could pass unseen.
    ASSERT_GE(watch, 0);
    // IN_MOVED_TO reports names that arrive by rename, so the test relies on the commit renaming
    // its finished file into place.
    ASSERT_GE(::inotify_add_watch(watch, root().c_str(), IN_MOVED_TO), 0);
    std::thread other([&] {
      alignas(inotify_event) char buffer[4096];
      for (;;) {
        pollfd wait{watch, POLLIN, 0};
        // The time limit lets the thread end, and the join below return, even if "x" is never
        // placed.
        if (::poll(&wait, 1, 5000) <= 0)
          return;
        const auto got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0)
          return;
        // One read may return several events of different lengths. Each is followed by its padded
        // name, so the next one starts after the header plus len bytes.
        for (char* at = buffer; at < buffer + got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && std::string_view(event->name) == "x") {
            (void)::rename((root() / ".foreign").c_str(), (root() / "x").c_str());
            return;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
    });
    auto answer = boundary.commit(changes);
    other.join();
    ::close(watch);
    EXPECT_EQ(commit_word(answer), "exists");
    EXPECT_EQ(got(root() / "x"), "foreign");
    // Only the foreign file is left: the undo removed the commit's other files and the folder "d"
    // but did not touch "x", which no longer held the commit's own file.
    EXPECT_EQ(listing(root()), std::vector<std::string>{"x"});
  }
}

} // namespace
} // namespace corvane::files::native
