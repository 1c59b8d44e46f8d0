#pragma once

// Packaging: the account's harness written into Claude Code's and Codex's configuration on this
// machine (the full pass), a run's guard files made right before it starts (the guard pass),
// the check that Claude Code's hooks reach this runner, uninstall, and `corvane package`.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/command.hpp"
#include "engine/engine.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "package/codex.hpp"
#include "package/error.hpp"
#include "package/manifest/manifest.hpp"
#include "package/writes.hpp"
#include "places/places.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::package {

using Path = std::filesystem::path;

// The machine as the renderers see it during one pass.
struct Machine {
  command::HookProgram program;
  const home::Home& home;
  const places::Places& places;
  const trust::grants::Grants& grants;
  std::optional<Path> codex;

  // A guard file of either engine, or the holds file.
  [[nodiscard]] bool is_guard(const Path& path) const;
  // Whether the pass may write there now: a stale guard file is set aside first.
  [[nodiscard]] std::expected<bool, PackageError> takes_back(const Path& path,
                                                             manifest::Ownership ownership) const;
};

struct Report {
  std::vector<Path> written;
  std::vector<Path> pruned;
  std::vector<Path> left;
  std::vector<Path> refused;
  std::size_t unchanged = 0;
  std::optional<codex::CodexMcp> codex;

  [[nodiscard]] std::string text() const;
};

[[nodiscard]] std::expected<Report, PackageError>
install_this_machine(Writes& writes, const home::Home& home, const places::Places& places,
                     const harness::Harness& harness, const std::vector<Path>& folders);
[[nodiscard]] std::expected<command::HookProgram, PackageError>
guard_this_machine(Writes& writes, const home::Home& home, const places::Places& places,
                   engine::Engine engine, const trust::grants::Grants& grants);
// None when every hook of the packaged Claude Code hooks file runs this program.
[[nodiscard]] std::optional<std::string> claude_hooks_reach(const home::Home& home,
                                                            const Path& program);
[[nodiscard]] std::expected<manifest::Removal, PackageError>
uninstall_this_machine(const home::Home& home, const places::Places& places);
// Appends every "command" string in the value, depth first.
void hook_commands(const json::Value& value, std::vector<std::string>& commands);

// The harness a file holds: its "resources", or the file's own list.
[[nodiscard]] std::expected<harness::Harness, PackageError> harness_from_file(const Path& path);
// The account's harness from the cloud, cached in the home; the cloud client is built on
// `blocking`. Only a harness that was cached is given.
[[nodiscard]] boost::asio::awaitable<std::expected<harness::Harness, PackageError>>
fetch_harness(const home::Home& home, boost::asio::any_io_executor blocking);
// `corvane package`: the pass itself runs on `blocking`. Every argument outlives the wait.
[[nodiscard]] boost::asio::awaitable<std::expected<Report, PackageError>>
run(const home::Home& home, const places::Places& places, const std::optional<Path>& harness_file,
    const std::vector<Path>& folders, boost::asio::any_io_executor blocking);

// Printed after a pass that found Codex while Codex does not trust the runner's hooks.
inline constexpr std::string_view untrusted_line =
    "corvane: Corvane's Codex hooks are not trusted yet, so the Codex sessions you start "
    "yourself run without its laws: trust them once in Codex (`/hooks`)";

} // namespace corvane::package
