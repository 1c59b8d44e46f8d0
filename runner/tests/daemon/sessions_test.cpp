// The session table: capped maps, process bindings checked against live processes, the folders
// a session began in, and the per-turn record.

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/sessions.hpp"

namespace corvane::daemon::sessions {
namespace {

using process::Ancestor;
namespace fs = std::filesystem;

constexpr auto claude = engine::Engine::ClaudeCode;

// A child that has already exited and been reaped: its pid names no process.
std::uint32_t gone_pid() {
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// A hook relay started through a shell by the engine CLI `cli`.
std::vector<Ancestor> from_cli(std::uint32_t cli) {
  return {{"sh", 1}, {"claude", cli}};
}

TEST(Sessions, FullMapsLoseOneEntryForANewKeyAndNoneForAKnownOne) {
  Sessions table;
  for (std::size_t i = 0; i < cap; ++i)
    table.remember(fmt::format("agt_{}", i), claude, true, std::nullopt);
  EXPECT_EQ(table.known_count(), cap);
  table.remember("agt_1", claude, false, std::nullopt);
  EXPECT_EQ(table.known_count(), cap);
  EXPECT_FALSE(table.known("agt_1")->hand);
  table.remember("agt_new", claude, true, std::nullopt);
  EXPECT_EQ(table.known_count(), cap);
  EXPECT_NE(table.known("agt_new"), nullptr);

  // The notes told at the tool lose one entry even for a key already there.
  for (std::size_t i = 0; i < cap; ++i)
    EXPECT_FALSE(table.noted_at_the_tool(fmt::format("k{}", i)));
  EXPECT_EQ(table.noted_keys(), cap);
  // One entry goes first, so the key told again ends there and the set is one smaller unless
  // the entry that went was that very key.
  (void)table.noted_at_the_tool("k5");
  EXPECT_TRUE(table.forget_noted("k5"));
  EXPECT_GE(table.noted_keys(), cap - 2);
  EXPECT_LE(table.noted_keys(), cap - 1);
}

TEST(Sessions, HeardKeepsDrivenPidsWhichNoNewRunPushesOut) {
  Sessions table;
  for (std::uint32_t pid = 1; pid <= cap; ++pid) {
    table.spawned(pid, fmt::format("agt_{}", pid), "/w");
    table.heard_from(std::vector<Ancestor>{{"sh", pid}}, true);
  }
  EXPECT_EQ(table.heard_count(), cap);
  // New runs past the cap push no running turn out of the map of driven pids.
  for (std::uint32_t pid = cap + 1; pid <= 2 * cap; ++pid)
    table.spawned(pid, fmt::format("agt_{}", pid), "/w");
  for (std::uint32_t pid = 1; pid <= cap; ++pid)
    ASSERT_TRUE(table.is_driven(fmt::format("agt_{}", pid))) << pid;
  table.heard_from(std::vector<Ancestor>{{"sh", 2 * cap}}, true);
  EXPECT_EQ(table.heard_count(), cap + 1);
  EXPECT_TRUE(table.heard(2 * cap));

  // `spawned` takes a heard pid out of `heard`, and so does its end.
  table.spawned(2 * cap, "agt_again", "/w");
  EXPECT_FALSE(table.heard(2 * cap));
  table.ended(1);
  EXPECT_FALSE(table.heard(1));
  EXPECT_EQ(table.heard_count(), cap - 1);
}

// A full map lets go of the entry least recently written or looked up, and never of a session
// whose turn runs, whatever floods it.
TEST(Sessions, AFullMapLetsGoOfTheLeastRecentlyUsedButNeverARunningTurn) {
  Sessions table;
  for (std::size_t i = 0; i < cap; ++i) {
    const auto id = fmt::format("agt_{}", i);
    table.remember(id, claude, true, fmt::format("n{}", i));
    table.choose_tools(id,
                       harness::tools::ToolPolicy::of({{"web_search", harness::Permission::Off}}));
  }
  // The oldest runs a turn; the next oldest is looked up by a hook.
  table.spawned(7, "agt_0", "/w");
  EXPECT_NE(table.known("agt_1"), nullptr);
  EXPECT_EQ(table.by_native("n1"), "agt_1");

  table.remember("agt_new", claude, true, "n_new");
  struct Row {
    const char* session;
    bool kept;
  };
  for (const Row& row : {Row{"agt_0", true}, Row{"agt_1", true}, Row{"agt_2", false},
                         Row{"agt_3", true}, Row{"agt_new", true}}) {
    SCOPED_TRACE(row.session);
    EXPECT_EQ(table.known(row.session) != nullptr, row.kept);
  }
  EXPECT_EQ(table.known_count(), cap);

  // A flood of orders' settings, each for a session of its own, pushes out every idle session's
  // settings but the running turn's.
  for (std::size_t i = 0; i < 2 * cap; ++i)
    table.choose_tools(fmt::format("agt_flood_{}", i), {});
  EXPECT_EQ(table.tools_of("agt_0").entries().at("web_search"), harness::Permission::Off);
  for (std::size_t i = 0; i < 2 * cap; ++i)
    table.remember(fmt::format("agt_flood_{}", i), claude, true, fmt::format("f{}", i));
  EXPECT_NE(table.known("agt_0"), nullptr);
  EXPECT_EQ(table.native_of("agt_0"), "n0");
  EXPECT_EQ(table.known("agt_1"), nullptr);
  EXPECT_EQ(table.known_count(), cap);
}

TEST(Sessions, HearingNeedsAVerifiedCallerStartedThroughAShell) {
  struct Case {
    std::vector<Ancestor> ancestry;
    bool verified;
    bool heard;
  };
  const Case cases[] = {
      {{{"sh", 9}, {"claude", 7}}, true, true},
      {{{"sh", 9}, {"claude", 7}}, false, false},
      {{{"claude", 7}}, true, false},
      {{}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ancestry.size());
    Sessions table;
    table.spawned(7, "agt_d", "/w");
    table.heard_from(c.ancestry, c.verified);
    EXPECT_EQ(table.heard(7), c.heard);
  }
}

TEST(Sessions, ACliBindingHoldsOnlyWhileItsProcessLives) {
  Sessions table;
  table.bind_cli(own_pid(), "agt_me");
  ASSERT_NE(table.cli_session(own_pid()), nullptr);
  EXPECT_EQ(table.local(from_cli(own_pid())), "agt_me");

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  table.bind_cli(pid, "agt_child");
  EXPECT_EQ(table.local(from_cli(pid)), "agt_child");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(table.cli_session(pid), nullptr);
  EXPECT_EQ(table.local(from_cli(pid)), std::nullopt);
}

// The start the ancestry walk read stands for the process: the table takes it in place of
// reading /proc again, and a start that differs from the bound one is another process that
// was given the same pid.
TEST(Sessions, ACliBindingIsCheckedByTheStartTheWalkRead) {
  Sessions table;
  table.bind_cli(own_pid(), "agt_me");
  const auto began = began_now(own_pid());
  ASSERT_TRUE(began.has_value());
  struct Row {
    const char* name;
    std::uint64_t began;
    std::optional<std::string> session;
  };
  const Row rows[] = {
      {"the walk read the bound start", *began, "agt_me"},
      {"the walk read another start", *began + 1, std::nullopt},
      {"the walk read no start", 0, "agt_me"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Ancestor> ancestry = {{"sh", 1, 0}, {"claude", own_pid(), row.began}};
    EXPECT_EQ(table.local(ancestry), row.session);
  }
}

TEST(Sessions, BindLiveRefusesASessionAnotherLiveProcessHolds) {
  // The current process is alive; a reaped child is not.
  Sessions table;
  pid_t parent = ::getppid();
  table.bind_cli(static_cast<std::uint32_t>(parent), "agt_a");
  EXPECT_FALSE(table.bind_live(own_pid(), "agt_a"));
  EXPECT_EQ(table.cli_session(own_pid()), nullptr);
  EXPECT_EQ(table.cli_bindings(), 1U);

  // A pid already bound to another session is refused too.
  table.bind_cli(own_pid(), "agt_b");
  EXPECT_FALSE(table.bind_live(own_pid(), "agt_c"));
  EXPECT_EQ(*table.cli_session(own_pid()), "agt_b");

  // A stale binding of a process gone is removed and the new pid is bound.
  Sessions fresh;
  const std::uint32_t gone = gone_pid();
  fresh.bind_cli(gone, "agt_s");
  EXPECT_TRUE(fresh.bind_live(own_pid(), "agt_s"));
  EXPECT_EQ(fresh.cli_bindings(), 1U);
  EXPECT_EQ(*fresh.cli_session(own_pid()), "agt_s");

  // A live driven engine holding the session refuses it as well.
  Sessions driven;
  driven.spawned(static_cast<std::uint32_t>(parent), "agt_d", "/w");
  EXPECT_FALSE(driven.bind_live(own_pid(), "agt_d"));
}

TEST(Sessions, ANewNativeIdInTheSameCliDropsItsBindingAndCarriesTheFolders) {
  struct Case {
    const char* name;
    std::optional<std::string> native;
    bool driven;
    bool switches;
  };
  const Case cases[] = {
      {"another id", "n2", false, true},
      {"the same id", "n1", false, false},
      {"no id", std::nullopt, false, false},
      {"a driven session", "n2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions table;
    table.remember("agt_h", claude, true, "n1");
    table.begun_in("agt_h", {}, fs::path("/w/app"));
    table.bind_cli(own_pid(), "agt_h");
    if (c.driven)
      table.spawned(1, "agt_h", "/w/app");
    auto carried = table.switched(from_cli(own_pid()), c.native);
    if (c.switches) {
      EXPECT_EQ(carried, Sessions::Folders{"/w/app"});
      EXPECT_EQ(table.cli_session(own_pid()), nullptr);
    } else {
      EXPECT_TRUE(carried.empty());
      EXPECT_NE(table.cli_session(own_pid()), nullptr);
    }
  }
}

TEST(Sessions, BegunFoldersAreKeptOnceAbsoluteDistinctAndAtMostSixtyFour) {
  Sessions table;
  table.begun_in("agt_1", {"/a", "rel", "/a/", "/b"}, fs::path("/c"));
  EXPECT_EQ(table.begun_of("agt_1"), (Sessions::Folders{"/a", "/b", "/c"}));
  table.begun_in("agt_1", {"/z"}, fs::path("/y"));
  EXPECT_EQ(table.folder_of("agt_1"), fs::path("/a"));

  Sessions::Folders many;
  for (int i = 0; i < 70; ++i)
    many.emplace_back(fmt::format("/f{}", i));
  table.begun_in("agt_2", many, std::nullopt);
  auto kept = table.begun_of("agt_2");
  ASSERT_EQ(kept.size(), begun_max);
  EXPECT_EQ(kept.front(), fs::path("/f6"));

  table.begun_in("agt_3", {"rel"}, fs::path("also/rel"));
  EXPECT_TRUE(table.begun_of("agt_3").empty());
  EXPECT_EQ(table.folder_of("agt_3"), std::nullopt);

  // The folders of a session bound to a process above the CLI.
  table.bind_cli(own_pid(), "agt_1");
  EXPECT_EQ(table.begun_above(std::vector<Ancestor>{{"sh", 1}, {"claude", 2}, {"x", own_pid()}}),
            (Sessions::Folders{"/a", "/b", "/c"}));
}

TEST(Sessions, IdentityAndTheSettingsOfDrivenRuns) {
  Sessions table;
  table.remember("agt_h", claude, true, "n1");
  table.remember("agt_h", claude, true, std::nullopt);
  EXPECT_EQ(table.native_of("agt_h"), "n1");
  EXPECT_EQ(table.by_native("n1"), "agt_h");
  EXPECT_EQ(table.engine_of("agt_h"), claude);

  table.remember("agt_d", claude, false, "n2");
  EXPECT_EQ(table.by_native("n2"), std::nullopt); // not a hand session
  table.permit("agt_d", RunPermission::Plan);
  table.choose_tools("agt_d", harness::tools::ToolPolicy::of({{"Bash", harness::Permission::Off}}));
  EXPECT_EQ(table.permission_of("agt_d"), std::nullopt); // not driven yet
  EXPECT_TRUE(table.tools_of("agt_d").entries().empty());
  table.spawned(42, "agt_d", "/w");
  EXPECT_TRUE(table.is_driven("agt_d"));
  EXPECT_EQ(table.permission_of("agt_d"), RunPermission::Plan);
  EXPECT_EQ(table.tools_of("agt_d").entries().size(), 1U);
  EXPECT_EQ(table.local(std::vector<Ancestor>{{"sh", 3}, {"claude", 42}}), "agt_d");

  // A hand session that a driven run now holds is not found by its native id.
  table.spawned(43, "agt_h", "/w");
  EXPECT_EQ(table.by_native("n1"), std::nullopt);
  table.ended(42);
  EXPECT_FALSE(table.is_driven("agt_d"));
}

TEST(Sessions, ToldOncePerTurnAndKindTwoOnceMore) {
  Sessions table;
  EXPECT_TRUE(table.told("agt_1", true, "r1", 0));
  EXPECT_FALSE(table.turn_ends_of("agt_1").closed);
  EXPECT_FALSE(table.told("agt_1", true, "r1", 1));
  EXPECT_TRUE(table.turn_ends_of("agt_1").closed);
  EXPECT_TRUE(table.told("agt_1", true, "r1", 2));
  EXPECT_FALSE(table.told("agt_1", true, "r1", 2));
  EXPECT_TRUE(table.told("agt_1", false, "r9", 1)); // no slot: the empty key
  EXPECT_FALSE(table.told("agt_1", false, "r8", 1));
  table.turn_ends_of("agt_1").holds = 3;
  table.turn_began("agt_1");
  EXPECT_EQ(table.turn_ends_of("agt_1").holds, 0);
  EXPECT_TRUE(table.told("agt_1", true, "r1", 0));
}

} // namespace
} // namespace corvane::daemon::sessions
