#pragma once

// The contract's hook events: for Claude Code and Codex, which engine event fires each moment
// and which narrower events count as the same moment. Built into the program, parsed on first
// use and shared read-only afterwards.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::engine::events {

using moment::Moment;

struct Fired {
  // The engine's event that fires the moment; none when no single event does.
  std::optional<std::string> fires;
  // Further events of the engine that also count as this moment, in order.
  std::vector<std::string> narrows;

  static json::Result<Fired> from_json(const json::Value& v);
};

struct EngineEvents {
  std::map<Moment, Fired> moments;
  std::vector<std::string> blocking;
  std::vector<std::string> unfiltered;

  static json::Result<EngineEvents> from_json(const json::Value& v);

  // The event that fires `m`; none when it is null or the moment is absent.
  [[nodiscard]] std::optional<std::string_view> fires(Moment m) const;
  // The table's event that counts as `m` for an event a hook payload named: the firing event
  // when none is named, else the named event when it is the firing or a narrower one. An
  // unknown or foreign event never counts.
  [[nodiscard]] std::optional<std::string_view>
  effective(Moment m, std::optional<std::string_view> given) const;
  // (moment, event) in moment order, the firing event before the narrower ones. The names
  // point into this record.
  [[nodiscard]] std::vector<std::pair<Moment, std::string_view>> pairs() const;
};

using Table = std::map<Engine, EngineEvents>;

class EventsError {
public:
  enum class Kind {
    Unreadable, // carries the reader's message
    NoEngine,   // carries the engine
  };

  static EventsError unreadable(std::string message) {
    return EventsError(Kind::Unreadable, std::move(message), Engine::Corvane);
  }
  static EventsError no_engine(Engine engine) { return EventsError(Kind::NoEngine, {}, engine); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& reader_message() const noexcept { return message_; }
  [[nodiscard]] Engine engine() const noexcept { return engine_; }
  // "the contract's hook events do not read: {}", "the contract names no hook events for {}"
  [[nodiscard]] std::string message() const;

private:
  EventsError(Kind kind, std::string message, Engine engine)
      : kind_(kind), message_(std::move(message)), engine_(engine) {}

  Kind kind_;
  std::string message_;
  Engine engine_;
};

// Reads a document of the table's form; what `table` runs on the built-in text.
[[nodiscard]] json::Result<Table> read_table(std::string_view text);

// The whole table, or the reader's message when the built-in document does not read. Parsed
// on the first call only; a failure is kept and never retried.
[[nodiscard]] const std::expected<Table, std::string>& table();

// The engine's entry, or the error packaging and the descriptors report.
[[nodiscard]] std::expected<const EngineEvents*, EventsError> of(Engine engine);

} // namespace corvane::engine::events
