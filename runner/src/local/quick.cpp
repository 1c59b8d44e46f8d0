/*
 * Turns JSON text into json values in one forward pass, and writes values back as compact text. A
 * Reader holds a view of the text and a cursor; its steps move the cursor on and return false on
 * failure without winding it back. parsed() runs a whole text through document(), while a record
 * is read by opened(), then member() and one value call in turn until member() is false, then
 * finished(). Reading and writing strings share plain_run() to skip over bytes that need no work
 * and sequence() to check the multi-byte ones.
 */
#include "local/quick.hpp"
#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvane::local::quick {

namespace {

// A byte has its top bit set exactly when it is not ASCII, so one AND with this tests eight bytes.
constexpr std::uint64_t high_bits = 0x8080808080808080ull;

// The escapes a reader takes after a backslash, and the bytes they stand for.
constexpr char escape_letters[] = "\"\\/bfnrt";
// Paired with escape_letters by position: 'n' stands at index 5 there and the line feed at index 5
// here, so both must change together.
constexpr char escaped_bytes[] = "\"\\/\b\f\n\r\t";
// The bytes the writer escapes with a letter, and those letters; other control bytes get \u00xx.
constexpr char short_escaped[] = "\"\\\b\f\n\r\t";
// Also paired by position: the line feed is at index 4 of short_escaped and 'n' at index 4 here.
// The slash is left out, as it is written unescaped.
constexpr char short_letters[] = "\"\\bfnrt";

} // namespace

std::size_t sequence(std::string_view s, std::size_t at) noexcept {
  const auto one = text::decode_at(s, at);
  return one.valid ? one.length : 0;
}

namespace {

constexpr std::uint64_t low_bits = 0x0101010101010101ull;

// True when one of the eight bytes is zero.
constexpr bool zero_byte(std::uint64_t word) noexcept {
  // Taking 1 from a zero byte borrows and sets its top bit; `~word` drops bytes whose top bit was
  // set before. The borrow can also flag a 0x01 just above a zero byte, so the result tells
  // whether there is a zero, not where.
  return ((word - low_bits) & ~word & high_bits) != 0;
}

// How far from `at` the bytes stand in a JSON string as they are: no quote, backslash,
// control byte or start of a multi-byte sequence. Eight bytes are looked at a time.
std::size_t plain_run(std::string_view s, std::size_t at) noexcept {
  while (at + 8 <= s.size()) {
    std::uint64_t word;
    // Copied because the address need not be aligned. Byte order does not matter, since the tests
    // below only ask whether some byte matches: XOR with a word of eight quotes, for one, turns a
    // quote into zero.
    std::memcpy(&word, s.data() + at, sizeof word);
    // With no byte at 0x80 or past it, a byte under 0x20 is the one that borrows.
    if ((word & high_bits) != 0 || ((word - low_bits * 0x20) & ~word & high_bits) != 0 ||
        zero_byte(word ^ (low_bits * '"')) || zero_byte(word ^ (low_bits * '\\')))
      break;
    at += 8;
  }
  // Handles the last bytes, fewer than eight, and finds the exact stop inside a word that failed:
  // with a quote at offset 7 the word loop stops at 0 and this one walks on to 7.
  while (at < s.size()) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
      break;
    ++at;
  }
  return at;
}

} // namespace

std::size_t plain_end(std::string_view s, std::size_t at) noexcept {
  return plain_run(s, at);
}

std::optional<json::Value> Reader::document() {
  json::Value out;
  if (!value(out, 0))
    return std::nullopt;
  blank();
  // A value followed by anything but blanks is declined, so "1 2" gives none.
  if (at_ != s_.size())
    return std::nullopt;
  return out;
}

bool Reader::opened() noexcept {
  blank();
  if (at_ >= s_.size() || s_[at_] != '{')
    return false;
  ++at_;
  return true;
}

// The previous member's value must have been read, or next() meets its first byte and reports Bad.
// False means the end as well as a failure; closed_ keeps the two apart for finished(). Names are
// not compared with earlier ones here, as object() does.
bool Reader::member(std::string& name) {
  blank();
  if (first_) {
    first_ = false;
    // A closing brace without a comma before it is taken here only for the first member. In
    // `{"a":1,}` the comma leads on to key(), which finds no quote and fails.
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      closed_ = true;
      return false;
    }
  } else {
    Next n = next('}');
    closed_ = n == Next::Done;
    if (n != Next::More)
      return false;
  }
  // string() appends, so a name the caller reuses has to be emptied first.
  name.clear();
  return key(name);
}

bool Reader::string_value(std::string& out) {
  blank();
  // When the value is no string, only blanks have been passed and `out` is untouched, so
  // null_value() can still be tried on the same value.
  if (at_ >= s_.size() || s_[at_] != '"')
    return false;
  out.clear();
  return string(out);
}

bool Reader::null_value() noexcept {
  blank();
  return literal("null");
}

bool Reader::any_value(json::Value& out) {
  // Depth 1, because the value lies inside the object that opened() entered; the nesting limit
  // then falls where it does for document().
  return value(out, 1);
}

