#pragma once

// The release channel a packaged install names beside the program: a `package-type` marker
// and the updater's `app-update.yml`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::feed {

// The channel's address of the running program's package; none outside a package and on every
// problem.
[[nodiscard]] std::optional<std::string> installed();

// The same for a program at `program`.
[[nodiscard]] std::optional<std::string> installed_beside(const std::filesystem::path& program);

// The first document's `url` when it and `channel` are both strings; none otherwise.
[[nodiscard]] std::optional<std::string> channel_address(std::string_view yaml);

} // namespace corvane::feed
