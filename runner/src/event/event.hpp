#pragma once

// Session events: the unit in which the runner tells the cloud what happens in an engine
// session. Every producer (the stream readers, the hook mirror, the daemon) builds them here,
// so their JSON is the same everywhere: members in the order declared below, an absent
// optional left out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::event {

using engine::Engine;
using engine::ToolKind;
using moment::Moment;

// Each enumeration is written as its word (text/words.hpp).
enum class Kind : std::uint8_t {
  Prompt,
  Reply,
  Tool,
  ToolResult,
  Ask,
  AskAnswer,
  Law,
  Status,
  Usage,
  Extension,
  Note,
  Checkpoint,
  Hook,
};
inline constexpr text::Word<Kind> kind_words[] = {
    {"prompt", Kind::Prompt}, {"reply", Kind::Reply},
    {"tool", Kind::Tool},     {"tool-result", Kind::ToolResult},
    {"ask", Kind::Ask},       {"ask-answer", Kind::AskAnswer},
    {"law", Kind::Law},       {"status", Kind::Status},
    {"usage", Kind::Usage},   {"extension", Kind::Extension},
    {"note", Kind::Note},     {"checkpoint", Kind::Checkpoint},
    {"hook", Kind::Hook},
};
constexpr text::Words<Kind> enum_words(Kind) noexcept {
  return {kind_words};
}

enum class Source : std::uint8_t {
  Stream,  // an engine's output stream
  Hook,    // an engine hook call
  Gateway, // the MCP gateway
  Cloud,
};
inline constexpr text::Word<Source> source_words[] = {
    {"stream", Source::Stream},
    {"hook", Source::Hook},
    {"gateway", Source::Gateway},
    {"cloud", Source::Cloud},
};
constexpr text::Words<Source> enum_words(Source) noexcept {
  return {source_words};
}

enum class Status : std::uint8_t { Running, Done, Failed, Stopped };
inline constexpr text::Word<Status> status_words[] = {
    {"running", Status::Running},
    {"done", Status::Done},
    {"failed", Status::Failed},
    {"stopped", Status::Stopped},
};
constexpr text::Words<Status> enum_words(Status) noexcept {
  return {status_words};
}

enum class LawDecision : std::uint8_t { Block, Ask, Allow };
inline constexpr text::Word<LawDecision> law_decision_words[] = {
    {"block", LawDecision::Block},
    {"ask", LawDecision::Ask},
    {"allow", LawDecision::Allow},
};
constexpr text::Words<LawDecision> enum_words(LawDecision) noexcept {
  return {law_decision_words};
}

enum class HookVerdict : std::uint8_t { None, Allow, Deny, Ask, AddContext, End, KeepGoing };
inline constexpr text::Word<HookVerdict> hook_verdict_words[] = {
    {"none", HookVerdict::None},
    {"allow", HookVerdict::Allow},
    {"deny", HookVerdict::Deny},
    {"ask", HookVerdict::Ask},
    {"add_context", HookVerdict::AddContext},
    {"end", HookVerdict::End},
    {"keep_going", HookVerdict::KeepGoing},
};
constexpr text::Words<HookVerdict> enum_words(HookVerdict) noexcept {
  return {hook_verdict_words};
}

enum class HookOutcome : std::uint8_t { Answered, Failed, TimedOut };
inline constexpr text::Word<HookOutcome> hook_outcome_words[] = {
    {"answered", HookOutcome::Answered},
    {"failed", HookOutcome::Failed},
    {"timed_out", HookOutcome::TimedOut},
};
constexpr text::Words<HookOutcome> enum_words(HookOutcome) noexcept {
  return {hook_outcome_words};
}

enum class Change : std::uint8_t { Added, Modified, Removed };
inline constexpr text::Word<Change> change_words[] = {
    {"added", Change::Added},
    {"modified", Change::Modified},
    {"removed", Change::Removed},
};
constexpr text::Words<Change> enum_words(Change) noexcept {
  return {change_words};
}

enum class Restore : std::uint8_t { Code, Conversation, Both, Summarise };
inline constexpr text::Word<Restore> restore_words[] = {
    {"code", Restore::Code},
    {"conversation", Restore::Conversation},
    {"both", Restore::Both},
    {"summarise", Restore::Summarise},
};
constexpr text::Words<Restore> enum_words(Restore) noexcept {
  return {restore_words};
}

