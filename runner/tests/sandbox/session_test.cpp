// Session engine homes: their layout, the links they lay, transcripts linked back and forgotten,
// and seeding from another session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/session.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::session {
namespace {

namespace fs = std::filesystem;
using engine::Engine;

// The two ids differ in their last digit only, so a test that mixes up the two sessions' folders
// fails.
constexpr std::string_view session = "agt_01h2xcejqtf2nbrexx3vqjhp41";
constexpr std::string_view other = "agt_01h2xcejqtf2nbrexx3vqjhp42";

// Makes the missing parent folders first, since an ofstream creates only the file. A file already
// there is emptied and written anew.
void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A missing file reads as an empty string, so comparing with a non-empty text also shows that the
// file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A user's home and a runner's home side by side under one scratch folder. The user's `.claude`
// folder exists from the start, but `.codex` is only named, so a test that needs it makes it.
class Homes : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    places.claude = places.home / ".claude";
    places.claude_json = places.home / ".claude.json";
    places.codex = places.home / ".codex";
    fs::create_directories(places.claude);
    fs::create_directories(runner.path());
  }
  // Dereferences the result unchecked, which holds because `session` is a well-formed public id.
  // The value only names paths: the session's folders appear on disk once `prepared` is called.
  SessionHome claude() { return *SessionHome::claude(runner, session, work); }
  testing::Scratch scratch;
  home::Home runner = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  fs::path work = "/w/my.app";
};

// Three refusals with one cause each: the wrong prefix, an id too short, and an engine that gets
// no session home.
TEST_F(Homes, OnlyPublicSessionsOfAnEngineGetAHome) {
  EXPECT_FALSE(
      SessionHome::for_engine(runner, Engine::ClaudeCode, "ses_01h2xcejqtf2nbrexx3vqjhp41", work));
  EXPECT_FALSE(SessionHome::for_engine(runner, Engine::ClaudeCode, "agt_short", work));
  EXPECT_FALSE(SessionHome::for_engine(runner, Engine::Corvane, session, work));
  auto home = claude();
  EXPECT_EQ(home.home, runner.path() / "session-homes" / session / "claude-code" / "home");
  // The project's folder name is its path with slashes and dots turned into dashes: `/w/my.app`
  // gives `-w-my-app`.
  EXPECT_EQ(home.writable.front(), home.own / "projects" / "-w-my-app");
  EXPECT_FALSE(fs::exists(runner.path() / "session-homes"));
  auto codex = *SessionHome::for_engine(runner, Engine::Codex, session, work);
  EXPECT_EQ(codex.writable.size(), 5u);
}

TEST_F(Homes, PreparingLinksTheUsersEntriesAndTheSessionsOwn) {
  touch(places.claude / "settings.json", "{}");
  // The user has transcripts too, yet the home's `projects` must lead to the session's own folder
  // and not to these.
  touch(places.claude / "projects" / "x" / "t.jsonl");
  touch(places.claude / "plugins" / "p1" / "plugin.json");
  touch(places.claude / "plugins" / "data" / "d1" / "state");
  auto home = claude();
  ASSERT_TRUE(home.prepared(places));
  // The second call meets the links laid by the first and must take them as they are, not fail
  // because they exist.
  ASSERT_TRUE(home.prepared(places)) << "twice";
  EXPECT_EQ(fs::read_symlink(home.home / "settings.json"), places.claude / "settings.json");
  // No credentials file was made, so this link dangles. `read_symlink` reads the link itself and
  // needs no target.
  EXPECT_EQ(fs::read_symlink(home.home / ".credentials.json"), places.claude / ".credentials.json");
  EXPECT_EQ(fs::read_symlink(home.home / "projects"), home.own / "projects");
  EXPECT_EQ(fs::read_symlink(home.home / ".claude.json"), places.claude_json);
  // `symlink_status` does not follow links, so this proves a real folder. It has to be one because
  // its entries lead to two places: `p1` to the user's plugins, `data` to the session's own.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home.home / "plugins")));
  EXPECT_EQ(fs::read_symlink(home.home / "plugins" / "p1"), places.claude / "plugins" / "p1");
  EXPECT_EQ(fs::read_symlink(home.home / "plugins" / "data"), home.own / "plugins" / "data");
  // The session's `data` folder is its own, but what the user already had in it is linked one
  // entry at a time.
  EXPECT_EQ(fs::read_symlink(home.own / "plugins" / "data" / "d1"),
            places.claude / "plugins" / "data" / "d1");
  touch(places.claude / "CLAUDE.md");
  ASSERT_TRUE(home.prepared(places));
  EXPECT_TRUE(fs::is_symlink(home.home / "CLAUDE.md")) << "a later entry gets its link";
}

TEST_F(Homes, CodexLinksItsCredentialsEvenWhenMissing) {
  fs::create_directories(places.codex);
  auto home = *SessionHome::for_engine(runner, Engine::Codex, session, work);
  ASSERT_TRUE(home.prepared(places));
  // The user's Codex folder is empty, so all four links are laid before their targets exist.
  for (const char* name : {"auth.json", "installation_id", "models_cache.json", "version.json"})
    EXPECT_EQ(fs::read_symlink(home.home / name), places.codex / name) << name;
}

