#pragma once

// Byte-level text helpers of the line reading: UTF-8 checks and ASCII case.

#include <string>
#include <string_view>

namespace corvane::guard::shell {

// Well-formed UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;
// Appends one Unicode scalar value; false (nothing appended) for a surrogate or above U+10FFFF.
[[nodiscard]] bool append_utf8(std::string& out, char32_t code);
// The text with ASCII capitals lowered and every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

} // namespace corvane::guard::shell
