#pragma once

// Removing what stands at a name, a whole folder included, through descriptors: every name is
// taken relative to its opened parent and no link is followed, so a link swapped in anywhere
// below takes the removal nowhere outside the tree; a link itself is removed as a name.

#include <expected>
#include <filesystem>
#include <string_view>

#include "owner/owner.hpp"

namespace corvane::owner::unix {

// Removes the name inside the open folder: a folder with everything in it, anything else
// (a file, a link, a socket) itself. True when something stood there, false when nothing did.
[[nodiscard]] std::expected<bool, IoError> removed_at(int folder, std::string_view name);

// `removed_at` on the path's final name inside its parent folder.
[[nodiscard]] std::expected<bool, IoError> removed(const std::filesystem::path& path);

} // namespace corvane::owner::unix
