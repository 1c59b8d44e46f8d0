#pragma once

// Codex's command line: the argument list, the `-c` configuration overrides it carries (each a
// TOML `key=value` text) and the environment handed into the box. Only the developer
// instructions' readers touch files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/protocol.hpp"
#include "command/command.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "run/continuation.hpp"
#include "run/images.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session.hpp"

namespace corvane::run::codex {

using Path = std::filesystem::path;
// (hook key, trusted hash) pairs, as Codex lists them for the user's own Codex folder.
using TrustedHooks = std::vector<std::pair<std::string, std::string>>;

// The profile every driven Codex runs under.
inline constexpr std::string_view profile = "corvane";

// `codex`'s arguments, without the program itself.
[[nodiscard]] std::vector<std::string> args(const cloud::protocol::RunOrder& order,
                                            const Continuation& continuation,
                                            const std::vector<std::string>& overrides,
                                            const std::vector<images::Image>& kept);

// The base overrides: the inner box, the state folder, the carried hook trust.
[[nodiscard]] std::vector<std::string> driven(const places::Places& places, const home::Home& home,
                                              const sandbox::session::SessionHome& session,
                                              const TrustedHooks& trusted);

[[nodiscard]] std::vector<std::string> inner_box(const std::vector<Path>& denied);
[[nodiscard]] std::string state(const sandbox::session::SessionHome& session);
[[nodiscard]] std::optional<std::string> hooks_state(const places::Places& places,
                                                     const sandbox::session::SessionHome& session,
                                                     const TrustedHooks& trusted);
[[nodiscard]] std::string toml_string(std::string_view text);

// `web_search="disabled"` when the order or the account's laws want web search watched.
[[nodiscard]] std::optional<std::string>
web_search(const std::vector<cloud::protocol::RunTool>& tools, const harness::Harness& harness);

// An override turning off each MCP server the Codex configuration files around `folder` name,
// but Corvane's own: a driven turn reaches servers only through the gateway. Fails with the text
// of a file that cannot be read or a server `-c` cannot name.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
servers_off(const places::Places& places, const Path& folder);

// The override that hands the gateway XDG_RUNTIME_DIR, where the runner's socket is found: Codex
// starts its MCP servers with a few variables of its own choice only.
[[nodiscard]] std::string gateway_reach();

[[nodiscard]] std::optional<std::string> their_instructions(const places::Places& places,
                                                            const Path& folder);
[[nodiscard]] std::optional<std::string> developer_instructions_in(const Path& file);
[[nodiscard]] std::optional<std::string>
developer_instructions(const std::optional<std::string>& theirs,
                       const std::optional<std::string>& ordered);

// The environment handed into the box; fails when the hook program's folder cannot lead `PATH`.
[[nodiscard]] std::expected<sandbox::Variables, command::CommandError>
handed(const places::Places& places, const home::Home& home, const command::HookProgram& program,
       const sandbox::session::SessionHome& session);

} // namespace corvane::run::codex
