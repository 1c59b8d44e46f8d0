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

class SandboxError {
public:
  enum class Kind {
    OutsideBox, // reason
    Unprepared, // reason
  };

  static SandboxError outside_box(std::string reason) {
    return {Kind::OutsideBox, std::move(reason)};
  }
  static SandboxError unprepared(std::string reason) {
    return {Kind::Unprepared, std::move(reason)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  // "Corvane runs nothing outside its box, and {}", "cannot prepare the box: {}"
  [[nodiscard]] std::string message() const;

private:
  SandboxError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

struct Policy;

using Handoff = std::vector<std::pair<std::string, std::string>>;

class Sandbox {
public:
  virtual ~Sandbox() = default;

  // A command ready to start that runs `program` inside a box of `policy`, with `handoff`
  // handed in through the box's environment.
  [[nodiscard]] virtual std::expected<process::AsyncCommand, SandboxError>
  command(const Policy& policy, std::string program, std::vector<std::string> args,
          Handoff handoff) const = 0;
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
          Handoff handoff) const override;
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, SandboxError> ready() const override;

  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
  std::string reason_;
};

} // namespace corvane::sandbox
