#include "provision/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "home/home.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::provision {

namespace {

constexpr std::string_view no_channel =
    "this runner knows no https release channel to fetch the sandbox installer from, so it "
    "cannot install the sandbox itself";
constexpr std::string_view no_prompt =
    "this machine has no administrator prompt for the runner to install the sandbox through";
constexpr std::string_view unverified =
    "the sandbox installer's signature does not verify, so it was not run";
constexpr std::size_t said_limit = 1'048'576;

// The wrapper the detached install runs in: its first argument is the install folder, the rest
// the command. The command's own streams go to `said`; its status reaches `ended` whole.
constexpr std::string_view wrapper =
    "state=$1; shift\n"
    "( exec </dev/null >/dev/null 2>&1\n"
    "  \"$@\" >\"$state/said\" 2>&1\n"
    "  echo $? >\"$state/ended.tmp\" && mv \"$state/ended.tmp\" \"$state/ended\" ) &\n"
    "echo $!\n";

std::optional<std::string> read_text(const Path& path) {
  auto text = owner::read_path(path, said_limit);
  if (!text)
    return std::nullopt;
  // What lies past the limit is left unsaid.
  text->resize(std::min(text->size(), said_limit));
  return std::move(*text);
}

using Runtime = std::variant<std::string, doctor::Unboxed>;

// Removes a file; a missing one is fine. The error's text otherwise.
std::optional<std::string> removed(const Path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT)
    return std::nullopt;
  return fmt::format("{}: {}", path.string(), owner::IoError::last().message());
}

} // namespace

json::Ordered SandboxAnswer::to_json() const {
  json::Ordered out = json::Ordered::object();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Ready>) {
          out["outcome"] = "ready";
          out["text"] = v.text;
        } else if constexpr (std::is_same_v<V, Missing>) {
          out["outcome"] = "missing";
          out["text"] = v.text;
          out["fix"] = v.fix;
          out["installable"] = v.installable;
        } else if constexpr (std::is_same_v<V, Installing>) {
          out["outcome"] = "installing";
          out["text"] = installing_text;
        } else if constexpr (std::is_same_v<V, Declined>) {
          out["outcome"] = "declined";
          out["text"] = declined_text;
        } else if constexpr (std::is_same_v<V, Failed>) {
          out["outcome"] = "failed";
          out["text"] = v.text;
          out["fix"] = v.fix;
          out["said"] = v.said ? json::Ordered(*v.said) : json::Ordered(nullptr);
        } else {
          out["outcome"] = "refused";
          out["reason"] = v.reason;
        }
      },
      outcome);
  return out;
}

std::optional<std::string> installer_line(std::string_view installer, std::string_view key) {
  if (key.empty())
    return std::nullopt;
  // https only, redirects included; each step runs only when the ones before it succeeded, and
  // the first failing status is the line's.
  const std::string fetch = "/usr/bin/curl --proto '=https' --proto-redir '=https' -fsSL -o";
  return fmt::format(
      "i=$(/usr/bin/mktemp) || exit 1; "
      "s=$(/usr/bin/mktemp) || {{ /bin/rm -f \"$i\"; exit 1; }}; "
      "k=$(/usr/bin/mktemp) || {{ /bin/rm -f \"$i\" \"$s\"; exit 1; }}; "
      "status=0; "
      "{0} \"$i\" {1} || status=$?; "
      "[ $status -eq 0 ] && {{ {0} \"$s\" {2} || status=$?; }}; "
      "[ $status -eq 0 ] && {{ printf '%s\\n' {3} > \"$k\" || status=$?; }}; "
      "[ $status -eq 0 ] && {{ /usr/bin/openssl dgst -sha256 -verify \"$k\" -signature \"$s\" "
      "\"$i\" > /dev/null 2>&1 || {{ echo {4} >&2; status=1; }}; }}; "
      "[ $status -eq 0 ] && {{ /bin/sh \"$i\" --sandbox || status=$?; }}; "
      "/bin/rm -f \"$i\" \"$s\" \"$k\"; exit $status",
      fetch, doctor::shell_word(installer), doctor::shell_word(std::string(installer) + ".sig"),
      doctor::shell_word(text::trimmed(key)), doctor::shell_word(unverified));
}

