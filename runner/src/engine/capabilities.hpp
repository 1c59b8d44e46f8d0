#pragma once

// The capability matrix: for each concept and engine, whether the engine carries the concept
// natively, only through the runner (its gateway, hooks or sync on the machine), or not at all.
// Built into the program, parsed on first use and shared read-only afterwards. Callers read
// only a cell's state, and take any error as "not available".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::engine::capabilities {

enum class Concept : std::uint8_t {
  SkillModel,
  SkillNamed,
  SkillAlways,
  SkillFiles,
  SkillInvoke,
  SkillWorkspace,
  AgentDefine,
  AgentModel,
  AgentEffort,
  AgentTools,
  AgentMaxTurns,
  AgentBackground,
  AgentSkills,
  AgentWorkspace,
  AgentPermissionMode,
  McpCloud,
  McpMachine,
  McpTrust,
  McpTrustDefinition,
  McpSecretEnv,
  McpWorkspace,
  MemoryInject,
  MemorySync,
  MemoryRecall,
  MemoryRemember,
  MemoryCapture,
  KnowledgeSearch,
  ExtensionCall,
  ExtensionDiscover,
  ImageInput,
  JobRun,
  JobReport,
  WorktreeList,
  WorktreeAgent,
  ModelCatalog,
  SessionStart,
  SessionInstructions,
  SessionUsage,
  SessionResume,
  SessionFork,
  SessionBackground,
  SessionCacheWarm,
  LawBlock,
  LawPermission,
  LawPrompt,
  LawJudged,
  LawAsk,
  LawWarn,
  LawLog,
  LawCode,
  LawWeb,
  HookSessionStart,
  HookPrompt,
  HookBeforeTool,
  HookAfterTool,
  HookPermission,
  HookTurnEnd,
  HookAgent,
  HookCompact,
  HookSessionEnd,
  HookNotify,
  HookOther,
  HookAsk,
  HookRewrite,
  HookMcpAction,
  HookTrust,
  AskRoundTrip,
  PermissionAsk,
  PermissionAcceptEdits,
  PermissionUnattended,
};

inline constexpr text::Word<Concept> concept_words[] = {
    {"skill.model", Concept::SkillModel},
    {"skill.named", Concept::SkillNamed},
    {"skill.always", Concept::SkillAlways},
    {"skill.files", Concept::SkillFiles},
    {"skill.invoke", Concept::SkillInvoke},
    {"skill.workspace", Concept::SkillWorkspace},
    {"agent.define", Concept::AgentDefine},
    {"agent.model", Concept::AgentModel},
    {"agent.effort", Concept::AgentEffort},
    {"agent.tools", Concept::AgentTools},
    {"agent.max-turns", Concept::AgentMaxTurns},
    {"agent.background", Concept::AgentBackground},
    {"agent.skills", Concept::AgentSkills},
    {"agent.workspace", Concept::AgentWorkspace},
    {"agent.permission-mode", Concept::AgentPermissionMode},
    {"mcp.cloud", Concept::McpCloud},
    {"mcp.machine", Concept::McpMachine},
    {"mcp.trust", Concept::McpTrust},
    {"mcp.trust-definition", Concept::McpTrustDefinition},
    {"mcp.secret-env", Concept::McpSecretEnv},
    {"mcp.workspace", Concept::McpWorkspace},
    {"memory.inject", Concept::MemoryInject},
    {"memory.sync", Concept::MemorySync},
    {"memory.recall", Concept::MemoryRecall},
    {"memory.remember", Concept::MemoryRemember},
    {"memory.capture", Concept::MemoryCapture},
    {"knowledge.search", Concept::KnowledgeSearch},
    {"extension.call", Concept::ExtensionCall},
    {"extension.discover", Concept::ExtensionDiscover},
    {"image.input", Concept::ImageInput},
    {"job.run", Concept::JobRun},
    {"job.report", Concept::JobReport},
    {"worktree.list", Concept::WorktreeList},
    {"worktree.agent", Concept::WorktreeAgent},
    {"model.catalog", Concept::ModelCatalog},
    {"session.start", Concept::SessionStart},
    {"session.instructions", Concept::SessionInstructions},
    {"session.usage", Concept::SessionUsage},
    {"session.resume", Concept::SessionResume},
    {"session.fork", Concept::SessionFork},
    {"session.background", Concept::SessionBackground},
    {"session.cache-warm", Concept::SessionCacheWarm},
    {"law.block", Concept::LawBlock},
    {"law.permission", Concept::LawPermission},
    {"law.prompt", Concept::LawPrompt},
    {"law.judged", Concept::LawJudged},
    {"law.ask", Concept::LawAsk},
    {"law.warn", Concept::LawWarn},
    {"law.log", Concept::LawLog},
    {"law.code", Concept::LawCode},
    {"law.web", Concept::LawWeb},
    {"hook.session-start", Concept::HookSessionStart},
    {"hook.prompt", Concept::HookPrompt},
    {"hook.before-tool", Concept::HookBeforeTool},
    {"hook.after-tool", Concept::HookAfterTool},
    {"hook.permission", Concept::HookPermission},
    {"hook.turn-end", Concept::HookTurnEnd},
    {"hook.agent", Concept::HookAgent},
    {"hook.compact", Concept::HookCompact},
    {"hook.session-end", Concept::HookSessionEnd},
    {"hook.notify", Concept::HookNotify},
    {"hook.other", Concept::HookOther},
    {"hook.ask", Concept::HookAsk},
    {"hook.rewrite", Concept::HookRewrite},
    {"hook.mcp-action", Concept::HookMcpAction},
    {"hook.trust", Concept::HookTrust},
    {"ask.round-trip", Concept::AskRoundTrip},
    {"permission.ask", Concept::PermissionAsk},
    {"permission.accept-edits", Concept::PermissionAcceptEdits},
    {"permission.unattended", Concept::PermissionUnattended},
};
constexpr text::Words<Concept> enum_words(Concept) noexcept {
  return {concept_words};
}

