/*
 * Checks how a `.codex` folder is reduced to a digest, which folders around a working directory
 * count as layers, and which of them a user may approve. The digest cases build real trees in a
 * scratch folder and call `of`, comparing the result with a separate Python fold, with the digest
 * before a change, or with an expected error. The `Around` cases share one fake home with nested
 * projects; `around` finds their layers, and `first_unapproved` compares the digests it took with
 * those held in grants. A digest is a snapshot, so a test that edits a layer has to search again
 * before asking for a new verdict.
 */
#include "trust/layer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "digest/digest.hpp"
#include "scratch.hpp"
#include "support.hpp"
#include "trust/grants.hpp"
#include "trust/shown.hpp"
#include "wanting.hpp"

namespace corvane::trust::layer {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Scratch;

// Makes the missing parent folders first, so a test can name a deep file directly. Opening
// truncates, so a second call replaces the content instead of adding to it; the undo steps and the
// byte bound rely on that.
void write_file(const Path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The digest the independent script gives for the folder.
std::string scripted_digest(const Path& folder) {
  std::string command =
      "python3 '" + std::string(CORVANE_TEST_DATA) + "/layer_fold.py' '" + folder.string() + "'";
  // `pclose` runs on every way out, and not at all when `popen` gave null. In that case the loop
  // below is skipped and the empty result fails the comparison with a real digest.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
    out += buffer;
  // The script's trailing newline has to go, because the digest it is compared with has none.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// A refused layer is recorded as a failure here and yields an empty string, so the calling test
// carries on. The message is streamed only when the check fails, so `error()` is not called on a
// layer that succeeded.
std::string digest_of(const Path& folder) {
  auto layer = of(folder);
  EXPECT_TRUE(layer) << layer.error().message();
  return layer ? layer->digest : std::string();
}

TEST(LayerDigest, MatchesAnIndependentFold) {
  if (std::system("python3 -c '' 2>/dev/null") != 0)
    CORVANE_WANTING() << "python3 is not installed";
  Scratch scratch;
  const Path codex = scratch / "project/.codex";
  write_file(codex / "config.toml", "model = \"x\"\n");
  // In byte order `Z` (0x5A) comes before every lowercase letter, while a dictionary order would
  // put it after `alpha`. Two folds that ordered names differently would disagree here.
  write_file(codex / "Zeta", "capital first");
  write_file(codex / "alpha/hooks.json", "");
  // The length is given because construction from a bare literal stops at the NUL and would keep
  // only `nul`: 3 + 1 + 6 = 10 bytes.
  write_file(codex / "alpha/beta/gamma.txt", std::string("nul\0inside", 10));
  fs::create_directories(codex / "alpha/empty");
  write_file(codex / "caf\u00e9.md", "\u00e9");
  // The byte 0xFF occurs in no valid UTF-8, so this name must reach the digest as raw bytes. The
  // target of `odd-link` below tests the same for a link's text.
  write_file(codex / "bad\xff", "not UTF-8 in the name");
  fs::create_symlink("../elsewhere", codex / "link");
  fs::create_symlink("/dangling/\xfe", codex / "alpha/odd-link");
  EXPECT_EQ(digest_of(codex), scripted_digest(codex));

  const Path committed = Path(CORVANE_TEST_DATA) / "fixtures/layer/.codex";
  EXPECT_EQ(digest_of(committed), scripted_digest(committed));

  fs::create_directories(scratch / "empty/.codex");
  // With no entries nothing is folded in, not even the folder's own name, so the digest is that of
  // empty input.
  EXPECT_EQ(digest_of(scratch / "empty/.codex"), digest::sha256(""));
  EXPECT_EQ(scripted_digest(scratch / "empty/.codex"), digest::sha256(""));
}

TEST(LayerDigest, WhatChangesIt) {
  Scratch scratch;
  const Path codex = scratch / ".codex";
  write_file(codex / "a.toml", "x");
  fs::create_symlink("target", codex / "link");
  const auto before = digest_of(codex);
  // The link is hashed by its text: what it reaches may change.
  write_file(codex / "target", "");
  fs::remove(codex / "target");
  EXPECT_EQ(digest_of(codex), before);
  // Each `undo` must restore the tree exactly, since every row starts from the state `before`
  // describes.
  const struct {
    std::string name;
    std::function<void()> change, undo;
  } rows[] = {
      {"content", [&] { write_file(codex / "a.toml", "y"); },
       [&] { write_file(codex / "a.toml", "x"); }},
      {"a rename", [&] { fs::rename(codex / "a.toml", codex / "b.toml"); },
       [&] { fs::rename(codex / "b.toml", codex / "a.toml"); }},
      {"a link's text",
       [&] {
         fs::remove(codex / "link");
         fs::create_symlink("other", codex / "link");
       },
       [&] {
         fs::remove(codex / "link");
         fs::create_symlink("target", codex / "link");
       }},
      {"an empty folder", [&] { fs::create_directory(codex / "new"); },
       [&] { fs::remove(codex / "new"); }},
      {"nesting",
       [&] {
         fs::create_directory(codex / "in");
         fs::rename(codex / "a.toml", codex / "in/a.toml");
       },
       [&] {
         // The file moves out first, because `fs::remove` deletes a folder only when it is empty.
         fs::rename(codex / "in/a.toml", codex / "a.toml");
         fs::remove(codex / "in");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_NE(digest_of(codex), before);
    row.undo();
    // Undoing rewrites files and recreates links, so an equal digest also shows that modification
    // times do not count.
    EXPECT_EQ(digest_of(codex), before);
  }
}

TEST(LayerDigest, RefusedLayers) {
  Scratch scratch;
  const Path codex = scratch / "p/.codex";
  const auto shown = [](const Path& path) { return shown_path(path); };
  fs::create_directories(codex);
  fs::create_directories(scratch / "real");
  fs::create_directories(scratch / "l");
  // The target is a real folder, so the refusal can only come from the link itself.
  fs::create_directory_symlink(scratch / "real", scratch / "l/.codex");
  write_file(scratch / "f/.codex", "a file");
  fs::create_directories(scratch / "codex");
  const struct {
    std::string name;
    std::function<void()> make;
    Path folder;
    std::optional<LayerError> error;
  } rows[] = {
      {"a link named .codex", [] {}, scratch / "l/.codex",
       LayerError::not_plain(shown(scratch / "l/.codex"))},
      {"a file named .codex", [] {}, scratch / "f/.codex",
       LayerError::not_plain(shown(scratch / "f/.codex"))},
      {"a folder of another name", [] {}, scratch / "codex",
       LayerError::not_plain(shown(scratch / "codex"))},
      {"missing", [] {}, scratch / "none/.codex",
       LayerError::unreadable(shown(scratch / "none/.codex"),
                              "No such file or directory (os error 2)")},
      {"a credential two folders deep", [&] { write_file(codex / "a/b/auth.json", "{}"); }, codex,
       LayerError::credential(shown(codex / "a/b/auth.json"))},
      {"a folder with a credential's name",
       [&] { fs::create_directories(codex / "x/.credentials.json"); }, codex,
       LayerError::credential(shown(codex / "x/.credentials.json"))},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo((codex / "pipe").c_str(), 0600), 0); }, codex,
       LayerError::not_plain(shown(codex / "pipe"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilt empty for each row; otherwise a credential left by one row could be what the next
    // one reports.
    fs::remove_all(codex);
    fs::create_directories(codex);
    // An `ASSERT` inside `make` leaves only that lambda, so the checks below still run after it
    // fails.
    row.make();
    auto layer = of(row.folder);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error(), *row.error);
  }
}

TEST(LayerDigest, EntryAndByteBounds) {
  Scratch scratch;
  const Path codex = scratch / ".codex";
  fs::create_directories(codex / "d");
  // 4096 entries: one folder and 4095 files in it.
  for (int i = 0; i < 4095; ++i)
    std::ofstream(codex / "d" / std::to_string(i));
  EXPECT_TRUE(of(codex));
  // The 4097th entry, one past the bound.
  std::ofstream(codex / "one-more");
  auto over = of(codex);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), LayerError::too_large(shown_path(codex)));

  fs::remove_all(codex);
  // `bytes_max - 1` and 1 byte meet the bound exactly and pass; growing `small` to 2 bytes goes
  // one over.
  write_file(codex / "big", std::string(bytes_max - 1, 'x'));
  write_file(codex / "small", "y");
  EXPECT_TRUE(of(codex));
  write_file(codex / "small", "yz");
  auto heavy = of(codex);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error(), LayerError::too_large(shown_path(codex)));
}

TEST(LayerDigest, AnUnreadableFolderNamesItself) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every folder";
  Scratch scratch;
  const Path codex = scratch / ".codex";
  fs::create_directories(codex / "shut");
  fs::permissions(codex / "shut", fs::perms::none);
  auto layer = of(codex);
  // Restored before the assertions, since a failing `ASSERT` returns at once and would leave a
  // folder that cannot be opened.
  fs::permissions(codex / "shut", fs::perms::owner_all);
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error(),
            LayerError::unreadable(shown_path(codex / "shut"), "Permission denied (os error 13)"));
}

