#pragma once

// The files an instruction file pulls in by naming them after an at-sign, outside fenced code
// blocks and inline code spans. Resolving them is the taker's business.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::instructions::imports {

// The import paths the text names, in order and with repeats, as written after the at-sign
// (a backslash before a space read as the space, trailing punctuation dropped).
[[nodiscard]] std::vector<std::string> of(std::string_view text);

} // namespace corvane::instructions::imports
