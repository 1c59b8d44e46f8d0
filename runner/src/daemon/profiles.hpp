#pragma once

// The engine sign-in profiles the cloud asks about: each named folder's account read from the
// engine in that folder, with the rate windows runs saw for it, in a full machine report.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/protocol.hpp"
#include "daemon/outlet.hpp"
#include "daemon/reporting.hpp"
#include "detect/detect.hpp"
#include "places/places.hpp"

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::profiles {

using Path = std::filesystem::path;
using outlet::Rated;

inline constexpr std::size_t selected_limit = 16;
inline constexpr std::size_t email_limit = 320;
inline constexpr std::size_t plan_limit = 200;

// One asked folder kept for a check: its engine, the folder as the order named it, and the
// program of the engine found on this machine.
struct Selected {
  engine::Engine engine = engine::Engine::ClaudeCode;
  std::string folder;
  Path program;
  friend bool operator==(const Selected&, const Selected&) = default;
};

// Whether two folder texts name one folder by their components.
[[nodiscard]] bool same_folder(const Path& a, const Path& b);

// The asked folders whose engine is found, without repeats, at most 16, in order.
[[nodiscard]] std::vector<Selected>
selected(std::span<const corvane::cloud::protocol::ProfileFolder> asked,
         std::span<const detect::EngineInfo> engines);

// Where the engine's status command may run for a folder text, if anywhere: the command writes
// into the folder it is pointed at, so it runs only in an existing folder of this user that
// already holds the engine's own state. The user's default Claude Code folder is asked with no
// folder named (its state lies beside it). `none` outside: the folder is reported unread.
struct Asking {
  std::optional<Path> folder; // none: the engine's default
};
[[nodiscard]] std::optional<Asking> asking(const places::Places& places, engine::Engine engine,
                                           std::string_view folder);

// One account per selected folder, each read on a thread of its own; none where the folder
// is not asked or the engine gives no readable account.
[[nodiscard]] std::vector<std::optional<detect::Account>>
observed(const places::Places& places, std::span<const Selected> folders);

// One folder's report: its account's sign-in, its e-mail when address-shaped, its plan when
// short enough, and the windows last rated for the folder or the account's own folder.
[[nodiscard]] corvane::cloud::protocol::ProfileReport
reported(const std::string& folder, const std::optional<detect::Account>& account,
         const Rated& rated);

// The machine report with a profile report for each selected folder under its engine.
[[nodiscard]] corvane::cloud::protocol::MachineReport
report_of(const places::Places& places,
          std::span<const corvane::cloud::protocol::ProfileFolder> asked, const Rated& rated);

// The daemon's profile store: the check lock, which lets one check run at a time, and the
// folders of the latest order no check has taken yet. The rate windows are the outlet's.
class Profiles {
public:
  using Notice = reports::Reporting::Notice;
  using Folders = std::vector<corvane::cloud::protocol::ProfileFolder>;

  explicit Profiles(boost::asio::any_io_executor executor) : checking_(executor, 1) {}

  // Puts `folders` in place of any list not yet taken.
  void ask(Folders folders);
  // The asked list, leaving none; none when an earlier check took it.
  [[nodiscard]] std::optional<Folders> take();
  // A capacity-1 channel whose slot is the check lock.
  [[nodiscard]] Notice& checking() noexcept { return checking_; }

private:
  Notice checking_;
  std::mutex lock_;
  std::optional<Folders> asked_;
};

// Keeps the folders as the latest asked and starts a check; returns at once.
void check_profiles(std::shared_ptr<Daemon> daemon, Profiles::Folders folders);

// One check: under the check lock, the latest asked folders read on the blocking pool and
// reported with the registered roots. A burst of orders gives one report of the last.
[[nodiscard]] boost::asio::awaitable<void> check(std::shared_ptr<Daemon> daemon);

} // namespace corvane::daemon::profiles
