/*
 * Turns raw bytes into Unicode scalars and builds the runner's measures, trimming, repair and path
 * ordering on that one step. `decode_at` reads a single scalar or a single invalid stretch and
 * reports how many bytes it took; the loops that measure, cut or repair text advance by that
 * length, which is at least one byte, so they end on broken input too. `ascii_end` lets the
 * counting and checking loops jump over plain runs first. Path comparison works on bytes instead:
 * two `Components` walkers are stepped side by side until they differ or one ends. No state is
 * kept between calls.
 */
#include "text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane::text {

namespace {

bool is_ascii(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x80;
}

// Where the run of ASCII bytes from `at` ends, read eight bytes at a time: most texts are ASCII.
std::size_t ascii_end(std::string_view bytes, std::size_t at) noexcept {
  // Written as a sum on the left so that a text shorter than eight bytes cannot wrap the unsigned
  // subtraction, and no load reaches past the end.
  while (at + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    // One high bit anywhere means a byte that is not ASCII. Since the test asks only whether there
    // is one, the machine's byte order does not matter.
    if ((word & 0x8080808080808080ULL) != 0)
      break;
    at += 8;
  }
  // Finishes the last few bytes, and finds the exact stop inside a word that held a high bit.
  while (at < bytes.size() && is_ascii(bytes[at]))
    ++at;
  return at;
}

} // namespace

// An invalid sequence takes its maximal subpart: the longest prefix that could still begin a
// well-formed sequence, or one byte.
Scalar decode_at(std::string_view bytes, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // `at` must lie inside `bytes`: the lead byte is read without a check, while the bytes after it
  // are checked.
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t need = 0;
  // 0xC0 and 0xC1 are left out because they could begin only overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
  } else {
    // A continuation byte with no lead, or a byte that begins no sequence, is skipped alone.
    return {U'\uFFFD', 1, false};
  }
  // The second byte's range shuts out overlong forms, surrogates and points past U+10FFFF.
  std::uint8_t low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  std::uint8_t high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  // Keeps the lead's payload bits: the mask is 0x1F for one following byte, 0x0F for two and 0x07
  // for three.
  char32_t point = lead & (0x7f >> (need + 1));
  std::size_t taken = 1;
  for (; taken <= need; ++taken) {
    if (at + taken >= bytes.size()) {
      return {U'\uFFFD', taken, false};
    }
    const std::uint8_t next = byte(at + taken);
    // The byte that breaks the sequence is not counted, so it is decoded afresh next. E2 82 41
    // gives an invalid step of two bytes and then "A".
    if (next < low || next > high) {
      return {U'\uFFFD', taken, false};
    }
    point = (point << 6) | (next & 0x3f);
    // The narrowed range holds for the second byte alone; later ones may be any continuation byte.
    low = 0x80;
    high = 0xbf;
  }
  return {point, taken, true};
}

bool is_white_space(char32_t point) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(point));
}

bool is_alphanumeric(char32_t point) noexcept {
  const auto c = static_cast<UChar32>(point);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lowered(std::string_view text) {
  // ASCII lower-cases to ASCII under the full mapping, and it is most of what tools name.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  // The full mapping may change the length and looks at neighbouring letters, so it runs over the
  // whole string at once rather than scalar by scalar.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string_view trimmed(std::string_view text) noexcept {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  // Leaves before the arithmetic below, which needs a real `first`. Once one non-blank is found,
  // the search from the end finds one as well.
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view trimmed_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    const Scalar s = decode_at(text, start);
    if (!s.valid || !is_white_space(s.point))
      break;
    start += s.length;
  }
  // An ASCII byte is a scalar of its own in any text, so white space of ASCII is stepped over
  // from the end; the text is decoded from the start only when the end is not ASCII.
  std::size_t end = text.size();
  // `is_ascii` has to come first: a negative `char` would widen to a huge code point.
  while (end > start && is_ascii(text[end - 1]) && is_white_space(text[end - 1]))
    --end;
  // A trailing byte above ASCII does not tell where its scalar began, so `end` is moved past each
  // scalar that is not white space. For "a", U+00A0, space, the loop above drops the space, and
  // this pass leaves `end` just after "a".
  if (end > start && !is_ascii(text[end - 1])) {
    end = start;
    for (std::size_t at = start; at < text.size();) {
      const Scalar s = decode_at(text, at);
      at += s.length;
      if (!s.valid || !is_white_space(s.point))
        end = at;
    }
  }
  return text.substr(start, end - start);
}

namespace {

template <typename Visit> void decode(std::string_view bytes, Visit&& visit) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Scalar s = decode_at(bytes, at);
    visit(s, at);
    at += s.length;
  }
}

