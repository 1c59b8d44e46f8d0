/*
 * Parses the table of scrub rules, folds a text so that a secret broken up by layout reads as one
 * run, and lists the forms a secret can take. Folding copies the kept bytes into a new string and
 * records each skipped stretch in `shifts`, and `source` turns a folded offset back into an offset
 * of the original text. Dump lines are recognised by trying each shape from the rules against a
 * whole line. `spellings` passes the secret through the same folding as the searched text, so the
 * two can be compared. The base64 forms are built apart from the rules, as cores that do not
 * depend on the neighbouring bytes.
 */
#include "redact/spelling.hpp"

#include <algorithm>
#include <cstring>

#include "embedded/redact_scrub_rules.hpp"
#include "text/text.hpp"

namespace corvane::redact::spelling {

json::Result<Percent> Percent::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct Percent"));
  CORVANE_TRY(kept, f.required<std::string>("kept"));
  CORVANE_TRY(plus, f.required<bool>("spaceAsPlus"));
  return Percent{std::move(kept), plus};
}

json::Result<DumpShape> DumpShape::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct DumpShape"));
  DumpShape d;
  CORVANE_TRY(offset_digits, f.required<std::uint32_t>("offsetDigits"));
  CORVANE_TRY(offset_end, f.required<std::string>("offsetEnd"));
  CORVANE_TRY(group_digits, f.required<std::uint32_t>("groupDigits"));
  CORVANE_TRY(text_open, f.required<std::string>("textOpen"));
  CORVANE_TRY(text_close, f.required<std::string>("textClose"));
  CORVANE_TRY(bytes_per_line, f.required<std::uint32_t>("bytesPerLine"));
  d.offset_digits = offset_digits;
  d.offset_end = std::move(offset_end);
  d.group_digits = group_digits;
  d.text_open = std::move(text_open);
  d.text_close = std::move(text_close);
  d.bytes_per_line = bytes_per_line;
  return d;
}

json::Result<ScrubRules> ScrubRules::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct ScrubRules"));
  ScrubRules r;
  CORVANE_TRY(min_chars, f.required<std::uint32_t>("knownSecretMinChars"));
  CORVANE_TRY(escapes, f.required<std::uint32_t>("jsonEscapes"));
  CORVANE_TRY(percent, f.required<std::vector<Percent>>("percentSpellings"));
  CORVANE_TRY(group_digits, f.required<std::vector<std::uint32_t>>("hexGroupDigits"));
  CORVANE_TRY(separators, f.required<std::vector<std::string>>("hexGroupSeparators"));
  CORVANE_TRY(marks, f.required<std::vector<std::string>>("lineNumberMarks"));
  CORVANE_TRY(bits, f.required<double>("learnedMinBitsPerChar"));
  CORVANE_TRY(defaults, f.required<std::vector<std::string>>("learnedDefaults"));
  CORVANE_TRY(dumps, f.required<std::vector<DumpShape>>("dumpShapes"));
  r.known_secret_min_chars = min_chars;
  r.json_escapes = escapes;
  r.percent_spellings = std::move(percent);
  // The table's numbers are read as 32-bit values and widened one by one, because a vector of
  // another element type cannot be moved in.
  r.hex_group_digits.assign(group_digits.begin(), group_digits.end());
  r.hex_group_separators = std::move(separators);
  r.line_number_marks = std::move(marks);
  r.learned_min_bits_per_char = bits;
  r.learned_defaults = std::move(defaults);
  r.dump_shapes = std::move(dumps);
  return r;
}

json::Result<ScrubRules> read_scrub_rules(std::string_view text) {
  CORVANE_TRY(doc, json::parse(text));
  return ScrubRules::from_json(doc);
}

const ScrubRules* scrub_rules() {
  // The static is initialised once, even when several threads call first. A table that fails to
  // parse is remembered as empty and is not tried again, so callers must handle null. The pointer
  // leads into this cell, so nobody frees it.
  static const std::optional<ScrubRules> cell = []() -> std::optional<ScrubRules> {
    auto rules = read_scrub_rules(embedded::redact_scrub_rules());
    if (!rules)
      return std::nullopt;
    return std::move(*rules);
  }();
  return cell ? &*cell : nullptr;
}

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that a byte of 0x80 or more gives an index from 0 to 15 and
  // not a negative one.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

