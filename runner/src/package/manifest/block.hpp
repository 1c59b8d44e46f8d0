#pragma once

// Packaging's members inside a user's JSON settings file, as one block of text right after the
// object's opening brace, placed and taken out again byte for byte. Pure text operations.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace corvane::package::manifest::block {

// Newline, two spaces, the key, ": " and the value's pretty form two spaces deeper.
[[nodiscard]] std::string member(std::string_view key, const json::Value& value);
// The members' texts in key order, joined with ",".
[[nodiscard]] std::string joined(const json::Value& members);
// The new text and the block text inserted, or none when the block cannot be placed.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> insert(std::string_view text,
                                                                        const json::Value& members);
// The text without the block, or none when it cannot be taken out.
[[nodiscard]] std::optional<std::string> lift(std::string_view text, std::string_view block);
// Whether the block and every trace of the members are gone.
[[nodiscard]] bool is_absent(std::string_view text, std::string_view block,
                             const json::Value& members);
// The member map when the text is a JSON object (a repeated key counts with its last value).
[[nodiscard]] std::optional<json::Value> object_of(std::string_view text);

} // namespace corvane::package::manifest::block
