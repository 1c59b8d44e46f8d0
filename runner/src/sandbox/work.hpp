#pragma once

// What a box was started for. A box's record keeps it, so that when the runner that started
// the box dies first, the next start that ends the box can still tell its end to whoever waited
// for it: the cloud, for an engine turn. Kinds a runner does not know are carried and shown
// by their word alone.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::sandbox {

struct Work {
  // "run": an engine turn of a driven session.
  std::string kind;
  std::optional<std::string> session;
  // The engine's word.
  std::optional<std::string> engine;
  // The turn's checkpoint in the session's store, when one was taken.
  std::optional<std::uint64_t> turn;
  // The turn took the session's pending carried conversation.
  bool carried = false;

  bool operator==(const Work&) const = default;

  [[nodiscard]] static Work run(std::string session, engine::Engine engine,
                                std::optional<std::uint64_t> turn, bool carried);
  // Whether this is an engine turn of a session.
  [[nodiscard]] bool is_run() const { return kind == "run" && session.has_value(); }
  // What the box was doing, for the runner log.
  [[nodiscard]] std::string shown() const;

  [[nodiscard]] json::Ordered to_json() const;
  [[nodiscard]] static json::Result<Work> from_json(const json::Value& value);
};

} // namespace corvane::sandbox