inline constexpr std::size_t concept_count = std::size(concept_words);

// The dotted name, such as "memory.recall"; JSON takes exactly a dotted name.
using text::to_word;

enum class State : std::uint8_t { Native, ThroughCorvane, Disabled };

inline constexpr text::Word<State> state_words[] = {
    {"native", State::Native},
    {"through-corvane", State::ThroughCorvane},
    {"disabled", State::Disabled},
};
constexpr text::Words<State> enum_words(State) noexcept {
  return {state_words};
}

struct Native {
  std::string how;
  std::string proof; // a source path and a test name joined by "#"
  std::optional<std::string> since;
};

struct ThroughCorvane {
  std::string how;
  std::string proof;
  std::optional<std::string> since;
};

struct Disabled {
  std::string reason;
};

// One cell, tagged by "state" wherever that member stands in the object.
struct Cell {
  std::variant<Native, ThroughCorvane, Disabled> value;

  [[nodiscard]] State state() const noexcept { return static_cast<State>(value.index()); }

  static json::Result<Cell> from_json(const json::Value& v);
};

using Matrix = std::map<Concept, std::map<Engine, Cell>>;

class CapabilityError {
public:
  enum class Kind {
    Unreadable, // carries the reader's message
    Missing,    // carries the concept and the engine
  };

  static CapabilityError unreadable(std::string message) {
    return CapabilityError(Kind::Unreadable, std::move(message), {}, {});
  }
  static CapabilityError missing(Concept c, Engine e) {
    return CapabilityError(Kind::Missing, {}, c, e);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& reader_message() const noexcept { return message_; }
  [[nodiscard]] Concept capability() const noexcept { return capability_; }
  [[nodiscard]] Engine engine() const noexcept { return engine_; }
  [[nodiscard]] std::string message() const;

private:
  CapabilityError(Kind kind, std::string message, Concept c, Engine e)
      : kind_(kind), message_(std::move(message)), capability_(c), engine_(e) {}

  Kind kind_;
  std::string message_;
  Concept capability_;
  Engine engine_;
};

// Reads documents of the matrix's form in order, a later row replacing an earlier one of the
// same concept; the first document that does not read fails the whole load.
[[nodiscard]] json::Result<Matrix> read_matrix(std::initializer_list<std::string_view> documents);

// The engine's cell of the concept, from the built-in matrix parsed on the first call. A load
// failure is kept and never retried.
[[nodiscard]] std::expected<const Cell*, CapabilityError> of(Concept c, Engine e);

} // namespace corvane::engine::capabilities
