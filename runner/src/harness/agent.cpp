/*
 * Reads an agent's definition from JSON and translates its permission mode into Claude's spelling.
 * Only the name is required, and other absent fields get an empty or default value. The tools
 * entry is read apart from the rest: a bad one is recorded as unreadable in the result instead of
 * failing the whole agent.
 */
#include "harness/agent.hpp"

#include <utility>

#include "harness/reading.hpp"

namespace corvane::harness::agent {

namespace {

constexpr std::pair<std::string_view, std::string_view> claude_modes[] = {
    {"ask", "default"},
    {"plan", "plan"},
    {"auto", "auto"},
    {"dont-ask", "dontAsk"},
    {"accept-edits", "acceptEdits"},
};

} // namespace

Tools Tools::from(const json::Value* v) {
  // An absent entry and the word `all` give the same default value. An empty array differs: it is
  // a Named list with no names.
  if (!v || (v->is_string() && v->get_ref<const std::string&>() == "all"))
    return {};
  if (v->is_array()) {
    Tools named{Kind::Named, {}};
    for (const auto& item : *v) {
      // One item that is not a string discards the names gathered so far, so a partial list never
      // passes for the full one.
      if (!item.is_string())
        return {Kind::Unreadable, {}};
      named.names.push_back(item.get<std::string>());
    }
    return named;
  }
  return {Kind::Unreadable, {}};
}

json::Result<Agent> Agent::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Agent"));
  Agent agent;
  CORVANE_TRY(name, fields.required<std::string>("name"));
  CORVANE_TRY(description, detail::present_or(fields, "description", std::string{}));
  CORVANE_TRY(body, detail::present_or(fields, "body", std::string{}));
  CORVANE_TRY(mode, fields.optional<std::string>("permissionMode"));
  CORVANE_TRY(model, fields.optional<std::string>("model"));
  // An explicit null counts as absent, while any other value must read as an `Effort`.
  if (const json::Value* effort = fields.get("effort"); effort && !effort->is_null()) {
    CORVANE_TRY(word, json::read<Effort>(*effort));
    agent.effort = word;
  }
  CORVANE_TRY(turns, fields.optional<std::uint32_t>("maxTurns"));
  CORVANE_TRY(background, detail::present_or(fields, "background", false));
  CORVANE_TRY(skills, detail::present_or(fields, "skills", std::vector<std::string>{}));
  agent.name = std::move(name);
  agent.description = std::move(description);
  agent.body = std::move(body);
  agent.permission_mode = std::move(mode);
  agent.model = std::move(model);
  agent.max_turns = turns;
  agent.background = background;
  agent.tools = Tools::from(fields.get("tools"));
  agent.skills = std::move(skills);
  return agent;
}

// An unknown mode gives the same empty result as no mode. The match is exact, so `dont-ask` gives
// `dontAsk`, and the view points into the constant table, not into the agent.
std::optional<std::string_view> Agent::claude_mode() const {
  if (!permission_mode)
    return std::nullopt;
  for (const auto& [mode, claude] : claude_modes)
    if (mode == *permission_mode)
      return claude;
  return std::nullopt;
}

} // namespace corvane::harness::agent
