/*
 * Turns the facts already gathered about a machine into a list of verdicts, then prints that list
 * as text or JSON. Nothing here probes the system: `checks` hands the same `Facts` to one small
 * function per subject, and each returns a `Check` holding a name, a verdict, what was seen and,
 * unless the verdict is ok, a fix. The functions share no state, so the order of the list is only
 * the order of the report. `rendered` and `rendered_json` read the finished list and decide
 * nothing themselves.
 */
#include "doctor/doctor.hpp"

#include <cctype>

#include <fmt/format.h>

#include "trust/shown.hpp"

namespace corvane::doctor {

namespace {

constexpr std::uint64_t mebibyte = 1'048'576;
constexpr std::uint64_t gibibyte = 1'073'741'824;
// Seconds of skew still accepted, in either direction; exactly 60 passes and 61 warns.
constexpr std::int64_t clock_bound = 60;

// Shared by the dns, cloud and clock checks, which have nothing to report until a cloud is named.
// They warn rather than fail in that case.
constexpr std::string_view not_checked_said = "not checked: this machine names no cloud yet";
constexpr std::string_view not_checked_fix =
    "corvane pair --kind server --cloud <the Corvane api address, never the app's>, or set "
    "CORVANE_CLOUD to it";
constexpr std::string_view pair_fix = "corvane pair --kind server";

// An ok check carries no fix, and both renderers rely on that absence to leave the fix out. The
// name is kept as a view, so callers pass string literals, which outlive the list.
Check ok(std::string_view name, std::string said) {
  return Check{name, Verdict::Ok, std::move(said), std::nullopt};
}
Check warn(std::string_view name, std::string said, std::string fix) {
  return Check{name, Verdict::Warn, std::move(said), std::move(fix)};
}
Check fail(std::string_view name, std::string said, std::string fix) {
  return Check{name, Verdict::Fail, std::move(said), std::move(fix)};
}

// Octal without a leading zero, the form chmod takes: 0750 becomes "750".
std::string mode_text(std::uint32_t mode) {
  return fmt::format("{:o}", mode);
}

// A missing unit only warns, while an installed unit in any state but "active" fails. The state
// itself may be absent even when the unit is installed, so it is tested before it is read and has
// a fallback wording below.
Check unit_check(const Facts& facts) {
  if (!facts.unit || !facts.unit->installed)
    return warn("unit", "no corvane.service for this account", "corvane service install");
  if (facts.unit->active && *facts.unit->active == "active")
    return ok("unit", "corvane.service is active");
  return fail("unit",
              fmt::format("corvane.service is {}",
                          facts.unit->active.value_or("not known to the user manager")),
              "systemctl --user restart corvane.service, then journalctl --user -u corvane");
}

Check linger_check(const Facts& facts) {
  // Stands in for an unknown account name in the texts and commands below, so the reader has to
  // fill it in.
  const std::string user = facts.user.value_or("<you>");
  switch (facts.linger) {
  case Linger::Yes:
    return ok("linger", fmt::format("{}'s services run without a login", user));
  case Linger::No:
    return fail("linger", fmt::format("{}'s services stop when the last session ends", user),
                fmt::format("sudo loginctl enable-linger {}", user));
  // Leaves the switch for the warning below: an unanswered question is not reported as a failure.
  case Linger::Unknown:
    break;
  }
  return warn("linger", "loginctl did not say whether the account lingers",
              fmt::format("loginctl show-user {} --property=Linger", user));
}

// Only the exact value "0" fails; anything else falls through to ok. The limit is tested before
// the clone switch, so when both are 0 the first run reports the limit and the second setting
// shows up once that is mended.
Check namespaces_check(const Host& host) {
  auto sysctl = [](std::string_view name, std::string_view value) {
    return fmt::format("sudo sysctl -w {}={}, and keep it in /etc/sysctl.d/", name, value);
  };
  if (host.max_user_namespaces == "0")
    return fail("user namespaces", "user.max_user_namespaces is 0, so no box can be made",
                sysctl("user.max_user_namespaces", "15000"));
  if (host.unprivileged_userns_clone == "0")
    return fail("user namespaces", "kernel.unprivileged_userns_clone is 0, so no box can be made",
                sysctl("kernel.unprivileged_userns_clone", "1"));
  return ok("user namespaces", "an unprivileged account can make a box");
}

// Only the value "1" counts as a restriction. The profile matters only after that, since without
// the restriction there is nothing for it to lift.
Check apparmor_check(const Host& host) {
  if (host.apparmor_restricts != "1")
    return ok("apparmor", "no AppArmor restriction on user namespaces");
  if (host.apparmor_profile)
    return ok("apparmor",
              "AppArmor restricts user namespaces and the Corvane profile lets the box nest");
  // No package of this project lays a profile down; lifting the restriction is what works.
  return fail("apparmor",
              "AppArmor restricts unprivileged user namespaces and no Corvane profile is loaded",
              "sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0, and keep it in "
              "/etc/sysctl.d/");
}

// Used for both bwrap and socat. When an install line is known it wins over the generic apt and
// dnf advice, and both programs then show the same line. The package is a separate argument
// because it can differ from the program name, as bubblewrap does from bwrap.
Check program_check(std::string_view name, std::string_view package,
                    const std::optional<Path>& found, const std::optional<std::string>& line) {
  if (found)
    return ok(name, fmt::format("found at {}", found->string()));
  if (line)
    return fail(name, "not found on PATH",
                fmt::format("run `{}` as root or as a user with sudo", *line));
  return fail(name, "not found on PATH",
              fmt::format("sudo apt install {} (or dnf install {})", package, package));
}

// The variant holds either the text to show or the reason with its own fix, so `std::get` cannot
// throw once `get_if` has ruled out the text.
Check runtime_check(const Facts& facts) {
  if (const auto* said = std::get_if<std::string>(&facts.runtime))
    return ok("srt", *said);
  const auto& failed = std::get<Unboxed>(facts.runtime);
  return fail("srt", failed.reason, failed.fix);
}

Check hooks_check(const Facts& facts) {
  if (const auto* path = std::get_if<Path>(&facts.hooks))
    return ok("hooks", fmt::format("the box reads {}, the program the hooks call", path->string()));
  const auto& unreached = std::get<Unreached>(facts.hooks);
  // The kind chooses only the fix; the verdict is fail for all three. `WithFix` brings its own
  // fix, and `Other` leaves the switch for the general advice at the end.
  switch (unreached.kind) {
  case Unreached::Kind::Hidden:
    return fail("hooks", unreached.text,
                "install Corvane with its installer, then start it from where the installer put "
                "it");
  case Unreached::Kind::WithFix:
    return fail("hooks", unreached.text, unreached.fix);
  case Unreached::Kind::Other:
    break;
  }
  return fail("hooks", unreached.text,
              "start corvane from its installed path, then run corvane doctor again");
}

// The first entry for the wanted engine decides, and later ones for the same engine are not looked
// at. A missing or signed-out engine warns instead of failing. Without a known version the ok text
// reads "found at <path>, signed in".
Check engine_check(const Facts& facts, engine::Engine which, std::string_view name,
                   std::string_view sign_in) {
  for (const auto& found : facts.engines) {
    if (found.engine != which)
      continue;
    if (found.signed_in)
      return ok(name, fmt::format("{} at {}, signed in", found.version.value_or("found"),
                                  found.path.string()));
    return warn(name, fmt::format("found at {} and not signed in", found.path.string()),
                fmt::format("sign in as this account: {}", sign_in));
  }
  return warn(name, "not found on PATH",
              fmt::format("install {} for this account, then sign in: {}", name, sign_in));
}

// Three outcomes come from two layers: the variant tells a failed lookup from an answer, and the
// optional inside the answer tells a paired machine from an unpaired one.
Check paired_check(const Facts& facts) {
  if (const auto* failed = std::get_if<Failed>(&facts.paired))
    return fail("paired", failed->text, std::string(pair_fix));
  const auto& machine = std::get<std::optional<std::string>>(facts.paired);
  if (!machine)
    return fail("paired", "this machine is not paired", std::string(pair_fix));
  return ok("paired", fmt::format("as {}", *machine));
}

// True only when a proxy was read and is set. A proxy setting that failed to parse counts as none
// here, so it does not soften the dns verdict.
bool proxy_applies(const Facts& facts) {
  const auto* proxy = std::get_if<std::optional<std::string>>(&facts.proxy);
  return proxy && proxy->has_value();
}

Check proxy_check(const Facts& facts) {
  if (const auto* failed = std::get_if<Failed>(&facts.proxy))
    return fail("proxy", failed->text,
                "name the proxy as http://[user:password@]host:port in HTTPS_PROXY");
  const auto& proxy = std::get<std::optional<std::string>>(facts.proxy);
  if (!proxy)
    return ok("proxy", "direct, no HTTPS_PROXY");
  return ok("proxy", fmt::format("through {}", *proxy));
}

Check dns_check(const Facts& facts) {
  if (std::holds_alternative<NotChecked>(facts.dns))
    return warn("dns", std::string(not_checked_said), std::string(not_checked_fix));
  if (std::holds_alternative<Resolves>(facts.dns))
    return ok("dns", "the cloud's name resolves");
  const auto& failed = std::get<Failed>(facts.dns);
  // Without a proxy the runner must resolve the name itself, so the failure stands. With one, the
  // proxy may do the resolving, and the same failure drops to a warning.
  if (!proxy_applies(facts))
    return fail("dns", failed.text,
                "check /etc/resolv.conf and that the cloud's host is allowed out");
  return warn("dns", fmt::format("{}, which the proxy may resolve for the runner", failed.text),
              "check /etc/resolv.conf if the proxy does not resolve it");
}

Check cloud_check(const Facts& facts) {
  if (std::holds_alternative<NotChecked>(facts.cloud))
    return warn("cloud", std::string(not_checked_said), std::string(not_checked_fix));
  const auto& at = facts.cloud_at;
  if (std::holds_alternative<Reached>(facts.cloud)) {
    std::string scheme = at.scheme;
    // `std::toupper` is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char first.
    for (char& c : scheme)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ok("cloud", fmt::format("reached over {} on {}", scheme, at.port));
  }
  return fail(
      "cloud", std::get<Failed>(facts.cloud).text,
      fmt::format("let outbound {} reach the cloud's host and {}", at.port, cloud_host_patterns));
}

Check clock_check(const Facts& facts) {
  if (std::holds_alternative<NotChecked>(facts.clock))
    return warn("clock", std::string(not_checked_said), std::string(not_checked_fix));
  if (const auto* failed = std::get_if<Failed>(&facts.clock))
    return warn("clock", failed->text, "timedatectl status");
  const auto& measured = std::get<Measured>(facts.clock);
  // The cloud can be reached and still give no date, which is a separate case from a failed
  // request.
  if (!measured.skew)
    return warn("clock", "the cloud's answer carried no date to compare", "timedatectl status");
  const std::int64_t skew = *measured.skew;
  // Negating the lowest 64-bit value would overflow, so one is added before negating and given
  // back in unsigned arithmetic. For -90: -(-89) is 89, plus 1 is 90, reported as 90s "ahead of"
  // the cloud, since a positive skew means this clock is behind.
  const std::uint64_t magnitude =
      skew < 0 ? static_cast<std::uint64_t>(-(skew + 1)) + 1 : static_cast<std::uint64_t>(skew);
  if (magnitude <= static_cast<std::uint64_t>(clock_bound))
    return ok("clock", fmt::format("within {}s of the cloud", skew));
  return warn("clock",
              fmt::format("this machine's clock is {}s {} the cloud's: turn on time sync "
                          "(`timedatectl set-ntp true`), since a skewed clock fails credential "
                          "rotation",
                          magnitude, skew > 0 ? "behind" : "ahead of"),
              "sudo timedatectl set-ntp true");
}

// The tests run from the outside in and the first problem is the one reported: existence, owner,
// mode of the folder, then mode of the credential file. Ownership precedes the modes because chmod
// needs the owner.
Check store_check(const Host& host, const Path& home) {
  const std::string where = home.string();
  if (!host.home_mode)
    return warn("store", fmt::format("{} does not exist yet", where), std::string(pair_fix));
  if (host.home_owner == Owner::Other)
    return fail("store", fmt::format("{} belongs to another account", where),
                fmt::format("the runner's home must be this account's own: sudo chown -R "
                            "\"$USER\" {}",
                            shell_word(where)));
  // 077 covers the group and other bits. Mode 0750 leaves 050 and fails, while 0700 leaves 0 and
  // passes.
  if ((*host.home_mode & 077) != 0)
    return fail("store",
                fmt::format("{} is mode {}, readable by others", where, mode_text(*host.home_mode)),
                fmt::format("chmod 700 {}", shell_word(where)));
  // An absent credential file is no problem here and falls through to ok.
  if (host.credential_mode && (*host.credential_mode & 077) != 0)
    return fail("store",
                fmt::format("the credential file is mode {}, readable by others",
                            mode_text(*host.credential_mode)),
                fmt::format("chmod 600 {}", shell_word((home / "credential.json").string())));
  return ok("store", fmt::format("{} is this account's alone", where));
}

Check disk_check(const Host& host, const Path& home) {
  if (!host.free_bytes)
    return warn("disk", "free space was not read",
                fmt::format("df -h {}", shell_word(home.string())));
  const auto free = *host.free_bytes;
  // Under 1 GiB the amount is shown in MiB, since whole GiB would read 0. With 500 MiB free the
  // check warns; below 100 MiB it fails. Division rounds down, so 1.9 GiB reads as "1 GiB free".
  if (free < gibibyte) {
    auto said = fmt::format("{} MiB free under {}", free / mebibyte, home.string());
    if (free < 100 * mebibyte)
      return fail("disk", std::move(said), "free space: sessions keep checkpoints there");
    return warn("disk", std::move(said), "free space: sessions keep checkpoints there");
  }
  return ok("disk", fmt::format("{} GiB free", free / gibibyte));
}

} // namespace

// `Fail` leaves the switch and shares the final return, so a value outside the enumeration would
// also read as a failure.
std::string_view json_word(Verdict verdict) noexcept {
  switch (verdict) {
  case Verdict::Ok:
    return "ok";
  case Verdict::Warn:
    return "warn";
  case Verdict::Fail:
    break;
  }
  return "fail";
}

// Both shorter words are four characters wide, "ok" by padding, so the names after them start in
// the same column.
std::string_view label(Verdict verdict) noexcept {
  switch (verdict) {
  case Verdict::Ok:
    return "ok  ";
  case Verdict::Warn:
    return "warn";
  case Verdict::Fail:
    break;
  }
  return "FAIL";
}

// Makes a path fit to paste into a shell command. Plain ASCII paths stay as they are; others are
// wrapped in single quotes, where the shell expands nothing. The empty path is not plain and
// becomes '', so it still counts as an argument.
std::string shell_word(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '.' || c == '_' || c == '+' || c == '-'))
      plain = false;
  if (plain)
    return std::string(path);
  std::string word = "'";
  for (char c : path) {
    // A single quote cannot appear inside single quotes, so the quoted part is closed, an escaped
    // quote added and a new part opened: /home/o'neil becomes '/home/o'\''neil'.
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += '\'';
  return word;
}

