// The seal over what shapes Codex's loading moves with every item it covers, and the one
// remembered answer is kept only while its hooks are trusted.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/codex/seal.hpp"
#include "run/loads.hpp"
#include "scratch.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;

// Checks that the seal, a string computed from the files that shape Codex's loading, changes
// whenever one of them does, and that Loads gives an answer back only under the seal it was stored
// with. The Sealed fixture builds a small user home, program and runner path in scratch space, and
// its tests edit that disk and compute the seal again. The Loads test needs no disk and uses plain
// strings as seals.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class Sealed : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
    write(program, "#!/bin/sh\n");
    // The file has to exist from the start, since the table below both rewrites it and removes it.
    write(places.codex / "hooks.json", "{}");
  }
  std::string now() { return seal(program, places, runner); }
  testing::Scratch scratch;
  places::Places places;
  fs::path program = scratch / "bin" / "codex";
  fs::path runner = scratch / "top" / "runner";
};

TEST_F(Sealed, EveryItemMovesTheSeal) {
  auto base = now();
  EXPECT_EQ(now(), base) << "the same disk gives the same seal";
  EXPECT_EQ(base.size(), 64u);
  // The changes run in order on one disk and build on each other. Several keep the size on
  // purpose: "{}" becomes "[]", and model "a" becomes model "b", so a seal that looked at sizes
  // alone would miss them. The agent and skill edits need the files made by the rows before them.
  const std::pair<std::string_view, std::function<void()>> changes[] = {
      {"the program's size", [&] { write(program, "#!/bin/sh\n# new\n"); }},
      {"the program's time",
       [&] { fs::last_write_time(program, fs::last_write_time(program) + std::chrono::hours(1)); }},
      {"hooks.json", [&] { write(places.codex / "hooks.json", "[]"); }},
      {"hooks.json gone", [&] { fs::remove(places.codex / "hooks.json"); }},
      {"config.toml", [&] { write(places.codex / "config.toml", "model = \"a\""); }},
      {"config.toml's content", [&] { write(places.codex / "config.toml", "model = \"b\""); }},
      {"the runner home's layer", [&] { write(runner / ".codex" / "config.toml", "x = 1"); }},
      {"a layer above it", [&] { write(scratch / "top" / ".codex" / "config.toml", "x = 1"); }},
      {"a new agent", [&] { write(places.codex / "agents" / "a.toml", "a"); }},
      {"an agent deeper down", [&] { write(places.codex / "agents" / "d" / "b.toml", "b"); }},
      {"an agent's size", [&] { write(places.codex / "agents" / "a.toml", "aa"); }},
      {"a skill", [&] { write(places.agents / "skills" / "s" / "SKILL.md", "s"); }},
      {"the skill's text", [&] { write(places.agents / "skills" / "s" / "SKILL.md", "ss"); }},
      {"a skill folder without its file",
       [&] { fs::create_directories(places.agents / "skills/t"); }},
  };
  // Each new seal is compared with all the earlier ones, not just the last, so a change that led
  // back to an old seal would fail too. The last of the 14 changes is checked against 14 seals:
  // the base and 13 moved ones.
  std::vector<std::string> seen{base};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    auto moved = now();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), moved), seen.end());
    seen.push_back(moved);
    // Sealing again with nothing changed must give the same value; otherwise a seal that differed
    // on each call would pass the check above.
    EXPECT_EQ(now(), moved);
  }
}

TEST_F(Sealed, MissingFoldersAddNoLines) {
  auto text = sealed_text(program, places, runner);
  // The fixture creates no agents or skills folder, so neither kind of line may appear.
  EXPECT_EQ(text.find("agent "), std::string::npos);
  EXPECT_EQ(text.find("skill "), std::string::npos);
  EXPECT_NE(text.find((places.codex / "hooks.json").string()), std::string::npos);
  EXPECT_NE(text.find("/etc/codex/requirements.toml"), std::string::npos);
  // No config.toml exists in this fixture, yet its path is in the text with the line ending
  // straight after it. An absent file is thus still listed, and creating it later changes the
  // text.
  EXPECT_NE(text.find("/.codex/config.toml\n"), std::string::npos);
}

package::codex::Loaded loaded(bool trusted, std::string skill) {
  package::codex::Loaded record;
  record.skills = {std::move(skill)};
  record.hooks_trusted = trusted;
  record.trusted_hooks = {{"k", "h"}};
  return record;
}

TEST(Loads, OnlyATrustedRecordIsRememberedAndOnlyUnderItsSeal) {
  Loads loads;
  EXPECT_FALSE(loads.recalled("a"));
  loads.remember("a", loaded(true, "one"));
  ASSERT_TRUE(loads.recalled("a"));
  EXPECT_EQ(loads.recalled("a")->skills, std::vector<std::string>{"one"});
  EXPECT_EQ(loads.recalled("a")->trusted_hooks.size(), 1u);
  EXPECT_FALSE(loads.recalled("b"));
  // Storing under a second seal pushes out the first answer, so "a" is forgotten although nothing
  // replaced it under its own name.
  loads.remember("b", loaded(true, "two"));
  EXPECT_FALSE(loads.recalled("a")) << "one slot";
  EXPECT_EQ(loads.recalled("b")->skills, std::vector<std::string>{"two"});
  // The seal is the same as for "two", so this shows that an untrusted record clears the slot
  // instead of leaving the older trusted answer in place.
  loads.remember("b", loaded(false, "three"));
  EXPECT_FALSE(loads.recalled("b")) << "an untrusted answer empties the slot";
}

} // namespace
} // namespace corvane::run::codex
