#include "cli/daemon.hpp"

#include <csignal>
#include <cstdio>

#include <fmt/core.h>

#include "daemon/daemon.hpp"
#include "sandbox/reach.hpp"
#include "sandbox/srt.hpp"

namespace corvane::cli {

namespace {

// The command's error as the daemon's start builds it.
struct Failed {
  CliError error;
  explicit Failed(const daemon::DaemonError& failure)
      : error(kind_of(failure), failure.message()) {}
  explicit Failed(const std::system_error& failure)
      : error(CliError::Kind::RunnerRuntime, failure.what()) {}

  static CliError::Kind kind_of(const daemon::DaemonError& failure) {
    switch (failure.kind()) {
    case daemon::DaemonError::Kind::Home:
      return CliError::Kind::Home;
    case daemon::DaemonError::Kind::Local:
      return CliError::Kind::Local;
    case daemon::DaemonError::Kind::Sandbox:
      break;
    }
    return CliError::Kind::Sandbox;
  }
};

} // namespace

std::optional<std::filesystem::path>
daemon_runtime(const std::optional<std::filesystem::path>& flag,
               const std::optional<std::string>& variable) {
  if (flag)
    return flag;
  if (variable)
    return std::filesystem::path(*variable);
  return sandbox::installed_for_every_user();
}

std::expected<void, CliError> daemon(const home::Home& home, places::Places places,
                                     std::optional<std::filesystem::path> runtime,
                                     std::optional<std::uint16_t> health) {
  if (auto ensured = home.ensure(); !ensured)
    return std::unexpected(CliError(CliError::Kind::Home, ensured.error().message()));
  // A daemon whose log takes no line would otherwise run with no record at all.
  if (auto trouble = home.log_trouble()) {
    fmt::print(stderr,
               "corvane daemon: the runner log cannot be written ({}), so this daemon runs "
               "unrecorded until it can\n",
               *trouble);
    std::fflush(stderr);
  }
  // A caller that hangs up early must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // Taken before anything is started, so no child speaks to the manager in the daemon's name.
  std::shared_ptr<daemon::notify::Notifier> notifier;
  if (auto manager = daemon::notify::take_from_environment())
    notifier = std::make_shared<daemon::notify::Notifier>(std::move(*manager));
  // A runtime installed while the daemon runs is checked as the start checks its own: the
  // hooks of a run must reach the running build from inside its box.
  sandbox::Vet vet = [home,
                      places](const sandbox::Srt&) -> std::expected<void, sandbox::SandboxError> {
    auto reached = sandbox::hooks_reach(places, home, sandbox::packaged_program);
    if (!reached)
      return std::unexpected(std::move(reached.error()));
    return {};
  };
  auto started = daemon::start<Failed>(
      home,
      [&](daemon::Runtime& runtime_, home::Credential credential) -> std::expected<void, Failed> {
        daemon::Serving serving{
            home,
            std::move(places),
            std::move(credential),
            daemon::boundary::Boundary::for_this_machine(home, runtime, std::move(vet)),
            health,
            true,
            [notifier](const std::string& machine, const std::filesystem::path& socket) {
              auto line = fmt::format("corvane daemon: {} on {}", machine, socket.string());
              fmt::print("{}\n", line);
              std::fflush(stdout);
              if (notifier)
                notifier->ready(line);
            },
            notifier,
            sandbox::packaged_program};
        auto served = runtime_.block_on(daemon::serve(std::move(serving), runtime_));
        if (!served)
          return std::unexpected(Failed(served.error()));
        return {};
      });
  if (!started)
    return std::unexpected(std::move(started.error().error));
  return {};
}

} // namespace corvane::cli
