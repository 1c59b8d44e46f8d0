#pragma once

// The front matter of a skill or agent file and the rules for the names it gives: what import
// reads out of a Markdown file before anything leaves the machine.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/yaml.hpp"

namespace corvane::import {

constexpr std::size_t shown_limit = 200;

// A Markdown file's front matter and body.
struct Definition {
  std::string body; // trimmed
  std::map<std::string, yaml::Value> keys;

  [[nodiscard]] std::optional<std::string> line(std::string_view key) const;
  [[nodiscard]] std::string named(std::string_view fallback) const;
  [[nodiscard]] std::optional<std::vector<std::string>> list(std::string_view key) const;
};

[[nodiscard]] std::optional<Definition> definition_of(std::string_view text);

// The text without the characters no sent name may hold, each byte that begins no character
// given as U+FFFD.
[[nodiscard]] std::string spoken(std::string_view text);
// `spoken`, cut to 200 UTF-16 units at a character boundary.
[[nodiscard]] std::string shown(std::string_view text);
} // namespace corvane::import
