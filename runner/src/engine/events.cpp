/*
 * Reads the built-in JSON document of hook events into a map by engine and answers which event
 * name stands for a moment. `of` asks `table`, which on its first call runs `read_table`, and that
 * hands each engine's entry to the `from_json` readers. The result sits in a static that is not
 * changed afterwards, so the pointers `of` gives out stay good while the process runs.
 */
#include "engine/events.hpp"

#include <fmt/format.h>

#include "embedded/engine_events.hpp"

namespace corvane::engine::events {

json::Result<Fired> Fired::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Fired"));
  // "fires" must be written, even when it is null.
  CORVANE_TRY(fires, f.required<std::optional<std::string>>("fires"));
  CORVANE_TRY(narrows, f.required<std::vector<std::string>>("narrows"));
  return Fired{std::move(fires), std::move(narrows)};
}

json::Result<EngineEvents> EngineEvents::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct EngineEvents"));
  const json::Value* moments = f.get("moments");
  if (!moments)
    return std::unexpected(json::JsonError::missing("moments"));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  CORVANE_TRY(by_moment, (json::read_keyed<Moment, Fired>(*moments)));
  CORVANE_TRY(blocking, f.required<std::vector<std::string>>("blocking"));
  CORVANE_TRY(unfiltered, f.required<std::vector<std::string>>("unfiltered"));
  return EngineEvents{std::move(by_moment), std::move(blocking), std::move(unfiltered)};
}

std::optional<std::string_view> EngineEvents::fires(Moment m) const {
  auto it = moments.find(m);
  // An absent moment and one whose "fires" is null give the same answer.
  if (it == moments.end() || !it->second.fires)
    return std::nullopt;
  return std::string_view(*it->second.fires);
}

// With "fires" A and "narrows" B and C, no given event yields A, a given C yields C, and a given D
// yields none. The view returned is of the table's own string, not of `given`, so it may outlive
// the payload that named the event.
std::optional<std::string_view>
EngineEvents::effective(Moment m, std::optional<std::string_view> given) const {
  auto it = moments.find(m);
  if (it == moments.end())
    return std::nullopt;
  const Fired& fired = it->second;
  if (!given)
    return fired.fires ? std::optional<std::string_view>(*fired.fires) : std::nullopt;
  if (fired.fires && *fired.fires == *given)
    return std::string_view(*fired.fires);
  // Reached also when "fires" is null, so a narrower event can count for a moment that no single
  // event fires.
  for (const auto& narrower : fired.narrows)
    if (narrower == *given)
      return std::string_view(narrower);
  return std::nullopt;
}

// The map's sorting gives the moment order. A moment with a null "fires" still contributes its
// narrower events.
std::vector<std::pair<Moment, std::string_view>> EngineEvents::pairs() const {
  std::vector<std::pair<Moment, std::string_view>> out;
  for (const auto& [m, fired] : moments) {
    if (fired.fires)
      out.emplace_back(m, *fired.fires);
    for (const auto& narrower : fired.narrows)
      out.emplace_back(m, narrower);
  }
  return out;
}

std::string EventsError::message() const {
  switch (kind_) {
  case Kind::Unreadable:
    return fmt::format("the contract's hook events do not read: {}", message_);
  // Only this kind carries a meaningful engine; an unreadable error holds a filler value there, so
  // its message leaves the engine out.
  case Kind::NoEngine:
    return fmt::format("the contract names no hook events for {}", engine_);
  }
  return {};
}

json::Result<Table> read_table(std::string_view text) {
  CORVANE_TRY(doc, json::parse(text));
  return json::read_keyed<Engine, EngineEvents>(doc);
}

const std::expected<Table, std::string>& table() {
  // A function-local static: the first caller parses, concurrent first callers wait for it,
  // and nothing is parsed at start-up of a process that never asks (the hook relay).
  static const std::expected<Table, std::string> loaded =
      []() -> std::expected<Table, std::string> {
    // An exception leaving the initialiser would leave the static unset, and the next caller would
    // parse again. Caught here, it becomes a stored error that each later caller receives.
    try {
      auto read = read_table(embedded::engine_events());
      if (!read)
        return std::unexpected(read.error().message());
      return std::move(*read);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }();
  return loaded;
}

std::expected<const EngineEvents*, EventsError> of(Engine engine) {
  const auto& loaded = table();
  // A failed read is reported before the lookup, so a missing engine is named only when the table
  // itself was read.
  if (!loaded)
    return std::unexpected(EventsError::unreadable(loaded.error()));
  auto it = loaded->find(engine);
  if (it == loaded->end())
    return std::unexpected(EventsError::no_engine(engine));
  return &it->second;
}

} // namespace corvane::engine::events
