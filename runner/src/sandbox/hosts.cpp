/*
 * Judges host text by character checks alone, with no lookup. One function takes bare DNS names
 * and wildcard patterns, the other cuts the authority out of an http or https URL; both give
 * lower-cased text, or none at the first check that fails.
 */
#include "sandbox/hosts.hpp"

#include <algorithm>
#include <ranges>
#include <vector>

#include "text/text.hpp"

namespace corvane::sandbox::hosts {

namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool letter(char c) {
  return c >= 'a' && c <= 'z';
}

} // namespace

std::optional<std::string> public_host(std::string_view text) {
  std::string lowered = text::ascii_lower(text);
  std::string_view rest = lowered;
  if (rest.starts_with("*."))
    rest.remove_prefix(2);
  if (rest.empty() || rest.size() > 253)
    return std::nullopt;
  std::vector<std::string_view> labels;
  for (auto piece : std::views::split(rest, '.'))
    labels.emplace_back(piece.begin(), piece.end());
  if (labels.size() < 2)
    return std::nullopt;
  for (auto label : labels) {
    if (label.empty() || label.size() > 63 || !std::ranges::all_of(label, label_char) ||
        label.front() == '-' || label.back() == '-')
      return std::nullopt;
  }
  if (!letter(labels.back().front()) || labels.back() == "localhost")
    return std::nullopt;
  // The wildcard was cut from the view only, so "*.Example.com" comes back as "*.example.com".
  return lowered;
}

std::optional<std::string> endpoint_host(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://"))
    rest = text.substr(8);
  else if (text.starts_with("http://"))
    rest = text.substr(7);
  else
    return std::nullopt;
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.size() > 253)
    return std::nullopt;
  if (authority.front() == '-' || authority.front() == '.' || authority.front() == ':')
    return std::nullopt;
  // '@' is not in the set, so a URL with a user part gives none, while "[::1]:8080" passes.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
  };
  if (!std::ranges::all_of(authority, allowed))
    return std::nullopt;
  return text::ascii_lower(authority);
}

} // namespace corvane::sandbox::hosts
