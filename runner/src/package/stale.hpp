#pragma once

// A Codex hooks file left by an earlier runner whose program is gone: recognised by its
// entries' exact forms and set aside under a free name before packaging writes its own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "owner/owner.hpp"
#include "json/json.hpp"

namespace corvane::package::stale {

using Path = std::filesystem::path;

// The single-quoted shell word at the start of the text and the text after it.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>>
quoted_word(std::string_view text);
[[nodiscard]] bool is_codex_tail(std::string_view text);
// The hook command inside a wrapper; the whole text when it carries none.
[[nodiscard]] std::optional<std::string_view> unguarded(std::string_view command);
// The program a runner hook entry for Codex runs.
[[nodiscard]] std::optional<std::string> hook_program(const json::Value& entry);
// The kept copy's path when the file was left by a runner whose program is gone.
[[nodiscard]] std::expected<std::optional<Path>, owner::IoError> set_aside(const Path& path);

} // namespace corvane::package::stale
