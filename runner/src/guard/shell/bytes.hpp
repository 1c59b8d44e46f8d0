#pragma once

// Byte-level text helpers of the line reading: UTF-8 checks and ASCII case.

#include <string>
#include <string_view>

namespace corvane::guard::shell {

// The text with ASCII capitals lowered and every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

} // namespace corvane::guard::shell
