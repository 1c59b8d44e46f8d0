#pragma once

// The checks at daemon start: the program engine hooks call is read from inside a run's box and
// is the running build; and the boxes, temp folders and bridge entries earlier runners left are
// settled and swept.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/work.hpp"

namespace corvane::sandbox {

using Path = std::filesystem::path;

// Finds the program engine hooks call, or why there is none.
using HookProgram =
    std::function<std::expected<Path, std::string>(const places::Places&, const home::Home&)>;

// The program packaging names in every hook line (`command::hook_program`).
[[nodiscard]] std::expected<Path, std::string> packaged_program(const places::Places& places,
                                                                const home::Home& home);

// The pinned hook program when a run's box reads it and it is the running build.
[[nodiscard]] std::expected<places::Pinned, SandboxError>
hooks_reach(const places::Places& places, const home::Home& home, const HookProgram& find);
// Whether the box of a Claude Code and of a Codex run reads every spelling of the program.
[[nodiscard]] std::expected<void, SandboxError>
hooks_read(const Path& program, const places::Places& places, const home::Home& home);

// Settles the records earlier runners left and sweeps the folders no record holds; logs. Gives
// the work of every box it ended, for its end to be told.
std::vector<Work> held_left_behind(const home::Home& home);
// Removes the folders of `folder` named `prefix` and more that no record of the home holds.
void left_swept(const home::Home& home, const Path& folder, std::string_view prefix);

} // namespace corvane::sandbox
