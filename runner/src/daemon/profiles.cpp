#include "daemon/profiles.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "cloud/machine.hpp"
#include "daemon/daemon.hpp"
#include "daemon/state.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"

namespace corvane::daemon::profiles {

namespace wire = corvane::cloud::protocol;
using engine::Engine;

namespace {

Path settled_form(const Path& path) {
  Path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path())
    normal = normal.parent_path();
  return normal;
}

bool is_file(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool mine(const Path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool address_shaped(std::string_view email) {
  static const RE2 shape("^(?:[A-Za-z0-9_'+\\-]+\\.)*[A-Za-z0-9_'+\\-]*[A-Za-z0-9_+-]@"
                         "(?:[A-Za-z0-9][A-Za-z0-9\\-]*\\.)+[A-Za-z]{2,}$");
  return RE2::FullMatch(email, shape);
}

} // namespace

bool same_folder(const Path& a, const Path& b) {
  return settled_form(a) == settled_form(b);
}

std::vector<Selected> selected(std::span<const wire::ProfileFolder> asked,
                               std::span<const detect::EngineInfo> engines) {
  std::vector<Selected> kept;
  for (const auto& profile : asked) {
    if (kept.size() == selected_limit)
      break;
    auto found = std::find_if(engines.begin(), engines.end(), [&](const detect::EngineInfo& e) {
      return e.engine == profile.engine;
    });
    if (found == engines.end())
      continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const Selected& s) {
      return s.engine == profile.engine && same_folder(s.folder, profile.folder);
    });
    if (!repeated)
      kept.push_back({profile.engine, profile.folder, found->path});
  }
  return kept;
}

std::optional<Asking> asking(const places::Places& places, Engine engine, std::string_view folder) {
  auto located = places::located(folder, places.home);
  if (!located)
    return std::nullopt;
  if (engine == Engine::ClaudeCode) {
    const Path standard = places.home / ".claude";
    // With no CLAUDE_CONFIG_DIR the default folder's state is ~/.claude.json, beside it.
    if (same_folder(places.claude, standard) && same_folder(*located, standard))
      return Asking{std::nullopt};
    if (mine(*located) && is_file(*located / ".claude.json"))
      return Asking{*located};
    return std::nullopt;
  }
  if (engine == Engine::Codex && mine(*located) &&
      (is_file(*located / "auth.json") || is_file(*located / "config.toml")))
    return Asking{*located};
  return std::nullopt;
}

std::vector<std::optional<detect::Account>> observed(const places::Places& places,
                                                     std::span<const Selected> folders) {
  std::vector<std::optional<detect::Account>> accounts(folders.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
      auto asked = asking(places, folders[i].engine, folders[i].folder);
      if (!asked)
        continue;
      threads.emplace_back([&, i, folder = std::move(asked->folder)] {
        accounts[i] = detect::account(folders[i].engine, folders[i].program, folder);
      });
    }
  }
  return accounts;
}

wire::ProfileReport reported(const std::string& folder,
                             const std::optional<detect::Account>& account, const Rated& rated) {
  wire::ProfileReport report{folder, std::nullopt, std::nullopt, std::nullopt, {}};
  std::vector<Path> known{Path(folder)};
  if (account && account->folder)
    known.push_back(*account->folder);
  for (const auto& [stored, windows] : rated) {
    if (std::any_of(known.begin(), known.end(),
                    [&](const Path& place) { return same_folder(stored, place); })) {
      report.windows = windows;
      break;
    }
  }
  if (!account)
    return report;
  report.signed_in = account->signed_in;
  if (account->email && account->email->size() <= email_limit && address_shaped(*account->email))
    report.email = account->email;
  if (account->plan && text::utf16_length(*account->plan) <= plan_limit)
    report.plan = account->plan;
  return report;
}

wire::MachineReport report_of(const places::Places& places,
                              std::span<const wire::ProfileFolder> asked, const Rated& rated) {
  const auto engines = detect::engines(places);
  const auto folders = selected(asked, engines);
  const auto accounts = observed(places, folders);
  std::vector<std::pair<Engine, wire::ProfileReport>> pairs;
  for (std::size_t i = 0; i < folders.size(); ++i)
    pairs.emplace_back(folders[i].engine, reported(folders[i].folder, accounts[i], rated));
  return wire::MachineReport::of(engines).with_profiles(pairs);
}

void Profiles::ask(Folders folders) {
  std::lock_guard hold(lock_);
  asked_ = std::move(folders);
}

std::optional<Profiles::Folders> Profiles::take() {
  std::lock_guard hold(lock_);
  return std::exchange(asked_, std::nullopt);
}

void check_profiles(std::shared_ptr<Daemon> daemon, Profiles::Folders folders) {
  daemon->profiles().ask(std::move(folders));
  // On a strand: the report's retries race a timer, which is not safe across threads.
  auto executor = boost::asio::make_strand(daemon->stop_notice().get_executor());
  boost::asio::co_spawn(executor, check(std::move(daemon)), boost::asio::detached);
}

boost::asio::awaitable<void> check(std::shared_ptr<Daemon> daemon) {
  namespace asio = boost::asio;
  auto& store = daemon->profiles();
  auto [closed] = co_await store.checking().async_send(boost::system::error_code(),
                                                       asio::as_tuple(asio::use_awaitable));
  if (closed)
    co_return;
  reports::Released released(store.checking());
  auto asked = store.take();
  if (!asked)
    co_return;
  auto job = [daemon, asked = std::move(*asked),
              rated = daemon->services().orders.outlet().windows()] {
    const auto& roots = daemon->laws()->grants()->roots;
    const std::vector<Path> granted(roots.begin(), roots.end());
    return report_of(daemon->places(), asked, rated).with_roots(granted);
  };
  auto built = co_await process::on_pool(daemon->blocking(), std::move(job));
  const auto& home = daemon->home();
  if (!built) {
    home.log(fmt::format("the profiles were not checked: {}", built.error().message()));
    co_return;
  }
  auto outcome = co_await corvane::cloud::machine::report(
      daemon->blocking().get_executor(), daemon->credentials()->current(), std::move(*built), true);
  // The reply's folders are not this check's to follow: that would report in a loop.
  if (std::holds_alternative<corvane::cloud::machine::Reported>(outcome))
    home.log("profiles reported");
  else if (auto* refused = std::get_if<corvane::cloud::machine::Refused>(&outcome))
    home.log(fmt::format("profiles report refused: HTTP {}", refused->status));
  else
    home.log(fmt::format("profiles report not sent: {}",
                         std::get<corvane::cloud::machine::Failed>(outcome).message));
}

} // namespace corvane::daemon::profiles