// Three `.codex` folders exist at the start: the home's own, `proj`'s and `proj/sub`'s. `deeper`
// has none, so a walk from there must climb to find any.
struct Around : ::testing::Test {
  Scratch scratch;
  places::Places places;

  void SetUp() override {
    places.home = scratch / "home";
    places.claude = scratch / "home/.claude";
    places.codex = scratch / "home/.codex";
    places.agents = scratch / "home/.agents";
    fs::create_directories(places.home / ".codex");
    fs::create_directories(places.home / "proj/.codex");
    fs::create_directories(places.home / "proj/sub/deeper");
    fs::create_directories(places.home / "proj/sub/.codex");
  }
  // Keeps the order `around` gives, which the tests compare; after an error it records a failure
  // and returns an empty list.
  std::vector<Path> folders(const Path& working) {
    auto layers = around(working, places);
    EXPECT_TRUE(layers) << layers.error().message();
    std::vector<Path> out;
    for (const auto& layer : layers.value_or(std::vector<Layer>{}))
      out.push_back(layer.folder);
    return out;
  }
};

TEST_F(Around, NearestFirstUpToTheHome) {
  EXPECT_EQ(folders(places.home / "proj/sub/deeper"),
            (std::vector<Path>{places.home / "proj/sub/.codex", places.home / "proj/.codex"}));
  EXPECT_TRUE(folders(places.home).empty());
  // The user's Codex folder, wherever it is set, is never a layer.
  places.codex = places.home / "proj/.codex";
  EXPECT_EQ(folders(places.home / "proj/sub"), std::vector<Path>{places.home / "proj/sub/.codex"});
  // Outside every home the walk goes up to the root.
  fs::create_directories(scratch / "out/.codex");
  fs::create_directories(scratch / "out/w");
  auto outside = folders(scratch / "out/w");
  ASSERT_FALSE(outside.empty());
  // Only the nearest layer is compared, since folders above the scratch folder belong to the
  // machine running the test.
  EXPECT_EQ(outside.front(), scratch / "out/.codex");
  EXPECT_TRUE(std::none_of(outside.begin(), outside.end(),
                           [](const Path& p) { return p == Path("/.codex"); }));
}

