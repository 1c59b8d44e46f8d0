#pragma once

// The account's laws as harness resources read them: the laws the machine judges itself at a
// prompt or a tool call, and the judged laws the cloud judges when a turn ends.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "harness/harness.hpp"
#include "harness/within.hpp"
#include "json/json.hpp"
#include "moment/moment.hpp"

namespace corvane::guard::laws {

enum class Enforcement : std::uint8_t { Block, Ask, Warn, Log };

// "block", or {"block": null}; none for anything else.
[[nodiscard]] std::optional<Enforcement> enforcement_from_json(const json::Value& v);

inline constexpr std::string_view default_law_message = "Blocked by a Corvane law.";

struct SpecLaw {
  std::string resource_id;
  std::string message;
  std::vector<moment::Moment> moments; // never empty
  json::Value spec;
  std::optional<harness::Within> workspace;
  Enforcement enforcement = Enforcement::Block;
  std::optional<engine::ToolKind> tool_kind; // none: every kind

  friend bool operator==(const SpecLaw&, const SpecLaw&) = default;
};

struct TurnEndLaw {
  std::string resource_id;
  std::string name;
  std::string message;
  std::optional<harness::Within> workspace;
  Enforcement enforcement = Enforcement::Block;

  friend bool operator==(const TurnEndLaw&, const TurnEndLaw&) = default;
};

[[nodiscard]] std::vector<SpecLaw> spec_laws(std::span<const json::Value> resources);
[[nodiscard]] std::vector<TurnEndLaw> turn_end_laws(std::span<const json::Value> resources);
[[nodiscard]] std::string named(const json::Value& spec, std::string_view resource_id);
[[nodiscard]] bool laws_watch(const harness::Harness& harness, engine::ToolKind kind);
[[nodiscard]] bool can_hold_back(const harness::Harness& harness, moment::Moment moment);
// The turn-end laws that apply at the session's site, copied in order.
[[nodiscard]] std::vector<TurnEndLaw> judged_at_turn_end(std::span<const TurnEndLaw> laws,
                                                         const harness::Site& site);

} // namespace corvane::guard::laws
