#pragma once

// Handing a boxed program its environment: the variables travel through a private named pipe
// that a short prologue inside the box reads before it executes the program, and the writer
// lets the program run only once the box's processes are recorded.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "owner/owner.hpp"
#include "process/process.hpp"

namespace corvane::sandbox::handoff {

using Path = std::filesystem::path;

// Whether the sandbox runtime reads the variable itself; such variables stay out of the
// handoff, and only such variables stay in the runtime's own environment.
[[nodiscard]] bool srt_reads(std::string_view name) noexcept;

// Lets the boxed program run (true), once, when a reader has opened the pipe.
using Admission = std::function<bool()>;

// The bytes handed into one box: "name=value\0" entries in byte order of the names, then one
// more NUL.
// The variables any program may need of the user's environment, as the MCP SDK's stdio client
// hands them to a server: where it runs, who for, how it talks, and the proxies and certificate
// authorities it goes through. A server gets these and its own settings, no other variable.
[[nodiscard]] bool is_common(std::string_view name) noexcept;

class Handoff {
public:
  // The kept variables of `environment`, with `extras` on top (an extra replaces a variable of
  // its name); an extra of a bad name or a value holding NUL fails with its text. No variable of
  // `environment` that carries a secret the redactor knows is kept; extras are the caller's.
  // With `common_only`, only the variables of `is_common` are kept of `environment`.
  [[nodiscard]] static std::expected<Handoff, std::string>
  of(std::span<const process::Variable> environment, std::span<const process::Variable> extras,
     bool common_only = false);

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

  // Makes the pipe and starts the writer thread "corvane-handoff", which writes within 120 s
  // once `admit` lets it, then removes the pipe and the settings file.
  [[nodiscard]] std::expected<void, std::string> deliver(Path pipe, Path settings,
                                                         Admission admit) &&;
  [[nodiscard]] std::expected<void, std::string>
  deliver_within(Path pipe, Path settings, Admission admit, std::chrono::nanoseconds deadline) &&;

  // The writer's work: true when every byte went, false when the reader did not come or
  // stopped reading in time or `admit` refused.
  [[nodiscard]] std::expected<bool, owner::IoError>
  written(const Path& pipe, std::chrono::nanoseconds deadline, const Admission& admit) const;

private:
  explicit Handoff(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

} // namespace corvane::sandbox::handoff
