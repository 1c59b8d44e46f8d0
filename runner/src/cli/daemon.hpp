#pragma once

// The `daemon` command's arm: the choice of the sandbox runtime and the daemon's start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/error.hpp"
#include "home/home.hpp"
#include "places/places.hpp"

namespace corvane::cli {

// The sandbox runtime for the daemon: `--sandbox`, else CORVANE_SANDBOX when set, else the one
// installed for every user (none found by this build).
[[nodiscard]] std::optional<std::filesystem::path>
daemon_runtime(const std::optional<std::filesystem::path>& flag,
               const std::optional<std::string>& variable);

// Makes sure the home exists, then runs the daemon until it stops.
[[nodiscard]] std::expected<void, CliError> daemon(const home::Home& home, places::Places places,
                                                   std::optional<std::filesystem::path> runtime,
                                                   std::optional<std::uint16_t> health);

} // namespace corvane::cli
