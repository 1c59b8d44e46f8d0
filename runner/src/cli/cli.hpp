#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/command.hpp"

namespace corvane::cli {

// Reads the command line: the hook relay's own line as packaging writes it (`hook <moment>
// --engine <engine> [--guarded] [--home <home>]`) without building the tree, any other against
// the tree (`parse_tree`). When the parser ends the process instead (help, version, a refused
// command line) its report is printed and the exit status comes back: 0 or 2.
[[nodiscard]] std::expected<Invocation, int> invoked(int argc, char** argv);

// The program's main: parses the command tree, runs the command and returns the exit status.
int main(int argc, char** argv);

// Carries out one parsed command with the global --home option and returns the exit status:
// 0 on success, 1 for a failed command, 2 for the hook relay's own failure at before-tool and
// permission, the boxed program's status for `box`.
int run(const Command& command, const std::optional<std::filesystem::path>& home);

} // namespace corvane::cli