TEST_F(Around, AnyLayerThatIsNotPlainStopsTheSearch) {
  fs::remove(places.home / "proj/sub/.codex");
  // The link leads to a good layer, and `proj/.codex` above is good too, yet the whole search
  // fails rather than skipping the link.
  fs::create_directory_symlink(places.home / "proj/.codex", places.home / "proj/sub/.codex");
  auto linked = around(places.home / "proj/sub/deeper", places);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), LayerError::not_plain(shown_path(places.home / "proj/sub/.codex")));

  auto missing = around("relative/nowhere", places);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            LayerError::unreadable("relative/nowhere", "No such file or directory (os error 2)"));
}

TEST_F(Around, ALayerIsAdmittedOnlyWithItsCurrentDigest) {
  auto layers = around(places.home / "proj/sub", places).value();
  ASSERT_EQ(layers.size(), 2U);
  auto grants =
      grants::Grants::of({grants::Grant(grants::Grant::Layer{layers[0].folder, layers[0].digest}),
                          grants::Grant(grants::Grant::Layer{layers[1].folder, layers[1].digest})});
  EXPECT_EQ(first_unapproved(layers, grants), std::nullopt);
  write_file(places.home / "proj/.codex/config.toml", "new");
  // The search runs again because `layers` still holds the old digests. Index 0 is `proj/sub`,
  // whose digest still matches its grant, so the first unapproved layer is index 1, the edited
  // `proj`.
  auto changed = around(places.home / "proj/sub", places).value();
  EXPECT_EQ(first_unapproved(changed, grants), changed[1]);
  EXPECT_EQ(first_unapproved(changed, grants::Grants{}), changed[0]);
}

TEST_F(Around, OwnPlacesAreNeverApprovable) {
  const Path runner_home = scratch / "home/.corvane";
  const Path account = scratch / "account";
  fs::create_directories(runner_home);
  fs::create_directories(places.claude / "projects");
  fs::create_directories(account);
  fs::create_directory_symlink(places.home, scratch / "home-link");
  // Several of these folders are never created, so the verdict must not need them to exist. The
  // `.corvane2` row fails if containment is tested by comparing string prefixes instead of whole
  // path components.
  const struct {
    std::string name;
    Path folder;
    bool approvable;
  } rows[] = {
      {"a project's layer", places.home / "proj/.codex", true},
      {"the home's own", places.home / ".codex", false},
      {"the home's own through a link", scratch / "home-link/.codex", false},
      {"the account home's own", account / ".codex", false},
      {"inside the Claude folder", places.claude / "projects/.codex", false},
      {"inside the agents folder", places.agents / "x/.codex", false},
      {"inside the runner's home", runner_home / ".codex", false},
      {"a folder holding the Codex folder", scratch / "home", false},
      {"a sibling whose name begins as the runner home's", scratch / "home/.corvane2/.codex", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto verdict = approvable(row.folder, places, runner_home, account);
    EXPECT_EQ(verdict.has_value(), row.approvable);
    if (!verdict) {
      // The error shows the path as it was asked for, so the row through `home-link` names the
      // link and not the folder behind it.
      EXPECT_EQ(verdict.error(), LayerError::own_place(shown_path(row.folder)));
    }
  }
}

} // namespace
} // namespace corvane::trust::layer
