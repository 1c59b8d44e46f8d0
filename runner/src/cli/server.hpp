#pragma once

// The owner's commands that look after the machine's service.

#include <expected>
#include <string>

#include "cli/command.hpp"
#include "cli/error.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::cli::server {

// `corvane status [--json]`: what the runner on this machine is doing, read from the daemon's
// answer, the stored credential, the service manager and the install channel. Writes nothing.
[[nodiscard]] std::expected<std::string, CliError> status(const home::Home& home,
                                                          const places::Places& places, bool json);

// The eight lines of the text form, from the status document.
[[nodiscard]] std::string status_text(const json::Value& document);

// What `corvane doctor [--json]` prints, and whether a check failed.
struct Doctored {
  std::string text;
  bool failed = false;
};
[[nodiscard]] std::expected<Doctored, CliError> doctor(const home::Home& home,
                                                       const places::Places& places, bool json);

// `corvane desktop ask sandbox` (`state`) or `install-sandbox`: the answer's compact JSON.
[[nodiscard]] std::string sandbox_answer(const home::Home& home, bool state);

// `corvane service install | remove | unit [--system]`: the text to print, or the error.
[[nodiscard]] std::expected<std::string, CliError>
service(const home::Home& home, const places::Places& places, Command::ServiceAction action);

} // namespace corvane::cli::server

namespace corvane::cli {

// `corvane update`: this build has no channel to update from, so it always fails.
[[nodiscard]] CliError update();

} // namespace corvane::cli
