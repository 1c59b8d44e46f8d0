#pragma once

// A prompt that begins with a harness skill's name, rewritten into the engine's own way of
// invoking that skill.

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace corvane::run::skill {

// "/name rest" becomes "/corvane:name rest" for Claude Code and "$name rest" for Codex when
// `name` is one of `names`; any other prompt is given back unchanged.
[[nodiscard]] std::string invoked(engine::Engine engine, std::string_view prompt,
                                  const std::vector<std::string>& names);

} // namespace corvane::run::skill