std::vector<Check> checks(const Facts& facts, const Path& home) {
  std::vector<Check> out;
  // Without systemd the unit row stays, as ok, and the linger row is left out, since it would have
  // no user manager to speak of. The list then has 16 rows instead of 17.
  if (!facts.host.systemd) {
    out.push_back(ok("unit", "no systemd on this machine: the runner runs as `corvane daemon`"));
  } else {
    out.push_back(unit_check(facts));
    out.push_back(linger_check(facts));
  }
  out.push_back(namespaces_check(facts.host));
  out.push_back(apparmor_check(facts.host));
  out.push_back(program_check("bwrap", "bubblewrap", facts.bwrap, facts.install_line));
  out.push_back(program_check("socat", "socat", facts.socat, facts.install_line));
  out.push_back(runtime_check(facts));
  out.push_back(hooks_check(facts));
  out.push_back(engine_check(facts, engine::Engine::ClaudeCode, "claude", "claude, then /login"));
  out.push_back(engine_check(facts, engine::Engine::Codex, "codex", "codex login --device-auth"));
  out.push_back(paired_check(facts));
  out.push_back(proxy_check(facts));
  out.push_back(dns_check(facts));
  out.push_back(cloud_check(facts));
  out.push_back(clock_check(facts));
  out.push_back(store_check(facts.host, home));
  out.push_back(disk_check(facts.host, home));
  return out;
}

