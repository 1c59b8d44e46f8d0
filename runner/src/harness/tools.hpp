#pragma once

// Tool settings: whether a tool runs without asking, asks a person first, or does not run.
// MCP servers carry them per tool with a default level; a run order gives a session its
// policy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::harness {

// From the loosest to the strictest: comparisons rely on this order.
enum class Permission : std::uint8_t {
  On,  // "on": runs without asking
  Ask, // "ask": a person is asked first
  Off, // "off": does not run
};

inline constexpr text::Word<Permission> permission_words[] = {
    {"on", Permission::On},
    {"ask", Permission::Ask},
    {"off", Permission::Off},
};
constexpr text::Words<Permission> enum_words(Permission) noexcept {
  return {permission_words, text::UnitForm::NullOrEmpty};
}

// From the strictest to the loosest: what a tool without a setting of its own gets.
enum class AutoAllow : std::uint8_t {
  Nothing,    // "nothing": every such tool asks
  Reads,      // "reads": read-only tools are on
  LowRisk,    // "low-risk": read-only tools and those neither destructive nor open-world are on
  Everything, // "everything": every such tool is on
};

inline constexpr text::Word<AutoAllow> auto_allow_words[] = {
    {"nothing", AutoAllow::Nothing},
    {"reads", AutoAllow::Reads},
    {"low-risk", AutoAllow::LowRisk},
    {"everything", AutoAllow::Everything},
};
constexpr text::Words<AutoAllow> enum_words(AutoAllow) noexcept {
  return {auto_allow_words, text::UnitForm::NullOrEmpty};
}

using text::to_word;

// One tool's setting.
struct ToolSetting {
  std::string name;
  Permission permission = Permission::Ask;

  [[nodiscard]] static json::Result<ToolSetting> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;

  // Names compare byte for byte; lists of settings compare in order.
  friend bool operator==(const ToolSetting&, const ToolSetting&) = default;
};

// An MCP server's tool settings: the level for unnamed tools and the named ones, where the
// first setting naming a tool counts.
struct ToolPermissions {
  AutoAllow auto_allow = AutoAllow::Nothing;
  std::vector<ToolSetting> tools;

  // Reads "autoAllow" and "tools" from an object, its own or a holder's; other members are
  // ignored.
  [[nodiscard]] static json::Result<ToolPermissions> from_json(const json::Value& v);
  // Standing alone: "autoAllow" then "tools", both always written.
  [[nodiscard]] json::Ordered to_json() const;
  // Flattened: the same members appended to a holder's object, after its own.
  void flatten_into(json::Ordered& holder) const;

  friend bool operator==(const ToolPermissions&, const ToolPermissions&) = default;
};

namespace tools {

// A session's tool permissions by tool name, built from a run order's settings.
class ToolPolicy {
public:
  ToolPolicy() = default;

  // Later settings of a name win over earlier ones; no name is rewritten.
  [[nodiscard]] static ToolPolicy
  of(const std::vector<std::pair<std::string, Permission>>& settings);

  // The permission the policy sets for an engine's tool, with the name spelled as the policy
  // spells it; none when the policy does not name it.
  [[nodiscard]] std::optional<Permission> chosen(engine::Engine engine,
                                                 std::string_view tool) const;
  // The names that carry the permission, in name order.
  [[nodiscard]] std::vector<std::string> named(Permission permission) const;

  [[nodiscard]] const std::map<std::string, Permission>& entries() const noexcept {
    return entries_;
  }

  friend bool operator==(const ToolPolicy&, const ToolPolicy&) = default;

private:
  std::map<std::string, Permission> entries_;
};

// The name under which a policy names an engine's tool.
[[nodiscard]] std::string_view policy_spelling(engine::Engine engine, std::string_view tool);

} // namespace tools
} // namespace corvane::harness
