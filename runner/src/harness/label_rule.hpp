#pragma once

// The character rules that keep text from the cloud honest on screen and harmless on disk:
// hidden code points, look-alike separators, safe file names and variable names.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace corvane::harness {

// The label rule as the program carries it: code point ranges that do not show plainly, line
// breaks that do not show as such, and dot-like marks that pass for a separator in a label.
struct LabelRule {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hidden;
  std::vector<std::uint32_t> breaks;
  std::vector<std::uint32_t> separators;

  [[nodiscard]] static json::Result<LabelRule> from_json(const json::Value& v);
};

namespace label_rule {
// The built-in rule, read on first use and kept for the life of the process; empty when the
// document cannot be read.
[[nodiscard]] const std::optional<LabelRule>& rule();
} // namespace label_rule

[[nodiscard]] bool is_hidden(char32_t c);
[[nodiscard]] bool misleads_in_label(char32_t c);
// True when some code point of the UTF-8 text misleads in a label; text that is not UTF-8 does.
[[nodiscard]] bool misleads_in_label(std::string_view text);

// True when some code point of the UTF-8 text is hidden. Under `lenient`, tab, line feed and
// carriage return pass. A byte sequence that is not UTF-8 counts as hidden.
[[nodiscard]] bool holds_hidden(std::string_view text, bool lenient = false);

// Whether a law, hook or MCP server resource shows plainly; other resources always do.
[[nodiscard]] bool shows_plainly(const json::Value& resource);

// Whether a name may become a file or folder name, or the server part of a tool name.
[[nodiscard]] bool is_safe_name(std::string_view name);

// Whether a text may name an environment variable.
[[nodiscard]] bool is_variable_name(std::string_view name);

} // namespace corvane::harness
