/*
 * Prepares text for the owner's terminal by walking it one code point at a time. Hidden characters
 * are spelled out and malformed bytes replaced; quoting and path display build on that result.
 * Trimming uses the same walk but returns a view into the original bytes, which are not escaped.
 */
#include "trust/shown.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "harness/label_rule.hpp"
#include "text/text.hpp"

namespace corvane::trust {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Calls `each(code point, start, end)` for every code point; a sequence that is not UTF-8
// comes as U+FFFD.
template <class Each> void decode(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past the sequence and gives a negative value for a malformed one, so the loop
    // advances either way.
    U8_NEXT(bytes, at, length, c);
    each(c < 0 ? replacement : static_cast<char32_t>(c), static_cast<std::size_t>(start),
         static_cast<std::size_t>(at));
  }
}

} // namespace

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode(text, [&](char32_t c, std::size_t start, std::size_t end) {
    if (harness::is_hidden(c))
      out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(c));
    else if (c == replacement)
      (void)text::append_utf8(out, replacement); // also for bytes that were not UTF-8
    else
      out.append(text.substr(start, end - start));
  });
  return out;
}

std::string word(std::string_view text) {
  std::string plain = shown(text);
  bool quoted = false;
  decode(plain, [&](char32_t c, std::size_t, std::size_t) {
    quoted = quoted || c == '"' || is_white_space(c);
  });
  if (!quoted)
    return plain;
  std::string out = "\"";
  // Going byte by byte is enough here: a double quote is ASCII and never occurs inside a longer
  // UTF-8 sequence.
  for (char c : plain) {
    if (c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string shown_path(const std::filesystem::path& path) {
  return shown(path.native());
}

std::string_view trimmed(std::string_view text) {
  // The start values cross, so text of white space alone ends with first >= last and gives an
  // empty view. For "  a b " they become 2 and 5, which keeps the inner blank.
  std::size_t first = text.size();
  std::size_t last = 0;
  decode(text, [&](char32_t c, std::size_t start, std::size_t end) {
    if (is_white_space(c))
      return;
    first = std::min(first, start);
    last = end;
  });
  return first >= last ? std::string_view{} : text.substr(first, last - first);
}

} // namespace corvane::trust
