#pragma once

// Box policy helpers shared with the guard: the spellings under which a place must be denied.

#include <filesystem>
#include <span>
#include <vector>

namespace corvane::sandbox {

// Each place, then its real spelling (links of its existing part resolved), in order of first
// appearance; paths compared component by component.
[[nodiscard]] std::vector<std::filesystem::path>
each_spelling(std::span<const std::filesystem::path> places);

} // namespace corvane::sandbox
