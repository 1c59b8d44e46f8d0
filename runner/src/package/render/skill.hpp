#pragma once

// The harness's skills as `SKILL.md` files: in the Claude Code plugin with the front matter
// Claude Code understands, and in the agents folder for Codex with none.

#include <string>
#include <utility>
#include <vector>

#include "harness/harness.hpp"
#include "harness/skill.hpp"
#include "package/render/render.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::package::render::skill {

using Front = std::vector<std::pair<std::string, json::Value>>;

// The skills of the harness whose names are safe, in harness order.
[[nodiscard]] std::vector<harness::skill::Skill> packaged(const harness::Harness& harness);
[[nodiscard]] Front claude_front(const harness::skill::Skill& skill);
[[nodiscard]] Planned file(const Path& folder, const harness::skill::Skill& skill,
                           const Front& front);
// Under "<plugin>/skills".
[[nodiscard]] std::vector<Planned> claude(const Path& plugin, const harness::Harness& harness);
// Under "<agents folder>/skills".
[[nodiscard]] std::vector<Planned> codex(const places::Places& places,
                                         const harness::Harness& harness);

} // namespace corvane::package::render::skill
