#pragma once

// Process identity, caller ancestry and the environment of started commands.
//
// A process is named by its `Life` (pid, start time, boot session), so a recycled pid is never
// taken for the process that had it before. A local caller is identified by its chain of parent
// processes. Every command the runner starts is built by `command` (or `async_command`), which
// hands it the runner's environment less the runner's own variables and the engines' keys.

#include <array>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/command.hpp"
#include "json/json.hpp"

namespace corvane::process {

// The id of one boot session of the machine, as two numbers (the UUID's 16 bytes read as two
// big-endian halves).
using BootId = std::array<std::uint64_t, 2>;

// The boot-session id, read once per process; none when it cannot be read.
[[nodiscard]] const std::optional<BootId>& boot();

// One process as it lives: a pid alone would be taken for another process once it is reused.
struct Life {
  std::uint32_t pid = 0;
  // Microseconds from the machine's boot to the process's start. Boot-relative, so a step of
  // the wall clock does not change a living process's `Life`.
  std::uint64_t began = 0;
  BootId boot{};

  // The `Life` of the living process `pid` now; none for a pid negative as a signed 32-bit
  // number, an unreadable or zombie process, or an unreadable boot-session id.
  [[nodiscard]] static std::optional<Life> of(std::uint32_t pid);
  // Whether the process this names is still that process (and not a zombie).
  [[nodiscard]] bool lives() const;

  friend bool operator==(const Life&, const Life&) = default;
  friend std::strong_ordering operator<=>(const Life&, const Life&) = default;

  // An object {"pid","began","boot":[a,b]} in any member order, or the array [pid,began,[a,b]].
  [[nodiscard]] static json::Result<Life> from_json(const json::Value& value);
  [[nodiscard]] json::Ordered to_json() const;
};

// One process above a local caller: its command name and process id, and when the walk read
// it, its start (microseconds from boot, as `Life::began`; 0 when not read or a zombie), so the
// callers of a walk need not read it again.
struct Ancestor {
  std::string name;
  std::uint32_t pid = 0;
  std::uint64_t began = 0;
  // The same process, whether or not a walk read its start.
  friend bool operator==(const Ancestor& a, const Ancestor& b) {
    return a.pid == b.pid && a.name == b.name;
  }
};

// What a running process executes: its canonical executable and, when its first argument is an
// absolute path that resolves, that path in canonical form (the program file an interpreter runs).
struct Running {
  std::filesystem::path executable;
  std::optional<std::filesystem::path> script;
};

// At most this many ancestors are read for one caller.
constexpr std::size_t ancestor_limit = 64;

// (command name, parent pid) from the text `ps -o ppid=,comm= -p <pid>` printed; none when it
// does not read as that.
[[nodiscard]] std::optional<std::pair<std::string, std::uint32_t>> parse_ps(std::string_view text);
// Whether a command name names a shell (leading "-" of a login shell ignored).
[[nodiscard]] bool is_shell(std::string_view name);
// The position of the first ancestor that is not a shell.
[[nodiscard]] std::optional<std::size_t> cli_index(std::span<const Ancestor> ancestry);
// Whether a command name is one an engine runs under: "claude", "codex", Claude Code's native
// program from npm ("claude.exe") or from its own installer (named by its version, "2.1.358").
[[nodiscard]] bool is_engine_name(std::string_view name);
// The position of the engine command line in the ancestry, by its name alone: the first
// ancestor that is not a shell, when it is named as an engine.
[[nodiscard]] std::optional<std::size_t> engine_index(std::span<const Ancestor> ancestry);
// The leading part of the ancestry up to the engine command line, or for a boxed engine up to
// the process that started the box.
[[nodiscard]] std::vector<Ancestor> up_to_its_box(std::span<const Ancestor> ancestry);
// The pid of the engine command line in the ancestry when it runs one of `programs`.
[[nodiscard]] std::optional<std::uint32_t>
verified_cli(std::span<const Ancestor> ancestry, std::span<const std::filesystem::path> programs);
// Whether process `pid` (with the parent `parent`, when known) runs one of `programs`.
[[nodiscard]] bool runs_one_of(std::uint32_t pid, std::optional<std::uint32_t> parent,
                               std::span<const std::filesystem::path> programs);
[[nodiscard]] bool is_one_of(const Running& running, const std::optional<Running>& parent,
                             std::span<const std::filesystem::path> programs);
// Whether `running` is the interpreter of `program`'s package installation running it as its
// script.
[[nodiscard]] bool launches(const Running& running, const std::filesystem::path& program);
// The canonical `node` of the package installation that holds `program`.
[[nodiscard]] std::optional<std::filesystem::path>
interpreter_of(const std::filesystem::path& program);

// The process-wide count of aftercare threads not yet finished; `fell` is signalled whenever it
// goes down.
struct InFlight {
  std::mutex mutex;
  std::condition_variable fell;
  std::size_t count = 0;
};
[[nodiscard]] InFlight& in_flight();

// Whether the aftercare count reached zero within `wait`.
[[nodiscard]] bool settled_within(std::chrono::milliseconds wait);

// A (name, value) pair of an environment.
using Variable = std::pair<std::string, std::string>;

// Whether an engine must not see the variable `name`, for at least one engine.
[[nodiscard]] bool scrubbed(std::string_view name) noexcept;
// The pairs of `variables` that a started command may see, in their order.
[[nodiscard]] std::vector<Variable> environment(std::span<const Variable> variables);
// The runner's environment at this moment, in the order the process lists it.
[[nodiscard]] std::vector<Variable> own_environment();

// A command for `program` whose environment is the runner's, filtered, as of now. Arguments,
// folder and streams are the caller's.
[[nodiscard]] Command command(std::string program);

} // namespace corvane::process
