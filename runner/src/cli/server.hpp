#pragma once

// The owner's commands that look after the machine's service.

#include <expected>
#include <string>

#include "cli/command.hpp"
#include "cli/error.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::cli::server {

// `corvane service install | remove | unit [--system]`: the text to print, or the error.
[[nodiscard]] std::expected<std::string, CliError>
service(const home::Home& home, const places::Places& places, Command::ServiceAction action);

} // namespace corvane::cli::server

namespace corvane::cli {

// `corvane update`: this build has no channel to update from, so it always fails.
[[nodiscard]] CliError update();

} // namespace corvane::cli
