#pragma once

// The comparison of an MCP server's tool settings with the ceilings of its approval, as the
// grants ask it: would the settings let some tool run more, or less, than the ceilings do?
// The guard's tool rulings own these two tests; trust reaches them only through this header.

#include <vector>

#include "harness/tools.hpp"

namespace corvane::trust::bounds {

// True when, for some tool (named anywhere, or named nowhere) and some combination of its
// hints, the settings give a looser permission than the strictest of the ceilings.
[[nodiscard]] bool loosens(const harness::ToolPermissions& settings,
                           const std::vector<harness::ToolPermissions>& ceilings);
// The same walk, true when the settings give a stricter permission; false without ceilings.
[[nodiscard]] bool tightens(const harness::ToolPermissions& settings,
                            const std::vector<harness::ToolPermissions>& ceilings);

} // namespace corvane::trust::bounds
