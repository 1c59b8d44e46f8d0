/*
 * Checks the matrix that says, for each concept and engine, whether the engine has it natively,
 * gets it through Corvane or lacks it. The first two tests read the built-in tables, by totals, by
 * chosen rows and by name. The other two feed small JSON texts to the cell reader and to
 * read_matrix, to fix what is accepted, what is refused and how several documents combine.
 */
#include "engine/capabilities.hpp"

#include <gtest/gtest.h>

namespace corvane::engine::capabilities {
namespace {

// A missing cell has already failed the test at the EXPECT; the Disabled returned then merely lets
// the count go on.
State state_of(Concept c, Engine e) {
  auto cell = of(c, e);
  EXPECT_TRUE(cell) << cell.error().message();
  return cell ? (*cell)->state() : State::Disabled;
}

TEST(Capabilities, CellsHoldTheirStates) {
  // Totals per engine: native, through-corvane, disabled.
  const std::pair<Engine, std::array<int, 3>> totals[] = {
      {Engine::ClaudeCode, {27, 17, 26}},
      {Engine::Codex, {21, 16, 33}},
      {Engine::Corvane, {61, 0, 9}},
  };
  // Each row of totals adds up to this number, for example 27 + 17 + 26 = 70 for Claude Code, so a
  // new concept changes one total for every engine.
  ASSERT_EQ(concept_count, 70u);
  for (const auto& [engine, expected] : totals) {
    SCOPED_TRACE(fmt::format("{}", engine));
    std::array<int, 3> counted{};
    // The state's number is the index, so the enum must keep the order native, through-corvane,
    // disabled.
    for (const auto& [word, c] : concept_words)
      ++counted[static_cast<std::size_t>(state_of(c, engine))];
    EXPECT_EQ(counted, expected);
  }

  struct Row {
    std::string_view concept_name;
    State claude, codex, corvane;
  };
  const Row rows[] = {
      {"memory.remember", State::ThroughCorvane, State::ThroughCorvane, State::Native},
      {"memory.recall", State::ThroughCorvane, State::ThroughCorvane, State::Native},
      {"knowledge.search", State::ThroughCorvane, State::ThroughCorvane, State::Native},
      {"extension.call", State::ThroughCorvane, State::ThroughCorvane, State::Native},
      {"memory.sync", State::ThroughCorvane, State::ThroughCorvane, State::Disabled},
      {"mcp.machine", State::ThroughCorvane, State::ThroughCorvane, State::Disabled},
      {"skill.named", State::Native, State::Disabled, State::Native},
      {"skill.invoke", State::Native, State::Native, State::Native},
      {"skill.files", State::Native, State::Disabled, State::Disabled},
      {"hook.notify", State::Disabled, State::Disabled, State::Native},
      {"hook.permission", State::Disabled, State::Disabled, State::Native},
      {"hook.other", State::Native, State::Native, State::Disabled},
      {"law.web", State::ThroughCorvane, State::Disabled, State::Native},
      {"permission.unattended", State::ThroughCorvane, State::ThroughCorvane, State::Native},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.concept_name);
    auto c = json::read<Concept>(json::Value(std::string(row.concept_name)));
    ASSERT_TRUE(c);
    EXPECT_EQ(state_of(*c, Engine::ClaudeCode), row.claude);
    EXPECT_EQ(state_of(*c, Engine::Codex), row.codex);
    EXPECT_EQ(state_of(*c, Engine::Corvane), row.corvane);
  }
}

TEST(Capabilities, ConceptNamesRoundTrip) {
  for (std::size_t i = 0; i < concept_count; ++i) {
    auto [word, c] = concept_words[i];
    SCOPED_TRACE(std::string(word));
    // A concept's number is its place in concept_words, so a word inserted in one list but not the
    // other fails from there on.
    EXPECT_EQ(static_cast<std::size_t>(c), i);
    EXPECT_EQ(to_word(c), word);
    EXPECT_EQ(json::read<Concept>(json::Value(std::string(word))), c);
  }
  EXPECT_EQ(to_word(Concept::AgentMaxTurns), "agent.max-turns");
  // A group name without its second part is no concept, and case counts.
  EXPECT_FALSE(json::read<Concept>(json::Value("memory")));
  EXPECT_FALSE(json::read<Concept>(json::Value("Memory.Recall")));
}

TEST(Capabilities, CellsReadTaggedByState) {
  auto cell = [](const char* text) { return Cell::from_json(json::Value::parse(text)); };
  // The extra key x is ignored, and a cell without since is still whole.
  auto native = cell(R"({"how":"h","proof":"p#t","state":"native","x":1})");
  ASSERT_TRUE(native) << native.error().message();
  EXPECT_EQ(native->state(), State::Native);
  EXPECT_EQ(std::get<Native>(native->value).since, std::nullopt);
  auto through = cell(R"({"state":"through-corvane","how":"h","proof":"p","since":"1.0"})");
  ASSERT_TRUE(through);
  EXPECT_EQ(std::get<ThroughCorvane>(through->value).since, "1.0");
  EXPECT_EQ(cell(R"({"state":"disabled","reason":"r"})")->state(), State::Disabled);

  // In turn: no proof, no reason, no state, and a state in the wrong case.
  for (const char* text :
       {R"({"state":"native","how":"h"})", R"({"state":"disabled"})", R"({"how":"h","proof":"p"})",
        R"({"state":"Native","how":"h","proof":"p"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(cell(text));
  }
  // The repeated key is refused by the parser, before any cell is read.
  EXPECT_FALSE(json::parse(R"({"state":"disabled","reason":"a","reason":"b"})"));
}

TEST(Capabilities, LaterDocumentsReplaceWholeRows) {
  const char* first = R"({"image.input":{"codex":{"state":"native","how":"h","proof":"p"},
                          "corvane":{"state":"native","how":"h","proof":"p"}},
                          "job.run":{"codex":{"state":"disabled","reason":"r"}}})";
  const char* second = R"({"image.input":{"claude-code":{"state":"disabled","reason":"r"}}})";
  // The second document's image.input row replaces the first's, so its codex and corvane cells
  // vanish and one cell is left. job.run, named in the first alone, survives, which makes two
  // rows.
  auto merged = read_matrix({first, second});
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->size(), 2u);
  const auto& row = merged->at(Concept::ImageInput);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.at(Engine::ClaudeCode).state(), State::Disabled);

  // One unknown engine fails the whole read, though the documents around it are good.
  auto broken = read_matrix({first, R"({"image.input":{"gemini":{}}})", second});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("`gemini`"), std::string::npos);
  auto syntax = read_matrix({"{\n  \"image.input\": [,]\n}"});
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("line 2"), std::string::npos) << syntax.error().message();
}

} // namespace
} // namespace corvane::engine::capabilities
