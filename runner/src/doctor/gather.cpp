/*
 * Gathers what the doctor reports on: host settings, engines, pairing, cloud, proxy and sandbox
 * answers. gather drives the work as a coroutine and fills one Facts value. Most failures are
 * stored there as data, so one failed probe does not keep the later ones from running. The stored
 * credential is read before the cloud probes because its address, when there is one, wins over the
 * environment's and the build's. That single chosen address then feeds the lookup, the request and
 * the proxy question. Detection and the name lookup go to the blocking pool, and the sandbox
 * answers come through the functions in SandboxFacts.
 */
#include "doctor/gather.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "cloud/proxy.hpp"
#include "cloud/tls.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "process/pool.hpp"
#include "sandbox/reach.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

#ifndef CORVANE_BUILT_IN_CLOUD
#define CORVANE_BUILT_IN_CLOUD ""
#endif

namespace corvane::doctor {

namespace {

namespace asio = boost::asio;

// The .invalid top-level domain is reserved and never exists in DNS. The address is only parsed
// and matched against the proxy rules, never looked up or contacted here.
constexpr std::string_view never_resolves = "https://corvane-doctor.invalid";
// Bytes read at most from one setting; anything longer is cut off there.
constexpr std::size_t setting_limit = 4096;

// A kernel setting's text with only its line feed cut; none when it cannot be read.
std::optional<std::string> setting(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text(setting_limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits on a normal read, so only bad()
  // tells a real read error. gcount then gives the true length.
  if (in.bad())
    return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  // One line feed at most is removed: "0\n" becomes "0", while other blanks stay in the text.
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Each line of the kernel's list is a profile name, a blank and its mode in brackets. The blank in
// the prefix keeps a longer name such as "corvane-desktop-extra" from matching. A list that cannot
// be opened gives false, just like a profile that is absent.
bool profile_loaded() {
  std::ifstream in("/sys/kernel/security/apparmor/profiles");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("corvane-desktop "))
      return true;
  return false;
}

// The folder may not exist yet, so this climbs to the nearest ancestor that does: with /home/a/x/y
// missing and /home/a present, it measures /home/a. Only ENOENT makes it climb; any other error
// ends with no answer, as does running out of parents.
std::optional<std::uint64_t> free_under(Path folder) {
  for (;;) {
    struct statvfs info {};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
    if (::statvfs(folder.c_str(), &info) == 0)
      return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (errno != ENOENT || !folder.has_relative_path())
      return std::nullopt;
    folder = folder.parent_path();
  }
}

std::optional<std::string> user_name() {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the user has no entry and then leaves `found` null, so both are
  // tested. The name points into `buffer` and must be copied out before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return std::string(found->pw_name);
}

Linger linger_of(const std::optional<std::string>& user) {
  if (!user)
    return Linger::Unknown;
  auto said = detect::quiet_in("loginctl", {"show-user", *user, "--property=Linger"}, {},
                               service::query_limit);
  // A failed query, or output that is neither of the two exact lines, falls through to the marker
  // files below.
  if (said && said->succeeded) {
    if (said->output == "Linger=yes")
      return Linger::Yes;
    if (said->output == "Linger=no")
      return Linger::No;
  }
  struct stat info {};
  // Without this folder a missing marker would prove nothing, so the answer is Unknown instead of
  // No.
  if (::stat("/var/lib/systemd/linger", &info) != 0 || !S_ISDIR(info.st_mode))
    return Linger::Unknown;
  const auto marker = Path("/var/lib/systemd/linger") / *user;
  return ::lstat(marker.c_str(), &info) == 0 ? Linger::Yes : Linger::No;
}

// The runtime's refusal ends with the hint that the check's fix gives: the line says it once.
Unboxed told_once(std::string reason, std::string fix) {
  // With the fix "run X", the reason "no srt; run X" is cut to "no srt". A reason made up of
  // nothing but the separator and the fix is left whole, so the text never ends up empty.
  for (std::string_view between : {"; ", ": "}) {
    const std::string tail = std::string(between) + fix;
    if (reason.size() > tail.size() && reason.ends_with(tail)) {
      reason.resize(reason.size() - tail.size());
      break;
    }
  }
  return Unboxed{std::move(reason), std::move(fix)};
}

// The view need not end in a null byte, hence the copy for getenv. A variable that is set but
// empty comes back as an empty string, not as none.
std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value)
    return std::nullopt;
  return std::string(value);
}

} // namespace

