/*
 * Builds, for each local engine, a descriptor of its capabilities, hook events and tools, and
 * writes it as JSON. descriptor joins the hook-events table with the list from tool_names, and
 * local_descriptors calls it for both vendors. Nothing is cached here, and the to_json methods fix
 * the member names and their order.
 */
#include "engine/adapter.hpp"

namespace corvane::engine::adapter {

json::Ordered VendorMoment::to_json() const {
  return json::Writer{}.field("vendorEvent", vendor_event).field("moment", moment).done();
}

json::Ordered VendorTool::to_json() const {
  return json::Writer{}.field("vendorName", vendor_name).field("kind", kind).done();
}

json::Ordered Descriptor::to_json() const {
  return json::Writer{}
      .field("adapter", adapter)
      .field("capabilities", capabilities)
      .field("moments", moments)
      .field("tools", tools)
      .done();
}

std::vector<std::string_view> tool_names(Engine engine) {
  switch (engine) {
  case Engine::ClaudeCode:
    return {"Bash", "Read", "Write",    "Edit",      "MultiEdit", "NotebookEdit", "Grep",
            "Glob", "LS",   "WebFetch", "WebSearch", "Agent",     "Task"};
  case Engine::Codex:
    return {"shell",       "exec_command", "local_shell", "command_execution",
            "apply_patch", "file_change",  "web_search",  "mcp_tool_call"};
  case Engine::Corvane:
    // Leaves the switch for the empty list at the end.
    break;
  }
  return {};
}

std::expected<Descriptor, events::EventsError> descriptor(Engine engine) {
  auto found = events::of(engine);
  if (!found)
    return std::unexpected(std::move(found.error()));
  // Aggregate order: adapter, capabilities, moments, tools.
  Descriptor out{engine, {}, {}, {}};
  // Every engine gets the full capability table, in its order.
  for (const auto& entry : capability_words)
    out.capabilities.push_back(entry.second);
  // The table pairs a moment with an event; the event's name is copied so that the descriptor owns
  // its text.
  for (const auto& [m, event] : (*found)->pairs())
    out.moments.push_back(VendorMoment{std::string(event), m});
  for (std::string_view name : tool_names(engine))
    out.tools.push_back(VendorTool{std::string(name), tool_kind(engine, name)});
  return out;
}

std::expected<std::vector<Descriptor>, events::EventsError> local_descriptors() {
  std::vector<Descriptor> out;
  for (Engine engine : {Engine::ClaudeCode, Engine::Codex}) {
    auto one = descriptor(engine);
    // One failure drops a descriptor already built, so callers get both or none.
    if (!one)
      return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

} // namespace corvane::engine::adapter
