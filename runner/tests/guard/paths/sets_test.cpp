// A named path found in or out of a guarded set, in every spelling a tool call may use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/paths/sets.hpp"
#include "tree.hpp"

namespace paths = corvane::guard::paths;
using paths::Frame;
using paths::Set;
using paths_test::TempTree;

namespace {

class GuardedSets : public testing::Test {
protected:
  TempTree tree;
  std::string home = (tree / "home/me").string();

  // The home's Codex credential and Claude transcripts; `relative` adds the Codex credential
  // as a name that counts under any folder.
  Set cli_places(bool relative) const {
    Set set = Set::fenced({});
    if (relative)
      set.guard({*paths::lexical(".codex/auth.json", true), false});
    set.anchored(home + "/.codex/auth.json", false);
    set.anchored(home + "/.claude/projects", true);
    return set;
  }
  Frame in(std::optional<std::string> folder) const {
    return Frame{home, folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt, false,
                 false, false};
  }
  Frame lost() const { return Frame{home, std::nullopt, true, false, false}; }
};

TEST_F(GuardedSets, NamedInEverySpelling) {
  const Set absolute = cli_places(false);
  const Set relative = cli_places(true);
  const Frame w = in("/w");
  Frame linked = w;
  linked.linked = true;
  struct Case {
    std::string text;
    const Set* set;
    Frame frame;
    bool above;
    bool named;
  } cases[] = {
      {"~/.codex/auth.json", &absolute, w, false, true},
      {"~/.CODEX/Auth.json", &absolute, w, false, true},
      {"$HOME\\.codex\\auth.json", &absolute, w, false, true},
      {"${HOME}/.codex/auth.json", &absolute, w, false, true},
      {home + "/./x/../.codex//auth.json", &absolute, w, false, true},
      {"~/.{claude,codex}/auth.json", &absolute, w, false, true},
      {"$D/.codex/auth.json", &absolute, w, false, true},
      {"`pwd`/.codex/auth.json", &absolute, w, false, true},
      {"/x/$D/auth.json", &absolute, w, false, true},
      {".codex/auth.json", &absolute, in(home), false, true},
      {".codex/auth.json", &absolute, lost(), false, true},
      {"../../.codex/auth.json", &absolute, lost(), false, true},
      {".codex/auth.json", &absolute, w, false, false},
      {"~/.codex", &absolute, w, true, true},
      {"~/.codex", &absolute, w, false, false},
      {"~", &absolute, w, true, true},
      {"/", &absolute, w, true, true},
      {"~/.c*/auth.json", &absolute, w, false, true},
      {"~/.*/auth.json", &absolute, w, false, true},
      {"~/*/auth.json", &absolute, w, false, false},
      {"~/**", &absolute, w, false, true},
      {"*", &absolute, in(home + "/.codex"), false, false},
      {"./*", &absolute, in(home + "/.codex"), false, true},
      {"~/.claude/projects/x/y.jsonl", &absolute, w, false, true},
      {"~/.claude/projects", &absolute, w, false, true},
      {"~/.claude/projectsx/y", &absolute, w, false, false},
      {"/any/where/.codex/auth.json", &relative, w, false, true},
      {"/any/where/.codex/auth.json", &absolute, w, false, false},
      {"x/.codex/auth.json", &relative, lost(), false, true},
      {"x/.codex/auth.json", &relative, in(std::nullopt), false, true},
      {"/tmp/link/auth.json", &absolute, linked, false, true},
      {"/tmp/link/auth.json", &absolute, w, false, false},
      {"~/.codex/other.json", &absolute, w, false, false},
      {"~/.codexx/auth.json", &absolute, w, false, false},
      {"auth.json", &absolute, w, false, false},
      {"~other/.codex/auth.json", &absolute, w, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const paths::Resolutions resolutions;
    EXPECT_EQ(c.set->named_by(c.text, c.frame, c.above, resolutions), c.named);
  }
}

TEST_F(GuardedSets, NamedInDriveSpellings) {
  Set set = Set::fenced({});
  set.anchored("C:/Users/me/.codex/auth.json", false);
  ASSERT_FALSE(set.guarded.empty());
  EXPECT_EQ(set.guarded.front().spot.parts.front(), "c:");
  const Frame on_c{"C:\\Users\\me", "C:/w", false, false, true};
  const Frame lost_c{"C:\\Users\\me", std::nullopt, true, false, true};
  struct Case {
    std::string text;
    Frame frame;
    bool named;
  } cases[] = {
      {"C:\\Users\\me\\.codex\\auth.json", on_c, true},
      {"c:/users/ME/.CODEX/auth.json", on_c, true},
      {"/c/Users/me/.codex/auth.json", on_c, true},
      {"/cygdrive/c/Users/me/.codex/auth.json", on_c, true},
      {"/proc/cygdrive/c/Users/me/.codex/auth.json", on_c, true},
      {"\\\\?\\C:\\Users\\me\\.codex\\auth.json", on_c, true},
      {"\\\\.\\C:\\Users\\me\\.codex\\auth.json", on_c, true},
      {"\\\\?\\UNC\\host\\c$\\Users\\me\\.codex\\auth.json", on_c, true},
      {"\\\\host\\c$\\Users\\me\\.codex\\auth.json", on_c, true},
      // A share may be any server's folder: what follows the server floats.
      {"\\\\host\\Users\\me\\.codex\\auth.json", on_c, true},
      {"\\\\host\\share\\Users\\me\\.codex\\auth.json", on_c, false},
      {"C:\\Users\\me.\\.codex \\auth.json:stream", on_c, true},
      {"C:\\Windows\\..\\Users\\me\\.codex\\auth.json", on_c, true},
      {"~\\.codex\\auth.json", on_c, true},
      {"C:..\\Users\\me\\.codex\\auth.json", on_c, true},
      {"..\\Users\\me\\.codex\\auth.json", on_c, true},
      {"c/Users/me/.codex/auth.json", lost_c, true},
      {"/*/Users/me/.codex/auth.json", on_c, true},
      {"D:\\Users\\me\\.codex\\auth.json", on_c, false},
      {"C:\\Users\\me\\.codex\\other.json", on_c, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const paths::Resolutions resolutions;
    EXPECT_EQ(set.named_by(c.text, c.frame, false, resolutions), c.named);
  }
}

TEST_F(GuardedSets, GuardKeepsOneOfEachEntry) {
  Set set = Set::fenced({});
  const paths::Guarded entry{*paths::lexical("/a/b", true), true};
  set.guard(entry);
  set.guard(entry);
  set.guard({entry.spot, false});
  EXPECT_EQ(set.guarded.size(), 2U);
  // A place that does not exist enters once: its on-disk form is its spelled form.
  set.anchored(home + "/.codex/auth.json", false);
  EXPECT_EQ(set.guarded.size(), 3U);
}

TEST_F(GuardedSets, FirstNamingBraceWordEndsTheSearch) {
  const Set set = cli_places(false);
  paths_test::CountingDisk disk;
  const paths::Resolutions resolutions(disk);
  // The last alternative is the first word the expansion gives.
  EXPECT_TRUE(set.named_by("{/nowhere/q,~/.codex/auth.json}", in("/w"), false, resolutions));
  for (const auto& [key, count] : disk.asked) {
    EXPECT_EQ(key.second.find("nowhere"), std::string::npos) << key.first << " " << key.second;
  }
}

// Words met one after another in a reading, as a brace group gives them, are answered as each
// is answered alone by the full reading of its spellings: above and below guarded places, through
// links and fences, with names that only begin alike.
TEST_F(GuardedSets, WordsInARowAreAnsweredAsEachAlone) {
  tree.folder("home/me/.codex");
  tree.folder("home/me/.claude/projects");
  tree.folder("home/me/app/src");
  tree.link("home/me/link", tree / "home/me/.codex");
  tree.link("home/me/Lnk", tree / "home/me/.claude");
  const std::vector<std::filesystem::path> fences{home + "/.codex", home + "/.claude"};
  Set set = Set::fenced(fences);
  set.guard({*paths::lexical(".codex/auth.json", true), false});
  set.guard({*paths::lexical(".git", true), true});
  set.anchored(home + "/.codex/auth.json", false);
  set.anchored(home + "/.claude/projects", true);
  set.anchored(home + "/.zshrc", false);
  const std::vector<std::string> words{
      "~/a/b/c",          "~/a/b/d",         "~/a/bc",          "~/a",
      "~",                "~/.codex",        "~/.codex/auth.json", "~/.CODEX/Auth.JSON",
      "~/.codex/auth.json/x", "~/.codexx/auth.json", "~/.claude/projects/p/x.jsonl",
      "~/.claude/other",  "~/lin",           "~/link/auth.json", "~/link/new",
      "~/Lnk/projects/x", "~/Lnk",           "~/app/.git/config", "~/app/src/.git",
      "~/app/x/.codex/auth.json", "x/.codex/auth.json", ".git", "src",
      "~/a/$X/b",         "~/a/*/b",         "~/a/../.codex/auth.json", "~/a/",
      "~//a",             "/",               "/etc/passwd",     "~/.zshrc",
      "~/.zshrc2",        "~/.zsh",          "c}/{a4",          "~/c/c/{a3",
      "~/c/c/{a3/x",      "~/a/b/c",
  };
  for (const bool above : {false, true}) {
    for (const Frame& frame : {in(home + "/app"), in(std::nullopt), in(home + "/link")}) {
      paths_test::CountingDisk disk;
      const paths::Resolutions shared(disk);
      paths::Spelled spelled;
      for (const auto& word : words) {
        SCOPED_TRACE(word + (above ? " (above)" : "") + " in " +
                     (frame.folder ? frame.folder->string() : "no folder"));
        const paths::Resolutions fresh;
        paths::Spelled alone;
        const bool named = set.named_by(word, frame, above, fresh);
        EXPECT_EQ(set.word_names(word, frame, above, shared, spelled, "f"), named);
        EXPECT_EQ(set.word_names(word, frame, above, fresh, alone, "f"), named);
      }
      disk.expect_each_once();
    }
  }
}

} // namespace
