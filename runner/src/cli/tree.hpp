#pragma once

// The whole `corvane` command line: every command with its arguments and value checks.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "home/home.hpp"
#include "moment/moment.hpp"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace corvane::cli {

using home::CredentialStore;

// The value checks: the typed value, or the reason the parser reports for the refused value.
// Each is an exact, case-sensitive match.
[[nodiscard]] std::expected<engine::Engine, std::string> engine_named(std::string_view value);
[[nodiscard]] std::expected<CredentialStore, std::string> store_named(std::string_view value);
[[nodiscard]] std::expected<moment::Moment, std::string> moment_named(std::string_view value);
[[nodiscard]] std::expected<std::uint16_t, std::string> port_named(std::string_view value);

// The root command with the whole tree, ready for parsing. Values are read back by argument
// id through `one`, `many` and `flag` (command.hpp).
//
// A command line whose first word names a command parses the same against the root with only
// that command, and the relay, started at every tool call, should not build forty commands it
// never reads: `only` names the one command to build; any other text builds them all.
[[nodiscard]] std::unique_ptr<CLI::App> command(std::string_view only = {});

// Adds the shared `--engine` argument (required, checked by `engine_named`) to a command.
CLI::Option* engine(CLI::App& app);

} // namespace corvane::cli
