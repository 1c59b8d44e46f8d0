#pragma once

// Whether an open file's access list lets another user past its mode. Read from the file's
// POSIX access-list attribute itself, so no library is needed.

#include <optional>
#include <string>

namespace corvane::pair::key::acl {

// The advice that removes every extra entry of `path`'s list, as this system spells it.
[[nodiscard]] std::string stripping(const std::string& path);

// None when the list shares nothing, else the reason.
[[nodiscard]] std::optional<std::string> unshared(int fd, const std::string& path);

} // namespace corvane::pair::key::acl
