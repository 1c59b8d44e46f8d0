#pragma once

// Helpers shared by the home module's own sources.

#include <string_view>

namespace corvane::home::internal {

// The text without white space at either end.
[[nodiscard]] inline std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

} // namespace corvane::home::internal
