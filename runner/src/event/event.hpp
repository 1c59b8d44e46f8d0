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
#include "engine/word.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::event {

using engine::Engine;
using engine::ToolKind;
using moment::Moment;

// Each enumeration is written as its word; `to_word` and the JSON writing come with the table.
#define CORVANE_EVENT_WORDS(Type, table)                                                           \
  [[nodiscard]] constexpr std::string_view to_word(Type value) noexcept {                          \
    return engine::word_of(value, table);                                                          \
  }                                                                                                \
  inline void to_json(json::Value& j, Type value) {                                                \
    j = std::string(to_word(value));                                                               \
  }                                                                                                \
  inline void to_json(json::Ordered& j, Type value) {                                              \
    j = std::string(to_word(value));                                                               \
  }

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
inline constexpr std::pair<std::string_view, Kind> kind_words[] = {
    {"prompt", Kind::Prompt}, {"reply", Kind::Reply},
    {"tool", Kind::Tool},     {"tool-result", Kind::ToolResult},
    {"ask", Kind::Ask},       {"ask-answer", Kind::AskAnswer},
    {"law", Kind::Law},       {"status", Kind::Status},
    {"usage", Kind::Usage},   {"extension", Kind::Extension},
    {"note", Kind::Note},     {"checkpoint", Kind::Checkpoint},
    {"hook", Kind::Hook},
};
CORVANE_EVENT_WORDS(Kind, kind_words)

enum class Source : std::uint8_t {
  Stream,  // an engine's output stream
  Hook,    // an engine hook call
  Gateway, // the MCP gateway
  Cloud,
};
inline constexpr std::pair<std::string_view, Source> source_words[] = {
    {"stream", Source::Stream},
    {"hook", Source::Hook},
    {"gateway", Source::Gateway},
    {"cloud", Source::Cloud},
};
CORVANE_EVENT_WORDS(Source, source_words)

enum class Status : std::uint8_t { Running, Done, Failed, Stopped };
inline constexpr std::pair<std::string_view, Status> status_words[] = {
    {"running", Status::Running},
    {"done", Status::Done},
    {"failed", Status::Failed},
    {"stopped", Status::Stopped},
};
CORVANE_EVENT_WORDS(Status, status_words)

enum class LawDecision : std::uint8_t { Block, Ask, Allow };
inline constexpr std::pair<std::string_view, LawDecision> law_decision_words[] = {
    {"block", LawDecision::Block},
    {"ask", LawDecision::Ask},
    {"allow", LawDecision::Allow},
};
CORVANE_EVENT_WORDS(LawDecision, law_decision_words)

enum class HookVerdict : std::uint8_t { None, Allow, Deny, Ask, AddContext, End, KeepGoing };
inline constexpr std::pair<std::string_view, HookVerdict> hook_verdict_words[] = {
    {"none", HookVerdict::None},
    {"allow", HookVerdict::Allow},
    {"deny", HookVerdict::Deny},
    {"ask", HookVerdict::Ask},
    {"add_context", HookVerdict::AddContext},
    {"end", HookVerdict::End},
    {"keep_going", HookVerdict::KeepGoing},
};
CORVANE_EVENT_WORDS(HookVerdict, hook_verdict_words)

enum class HookOutcome : std::uint8_t { Answered, Failed, TimedOut };
inline constexpr std::pair<std::string_view, HookOutcome> hook_outcome_words[] = {
    {"answered", HookOutcome::Answered},
    {"failed", HookOutcome::Failed},
    {"timed_out", HookOutcome::TimedOut},
};
CORVANE_EVENT_WORDS(HookOutcome, hook_outcome_words)

enum class Change : std::uint8_t { Added, Modified, Removed };
inline constexpr std::pair<std::string_view, Change> change_words[] = {
    {"added", Change::Added},
    {"modified", Change::Modified},
    {"removed", Change::Removed},
};
CORVANE_EVENT_WORDS(Change, change_words)

enum class Restore : std::uint8_t { Code, Conversation, Both, Summarise };
inline constexpr std::pair<std::string_view, Restore> restore_words[] = {
    {"code", Restore::Code},
    {"conversation", Restore::Conversation},
    {"both", Restore::Both},
    {"summarise", Restore::Summarise},
};
CORVANE_EVENT_WORDS(Restore, restore_words)

enum class DeltaKind : std::uint8_t { ReplyDelta, ThinkingDelta };
inline constexpr std::pair<std::string_view, DeltaKind> delta_kind_words[] = {
    {"reply-delta", DeltaKind::ReplyDelta},
    {"thinking-delta", DeltaKind::ThinkingDelta},
};
CORVANE_EVENT_WORDS(DeltaKind, delta_kind_words)

#undef CORVANE_EVENT_WORDS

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

// The three records read back: a stored checkpoint's changes and the cloud's rewind order.
template <>
[[nodiscard]] inline corvane::json::Result<corvane::event::Change>
corvane::json::read<corvane::event::Change>(const corvane::json::Value& v) {
  return corvane::json::read_word(v, corvane::event::change_words);
}
template <>
[[nodiscard]] inline corvane::json::Result<corvane::event::Restore>
corvane::json::read<corvane::event::Restore>(const corvane::json::Value& v) {
  return corvane::json::read_word(v, corvane::event::restore_words);
}
