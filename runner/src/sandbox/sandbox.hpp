#pragma once

// The box launcher the runner holds: everything it starts runs inside a box of the sandbox
// runtime, and with no usable runtime the launcher refuses every command.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/async.hpp"

namespace corvane::sandbox {

// Why a box cannot be had. Every kind carries its texts in the order its message takes them.
class SandboxError {
public:
  enum class Kind {
    OutsideBox,      // reason
    Unprepared,      // reason
    NestingFails,    // the probe's reason
    Unguarded,       // reason
    FilterFails,     // the probe's reason
    HostNotPublic,   // the host asked for
    WriteRefused,    // the place asked for
    PathNotPlain,    // the place asked for
    ReadRefused,     // the place asked for
    ConnectRefused,  // the place asked for
    KnownSocket,     // the socket asked for
    HookHidden,      // the hook program's path, as found
    HookUnloadable,  // reason
    Unplannable,     // reason
    HookReplaceable, // the hook program, the place, the fix
    HookOtherBuild,  // the hook program, the running program, the fix
    RuntimeVersion,  // the runtime's path, the version found
  };

  SandboxError(Kind kind, std::vector<std::string> texts) : kind_(kind), texts_(std::move(texts)) {}

  static SandboxError outside_box(std::string reason) {
    return {Kind::OutsideBox, {std::move(reason)}};
  }
  static SandboxError unprepared(std::string reason) {
    return {Kind::Unprepared, {std::move(reason)}};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::vector<std::string>& texts() const noexcept { return texts_; }
  // The first text: the reason of the kinds that carry one.
  [[nodiscard]] const std::string& reason() const noexcept;
  // The kinds with one text (every kind before `HookReplaceable`).
  [[nodiscard]] bool single() const noexcept;
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::vector<std::string> texts_;
};

// The runtime version the runner knows, and the package it names in its hints.
inline constexpr std::string_view known_version = "0.0.83";
inline constexpr std::string_view package_name = "@anthropic-ai/sandbox-runtime";
// The runner's own version, as its messages name it.
inline constexpr std::string_view runner_version = "1.5767.0";

struct Policy;

// The variables to hand into a box, as (name, value) pairs.
using Variables = std::vector<std::pair<std::string, std::string>>;
// The former name of `Variables`, kept while callers move over.
using Handoff = Variables;

class Sandbox {
public:
  virtual ~Sandbox() = default;

  // A command ready to start that runs `program` inside a box of `policy`, with `variables`
  // handed in through the box's environment. Blocks: call it where blocking is allowed.
  [[nodiscard]] virtual std::expected<process::AsyncCommand, SandboxError>
  command(const Policy& policy, std::string program, std::vector<std::string> args,
          Variables variables) const = 0;
  // The runtime's script; none for a launcher that boxes nothing.
  [[nodiscard]] virtual std::optional<std::filesystem::path> runtime() const = 0;
  [[nodiscard]] virtual std::expected<void, SandboxError> ready() const = 0;
};

// The launcher used when no sandbox runtime is usable.
class NoBox final : public Sandbox {
public:
  explicit NoBox(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] std::expected<process::AsyncCommand, SandboxError>
  command(const Policy& policy, std::string program, std::vector<std::string> args,
          Variables variables) const override;
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, SandboxError> ready() const override;

  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
  std::string reason_;
};

} // namespace corvane::sandbox
