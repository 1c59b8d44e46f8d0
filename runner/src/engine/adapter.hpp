#pragma once

// What the runner's adapter for an engine offers: its parts, the engine's hook events with the
// moment each counts as, and the engine's tool names with their kinds. Built on demand from the
// hook-events table and the tool-kind rule; `detect` prints them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::engine::adapter {

enum class Capability : std::uint8_t { Detect, Package, Start, Parse, Moments, Usage };

inline constexpr text::Word<Capability> capability_words[] = {
    {"detect", Capability::Detect}, {"package", Capability::Package}, {"start", Capability::Start},
    {"parse", Capability::Parse},   {"moments", Capability::Moments}, {"usage", Capability::Usage},
};
constexpr text::Words<Capability> enum_words(Capability) noexcept {
  return {capability_words};
}

using text::to_word;

struct VendorMoment {
  std::string vendor_event;
  moment::Moment moment;

  [[nodiscard]] json::Ordered to_json() const;
};

struct VendorTool {
  std::string vendor_name;
  ToolKind kind;

  [[nodiscard]] json::Ordered to_json() const;
};

struct Descriptor {
  Engine adapter;
  std::vector<Capability> capabilities;
  std::vector<VendorMoment> moments;
  std::vector<VendorTool> tools;

  [[nodiscard]] json::Ordered to_json() const;
};

// The engine's tool names as its adapter lists them, in order; none for "corvane".
[[nodiscard]] std::vector<std::string_view> tool_names(Engine engine);

// Fails with the hook-events table's error: it does not read, or names no events for the
// engine (always so for "corvane").
[[nodiscard]] std::expected<Descriptor, events::EventsError> descriptor(Engine engine);

// Claude Code's descriptor, then Codex's; or the first error and no descriptor.
[[nodiscard]] std::expected<std::vector<Descriptor>, events::EventsError> local_descriptors();

} // namespace corvane::engine::adapter
