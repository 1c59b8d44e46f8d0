/*
 * Checks the table that ties an engine's hook event names to moments, first as built in and then
 * as read from JSON text. `of` finds an engine's entry, and `effective` settles which event a
 * moment stands for when the caller may or may not have named one. The counts and end entries of
 * the built-in table are written out here, so a change to its lists must be repeated in this test.
 * Error messages are compared too, because they name the part that failed.
 */
#include "engine/events.hpp"

#include <gtest/gtest.h>

namespace corvane::engine::events {
namespace {

// The reference may outlive `found`, which holds only a pointer to the entry.
const EngineEvents& of_engine(Engine engine) {
  auto found = of(engine);
  EXPECT_TRUE(found) << found.error().message();
  return **found;
}

TEST(EngineEvents, BuiltInTableHasItsPairsPerEngine) {
  const auto& loaded = table();
  ASSERT_TRUE(loaded) << loaded.error();
  // Two calls must give the same object, so references into the table can be kept across calls.
  EXPECT_EQ(&loaded, &table());
  // The two entries are Claude Code and Codex. Corvane has none, as a later test shows.
  ASSERT_EQ(loaded->size(), 2u);

  auto claude = of_engine(Engine::ClaudeCode).pairs();
  ASSERT_EQ(claude.size(), 33u);
  EXPECT_EQ(claude[0], (std::pair<Moment, std::string_view>{Moment::SessionStart, "SessionStart"}));
  EXPECT_EQ(claude[1], (std::pair<Moment, std::string_view>{Moment::Prompt, "UserPromptSubmit"}));
  // The last 19 of the 33 pairs, indices 14 to 32, belong to `Other`, so `Setup` is expected at
  // index 14 and the list's end is still an `Other` event.
  for (std::size_t i = claude.size() - 19; i < claude.size(); ++i)
    EXPECT_EQ(claude[i].first, Moment::Other) << claude[i].second;
  EXPECT_EQ(claude[claude.size() - 19].second, "Setup");
  EXPECT_EQ(claude.back().second, "ElicitationResult");

  auto codex = of_engine(Engine::Codex).pairs();
  ASSERT_EQ(codex.size(), 14u);
  for (const auto& [m, event] : codex)
    EXPECT_NE(m, Moment::Notify) << event;

  for (Engine e : {Engine::ClaudeCode, Engine::Codex}) {
    SCOPED_TRACE(fmt::format("{}", e));
    const auto& events = of_engine(e);
    EXPECT_EQ(events.moments.size(), 11u);
    EXPECT_EQ(events.blocking.front(), "UserPromptSubmit");
    EXPECT_EQ(events.unfiltered.front(), "UserPromptSubmit");
  }
  EXPECT_EQ(of_engine(Engine::ClaudeCode).blocking.size(), 14u);
  EXPECT_EQ(of_engine(Engine::ClaudeCode).unfiltered.size(), 10u);
  EXPECT_EQ(of_engine(Engine::Codex).blocking.size(), 4u);
  EXPECT_EQ(of_engine(Engine::Codex).unfiltered.back(), "PostModelRequest");
}

TEST(EngineEvents, EffectiveEvent) {
  struct Row {
    Engine engine;
    Moment moment;
    std::optional<std::string_view> given;
    std::optional<std::string_view> effective;
  };
  // With no event given, the moment's own event is the answer: `AfterTool` gives `PostToolUse`. A
  // given event is returned unchanged if it belongs to the moment, as `PostToolUseFailure` does
  // for Claude Code, and otherwise the result is empty, as it is for Codex. `Other` has no event
  // of its own, so it yields only what was given. Case counts, so `userpromptsubmit` matches
  // nothing.
  const Row rows[] = {
      {Engine::ClaudeCode, Moment::AfterTool, "PostToolUseFailure", "PostToolUseFailure"},
      {Engine::ClaudeCode, Moment::AfterTool, std::nullopt, "PostToolUse"},
      {Engine::ClaudeCode, Moment::Other, std::nullopt, std::nullopt},
      {Engine::ClaudeCode, Moment::Other, "Setup", "Setup"},
      {Engine::ClaudeCode, Moment::BeforeTool, "PostToolUse", std::nullopt},
      {Engine::ClaudeCode, Moment::TurnEnd, "StopFailure", "StopFailure"},
      {Engine::ClaudeCode, Moment::Notify, std::nullopt, "Notification"},
      {Engine::ClaudeCode, Moment::Prompt, "userpromptsubmit", std::nullopt},
      {Engine::Codex, Moment::Notify, std::nullopt, std::nullopt},
      {Engine::Codex, Moment::AfterTool, "PostToolUseFailure", std::nullopt},
      {Engine::Codex, Moment::Other, "Interrupt", "Interrupt"},
      {Engine::ClaudeCode, Moment::Agent, std::nullopt, "SubagentStart"},
      {Engine::ClaudeCode, Moment::Agent, "SubagentStop", "SubagentStop"},
      {Engine::Codex, Moment::Agent, std::nullopt, "SubagentStart"},
      {Engine::Codex, Moment::Agent, "SubagentStop", "SubagentStop"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.engine, row.moment, row.given.value_or("(none)")));
    EXPECT_EQ(of_engine(row.engine).effective(row.moment, row.given), row.effective);
  }
  EXPECT_EQ(of_engine(Engine::Codex).fires(Moment::Notify), std::nullopt);
  EXPECT_EQ(of_engine(Engine::Codex).fires(Moment::Agent), "SubagentStart");
}

TEST(EngineEvents, CorvaneHasNoEntry) {
  auto found = of(Engine::Corvane);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), EventsError::Kind::NoEngine);
  EXPECT_EQ(found.error().message(), "the contract names no hook events for corvane");
  // This error is built by hand, since the built-in table reads without one and cannot produce it.
  EXPECT_EQ(EventsError::unreadable("oops at line 1").message(),
            "the contract's hook events do not read: oops at line 1");
}

TEST(EngineEvents, DocumentsAreReadStrictly) {
  const std::string fired = R"({"fires":"Stop","narrows":[]})";
  // Wraps the moments in an otherwise complete Codex entry, so a row fails only for what its
  // moments contain.
  auto doc = [&](std::string moments) {
    return R"({"codex":{"moments":)" + moments + R"(,"blocking":[],"unfiltered":[]}})";
  };
  // Strictness stops at members nobody asked for: `extra` is skipped. `X` comes back as the
  // effective event because `narrows` lists it.
  auto ok = read_table(doc(R"({"turn-end":{"fires":"Stop","narrows":["X"],"extra":1}})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at(Engine::Codex).effective(Moment::TurnEnd, "X"), "X");

  struct Row {
    std::string text;
    std::string message;
  };
  // A repeated key has to be an error, where a plain JSON parse would quietly keep one of the two.
  // The last row is cut-off text whose wording is left open: an empty string is found in any
  // message, so only the failure itself counts.
  const Row rows[] = {
      {doc(R"({"turn_end":)" + fired + "}"), "unknown variant `turn_end`"},
      {R"({"Codex":{"moments":{},"blocking":[],"unfiltered":[]}})", "unknown variant `Codex`"},
      {doc(R"({"turn-end":{"narrows":[]}})"), "missing field `fires`"},
      {R"({"codex":{"moments":{},"blocking":[]}})", "missing field `unfiltered`"},
      {doc(R"({"turn-end":)" + fired + R"(,"turn-end":)" + fired + "}"),
       "duplicate field `turn-end`"},
      {R"({"codex":)", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_table(row.text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(row.message), std::string::npos)
        << read.error().message();
  }
}

} // namespace
} // namespace corvane::engine::events