bool Reader::finished() noexcept {
  // Being at the end of the text is not enough: `{"a":1` ends there too, without its brace.
  if (!closed_)
    return false;
  blank();
  return at_ == s_.size();
}

void Reader::blank() noexcept {
  while (at_ < s_.size() &&
         (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
    ++at_;
}

bool Reader::literal(std::string_view word) noexcept {
  // The cursor never passes the end, which substr() needs to not throw. Close to the end the piece
  // is shorter than the word and so unequal, and the cursor stays put.
  if (s_.substr(at_, word.size()) != word)
    return false;
  at_ += word.size();
  return true;
}

bool Reader::value(json::Value& out, std::size_t depth) {
  blank();
  if (at_ >= s_.size())
    return false;
  switch (s_[at_]) {
  case '{':
    return object(out, depth);
  case '[':
    return array(out, depth);
  case '"': {
    std::string text;
    if (!string(text))
      return false;
    out = std::move(text);
    return true;
  }
  case 't':
    // Set before the word is checked, so `out` means nothing when this returns false. Letters
    // after the word, as in "truex", are caught by whoever looks for a comma, bracket or end next.
    out = true;
    return literal("true");
  case 'f':
    out = false;
    return literal("false");
  case 'n':
    out = nullptr;
    return literal("null");
  default:
    return number(out);
  }
}

// Past the opening bracket: true when the closing one follows at once.
bool Reader::closed_at_once(char close) noexcept {
  // Only an empty container may close here. After a comma the loops demand another entry, which is
  // how `[1,]` fails.
  ++at_;
  blank();
  if (at_ < s_.size() && s_[at_] == close) {
    ++at_;
    return true;
  }
  return false;
}

// After a member or an item: a comma (more follow) or the closing bracket (done); anything
// else is not for the quick path.
Reader::Next Reader::next(char close) noexcept {
  blank();
  if (at_ >= s_.size())
    return Next::Bad;
  // The character is consumed even when it is Bad, so the caller cannot try it as something else.
  const char c = s_[at_++];
  return c == ',' ? Next::More : c == close ? Next::Done : Next::Bad;
}

bool Reader::object(json::Value& out, std::size_t depth) {
  // The outermost container has depth 0, so at most depth_limit containers nest, which also bounds
  // the recursion through value().
  if (depth >= json::depth_limit)
    return false;
  out = json::Value::object();
  auto& members = out.get_ref<json::Value::object_t&>();
  if (closed_at_once('}'))
    return true;
  for (;;) {
    std::string name;
    if (!key(name))
      return false;
    json::Value member;
    if (!value(member, depth + 1))
      return false;
    // emplace() keeps the first entry and reports a repeated name, which ends the quick reading
    // instead of choosing between the two values.
    if (!members.emplace(std::move(name), std::move(member)).second)
      return false;
    if (Next n = next('}'); n != Next::More)
      return n == Next::Done;
  }
}

// A member's name and the colon after it.
bool Reader::key(std::string& name) {
  blank();
  if (at_ >= s_.size() || s_[at_] != '"' || !string(name))
    return false;
  blank();
  if (at_ >= s_.size() || s_[at_] != ':')
    return false;
  ++at_;
  return true;
}

bool Reader::array(json::Value& out, std::size_t depth) {
  if (depth >= json::depth_limit)
    return false;
  out = json::Value::array();
  auto& items = out.get_ref<json::Value::array_t&>();
  if (closed_at_once(']'))
    return true;
  for (;;) {
    // The item is read in place. The reference from back() holds during the nested call, since
    // that call changes the item and not this vector.
    items.emplace_back();
    if (!value(items.back(), depth + 1))
      return false;
    if (Next n = next(']'); n != Next::More)
      return n == Next::Done;
  }
}

bool Reader::hex4(std::uint32_t& code) noexcept {
  if (at_ + 4 > s_.size())
    return false;
  // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xe and 0xe9.
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hex_value(s_[at_++]);
    if (digit < 0)
      return false;
    code = (code << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Called with the cursor on the opening quote. Text is appended to `out`, which may hold part of
// the string when this fails.
bool Reader::string(std::string& out) {
  ++at_; // the opening quote
  for (;;) {
    const std::size_t run = plain_run(s_, at_);
    out.append(s_.substr(at_, run - at_));
    at_ = run;
    if (at_ >= s_.size())
      return false;
    const auto c = static_cast<unsigned char>(s_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c < 0x20)
      return false;
    if (c >= 0x80) {
      const std::size_t length = sequence(s_, at_);
      if (!length)
        return false;
      out.append(s_.substr(at_, length));
      at_ += length;
      continue;
    }
    if (++at_ >= s_.size())
      return false; // the backslash
    const char escape = s_[at_++];
    // strchr() also finds the terminating zero, so the test of `escape` keeps a zero byte after a
    // backslash from passing as an escape.
    if (const char* plain = std::strchr(escape_letters, escape); plain && escape) {
      out += escaped_bytes[plain - escape_letters];
      continue;
    }
    switch (escape) {
    case 'u': {
      std::uint32_t code = 0;
      if (!hex4(code))
        return false;
      // The second half of a surrogate pair cannot come first.
      if (code >= 0xDC00 && code <= 0xDFFF)
        return false;
      if (code >= 0xD800 && code <= 0xDBFF) {
        std::uint32_t low = 0;
        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (!text::append_utf8(out, code))
        return false;
      break;
    }
    default:
      return false;
    }
  }
}

bool Reader::digits() noexcept {
  const std::size_t start = at_;
  while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
    ++at_;
  return at_ > start;
}

// The number grammar of RFC 8259; integers are kept as integers, signed only when negative,
// as the strict reader keeps them.
bool Reader::number(json::Value& out) {
  const std::size_t start = at_;
  const bool negative = s_[at_] == '-';
  if (negative)
    ++at_;
  if (at_ >= s_.size())
    return false;
  // A leading zero stands alone: "012" stops after the 0, and the caller then finds a 1 where a
  // comma, bracket or end must be.
  if (s_[at_] == '0') {
    ++at_;
  } else if (!digits()) {
    return false;
  }
  bool whole = true;
  if (at_ < s_.size() && s_[at_] == '.') {
    ++at_;
    whole = false;
    if (!digits())
      return false;
  }
  if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
    ++at_;
    whole = false;
    if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-'))
      ++at_;
    if (!digits())
      return false;
  }
  const char* first = s_.data() + start;
  const char* last = s_.data() + at_;
  // The sign picks the type: 5 is kept unsigned and -5 signed. 9223372036854775808 therefore fits,
  // while -9223372036854775809 is out of range and declined.
  if (whole && negative) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && end == last) {
      out = n;
      return true;
    }
  } else if (whole) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && end == last) {
      out = n;
      return true;
    }
  }
  // Fractions, exponents and integers too large for 64 bits are the strict reader's.
  return false;
}

