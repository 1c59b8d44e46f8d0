#pragma once

// What the runner hands Claude Code for one turn: the argument list with its tool lists, the
// settings text that switches Claude Code's own sandbox on, the check that none of Claude
// Code's settings files widens that sandbox, the box policy, the standard-input message and
// the environment handed into the box. Only the widening check reads files and only the box
// policy reads the runner's environment.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/protocol.hpp"
#include "command/command.hpp"
#include "guard/builtin/names.hpp"
#include "harness/tools.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "run/continuation.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session.hpp"
#include "json/json.hpp"

namespace corvane::run::claude {

using Path = std::filesystem::path;
using harness::tools::ToolPolicy;

// The session argument: a fresh id with "--session-id", or a native id with "--resume" (and
// "--fork-session" for a fork).
struct SessionArg {
  enum class Kind : std::uint8_t { Fresh, Resume, Fork };
  Kind kind = Kind::Fresh;
  std::string id;

  bool operator==(const SessionArg&) const = default;
};

// The control files and folders the "Edit" deny rules name, the guard's own; a folder's rule
// names what is in it.
inline constexpr const auto& protected_names = guard::builtin::guarded_names;

inline constexpr std::string_view default_allowed =
    "Read Edit(./**) Glob Grep Task Agent mcp__corvane";
inline constexpr std::string_view default_model = "haiku";

// The settings files Claude Code reads that could widen its sandbox, in the order they are
// checked: the managed file of Linux, that of macOS, then the user's own.
inline constexpr std::string_view managed_linux = "/etc/claude-code/managed-settings.json";
inline constexpr std::string_view managed_macos =
    "/Library/Application Support/ClaudeCode/managed-settings.json";

// A kept prompt image as the standard-input message carries it.
struct Picture {
  std::string_view media_type; // the MIME name
  std::string_view bytes;
};

// The bare name of an allowed word: the part before its first "(".
[[nodiscard]] std::string_view ruled_tool(std::string_view word);

[[nodiscard]] SessionArg native_for(const Continuation& continuation);
[[nodiscard]] std::vector<std::string>
args(const Path& plugin, const std::optional<Path>& agents, const SessionArg& session,
     const std::optional<std::string>& model, const std::string& settings,
     const std::vector<std::string>& denied, const ToolPolicy& policy);
// The pair that sets Claude Code's permission mode, when the run's mode needs one.
[[nodiscard]] std::vector<std::string> permission_args(cloud::protocol::RunPermission mode);
[[nodiscard]] std::vector<std::string>
appended_prompt(const std::optional<std::string>& instructions);
[[nodiscard]] std::string allowed_tools(const ToolPolicy& policy);
[[nodiscard]] std::vector<std::string> denied_tools(const places::Places& places,
                                                    const home::Home& home);
[[nodiscard]] std::string rule_path(const Path& path);
// The policy a run order's tools give, the later of two entries for one name winning.
[[nodiscard]] ToolPolicy tool_policy(const std::vector<cloud::protocol::RunTool>& tools);

// The runner socket: the runner lock with the extension "sock".
[[nodiscard]] Path runner_socket(const home::Home& home);
[[nodiscard]] std::string inner_box(const places::Places& places, const home::Home& home);
// The first place the settings text or the deny rules would name that is not UTF-8: such a
// place cannot be written there, so the run is refused rather than left undenied.
[[nodiscard]] std::optional<std::string> unnameable(const places::Places& places,
                                                    const home::Home& home);

[[nodiscard]] std::vector<Path> settings_candidates(const places::Places& places);
[[nodiscard]] std::optional<std::string> settings_that_widen(const places::Places& places,
                                                             const home::Home& home);
[[nodiscard]] std::optional<std::string> widened(std::string_view shown,
                                                 const json::Value& settings,
                                                 const places::Places& places,
                                                 const home::Home& home);
[[nodiscard]] Path setting_path(std::string_view text, const places::Places& places);

// The places the box policies read of a session's private engine home.
[[nodiscard]] sandbox::policy::SessionPlaces
session_places(const sandbox::session::SessionHome& session);
// `base_url` is the runner's own `ANTHROPIC_BASE_URL`; the other form reads it.
[[nodiscard]] std::expected<sandbox::Policy, sandbox::policy::PolicyError>
policy_of(const cloud::protocol::RunOrder& order, const places::Places& places,
          const home::Home& home, const sandbox::session::SessionHome& session,
          const std::optional<std::string>& base_url);
[[nodiscard]] std::expected<sandbox::Policy, sandbox::policy::PolicyError>
policy_of(const cloud::protocol::RunOrder& order, const places::Places& places,
          const home::Home& home, const sandbox::session::SessionHome& session);

[[nodiscard]] std::string said(std::string_view prompt, std::span<const Picture> images);

// `PATH` led by the hook program's folder over `path_value`, `CLAUDE_CONFIG_DIR` and an empty
// `CLAUDE_SECURESTORAGE_CONFIG_DIR`.
[[nodiscard]] std::expected<sandbox::Variables, command::CommandError>
environment(const command::HookProgram& program, const std::optional<std::string>& path_value,
            const sandbox::session::SessionHome& session);

// The packaged agents list when it is an existing file.
[[nodiscard]] std::optional<Path> packaged_agents(const home::Home& home);

} // namespace corvane::run::claude

namespace corvane::run::claude {

// The box policy and argument list of one turn, and the line the engine reads; the variables
// handed into the box follow once the policy's lap is taken.
struct Launch {
  sandbox::Policy policy;
  std::vector<std::string> args;
  std::string input;
};

// Why a launch cannot be built: the box policy, the hook program's search path (of the
// variables), or a place the settings cannot name.
struct LaunchError {
  enum class Kind : std::uint8_t { Sandbox, Package, Unboxable };
  Kind kind;
  std::optional<sandbox::policy::PolicyError> policy;
  std::optional<command::CommandError> command;
  std::string text; // the Unboxable reason

  [[nodiscard]] std::string message() const;
};

// The inputs of one launch the turn has gathered by then.
struct Gathered {
  const cloud::protocol::RunOrder& order;
  const places::Places& places;
  const home::Home& home;
  const sandbox::session::SessionHome& session;
  const command::HookProgram& program;
  SessionArg session_arg;
  std::span<const Picture> images;
  std::optional<std::string> path_value; // the runner's own PATH
  std::optional<std::string> base_url;   // the runner's own ANTHROPIC_BASE_URL
};

// The standard-input line, the box policy, and the settings and argument list with the
// permission and appended-prompt pairs, in that order.
[[nodiscard]] std::expected<Launch, LaunchError> launch_of(const Gathered& gathered);
// The variables of `environment` for the gathered turn.
[[nodiscard]] std::expected<sandbox::Variables, LaunchError> variables_of(const Gathered& gathered);

} // namespace corvane::run::claude
