/*
 * Judges whether text shows on screen as what it is, and whether names fit files and environment
 * variables. Text is decoded as strict UTF-8 and each code point is tested against the built-in
 * rule; `shows_plainly` applies that test through a whole JSON resource. When the built-in rule
 * cannot be read, the tests become stricter instead of letting text through. The name tests work
 * on ASCII bytes and need no rule.
 */
#include "harness/label_rule.hpp"

#include <algorithm>
#include <array>

#include "embedded/harness_label_rule.hpp"

namespace corvane::harness {

json::Result<LabelRule> LabelRule::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct LabelRule"));
  CORVANE_TRY(hidden, fields.required<std::vector<std::vector<std::uint32_t>>>("hidden"));
  CORVANE_TRY(breaks, fields.required<std::vector<std::uint32_t>>("breaks"));
  CORVANE_TRY(separators, fields.required<std::vector<std::uint32_t>>("separators"));
  LabelRule rule;
  for (const auto& range : hidden) {
    // The ranges are read as plain lists, so the length has to be checked before both ends are
    // indexed.
    if (range.size() != 2)
      return std::unexpected(json::JsonError::length(range.size(), "a pair"));
    rule.hidden.emplace_back(range[0], range[1]);
  }
  rule.breaks = std::move(breaks);
  rule.separators = std::move(separators);
  return rule;
}

namespace label_rule {
const std::optional<LabelRule>& rule() {
  // A failed read is kept too: the initialiser runs once, and later calls get the same empty
  // value.
  static const std::optional<LabelRule> cell = []() -> std::optional<LabelRule> {
    auto doc = json::parse(embedded::harness_label_rule());
    if (!doc)
      return std::nullopt;
    auto read = LabelRule::from_json(*doc);
    if (!read)
      return std::nullopt;
    return std::move(*read);
  }();
  return cell;
}
} // namespace label_rule

namespace {

bool listed(const std::vector<std::uint32_t>& points, char32_t c) {
  return std::find(points.begin(), points.end(), static_cast<std::uint32_t>(c)) != points.end();
}

// Decodes one code point at `at`, moving past it; nothing for a sequence that is not UTF-8
// (overlong, surrogate, above U+10FFFF, cut short), after moving one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // Plain `char` may be signed, and a byte above 0x7F would then compare as negative.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  // The lead byte gives the length, the first payload bits and the least value that length may
  // encode. For C3 A9, `c` starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, which is above the
  // least value 0x80.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    // A continuation byte with no lead, or a lead of 0xF8 and above, starts no sequence.
    ++at;
    return std::nullopt;
  }
  // Checked before the loop, which would otherwise read past the end of the text.
  if (at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // `least` catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to 0xD800 and
  // is refused as a surrogate.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return c;
}

bool plain_value(const json::Value& v, bool lenient, bool top) {
  switch (v.type()) {
  case json::Value::value_t::string:
    return !holds_hidden(v.get_ref<const std::string&>(), lenient);
  case json::Value::value_t::array:
    return std::all_of(v.begin(), v.end(),
                       [&](const json::Value& item) { return plain_value(item, lenient, false); });
  case json::Value::value_t::object:
    for (const auto& [name, item] : v.items()) {
      // Member names are held to the strict test even inside "spec", where string values may
      // contain tabs and line breaks.
      if (holds_hidden(name))
        return false;
      // Leniency starts only at the resource's own "spec" member and then passes down to
      // everything beneath it; a "spec" nested elsewhere does not start it.
      if (!plain_value(item, lenient || (top && name == "spec"), false))
        return false;
    }
    return true;
  default:
    return true;
  }
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

bool is_hidden(char32_t c) {
  // Control characters are hidden whatever the rule says, and that includes tab, line feed and
  // carriage return.
  if (c < 32 || (c >= 127 && c <= 159))
    return true;
  const auto& rule = label_rule::rule();
  // Without a rule, only printable ASCII counts as visible.
  if (!rule)
    return c > 127;
  if (listed(rule->breaks, c))
    return true;
  return std::any_of(rule->hidden.begin(), rule->hidden.end(),
                     [c](const auto& range) { return range.first <= c && c <= range.second; });
}

bool misleads_in_label(char32_t c) {
  if (is_hidden(c))
    return true;
  const auto& rule = label_rule::rule();
  // Without the separators no character can be cleared, so every label that is not empty misleads.
  if (!rule)
    return true;
  return listed(rule->separators, c);
}

bool misleads_in_label(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = next_code_point(text, at);
    if (!c || misleads_in_label(*c))
      return true;
  }
  return false;
}

bool holds_hidden(std::string_view text, bool lenient) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = next_code_point(text, at);
    if (!c)
      return true;
    // This has to come before `is_hidden`, which reports these three as hidden.
    if (lenient && (*c == 9 || *c == 10 || *c == 13))
      continue;
    if (is_hidden(*c))
      return true;
  }
  return false;
}

bool shows_plainly(const json::Value& resource) {
  // A resource without a readable kind counts as plain, so `admit` does not drop it on this
  // ground.
  if (!resource.is_object())
    return true;
  auto kind = resource.find("kind");
  if (kind == resource.end() || !kind->is_string())
    return true;
  const auto& word = kind->get_ref<const std::string&>();
  if (word != "law" && word != "hook" && word != "mcp-server")
    return true;
  return plain_value(resource, false, true);
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_')
      return false;
  // Windows reserves these device names in any letter case, so the comparison is made in lower
  // case: "CON" and "Com1" are refused, while "console" and "com10" pass.
  std::string lower;
  for (char c : name)
    lower += ascii_lower(c);
  static constexpr std::array<std::string_view, 4> devices{"con", "prn", "aux", "nul"};
  if (std::find(devices.begin(), devices.end(), lower) != devices.end())
    return false;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      is_ascii_digit(lower[3]))
    return false;
  return true;
}

bool is_variable_name(std::string_view name) {
  if (name.empty())
    return false;
  if (!is_ascii_letter(name.front()) && name.front() != '_')
    return false;
  // Skipping the first character is valid because the empty name has already returned. "_A1"
  // passes and "1A" does not.
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

} // namespace corvane::harness