std::string rendered(const std::vector<Check>& checks) {
  // The longest name sets the column, so this pass has to finish before the first line is written.
  std::size_t width = 0;
  for (const auto& check : checks)
    width = std::max(width, check.name.size());
  std::string text;
  for (const auto& check : checks) {
    // The newline goes between lines, not after them: the text has no trailing newline, and an
    // empty list gives an empty text.
    if (!text.empty())
      text += '\n';
    text += fmt::format("{}  {:<{}}  {}", label(check.verdict), check.name, width,
                        trust::shown(check.said));
    if (check.fix)
      text += fmt::format("  fix: {}", trust::shown(*check.fix));
  }
  return text;
}

std::string rendered_json(const std::vector<Check>& checks) {
  // Made an array explicitly so that an empty list is written as an empty array and not as null.
  json::Ordered list = json::Ordered::array();
  for (const auto& check : checks) {
    json::Ordered one = json::Ordered::object();
    one["name"] = std::string(check.name);
    one["verdict"] = std::string(json_word(check.verdict));
    // The texts go in as they stand, whereas `rendered` passes them through `trust::shown`. The
    // "fix" member is left out when there is none, so readers must test for it.
    one["said"] = check.said;
    if (check.fix)
      one["fix"] = *check.fix;
    list.push_back(std::move(one));
  }
  return json::pretty(list);
}

} // namespace corvane::doctor
