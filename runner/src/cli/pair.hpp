#pragma once

// The `pair` command: by device code at a terminal, or by an enrolment key.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/error.hpp"
#include "home/home.hpp"
#include "pair/pair.hpp"
#include "places/places.hpp"

namespace corvane::cli {

// Settles the expected account, pairs on a runtime of its own and prints the outcome.
[[nodiscard]] std::expected<void, CliError> pair(const home::Home& home,
                                                 const places::Places& places,
                                                 const corvane::pair::Request& request,
                                                 const std::optional<std::string>& expected);

// Enrols with the key of `key_file` ("-" for standard input) and prints the outcome.
[[nodiscard]] std::expected<void, CliError> enroll(const home::Home& home,
                                                   const places::Places& places,
                                                   const corvane::pair::Request& request,
                                                   const std::filesystem::path& key_file);

// The expected account: `given` normalised, or asked at the terminal when both standard input
// and output are terminals; `ask` reads the answer.
[[nodiscard]] corvane::pair::Result<std::string>
expected_account(const std::optional<std::string>& given, bool input_terminal, bool output_terminal,
                 const std::function<std::string()>& ask);

} // namespace corvane::cli
