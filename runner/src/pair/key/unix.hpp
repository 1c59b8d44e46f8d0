#pragma once

// The checks of a file that holds a secret the user gave, judged on its open descriptor, and the
// `key save` command's body.

#include <sys/types.h>

#include <optional>
#include <string>

#include "pair/pair.hpp"

namespace corvane::pair::key::unix {

// None when the open file is the user's or root's, with no permission for group or others and
// no access list that shares it; else the reason.
[[nodiscard]] std::optional<std::string> only_yours(int fd, const std::string& path, uid_t uid);

// Vets the folders on the way to `path`, reads the key from standard input and writes it there.
[[nodiscard]] Result<void> save(const Path& path, const Path& home, uid_t uid);

} // namespace corvane::pair::key::unix
