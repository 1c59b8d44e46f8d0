#pragma once

// The names a checkpoint never holds, as the box policy protects them, behind the narrow face
// the walk needs: a name folded once, then compared with the protected names of one or two
// pieces. The box policy's own tables take this place once they land there.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::run::checkpoint::fenced {

// The canonical caseless form of a path component: NFD, full case folding, NFD again; ASCII
// names by lower-casing alone. None when the component is not valid UTF-8.
[[nodiscard]] std::optional<std::string> folded(std::string_view component);

// Whether the folded last component (with the folded one before it, when there is one) ends
// in a protected name.
[[nodiscard]] bool is_protected(const std::optional<std::string>& last,
                                const std::optional<std::string>& before);

// Whether the folded component is ".corvane".
[[nodiscard]] inline bool is_corvane(const std::optional<std::string>& folded) {
  return folded && *folded == ".corvane";
}

} // namespace corvane::run::checkpoint::fenced
