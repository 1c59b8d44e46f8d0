// On-disk spellings on real file trees: links into guarded folders, dangling links, long
// chains, fences and mounts, with every disk question counted.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guard/paths/links.hpp"
#include "guard/paths/sets.hpp"
#include "guard/paths/text_parts.hpp"
#include "tree.hpp"

namespace paths = corvane::guard::paths;
namespace fs = std::filesystem;
using paths::Frame;
using paths::Resolutions;
using paths::Spot;
using paths_test::CountingDisk;
using paths_test::TempTree;

namespace {

std::optional<Spot> on_disk(const fs::path& path, const Resolutions& resolutions,
                            const std::vector<Spot>& fences = {}) {
  return paths::real_in(path.string(), fences, paths::hop_budget, false, resolutions);
}

Spot spelled(const fs::path& path) {
  return *paths::lexical(path.string(), false);
}

// Each text, read through one reading in turn (fenced where asked), is spelled as a reading
// that asked nothing before spells it, and each disk question is asked once.
template <class Texts>
void expect_spelled_as_fresh(const Texts& asked, const std::vector<Spot>& fenced) {
  CountingDisk disk;
  const Resolutions shared(disk);
  for (const auto& [text, fences] : asked) {
    SCOPED_TRACE(text + (fences ? " (fenced)" : ""));
    const Resolutions fresh;
    const std::vector<Spot> none;
    const auto& with = fences ? fenced : none;
    EXPECT_EQ(paths::real_text(text, with, paths::hop_budget, false, shared),
              paths::real_text(text, with, paths::hop_budget, false, fresh));
  }
  disk.expect_each_once();
}

TEST(OnDisk, ResolvesTheDeepestExistingFolderAndAsksEachQuestionOnce) {
  TempTree tree;
  tree.folder("private/tmp");
  tree.link("tmp", tree / "private/tmp");
  CountingDisk disk;
  const Resolutions resolutions(disk);
  const fs::path path = tree / "tmp/new/file";
  EXPECT_EQ(on_disk(path, resolutions), spelled(tree / "private/tmp/new/file"));

  // The status of every folder from the root down to the first missing one, then, since a
  // link lies on the way, the canonical form of the deepest one there is.
  std::map<std::pair<std::string, std::string>, int> expected;
  for (fs::path above = path.parent_path();; above = above.parent_path()) {
    expected[{"status", above.string()}] = 1;
    if (above == above.root_path())
      break;
  }
  expected[{"canonical", (tree / "tmp").string()}] = 1;
  EXPECT_EQ(disk.asked, expected);

  // A second question about the same path, or a spelling of it, reads nothing.
  EXPECT_EQ(on_disk(path, resolutions), spelled(tree / "private/tmp/new/file"));
  EXPECT_EQ(on_disk(tree.root().string() + "//tmp/./new/file", resolutions),
            spelled(tree / "private/tmp/new/file"));
  EXPECT_EQ(disk.asked, expected);
}

TEST(OnDisk, AWayWithoutLinksNeedsNoCanonicalForm) {
  TempTree tree;
  tree.folder("a/b");
  tree.file("a/b/file");
  CountingDisk disk;
  const Resolutions resolutions(disk);
  EXPECT_EQ(on_disk(tree / "a/b/file", resolutions), spelled(tree / "a/b/file"));
  EXPECT_EQ(on_disk(tree / "a/b/new/deeper", resolutions), spelled(tree / "a/b/new/deeper"));
  EXPECT_EQ(on_disk(tree.root().string() + "//a/./b/new", resolutions), spelled(tree / "a/b/new"));
  EXPECT_EQ(on_disk(tree.root().string() + "/a/b/../b/file", resolutions),
            spelled(tree / "a/b/file"));
  for (const auto& [key, count] : disk.asked)
    EXPECT_EQ(key.first, "status") << key.second;
  disk.expect_each_once();
}

// What one walk of a reading learned serves the next ones, but never changes an answer: each
// text below is spelled as a reading that asked nothing before spells it.
TEST(OnDisk, WhatEarlierWalksLearnedChangesNoSpelling) {
  TempTree tree;
  tree.folder("real/sub");
  tree.link("link", tree / "real");
  const std::vector<Spot> fenced{spelled(tree / "real")};
  struct Asked {
    std::string text;
    bool fences;
  };
  const std::string root = tree.root().string();
  const std::vector<Asked> asked{
      {root + "/gone/a", false},
      {root + "/gone/b", false},
      {root + "/gone/b", true},
      {root + "/gone/x//y", false},
      {root + "/gone/../link/new", false},
      {root + "/link/gone/a", false},
      {root + "/real/gone/a", false},
      {root + "/real/gone/b", true},
      {root + "/real/gone/b/../c", false},
      {root + "/link/gone/c", false},
      {root + "/real/sub/new", false},
      {root + "/real/sub/new/x", true},
  };
  expect_spelled_as_fresh(asked, fenced);
}

// A folder one walk found there spares the next walks the places they share with it, and still
// changes no spelling: a name that only begins like it, a link beside it, a fence above it.
TEST(OnDisk, FoldersFoundBeforeAreTakenUpBelow) {
  TempTree tree;
  tree.folder("real/sub/deep");
  tree.folder("real/subway");
  tree.link("real/sub/hop", tree / "real/subway");
  tree.folder("real/lnkdir");
  tree.link("real/lnk", tree / "real/subway");
  const std::vector<Spot> fenced{spelled(tree / "real/sub")};
  const std::string root = tree.root().string();
  const std::vector<std::pair<std::string, bool>> asked{
      {root + "/real/sub/deep/new", false}, {root + "/real/sub/deep/x", true},
      {root + "/real/subway/new", false},   {root + "/real/sub/hop/new", false},
      {root + "/real/sub/deep", false},     {root + "/real/sub/deep/y", true},
      {root + "/real/sub/deep/z", false},   {root + "/real/su/new", false},
      {root + "/real/sub/hop", false},      {root + "/real", false},
      {root + "/real/lnkdir/new", false},   {root + "/real/lnk/new", false},
  };
  expect_spelled_as_fresh(asked, fenced);
}

// Texts read one after another share what the walk learned of the names they begin with, and
// each is still read as a reading that asked nothing before reads it: names that only begin
// alike, a link and a fence on the way, texts that are not plain between them.
TEST(OnDisk, ATrailOfTextsReadsEachAsAFreshReadingWould) {
  TempTree tree;
  tree.folder("real/sub/deep");
  tree.folder("real/subway");
  tree.link("real/lnk", tree / "real/subway");
  tree.link("real/sub/hop", tree / "real/subway");
  const std::vector<Spot> fenced{spelled(tree / "real/sub")};
  const std::string root = tree.root().string();
  const std::vector<std::string> texts{
      root + "/real/sub/deep/a/b",
      root + "/real/sub/deep/a/c",
      root + "/real/sub/deep",
      root + "/real/sub/deepx/y",
      root + "/real/subway/new",
      root + "/real/sub/hop/new",
      root + "/real/su",
      root + "/real/sub",
      root + "/Real/Sub/x",
      root + "/real/lnk/new",
      root + "/real/lnk",
      root + "/real/lnkx/new",
      root + "/real/$X/new",
      root + "/real/sub/*",
      root + "/real/../real/sub",
      root + "/real/sub/",
      root + "//real",
      root + "/real/sub/deep/a/b",
      root + "/real/\\x",
      root + "/real/\xc3\xa9/x",
      "/",
      root + "/gone/a/b",
      root + "/gone/a/c",
      root + "/gone",
      // Longer than any before, so its lowered copy is made in a new buffer.
      root + "/real/sub/deep/" + std::string(300, 'N') + "/q",
      root + "/real/sub/deep/" + std::string(300, 'N') + "/r",
  };
  for (const bool with_fences : {false, true}) {
    const std::vector<Spot> none;
    const auto& fences = with_fences ? fenced : none;
    CountingDisk disk;
    const Resolutions shared(disk);
    paths::Trail trail;
    for (const auto& text : texts) {
      SCOPED_TRACE(text + (with_fences ? " (fenced)" : ""));
      const auto read = trail.read(text, fences, paths::hop_budget, shared);
      const auto spot = paths::lexical(text, false);
      // Plain: rooted, no `.`, `..` or empty name, no pattern mark, `\` or other byte.
      const bool plain =
          text == "/" || (text.find("/.") == std::string::npos &&
                          text.find("//") == std::string::npos && !text.ends_with('/') &&
                          paths::is_ascii(text) && text.find_first_of("\\$*") == std::string::npos);
      ASSERT_EQ(read.has_value(), plain);
      if (!read)
        continue;
      EXPECT_EQ(std::vector<std::string>(read->names.begin(), read->names.end()), spot->parts);
      const Resolutions fresh;
      EXPECT_EQ(read->elsewhere,
                paths::found_elsewhere(text, fences, paths::hop_budget, false, fresh));
    }
    disk.expect_each_once();
  }
}

TEST(OnDisk, AClimbPastALinkLeavesWhereTheLinkLeads) {
  TempTree tree;
  tree.folder("a/b");
  tree.link("l", tree / "a/b");
  const Resolutions resolutions;
  EXPECT_EQ(on_disk(tree.root().string() + "/l/../x", resolutions), spelled(tree / "a/x"));
  EXPECT_EQ(on_disk(tree.root().string() + "/a/b/../../l/file", resolutions),
            spelled(tree / "a/b/file"));
}

TEST(OnDisk, TextsThatCannotBePlacedReadNothing) {
  CountingDisk disk;
  const Resolutions resolutions(disk);
  for (std::string text : {"rel/x", "", "/a/*/b", "/a/$X/b", "/a/[b]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(paths::real_in(text, {}, paths::hop_budget, false, resolutions), std::nullopt);
  }
  EXPECT_EQ(paths::real_in("//srv/share/x", {}, paths::hop_budget, true, resolutions),
            std::nullopt);
  EXPECT_EQ(paths::real_in("\\\\srv\\share\\x", {}, paths::hop_budget, true, resolutions),
            std::nullopt);
  EXPECT_EQ(disk.total(), 0);
}

TEST(OnDisk, DanglingLinksAreFollowedToWhatAWriteWouldCreate) {
  TempTree tree;
  tree.folder("y");
  tree.link("x/l", "../y/z");
  CountingDisk disk;
  const Resolutions resolutions(disk);
  EXPECT_EQ(on_disk(tree / "x/l", resolutions), spelled(tree / "y/z"));
  EXPECT_EQ(on_disk(tree / "x/l/below", resolutions), spelled(tree / "y/z/below"));
  disk.expect_each_once();

  // A write through the link reaches a guarded place that does not exist yet.
  paths::Set set = paths::Set::fenced({});
  set.anchored(tree / "y/z", false);
  const Frame w{tree / "home", tree.root(), false, false, false};
  EXPECT_TRUE(set.named_by("x/l", w, false, resolutions));
  EXPECT_FALSE(set.named_by("x/other", w, false, resolutions));
  disk.expect_each_once();
}

TEST(OnDisk, ChainsOfLinksStopAtTheHopBudget) {
  TempTree tree;
  const auto chain = [&](const std::string& name, int links) {
    for (int i = 0; i < links; ++i) {
      const std::string next = i + 1 < links ? name + std::to_string(i + 1) : name + "-missing";
      tree.link(name + std::to_string(i), next);
    }
    return tree / (name + "0");
  };
  CountingDisk disk;
  const Resolutions resolutions(disk);
  EXPECT_EQ(on_disk(chain("a", 40), resolutions), spelled(tree / "a-missing"));
  EXPECT_EQ(on_disk(chain("b", 41), resolutions), std::nullopt);
  disk.expect_each_once();
}

class LinkedHome : public testing::Test {
protected:
  TempTree tree;
  fs::path home = tree.folder("home/me");
  fs::path codex = tree.folder("home/me/.codex");
  fs::path credential = tree.file("home/me/.codex/auth.json");
  paths::Set set = [&] {
    paths::Set s = paths::Set::fenced({});
    s.anchored(credential, false);
    return s;
  }();
  Frame w{home, tree.folder("w"), false, false, false};
};

TEST_F(LinkedHome, LinksInTmpIntoTheGuardedFolderNameIt) {
  tree.link("w/direct", codex);
  tree.link("w/relative", "../home/me/.codex");
  tree.link("w/up", home);
  tree.link("w/hop1", tree / "w/hop2");
  tree.link("w/hop2", "relative");
  tree.link("w/file", credential);
  CountingDisk disk;
  const Resolutions resolutions(disk);
  for (std::string text : {"direct/auth.json", "relative/auth.json", "up/.codex/auth.json",
                           "hop1/auth.json", "file", "./up/./.codex/../.codex/auth.json"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(set.named_by(text, w, false, resolutions));
    EXPECT_TRUE(set.named_by((tree / "w" / text).string(), w, false, resolutions));
  }
  EXPECT_TRUE(set.named_by("up", w, true, resolutions));
  EXPECT_FALSE(set.named_by("up", w, false, resolutions));
  EXPECT_FALSE(set.named_by("direct/other.json", w, false, resolutions));
  disk.expect_each_once();
}

TEST_F(LinkedHome, FencedPlacesStayAsSpelled) {
  // The credential folder is itself a link to a store elsewhere.
  fs::remove_all(codex);
  const fs::path store = tree.folder("store");
  tree.file("store/auth.json");
  tree.link("home/me/.codex", store);

  const std::vector<Spot> fences{spelled(codex)};
  CountingDisk disk;
  const Resolutions resolutions(disk);
  EXPECT_EQ(on_disk(credential, resolutions, fences), spelled(credential));
  // The fence holds in any letter case of the path.
  EXPECT_EQ(on_disk(home / ".CODEX/Auth.json", resolutions, fences), spelled(credential));
  for (const auto& [key, count] : disk.asked) {
    EXPECT_FALSE(paths::lowered(key.second).starts_with(paths::lowered(codex.string())))
        << key.first << " " << key.second;
  }
  EXPECT_EQ(on_disk(credential, Resolutions()), spelled(store / "auth.json"));
  // A fence with no parts fences the root too: nothing is left to resolve.
  EXPECT_EQ(on_disk(credential, Resolutions(), {Spot{}}), std::nullopt);

  // A set fenced there keeps the one spelling; an unfenced one adds the store.
  paths::Set fenced = paths::Set::fenced(std::vector<fs::path>{codex});
  fenced.anchored(credential, false);
  EXPECT_EQ(fenced.guarded.size(), 1U);
  paths::Set open = paths::Set::fenced({});
  open.anchored(credential, false);
  ASSERT_EQ(open.guarded.size(), 2U);
  EXPECT_EQ(open.guarded[1].spot, spelled(store / "auth.json"));
  EXPECT_TRUE(open.named_by((store / "auth.json").string(), w, false, Resolutions()));
}

// A bind mount is not a link: a path through it keeps the mount's spelling (the box survey
// compares such places by device and inode), while links inside it are still followed.
TEST_F(LinkedHome, MountsKeepTheirSpellingAndLinksInsideThemAreFollowed) {
  tree.link("home/me/ln", ".codex");
  const fs::path at = tree.folder("mnt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount(home.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    const Resolutions resolutions;
    const bool kept =
        on_disk(at / ".codex/auth.json", resolutions) == spelled(at / ".codex/auth.json");
    const bool followed =
        on_disk(at / "ln/auth.json", resolutions) == spelled(at / ".codex/auth.json");
    const bool direct = set.named_by((home / "ln/auth.json").string(), w, false, resolutions);
    _exit(kept && followed && direct ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
