#pragma once

// The systemd user service that keeps the daemon running: where its files lie, the unit text
// and the environment drop-in the runner renders, systemd's quoting, the unit's state, and
// installing and removing it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/detect.hpp"
#include "owner/owner.hpp"

namespace corvane::places {
struct Places;
}
namespace corvane::home {
class Home;
}

namespace corvane::service {

using Path = std::filesystem::path;

class ServiceError {
public:
  enum class Kind {
    NotLinux,   //
    NeverRoot,  //
    Unquotable, // the text
    Home,       // the home error's message
    Prepare,    // path, I/O error
    Remove,     // path, I/O error
    Systemctl,  // the arguments, as text
  };

  [[nodiscard]] static ServiceError not_linux() { return ServiceError(Kind::NotLinux, {}); }
  [[nodiscard]] static ServiceError never_root() { return ServiceError(Kind::NeverRoot, {}); }
  [[nodiscard]] static ServiceError unquotable(std::string text) {
    return ServiceError(Kind::Unquotable, std::move(text));
  }
  [[nodiscard]] static ServiceError home(std::string message) {
    return ServiceError(Kind::Home, std::move(message));
  }
  [[nodiscard]] static ServiceError prepare(const Path& path, std::string_view reason);
  [[nodiscard]] static ServiceError remove(const Path& path, std::string_view reason);
  [[nodiscard]] static ServiceError systemctl(std::string arguments) {
    return ServiceError(Kind::Systemctl, std::move(arguments));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  ServiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The input of the unit text.
struct Unit {
  Path program;
  Path home;
  std::optional<std::string> user; // a system unit's account; absent for a user unit
  std::optional<std::uint32_t> systemd;

  [[nodiscard]] std::expected<std::string, ServiceError> text() const;
};

struct UnitState {
  bool installed = false;
  std::optional<std::string> active;
  std::optional<std::string> enabled;
  bool operator==(const UnitState&) const = default;
};

// What `systemctl` answered: whether it exited with 0, and its trimmed output.
using Answered = detect::Ran;

// A removed unit, and whether systemd confirmed that it stopped.
struct Removed {
  Path unit;
  bool confirmed = false;
};

inline constexpr std::chrono::seconds query_limit{30};
inline constexpr std::chrono::seconds stop_limit{360};
inline constexpr std::uint16_t health_port = 47761;

class Service {
public:
  [[nodiscard]] static Service of_user(const places::Places& places);

  [[nodiscard]] const Path& unit() const noexcept { return unit_; }
  [[nodiscard]] const Path& drop_in_folder() const noexcept { return drop_in_folder_; }
  [[nodiscard]] Path environment_file() const { return drop_in_folder_ / "environment.conf"; }

  // `systemctl --user <arguments>`; none when it did not start or outlived `limit`.
  [[nodiscard]] std::optional<Answered> systemctl(const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds limit) const;
  [[nodiscard]] UnitState state() const;
  [[nodiscard]] std::optional<std::uint32_t> systemd_version() const;
  // Nothing when no unit was installed.
  [[nodiscard]] std::expected<std::optional<Removed>, ServiceError> remove() const;
  // Writes the unit and its drop-in, then enables and (re)starts it. Answers the sentence the
  // command prints.
  [[nodiscard]] std::expected<std::string, ServiceError>
  install(const Path& program, const Path& home, std::string_view carried) const;

  // The programs run; tests point them at stand-ins.
  Path systemctl_program = "systemctl";
  Path loginctl_program = "loginctl";
  // How long a query and the stop may take; tests shorten them.
  std::chrono::milliseconds query_wait = query_limit;
  std::chrono::milliseconds stop_wait = stop_limit;

private:
  Path unit_;
  Path drop_in_folder_;
};

// The version in `systemctl --version`'s first line ("systemd 254 (…)"), or none.
[[nodiscard]] std::optional<std::uint32_t> version_of(std::string_view output);

// The drop-in text of the carried variables that are set and not empty.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] std::expected<std::string, ServiceError> carried(const Lookup& lookup);
// The process's own environment as a lookup.
[[nodiscard]] Lookup process_environment();

[[nodiscard]] std::expected<std::string, ServiceError> escaped(std::string_view text,
                                                               bool command_line);
[[nodiscard]] std::expected<std::string, ServiceError> argument(const Path& path);

} // namespace corvane::service