std::variant<InstallPlan, std::string> planned(const Setup& setup) {
  if (::access(setup.prompt.c_str(), X_OK) != 0)
    return fmt::format("{}: {}", no_prompt, setup.hint);
  std::optional<std::string> installer;
  if (setup.channel && setup.installer_of)
    installer = setup.installer_of(*setup.channel);
  auto line = installer ? installer_line(*installer, setup.key) : std::nullopt;
  if (!line)
    return fmt::format("{}: {}", no_channel, setup.hint);
  return InstallPlan{setup.prompt,
                     {"-e", "on run argv", "-e",
                      "do shell script (item 1 of argv) with administrator privileges", "-e",
                      "end run", std::move(*line)}};
}

InstallProgress ended_with(std::string_view status, std::string_view said) {
  const auto code = text::trimmed(status);
  if (code == "0")
    return {InstallProgress::Finished{}};
  if (said.find("(-128)") != std::string_view::npos ||
      said.find("User canceled") != std::string_view::npos)
    return {InstallProgress::Declined{}};
  std::optional<std::string_view> last;
  for (std::size_t at = 0; at < said.size();) {
    auto end = said.find('\n', at);
    auto line = said.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!text::trimmed(line).empty())
      last = text::trimmed(line);
    if (end == std::string_view::npos)
      break;
    at = end + 1;
  }
  if (last)
    return {InstallProgress::Failed{std::string(*last)}};
  return {InstallProgress::Failed{fmt::format("the installer ended with exit code {}", code)}};
}

InstallProgress install_in(const Path& folder,
                           const std::function<bool(const process::Life&)>& lives) {
  if (auto status = read_text(folder / "ended"))
    return ended_with(*status, read_text(folder / "said").value_or(""));
  if (auto record = read_text(folder / "life.json")) {
    auto value = json::parse(*record);
    if (value) {
      auto life = process::Life::from_json(*value);
      if (life && lives(*life))
        return {InstallProgress::Running{}};
    }
    // The installer's shell writes "ended" before it ends: one that ended since the first look
    // has left it.
    if (auto status = read_text(folder / "ended"))
      return ended_with(*status, read_text(folder / "said").value_or(""));
  }
  return {InstallProgress::NoRecord{}};
}

SandboxAnswer after(const InstallProgress& progress, const Runtime& runtime, bool installable) {
  if (std::holds_alternative<InstallProgress::Running>(progress.state))
    return {SandboxAnswer::Installing{}};
  if (const auto* found = std::get_if<std::string>(&runtime))
    return {SandboxAnswer::Ready{*found}};
  const auto& missing = std::get<doctor::Unboxed>(runtime);
  return std::visit(
      [&](const auto& state) -> SandboxAnswer {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, InstallProgress::Declined>)
          return {SandboxAnswer::Declined{}};
        else if constexpr (std::is_same_v<S, InstallProgress::Failed>)
          return {SandboxAnswer::Failed{missing.reason, missing.fix, state.text}};
        else if constexpr (std::is_same_v<S, InstallProgress::Finished>)
          return {SandboxAnswer::Failed{
              missing.reason, missing.fix,
              fmt::format("{}, yet {}", "the install finished", missing.reason)}};
        else
          return {SandboxAnswer::Missing{missing.reason, missing.fix, installable}};
      },
      progress.state);
}

SandboxAnswer unfinished(std::string_view why, const Runtime& runtime) {
  if (const auto* found = std::get_if<std::string>(&runtime))
    return {SandboxAnswer::Ready{*found}};
  const auto& missing = std::get<doctor::Unboxed>(runtime);
  return {SandboxAnswer::Failed{missing.reason, missing.fix, std::string(why)}};
}

std::optional<process::Life> started(std::string_view printed_pid) {
  std::uint32_t pid = 0;
  auto [end, failed] =
      std::from_chars(printed_pid.data(), printed_pid.data() + printed_pid.size(), pid);
  if (failed != std::errc{} || end != printed_pid.data() + printed_pid.size())
    return std::nullopt;
  return process::Life::of(pid);
}

