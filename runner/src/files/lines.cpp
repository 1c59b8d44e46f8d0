#include "files/lines.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::files {
namespace {

// The first byte from `from` on that is a quote, a backslash or no printable ASCII, or npos:
// where a string that holds no escape ends, found in one look at each byte, eight at a time.
std::size_t special(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  // Sixteen at a time where the machine has it: a byte below 0x20 or from 0x80 on is below
  // 0x20 as a signed byte.
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i space16 = _mm_set1_epi8(0x20);
  for (; from + 16 <= text.size(); from += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote16), _mm_cmpeq_epi8(bytes, backslash16)),
                     _mm_cmplt_epi8(bytes, space16));
    if (const int mask = _mm_movemask_epi8(found); mask != 0)
      return from + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  for (; from + 8 <= text.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, 8);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // A byte found sets its high bit; a borrow may set bits above it, never below, so the
    // lowest bit set is a byte found.
    const std::uint64_t found = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                word | ((word - ones * 0x20) & ~word);
    if (const std::uint64_t high = found & highs)
      return from + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  for (; from < text.size(); ++from) {
    const auto c = static_cast<unsigned char>(text[from]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
      return from;
  }
  return std::string_view::npos;
}

// Printable ASCII without a quote or a backslash: written and read as it stands.
bool plain(std::string_view text) {
  return special(text, 0) == std::string_view::npos;
}

void put(std::string& out, const json::Value& value) {
  switch (value.type()) {
  case json::Value::value_t::object: {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!std::exchange(first, false))
        out += ',';
      out += json::compact(json::Value(name));
      out += ':';
      put(out, member);
    }
    out += '}';
    return;
  }
  case json::Value::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto& member : value) {
      if (!std::exchange(first, false))
        out += ',';
      put(out, member);
    }
    out += ']';
    return;
  }
  case json::Value::value_t::string: {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() >= bulk_min && plain(text)) {
      // Room for the rest of the line as well: the text is not copied again for its end.
      out.reserve(out.size() + text.size() + 1024);
      out += '"';
      out += text;
      out += '"';
      return;
    }
    break;
  }
  default:
    break;
  }
  out += json::compact(value);
}

// A long string cut out of a line stands in it as "\u0000" and its index: no other string of
// the line can begin so, since the line holds no escaped NUL.
constexpr std::string_view cut_mark = "\\u0000";

// Sets the cut strings back in place of their marks.
void restored(json::Value& value, std::vector<std::string>& cut) {
  if (value.is_structured()) {
    for (auto& member : value)
      restored(member, cut);
    return;
  }
  if (!value.is_string())
    return;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.front() != '\0')
    return;
  std::size_t index = 0;
  const auto [end, failed] = std::from_chars(text.data() + 1, text.data() + text.size(), index);
  if (failed == std::errc() && end == text.data() + text.size() && index < cut.size())
    value = std::move(cut[index]);
}

} // namespace

std::string line_of(const json::Value& value) {
  std::string out;
  out.reserve(128);
  put(out, value);
  out += '\n';
  return out;
}

json::Result<json::Value> value_of_line(std::string_view line) {
  if (line.size() < 2 * bulk_min)
    return json::parse(line);
  std::string rest;
  std::vector<std::string> cut;
  std::size_t copied = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = line.find('"', at);
    if (open == std::string_view::npos)
      break;
    // A string of printable ASCII without an escape ends at the first byte of another kind:
    // its quote. Only a string of any other kind is looked through for its escapes.
    std::size_t close = special(line, open + 1);
    const bool simple = close != std::string_view::npos && line[close] == '"';
    if (!simple) {
      // The string's end: the first quote that no backslash escapes. Each byte is looked at
      // once, however many escapes the string holds.
      close = line.find('"', open + 1);
      std::size_t escape = line.find('\\', open + 1);
      while (close != std::string_view::npos && escape < close) {
        if (escape + 1 == close)
          close = line.find('"', close + 1);
        escape = line.find('\\', escape + 2);
      }
      if (close == std::string_view::npos)
        return json::parse(line);
    }
    at = close + 1;
    const std::string_view text = line.substr(open + 1, close - open - 1);
    // Only a simple string is cut: one that holds an escape or a byte beyond printable ASCII
    // stays in the line.
    if (!simple || text.size() < bulk_min)
      continue;
    const std::size_t next = line.find_first_not_of(" \t\n\r", at);
    if (next != std::string_view::npos && line[next] == ':')
      continue; // a member's name stays
    rest.append(line.substr(copied, open - copied));
    rest += '"';
    rest += cut_mark;
    rest += std::to_string(cut.size());
    rest += '"';
    copied = at;
    cut.emplace_back(text);
  }
  if (cut.empty())
    return json::parse(line);
  rest.append(line.substr(copied));
  std::size_t marks = 0;
  for (auto found = rest.find(cut_mark); found != std::string::npos;
       found = rest.find(cut_mark, found + 1))
    ++marks;
  auto value = marks == cut.size() ? json::parse(rest) : json::parse(line);
  if (!value)
    return json::parse(line); // the library's own account of what is wrong
  if (marks == cut.size())
    restored(*value, cut);
  return value;
}

Lines::Lines() : data_(static_cast<char*>(std::malloc(least_room))), size_(least_room) {
  if (!data_)
    throw std::bad_alloc();
}

Lines::~Lines() {
  std::free(data_);
}

std::span<char> Lines::room() {
  if (size_ - filled_ < least_room) {
    const std::size_t size = std::max(2 * size_, filled_ + least_room);
    auto* grown = static_cast<char*>(std::realloc(data_, size));
    if (!grown)
      throw std::bad_alloc();
    data_ = grown;
    size_ = size;
  }
  return {data_ + filled_, size_ - filled_};
}

void Lines::kept(std::size_t from) {
  if (from == 0)
    return;
  const std::size_t left = filled_ - from;
  std::memmove(data_, data_ + from, left);
  if (size_ > 4 * least_room && left < least_room) {
    // A long line was taken: its storage goes with it.
    if (auto* small = static_cast<char*>(std::realloc(data_, least_room))) {
      data_ = small;
      size_ = least_room;
    }
  }
  filled_ = left;
  scanned_ = left;
}

} // namespace corvane::files
