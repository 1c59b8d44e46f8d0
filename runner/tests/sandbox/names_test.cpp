/*
 * Checks the rules that compare names and the lists of places that policies are built from. The
 * tests of folding, protected names, repositories and project folders work on strings alone or on
 * a listing passed in as a function. The tests of guarded places and spellings use a Scratch
 * folder, because the answer there depends on which folders and links exist on disk. Several lists
 * are checked by index, so their order counts as well as their content.
 */
#include "sandbox/policy/names.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::policy {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Scratch;

// Nothing is created here: a test makes on disk just the folders whose existence matters to it.
places::Places fixture(const fs::path& home) {
  places::Places p;
  p.home = home;
  p.config = home / ".config";
  p.brew = {home / "opt-homebrew", home / "usr-local"};
  p.claude = home / ".claude";
  p.claude_json = home / ".claude.json";
  p.codex = home / ".codex";
  p.agents = home / ".agents";
  return p;
}

TEST(Names, ProtectedByTrailingComponentsInAnyFold) {
  struct Row {
    const char* path;
    bool protected_;
  };
  const Row rows[] = {
      {"/p/.git", true},
      {"/p/.GIT", true},
      {"/p/.Git", true},
      {"/p/.g\xc3\xaft", false},             // an accented letter is another letter
      {"/p/.lefthoo\xe2\x84\xaa.yml", true}, // the KELVIN SIGN folds to k
      {"/p/.config/lefthook.json", true},
      {"/p/.CONFIG/Lefthook.Json", true},
      {"/p/lefthook.JSON", true},
      {"/p/.config/lefthook.json/x", false},
      {"/p/.git/config", false},
      {"/p/.git/..", false},
      {"/p/.git/.", false},
      {"/p/.git/", true}, // a settled folder keeps its trailing separator
      {"/p/.config/lefthook.yml/", true},
      {".mcp.json", true},
      {"/", false},
      {"", false},
      {"/p/\xff.git", false}, // not UTF-8: never the same
      {"/p/.e\xcc\x81nvrc", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_protected(row.path), row.protected_) << row.path;
}

TEST(Names, CanonicalFoldIsCaselessAndNormalised) {
  EXPECT_EQ(canonical_fold("HEAD"), "head");
  // Precomposed and decomposed é fold alike; the sharp s folds to ss.
  EXPECT_EQ(canonical_fold("caf\xc3\xa9"), canonical_fold("CAFE\xcc\x81"));
  // The literal is split because a hex escape takes in each hex digit after it, so an e right
  // behind 9f would become part of the escape.
  EXPECT_EQ(canonical_fold("stra\xc3\x9f"
                           "e"),
            "strasse");
  EXPECT_TRUE(same_name("Caf\xc3\xa9", "cafe\xcc\x81"));
  // Text that is not UTF-8 does not even match itself, so same_name is not a plain equality.
  EXPECT_FALSE(same_name("\xff", "\xff"));
}

TEST(Names, RepositoryByItsMarkersInAnyCase) {
  // Stands in for reading a folder: the returned function ignores the path it is given and answers
  // with the captured names.
  const auto listing = [](std::vector<fs::path> names) {
    return [names](const fs::path&) -> std::optional<std::vector<fs::path>> { return names; };
  };
  EXPECT_TRUE(is_repository("/r", listing({"/r/head", "/r/REFS", "/r/Objects", "/r/config"})));
  EXPECT_FALSE(is_repository("/r", listing({"/r/HEAD", "/r/refs"})));
  EXPECT_FALSE(is_repository(
      "/r", [](const fs::path&) -> std::optional<std::vector<fs::path>> { return std::nullopt; }));
}

TEST(Names, ClaudeProjectFolderName) {
  EXPECT_EQ(claude_project("/c", "/Users/ana/my.app"), fs::path("/c/projects/-Users-ana-my-app"));
  EXPECT_EQ(claude_project("/c", "/tmp/x y"), fs::path("/c/projects/-tmp-x-y"));
  // The slash, the two-byte é and the stray byte ff give one dash each, so three dashes follow the
  // t.
  EXPECT_EQ(claude_project("/c", "/t/\xc3\xa9\xff"), fs::path("/c/projects/-t---"));
}

TEST(Names, UnreachableAndGuardedInTheirOrder) {
  Scratch s;
  auto places = fixture(s.path());
  // Of the two brew prefixes only this one is made, which is why the guarded list below has it and
  // lacks the other.
  fs::create_directory(s / "usr-local");
  auto unreachable = unreachable_places(places, "/runner");
  ASSERT_EQ(unreachable.size(), 27u);
  EXPECT_EQ(unreachable[0], s / ".claude");
  EXPECT_EQ(unreachable[4], fs::path("/runner"));
  EXPECT_EQ(unreachable[5], s / ".ssh");
  EXPECT_EQ(unreachable[26], s / ".local/share/keyrings");

  const fs::path extra[] = {"/bin-folder"};
  auto guarded = guarded_places(places, "/runner", extra);
  const auto has = [&](const fs::path& p) {
    return std::find(guarded.begin(), guarded.end(), p) != guarded.end();
  };
  EXPECT_TRUE(has(s / ".nvm"));
  EXPECT_TRUE(has(s / "Library/LaunchAgents"));
  EXPECT_TRUE(has(s / ".config/systemd/user"));
  EXPECT_TRUE(has(s / ".bashrc")); // names loaded from the top of the home
  EXPECT_TRUE(has(s / ".gitconfig"));
  EXPECT_TRUE(has(s / "usr-local"));
  EXPECT_FALSE(has(s / "opt-homebrew")); // a prefix that does not exist
  EXPECT_TRUE(has("/bin-folder"));
  // The size is unsigned, so subtracting 3 from a shorter list would wrap round; the assertion
  // stops the test first.
  ASSERT_GE(guarded.size(), 3u);
  EXPECT_EQ(guarded[guarded.size() - 3], fs::path("/runner/command.json"));
  EXPECT_EQ(guarded[guarded.size() - 2], fs::path("/runner/bin"));
  EXPECT_EQ(guarded.back(), fs::path("/runner"));
}

TEST(Names, SpellingsOnceEachAndSorted) {
  Scratch s;
  fs::create_directory(s / "a");
  fs::create_directory(s / "b");
  fs::create_directory_symlink(s / "b", s / "link");
  const fs::path one[] = {s / "a"};
  EXPECT_EQ(each_spelling(one), std::vector<fs::path>{s / "a"});
  // Given as b, a and returned as a, b: every_spelling sorts, while each_spelling keeps the order
  // it was given.
  const fs::path two[] = {s / "b", s / "a"};
  EXPECT_EQ(every_spelling(two), (std::vector<fs::path>{s / "a", s / "b"}));
  // Both inputs lead to b/x, which must still appear once, after the link's own spelling.
  const fs::path linked[] = {s / "link/x", s / "b/x"};
  EXPECT_EQ(each_spelling(linked), (std::vector<fs::path>{s / "link/x", s / "b/x"}));
}

TEST(Names, OwnStateByEngine) {
  auto places = fixture("/h");
  auto claude = own(engine::Engine::ClaudeCode, places, nullptr);
  EXPECT_EQ(claude.accounts, std::vector<fs::path>{"/h/.claude/.credentials.json"});
  EXPECT_EQ(claude.state.size(), 13u);
  EXPECT_EQ(claude.state[1], fs::path("/h/.claude/.claude.json"));
  EXPECT_TRUE(claude.made.empty());
  EXPECT_FALSE(claude.session);

  auto codex = own(engine::Engine::Codex, places, nullptr);
  EXPECT_EQ(codex.accounts.size(), 4u);
  EXPECT_EQ(codex.accounts[1], fs::path("/h/.codex/installation_id"));
  ASSERT_EQ(codex.made.size(), 1u);
  EXPECT_EQ(codex.made[0], (Made{Made::Kind::File, "/h/.codex/installation_id"}));
  EXPECT_EQ(codex.beside, std::vector<fs::path>{"/h/.agents"});

  // Two homes are given, and the first becomes the session. Its folder to be made comes ahead of
  // the installation_id file, so made grows from one entry to two.
  SessionPlaces session{engine::Engine::Codex, {"/s/one", "/s/two"}, {"/s/one/p"}};
  auto with = own(engine::Engine::Codex, places, &session);
  ASSERT_EQ(with.made.size(), 2u);
  EXPECT_EQ(with.made[0], (Made{Made::Kind::Folder, "/s/one/p"}));
  EXPECT_EQ(with.session, fs::path("/s/one"));
  // A session home of the other engine counts for nothing.
  auto other = own(engine::Engine::ClaudeCode, places, &session);
  EXPECT_TRUE(other.made.empty());
  EXPECT_FALSE(other.session);

  auto corvane = own(engine::Engine::Corvane, places, nullptr);
  EXPECT_EQ(corvane, OwnState{});
}

} // namespace
} // namespace corvane::sandbox::policy
