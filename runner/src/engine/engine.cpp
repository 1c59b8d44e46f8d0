/*
 * Turns words into engines and tool kinds, sorts the tool names engines report into kinds, and
 * names the environment variables withheld from an engine. A rejected word travels in an
 * `EngineError`, which builds its readable message only when asked. No function here keeps state,
 * so a result depends on the arguments alone.
 */
#include "engine/engine.hpp"

#include "json/json.hpp"

namespace corvane::engine {

std::string EngineError::message() const {
  switch (kind_) {
  case Kind::UnknownEngine:
    return json::JsonError::variant(text_, text::all_words<Engine>()).message();
  case Kind::UnknownToolKind:
    return json::JsonError::variant(text_, text::all_words<ToolKind>()).message();
  }
  // Each kind returns above, so this is reached only by a value outside the enumeration.
  return {};
}

std::expected<Engine, EngineError> parse_engine(std::string_view text) {
  if (const auto e = corvane::text::from_word<Engine>(text))
    return *e;
  return std::unexpected(EngineError(EngineError::Kind::UnknownEngine, std::string(text)));
}

std::expected<ToolKind, EngineError> parse_tool_kind(std::string_view text) {
  if (const auto k = corvane::text::from_word<ToolKind>(text))
    return *k;
  return std::unexpected(EngineError(EngineError::Kind::UnknownToolKind, std::string(text)));
}

ToolKind tool_kind(Engine engine, std::string_view name) noexcept {
  // Tested before the length, because such a name can have any length: "mcp__fs__read" has 13
  // characters and would otherwise enter case 13, match nothing and end as a run call.
  if (name.starts_with("mcp__"))
    return ToolKind::Mcp;
  // Branching on the length first settles most names with one comparison of sizes.
  switch (name.size()) {
  // A name matches only under the case of its exact length, so a new name has to go under its own
  // character count.
  case 2:
    if (name == "LS")
      return ToolKind::Search;
    break;
  case 4:
    if (name == "Read")
      return ToolKind::Read;
    if (name == "Edit")
      return ToolKind::Write;
    if (name == "Grep" || name == "Glob")
      return ToolKind::Search;
    if (name == "Task")
      return ToolKind::Agent;
    break;
  case 5:
    if (name == "Write")
      return ToolKind::Write;
    if (name == "Agent")
      return ToolKind::Agent;
    break;
  case 8:
    if (name == "WebFetch")
      return ToolKind::Fetch;
    break;
  case 9:
    if (name == "MultiEdit")
      return ToolKind::Write;
    if (name == "WebSearch")
      return ToolKind::Fetch;
    break;
  case 10:
    if (name == "web_search")
      return ToolKind::Fetch;
    break;
  case 11:
    if (name == "apply_patch" || name == "file_change")
      return ToolKind::Write;
    break;
  case 12:
    if (name == "NotebookEdit")
      return ToolKind::Write;
    break;
  case 13:
    // The one place where the engine matters: the same name from Claude Code ends as a run call.
    if (name == "mcp_tool_call" && engine == Engine::Codex)
      return ToolKind::Mcp;
    break;
  default:
    break;
  }
  // Codex's shell tools ("shell", "local_shell", "exec_command", "command_execution") are run
  // calls, the same as every unknown name.
  return ToolKind::Run;
}

bool scrubbed(Engine engine, std::string_view name) noexcept {
  // These four are withheld from every engine, so they are tested before the engine is looked at.
  if (name == "CORVANE_HOME" || name == "CORVANE_CODEX" || name == "CORVANE_CLAUDE" ||
      name == "CORVANE_SESSION")
    return true;
  switch (engine) {
  case Engine::Codex:
    return name == "CODEX_API_KEY" || name == "OPENAI_API_KEY";
  case Engine::ClaudeCode:
    // "CLAUDECODE" needs its own comparison, since it lacks the underscore that the prefix test
    // below asks for.
    if (name == "CLAUDECODE" || name == "ANTHROPIC_API_KEY")
      return true;
    // The engine's own settings travel as CLAUDE_ variables; only the folder it keeps its
    // configuration in is the user's to choose.
    return name.starts_with("CLAUDE_") && name != "CLAUDE_CONFIG_DIR";
  case Engine::Corvane:
    return false;
  }
  return false;
}

} // namespace corvane::engine