// A whole count and its fraction of `places` digits, trailing zeros dropped: 1 and
// 500'000'000 of 9 places give "1.5".
std::string with_fraction(std::uint64_t whole, std::uint64_t part, int places,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (part != 0) {
    std::string digits(static_cast<std::size_t>(places), '0');
    // Filled from the right so that leading zeros survive: 5'000'000 of 9 places becomes
    // "005000000", then "005".
    for (int i = places - 1; i >= 0; --i) {
      digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + part % 10);
      part /= 10;
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

// The order of the enumerators is the sort order: the root first, then ".", "..", and names last.
enum class Part : std::uint8_t { Root, Current, Parent, Name };

struct Component {
  Part part;
  std::string_view name;

  std::strong_ordering operator<=>(const Component& other) const noexcept {
    if (auto c = part <=> other.part; c != 0) {
      return c;
    }
    // Byte order, as the bytes are unsigned.
    const auto n = std::min(name.size(), other.name.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto a = static_cast<std::uint8_t>(name[i]);
      const auto b = static_cast<std::uint8_t>(other.name[i]);
      if (a != b) {
        return a <=> b;
      }
    }
    // When one name is a prefix of the other, the shorter comes first.
    return name.size() <=> other.name.size();
  }
};

// Walks a path as path tools split it: a leading '/' is the root, repeated and
// trailing separators count once, and "." counts only at the very start.
class Components {
public:
  explicit Components(std::string_view path) noexcept : path_(path) {}

  std::optional<Component> next() noexcept {
    if (at_ == 0 && !path_.empty() && path_.front() == '/') {
      at_ = 1;
      // Past a root, "." is no longer at the start, so "/./a" yields the root and then "a".
      first_ = false;
      return Component{Part::Root, {}};
    }
    // `at_` may equal the size, which reads one empty last part and then ends the loop. "./a//b/."
    // yields Current, "a", "b" and nothing more.
    while (at_ <= path_.size()) {
      std::size_t end = path_.find('/', at_);
      if (end == std::string_view::npos) {
        end = path_.size();
      }
      const std::string_view name = path_.substr(at_, end - at_);
      const bool first = first_;
      first_ = false;
      at_ = end + 1;
      if (name == "." && first) {
        return Component{Part::Current, {}};
      }
      if (name == "..") {
        return Component{Part::Parent, {}};
      }
      if (!name.empty() && name != ".") {
        return Component{Part::Name, name};
      }
    }
    return std::nullopt;
  }

private:
  std::string_view path_;
  std::size_t at_ = 0;
  bool first_ = true;
};

} // namespace

std::size_t utf16_length(std::string_view utf8) noexcept {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t run = ascii_end(utf8, at);
    units += run - at;
    if (run == utf8.size())
      break;
    const Scalar s = decode_at(utf8, run);
    // Points above U+FFFF take a surrogate pair. An invalid stretch reads as U+FFFD and so counts
    // one unit.
    units += s.point > 0xffff ? 2 : 1;
    at = run + s.length;
  }
  return units;
}

std::string_view utf16_prefix(std::string_view utf8, std::size_t limit) noexcept {
  std::size_t units = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const Scalar s = decode_at(utf8, at);
    const std::size_t width = s.point > 0xffff ? 2 : 1;
    // Tested before the width is added, so a pair that would straddle the limit is left out whole:
    // a limit of 1 on an emoji gives an empty view.
    if (units + width > limit)
      return utf8.substr(0, at);
    units += width;
    at += s.length;
  }
  return utf8;
}

bool holds_unspeakable(std::string_view utf8) noexcept {
  for (std::size_t at = 0; at < utf8.size();) {
    const Scalar s = decode_at(utf8, at);
    // C2 85 decodes to the control U+0085 and counts; a lone byte 85 is invalid and is passed
    // over.
    if (s.valid && is_unspeakable(s.point))
      return true;
    at += s.length;
  }
  return false;
}

std::size_t char_count(std::string_view utf8) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t run = ascii_end(utf8, at);
    count += run - at;
    if (run == utf8.size())
      break;
    ++count;
    at = run + decode_at(utf8, run).length;
  }
  return count;
}

bool is_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = ascii_end(bytes, 0); at < bytes.size(); at = ascii_end(bytes, at)) {
    const Scalar s = decode_at(bytes, at);
    if (!s.valid) {
      return false;
    }
    at += s.length;
  }
  return true;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  std::size_t end = limit;
  // `text[end]` is in range because the text is longer than `limit`. Stepping back over
  // continuation bytes puts the cut before a lead byte: "aé" with a limit of 2 becomes "a…". The
  // mark's own bytes come on top of the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened. An empty text still gives two quotes, which is one empty word.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(bytes, [&](const Scalar& s, std::size_t at) {
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  });
  return out;
}

std::string duration(std::chrono::nanoseconds span) {
  const auto count = span.count();
  const bool negative = count < 0;
  // Negated in unsigned arithmetic so the most negative value stays exact.
  const std::uint64_t ns =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  // The largest unit that fits is chosen and nothing is rounded: 999'999'999 ns is "999.999999ms",
  // and 90 seconds stay "90s".
  if (ns >= 1'000'000'000) {
    out += with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  } else if (ns >= 1'000'000) {
    out += with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  } else if (ns >= 1'000) {
    out += with_fraction(ns / 1'000, ns % 1'000, 3, "\u00B5s");
  } else {
    out += with_fraction(ns, 0, 0, "ns");
  }
  return out;
}

std::strong_ordering compare_paths(std::string_view a, std::string_view b) noexcept {
  // Only a shortcut: different spellings can also compare equal below, such as "a//b" and "a/b/",
  // so an ordered container would hold them as one key.
  if (a == b) {
    return std::strong_ordering::equal;
  }
  Components left(a);
  Components right(b);
  for (;;) {
    const auto x = left.next();
    const auto y = right.next();
    // Whichever path runs out first sorts first, so a folder comes before what lies in it; both
    // ending together is equality.
    if (!x || !y) {
      return x.has_value() <=> y.has_value();
    }
    if (auto c = *x <=> *y; c != 0) {
      return c;
    }
  }
}

bool append_utf8(std::string& out, char32_t code) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return false;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // The lead byte carries the top bits and each later byte six more: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

} // namespace corvane::text