std::variant<std::string, Unboxed> runtime(const home::Home& home) {
  auto found = sandbox::installed_runtime(sandbox::trusted_folders());
  if (!found)
    return told_once(found.error(), sandbox::install());
  auto srt = sandbox::Srt::at(*found, home);
  // Both refusals, from opening the runtime and from comparing versions, pass through here. A
  // wrong version gets a command that names the exact version to install; other kinds get the
  // general install hint.
  const auto refused = [](const sandbox::SandboxError& error) {
    const bool version = error.kind() == sandbox::SandboxError::Kind::RuntimeVersion;
    return told_once(error.message(),
                     version ? fmt::format("run `sudo npm install --global {}@{}`",
                                           sandbox::package_name, sandbox::known_version)
                             : sandbox::install());
  };
  if (!srt)
    return refused(srt.error());
  auto version = (*srt)->version();
  if (!version)
    return fmt::format("srt at {}", found->string());
  // Opening the runtime reads no version: what it mounts is known only at the pinned one.
  if (*version != sandbox::known_version)
    return refused(sandbox::SandboxError(sandbox::SandboxError::Kind::RuntimeVersion,
                                         {found->string(), *version}));
  return fmt::format("srt {} at {}", *version, found->string());
}

Unreached Unreached::of(const sandbox::SandboxError& error) {
  switch (error.kind()) {
  case sandbox::SandboxError::Kind::HookHidden:
    return Unreached{Kind::Hidden, error.message(), ""};
  case sandbox::SandboxError::Kind::HookReplaceable:
  case sandbox::SandboxError::Kind::HookOtherBuild:
    // The third text of these errors is taken as the fix. The size test covers an error with fewer
    // texts, which yields an empty fix.
    return Unreached{Kind::WithFix, error.message(),
                     error.texts().size() > 2 ? error.texts()[2] : std::string()};
  default:
    break;
  }
  return Unreached{Kind::Other, error.message(), ""};
}

SandboxFacts vetted() {
  // These are functions, not values, so nothing is asked until gather calls them, and a caller can
  // hand gather other answers.
  return SandboxFacts{
      [] { return sandbox::install_script(); },
      [](const home::Home& home) { return runtime(home); },
      [](const places::Places& places, const home::Home& home) -> std::variant<Path, Unreached> {
        // The program packaging names in every hook line, which the daemon pins at its start.
        auto reached = sandbox::hooks_reach(places, home, sandbox::packaged_program);
        if (!reached)
          return Unreached::of(reached.error());
        return reached->path;
      }};
}

std::optional<std::string>
cloud_address(const std::optional<std::string>& stored,
              const std::function<std::optional<std::string>(std::string_view)>& environment) {
  // The address is returned unparsed; gather and proxy_for each check it with cloud::endpoint.
  if (stored)
    return stored;
  if (auto named = environment("CORVANE_CLOUD"); named && text::is_utf8(*named))
    return named;
  std::string built_in = CORVANE_BUILT_IN_CLOUD;
  if (built_in.empty())
    return std::nullopt;
  return built_in;
}

std::optional<Path> on_path(std::string_view program, const places::Places& places) {
  std::vector<Path> folders;
  // With PATH unset the list stays empty and only ~/.local/bin can answer.
  if (auto path = environment_value("PATH"))
    folders = detect::path_folders(*path);
  const std::vector<std::string> names{std::string(program)};
  if (auto found = detect::in_folders(folders, names))
    return found;
  return detect::in_folders({places.home / ".local" / "bin"}, names);
}

std::variant<Failed, std::optional<std::string>>
proxy_for(const std::optional<std::string>& cloud) {
  using Url = std::decay_t<decltype(*cloud::endpoint(""))>;
  // An address that does not parse is treated like none here and gives way to the placeholder;
  // gather reports the parse error itself under dns and cloud.
  std::optional<Url> url;
  if (cloud)
    if (auto checked = cloud::endpoint(*cloud))
      url = std::move(*checked);
  if (!url) {
    auto placeholder = cloud::endpoint(never_resolves);
    if (!placeholder)
      return std::optional<std::string>{};
    url = std::move(*placeholder);
  }
  auto proxied = cloud::proxy::through(*url);
  if (!proxied)
    return Failed{proxied.error().message()};
  if (!*proxied)
    return std::optional<std::string>{};
  return std::optional<std::string>((*proxied)->name);
}

