/*
 * Checks which folders may become a granted root, how the mount table is read for that decision,
 * and how stored roots are checked again later. The root_of tests run against a small home folder
 * built on disk by Machine, and pass the mount table in as text, so that a second mount can be
 * described without mounting anything. A refusal is told apart by its kind: too wide, holding a
 * kept place, or not a folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scratch.hpp"
#include "trust/grants.hpp"

namespace corvane::trust {
namespace {

namespace fs = std::filesystem;

// The scratch folder is declared first because the runner's home is built from its path; members
// are also destroyed in reverse, so it goes last.
struct Machine {
  corvane::testing::Scratch scratch;
  places::Places places;
  home::Home runner = *home::Home::resolve(scratch / "user/.corvane");

  Machine() {
    places.home = scratch / "user";
    // These places are named but not created on disk, so root_of also has to cope with kept places
    // that do not exist.
    places.config = places.home / ".config";
    places.claude = places.home / ".claude";
    places.claude_json = places.home / ".claude.json";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
    fs::create_directories(places.home / "proj/inner");
    fs::create_directories(runner.path() / "state");
    // A second name for proj, used to show that an accepted root is given back under its real
    // path.
    fs::create_directory_symlink(places.home / "proj", places.home / "link");
    std::ofstream(places.home / "file") << "x";
  }
};

TEST(RootOf, RefusesWhatIsNeverARootAndGivesTheCanonicalFolder) {
  Machine m;
  const fs::path user = m.places.home;
  struct Row {
    fs::path folder;
    std::optional<TrustError::Kind> refused;
  };
  const Row rows[] = {
      {"/", TrustError::Kind::TooWide},
      {user, TrustError::Kind::TooWide},
      {user.parent_path(), TrustError::Kind::TooWide},
      {m.runner.path(), TrustError::Kind::HoldsKept},
      {m.runner.path() / "state", TrustError::Kind::HoldsKept},
      {user / "missing", TrustError::Kind::NotFolder},
      {user / "file", TrustError::Kind::NotFolder},
      {user / "proj", std::nullopt},
      {user / "link/.", std::nullopt},
      {user / "proj/inner/", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder.string());
    // With an empty mount table the decision rests on the folders alone.
    auto root = grants::root_of(row.folder, m.places, m.runner, "");
    if (row.refused) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().kind(), *row.refused) << root.error().message();
    } else {
      ASSERT_TRUE(root) << root.error().message();
      // For example "link/." must come back as the canonical path of proj, without the link or the
      // dot.
      EXPECT_EQ(*root, fs::canonical(row.folder));
    }
  }
  auto missing = grants::root_of(user / "missing/", m.places, m.runner, "");
  // The message keeps the spelling the caller gave, trailing slash included.
  EXPECT_EQ(missing.error().message(),
            (user / "missing/").string() + " is not a folder on this machine");
}

TEST(RootOf, AKeptPlaceUnderAnotherNameOfTheCandidateIsCaught) {
  Machine m;
  // The runner's home reached through a link: no path comparison of the two spellings meets.
  fs::create_directories(m.scratch / "elsewhere/runner");
  fs::create_directory_symlink(m.scratch / "elsewhere/runner", m.places.home / "proj/runner");
  home::Home linked = *home::Home::resolve(m.places.home / "proj/runner");
  // The candidate "elsewhere" holds the runner's folder, but the runner's home is spelled
  // "proj/runner", so only looking past the spelling shows the overlap.
  auto root = grants::root_of(m.scratch / "elsewhere", m.places, linked, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), TrustError::Kind::HoldsKept);
}

TEST(RootOf, AFolderThatIsTheHomeMountedElsewhereIsRefused) {
  Machine m;
  fs::create_directories(m.scratch / "bound");
  // The home's folder of one device mounted a second time at "bound".
  std::string table = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                      "30 20 8:1 " +
                      m.places.home.string() + " " + (m.scratch / "bound").string() +
                      " rw - ext4 /dev/sda1 rw\n";
  // On disk "bound" is an ordinary empty folder. The second row alone says that device 8:1 shows
  // the home's folder there, so the refusal has to come from the table.
  auto root = grants::root_of(m.scratch / "bound", m.places, m.runner, table);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), TrustError::Kind::TooWide);
  // Without the table it is an ordinary folder.
  EXPECT_TRUE(grants::root_of(m.scratch / "bound", m.places, m.runner, ""));
}

TEST(RootOf, PlacesLeftUnnamedHoldNothing) {
  Machine m;
  places::Places bare;
  // The other places stay empty paths, which must not count as holding proj or lying inside it.
  bare.home = m.places.home;
  auto root = grants::root_of(m.places.home / "proj", bare, m.runner, "");
  ASSERT_TRUE(root) << root.error().message();
  // The runner's home is passed on its own, so it stays protected even when the places do not name
  // it.
  EXPECT_FALSE(grants::root_of(m.runner.path(), bare, m.runner, ""));
}

TEST(Mounts, ReadsTheMountinfoFormAndUndoesItsEscapes) {
  // Device, root and mount point are the third, fourth and fifth fields. Escapes are octal: \040
  // is 32, a space, and \134 is 92, a backslash. A line with too few fields is skipped.
  auto mounts = grants::mounts_of("1 2 8:1 /a\\040b /m\\134x rw\nshort line\n3 4 0:5  /p\n");
  ASSERT_EQ(mounts.size(), 2U);
  EXPECT_EQ(mounts[0].device, "8:1");
  EXPECT_EQ(mounts[0].root, "/a b");
  EXPECT_EQ(mounts[0].point, "/m\\x");
  EXPECT_EQ(mounts[1].device, "0:5");
  // The two spaces in a row enclose an empty fourth field; fields are split at each single space,
  // so "/p" stays the fifth.
  EXPECT_EQ(mounts[1].root, "");
  EXPECT_EQ(mounts[1].point, "/p");
  EXPECT_EQ(grants::unescaped("\\040"), " ");
  // Octal 400 is 256, more than a byte holds, so the text stays as it was; so does an escape with
  // only two digits.
  EXPECT_EQ(grants::unescaped("\\400"), "\\400");
  EXPECT_EQ(grants::unescaped("a\\04"), "a\\04");
  // Byte 255 is not valid UTF-8 on its own and turns into U+FFFD, written here as its three bytes.
  EXPECT_EQ(grants::unescaped("\\377"), "\xef\xbf\xbd");
}

TEST(RootsHeldApart, ADeletedStoredRootLeavesForce) {
  Machine m;
  fs::create_directories(m.places.home / "gone");
  grants::Grants held;
  held.roots = {fs::canonical(m.places.home / "proj"), fs::canonical(m.places.home / "gone")};
  fs::remove(m.places.home / "gone");
  // The call changes held as well as reporting: a root that fails the check is taken out of
  // held.roots, and its error is returned.
  auto refused = held.roots_held_apart(m.places, m.runner);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].kind(), TrustError::Kind::NotFolder);
  EXPECT_EQ(held.roots.size(), 1U);
  EXPECT_TRUE(held.roots.contains(fs::canonical(m.places.home / "proj")));
}

} // namespace
} // namespace corvane::trust
