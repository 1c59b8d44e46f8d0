#pragma once

// Byte-level text helpers of the line reading: UTF-8 checks and ASCII case.

#include <string>
#include <string_view>

#include "text/text.hpp"

namespace corvane::guard::shell {

using text::ascii_lower;

} // namespace corvane::guard::shell