bool is_hex(char c) {
  return text::hex_value(c) >= 0;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

} // namespace

// Works back from the line's end, because a text column of `n` bytes has a fixed width. With "|"
// as both marks and `n` = 2, the area "41 42  |AB|" has end 11, close 10, column 8 and open 7, and
// the hex digits before open add up to 2 * 2. With `n` = 1, open falls on "A", the byte before it
// is "|" and not a space, and the reading fails.
std::optional<DumpColumns> DumpShape::read(std::string_view text, std::size_t hex_start,
                                           std::size_t end, std::size_t n) const {
  // Keeps the unsigned subtractions below from wrapping and `open` from falling before
  // `hex_start`.
  if (end < hex_start + text_close.size() + n + text_open.size())
    return std::nullopt;
  const std::size_t close = end - text_close.size();
  const std::size_t column = close - n;
  const std::size_t open = column - text_open.size();
  // At least two spaces must part the hex area from the text column. The first test also keeps
  // both lookups inside the hex area.
  if (open < hex_start + 2 || text[open - 1] != ' ' || text[open - 2] != ' ')
    return std::nullopt;
  if (text.compare(close, text_close.size(), text_close) != 0 ||
      text.compare(open, text_open.size(), text_open) != 0)
    return std::nullopt;
  DumpColumns out;
  out.groups.reserve(bytes_per_line);
  std::size_t digits = 0;
  for (std::size_t i = hex_start; i < open;) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (!is_hex(text[i]))
      return std::nullopt;
    std::size_t j = i;
    while (j < open && is_hex(text[j]))
      ++j;
    const std::size_t len = j - i;
    // A group holds whole bytes, so an odd number of digits rules the line out. A longer group
    // than the shape's does too, while the number of spaces between groups is left open.
    if (len % 2 != 0 || len > group_digits)
      return std::nullopt;
    out.groups.emplace_back(i, j);
    digits += len;
    i = j;
  }
  // The digits must match the assumed text width exactly. This is what ties the guessed `n` to the
  // bytes really shown.
  if (out.groups.empty() || digits != 2 * n)
    return std::nullopt;
  // Only the last group may be short, as on a final line that runs out of bytes in the middle of a
  // group.
  for (std::size_t g = 0; g + 1 < out.groups.size(); ++g)
    if (out.groups[g].second - out.groups[g].first != group_digits)
      return std::nullopt;
  out.column = {column, close};
  return out;
}

// `at` must be the start of a line. Shapes are tried in the table's order and byte counts from 1
// upwards, and the first reading that fits wins, so reordering the table can change the result.
std::optional<DumpLine> ScrubRules::dump_line(std::string_view text, std::size_t at) const {
  const std::size_t lf = text.find('\n', at);
  std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
  // Drops the "\r" of a "\r\n" from the line, since the closing mark has to sit right at `end`.
  if (lf != std::string_view::npos && end > at && text[end - 1] == '\r')
    --end;
  std::size_t lead = at;
  while (lead < end && is_hex(text[lead]))
    ++lead;
  for (std::size_t row = 0; row < dump_shapes.size(); ++row) {
    const DumpShape& shape = dump_shapes[row];
    // The offset may have more digits than the shape asks for, as it does in a large dump, but not
    // fewer.
    if (lead - at < shape.offset_digits ||
        text.substr(lead, shape.offset_end.size()) != shape.offset_end)
      continue;
    const std::size_t hex_start = lead + shape.offset_end.size();
    // The comparison above looks at the whole text, so the offset's end mark could match past this
    // line's end.
    if (hex_start > end)
      continue;
    for (std::size_t n = 1; n <= shape.bytes_per_line; ++n) {
      if (auto columns = shape.read(text, hex_start, end, n))
        return DumpLine{std::move(*columns), row, end, next};
    }
  }
  return std::nullopt;
}

