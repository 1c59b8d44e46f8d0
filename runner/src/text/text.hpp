#pragma once

// Small text helpers shared across the runner: strict UTF-8 decoding, measures and repair,
// trimming, the runner's duration wording, and path ordering by component.

#include <chrono>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// One step of strict UTF-8 decoding: the scalar value at a position and the bytes it takes.
// Overlong forms, surrogates, values above U+10FFFF and cut-short sequences are invalid; an
// invalid sequence takes its maximal subpart (at least one byte) and reads as U+FFFD.
struct Scalar {
  char32_t point;
  std::size_t length;
  bool valid;
};
[[nodiscard]] Scalar decode_at(std::string_view bytes, std::size_t at) noexcept;

// Unicode's White_Space property.
[[nodiscard]] bool is_white_space(char32_t point) noexcept;

// Unicode's Alphabetic property or a Numeric general category (Nd, Nl, No): a letter or a
// number of any script, where `u_isalnum` would miss letter-like marks and other numbers.
[[nodiscard]] bool is_alphanumeric(char32_t point) noexcept;

// The text without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end: the trimming of words the runner reads from files and programs.
[[nodiscard]] std::string_view trimmed(std::string_view text) noexcept;

// The text without Unicode White_Space at either end, decoded strictly: bytes that are not
// UTF-8 are never white space.
[[nodiscard]] std::string_view trimmed_white_space(std::string_view text) noexcept;

// Number of UTF-16 code units the text takes; invalid bytes count as one
// U+FFFD each, as lossy decoding would give them.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8) noexcept;

// The text's longest leading part of at most `limit` UTF-16 code units, cut before a character,
// never inside one.
[[nodiscard]] std::string_view utf16_prefix(std::string_view utf8, std::size_t limit) noexcept;

// The characters no name or path the runner sends may hold: the C0 controls, DEL and the C1
// controls, and the line and paragraph separators.
[[nodiscard]] constexpr bool is_unspeakable(char32_t point) noexcept {
  return point <= 0x1F || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029;
}

// True when the text holds a character `is_unspeakable` names, decoded strictly.
[[nodiscard]] bool holds_unspeakable(std::string_view utf8) noexcept;

// Number of Unicode scalar values; invalid sequences count as one each.
[[nodiscard]] std::size_t char_count(std::string_view utf8) noexcept;

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

// Decodes bytes as UTF-8, putting one U+FFFD for each maximal invalid subpart.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The text as one POSIX shell word in single quotes, a quote written as '\''.
[[nodiscard]] std::string single_quoted(std::string_view text);

// The text cut to at most `limit` bytes at a character boundary, with "…" when it was cut.
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t limit);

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

// The text with ASCII capitals lowered and every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The full Unicode lowercase mapping (root locale) of UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] std::string lowered(std::string_view text);

// The runner's wording of a duration: "29s", "1.5s", "800ms", "12µs", "0ns".
[[nodiscard]] std::string duration(std::chrono::nanoseconds span);

// Orders paths by their '/'-separated components, so "a/b" comes before "a-b".
[[nodiscard]] std::strong_ordering compare_paths(std::string_view a, std::string_view b) noexcept;

} // namespace corvane::text