namespace {

// Appends the string in the writer's escaping: quotes, backslashes and control characters
// escaped (as \u00xx in lower-case hex where no short form exists), everything else as is.
bool escaped(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t run = plain_run(s, at);
    out.append(s.substr(at, run - at));
    at = run;
    if (at >= s.size())
      break;
    const auto c = static_cast<unsigned char>(s[at]);
    if (c >= 0x80) {
      const std::size_t length = sequence(s, at);
      if (!length)
        return false;
      out.append(s.substr(at, length));
      at += length;
      continue;
    }
    ++at;
    if (const char* shorter = std::strchr(short_escaped, c); shorter && c) {
      out += '\\';
      out += short_letters[shorter - short_escaped];
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += '"';
  return true;
}

// Serves both json types; members come out in the order their object type iterates them.
template <class J> bool write(const J& v, std::string& out) {
  switch (v.type()) {
  case J::value_t::null:
    out += "null";
    return true;
  case J::value_t::boolean:
    out += v.template get<bool>() ? "true" : "false";
    return true;
  case J::value_t::number_integer:
  case J::value_t::number_unsigned: {
    // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters.
    char buffer[24];
    auto [end, ec] =
        v.is_number_unsigned()
            ? std::to_chars(buffer, buffer + sizeof buffer, v.template get<std::uint64_t>())
            : std::to_chars(buffer, buffer + sizeof buffer, v.template get<std::int64_t>());
    out.append(buffer, end);
    return ec == std::errc();
  }
  case J::value_t::number_float:
    // The writer's own shortest form, which this does not try to match.
    out += v.dump(-1, ' ', false, J::error_handler_t::strict);
    return true;
  case J::value_t::string:
    return escaped(v.template get_ref<const std::string&>(), out);
  case J::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto& item : v.template get_ref<const typename J::array_t&>()) {
      if (!first)
        out += ',';
      first = false;
      if (!write(item, out))
        return false;
    }
    out += ']';
    return true;
  }
  case J::value_t::object: {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.template get_ref<const typename J::object_t&>()) {
      if (!first)
        out += ',';
      first = false;
      if (!escaped(key, out))
        return false;
      out += ':';
      if (!write(item, out))
        return false;
    }
    out += '}';
    return true;
  }
  // Binary and discarded values have no form here.
  default:
    return false;
  }
}

} // namespace

std::optional<json::Value> parsed(std::string_view text) {
  return Reader(text).document();
}

bool string_written(std::string_view text, std::string& out) {
  return escaped(text, out);
}

bool written(const json::Ordered& value, std::string& out) {
  return write(value, out);
}
bool written(const json::Value& value, std::string& out) {
  return write(value, out);
}

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (at + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      // Only a whole ASCII word is skipped. Otherwise one character is passed and the word test
      // starts again behind it, so a sequence is always checked from its first byte.
      if ((word & high_bits) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = sequence(bytes, at);
    if (!length)
      return false;
    at += length;
  }
  return true;
}

} // namespace corvane::local::quick
