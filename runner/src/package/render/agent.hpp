#pragma once

// The harness's agents: plugin agent files and session records for Claude Code, TOML agent
// files in the Codex folder.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent.hpp"
#include "harness/harness.hpp"
#include "package/render/render.hpp"
#include "places/places.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::package::render::agent {

// The agents of the harness whose names are safe, in harness order.
[[nodiscard]] std::vector<harness::agent::Agent> packaged(const harness::Harness& harness);
// "<plugin>/agents/<name>.md" for each agent without a mode.
[[nodiscard]] std::vector<Planned> claude(const Path& plugin, const harness::Harness& harness);
// "<codex>/agents/<name>.toml" for every agent.
[[nodiscard]] std::vector<Planned> codex(const places::Places& places,
                                         const harness::Harness& harness);
[[nodiscard]] std::string codex_agent(std::string_view name, std::string_view description,
                                      std::string_view body);
// The records of `agents.json`, keyed by agent name: agents with a mode Claude Code knows.
[[nodiscard]] std::map<std::string, json::Value> session(const harness::Harness& harness,
                                                         const trust::grants::Grants& grants);

} // namespace corvane::package::render::agent
