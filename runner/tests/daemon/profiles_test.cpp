// The profile check's pure parts: which asked folders are read, where an engine's status
// command may run, and what one profile's report says.

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/profiles.hpp"
#include "scratch.hpp"

namespace corvane::daemon::profiles {
namespace {

namespace fs = std::filesystem;
namespace wire = corvane::cloud::protocol;
using engine::Engine;
using outlet::Rated;

// Each step adds one character that takes four bytes in UTF-8 and two units in UTF-16, so a length
// in bytes, in units and in characters all differ: astral(100) is 400 bytes, 200 units and 100
// characters.
std::string astral(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += "\xF0\x9F\x98\x80";
  return out;
}

// Email and plan are judged apart, so one may be dropped while the other stays. The plan's limit
// is 200 UTF-16 units: 200 letters or astral(100) pass, 201 letters or astral(101) do not, though
// astral(100) is 400 bytes long. A plan past the limit is dropped whole, not cut. The emails
// dropped are one of 322 characters (310 + 12), one whose domain has no dot, one that is no
// address, and one that ends in a newline.
TEST(ProfileReports, KeepAnAddressShapedEmailAndAShortPlan) {
  const std::string long_local(310, 'a');
  struct Case {
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> email_kept;
    std::optional<std::string> plan_kept;
  } cases[] = {
      {"ann@example.com", "max", "ann@example.com", "max"},
      {"o'neil.x+tag@mail.example.co", std::string(200, 'p'), "o'neil.x+tag@mail.example.co",
       std::string(200, 'p')},
      {long_local + "@example.com", std::string(201, 'p'), std::nullopt, std::nullopt},
      {"ann@localhost", std::string(200, 'p').replace(0, 2, "\xC3\xA9"), std::nullopt,
       std::string(200, 'p').replace(0, 2, "\xC3\xA9")},
      {"not an address", astral(100), std::nullopt, astral(100)},
      {"ann@example.com\n", astral(101), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.value_or("(none)"));
    detect::Account account;
    account.signed_in = true;
    account.email = c.email;
    account.plan = c.plan;
    const auto report = reported("~/.claude", account, {});
    EXPECT_EQ(report.folder, "~/.claude");
    EXPECT_EQ(report.signed_in, true);
    EXPECT_EQ(report.email, c.email_kept);
    EXPECT_EQ(report.plan, c.plan_kept);
  }
}

// The asked folder and the account's own folder are each looked up among the rated ones, and
// spellings such as "/./", "//" or a trailing slash do not part two equal folders. In the first
// check "/p" matches no row, so the windows come through account.folder; in the second there is no
// account and the asked folder matches by itself.
TEST(ProfileReports, FindTheWindowsByTheFolderOrTheAccountsOwn) {
  wire::Windows seen;
  seen.weekly = wire::RateWindow{42, "2026-12-30T00:00:00Z"};
  const Rated rated = {{"/elsewhere", wire::Windows{}}, {"/home/u/.claude/", seen}};
  detect::Account account;
  account.folder = Path("/home/u/./.claude");
  EXPECT_EQ(reported("/p", account, rated).windows, seen);
  EXPECT_EQ(reported("/home/u//.claude", std::nullopt, rated).windows, seen);
  // Without an account the sign-in is unknown, which is not the same as signed out, so it stays
  // empty instead of false.
  const auto unread = reported("/p", std::nullopt, rated);
  EXPECT_EQ(unread.windows, wire::Windows{});
  EXPECT_EQ(unread.signed_in, std::nullopt);
  // Every key is written, null when unknown.
  EXPECT_EQ(json::compact(unread.to_json()),
            R"({"folder":"/p","signedIn":null,"email":null,"plan":null,)"
            R"("windows":{"fiveHour":null,"weekly":null}})");
}

TEST(ProfileSelection, KeepsFoundEnginesOnceEachAndAtMostSixteen) {
  const std::vector<detect::EngineInfo> claude_only = {
      {"/bin/claude", std::nullopt, std::nullopt, false, Engine::ClaudeCode}};
  auto folder = [](Engine e, std::string f) { return wire::ProfileFolder{e, std::move(f)}; };
  // Three spellings of one folder make one entry, and the first spelling is the one kept. The
  // program's path is taken from the found engine's entry.
  EXPECT_THAT(selected(std::vector{folder(Engine::ClaudeCode, "/h/.claude"),
                                   folder(Engine::ClaudeCode, "/h/.claude/"),
                                   folder(Engine::ClaudeCode, "/h/./.claude")},
                       claude_only),
              ::testing::ElementsAre(Selected{Engine::ClaudeCode, "/h/.claude", "/bin/claude"}));
  // No Codex was found on this machine, so its folder is left out without an error.
  EXPECT_TRUE(selected(std::vector{folder(Engine::Codex, "/h/.codex")}, claude_only).empty());
  std::vector<wire::ProfileFolder> sixteen;
  for (int i = 0; i < 15; ++i)
    sixteen.push_back(folder(Engine::ClaudeCode, "/p" + std::to_string(i)));
  // "/p3" is already in the list, so 16 entries give 15 folders.
  sixteen.push_back(folder(Engine::ClaudeCode, "/p3"));
  EXPECT_EQ(selected(sixteen, claude_only).size(), 15u);
  sixteen.push_back(folder(Engine::ClaudeCode, "/p15"));
  // The list now has 18 entries and 17 different folders, of which 16 are kept. The repeated "/p3"
  // takes up no place: had the limit been applied before the repeats were dropped, only 15 would
  // be left.
  sixteen.push_back(folder(Engine::ClaudeCode, "/p16"));
  EXPECT_EQ(selected(sixteen, claude_only).size(), 16u);
}

// A home with one folder for each outcome: "stated" has Claude's state file inside it, the two
// Codex folders have one of auth.json or config.toml each, and "bare" has nothing. The default
// .claude is left empty, since its state file is placed beside it, not in it.
struct ProfileRoom {
  corvane::testing::Scratch scratch;
  places::Places places;
  ProfileRoom() {
    places.home = scratch.path();
    places.claude = scratch / ".claude";
    places.claude_json = scratch / ".claude.json";
    places.codex = scratch / ".codex";
    for (const char* folder : {".claude", "stated", "bare", ".codex", "codex-config"})
      fs::create_directories(scratch / folder);
    std::ofstream(scratch / "stated/.claude.json") << "{}";
    std::ofstream(scratch / ".codex/auth.json") << "{}";
    // An empty file is enough here, as the Codex case for this folder expects the command to run.
    std::ofstream(scratch / "codex-config/config.toml") << "";
  }
};

// The status command writes where it is pointed: it runs only where the engine's state is.
TEST(ProfileSelection, RunsTheStatusCommandOnlyWhereTheEngineKeepsItsState) {
  ProfileRoom room;
  const auto& home = room.scratch.path();
  struct Case {
    Engine engine;
    std::string folder;
    // The outer optional says whether the command may run at all, the inner one which folder it is
    // pointed to. An empty inner value means it runs with no folder named, as for Claude's
    // default. That is why those rows spell out std::optional<Path>(): a plain std::nullopt would
    // empty the outer one and mean a refusal.
    std::optional<std::optional<Path>> asked;
  } cases[] = {
      {Engine::ClaudeCode, "~/.claude", std::optional<Path>()},
      {Engine::ClaudeCode, (home / ".claude/").string(), std::optional<Path>()},
      {Engine::ClaudeCode, "~/stated", home / "stated"},
      {Engine::ClaudeCode, "~/bare", std::nullopt},
      {Engine::ClaudeCode, "~/missing", std::nullopt},
      {Engine::ClaudeCode, "rel", std::nullopt},
      {Engine::ClaudeCode, "~/stated/../stated", std::nullopt},
      {Engine::ClaudeCode, "~/Documents", std::nullopt},
      {Engine::Codex, "~/.codex", home / ".codex"},
      {Engine::Codex, "~/codex-config", home / "codex-config"},
      {Engine::Codex, "~/bare", std::nullopt},
      {Engine::Codex, "~/stated", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto asked = asking(room.places, c.engine, c.folder);
    // This must be an ASSERT, because the lines below read *c.asked whenever a folder came back.
    ASSERT_EQ(asked.has_value(), c.asked.has_value());
    if (asked) {
      EXPECT_EQ(asked->folder, *c.asked);
    }
  }
  // With CLAUDE_CONFIG_DIR elsewhere, ~/.claude is a folder like any other.
  room.places.claude = home / "stated";
  // Both places move together. The empty .claude then has no state file to show for itself, so the
  // folder accepted in the table's first row is now refused.
  room.places.claude_json = home / "stated/.claude.json";
  EXPECT_FALSE(asking(room.places, Engine::ClaudeCode, "~/.claude"));
}

// A recording engine: the folders it was asked in, and none of the unasked ones gains a file.
TEST(ProfileSelection, ObservesOnlyTheAskedFolders) {
  ProfileRoom room;
  const auto& home = room.scratch.path();
  const Path record = home / "record";
  const Path program = home / "claude";
  // The script appends a line on each run, so the record shows how often it ran as well as where;
  // "default" stands for a run with CLAUDE_CONFIG_DIR unset or empty. The stream is a temporary
  // and closes at the end of this statement, so the script is complete before it is started.
  std::ofstream(program) << "#!/bin/sh\necho \"${CLAUDE_CONFIG_DIR:-default}\" >> '"
                         << record.string()
                         << "'\necho '{\"loggedIn\":true,\"email\":\"a@example.com\"}'\n";
  // A file made by ofstream has no execute permission, and without it the script could not be
  // started.
  fs::permissions(program, fs::perms::owner_all);
  std::vector<Selected> folders;
  for (const char* folder : {"~/.claude", "~/stated", "~/bare", "~/missing", "rel"})
    folders.push_back({Engine::ClaudeCode, folder, program});
  // The answer has one entry for each asked folder, in the same order, and a refused folder leaves
  // an empty entry instead of being skipped.
  const auto accounts = observed(room.places, folders);
  ASSERT_EQ(accounts.size(), 5u);
  EXPECT_TRUE(accounts[0]);
  EXPECT_TRUE(accounts[1]);
  EXPECT_FALSE(accounts[2]);
  EXPECT_FALSE(accounts[3]);
  EXPECT_FALSE(accounts[4]);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Exactly two lines means one run for each accepted folder and none for the other three. The
  // order is left open.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("default", (home / "stated").string()));
  EXPECT_TRUE(fs::is_empty(home / "bare"));
  EXPECT_FALSE(fs::exists(home / "missing"));
}

} // namespace
} // namespace corvane::daemon::profiles