// Walks the text once. At each step it folds a dump block, a line break or an escape sequence, or
// copies plain bytes. `p` is the next unread source byte, and each branch moves it forward by
// exactly what it skipped or copied, which keeps `shifts` right.
Folded Folded::of(const ScrubRules& rules, std::string_view text, int mode) {
  Folded f;
  f.text.reserve(text.size());
  std::size_t skipped = 0;
  // Stores the running total and not the length of this gap, so that `source` needs a single
  // lookup. Empty gaps leave no entry.
  auto skip = [&](std::size_t x, std::size_t y) {
    if (y > x) {
      skipped += y - x;
      f.shifts.emplace_back(f.text.size(), skipped);
    }
  };
  auto copy = [&](std::size_t x, std::size_t y) { f.text.append(text.substr(x, y - x)); };
  const std::size_t n = text.size();
  std::size_t p = 0;
  // The run of escape sequences that ended last.
  std::size_t escapes_start = 0, escapes_end = 0;
  while (p < n) {
    // Dump lines are looked for only at the start of a line, so this test has to come before any
    // byte of the line is consumed.
    if (p == 0 || text[p - 1] == '\n') {
      if (auto line = rules.dump_line(text, p)) {
        f.dumped = true;
        while (true) {
          if (mode == 0) {
            for (auto [start, end] : line->columns.groups) {
              skip(p, start);
              copy(start, end);
              p = end;
            }
          } else {
            skip(p, line->columns.column.first);
            copy(line->columns.column.first, line->columns.column.second);
            p = line->columns.column.second;
          }
          skip(p, line->end);
          p = line->end;
          if (line->next < n) {
            auto following = rules.dump_line(text, line->next);
            // Lines of the same shape are joined without their line break, so a secret that runs
            // over several dump lines becomes one run. A line of another shape ends the block, and
            // the break before it goes through the ordinary handling below.
            if (following && following->shape == line->shape) {
              skip(p, line->next);
              p = line->next;
              line = std::move(following);
              continue;
            }
          }
          break;
        }
        continue;
      }
    }
    const char c = text[p];
    const bool line_break = c == '\n' || (c == '\r' && p + 1 < n && text[p + 1] == '\n');
    // The text before a line break is what stands before the escapes that end the line.
    const std::size_t before = p == escapes_end ? escapes_start : p;
    // A break is folded only between token characters, as in a soft-wrapped key. In "abc", ESC
    // "[0m", "\n" the byte before the break is "m" of the escape, so `before` goes back to 3 and
    // the test sees "c".
    if (line_break && before != 0 && is_token(text[before - 1])) {
      const std::size_t q = c == '\n' ? p + 1 : p + 2;
      std::size_t r = q;
      while (r < n && is_blank(text[r]))
        ++r;
      if (r < n) {
        bool joined = false;
        if (is_digit(text[r])) {
          std::size_t e = r;
          while (e < n && is_digit(text[e]))
            ++e;
          // If "|" is a mark, "abc\n 12|def" folds to "abcdef". The first mark that matches
          // decides. When no token character follows it, the number counts as text and the branch
          // below joins the lines with the digits kept.
          for (auto& mark : rules.line_number_marks) {
            if (mark.empty() || text.substr(e, mark.size()) != mark)
              continue;
            const std::size_t after = e + mark.size();
            if (after < n && is_token(text[after])) {
              skip(p, after);
              p = after;
              joined = true;
            }
            break;
          }
        }
        if (joined)
          continue;
        if (is_token(text[r])) {
          skip(p, r);
          p = r;
          continue;
        }
      }
      // For "\r\n" this copies just the "\r", and the "\n" is handled on the next round.
      copy(p, p + 1);
      ++p;
      continue;
    }
    // Reached by a "\r" that ends no line and by a break that does not follow a token character.
    if (c == '\n' || c == '\r') {
      copy(p, p + 1);
      ++p;
      continue;
    }
    if (const std::size_t length = escape_at(text, p); length > 0) {
      // Escapes that follow one another directly count as one run, so the start moves only when
      // there is text between them.
      if (p != escapes_end)
        escapes_start = p;
      skip(p, p + length);
      p += length;
      escapes_end = p;
      continue;
    }
    // Nothing happens before the next line break or escape: copy up to it at once.
    const void* lf = std::memchr(text.data() + p, '\n', n - p);
    std::size_t stop =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) : n;
    // Stops before the "\r" of a "\r\n", so that the line-break branch sees both bytes together.
    if (stop > p && stop < n && text[stop - 1] == '\r')
      --stop;
    // The search starts one byte on, because an ESC at `p` itself has just been found to begin no
    // skippable sequence and is copied as text.
    if (const void* esc = std::memchr(text.data() + p + 1, '\x1b', stop > p ? stop - p - 1 : 0))
      stop = static_cast<std::size_t>(static_cast<const char*>(esc) - text.data());
    if (stop == p)
      stop = p + 1;
    copy(p, stop);
    p = stop;
  }
  return f;
}

