#pragma once

// The whole `corvane` command line: every command with its arguments and value checks, the
// parser's reading of it and its reports. The one file that uses the parser library, whose
// objects are built only when a command line is read against the tree, so the hook relay, which
// reads its own line, never pays for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"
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
// id through `one`, `many` and `flag`.
//
// A command line whose first word names a command parses the same against the root with only
// that command, and the relay, started at every tool call, should not build forty commands it
// never reads: `only` names the one command to build; any other text builds them all.
[[nodiscard]] std::unique_ptr<CLI::App> command(std::string_view only = {});

// The command the matches name, or none when they fit no command.
[[nodiscard]] std::optional<Command> parsed(const CLI::App& root);

// The request of `box` from its matches; none only when --folder is missing.
[[nodiscard]] std::optional<boxed::Boxing> boxing(const CLI::App& box);

// The single value of an argument, or none when it was not given. An id the tree does not
// define is a programming fault and stops the program.
[[nodiscard]] std::optional<std::string> one(const CLI::App& matches, std::string_view id);
// Every value of a repeatable argument, in the order given.
[[nodiscard]] std::vector<std::string> many(const CLI::App& matches, std::string_view id);
// Whether a flag was given.
[[nodiscard]] bool flag(const CLI::App& matches, std::string_view id);

// Reads the command line against the tree. When the parser ends the process instead (help,
// version, a refused command line) its report is printed and the exit status comes back: 0 or 2.
[[nodiscard]] std::expected<Invocation, int> parse_tree(int argc, char** argv);

// Adds the shared `--engine` argument (required, checked by `engine_named`) to a command.
CLI::Option* engine(CLI::App& app);

} // namespace corvane::cli
