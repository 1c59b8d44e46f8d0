#pragma once

// Packaging's one error: every failure of a pass, of the manifest's writes and of the package
// command, each with its sentence.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "command/command.hpp"
#include "engine/events.hpp"
#include "home/home.hpp"
#include "owner/owner.hpp"
#include "json/json.hpp"

namespace corvane::package {

using Path = std::filesystem::path;

class PackageError {
public:
  enum class Kind {
    Home,         // a home error
    Command,      // a command-link error
    NoFolder,     // path, I/O error
    HarnessFile,  // path, I/O error
    HarnessJson,  // path, JSON error
    Prepare,      // path, I/O error
    Remove,       // path, I/O error
    Cloud,        // the cloud client's text
    CloudHarness, // the cloud client's text, or a JSON error
    NotOurs,      // path
    KeepCopy,     // path, I/O error
    ReadBack,     // path
    HookEvents,   // the hook-events error
    Stopping,     //
    NotPaired,    //
    RunnerKeeps,  //
    Local,        // the local-protocol error's text
  };

  [[nodiscard]] static PackageError home(home::HomeError error);
  [[nodiscard]] static PackageError command(command::CommandError error);
  [[nodiscard]] static PackageError no_folder(Path path, owner::IoError error);
  [[nodiscard]] static PackageError harness_file(Path path, owner::IoError error);
  [[nodiscard]] static PackageError harness_json(Path path, json::JsonError error);
  [[nodiscard]] static PackageError prepare(Path path, owner::IoError error);
  [[nodiscard]] static PackageError remove(Path path, owner::IoError error);
  [[nodiscard]] static PackageError cloud(std::string text);
  [[nodiscard]] static PackageError cloud_harness(std::string text);
  [[nodiscard]] static PackageError cloud_harness(json::JsonError error);
  [[nodiscard]] static PackageError not_ours(Path path);
  [[nodiscard]] static PackageError keep_copy(Path path, owner::IoError error);
  [[nodiscard]] static PackageError read_back(Path path);
  [[nodiscard]] static PackageError hook_events(engine::events::EventsError error);
  [[nodiscard]] static PackageError stopping();
  [[nodiscard]] static PackageError not_paired();
  [[nodiscard]] static PackageError runner_keeps();
  [[nodiscard]] static PackageError local(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<Path>& path() const noexcept { return path_; }
  [[nodiscard]] const std::optional<home::HomeError>& home_error() const noexcept { return home_; }
  [[nodiscard]] std::string message() const;

private:
  PackageError(Kind kind, std::optional<Path> path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  Kind kind_;
  std::optional<Path> path_;
  std::string detail_; // the source error's text
  std::optional<home::HomeError> home_;
};

} // namespace corvane::package
