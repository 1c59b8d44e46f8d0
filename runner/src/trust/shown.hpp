#pragma once

// Text from the harness, the cloud or the disk made safe to show in a terminal: no hidden,
// control or direction-changing character reaches the owner's screen as itself.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::trust {

// Each hidden code point written as \u{hex} (at least four lower-case digits); a byte
// sequence that is not UTF-8 becomes U+FFFD.
[[nodiscard]] std::string shown(std::string_view text);

// The shown text, in double quotes (inner quotes escaped) when it holds white space or a
// quote, so the owner sees where one word ends.
[[nodiscard]] std::string word(std::string_view text);

// The path's display text, shown.
[[nodiscard]] std::string shown_path(const std::filesystem::path& path);

// True for the Unicode White_Space characters.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trimmed(std::string_view text);

} // namespace corvane::trust
