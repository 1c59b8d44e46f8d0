#pragma once

// A sandbox that runs a server's program as it is, for tests about what the gateway or the
// daemon does around a box, not about the box.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/async.hpp"
#include "sandbox/sandbox.hpp"

namespace corvane::gateway::testing {

class Unboxed final : public sandbox::Sandbox {
public:
  [[nodiscard]] std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy&, std::string program, std::vector<std::string> args,
          sandbox::Variables) const override {
    auto command = process::async_command(std::move(program));
    command.command().args(args);
    return command;
  }
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, sandbox::SandboxError> ready() const override { return {}; }
};

} // namespace corvane::gateway::testing
