#pragma once

// Admission of the folder a code order names: under a root the user registered, outside every
// git folder, by its canonical path.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "code/error.hpp"
#include "owner/unix.hpp"
#include "trust/grants.hpp"

namespace corvane::code {

using Path = std::filesystem::path;

// Whether the name may stand on a command line or in a ref path.
[[nodiscard]] bool is_plain_name(std::string_view name);

// The folder's canonical path, or why it is not admitted.
[[nodiscard]] std::expected<Path, CodeError> admitted_folder(const Path& folder,
                                                             const trust::grants::Grants& grants);

// The path's canonical form, links followed; none when it cannot be had.
[[nodiscard]] std::optional<Path> real_path(const Path& path);

using owner::unix::within;

} // namespace corvane::code
