/*
 * Renders a systemd user unit and its environment drop-in, and drives `systemctl` to install,
 * query and remove them. The text of `carried` is handed to `install`, which renders the unit
 * itself, writes both files and has systemd reload, enable and restart. `escaped` quotes the paths
 * and variables that go into either file, so a value systemd could not read back fails before it
 * is written. `remove` goes the other way: it stops the unit first and deletes the files after.
 * Failures travel as `ServiceError` values, and the first one ends an installation.
 */
#include "service/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "home/home.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "text/text.hpp"

namespace corvane::service {

namespace {

// The drop-in folder in `of_user` and the closing sentence of `install` spell this name out
// themselves, so a change here must be made there too.
constexpr std::string_view unit_name = "corvane.service";

// The variables the drop-in carries into the service, in the order it writes them.
constexpr std::array<std::string_view, 13> carried_names{
    "PATH",           "HTTPS_PROXY",       "https_proxy",
    "HTTP_PROXY",     "http_proxy",        "ALL_PROXY",
    "NO_PROXY",       "no_proxy",          "CORVANE_CA_BUNDLE",
    "CORVANE_CLOUD",  "CLAUDE_CONFIG_DIR", "CODEX_HOME",
    "XDG_CONFIG_HOME"};

// Covers the control characters below the space, DEL, and the range 0x80 to 0x9f. The line break
// is among them: inside a unit file it would end the setting and begin another.
bool is_control(char32_t point) noexcept {
  return point < 0x20 || (point >= 0x7f && point <= 0x9f);
}

// Joins without quoting, so the result is for messages and not for a shell.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty())
      text += ' ';
    text += word;
  }
  return text;
}

// Removes one file; a missing one is no failure.
std::expected<void, ServiceError> removed(const Path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT)
    return {};
  return std::unexpected(ServiceError::remove(path, owner::IoError::last().message()));
}

} // namespace

ServiceError ServiceError::prepare(const Path& path, std::string_view reason) {
  return ServiceError(Kind::Prepare, fmt::format("cannot prepare {}: {}", path.string(), reason));
}

ServiceError ServiceError::remove(const Path& path, std::string_view reason) {
  return ServiceError(Kind::Remove, fmt::format("cannot remove {}: {}", path.string(), reason));
}

std::string ServiceError::message() const {
  switch (kind_) {
  case Kind::NotLinux:
    return "a systemd service is Linux's: on this machine run `corvane daemon` the way it starts "
           "its own services";
  case Kind::NeverRoot:
    return "the runner never runs as root: install the service as the account whose Claude Code "
           "and Codex logins it uses";
  case Kind::Unquotable:
    return fmt::format("{} holds a character a systemd unit cannot carry", detail_);
  case Kind::Systemctl:
    return fmt::format("`systemctl --user {}` did not succeed: is this a login session of the "
                       "owner, with a user manager? `corvane doctor` names what is missing",
                       detail_);
  case Kind::Home:
  case Kind::Prepare:
  case Kind::Remove:
    // For these kinds `detail_` is already the whole message, built when the error was made.
    break;
  }
  return detail_;
}

// Gives the text as one double-quoted systemd word: `a"b 5%` becomes `"a\"b 5%%"`. The percent
// sign is doubled because systemd expands specifiers in both places this is used. A dollar sign is
// doubled on a command line alone, where systemd substitutes variables; in `Environment=` it is an
// ordinary character, and doubling it would change the value.
std::expected<std::string, ServiceError> escaped(std::string_view text, bool command_line) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = text::decode_at(text, at);
    // Bytes that are not UTF-8 cannot be carried either: the unit file is read as UTF-8.
    if (!scalar.valid || is_control(scalar.point))
      return std::unexpected(ServiceError::unquotable(text::lossy_utf8(text)));
    const auto piece = text.substr(at, scalar.length);
    // Moves on by the whole character, so one of several bytes is copied in one piece by the
    // default case.
    at += scalar.length;
    switch (scalar.point) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '%':
      out += "%%";
      break;
    case '$':
      out += command_line ? "$$" : "$";
      break;
    default:
      out += piece;
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, ServiceError> argument(const Path& path) {
  const std::string& bytes = path.native();
  if (!text::is_utf8(bytes))
    return std::unexpected(ServiceError::unquotable(text::lossy_utf8(bytes)));
  return escaped(bytes, true);
}

