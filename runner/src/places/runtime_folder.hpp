#pragma once

// The folders of the runner's lock, sockets and box bridges. Only `prepared` makes or tightens
// one: the users make the others with `owner::unix::folder`.

#include <expected>
#include <filesystem>

#include "owner/owner.hpp"

namespace corvane::places::runtime_folder {

// The runner lock's and socket's folder: "$XDG_RUNTIME_DIR/corvane" when XDG_RUNTIME_DIR is set,
// absolute and a private folder of the effective user; otherwise "/run/user/<uid>/corvane" when
// that folder is a private one of the effective user; otherwise the short runtime folder.
[[nodiscard]] std::filesystem::path runtime_folder();

// The runtime folder made a private folder of this user, holding nothing of another user's: a
// folder found open to others is tightened, and what a stranger left in it meanwhile (a lock
// file, a socket or a link in place of ours) is refused rather than trusted.
[[nodiscard]] std::expected<std::filesystem::path, owner::IoError> prepared();

// "/run/user/<effective user id>".
[[nodiscard]] std::filesystem::path user_runtime_folder();

// "/tmp/corvane-<effective user id>".
[[nodiscard]] std::filesystem::path short_runtime_folder();

} // namespace corvane::places::runtime_folder
