#pragma once

// The coding-agent engines the runner knows and the kinds of tool call they make.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/word.hpp"
#include "json/json.hpp"

namespace corvane::engine {

// Declaration order is the sort order wherever engines key a sorted map.
enum class Engine : std::uint8_t {
  ClaudeCode, // "claude-code", the local program `claude`
  Codex,      // "codex", the local program `codex`
  Corvane,    // "corvane", the service's own cloud-side engine
};

inline constexpr std::array<Engine, 3> all_engines = {Engine::ClaudeCode, Engine::Codex,
                                                      Engine::Corvane};

inline constexpr std::pair<std::string_view, Engine> engine_words[] = {
    {"claude-code", Engine::ClaudeCode},
    {"codex", Engine::Codex},
    {"corvane", Engine::Corvane},
};

enum class ToolKind : std::uint8_t {
  Read,   // reads files
  Write,  // writes or edits files
  Run,    // runs a command, and every tool not otherwise known
  Search, // lists or searches files
  Fetch,  // reaches the web
  Mcp,    // calls a tool of an MCP server
  Agent,  // starts a subagent
};

inline constexpr std::pair<std::string_view, ToolKind> tool_kind_words[] = {
    {"read", ToolKind::Read},     {"write", ToolKind::Write}, {"run", ToolKind::Run},
    {"search", ToolKind::Search}, {"fetch", ToolKind::Fetch}, {"mcp", ToolKind::Mcp},
    {"agent", ToolKind::Agent},
};

// The text form: the JSON name, also the `--engine` word of hook command lines.
[[nodiscard]] constexpr std::string_view to_word(Engine engine) noexcept {
  return word_of(engine, engine_words);
}
[[nodiscard]] constexpr std::string_view to_word(ToolKind kind) noexcept {
  return word_of(kind, tool_kind_words);
}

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

// JSON: a name, or an object with exactly one member of that name whose value is null.
[[nodiscard]] json::Result<Engine> engine_from_json(const json::Value& v);
[[nodiscard]] json::Result<ToolKind> tool_kind_from_json(const json::Value& v);

// The kind of an engine's tool call, from the tool name as the engine reports it. Pure and
// total: every name it does not know is a run call.
[[nodiscard]] ToolKind tool_kind(Engine engine, std::string_view tool_name) noexcept;

// True when the environment variable must not reach the engine.
[[nodiscard]] bool scrubbed(Engine engine, std::string_view variable) noexcept;

// Lets nlohmann write both enumerations as their names (`json::Writer::field` and friends).
inline void to_json(json::Value& j, Engine e) {
  j = std::string(to_word(e));
}
inline void to_json(json::Ordered& j, Engine e) {
  j = std::string(to_word(e));
}
inline void to_json(json::Value& j, ToolKind k) {
  j = std::string(to_word(k));
}
inline void to_json(json::Ordered& j, ToolKind k) {
  j = std::string(to_word(k));
}

} // namespace corvane::engine

// `json::read<Engine>` and so `Fields::required<Engine>`, `read<std::vector<ToolKind>>`, …
template <>
[[nodiscard]] inline corvane::json::Result<corvane::engine::Engine>
corvane::json::read<corvane::engine::Engine>(const corvane::json::Value& v) {
  return corvane::engine::engine_from_json(v);
}
template <>
[[nodiscard]] inline corvane::json::Result<corvane::engine::ToolKind>
corvane::json::read<corvane::engine::ToolKind>(const corvane::json::Value& v) {
  return corvane::engine::tool_kind_from_json(v);
}

template <> struct fmt::formatter<corvane::engine::Engine> : fmt::formatter<std::string_view> {
  auto format(corvane::engine::Engine e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::engine::to_word(e), ctx);
  }
};
template <> struct fmt::formatter<corvane::engine::ToolKind> : fmt::formatter<std::string_view> {
  auto format(corvane::engine::ToolKind k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::engine::to_word(k), ctx);
  }
};
