#pragma once

// The folders of the runner's lock, sockets and box bridges. Nothing here makes or tightens a
// folder: the users make them with `owner::unix::folder`.

#include <filesystem>

namespace corvane::places::runtime_folder {

// The runner lock's and socket's folder: "$XDG_RUNTIME_DIR/corvane" when XDG_RUNTIME_DIR is set,
// absolute and a private folder of the effective user; otherwise the short runtime folder.
[[nodiscard]] std::filesystem::path runtime_folder();

// "/run/user/<effective user id>".
[[nodiscard]] std::filesystem::path user_runtime_folder();

// "/tmp/corvane-<effective user id>".
[[nodiscard]] std::filesystem::path short_runtime_folder();

} // namespace corvane::places::runtime_folder