// Line breaks, gutters and dumps stay as they are here, and `shifts` is filled in the same way as
// in `of`, so `source` works on both.
Folded Folded::plain(std::string_view text) {
  Folded f;
  std::size_t skipped = 0;
  for (std::size_t p = 0; p < text.size();) {
    const void* esc = std::memchr(text.data() + p, '\x1b', text.size() - p);
    const std::size_t at =
        esc ? static_cast<std::size_t>(static_cast<const char*>(esc) - text.data()) : text.size();
    f.text.append(text.substr(p, at - p));
    p = at;
    if (p == text.size())
      break;
    if (const std::size_t length = escape_at(text, p); length > 0) {
      skipped += length;
      f.shifts.emplace_back(f.text.size(), skipped);
      p += length;
    } else {
      // An ESC that starts no recognised sequence is kept as an ordinary byte, which also moves
      // the loop on.
      f.text += text[p++];
    }
  }
  return f;
}

// For ESC "[31m" the parameters are "31", the final byte is "m" and the result is 5. A sequence
// cut off by the end of the text gives 0 and so stays in the folded text.
std::size_t escape_at(std::string_view text, std::size_t at) noexcept {
  const std::size_t n = text.size();
  if (at + 1 >= n || text[at] != '\x1b')
    return 0;
  auto in = [&](std::size_t i, char low, char high) {
    return i < n && text[i] >= low && text[i] <= high;
  };
  std::size_t i = at + 1;
  if (text[i] == '[') {
    // A control sequence: parameters, then intermediates, then one final byte.
    ++i;
    while (in(i, 0x30, 0x3f))
      ++i;
    while (in(i, 0x20, 0x2f))
      ++i;
    return in(i, 0x40, 0x7e) ? i + 1 - at : 0;
  }
  // An escape with intermediates, such as the one that picks a character set.
  while (in(i, 0x20, 0x2f))
    ++i;
  // At least one intermediate byte is required: ESC "(B" gives 3, while ESC "c" or ESC "]" gives
  // 0.
  return i > at + 1 && in(i, 0x30, 0x7e) ? i + 1 - at : 0;
}

// Takes the last shift at or before `x`. Folding "ab\ncd" gives "abcd" with the shift (2, 1), so 1
// stays 1 and 2 becomes 3.
std::size_t Folded::source(std::size_t x) const noexcept {
  auto it = std::upper_bound(shifts.begin(), shifts.end(), x,
                             [](std::size_t v, const auto& pair) { return v < pair.first; });
  return it == shifts.begin() ? x : x + std::prev(it)->second;
}

// In that example the span [0, 2) maps to [0, 2), where mapping the end directly would give 3 and
// take in the line break. The span must not be empty, because `b - 1` wraps at 0.
std::pair<std::size_t, std::size_t> Folded::source_span(std::size_t a,
                                                        std::size_t b) const noexcept {
  return {source(a), source(b - 1) + 1};
}

// Without a dump line both modes give the same text, so the second pass is made only when the
// first one met a dump.
std::vector<Folded> ScrubRules::views(std::string_view text) const {
  std::vector<Folded> out;
  out.push_back(Folded::of(*this, text, 0));
  if (out.front().dumped)
    out.push_back(Folded::of(*this, text, 1));
  return out;
}