enum class DeltaKind : std::uint8_t { ReplyDelta, ThinkingDelta };
inline constexpr text::Word<DeltaKind> delta_kind_words[] = {
    {"reply-delta", DeltaKind::ReplyDelta},
    {"thinking-delta", DeltaKind::ThinkingDelta},
};
constexpr text::Words<DeltaKind> enum_words(DeltaKind) noexcept {
  return {delta_kind_words};
}

using text::to_word;

// One tool call as an engine made it.
struct ToolAct {
  std::string name; // in the engine's own spelling
  ToolKind kind;
  json::Value input;
  std::optional<std::string> output;

  // The kind follows from the engine and the name.
  [[nodiscard]] static ToolAct make(Engine engine, std::string_view name, json::Value input,
                                    std::optional<std::string> output);
  [[nodiscard]] json::Ordered to_json() const;
};

// A law's ruling on a call.
struct LawAct {
  std::string id;
  LawDecision decision;

  [[nodiscard]] json::Ordered to_json() const;
};

// One run of a harness hook gate.
struct HookAct {
  std::string id;
  std::string name;
  Moment moment;
  std::string handler;
  HookVerdict decision;
  HookOutcome outcome;
  std::uint64_t ms = 0;
  std::optional<std::string> subject;

  [[nodiscard]] json::Ordered to_json() const;
};

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;

  [[nodiscard]] json::Ordered to_json() const;
};

// A subagent inside an engine session.
struct Agent {
  std::string id;    // the engine's id of the subagent
  std::string name;  // its type
  std::string label; // the text shown for it

  bool operator==(const Agent&) const = default;
  [[nodiscard]] json::Ordered to_json() const;
};

struct Changed {
  std::string path;
  Change change;

  bool operator==(const Changed&) const = default;
  static json::Result<Changed> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

struct Restored {
  std::uint64_t written = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> kept;

  [[nodiscard]] json::Ordered to_json() const;
};

struct Rewound {
  Restore restore;
  std::optional<Restored> files;
  std::optional<std::string> prompt;

  [[nodiscard]] json::Ordered to_json() const;
};

// What a turn's checkpoint recorded or what a rewind did.
struct CheckpointAct {
  std::uint64_t turn = 0;
  std::vector<Changed> changes;     // left out when empty
  std::vector<std::string> skipped; // left out when empty
  std::optional<std::uint64_t> omitted;
  std::optional<std::string> refused;
  std::optional<Rewound> rewound;

  // A copy keeping at most `budget` list entries in all (changes first, then skipped paths,
  // then the rewound files' kept paths); what was cut is added to "omitted".
  [[nodiscard]] CheckpointAct keeping(std::size_t budget) const;
  [[nodiscard]] json::Ordered to_json() const;
};

struct Event {
  Kind kind;
  std::string at; // timestamp of when the event was made
  Engine engine;
  Source source;
  std::optional<std::string> text;
  std::optional<ToolAct> tool;
  std::optional<LawAct> law;
  std::optional<Usage> usage;
  std::optional<Status> status;
  std::optional<Agent> agent;
  std::optional<json::Value> loaded; // a present null is written as null
  std::optional<CheckpointAct> checkpoint;
  std::optional<HookAct> hook;

  // Stamped now, every optional member absent.
  [[nodiscard]] static Event make(Kind kind, Engine engine, Source source);
  // A status event, stamped now.
  [[nodiscard]] static Event status_event(Engine engine, Source source, Status status);

  [[nodiscard]] Event with_text(std::string value) &&;
  [[nodiscard]] Event with_tool(ToolAct value) &&;
  [[nodiscard]] Event with_agent(Agent value) &&;
  [[nodiscard]] Event with_checkpoint(CheckpointAct value) &&;

  [[nodiscard]] json::Ordered to_json() const;
};

// Live text the mirror streams while a turn runs.
struct Delta {
  DeltaKind kind;
  std::string at;
  Engine engine;
  std::optional<Agent> agent;
  std::string text;

  // Stamped now.
  [[nodiscard]] static Delta make(DeltaKind kind, Engine engine, std::optional<Agent> agent,
                                  std::string text);
  [[nodiscard]] json::Ordered to_json() const;
};

// The readable text of an engine content value: strings as they are, lists of text parts line
// by line, command results as stdout then stderr, "content" chains followed down, anything
// else as compact JSON.
[[nodiscard]] std::string content_text(const json::Value& value);

// The member `key` of an object when it is a non-empty string; otherwise none.
[[nodiscard]] std::optional<std::string> present_text(const json::Value& value,
                                                      std::string_view key);

// The member `key` of an object when it is a string, empty or not; otherwise the empty text.
[[nodiscard]] std::string text_of(const json::Value& value, std::string_view key);

} // namespace corvane::event
