/*
 * Gives YAML scalars their core schema types and flattens a document's top mapping into plain
 * values. top_mapping loads the text, keeps the entries whose keys are strings and passes each
 * value to shallow, which hands scalars to scalar_of and opens a sequence one level only. Scalar
 * typing rests on the tag first and on the patterns after that, tried in a fixed order.
 */
#include "yaml/yaml.hpp"

#include <charconv>
#include <exception>

#include <re2/re2.h>

namespace corvane::yaml {

namespace {

constexpr std::string_view str_tag = "tag:yaml.org,2002:str";

const RE2& null_form() {
  // The empty alternative makes a plain scalar with no text null.
  static const RE2 form("(|~|null|Null|NULL)");
  return form;
}
const RE2& bool_form() {
  static const RE2 form("(true|True|TRUE|false|False|FALSE)");
  return form;
}
const RE2& int_form() {
  // Only decimals may have a sign, so "-0x1F" is no integer and ends up a string. Leading zeros
  // stay decimal: "010" is ten.
  static const RE2 form("([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
  return form;
}
const RE2& float_form() {
  // Also matches plain decimals such as "12", which is why scalar_of tries the integer form first.
  static const RE2 form("([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
                        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))");
  return form;
}

// The integer a core-schema integer text names, when it fits in 64 bits.
std::optional<std::int64_t> integer_of(std::string_view written) {
  int base = 10;
  std::string digits;
  if (written.starts_with("0o") || written.starts_with("0x")) {
    base = written[1] == 'o' ? 8 : 16;
    // from_chars does not accept the prefix, so it is cut off: "0x1F" is read as "1F" in base 16,
    // giving 31.
    digits = written.substr(2);
  } else {
    // from_chars takes a leading "-" but not a "+".
    digits = written.starts_with('+') ? written.substr(1) : written;
  }
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, failed] = std::from_chars(digits.data(), end, value, base);
  if (failed != std::errc{} || stop != end)
    return std::nullopt;
  return value;
}

Value scalar_of(const YAML::Node& node) {
  Value value;
  const std::string& tag = node.Tag();
  const std::string& written = node.Scalar();
  // The parser tags a quoted scalar "!" and a plain untagged one "?", so a quoted "true" stays a
  // string and never meets the patterns.
  if (tag == "!" || tag == str_tag) {
    value.kind = Kind::String;
    value.text = written;
    return value;
  }
  if (tag != "?") {
    value.kind = Kind::Other;
    return value;
  }
  if (RE2::FullMatch(written, null_form())) {
    value.kind = Kind::Null;
  } else if (RE2::FullMatch(written, bool_form())) {
    value.kind = Kind::Boolean;
    value.boolean = written.front() == 't' || written.front() == 'T';
  } else if (RE2::FullMatch(written, int_form())) {
    if (auto integer = integer_of(written)) {
      value.kind = Kind::Integer;
      value.integer = *integer;
    } else {
      // Too long for 64 bits, as 9223372036854775808 is by one; the written text is kept so no
      // digit is lost.
      value.kind = Kind::Real;
      value.text = written;
    }
  } else if (RE2::FullMatch(written, float_form())) {
    value.kind = Kind::Real;
    value.text = written;
  } else {
    value.kind = Kind::String;
    value.text = written;
  }
  return value;
}

Value shallow(const YAML::Node& node, bool with_items) {
  switch (node.Type()) {
  case YAML::NodeType::Scalar:
    return scalar_of(node);
  case YAML::NodeType::Sequence: {
    Value value{.kind = Kind::Sequence};
    if (with_items)
      for (const auto& item : node)
        value.items.push_back(shallow(item, false));
    return value;
  }
  case YAML::NodeType::Map:
    return Value{.kind = Kind::Mapping};
  default:
    return Value{.kind = Kind::Null};
  }
}

} // namespace

bool core_schema_string(const YAML::Node& node) {
  // IsDefined must come first, because yaml-cpp throws when an invalid node is asked for its type.
  if (!node.IsDefined() || !node.IsScalar())
    return false;
  return scalar_of(node).kind == Kind::String;
}

std::optional<std::map<std::string, Value>> top_mapping(std::string_view text) {
  try {
    const YAML::Node first = YAML::Load(std::string(text));
    std::map<std::string, Value> entries;
    if (!first.IsDefined() || first.IsNull())
      return entries;
    if (!first.IsMap())
      return std::nullopt;
    for (const auto& entry : first) {
      const auto& key = entry.first;
      // A plain 1 or true as key is skipped without failing the document; the same key in quotes
      // is kept.
      if (!core_schema_string(key))
        continue;
      // Keys are compared by content, so a and "a" are the same name and the whole document is
      // refused.
      if (!entries.emplace(key.Scalar(), shallow(entry.second, true)).second)
        return std::nullopt;
    }
    return entries;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace corvane::yaml
