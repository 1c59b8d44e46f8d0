#pragma once

// The failure of a command. The command line prints the outermost message as "corvane: {}".

#include <string>
#include <utility>

namespace corvane::cli {

class CliError {
public:
  enum class Kind {
    Home,          // a home error, by its own text
    NoHome,        // the name of the missing variable
    Pair,          // a pairing error, by its own text
    Box,           // a sandbox, home or local error of `box`, by its own text
    Gateway,       // a gateway error, by its own text
    Package,       // a packaging error, by its own text
    Report,        // a JSON writer's error
    CloudRuntime,  // a system error
    RunnerRuntime, // a system error
    Trust,         // a trust error, by its own text
    Local,         // a local socket error, by its own text
    Update,        // an update error, by its own text
    ProgramPlace,  // a system error
    Sandbox,       // a sandbox error, by its own text
    Service,       // a service error, by its own text
    DoctorFailed,  // nothing
    Message,       // a text
  };

  // `detail` is the carried value's own text: another module's message, a variable's name,
  // a system error's text, or the message itself.
  CliError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] static CliError no_home(std::string variable) {
    return {Kind::NoHome, std::move(variable)};
  }
  [[nodiscard]] static CliError message(std::string text) {
    return {Kind::Message, std::move(text)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_;
};

// The text of a missing home variable, shared by `CliError::NoHome` and the box's variant.
[[nodiscard]] std::string no_home_text(const std::string& variable);

} // namespace corvane::cli