TEST_F(Homes, TranscriptsAreLinkedBackCheckedAndForgotten) {
  auto home = claude();
  ASSERT_TRUE(home.prepared(places));
  touch(home.own / "projects" / "-w-my-app" / "s1.jsonl", "one\n");
  touch(home.own / "projects" / "-w-my-app" / "s2.jsonl", "two\n");
  // `s2.jsonl` now exists on both sides. The user's file wins: it keeps its text, and the record
  // of host links holds `s1.jsonl` alone.
  touch(places.claude / "projects" / "-w-my-app" / "s2.jsonl", "the user's own\n");
  ASSERT_TRUE(home.linked_back(places));
  const auto link = places.claude / "projects" / "-w-my-app" / "s1.jsonl";
  EXPECT_EQ(fs::read_symlink(link), home.own / "projects" / "-w-my-app" / "s1.jsonl");
  EXPECT_THAT(recorded(home.host_links()), ::testing::ElementsAre(link));
  EXPECT_EQ(read(places.claude / "projects" / "-w-my-app" / "s2.jsonl"), "the user's own\n");
  // A transcript deleted from the session's folder loses its link at the next check.
  fs::remove(home.own / "projects" / "-w-my-app" / "s1.jsonl");
  // With the transcript gone its link dangles. The check removes both the link and its entry in
  // the record.
  ASSERT_TRUE(SessionHome::unsound_unlinked_in(runner));
  // `fs::exists` on the path alone follows the link and would report a dangling one as absent.
  // Asking for the link's own status proves that it was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(recorded(home.host_links()).empty());
  // Forgetting removes the links into the session, then its folder.
  touch(home.own / "projects" / "-w-my-app" / "s3.jsonl");
  ASSERT_TRUE(home.linked_back(places));
  const auto folder = runner.path() / "session-homes" / session;
  // True says that a folder was there and is gone. The second call below finds nothing left and
  // answers false without failing.
  EXPECT_EQ(SessionHome::forgotten(folder), true);
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(places.claude / "projects" / "-w-my-app" / "s3.jsonl")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(SessionHome::forgotten(folder), false);
}

// Both ids are found through links in the user's projects folder, and where the link leads
// decides. `src` leads into the other session's home under the same runner and is accepted; `bad`
// leads to a file outside the session homes and is refused.
TEST_F(Homes, SeedingCopiesTheSourceOnceAndOnlyFromSessionHomes) {
  auto source = *SessionHome::claude(runner, other, work);
  touch(source.own / "projects" / "-w-my-app" / "src.jsonl", "from another session\n");
  fs::create_directories(places.claude / "projects" / "-w-my-app");
  fs::create_symlink(source.own / "projects" / "-w-my-app" / "src.jsonl",
                     places.claude / "projects" / "-w-my-app" / "src.jsonl");
  touch(scratch / "elsewhere.jsonl", "outside\n");
  fs::create_symlink(scratch / "elsewhere.jsonl",
                     places.claude / "projects" / "-w-my-app" / "bad.jsonl");
  auto home = claude();
  ASSERT_TRUE(home.prepared(places));
  // The refusal comes first on purpose: it must not mark the home as seeded, or the seeding from
  // `src` below would copy nothing.
  auto bad = home.seeded(places, runner, "bad", work);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            (places.claude / "projects" / "-w-my-app" / "bad.jsonl").string() +
                " leads outside Corvane's session homes");
  ASSERT_TRUE(home.seeded(places, runner, "src", work));
  EXPECT_EQ(read(home.own / "projects" / "-w-my-app" / "src.jsonl"), "from another session\n");
  // The mark lies beside the engine's home folder, not in it.
  EXPECT_TRUE(fs::exists(home.home.parent_path() / "seeded"));
  // `bad` was refused above and succeeds now, because a home already seeded takes nothing more
  // from any source.
  EXPECT_TRUE(home.seeded(places, runner, "bad", work)) << "seeded once";
}

// Only the first file fits: the second lacks the id `abc`, and the third has it but lies four
// folders deep.
TEST_F(Homes, CodexRolloutsAreFoundThreeFoldersDeep) {
  const auto folder = scratch / "sessions";
  touch(folder / "2026" / "01" / "02" / "rollout-2026-01-02-abc.jsonl");
  touch(folder / "2026" / "01" / "02" / "rollout-other.jsonl");
  touch(folder / "2026" / "01" / "02" / "03" / "rollout-deeper-abc.jsonl");
  // The paths found are relative to the folder searched.
  EXPECT_THAT(rollouts_of(folder, "abc"),
              ::testing::ElementsAre(fs::path("2026/01/02/rollout-2026-01-02-abc.jsonl")));
  // A sessions folder that does not exist is an empty list, not an error.
  EXPECT_TRUE(sessions_in(scratch / "none").value().empty());
}

} // namespace
} // namespace corvane::sandbox::session