Host host_facts(const Path& home) {
  Host host;
  host.free_bytes = free_under(home);
  host.max_user_namespaces = setting("/proc/sys/user/max_user_namespaces");
  host.unprivileged_userns_clone = setting("/proc/sys/kernel/unprivileged_userns_clone");
  host.apparmor_restricts = setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  host.apparmor_profile = profile_loaded();
  struct stat info {};
  // lstat looks at the path itself, so a symlink is described instead of its target. If it fails,
  // the mode stays empty and the owner keeps its default, Missing.
  if (::lstat(home.c_str(), &info) == 0) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 040700 becomes 0700.
    host.home_mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    host.home_owner = info.st_uid == ::getuid() ? Owner::This : Owner::Other;
  }
  if (::lstat((home / "credential.json").c_str(), &info) == 0)
    host.credential_mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  // This folder exists only when systemd is the running init, which is the usual test for it.
  host.systemd = ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
  return host;
}

asio::awaitable<Facts> gather(const home::Home& home, const places::Places& places,
                              SandboxFacts sandbox, asio::any_io_executor blocking) {
  Facts facts;
  // Jobs are named before they are awaited: GCC 12 destroys a temporary of a co_await twice.
  auto detection = [places] { return detect::engines(places); };
  auto detected = co_await process::on_pool(blocking, std::move(detection));
  // If detection fails, the engine list stays empty.
  if (detected)
    facts.engines = std::move(*detected);

  std::optional<std::string> stored_cloud;
  // Being unpaired is a normal state and keeps the empty default; other errors are kept as Failed.
  if (auto held = home.held_in(false)) {
    facts.paired = std::optional<std::string>(held->machine_id);
    stored_cloud = held->cloud;
  } else if (held.error().kind() != home::HomeError::Kind::NotPaired) {
    facts.paired = Failed{held.error().message()};
  }

  const auto address = cloud_address(stored_cloud, environment_value);
  if (address) {
    auto url = cloud::endpoint(*address);
    if (!url) {
      // The clock stays NotChecked, since no request could be made.
      facts.dns = Failed{url.error().message()};
      facts.cloud = Failed{url.error().message()};
    } else {
      facts.cloud_at = Asked{url->scheme(), url->effective_port().value_or(443)};
      auto lookup = [checked = *url] { return cloud::addresses(checked); };
      // Two layers can fail: the outer result is the pool's, the inner one the lookup's.
      auto resolved = co_await process::on_pool(blocking, std::move(lookup));
      if (!resolved)
        facts.dns = Failed{resolved.error().message()};
      else if (!*resolved)
        facts.dns = Failed{resolved->error().message()};
      else
        facts.dns = Resolves{};

      auto tls = cloud::tls::client_config();
      // A TLS setup error is turned into a CloudError, so it shares the failure branch with a
      // client that could not be built. This runs whatever the lookup said.
      std::expected<cloud::Cloud, cloud::CloudError> client =
          tls ? cloud::Cloud::with_tls(*address, std::move(*tls))
              : std::unexpected(cloud::CloudError::tls(tls.error()));
      if (!client) {
        facts.cloud = Failed{client.error().message()};
        facts.clock = Failed{client.error().message()};
      } else {
        auto head = co_await client->head();
        if (!head) {
          // The clock is read from this same answer, so it fails along with the cloud.
          facts.cloud = Failed{head.error().message()};
          facts.clock = Failed{head.error().message()};
        } else {
          facts.cloud = Reached{};
          // Taken straight after the answer arrives, so that later work does not count as skew.
          const auto now = std::chrono::system_clock::now();
          Measured measured;
          // Only a date of tabs and printable ASCII is parsed. Otherwise the clock is still
          // Measured, but with no skew.
          if (head->date && !head->date->empty()) {
            bool plain = true;
            for (unsigned char c : *head->date)
              if (!(c == '\t' || (c >= 0x20 && c < 0x7f)))
                plain = false;
            if (plain)
              measured.skew = cloud::skew_of(*head->date, now);
          }
          facts.clock = measured;
        }
      }
    }
  }

  facts.host = host_facts(home.path());
  // Without systemd these are not asked: user and unit stay empty and linger stays Unknown.
  if (facts.host.systemd) {
    facts.user = user_name();
    facts.unit = service::Service::of_user(places).state();
    facts.linger = linger_of(facts.user);
  }
  facts.install_line = sandbox.install_line();
  facts.bwrap = on_path("bwrap", places);
  facts.socat = on_path("socat", places);
  facts.runtime = sandbox.runtime(home);
  facts.hooks = sandbox.hooks(places, home);
  facts.proxy = proxy_for(address);
  co_return facts;
}

} // namespace corvane::doctor
