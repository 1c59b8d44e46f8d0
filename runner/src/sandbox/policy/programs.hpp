#pragma once

// The programs engine hooks may call and the folders that lead a run's PATH, as far as the
// runner can name them without its command link: the running program and a system-installed
// `corvane` in the places' system folders.

#include <expected>
#include <filesystem>
#include <optional>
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

// How a box starts an engine installed anywhere: the file its program resolves to through every
// link, run by the `node` it names when it is a node script, and what the box must show of them.
struct Started {
  std::filesystem::path program;            // what the box runs
  std::vector<std::string> leading;         // words before the engine's own: the script, for node
  std::vector<std::filesystem::path> shown; // each file with its package folder, read-only
  bool operator==(const Started&) const = default;
};

// `path_value` is the search path `env node` would take. A program that does not resolve is run
// as given, with nothing shown.
[[nodiscard]] Started started(const std::filesystem::path& program,
                              const std::optional<std::string>& path_value);

// The folder a program file came with: its npm package (the folder holding its package.json
// directly in a node_modules folder) with the packages it depends on, as node finds them; else
// the entry of a "versions" folder it lies in (an installer's version folder); else the file.
[[nodiscard]] std::vector<std::filesystem::path> package_of(const std::filesystem::path& file);

} // namespace corvane::sandbox::policy