SandboxAnswer state(const home::Home& home, const Setup& setup) {
  const bool installable = std::holds_alternative<InstallPlan>(planned(setup));
  const Path folder = home.path() / "sandbox-install";
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    auto tried = owner::unix::exclusive(folder / "lock");
    if (tried && !*tried)
      return {SandboxAnswer::Installing{}};
  }
  auto progress = install_in(folder, setup.lives);
  if (std::holds_alternative<InstallProgress::Running>(progress.state))
    return {SandboxAnswer::Installing{}};
  return after(progress, setup.runtime(home), installable);
}

SandboxAnswer install(const home::Home& home, const Setup& setup) {
  auto plan = planned(setup);
  if (const auto* refused = std::get_if<std::string>(&plan))
    return {SandboxAnswer::Refused{*refused}};
  const auto& installer = std::get<InstallPlan>(plan);
  const Path folder = home.path() / "sandbox-install";
  if (auto made = owner::unix::folder(folder); !made)
    return unfinished(fmt::format("{}: {}", folder.string(), made.error().message()),
                      setup.runtime(home));
  auto lock = owner::unix::waited(folder / "lock");
  if (!lock)
    return unfinished(fmt::format("{}: {}", folder.string(), lock.error().message()),
                      setup.runtime(home));
  // The lock is released by its drop on every path below.
  if (std::holds_alternative<InstallProgress::Running>(install_in(folder, setup.lives).state))
    return {SandboxAnswer::Installing{}};
  auto runtime = setup.runtime(home);
  if (const auto* found = std::get_if<std::string>(&runtime))
    return {SandboxAnswer::Ready{*found}};
  for (const char* name : {"ended", "said", "life.json"})
    if (auto failed = removed(folder / name))
      return unfinished(*failed, runtime);

  auto did_not_start = [&](std::string_view error) {
    return unfinished(fmt::format("{} did not start: {}", installer.program.string(), error),
                      runtime);
  };
  auto command = process::command("/bin/sh");
  command.args({"-c", std::string(wrapper), "sh", folder.string(), installer.program.string()});
  command.args(installer.arguments);
  command.stdin_from(process::Stdio::null());
  command.stderr_to(process::Stdio::null());
  command.stdout_to(process::Stdio::piped());
  // Its own session: the installer outlives the runner and the desktop app.
  command.before_exec([] { return ::setsid() < 0 ? errno : 0; });
  auto child = command.spawn();
  if (!child)
    return did_not_start(child.error().message());
  std::string printed;
  {
    process::Fd out(child->stdout_pipe().release());
    char buffer[512];
    for (;;) {
      ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0 || printed.size() > 4096)
        break;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status)
    return did_not_start(status.error().message());
  if (!status->success())
    return did_not_start(
        fmt::format("{} ended with {}", "/bin/sh",
                    status->code() ? std::to_string(*status->code()) : std::string("a signal")));
  auto pid_text = std::string(text::trimmed(text::lossy_utf8(printed)));
  if (pid_text.starts_with('+'))
    pid_text.erase(0, 1);
  std::uint32_t pid = 0;
  auto [end, failed] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid_text.empty() || failed != std::errc{} || end != pid_text.data() + pid_text.size())
    return did_not_start(fmt::format("{} named no installer process in {}: {}", "/bin/sh",
                                     json::compact(json::Value(text::trimmed(printed))),
                                     "not an unsigned 32-bit number"));
  if (auto life = started(pid_text)) {
    if (auto wrote = home::write_private(folder / "life.json", json::compact(life->to_json()));
        !wrote)
      return unfinished(wrote.error().message(), runtime);
  }
  // Asked again: an installer that already ended may have put the runtime in place.
  auto progress = install_in(folder, setup.lives);
  if (std::holds_alternative<InstallProgress::Running>(progress.state))
    return {SandboxAnswer::Installing{}};
  return after(progress, setup.runtime(home), true);
}

} // namespace corvane::provision
