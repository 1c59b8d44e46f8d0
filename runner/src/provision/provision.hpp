#pragma once

// Installing the sandbox runtime for every user at the desktop app's request: where an install
// stands, read back from `<home>/sandbox-install/`, and starting one through the machine's
// administrator prompt, detached, with an installer whose signature the line checks first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doctor/doctor.hpp"
#include "process/process.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::provision {

using Path = std::filesystem::path;

struct SandboxAnswer {
  struct Ready {
    std::string text;
  };
  struct Missing {
    std::string text;
    std::string fix;
    bool installable = false;
  };
  struct Installing {};
  struct Declined {};
  struct Failed {
    std::string text;
    std::string fix;
    std::optional<std::string> said;
  };
  struct Refused {
    std::string reason;
  };
  std::variant<Ready, Missing, Installing, Declined, Failed, Refused> outcome;

  [[nodiscard]] json::Ordered to_json() const;
};

struct InstallProgress {
  struct Running {};
  struct Declined {};
  struct Failed {
    std::string text;
  };
  struct Finished {};
  struct NoRecord {};
  std::variant<Running, Declined, Failed, Finished, NoRecord> state;
};

struct InstallPlan {
  Path program;
  std::vector<std::string> arguments;
};

// What provisioning stands on: the channel and its installer, the hand-install hint, the
// administrator prompt, the key the installer is signed with, the runtime check.
struct Setup {
  std::optional<std::string> channel;
  std::function<std::optional<std::string>(std::string_view channel)> installer_of;
  std::string hint;
  Path prompt = "/usr/bin/osascript";
  std::string key; // a P-256 public key in PEM; none built in: no installer line
  std::function<std::variant<std::string, doctor::Unboxed>(const home::Home&)> runtime;
  std::function<bool(const process::Life&)> lives = [](const process::Life& life) {
    return life.lives();
  };
};

// The shell line that fetches the installer and its signature over https only, verifies the
// signature against `key` and runs the installer with --sandbox; none without a key.
[[nodiscard]] std::optional<std::string> installer_line(std::string_view installer,
                                                        std::string_view key);

[[nodiscard]] std::variant<InstallPlan, std::string> planned(const Setup& setup);
[[nodiscard]] InstallProgress ended_with(std::string_view status, std::string_view said);
[[nodiscard]] InstallProgress install_in(const Path& folder,
                                         const std::function<bool(const process::Life&)>& lives);
[[nodiscard]] SandboxAnswer after(const InstallProgress& progress,
                                  const std::variant<std::string, doctor::Unboxed>& runtime,
                                  bool installable);
[[nodiscard]] SandboxAnswer unfinished(std::string_view why,
                                       const std::variant<std::string, doctor::Unboxed>& runtime);
[[nodiscard]] std::optional<process::Life> started(std::string_view printed_pid);

[[nodiscard]] SandboxAnswer state(const home::Home& home, const Setup& setup);
[[nodiscard]] SandboxAnswer install(const home::Home& home, const Setup& setup);

inline constexpr std::string_view installing_text =
    "the sandbox is being installed, once the administrator password is given";
inline constexpr std::string_view declined_text =
    "the administrator prompt was closed, so nothing was installed";

} // namespace corvane::provision
