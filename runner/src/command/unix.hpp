#pragma once

// The command link's platform half: reading a symbolic link's own text.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::command::unix {

// The text of the symbolic link at the path (invalid UTF-8 shown as U+FFFD), or none when the
// path is no symbolic link or cannot be read.
[[nodiscard]] std::optional<std::string> mark(const std::filesystem::path& path);

// True when the link's text, read as a path, names the target.
[[nodiscard]] bool reaches(const std::filesystem::path& link, const std::filesystem::path& target);

} // namespace corvane::command::unix
