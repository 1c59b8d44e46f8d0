#pragma once

// The runner as the desktop app's child: the daemon hosted for the app on the default home, the
// machine's removal at its request, and its lines in that home's runner log. The app's commands
// always use the default home: CORVANE_HOME, else `.corvane` in the user's home folder.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "daemon/daemon.hpp"
#include "home/home.hpp"

namespace corvane::app {

// Why the app hosts no runner, shown as the text of what it carries.
class AppHostError {
public:
  enum class Kind {
    Home,    // a home error, by its own text
    NoHome,  // the missing variable
    Local,   // a local socket or runner-lock error, by its own text
    Sandbox, // a sandbox error, by its own text
    Runtime, // the system's error
  };

  [[nodiscard]] static AppHostError of(const home::HomeError& error) {
    return {Kind::Home, error.message()};
  }
  [[nodiscard]] static AppHostError no_home(std::string variable) {
    return {Kind::NoHome, std::move(variable)};
  }
  // The daemon's start builds its failures through these two.
  explicit AppHostError(const daemon::DaemonError& error);
  explicit AppHostError(const std::system_error& error)
      : kind_(Kind::Runtime), detail_(error.what()) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  AppHostError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static Kind kind_of(const daemon::DaemonError& error);
  Kind kind_;
  std::string detail_;
};

// Hosts the daemon of the default home until it stops; blocks for as long as it serves. A
// failure is logged before it is returned.
[[nodiscard]] std::expected<void, AppHostError> host_for_the_desktop();

// Unpairs this machine: the unpairing report's text, or the error's.
[[nodiscard]] std::expected<std::string, std::string> remove_this_machine();

// Appends the message to the default home's runner log; without a home, it is dropped.
void log(std::string_view message);

} // namespace corvane::app
