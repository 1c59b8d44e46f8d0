#pragma once

// `corvane approve` and `corvane roots`: one grant request to the running daemon, and its
// answer as a short text for the terminal.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/command.hpp"
#include "cli/error.hpp"
#include "home/home.hpp"
#include "local/protocol.hpp"

namespace corvane::cli::grant {

using Path = std::filesystem::path;

// How long the owner has to answer at the terminal, and more.
inline constexpr std::chrono::seconds grant_wait{120};

[[nodiscard]] std::expected<local::protocol::GrantRequest, CliError>
grant_request(const Command::Variant& command);
// The folder joined to the current folder when relative, neither cleaned nor resolved.
[[nodiscard]] std::expected<Path, CliError> absolute(const Path& folder);
// Sends the request on the grant socket, with the owner's terminal for a request that may
// ask at it.
[[nodiscard]] std::expected<local::protocol::GrantAnswer, CliError>
ask_grant(const home::Home& home, const local::protocol::GrantRequest& request);
[[nodiscard]] std::expected<std::string, CliError> said(const local::protocol::GrantAnswer& answer);

} // namespace corvane::cli::grant
