/*
 * Splices members into a JSON object as plain text and cuts them out again, so the user's own
 * formatting is not rewritten. insert returns the exact block text, which the caller must keep,
 * since lift finds the block by that text alone. Each edit is parsed again before it is handed
 * back.
 */
#include "package/manifest/block.hpp"

#include "text/text.hpp"

namespace corvane::package::manifest::block {

namespace {

// Counts without overlap. `part` must not be empty, or the search would never advance; lift checks
// this first, and insert's block ends with a newline or comma.
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

bool only_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = text::decode_at(text, at);
    if (!scalar.valid || !text::is_white_space(scalar.point))
      return false;
    at += scalar.length;
  }
  return true;
}

} // namespace

std::string member(std::string_view key, const json::Value& value) {
  std::string out = "\n  " + json::compact(json::Value(std::string(key))) + ": ";
  for (char c : json::pretty(value)) {
    out += c;
    if (c == '\n')
      out += "  ";
  }
  return out;
}

std::string joined(const json::Value& members) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : members.items()) {
    if (!first)
      out += ',';
    first = false;
    out += member(key, value);
  }
  return out;
}

std::optional<json::Value> object_of(std::string_view text) {
  auto value = json::parse(text, json::Repeats::LastWins);
  if (!value || !value->is_object())
    return std::nullopt;
  return std::move(*value);
}

std::optional<std::pair<std::string, std::string>> insert(std::string_view text,
                                                          const json::Value& members) {
  auto object = object_of(text);
  if (!object)
    return std::nullopt;
  for (const auto& [key, value] : members.items())
    if (object->contains(key))
      return std::nullopt;
  std::size_t brace = text.find('{');
  if (brace == std::string_view::npos || !only_white_space(text.substr(0, brace)))
    return std::nullopt;
  // For `{"a":1}` and a member b with value 2, the block is a newline, two spaces, `"b": 2` and a
  // comma, placed before `"a"`. An empty object takes a newline instead, as a trailing comma would
  // not be JSON.
  std::string block = joined(members) + (object->empty() ? "\n" : ",");
  std::string result =
      std::string(text.substr(0, brace + 1)) + block + std::string(text.substr(brace + 1));
  if (occurrences(result, block) != 1)
    return std::nullopt;
  // Parsing the result proves that it holds the old members plus the new ones and nothing else.
  auto after = object_of(result);
  json::Value wanted = *object;
  for (const auto& [key, value] : members.items())
    wanted[key] = value;
  if (!after || *after != wanted)
    return std::nullopt;
  return std::pair{std::move(result), std::move(block)};
}

std::optional<std::string> lift(std::string_view text, std::string_view block) {
  if (block.empty() || occurrences(text, block) != 1)
    return std::nullopt;
  std::size_t at = text.find(block);
  std::string rest = std::string(text.substr(0, at)) + std::string(text.substr(at + block.size()));
  if (!object_of(rest))
    return std::nullopt;
  return rest;
}

// A key that is still there counts as a trace even when its value was changed, so an edited block
// is not taken for a removed one. Text that is not a JSON object gives false.
bool is_absent(std::string_view text, std::string_view block, const json::Value& members) {
  if (!block.empty() && text.find(block) != std::string_view::npos)
    return false;
  auto object = object_of(text);
  if (!object)
    return false;
  for (const auto& [key, value] : members.items())
    if (object->contains(key))
      return false;
  return true;
}

} // namespace corvane::package::manifest::block
