#pragma once

// `corvane uninstall [--purge]`: the service removed, the machine unpaired and, with --purge,
// the runner's files taken out of its home.

#include <expected>
#include <string>

#include "cli/error.hpp"
#include "home/home.hpp"
#include "places/places.hpp"

namespace corvane::cli::server {

// The lines to print, joined by line feeds, or the first failing step's error.
[[nodiscard]] std::expected<std::string, CliError>
uninstall(const home::Home& home, const places::Places& places, bool purge);

// Removes every entry of the home's layout and the temporary siblings its writes leave, by
// descriptor, then the folder when nothing else is in it: the line saying so, or the failure.
// A home that is the user's own folder, or above it, is refused with nothing removed.
[[nodiscard]] std::expected<std::string, CliError> purged(const home::Home& home,
                                                          const places::Places& places);

} // namespace corvane::cli::server