std::string json_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      // The cast matters where char is signed: bytes of UTF-8 text would otherwise be negative and
      // be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u00";
        out += hex(std::string_view(&c, 1), false);
      } else {
        out.push_back(c);
      }
    }
  }
  return out;
}

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The kept characters are tested before the space rule, so a row that keeps the space leaves it
// alone. Otherwise "a b" becomes "a+b" or "a%20b", depending on the row.
std::string percent_encoded(std::string_view s, const Percent& row, bool upper) {
  std::string out;
  for (char c : s) {
    if (is_ascii_alnum(c) || row.kept.find(c) != std::string::npos) {
      out.push_back(c);
    } else if (c == ' ' && row.space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out += hex(std::string_view(&c, 1), upper);
    }
  }
  return out;
}

} // namespace

// The rules' minimum length is not applied here, and an empty secret yields a single empty
// spelling.
std::vector<std::string> spellings(const ScrubRules& rules, std::string_view secret) {
  std::vector<std::string> out;
  out.emplace_back(secret);
  // A secret with line breaks or escapes of its own is folded in the searched views, so its folded
  // form has to be listed as well.
  out.push_back(Folded::of(rules, secret, 0).text);
  std::string escaped(secret);
  // Each round escapes the previous result, for JSON nested in JSON strings: a quote becomes \"
  // and then \\\".
  for (std::size_t i = 0; i < rules.json_escapes; ++i) {
    escaped = json_escaped(escaped);
    out.push_back(escaped);
  }
  for (const auto& row : rules.percent_spellings) {
    out.push_back(percent_encoded(secret, row, true));
    out.push_back(percent_encoded(secret, row, false));
  }
  out.push_back(hex(secret, false));
  out.push_back(hex(secret, true));
  const std::size_t n = secret.size();
  for (std::size_t digits : rules.hex_group_digits) {
    const std::size_t g = digits / 2;
    if (g < 1)
      continue;
    // A secret may start in the middle of a group, so each possible length of the first group is
    // tried. With 4 digits per group, the bytes 61 62 63 and a space give "6162 63" for k = 2 and
    // "61 6263" for k = 1.
    for (std::size_t k = g; k >= 1; --k) {
      for (const auto& separator : rules.hex_group_separators) {
        for (bool upper : {true, false}) {
          const std::size_t first = std::min(k, n);
          std::string t = hex(secret.substr(0, first), upper);
          for (std::size_t i = first; i < n; i += g) {
            t += separator;
            t += hex(secret.substr(i, g), upper);
          }
          out.push_back(std::move(t));
        }
      }
    }
  }
  // Many forms coincide, for instance when the secret has nothing to escape or is shorter than the
  // first group.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Three bytes become four characters. A rest of one byte gives two and a rest of two gives three,
// the missing bits being zero: "a" becomes "YQ". The alphabet must hold 64 characters, since it is
// indexed without a check.
std::string base64(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t j) { return static_cast<unsigned char>(bytes[j]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

// The `k` zero bytes stand in for unknown bytes before the secret. Characters that mix in their
// bits, or the bits of what follows, are cut off, so the rest is the same whatever surrounds the
// secret.
std::vector<Core> base64_cores(std::string_view secret) {
  std::vector<Core> out;
  const std::size_t n = secret.size();
  for (std::size_t k = 0; k <= 2; ++k) {
    std::string padded(k, '\0');
    padded += secret;
    for (auto alphabet : {standard_alphabet, url_safe_alphabet}) {
      const std::string encoded = base64(padded, alphabet);
      // The start rounds up and the end rounds down to whole 6-bit characters. For k = 1 and 4
      // secret bytes, the secret covers bits 8 to 39, so from is 2, to is 6 and both edges are
      // partial.
      const std::size_t from = (8 * k + 5) / 6;
      const std::size_t to = 8 * (k + n) / 6;
      // A very short secret may fill no character at an alignment: one byte at k = 1 gives 2 for
      // both bounds, and no core is added.
      if (to <= from)
        continue;
      out.push_back(Core{encoded.substr(from, to - from), k != 0, (8 * (k + n)) % 6 != 0});
    }
  }
  return out;
}

} // namespace corvane::redact::spelling