// Both paths are quoted before any text is built, so the caller gets either a complete unit or an
// error. The same text serves a user unit and a system unit; `user` decides which.
std::expected<std::string, ServiceError> Unit::text() const {
  auto program_word = argument(program);
  if (!program_word)
    return std::unexpected(std::move(program_word.error()));
  auto home_word = argument(home);
  if (!home_word)
    return std::unexpected(std::move(home_word.error()));
  if (user) {
    // An empty account is refused along with root, because a system unit whose `User=` is empty
    // runs as root.
    if (user->empty() || *user == "root")
      return std::unexpected(ServiceError::never_root());
    for (std::size_t at = 0; at < user->size();) {
      const auto scalar = text::decode_at(*user, at);
      // The name goes into `User=` unquoted, so white space or a line break in it could change how
      // the unit is read.
      if (text::is_white_space(scalar.point) || is_control(scalar.point))
        return std::unexpected(ServiceError::never_root());
      at += scalar.length;
    }
  }
  // systemd knows the two stepping settings from version 254 on. An unknown version counts as an
  // older one, so 253 and none both leave them out.
  const bool stepped = systemd && *systemd >= 254;
  // With `Type=notify` a start counts as done only when the daemon reports itself ready, and
  // `NotifyAccess=main` accepts that report from the main process alone. The same channel carries
  // the keep-alive that `WatchdogSec` below expects at least every 60 seconds. The start limit
  // allows ten starts in 900 seconds; after that systemd stops trying.
  std::string text = "[Unit]\n"
                     "Description=Corvane runner\n"
                     "Wants=network-online.target\n"
                     "After=network-online.target\n"
                     "StartLimitIntervalSec=900s\n"
                     "StartLimitBurst=10\n"
                     "\n"
                     "[Service]\n"
                     "Type=notify\n"
                     "NotifyAccess=main\n";
  if (user)
    text += fmt::format("User={}\n", *user);
  text += fmt::format("ExecStart={} --home {} daemon --health {}\n", *program_word, *home_word,
                      health_port);
  // A clean exit is not restarted. At a fixed delay of 5 seconds, a daemon that dies at once uses
  // up its ten starts in about a minute.
  text += "Restart=on-failure\n"
          "RestartSec=5s\n";
  // With steps the delay grows from 5 to 300 seconds over six restarts, which spreads the attempts
  // of a failing daemon.
  if (stepped)
    text += "RestartSteps=6\n"
            "RestartMaxDelaySec=300s\n";
  // Mixed, not control-group: the stop's SIGTERM goes to the daemon alone, which drains its
  // turns and boxes; whatever is left of the unit is killed after the daemon ended. A TERM to
  // every process would end the engines and boxes before the drain could record them.
  text += "WatchdogSec=60s\n"
          "TimeoutStopSec=330s\n"
          "KillMode=mixed\n"
          "KillSignal=SIGTERM\n"
          "MemoryMax=8G\n"
          "TasksMax=4096\n"
          "UMask=0077\n"
          "StandardOutput=journal\n"
          "StandardError=journal\n"
          "SyslogIdentifier=corvane\n"
          "\n"
          "[Install]\n";
  // A user manager has no `multi-user.target`; a unit enabled there would not be started at login.
  text += user ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return text;
}

// Reads the leading digits after the word and ignores what follows: "systemd 254.5-1" gives 254.
// Other output gives none.
std::optional<std::uint32_t> version_of(std::string_view output) {
  auto line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  constexpr std::string_view lead = "systemd ";
  if (line.size() <= 7 || !line.starts_with(lead))
    return std::nullopt;
  line.remove_prefix(lead.size());
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  if (digits == 0)
    return std::nullopt;
  std::uint32_t version = 0;
  auto [end, failed] = std::from_chars(line.data(), line.data() + digits, version);
  // A number too large for 32 bits, such as 4294967296, is reported by `from_chars` and gives
  // none.
  if (failed != std::errc{} || end != line.data() + digits)
    return std::nullopt;
  return version;
}

Lookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string view need not end in the zero byte that `getenv` looks
    // for. The value is copied too, as later changes to the environment may overwrite it.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
      return std::nullopt;
    return std::string(value);
  };
}

// With no variable set the result is the section header alone, which is still a valid drop-in. One
// value that cannot be quoted fails the whole text.
std::expected<std::string, ServiceError> carried(const Lookup& lookup) {
  std::string text = "[Service]\n";
  for (const auto name : carried_names) {
    auto value = lookup(name);
    if (!value || value->empty())
      continue;
    if (!text::is_utf8(*value))
      return std::unexpected(ServiceError::unquotable(text::lossy_utf8(*value)));
    // Name and value are quoted together, so a value with spaces stays one assignment: `NO_PROXY`
    // set to `a, b` gives `Environment="NO_PROXY=a, b"`.
    auto quoted = escaped(fmt::format("{}={}", name, *value), false);
    if (!quoted)
      return std::unexpected(std::move(quoted.error()));
    text += fmt::format("Environment={}\n", *quoted);
  }
  return text;
}

Service Service::of_user(const places::Places& places) {
  Service service;
  service.unit_ = places.config / "systemd" / "user" / unit_name;
  // systemd reads drop-ins from a folder named after the unit with `.d` added, beside the unit
  // file.
  service.drop_in_folder_ = places.config / "systemd" / "user" / "corvane.service.d";
  return service;
}

