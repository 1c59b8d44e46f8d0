#include "sandbox/ground/ground.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "root.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::ground {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Scratch;

Identity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

const auto never = [](const Path&) { return false; };

TEST(Parts, KeepsClimbsAndDropsRootAndDots) {
  EXPECT_EQ(parts("/a/./b/../c"), (std::vector<std::string>{"a", "b", "..", "c"}));
  EXPECT_EQ(parts("/"), std::vector<std::string>{});
  EXPECT_EQ(parts("a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parts("//a/.//b/."), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parts("./.."), std::vector<std::string>{".."});
}

TEST(Resolved, ClimbsOutOfALinkFromWhereTheLinkLed) {
  Scratch s;
  fs::create_directories(s / "a");
  fs::create_directories(s / "x/y");
  fs::create_directories(s / "x/c");
  fs::create_directory_symlink(s / "x/y", s / "a/b");
  auto resolved = Resolved::of(s / "a/b/../c");
  ASSERT_TRUE(resolved.real);
  EXPECT_EQ(*resolved.real, s / "x/c");
  EXPECT_EQ(resolved.last.kind, Kind::Folder);
  EXPECT_TRUE(resolved.folder.has_value());
  ASSERT_EQ(resolved.held.size(), 2u);
  EXPECT_EQ(resolved.held[0].path, s / "a");
  EXPECT_EQ(resolved.held[1].path, s / "x/y");
  EXPECT_EQ(resolved.held[1].identity, identity_of(s / "x/y"));
  EXPECT_EQ(resolved.links, std::vector<Path>{s / "a/b"});
  // Before the link steered the walk it had passed the root and the scratch folder's parts.
  EXPECT_EQ(resolved.unsteered.back(), identity_of(s / "a"));
  EXPECT_EQ(resolved.folders.back(), identity_of(s / "x/c"));
}

TEST(Resolved, FollowsFortyLinksAndFailsOnTheFortyFirst) {
  Scratch s;
  fs::create_directory(s / "end");
  for (int i = 0; i < 41; ++i)
    fs::create_symlink(i == 0 ? fs::path("end") : fs::path("l" + std::to_string(i - 1)),
                       s / ("l" + std::to_string(i)));
  auto forty = Resolved::of(s / "l39");
  ASSERT_TRUE(forty.real);
  EXPECT_EQ(*forty.real, s / "end");
  auto too_many = Resolved::of(s / "l40");
  EXPECT_FALSE(too_many.real);
  EXPECT_TRUE(too_many.folders.empty());
  EXPECT_EQ(too_many.last.kind, Kind::None);
  EXPECT_FALSE(too_many.folder);
}

TEST(Resolved, ALinkInTheWayIsNoFolderAndAFileEndsTheFolders) {
  Scratch s;
  std::ofstream(s / "file") << "x";
  auto below_file = Place::of(s / "file/more");
  EXPECT_FALSE(below_file.exists());
  EXPECT_TRUE(below_file.real);
  EXPECT_EQ(*below_file.real, s / "file/more");
  auto file = Place::of(s / "file");
  EXPECT_EQ(file.kind, Kind::File);
  EXPECT_EQ(file.identity, identity_of(s / "file"));
  EXPECT_TRUE(file.missing.empty());
}

TEST(Place, AMissingPlaceLiesInWhatItExtends) {
  Scratch s;
  fs::create_directory(s / "u");
  auto new_dir = Place::of(s / "u/new/dir");
  EXPECT_FALSE(new_dir.exists());
  EXPECT_EQ(new_dir.missing, (std::vector<std::string>{"new", "dir"}));
  EXPECT_TRUE(new_dir.lies_in(Place::of(s / "u")));
  EXPECT_TRUE(new_dir.lies_in(Place::of(s / "u/new")));
  EXPECT_FALSE(new_dir.lies_in(Place::of(s / "u/other")));
  EXPECT_FALSE(Place::of(s / "u/new").lies_in(new_dir));
  EXPECT_FALSE(Place::of(s / "u").lies_in(new_dir));
}

TEST(Place, ComparesBySecondNamesNotSpelling) {
  Scratch s;
  fs::create_directories(s / "real/inner");
  fs::create_directory_symlink(s / "real", s / "alias");
  auto through = Place::of(s / "alias/inner");
  EXPECT_TRUE(through.steered);
  EXPECT_TRUE(through.lies_in(Place::of(s / "real")));
  EXPECT_TRUE(Place::of(s / "real/inner").lies_in(Place::of(s / "alias")));
  EXPECT_FALSE(Place::of(s / "real").lies_in(through));
  // A hard-linked file is the same place under both names.
  std::ofstream(s / "one") << "x";
  fs::create_hard_link(s / "one", s / "two");
  EXPECT_TRUE(Place::of(s / "two").lies_in(Place::of(s / "one")));
}

TEST(Place, ClimbingAboveTheRootStaysThere) {
  auto etc = Place::of("/../etc");
  ASSERT_TRUE(etc.real);
  EXPECT_EQ(*etc.real, "/etc");
  EXPECT_EQ(etc.folders.front(), identity_of("/"));
  EXPECT_EQ(etc.identity, identity_of("/etc"));
}

TEST(Place, EnclosingFoldersDeepestFirst) {
  Scratch s;
  fs::create_directories(s / "a/b");
  auto place = Place::of(s / "a/b/missing");
  auto enclosing = place.enclosing();
  ASSERT_FALSE(enclosing.empty());
  EXPECT_EQ(enclosing.front(), s / "a/b");
  EXPECT_EQ(enclosing.back(), "/");
  auto folder = Place::of(s / "a").enclosing();
  EXPECT_EQ(folder.front(), s / "a");
}

TEST(RealSpelling, FollowsOnlyTrustedWays) {
  Scratch s;
  fs::create_directories(s / "real/inner");
  fs::create_directory_symlink(s / "real", s / "alias");
  // No link on the way: the path as given, case and all.
  EXPECT_EQ(real_spelling(s / "REAL/x", never), s / "REAL/x");
  EXPECT_EQ(real_spelling(s / "real/inner", never), s / "real/inner");
  // Through a held link: its target; the final name itself stays unresolved.
  EXPECT_EQ(real_spelling(s / "alias/inner", never), s / "real/inner");
  fs::create_directory_symlink(s / "real/inner", s / "real/last");
  EXPECT_EQ(real_spelling(s / "alias/last", never), s / "real/last");
  // A folder that steered the way and that a run could turn: the path as given.
  const auto turned = [&](const Path& p) { return p == s.path(); };
  EXPECT_EQ(real_spelling(s / "alias/inner", turned), s / "alias/inner");
  // A link of another owner: the path as given.
  const auto foreign = [](const Path&) { return false; };
  EXPECT_EQ(real_spelling(s / "alias/inner", never, foreign), s / "alias/inner");
  // A folder others may write holding the link: the path as given.
  fs::create_directory(s / "open");
  fs::create_directory_symlink(s / "real", s / "open/alias");
  EXPECT_EQ(real_spelling(s / "open/alias/inner/x", never), s / "real/inner/x");
  fs::permissions(s / "open", fs::perms::all);
  EXPECT_EQ(real_spelling(s / "open/alias/inner/x", never), s / "open/alias/inner/x");
}

// Everything a walk answers, the folder it keeps by the identity it holds.
void expect_same(Resolved a, Resolved b) {
  EXPECT_EQ(a.folders, b.folders);
  EXPECT_EQ(a.unsteered, b.unsteered);
  EXPECT_EQ(a.held, b.held);
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.real, b.real);
  EXPECT_EQ(a.last, b.last);
  ASSERT_EQ(a.folder.has_value(), b.folder.has_value());
  if (a.folder) {
    struct stat sa {};
    struct stat sb {};
    ASSERT_EQ(::fstat(a.folder->fd(), &sa), 0);
    ASSERT_EQ(::fstat(b.folder->fd(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sa.st_dev, sb.st_dev);
  }
}

void expect_same_place(const Place& a, const Place& b) {
  EXPECT_EQ(a.real, b.real);
  EXPECT_EQ(a.folders, b.folders);
  EXPECT_EQ(a.unsteered, b.unsteered);
  EXPECT_EQ(a.missing, b.missing);
  EXPECT_EQ(a.kind, b.kind);
  if (a.exists()) {
    EXPECT_EQ(a.identity, b.identity);
  }
  EXPECT_EQ(a.steered, b.steered);
}

TEST(Ways, AnswerAsAWalkFromTheRootInAnyOrder) {
  Scratch s;
  fs::create_directories(s / "a/b/c");
  fs::create_directories(s / "x/y/z");
  std::ofstream(s / "a/file") << "x";
  fs::create_directory_symlink("../x/y", s / "a/rel");
  fs::create_directory_symlink(s / "x", s / "a/abs");
  fs::create_symlink("file", s / "a/tofile");
  fs::create_symlink(s / "nowhere", s / "a/dangling");
  fs::create_directory_symlink("abs", s / "a/twice");
  fs::create_directory(s / "end");
  for (int i = 0; i < 41; ++i)
    fs::create_symlink(i == 0 ? fs::path("end") : fs::path("l" + std::to_string(i - 1)),
                       s / ("l" + std::to_string(i)));
  fs::create_directory_symlink(".", s / "end/hop");
  std::vector<Path> paths = {
      "/",
      "/../etc",
      s.path(),
      s / "a/b/c",
      s / "a/b",
      s / "a/b/../b/c",
      s / "a/rel",
      s / "a/rel/z",
      s / "a/rel/../y/z",
      s / "a/rel/..",
      s / "a/rel/../../a/b",
      s / "a/abs/y/z",
      s / "a/twice/y",
      s / "a/twice/y/missing/more",
      s / "a/tofile",
      s / "a/file",
      s / "a/file/below",
      s / "a/dangling",
      s / "a/dangling/below",
      s / "a/missing/deeper",
      s / "a/./b/./c",
      s / "l39",
      s / "l39/.",
      s / "l40",
      s / "l40/below",
      s / "l39/hop", // the link in the folder forty links led to is the forty-first
      s / "l38/hop",
      s / "a/b/c/../../../l40",
  };
  // More folders than a `Ways` keeps open: the ways past them are walked on without being kept.
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(s / "many" / std::to_string(i) / "in");
    paths.push_back(s / "many" / std::to_string(i) / "in");
  }
  paths.push_back(s / "many/0/in/missing");
  paths.push_back(s / "many/299/in/missing");
  const std::vector<Path> reversed(paths.rbegin(), paths.rend());
  const auto open_now = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto open_before = open_now();
  const std::vector<Path>& forward = paths;
  for (const auto* order : {&forward, &reversed}) {
    Ways ways;
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& path : *order) {
        SCOPED_TRACE(path.string() + (twice ? ", again" : ""));
        expect_same(ways.resolved(path), Resolved::of(path));
        expect_same_place(ways.place(path), Place::of(path));
      }
  }
  EXPECT_EQ(open_now(), open_before); // the folders a `Ways` held are closed with it
}

TEST(Ways, ANewOneSeesAFolderSwappedForALink) {
  Scratch s;
  fs::create_directories(s / "a/b/c");
  fs::create_directories(s / "x/c");
  {
    Ways ways;
    EXPECT_FALSE(ways.place(s / "a/b/c").steered);
  }
  fs::rename(s / "a/b", s / "old");
  fs::create_directory_symlink(s / "x", s / "a/b");
  Ways ways;
  auto swapped = ways.resolved(s / "a/b/c");
  ASSERT_TRUE(swapped.real);
  EXPECT_EQ(*swapped.real, s / "x/c");
  EXPECT_EQ(swapped.links, std::vector<Path>{s / "a/b"});
  expect_same(std::move(swapped), Resolved::of(s / "a/b/c"));
}

class RealSpellingAsRoot : public corvane::testing::RootOnly<> {};

TEST_F(RealSpellingAsRoot, ALinkOfAnotherUserIsNotFollowed) {
  Scratch s;
  fs::create_directories(s / "real/inner");
  fs::create_directory_symlink(s / "real", s / "alias");
  ASSERT_TRUE(corvane::testing::handed_to(s / "alias", corvane::testing::nobody,
                                          corvane::testing::nogroup, true));
  EXPECT_EQ(real_spelling(s / "alias/inner", never), s / "alias/inner");
}

} // namespace
} // namespace corvane::sandbox::ground
