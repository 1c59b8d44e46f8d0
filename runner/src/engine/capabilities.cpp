/*
 * Parses the capability matrix from JSON and answers lookups in it. read_matrix walks concept,
 * then engine, and Cell::from_json reads each cell. The lookup function keeps one parsed matrix
 * for the whole process and returns pointers into it.
 */
#include "engine/capabilities.hpp"

#include <fmt/format.h>

#include "embedded/engine_capabilities.hpp"

namespace corvane::engine::capabilities {

namespace {

// Native and ThroughCorvane share these members in this order, which the brace initialisation
// relies on. Only `since` may be absent.
template <class Carried> json::Result<Carried> read_carried(const json::Fields& f) {
  CORVANE_TRY(how, f.required<std::string>("how"));
  CORVANE_TRY(proof, f.required<std::string>("proof"));
  CORVANE_TRY(since, f.optional<std::string>("since"));
  return Carried{std::move(how), std::move(proof), std::move(since)};
}

} // namespace

json::Result<Cell> Cell::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "internally tagged enum Cell"));
  // The state is read first because it decides which members are required: a disabled cell needs
  // only a reason, a native one needs how and proof.
  const json::Value* tag = f.get("state");
  if (!tag)
    return std::unexpected(json::JsonError::missing("state"));
  CORVANE_TRY(state, json::read<State>(*tag));
  switch (state) {
  case State::Native: {
    CORVANE_TRY(native, read_carried<Native>(f));
    return Cell{std::move(native)};
  }
  case State::ThroughCorvane: {
    CORVANE_TRY(through, read_carried<ThroughCorvane>(f));
    return Cell{std::move(through)};
  }
  case State::Disabled: {
    CORVANE_TRY(reason, f.required<std::string>("reason"));
    return Cell{Disabled{std::move(reason)}};
  }
  }
  return std::unexpected(json::JsonError::invalid("unknown cell state"));
}

std::string CapabilityError::message() const {
  switch (kind_) {
  case Kind::Unreadable:
    return message_;
  case Kind::Missing:
    return fmt::format("the capability matrix has no cell of {} for {}", to_word(capability_),
                       engine_);
  }
  return {};
}

json::Result<Matrix> read_matrix(std::initializer_list<std::string_view> documents) {
  Matrix matrix;
  for (std::string_view text : documents) {
    CORVANE_TRY(doc, json::parse(text));
    CORVANE_TRY(rows, json::read_keyed<Concept>(doc, [](const json::Value& row) {
                  return json::read_keyed<Engine, Cell>(row);
                }));
    // A later document replaces the whole row, without merging: if the first gives a concept two
    // engines and the second gives it one, only that one remains.
    for (auto& [c, row] : rows)
      matrix.insert_or_assign(c, std::move(row));
  }
  return matrix;
}

std::expected<const Cell*, CapabilityError> of(Concept c, Engine e) {
  // Parsed by the first caller only; nothing is read at start-up of a process that never asks.
  static const std::expected<Matrix, std::string> loaded =
      []() -> std::expected<Matrix, std::string> {
    // A static whose initialiser throws is tried again on the next call. Catching here turns the
    // exception into a stored error, so the load runs once.
    try {
      auto read = read_matrix({embedded::engine_capabilities()});
      if (!read)
        return std::unexpected(read.error().message());
      return std::move(*read);
    } catch (const std::exception& ex) {
      return std::unexpected(std::string(ex.what()));
    }
  }();
  if (!loaded)
    return std::unexpected(CapabilityError::unreadable(loaded.error()));
  // A missing row and a missing engine within a row give the same error.
  auto row = loaded->find(c);
  if (row == loaded->end())
    return std::unexpected(CapabilityError::missing(c, e));
  auto cell = row->second.find(e);
  if (cell == row->second.end())
    return std::unexpected(CapabilityError::missing(c, e));
  // The matrix is static and const, so the pointer stays valid until the program exits and must
  // not be freed.
  return &cell->second;
}

} // namespace corvane::engine::capabilities
