#pragma once

// The error of the harness module.

#include <string>
#include <utility>

namespace corvane::harness {

class HarnessError {
public:
  enum class Kind {
    NotStarted, // a server whose environment cannot be given: server, variable name
  };

  [[nodiscard]] static HarnessError not_started(std::string server, std::string variable) {
    return HarnessError(Kind::NotStarted, std::move(server), std::move(variable));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& server() const noexcept { return server_; }
  [[nodiscard]] const std::string& variable() const noexcept { return variable_; }
  // The reason alone, without the server.
  [[nodiscard]] std::string reason() const;
  [[nodiscard]] std::string message() const;

private:
  HarnessError(Kind kind, std::string server, std::string variable)
      : kind_(kind), server_(std::move(server)), variable_(std::move(variable)) {}

  Kind kind_;
  std::string server_;
  std::string variable_;
};

} // namespace corvane::harness
