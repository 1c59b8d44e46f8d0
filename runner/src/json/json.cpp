/*
 * Reads JSON text under stricter rules than the library's own, words the errors of that reading,
 * and writes values back as text. parse hands the text to the library with a callback that follows
 * openings, keys and closings, so repeated names and deep nesting are noticed while the value is
 * being built. Type errors describe the offending value, its text coming from the same writer, and
 * Fields::of leads from a parsed value to its members.
 */
#include "json/json.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace corvane::json {

// The parser stores 7 as unsigned and -7 as signed, hence two integer cases. Strings go through
// compact to gain quotes and escapes, floats to keep their point: 1.0 stays 1.0.
std::string describe(const Value& value) {
  switch (value.type()) {
  case Value::value_t::null:
    return "null";
  case Value::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Value::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case Value::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Value::value_t::number_float:
    return fmt::format("floating point `{}`", compact(value));
  case Value::value_t::string:
    return fmt::format("string {}", compact(value));
  case Value::value_t::array:
    return "sequence";
  case Value::value_t::object:
    return "map";
  default:
    return "value";
  }
}

JsonError JsonError::type(const Value& got, std::string_view expected) {
  return {Kind::Type, fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

// One known word gives "expected a", two "expected one of a or b", three "expected one of a, b or
// c", each word in backticks.
JsonError JsonError::variant(std::string_view word, const std::vector<std::string_view>& known) {
  std::string list;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i)
      list += i + 1 == known.size() ? " or " : ", ";
    list += fmt::format("`{}`", known[i]);
  }
  return {Kind::Variant, fmt::format("unknown variant `{}`, expected {}{}", word,
                                     known.size() == 1 ? "" : "one of ", list)};
}

JsonError JsonError::length(std::size_t got, std::string_view expected) {
  return {Kind::Length, fmt::format("invalid length {}, expected {}", got, expected)};
}

// Duplicate and missing errors hold just the field's name as detail, so their sentence is made
// here; the other kinds carry a whole sentence.
std::string JsonError::message() const {
  switch (kind_) {
  case Kind::Duplicate:
    return fmt::format("duplicate field `{}`", detail_);
  case Kind::Missing:
    return fmt::format("missing field `{}`", detail_);
  default:
    return detail_;
  }
}

// The library's exception texts start with "[json.exception.parse_error.101] ".
std::string library_text(const std::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<Value> parse(std::string_view text, Repeats repeats,
                    std::initializer_list<std::string_view> named) {
  // The library ends its input at a NUL and skips a leading byte-order mark, so what follows a
  // NUL would go unread and two texts would read as one value: both are refused first.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError::syntax("a byte-order mark opens the text"));
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(JsonError::syntax(
        fmt::format("a raw NUL byte at index {}; inside a string it is written \\u0000", nul)));
  // Each open object or array; an object whose repeats are refused keeps the names seen so far
  // (the parser reports keys in order).
  struct Open {
    bool checked = false;
    std::set<std::string, std::less<>> names;
  };
  std::vector<Open> open;
  std::optional<JsonError> refused;
  std::string last_key; // the member whose value comes next, empty inside an array
  // Must run before the new object is pushed: an empty stack then means the outermost value, and
  // last_key names the member the object belongs to. With "env" in named, the object in {"env":
  // {}} may repeat names, while the outer one, or one inside {"env": [{}]}, may not.
  const auto repeats_here = [&](bool object) {
    if (!object)
      return false;
    switch (repeats) {
    case Repeats::Refused:
      return true;
    case Repeats::LastWins:
      return false;
    case Repeats::LastWinsAtTop:
      return !open.empty();
    case Repeats::LastWinsInNamed:
      return open.empty() || std::find(named.begin(), named.end(), last_key) == named.end();
    }
    return true;
  };
  auto watch = [&](int depth, Value::parse_event_t event, Value& parsed) {
    // Returning false discards a part but does not stop the library, which reads on; turning later
    // events away keeps the first refusal as the one reported.
    if (refused)
      return false;
    switch (event) {
    case Value::parse_event_t::object_start:
    case Value::parse_event_t::array_start:
      // The outermost value has depth 0, so 128 levels open and the 129th is refused.
      if (static_cast<std::size_t>(depth) >= depth_limit) {
        refused = JsonError::syntax("recursion limit exceeded");
        return false;
      }
      open.push_back({repeats_here(event == Value::parse_event_t::object_start), {}});
      last_key.clear();
      break;
    case Value::parse_event_t::object_end:
    case Value::parse_event_t::array_end:
      if (!open.empty())
        open.pop_back();
      last_key.clear();
      break;
    case Value::parse_event_t::key:
      last_key = parsed.get<std::string>();
      // insert reports false for a name already in this object's set; nested and sibling objects
      // have sets of their own, so sharing a name is fine.
      if (!open.empty() && open.back().checked &&
          !open.back().names.insert(parsed.get<std::string>()).second) {
        refused = JsonError::duplicate(parsed.get<std::string>());
        return false;
      }
      break;
    default:
      break;
    }
    return true;
  };
  try {
    Value value = Value::parse(text.begin(), text.end(), watch, true, false);
    if (refused)
      return std::unexpected(std::move(*refused));
    return value;
  } catch (const std::exception& e) {
    // Bad syntax after a refusal throws as well; the refusal came first and wins.
    if (refused)
      return std::unexpected(std::move(*refused));
    return std::unexpected(JsonError::syntax(library_text(e)));
  }
}

namespace {
// An indent of -1 puts everything on one line, and non-ASCII characters are written unescaped.
template <class J> std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}
} // namespace

std::string compact(const Value& value) {
  return dump(value, -1);
}
std::string compact(const Ordered& value) {
  return dump(value, -1);
}
std::string pretty(const Value& value, int indent) {
  return dump(value, indent);
}
std::string pretty(const Ordered& value, int indent) {
  return dump(value, indent);
}

// The result points at v without copying it, so v must outlive it.
Result<Fields> Fields::of(const Value& v, std::string_view expected) {
  if (!v.is_object())
    return std::unexpected(JsonError::type(v, expected));
  return Fields(v);
}

} // namespace corvane::json
