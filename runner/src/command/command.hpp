#pragma once

// The one `corvane` program that the engines' hooks, the boxes and the file hosts name, and the
// link `~/.local/bin/corvane` that keeps that name valid when the app moves or updates. The
// hooks name the link, not the program inside the app, so a new build changes no hook line.
// Every operation is plain blocking file-system work.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "owner/owner.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::command {

using Path = std::filesystem::path;

// The program's file name; Linux and macOS give executables no suffix.
inline constexpr std::string_view program_name = "corvane";

class CommandError {
public:
  enum class Kind {
    Unwritten,    // path, I/O error
    Unreadable,   // path, JSON error
    Missing,      // path
    Misnamed,     // path
    Translocated, // path
    Unjoinable,   // folder
    Changed,      // path, reason
  };

  [[nodiscard]] static CommandError unwritten(Path path, owner::IoError source);
  [[nodiscard]] static CommandError unreadable(Path path, json::JsonError source);
  [[nodiscard]] static CommandError missing(Path path);
  [[nodiscard]] static CommandError misnamed(Path path);
  [[nodiscard]] static CommandError translocated(Path path);
  [[nodiscard]] static CommandError unjoinable(Path folder);
  [[nodiscard]] static CommandError changed(Path path, std::string reason);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const Path& path() const noexcept { return path_; }
  [[nodiscard]] std::string message() const;

private:
  CommandError(Kind kind, Path path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  Kind kind_;
  Path path_;
  std::string detail_; // the source error's text, or the reason of Changed
};

template <class T> using Result = std::expected<T, CommandError>;

// True when the file name without its last extension is exactly "corvane".
[[nodiscard]] bool named_corvane(const Path& path);

// Paths compared by component: repeated separators and inner "." components do not count.
[[nodiscard]] bool same_path(const Path& a, const Path& b);

// The program the hooks call.
struct HookProgram {
  Path path;

  // `PATH` led by the program's folder, which then stands there once.
  [[nodiscard]] Result<std::string> first_on(const std::optional<std::string>& path_value) const;

  bool operator==(const HookProgram&) const = default;
};

// The content of `command.json`.
struct Record {
  Path link;
  Path target;
  std::string mark;          // the link's text as read back right after it was made
  std::vector<Path> folders; // an earlier record's folders first, then the ones made, nearest first

  [[nodiscard]] static json::Result<Record> from_json(const json::Value& v);
  // Fails where a path is not UTF-8.
  [[nodiscard]] json::Result<json::Ordered> to_json() const;
  bool operator==(const Record&) const = default;
};

struct Linked {
  enum class Kind { Made, Kept, Occupied };
  Kind kind = Kind::Made;
  Path link;
  bool operator==(const Linked&) const = default;
};

// The runner's command link for one home.
struct CommandLink {
  Path link;   // <user's home>/.local/bin/corvane
  Path record; // <runner home>/command.json

  [[nodiscard]] static CommandLink of(const home::Home& home, const places::Places& places);

  [[nodiscard]] Result<std::optional<Record>> recorded() const;
  // The record when the link at the path is still the one it records.
  [[nodiscard]] Result<std::optional<Record>> ours() const;
  [[nodiscard]] Result<Linked> ensure(const Path& target) const;
  [[nodiscard]] Result<void> forget() const;
  // The removed link's path, or none when no link of ours stood there.
  [[nodiscard]] Result<std::optional<Path>> remove() const;
  [[nodiscard]] Result<std::optional<Path>> target() const;
  // The program the hooks name now: the system program, else our link, else the running one.
  [[nodiscard]] Result<Path> current(const places::Places& places) const;

  bool operator==(const CommandLink&) const = default;
};

[[nodiscard]] Result<Path> running(const places::Places& places);
[[nodiscard]] Result<Path> runner_target(const places::Places& places);
[[nodiscard]] std::optional<Path> system_program(const places::Places& places);
[[nodiscard]] Result<HookProgram> hook_program(const home::Home& home,
                                               const places::Places& places);
// The program `hook_program` answers, without making or changing the link: what a box must show.
[[nodiscard]] Result<HookProgram> hook_program_now(const home::Home& home,
                                                   const places::Places& places);
// Every spelling a call of `program` passes: the path, each link on the way in the order they
// are followed, and the file it resolves to.
[[nodiscard]] std::vector<Path> spellings(const Path& program);
[[nodiscard]] Result<std::vector<Path>> hooked_programs(const home::Home& home,
                                                        const places::Places& places);
[[nodiscard]] Result<std::vector<Path>> program_folders(const home::Home& home,
                                                        const places::Places& places);

} // namespace corvane::command
