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
