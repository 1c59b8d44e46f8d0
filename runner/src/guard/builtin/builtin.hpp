#pragma once

// The three laws that hold on every machine whatever the account says: no tool reaches a
// coding CLI's credentials, transcripts or sessions; no shell call runs the runner's trust
// commands; no tool changes the runner's home, a repository's git, an agent's settings or a
// shell's start-up files. They only ever deny.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "guard/builtin/variables.hpp"
#include "guard/laws/ruling.hpp"
#include "guard/paths/paths.hpp"
#include "guard/shell/shell.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::guard::builtin {

using laws::Ruling;

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The runner's own running process, as a tool call would name it to stop it.
struct Process {
  std::int64_t pid = 0;
  // Its name as the system shows it (at most 15 bytes) and its command line, words joined
  // with blanks.
  std::string name;
  std::string command_line;
};

struct Builtin {
  paths::Set cli_places;
  paths::Set guard_files;
  // The coding CLIs' folders, inside and out: what `cli_places` may guard part of.
  paths::Set cli_folders;
  // Places that run code later, and the runtime folders, met only from a known folder.
  paths::Set later_files;
  paths::Frame frame;
  // The running program, then its canonical path; empty when it is not known.
  std::vector<std::filesystem::path> own_paths;
  std::vector<Identity> own_files;
  // The variables of the engine's environment that name places, with the places they name.
  std::vector<PlaceVariable> place_variables;
  // The size of the runner's program, to know a copy of it; none when it is not known.
  std::optional<std::uint64_t> own_size;
  // The process the laws protect from being stopped: the daemon that built them, when known.
  std::optional<Process> own_process;
  // The grant socket, over which the owner approves and grants.
  paths::Set grant_socket;
  // The runner's own program in every spelling the hooks use (the command link and what it
  // leads to): a tool that replaces or removes it puts another program in the runner's place.
  paths::Set own_programs;
  bool read_only = false;

  [[nodiscard]] static Builtin of(const places::Places& places, const home::Home& home);
  // The same, with `program` standing for the running program (none: nothing stands for it).
  [[nodiscard]] static Builtin of(const places::Places& places,
                                  const std::filesystem::path& runner_home,
                                  const std::optional<std::filesystem::path>& program);

  // A deny by one of the three laws, or none. `script` is the call's command as read, for run
  // calls whose command reads.
  // `tool` is the tool's name, which tells an MCP tool that changes things.
  [[nodiscard]] std::optional<Ruling> rule(engine::ToolKind kind, std::string_view tool,
                                           const json::Value& input,
                                           const shell::Script* script) const;
  // The same with the disk answers of the call going through `resolutions`.
  [[nodiscard]] std::optional<Ruling> rule(engine::ToolKind kind, std::string_view tool,
                                           const json::Value& input, const shell::Script* script,
                                           const paths::Resolutions& resolutions) const;

  // Whether `text` names a place of `set` in any of the frames.
  [[nodiscard]] static bool names(const paths::Set& set, std::span<const paths::Frame> frames,
                                  std::string_view text, bool above,
                                  const paths::Resolutions& resolutions);

  // Whether a run call's texts run the runner's own program with a trust word. A program named
  // by a path is found from the folders of `frames`.
  [[nodiscard]] bool grants_trust(std::span<const std::string> texts, const shell::Script* script,
                                  std::span<const paths::Frame> frames,
                                  const paths::Resolutions& resolutions) const;

  // Whether a read line stops the runner: signals its process, or stops its service.
  [[nodiscard]] bool stops_runner(const shell::Script& script) const;

  // Whether `name`, as a program name, runs the runner's own program: by its name, along `PATH`,
  // or, for a path, from the folders of `frames`, as a link to it or a copy of it.
  [[nodiscard]] bool is_own(std::string_view name, const paths::Resolutions& resolutions,
                            std::span<const paths::Frame> frames = {}) const;
};

// The paths a tool input writes, as it spells them, in the order met; duplicates stay.
[[nodiscard]] std::vector<std::string> written(const json::Value& input);

[[nodiscard]] Ruling block(std::string_view law, std::string_view message);

// Whether the tool only keeps the engine's own books: its texts are notes that run nothing.
[[nodiscard]] bool keeps_books(std::string_view tool);

// Whether a tool name holds a word of change ("delete_file", "CreateIssue"), compared
// case-insensitively as words of the name.
[[nodiscard]] bool names_a_change(std::string_view tool);

} // namespace corvane::guard::builtin
