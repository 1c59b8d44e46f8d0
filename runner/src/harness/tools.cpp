/*
 * Reads and writes per-tool settings, and looks up a session's permission for a tool.
 * `ToolPermissions` carries the JSON side, standing alone or flattened into a holder. `ToolPolicy`
 * is a map by name: `of` stores names untouched, and `chosen` passes the engine's name through
 * `policy_spelling` before looking it up.
 */
#include "harness/tools.hpp"

#include "harness/reading.hpp"

namespace corvane::harness {

json::Result<ToolSetting> ToolSetting::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct ToolSetting"));
  CORVANE_TRY(name, fields.required<std::string>("name"));
  CORVANE_TRY(permission, fields.required<Permission>("permission"));
  return ToolSetting{std::move(name), permission};
}

json::Ordered ToolSetting::to_json() const {
  return json::Writer{}.field("name", name).field("permission", permission).done();
}

json::Result<ToolPermissions> ToolPermissions::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct ToolPermissions"));
  // Absent members take their defaults; null is a value of the wrong type.
  CORVANE_TRY(level, detail::present_or(fields, "autoAllow", AutoAllow::Nothing));
  CORVANE_TRY(tools, detail::present_or(fields, "tools", std::vector<ToolSetting>{}));
  return ToolPermissions{level, std::move(tools)};
}

json::Ordered ToolPermissions::to_json() const {
  json::Ordered out = json::Ordered::object();
  flatten_into(out);
  return out;
}

// The order of the two assignments is the order of the written members; `to_json` relies on it
// too.
void ToolPermissions::flatten_into(json::Ordered& holder) const {
  holder["autoAllow"] = json::write(auto_allow);
  holder["tools"] = json::write(tools);
}

namespace tools {

// The result may be a view of `tool` itself, so it must not outlive the caller's text.
std::string_view policy_spelling(engine::Engine engine, std::string_view tool) {
  using engine::Engine;
  if (engine == Engine::ClaudeCode) {
    if (tool == "Task")
      return "Agent";
    if (tool == "MultiEdit")
      return "Edit";
  } else if (engine == Engine::Codex) {
    if (tool == "Bash" || tool == "shell" || tool == "local_shell" || tool == "exec_command")
      return "shell";
  }
  return tool;
}

ToolPolicy ToolPolicy::of(const std::vector<std::pair<std::string, Permission>>& settings) {
  ToolPolicy policy;
  for (const auto& [name, permission] : settings)
    policy.entries_[name] = permission;
  return policy;
}

// For ClaudeCode, "MultiEdit" is looked up as "Edit" and gets that entry's permission. None means
// the policy is silent, which differs from `Permission::Off`.
std::optional<Permission> ToolPolicy::chosen(engine::Engine engine, std::string_view tool) const {
  auto it = entries_.find(std::string(policy_spelling(engine, tool)));
  if (it == entries_.end())
    return std::nullopt;
  return it->second;
}

std::vector<std::string> ToolPolicy::named(Permission permission) const {
  std::vector<std::string> names;
  for (const auto& [name, each] : entries_)
    if (each == permission)
      names.push_back(name);
  return names;
}

} // namespace tools
} // namespace corvane::harness
