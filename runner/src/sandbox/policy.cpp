#include "sandbox/policy.hpp"

#include <algorithm>

#include "places/places.hpp"
#include "text/text.hpp"

namespace corvane::sandbox {

std::vector<std::filesystem::path> each_spelling(std::span<const std::filesystem::path> places) {
  std::vector<std::filesystem::path> out;
  const auto add = [&](std::filesystem::path path) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const std::filesystem::path& p) {
      return text::compare_paths(p.native(), path.native()) == 0;
    });
    if (!seen)
      out.push_back(std::move(path));
  };
  for (const auto& place : places) {
    add(place);
    add(places::settled(place));
  }
  return out;
}

} // namespace corvane::sandbox
