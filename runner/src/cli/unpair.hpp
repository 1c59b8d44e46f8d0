#pragma once

// `corvane unpair`: the unpairing run on a runtime of its own, its report's text.

#include <expected>
#include <string>

#include "cli/error.hpp"
#include "home/home.hpp"
#include "places/places.hpp"

namespace corvane::cli {

// The unpairing report's text, or the pairing error of a lock that could not be taken. The
// unpairing runs on this thread's own `io_context`, its blocking work on a small pool.
[[nodiscard]] std::expected<std::string, CliError> unpair(const home::Home& home,
                                                          const places::Places& places);

} // namespace corvane::cli
