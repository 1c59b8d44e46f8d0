#pragma once

// Small byte-level text helpers the path operations share.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::guard::paths {

// White space (blank, tab, line ends, vertical tab, form feed) cut from both ends.
[[nodiscard]] inline std::string_view trimmed(std::string_view text) noexcept {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

[[nodiscard]] inline bool is_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] inline bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0x80U) != 0)
      return false;
  }
  return true;
}

// ASCII with no `\`, read eight bytes at a time: a byte with its high bit set, or one equal
// to `\`, shows in the word's high bits.
[[nodiscard]] inline bool ascii_without_backslash(std::string_view text) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  constexpr std::uint64_t backslashes = ones * static_cast<unsigned char>('\\');
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t other = word ^ backslashes;
    if (((word | ((other - ones) & ~other)) & highs) != 0)
      return false;
  }
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80 || c == '\\')
      return false;
  }
  return true;
}

// How many bytes `a` and `b` share from their start, compared eight at a time.
[[nodiscard]] inline std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t at = 0;
  for (; at + 8 <= most; at += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) {
      // The first byte in memory is the word's lowest on a little-endian machine.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(x ^ y)
                                                                 : std::countl_zero(x ^ y);
      return at + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (at < most && a[at] == b[at])
    ++at;
  return at;
}

[[nodiscard]] inline char upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline bool ascii_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i]))
      return false;
  }
  return true;
}

// Every `\` as `/`.
[[nodiscard]] inline std::string with_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\')
      c = '/';
  }
  return out;
}

// The pieces between `sep`, empty ones included: "" gives one empty piece.
[[nodiscard]] inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  pieces.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      return pieces;
    }
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

[[nodiscard]] inline std::string joined_by(std::span<const std::string> names, char sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0)
      out += sep;
    out += names[i];
  }
  return out;
}

// Begins with a drive root: an ASCII letter, `:` and `/` (or `\` when `backslash`).
[[nodiscard]] inline bool drive_rooted(std::string_view t, bool backslash) noexcept {
  return t.size() >= 3 && is_letter(t[0]) && t[1] == ':' &&
         (t[2] == '/' || (backslash && t[2] == '\\'));
}

// A UNC form: `//server…`, not `///…`.
[[nodiscard]] inline bool is_unc(std::string_view s) noexcept {
  return s.size() > 1 && s.starts_with("//") && (s.size() == 2 || s[2] != '/');
}

// Absolute for placing: begins with `/`, or with drive forms with a drive root.
[[nodiscard]] inline bool placed_absolute(std::string_view t, bool drives) noexcept {
  return (!t.empty() && t.front() == '/') || (drives && drive_rooted(t, true));
}

} // namespace corvane::guard::paths
