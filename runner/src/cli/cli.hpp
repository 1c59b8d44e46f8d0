#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/command.hpp"

namespace corvane::cli {

// A command line read whole: the command and the global --home option.
struct Invocation {
  Command command;
  std::optional<std::filesystem::path> home;
};

// Reads the command line. When the parser ends the process instead (help, version, a refused
// command line) its report is printed and the exit status comes back: 0 or 2.
[[nodiscard]] std::expected<Invocation, int> invoked(int argc, char** argv);

// The hook relay's own command line (`hook <moment> --engine <engine> [--guarded]
// [--home <home>]`, as packaging writes it) carried out without the command tree: the exit
// status once the answer is written and flushed, or none for any other command line.
//
// The program calls it before its static initialisers run, so nothing on the relay's path may
// rely on an object with dynamic initialisation at namespace scope (function-local statics are
// fine). With glibc the standard streams are not ready there either.
[[nodiscard]] std::optional<int> relayed(int argc, char** argv);

// The program's main: parses the command tree, runs the command and returns the exit status.
int main(int argc, char** argv);

// Carries out one parsed command with the global --home option and returns the exit status:
// 0 on success, 1 for a failed command, 2 for the hook relay's own failure at before-tool and
// permission, the boxed program's status for `box`.
int run(const Command& command, const std::optional<std::filesystem::path>& home);

} // namespace corvane::cli