std::optional<Answered> Service::systemctl(const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit) const {
  std::vector<std::string> words{"--user"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return detect::quiet_in(systemctl_program, words, {}, limit);
}

UnitState Service::state() const {
  UnitState state;
  struct stat info {};
  // `stat` follows links, so a unit masked by a link to `/dev/null` is not a regular file and
  // counts as not installed.
  state.installed = ::stat(unit_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  auto word = [&](std::string_view query) -> std::optional<std::string> {
    auto answered = systemctl({std::string(query), std::string(unit_name)}, query_wait);
    // The exit status is left aside on purpose: `is-active` and `is-enabled` exit with a failure
    // for answers such as "inactive" and "disabled", which are wanted here.
    if (!answered || answered->output.empty())
      return std::nullopt;
    return std::move(answered->output);
  };
  state.active = word("is-active");
  state.enabled = word("is-enabled");
  return state;
}

std::optional<std::uint32_t> Service::systemd_version() const {
  // Asked without `--user`, since the version can be told without a user manager.
  auto answered = detect::quiet_in(systemctl_program, {"--version"}, {}, query_wait);
  if (!answered || answered->output.empty())
    return std::nullopt;
  return version_of(answered->output);
}

std::expected<std::optional<Removed>, ServiceError> Service::remove() const {
  struct stat info {};
  if (::stat(unit_.c_str(), &info) != 0)
    return std::optional<Removed>{};
  // Runs while the unit file is still there, because `disable` finds the links to take away
  // through it. The wait is `stop_wait`, by default 360 seconds, longer than the unit's own 330
  // seconds for stopping.
  auto stopped = systemctl({"disable", "--now", std::string(unit_name)}, stop_wait);
  // An unconfirmed stop does not hold up the removal; it is passed on in `Removed` for the caller
  // to report.
  const bool confirmed = stopped && stopped->succeeded;
  if (auto gone = removed(unit_); !gone)
    return std::unexpected(std::move(gone.error()));
  // The folder is removed after this with `rmdir`, which takes only an empty one, so drop-ins the
  // user added remain.
  if (auto gone = removed(environment_file()); !gone)
    return std::unexpected(std::move(gone.error()));
  (void)::rmdir(drop_in_folder_.c_str());
  (void)systemctl({"daemon-reload"}, query_wait);
  return std::optional<Removed>{Removed{unit_, confirmed}};
}

std::expected<std::string, ServiceError> Service::install(const Path& program, const Path& home,
                                                          std::string_view carried_text) const {
  // Without a user manager nothing is written: a unit nobody starts would only mislead.
  auto call = [&](std::vector<std::string> arguments,
                  std::chrono::milliseconds limit) -> std::expected<void, ServiceError> {
    auto answered = systemctl(arguments, limit);
    // A call that never started, ran out of time or exited with a failure gives the same error,
    // naming the arguments.
    if (!answered || !answered->succeeded)
      return std::unexpected(ServiceError::systemctl(joined(arguments)));
    return {};
  };
  // This first reload is the test for a user manager. It has to be repeated after the writing,
  // since systemd has not seen the new files yet.
  if (auto reloaded = call({"daemon-reload"}, query_wait); !reloaded)
    return std::unexpected(std::move(reloaded.error()));
  // Rendered before the first write, so a path that cannot be quoted leaves the disk as it was.
  auto text = Unit{program, home, std::nullopt, systemd_version()}.text();
  if (!text)
    return std::unexpected(std::move(text.error()));
  // The drop-in may carry a proxy's password: its folder is the user's alone, the file 0600.
  if (auto made = owner::unix::folder(drop_in_folder_); !made)
    return std::unexpected(ServiceError::prepare(drop_in_folder_, made.error().message()));
  const Path environment = environment_file();
  const std::array<std::pair<const Path*, std::string_view>, 2> files{
      {{&unit_, *text}, {&environment, carried_text}}};
  for (const auto& [target, bytes] : files) {
    const Path& path = *target;
    if (auto wrote = home::write_private(path, bytes); !wrote) {
      const auto& io = wrote.error().io();
      return std::unexpected(
          ServiceError::prepare(path, io ? io->message() : wrote.error().message()));
    }
  }
  // The order matters: systemd must load the new files before it can enable the unit by its
  // `[Install]` section. `restart` also starts a stopped unit, and replaces a running daemon that
  // a plain `start` would leave on the old settings. It may have to wait for that daemon to drain,
  // hence the longer limit.
  for (auto step : {std::pair<std::vector<std::string>, std::chrono::milliseconds>{
                        {"daemon-reload"}, query_wait},
                    {{"enable", std::string(unit_name)}, query_wait},
                    {{"restart", std::string(unit_name)}, stop_wait}})
    if (auto done = call(std::move(step.first), step.second); !done)
      return std::unexpected(std::move(done.error()));
  return fmt::format("Installed {} and started corvane.service.", unit_.string());
}

} // namespace corvane::service
