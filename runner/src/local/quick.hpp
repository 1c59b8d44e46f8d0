#pragma once

// A quick path for the JSON of local lines, which every hook call crosses twice. It only
// accelerates: where it declines, the strict reader and writer of the json layer decide, so a
// line reads and writes exactly as they would have it (and fails with their messages).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::local::quick {

// The value of `text`, or none where the strict reader must look: anything that is not plainly
// well-formed JSON, a member named twice, nesting past the depth limit, a number it cannot hold.
[[nodiscard]] std::optional<json::Value> parsed(std::string_view text);

// Appends the compact form of the value to `out`; false (with `out` left partly written) when a
// string is not valid UTF-8 or the value holds something it does not write.
[[nodiscard]] bool written(const json::Ordered& value, std::string& out);
[[nodiscard]] bool written(const json::Value& value, std::string& out);

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0.
[[nodiscard]] std::size_t sequence(std::string_view bytes, std::size_t at) noexcept;

// True when the bytes are valid UTF-8; plain ASCII is checked a word at a time.
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

} // namespace corvane::local::quick
