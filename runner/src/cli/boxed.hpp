#pragma once

// The request of `corvane box`, as the command line reads it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/policy/asked.hpp"

namespace corvane::cli::boxed {

using Path = std::filesystem::path;

using sandbox::policy::Asked;

struct Boxing {
  Asked asked;
  std::vector<std::string> env;  // entries as given: a name, or name=source name
  std::vector<std::string> argv; // the program and its arguments
  std::optional<Path> sandbox;
  bool print_settings = false;
  bool hold = false; // parsed and kept; nothing reads it

  bool operator==(const Boxing&) const = default;
};

} // namespace corvane::cli::boxed

#include <expected>

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}
namespace corvane::cli {
class CliError;
}

namespace corvane::cli::boxed {

// Runs the request's program in a box (or prints the box's settings and holds it until standard
// input ends); the exit status for the process.
[[nodiscard]] std::expected<int, CliError> run(const home::Home& home, const places::Places& places,
                                               const Boxing& boxing,
                                               const std::optional<std::string>& variable);

} // namespace corvane::cli::boxed
