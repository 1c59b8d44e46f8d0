#include "cli/boxed.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cli/error.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "process/linux.hpp"
#include "process/unix.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

namespace corvane::cli::boxed {

namespace {

std::atomic<int> forwarded{0};
std::atomic<pid_t> box_group{0};

// Forwards the signal to the box's whole group, and remembers it. The runtime alone may take a
// signal that comes while it starts without passing it on, and it exits 0 after TERM or INT,
// which would report a stopped command as a success.
void forward_to_group(int signal) {
  int saved = errno;
  forwarded.store(signal);
  if (pid_t group = box_group.load(); group > 0)
    ::kill(-group, signal);
  errno = saved;
}

CliError sandbox_error(const sandbox::SandboxError& error) {
  return CliError(CliError::Kind::Sandbox, error.message());
}

CliError runtime_error(const std::string& text) {
  return CliError(CliError::Kind::CloudRuntime, text);
}

std::expected<void, std::string> stdin_drained() {
  char buffer[4096];
  for (;;) {
    auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0)
      return {};
    if (got < 0 && errno != EINTR)
      return std::unexpected(owner::IoError::last().message());
  }
}

// Ends every process this command adopted, with the session it leads, and collects it.
void orphans_ended() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<pid_t> adopted;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (auto stat = process::linux::proc_stat(pid); stat && stat->parent == self)
      adopted.push_back(static_cast<pid_t>(pid));
  }
  for (pid_t pid : adopted) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (pid_t pid : adopted)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::expected<int, CliError> run(const home::Home& home, const places::Places& places,
                                 const Boxing& boxing, const std::optional<std::string>& variable) {
  std::optional<std::filesystem::path> chosen = boxing.sandbox;
  if (!chosen && variable)
    chosen = *variable;
  if (!chosen) {
    // As the daemon does, the box takes the runtime installed for every user.
    auto installed = sandbox::installed("srt", sandbox::trusted_folders());
    if (!installed && installed.error().empty())
      return std::unexpected(CliError::message(
          fmt::format("this runner found no sandbox runtime (srt), so it cannot start a box: {}, "
                      "or name one with `--sandbox <path to srt>`",
                      sandbox::install())));
    if (!installed)
      return std::unexpected(sandbox_error(sandbox::SandboxError::outside_box(
          sandbox::installed_runtime(sandbox::trusted_folders()).error())));
    chosen = *installed;
  }
  auto srt = sandbox::Srt::at(*chosen, home);
  if (!srt)
    return std::unexpected(sandbox_error(srt.error()));
  auto policy = sandbox::Policy::for_corvane(boxing.asked, places, home);
  if (!policy)
    return std::unexpected(CliError(CliError::Kind::Sandbox, policy.error().message()));
  auto plan = sandbox::plan_of(*policy);

  if (boxing.print_settings) {
    auto held = (*srt)->printed_holding(plan, stdin_drained);
    if (!held)
      return std::unexpected(sandbox_error(held.error()));
    if (!*held)
      return std::unexpected(runtime_error(held->error()));
    return 0;
  }
  if (boxing.argv.empty())
    return std::unexpected(CliError::message("the box is given no program to run after `--`"));

  sandbox::Variables handed;
  std::vector<std::string> removal;
  for (const auto& entry : boxing.env) {
    std::string name = entry, source = entry;
    if (auto equals = entry.find('='); text::is_utf8(entry) && equals != std::string::npos) {
      name = entry.substr(0, equals);
      source = entry.substr(equals + 1);
      removal.push_back(source);
    }
    const char* value = std::getenv(source.c_str());
    if (value == nullptr)
      return std::unexpected(CliError::message(
          fmt::format("the box is asked to hand `{}` to its program, and this command was given "
                      "no such variable",
                      text::lossy_utf8(source))));
    handed.emplace_back(std::move(name), value);
  }
  for (const auto& name : removal)
    ::unsetenv(name.c_str());

  if (auto admitted = (*srt)->admitted(plan); !admitted)
    return std::unexpected(sandbox_error(admitted.error()));
  auto launch =
      (*srt)->boxed(plan, boxing.argv.front(),
                    std::vector<std::string>(boxing.argv.begin() + 1, boxing.argv.end()), handed);
  if (!launch)
    return std::unexpected(sandbox_error(launch.error()));
  std::error_code error;
  auto here = std::filesystem::current_path(error);
  if (!error)
    launch->command.command().current_dir(here);

  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = forward_to_group;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0)
      return std::unexpected(runtime_error(owner::IoError::last().message()));
  }
  // A parent that arms its death as KILL (a file host starts each command so) would end this
  // command alone, leaving the runtime and the command running: the death comes as TERM
  // instead, which ends the box's whole group before this command exits.
  if (int armed = 0; ::prctl(PR_GET_PDEATHSIG, &armed) == 0 && armed != 0)
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Processes of the box that outlive the runtime come back to this command, which ends them:
  // the runtime's bwrap starts a session of its own, outside the box's group.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto child = launch->command.command().spawn();
  if (!child) {
    sandbox::Leave::left(std::move(launch->leave), true);
    return std::unexpected(runtime_error(child.error().message()));
  }
  const auto pid = *child->id();
  launch->leave.led_by(static_cast<std::uint32_t>(pid));
  box_group.store(pid);
  // A signal that came before the box had a group is passed on now.
  if (int early = forwarded.load(); early != 0)
    ::kill(-pid, early);
  auto status = child->wait();
  box_group.store(0);
  orphans_ended();
  sandbox::Leave::left(std::move(launch->leave), true);
  if (!status)
    return std::unexpected(runtime_error(status.error().message()));
  if (int signal = forwarded.load(); signal != 0)
    return 128 + signal;
  if (auto code = status->code())
    return *code;
  if (auto signal = status->signal())
    return 128 + *signal;
  return 1;
}

} // namespace corvane::cli::boxed
