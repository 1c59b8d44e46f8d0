#pragma once

// The grant socket's answers to the owner's requests.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local/protocol.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "trust/error.hpp"

namespace corvane::daemon::grants {

using Path = std::filesystem::path;

// The answer to a grant-writing result: "granted" with the text, "needsRoot" with the text and
// the command, or "refused" with the error's message.
[[nodiscard]] local::protocol::GrantAnswer
outcome(const std::expected<void, trust::TrustError>& result, std::string text);

// The `.codex` folder a folder as sent names, under its canonical parent, when it may be
// approved as a Codex layer.
[[nodiscard]] std::expected<Path, trust::TrustError>
layer_at(const Path& folder, const places::Places& places, const Path& runner_home,
         const std::optional<Path>& account_home);

// The identity of /proc/<process>/ns/<kind>.
[[nodiscard]] std::optional<owner::unix::Identity> namespace_of(std::string_view process,
                                                                std::string_view kind);
// Whether the process shares this one's user, mount and pid namespaces.
[[nodiscard]] bool shares_namespaces(std::uint32_t pid);

} // namespace corvane::daemon::grants
