#pragma once

// Whether a home folder is a folder of the user's own: `/`, the user's home folder or a folder
// above it. Such a home holds the user's files under the names the runner gives its state
// (`bin`, `checkpoints`, `pushes`…), so nothing in it is removed as the runner's.

#include <filesystem>
#include <string>

#include "home/home.hpp"

namespace corvane::home {

// True when the home, settled (links followed, `..` resolved), is `/` or holds the user's home
// folder `user_home` (or the account database's home folder) at or beneath it.
[[nodiscard]] bool shared_with_user(const Home& home, const Path& user_home);

// Why nothing in such a home is removed: "{} is not a folder Corvane keeps to itself, …".
[[nodiscard]] std::string not_kept_to_itself(const Path& folder);

} // namespace corvane::home
