// The file hosts' building blocks: the sealed box of every host command, the daemon's search
// path as a host is handed it, and the private scratch folder.

#include "files/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

// Sets PATH for one test and puts the old one back.
class PathSet {
public:
  // A null value removes PATH altogether, which is not the same as setting it empty. The old value
  // is copied first, because setenv may invalidate the pointer getenv gave.
  explicit PathSet(const char* value) {
    if (const char* old = std::getenv("PATH"))
      old_ = old;
    if (value)
      ::setenv("PATH", value, 1);
    else
      ::unsetenv("PATH");
  }
  ~PathSet() { ::setenv("PATH", old_.c_str(), 1); }
  // A copy would put PATH back a second time when it is destroyed, perhaps in the middle of
  // another test.
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

private:
  std::string old_;
};

TEST(FileBox, RunsTheRunnersOwnSealedBox) {
  testing::Scratch scratch;
  auto home = home::Home::resolve(scratch / "home");
  ASSERT_TRUE(home);
  const sandbox::Srt srt(scratch / "srt" / "cli.js", "/usr/bin/node", "/bin/bash", "/usr/bin/which",
                         "/usr/bin:/bin", *home);
  places::Places places;
  places.home = "/home/user";
  struct Row {
    const char* path;
    std::string seen;
  };
  // One byte that is no UTF-8 empties the whole PATH given to the box, unlike search_path below,
  // which drops just the entry holding it. An unset PATH is still passed on, as an empty one.
  for (const auto& row : std::vector<Row>{
           {"/usr/bin:/bin", "/usr/bin:/bin"}, {nullptr, ""}, {"/usr/bin:/b\xff", ""}}) {
    SCOPED_TRACE(row.seen);
    // This must be set before the box is made and live until the end of the round, as the box
    // takes its PATH from the process's environment.
    PathSet path(row.path);
    auto box = FileBox::corvane("/opt/corvane", scratch / "runner", places, srt);
    ASSERT_TRUE(box) << box.error().message();
    EXPECT_EQ(box->program, "/opt/corvane");
    EXPECT_EQ(box->args,
              (std::vector<std::string>{"--home", (scratch / "runner").string(), "box", "--sandbox",
                                        (scratch / "srt/cli.js").string(), "--sealed"}));
    // The whole map is compared, so a further variable reaching the box would fail the test.
    EXPECT_EQ(box->environment,
              (std::map<std::string, std::string>{{"HOME", "/home/user"}, {"PATH", row.seen}}));
  }
  // A program path that is no UTF-8 is refused, not emptied as PATH is. The message shows the byte
  // ff as the replacement character, ef bf bd.
  auto unspelled = FileBox::corvane("/opt/corv\xff", scratch / "runner", places, srt);
  ASSERT_FALSE(unspelled);
  EXPECT_EQ(unspelled.error().message(),
            "cannot prepare the files host: /opt/corv\xef\xbf\xbd: the path is no UTF-8");
}

TEST(SearchPath, LeavesOutEmptyAndUnspelledEntries) {
  struct Row {
    const char* path;
    std::vector<std::string> entries;
  };
  // Only empty and unspelled entries go: "::/a::" leaves "/a", and the relative "rel" stays, in
  // its place after "/a".
  for (const auto& row : std::vector<Row>{{"/a:/b", {"/a", "/b"}},
                                          {"::/a::", {"/a"}},
                                          {"/a:/\xff:rel", {"/a", "rel"}},
                                          {"", {}},
                                          {nullptr, {}}}) {
    PathSet path(row.path);
    EXPECT_EQ(search_path(), row.entries);
  }
}

TEST(Scratch, IsPrivateAndGoesWithItsHandle) {
  // The path is kept outside the block so that it can be looked up once the handle is gone.
  Path made;
  {
    auto scratch = Scratch::made();
    ASSERT_TRUE(scratch) << scratch.error().message();
    made = scratch->path();
    EXPECT_EQ(made, fs::canonical(made));
    EXPECT_TRUE(made.filename().string().starts_with("corvane-files-"));
    EXPECT_EQ(made.filename().string().size(), std::string("corvane-files-").size() + 36);
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700, whatever
    // the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    // The folder is filled so that its removal has to reach nested content: removing just an empty
    // folder would not do.
    fs::create_directories(made / "tmp" / "deep");
    std::ofstream(made / "tmp" / "deep" / "f") << "x";
    // Both handles end with the block, the moved-from one last. The folder must follow the new
    // handle and still be gone afterwards.
    auto moved = std::move(*scratch);
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
}

} // namespace
} // namespace corvane::files
