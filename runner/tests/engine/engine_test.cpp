/*
 * Checks how engines and tool kinds turn into text and back, how an engine's tool names are sorted
 * into kinds, and which variable names `scrubbed` picks for an engine. The round trips walk the
 * library's own tables, so a new entry is covered as soon as it is added, while the literal counts
 * and messages have to be changed by hand. The sorting and scrubbing tests are tables of rows,
 * with near misses placed beside the names they resemble.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace corvane::engine {
namespace {

TEST(Engine, WordsRoundTripInDeclarationOrder) {
  for (std::size_t i = 0; i < all_engines.size(); ++i) {
    Engine e = all_engines[i];
    SCOPED_TRACE(std::string(to_word(e)));
    // The index must equal the enum's value, so the table has to list the engines in the order
    // they are declared.
    EXPECT_EQ(static_cast<std::size_t>(e), i);
    EXPECT_EQ(parse_engine(to_word(e)), e);
    // Going through text and back compares what a reader of the written JSON would get, not just
    // the value in memory.
    json::Value written = json::Value::parse(json::compact(json::write(e)));
    EXPECT_EQ(written, to_word(e));
    EXPECT_EQ(json::read<Engine>(written), e);
    // An object whose single key is the word and whose value is null is the second accepted form,
    // as in `{"codex":null}`.
    EXPECT_EQ(json::read<Engine>(json::Value{{std::string(to_word(e)), nullptr}}), e);
    EXPECT_EQ(fmt::format("{}", e), to_word(e));
  }
  EXPECT_LT(Engine::ClaudeCode, Engine::Codex);
  EXPECT_LT(Engine::Codex, Engine::Corvane);
  EXPECT_EQ(json::compact(json::write(Engine::Corvane)), "\"corvane\"");
}

TEST(Engine, UnknownEngineNamesTheTextAndTheThreeNames) {
  const std::string sentence =
      "unknown variant `Codex`, expected one of `claude-code`, `codex` or `corvane`";
  auto parsed = parse_engine("Codex");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), EngineError::Kind::UnknownEngine);
  EXPECT_EQ(parsed.error().text(), "Codex");
  EXPECT_EQ(parsed.error().message(), sentence);
  auto read = json::read<Engine>(json::Value("Codex"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), sentence);
  // None of these is an accepted form: an underscore for the hyphen, an empty word, a key with a
  // value other than null, two keys, no key, and a number.
  for (const char* text : {R"("claude_code")", R"("")", R"({"codex":1})",
                           R"({"codex":null,"corvane":null})", R"({})", "0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::read<Engine>(json::Value::parse(text)));
  }
}

TEST(ToolKind, WordsRoundTrip) {
  // A new kind changes this count and also the sentence expected at the end of this test.
  ASSERT_EQ(std::size(tool_kind_words), 7u);
  for (std::size_t i = 0; i < std::size(tool_kind_words); ++i) {
    auto [word, kind] = tool_kind_words[i];
    SCOPED_TRACE(std::string(word));
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(to_word(kind), word);
    EXPECT_EQ(parse_tool_kind(word), kind);
    EXPECT_EQ(json::read<ToolKind>(json::Value::parse(json::compact(json::write(kind)))), kind);
    EXPECT_EQ(json::read<ToolKind>(json::Value{{std::string(word), nullptr}}), kind);
  }
  // `Read` is a tool name and `read` is the kind's word. Only the second parses here, because case
  // counts.
  auto wrong = parse_tool_kind("Read");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unknown variant `Read`, expected one of `read`, `write`, "
                                     "`run`, `search`, `fetch`, `mcp` or `agent`");
}

TEST(ToolKind, FromEngineToolNames) {
  struct Row {
    Engine engine;
    std::string_view name;
    ToolKind kind;
  };
  const Row rows[] = {
      {Engine::ClaudeCode, "mcp__", ToolKind::Mcp},
      {Engine::Codex, "mcp__github__create_issue", ToolKind::Mcp},
      {Engine::ClaudeCode, "mcp_", ToolKind::Run},
      {Engine::ClaudeCode, "mcp", ToolKind::Run},
      {Engine::ClaudeCode, "MCP__x", ToolKind::Run},
      {Engine::Codex, "mcp_tool_call", ToolKind::Mcp},
      {Engine::ClaudeCode, "mcp_tool_call", ToolKind::Run},
      {Engine::Corvane, "mcp_tool_call", ToolKind::Run},
      {Engine::ClaudeCode, "apply_patch", ToolKind::Write},
      {Engine::Codex, "file_change", ToolKind::Write},
      {Engine::Codex, "Read", ToolKind::Read},
      {Engine::ClaudeCode, "read", ToolKind::Run},
      {Engine::ClaudeCode, "Write", ToolKind::Write},
      {Engine::ClaudeCode, "Edit", ToolKind::Write},
      {Engine::ClaudeCode, "MultiEdit", ToolKind::Write},
      {Engine::Corvane, "NotebookEdit", ToolKind::Write},
      {Engine::ClaudeCode, "Glob", ToolKind::Search},
      {Engine::ClaudeCode, "Grep", ToolKind::Search},
      {Engine::Codex, "LS", ToolKind::Search},
      {Engine::ClaudeCode, "glob", ToolKind::Run},
      {Engine::ClaudeCode, "WebFetch", ToolKind::Fetch},
      {Engine::ClaudeCode, "WebSearch", ToolKind::Fetch},
      {Engine::Codex, "web_search", ToolKind::Fetch},
      {Engine::ClaudeCode, "Task", ToolKind::Agent},
      {Engine::Codex, "Agent", ToolKind::Agent},
      {Engine::Codex, "shell", ToolKind::Run},
      {Engine::Codex, "exec_command", ToolKind::Run},
      {Engine::ClaudeCode, "Bash", ToolKind::Run},
      {Engine::ClaudeCode, "TodoWrite", ToolKind::Run},
      {Engine::ClaudeCode, "", ToolKind::Run},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.engine, row.name));
    EXPECT_EQ(tool_kind(row.engine, row.name), row.kind);
  }
}

TEST(Engine, ScrubbedVariables) {
  struct Row {
    std::string_view name;
    bool claude, codex, corvane;
  };
  // `CLAUDE_CONFIG_DIR` is spared only as an exact name: with one more letter,
  // `CLAUDE_CONFIG_DIRX` is scrubbed like other names starting with `CLAUDE_`. `CLAUDECODE` lacks
  // that underscore and is still scrubbed, while `CLAUDE` is not. Sharing the `CORVANE_` prefix is
  // not enough either, since `CORVANE_CLOUD` stays for all three engines.
  const Row rows[] = {
      {"CORVANE_HOME", true, true, true},
      {"CORVANE_CODEX", true, true, true},
      {"CORVANE_CLAUDE", true, true, true},
      {"CORVANE_SESSION", true, true, true},
      {"CORVANE_CLOUD", false, false, false},
      {"CORVANE_SANDBOX", false, false, false},
      {"CODEX_API_KEY", false, true, false},
      {"OPENAI_API_KEY", false, true, false},
      {"ANTHROPIC_API_KEY", true, false, false},
      {"CLAUDECODE", true, false, false},
      {"CLAUDE_CONFIG_DIR", false, false, false},
      {"CLAUDE_CONFIG_DIRX", true, false, false},
      {"CLAUDE_", true, false, false},
      {"CLAUDE_CODE_ENTRYPOINT", true, false, false},
      {"CLAUDE", false, false, false},
      {"claude_code", false, false, false},
      {"PATH", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scrubbed(Engine::ClaudeCode, row.name), row.claude);
    EXPECT_EQ(scrubbed(Engine::Codex, row.name), row.codex);
    EXPECT_EQ(scrubbed(Engine::Corvane, row.name), row.corvane);
  }
}

} // namespace
} // namespace corvane::engine
