#pragma once

// The host names a box may be let reach.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sandbox::hosts {

// The name in lower case when it is a public DNS name ("*." allowed in front); none for an
// address, a single label, localhost, a port, a user part or a trailing dot.
[[nodiscard]] std::optional<std::string> public_host(std::string_view text);

// The lower-cased authority (port kept) of an http or https URL; none for anything else.
[[nodiscard]] std::optional<std::string> endpoint_host(std::string_view text);

} // namespace corvane::sandbox::hosts
