#pragma once

// The coding-agent engines the runner knows and the kinds of tool call they make.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "text/words.hpp"

namespace corvane::engine {

// Declaration order is the sort order wherever engines key a sorted map.
enum class Engine : std::uint8_t {
  ClaudeCode, // "claude-code", the local program `claude`
  Codex,      // "codex", the local program `codex`
  Corvane,    // "corvane", the service's own cloud-side engine
};

inline constexpr std::array<Engine, 3> all_engines = {Engine::ClaudeCode, Engine::Codex,
                                                      Engine::Corvane};

// The text form: the JSON name, also the `--engine` word of hook command lines.
inline constexpr text::Word<Engine> engine_words[] = {
    {"claude-code", Engine::ClaudeCode},
    {"codex", Engine::Codex},
    {"corvane", Engine::Corvane},
};
constexpr text::Words<Engine> enum_words(Engine) noexcept {
  return {engine_words, text::UnitForm::Null};
}

enum class ToolKind : std::uint8_t {
  Read,   // reads files
  Write,  // writes or edits files
  Run,    // runs a command, and every tool not otherwise known
  Search, // lists or searches files
  Fetch,  // reaches the web
  Mcp,    // calls a tool of an MCP server
  Agent,  // starts a subagent
};

inline constexpr text::Word<ToolKind> tool_kind_words[] = {
    {"read", ToolKind::Read},     {"write", ToolKind::Write}, {"run", ToolKind::Run},
    {"search", ToolKind::Search}, {"fetch", ToolKind::Fetch}, {"mcp", ToolKind::Mcp},
    {"agent", ToolKind::Agent},
};
constexpr text::Words<ToolKind> enum_words(ToolKind) noexcept {
  return {tool_kind_words, text::UnitForm::Null};
}

using text::to_word;

// A word that names no engine or no tool kind.
class EngineError {
public:
  enum class Kind {
    UnknownEngine,   // carries the text
    UnknownToolKind, // carries the text
  };

  EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The given text, unchanged.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // "unknown variant `Codex`, expected one of `claude-code`, `codex` or `corvane`"
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string text_;
};

// Exact, case-sensitive: "claude-code", "codex" or "corvane".
[[nodiscard]] std::expected<Engine, EngineError> parse_engine(std::string_view text);
// Exact, case-sensitive: one of the seven kind names.
[[nodiscard]] std::expected<ToolKind, EngineError> parse_tool_kind(std::string_view text);

// The kind of an engine's tool call, from the tool name as the engine reports it. Pure and
// total: every name it does not know is a run call.
[[nodiscard]] ToolKind tool_kind(Engine engine, std::string_view tool_name) noexcept;

// True when the environment variable must not reach the engine.
[[nodiscard]] bool scrubbed(Engine engine, std::string_view variable) noexcept;

} // namespace corvane::engine
