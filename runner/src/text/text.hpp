#pragma once

// Small text helpers shared across the runner: UTF-8 measures and repair,
// the runner's duration wording, and path ordering by component.

#include <chrono>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// Number of UTF-16 code units the text takes; invalid bytes count as one
// U+FFFD each, as lossy decoding would give them.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8) noexcept;

// Number of Unicode scalar values; invalid sequences count as one each.
[[nodiscard]] std::size_t char_count(std::string_view utf8) noexcept;

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, putting one U+FFFD for each maximal invalid subpart.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Appends one Unicode scalar value as UTF-8; false (nothing appended) for a surrogate or a
// value above U+10FFFF.
[[nodiscard]] bool append_utf8(std::string& out, char32_t code);

// The value of one hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The text without the ASCII white space (blank, tab, line feed, carriage return, vertical tab,
// form feed) at either end.
[[nodiscard]] std::string_view trimmed(std::string_view text) noexcept;

// The runner's wording of a duration: "29s", "1.5s", "800ms", "12µs", "0ns".
[[nodiscard]] std::string duration(std::chrono::nanoseconds span);

// Orders paths by their '/'-separated components, so "a/b" comes before "a-b".
[[nodiscard]] std::strong_ordering compare_paths(std::string_view a, std::string_view b) noexcept;

} // namespace corvane::text
