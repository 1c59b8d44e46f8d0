#include "import/front_matter.hpp"

#include "text/text.hpp"

namespace corvane::import {

namespace {

std::string trimmed_copy(std::string_view text) {
  return std::string(text::trimmed_white_space(text));
}

} // namespace

std::optional<Definition> definition_of(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  std::string_view rest;
  if (text.starts_with("---\n"))
    rest = text.substr(4);
  else if (text.starts_with("---\r\n"))
    rest = text.substr(5);
  else
    return std::nullopt;
  std::string_view front;
  std::string_view body;
  if (auto at = rest.find("\n---\n"); at != std::string_view::npos) {
    front = rest.substr(0, at);
    body = rest.substr(at + 5);
  } else if (auto at_crlf = rest.find("\n---\r\n"); at_crlf != std::string_view::npos) {
    front = rest.substr(0, at_crlf);
    body = rest.substr(at_crlf + 6);
  } else if (rest.ends_with("\n---")) {
    front = rest.substr(0, rest.size() - 4);
  } else {
    return std::nullopt;
  }
  auto keys = yaml::top_mapping(front);
  if (!keys)
    return std::nullopt;
  return Definition{trimmed_copy(body), std::move(*keys)};
}

std::optional<std::string> Definition::line(std::string_view key) const {
  auto found = keys.find(std::string(key));
  if (found == keys.end())
    return std::nullopt;
  const yaml::Value& value = found->second;
  switch (value.kind) {
  case yaml::Kind::Real:
    return value.text;
  case yaml::Kind::Integer:
    return std::to_string(value.integer);
  case yaml::Kind::String: {
    auto kept = trimmed_copy(value.text);
    if (kept.empty())
      return std::nullopt;
    return kept;
  }
  default:
    return std::nullopt;
  }
}

std::string Definition::named(std::string_view fallback) const {
  if (auto name = line("name")) {
    auto said = spoken(*name);
    if (!said.empty())
      return said;
  }
  return std::string(fallback);
}

std::optional<std::vector<std::string>> Definition::list(std::string_view key) const {
  auto found = keys.find(std::string(key));
  if (found == keys.end())
    return std::nullopt;
  const yaml::Value& value = found->second;
  std::vector<std::string> listed;
  if (value.kind == yaml::Kind::String) {
    std::string_view rest = value.text;
    for (;;) {
      auto comma = rest.find(',');
      auto piece = trimmed_copy(rest.substr(0, comma));
      if (!piece.empty())
        listed.push_back(std::move(piece));
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.kind == yaml::Kind::Sequence) {
    for (const auto& item : value.items)
      if (item.kind == yaml::Kind::String)
        if (auto piece = trimmed_copy(item.text); !piece.empty())
          listed.push_back(std::move(piece));
  } else {
    return std::nullopt;
  }
  if (listed.empty())
    return std::nullopt;
  return listed;
}

std::string spoken(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    // A byte that begins no character becomes U+FFFD: kept as it was, it could join the bytes
    // after a character taken out into one of the characters taken out ("\xC2", "\x0B",
    // "\x85" would leave U+0085).
    if (!scalar.valid)
      kept.append("\xEF\xBF\xBD");
    else if (!text::is_unspeakable(scalar.point))
      kept.append(text.substr(at, scalar.length));
    at += scalar.length;
  }
  return kept;
}

std::string shown(std::string_view text) {
  return std::string(text::utf16_prefix(spoken(text), shown_limit));
}

} // namespace corvane::import
