#pragma once

// The programs engine hooks may call and the folders that lead a run's PATH, as far as the
// runner can name them without its command link: the running program and a system-installed
// `corvane` in the places' system folders.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::places {
struct Places;
}

namespace corvane::sandbox::policy {

// Sorted, without duplicates; the error names the program that cannot be named.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string>
hooked_programs(const std::filesystem::path& runner_home, const places::Places& places);

// The running program's folder.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string>
program_folders(const std::filesystem::path& runner_home, const places::Places& places);

} // namespace corvane::sandbox::policy
