#pragma once

// The daemon's one record of shared state, behind one reference-counted handle: what the
// daemon was started with, the laws in force, the sessions, the link and the session mirror,
// the runs, the remembered rules, each beside the lock that guards it. The services that answer
// the sockets, the hooks, the grants and the cloud take it by reference (daemon.hpp wires them);
// it owns them, so every task that holds its handle keeps them too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cloud/link/downlink.hpp"
#include "cloud/link/link.hpp"
#include "cloud/machine.hpp"
#include "cloud/mirror/mirror.hpp"
#include "code/git.hpp"
#include "daemon/cloud.hpp"
#include "daemon/code.hpp"
#include "daemon/harness_sync.hpp"
#include "daemon/hooks/commands.hpp"
#include "daemon/filing.hpp"
#include "daemon/in_force.hpp"
#include "daemon/outlet.hpp"
#include "daemon/profiles.hpp"
#include "daemon/reporting.hpp"
#include "daemon/rules.hpp"
#include "daemon/sessions.hpp"
#include "daemon/waiting.hpp"
#include "detect/detect.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "knowledge/knowledge.hpp"
#include "local/protocol.hpp"
#include "memory/memory.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "run/adapter.hpp"
#include "trust/grantor.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;

using in_force::InForce;

using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The daemon's deadline for a hook at each moment, from the waits table: one second inside the
// relay's wait, a tenth of a second at session-end. An engine event with a row of its own (Codex's
// Interrupt, which Codex cuts short) has that row's.
[[nodiscard]] std::chrono::nanoseconds hook_deadline(moment::Moment moment) noexcept;
[[nodiscard]] std::chrono::nanoseconds
hook_deadline(const local::protocol::HookRequest& request) noexcept;

// The laws in force, swapped whole. A reader holds the lock only to copy the handle, never
// while a value is built or dropped, so it waits for no writer's work. This stands in for
// `std::atomic<std::shared_ptr>`: libstdc++ 12's load lets go of its lock bit with relaxed
// order, so its read of the pointer is not ordered before the next store's write.
// The settings the harness gives its MCP servers: a server's tool may print them, so what leaves
// the machine is scrubbed of their secrets.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
servers_settings(const harness::Harness& harness);

class LawsInForce {
public:
  explicit LawsInForce(std::shared_ptr<const InForce> first) : value_(std::move(first)) {}
  LawsInForce(const LawsInForce&) = delete;
  LawsInForce& operator=(const LawsInForce&) = delete;

  [[nodiscard]] std::shared_ptr<const InForce> load() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  void store(std::shared_ptr<const InForce> next) {
    {
      std::lock_guard hold(lock_);
      value_.swap(next);
    }
    // `next` holds the value swapped out; it is dropped here, outside the lock.
  }

  // The writer lock: held by a grant refresh from the store's stamp to its swap, so a refresh
  // that loaded before a change cannot put its older grants in force after the refresh that saw
  // it, and by a harness install from its read of the value in force to its store, so neither
  // drops what the other put in. Readers never take it.
  [[nodiscard]] std::mutex& writing() noexcept { return writing_; }

private:
  mutable std::mutex lock_;
  std::shared_ptr<const InForce> value_;
  std::mutex writing_;
};

// What the daemon reaches beyond itself, fixed when it is built; tests put in their own.
struct Seams {
  // None: requests go over the daemon's own link.
  std::shared_ptr<cloud::Cloud> cloud;
  // The sessions the runner home keeps checkpoints or session homes for, or why not; none:
  // the checkpoint store's own listing.
  std::function<std::expected<std::vector<std::string>, std::string>()> held;
  // The link's timing; tests shorten it.
  corvane::cloud::link::LinkTiming timing;
  // The harness sync's period and retry delays; tests shorten them.
  harness_sync::Timing harness_timing;
  // What hook gates run in; none: the box of the daemon's boundary.
  std::shared_ptr<const sandbox::Sandbox> box;
  // None: prompt gates build their client on the blocking pool from the credential in force.
  std::shared_ptr<hooks::commands::PromptCloud> prompts;
  // The deadline of each moment's hook; tests shorten it.
  std::function<std::chrono::nanoseconds(const local::protocol::HookRequest&)> deadline_of =
      [](const local::protocol::HookRequest& request) { return hook_deadline(request); };
  // The session mirror's timings, clock and client; tests point it at their cloud.
  corvane::cloud::mirror::Seams mirror;
  // Where driven turns' acts and live text go in place of the session mirror; tests set it.
  std::shared_ptr<outlet::Mirroring> turn_mirror;
  // The engine adapters driven turns run through; an empty one refuses its turns.
  run::Adapters adapters = run::engines(run::images::Seams::system());
  // Called by each grant refresh between its load and its swap; tests hold a refresh there.
  std::function<void()> grants_loaded;
  // The turn-end judge's limits, of each workspace group and of all of them; tests shorten them.
  std::chrono::steady_clock::duration judge_limit = std::chrono::seconds{60};
  std::chrono::steady_clock::duration judged_limit = std::chrono::seconds{60};
};

// The services wired over one state (daemon.hpp).
struct Services;

// The one record of shared state. What never changes after it is built is read freely; what
// changes is reached only through the operations that take its lock, or through a member that
// guards itself.
class Daemon : public std::enable_shared_from_this<Daemon> {
public:
  Daemon(home::Home home, places::Places places, home::Credential credential,
         std::vector<detect::EngineInfo> engines, boundary::Boundary boundary,
         harness::Harness harness, asio::any_io_executor executor, asio::thread_pool& blocking,
         Seams seams = {});

  [[nodiscard]] const home::Home& home() const noexcept { return home_; }
  [[nodiscard]] const places::Places& places() const noexcept { return places_; }
  // The machine credential, shared with everything that calls the cloud.
  [[nodiscard]] const std::shared_ptr<corvane::cloud::machine::Credentials>&
  credentials() const noexcept {
    return credentials_;
  }
  // The engines found at start: their programs at once, their versions and accounts once the
  // detection beside the road has ended (`detected`).
  using Engines = std::shared_ptr<const std::vector<detect::EngineInfo>>;
  [[nodiscard]] Engines engines() const noexcept { return engines_.load(); }
  void detected(std::vector<detect::EngineInfo> engines) {
    engines_.store(std::make_shared<const std::vector<detect::EngineInfo>>(std::move(engines)));
  }
  [[nodiscard]] const boundary::Boundary& boundary() const noexcept { return boundary_; }
  // These guard themselves.
  [[nodiscard]] corvane::cloud::link::Link& link() noexcept { return link_; }
  [[nodiscard]] const corvane::cloud::link::Link& link() const noexcept { return link_; }
  // The one session mirror: its tasks run beside the daemon's, its client is built on the pool.
  [[nodiscard]] const std::shared_ptr<corvane::cloud::mirror::Mirror>& mirror() const noexcept {
    return mirror_;
  }
  // Held by an account forget and by the held-sessions reconcile: a capacity-1 channel whose
  // one slot is the lock.
  [[nodiscard]] Notice& forgetting() noexcept { return forgetting_; }
  [[nodiscard]] const Seams& seams() const noexcept { return seams_; }
  [[nodiscard]] Runs& runs() noexcept { return runs_; }
  [[nodiscard]] const Runs& runs() const noexcept { return runs_; }
  [[nodiscard]] Writes& writes() noexcept { return writes_; }
  // The account memory; it guards itself.
  [[nodiscard]] const std::shared_ptr<corvane::memory::Recall>& memory() const noexcept {
    return recall_;
  }
  // The knowledge folders' keeper; it guards itself.
  [[nodiscard]] const std::shared_ptr<corvane::knowledge::Folders>& knowledge() const noexcept {
    return knowledge_;
  }
  // The memories for one session: the cloud's choice, or the local one when it does not answer.
  [[nodiscard]] asio::awaitable<corvane::memory::Delivered>
  recall(std::string session, engine::Engine engine, std::string query);
  // The revision in force and the harness sync's wake-up notice; they guard themselves.
  [[nodiscard]] harness_sync::HarnessSync& harness_sync() noexcept { return harness_sync_; }
  // Ends serve's main wait; keeps one pending signal when nobody waits.
  [[nodiscard]] Notice& stop_notice() noexcept { return stop_notice_; }
  [[nodiscard]] asio::thread_pool& blocking() const noexcept { return blocking_; }
  // The remembered rules; they guard themselves.
  [[nodiscard]] rules::Rules& rules() noexcept { return rules_; }
  // The roots last reported and which machine report is the newest; it guards itself.
  [[nodiscard]] reports::Reporting& reporting() noexcept { return reporting_; }
  [[nodiscard]] profiles::Profiles& profiles() noexcept { return profiles_; }
  [[nodiscard]] trust::grantor::Grantor& grantor() noexcept { return *grantor_; }
  [[nodiscard]] const trust::grantor::Grantor& grantor() const noexcept { return *grantor_; }

  // The laws in force, and the value a reader takes: it keeps that value for its whole call and
  // never waits for a writer.
  [[nodiscard]] LawsInForce& in_force() noexcept { return in_force_; }
  [[nodiscard]] std::shared_ptr<const InForce> laws() const { return in_force_.load(); }

  // The grant store's stamp as the last grant refresh read it; none before the first.
  [[nodiscard]] std::optional<trust::store::Stamp> store_stamp() const;
  void stamp_store(std::optional<trust::store::Stamp> stamp);

  // Runs `work` on the session table under the sessions lock and returns what it returns.
  // `work` cannot wait, so the lock is never held across a wait.
  template <class Work> decltype(auto) with_sessions(Work&& work) {
    std::lock_guard hold(sessions_lock_);
    return std::forward<Work>(work)(sessions_);
  }
  // The session table with its lock, for a service that reaches it one section at a time.
  [[nodiscard]] sessions::Table session_table() noexcept { return {sessions_lock_, sessions_}; }

  // The git runner every code action borrows; it has no settings of its own.
  [[nodiscard]] const std::shared_ptr<const code::git::Git>& git() const noexcept { return git_; }
  // The code actions at once (four) and the worktree reads at once (one); taken without waiting.
  [[nodiscard]] const std::shared_ptr<Slots>& code_slots() const noexcept { return code_slots_; }
  [[nodiscard]] const std::shared_ptr<Slots>& worktree_slots() const noexcept {
    return worktree_slots_;
  }
  // The file orders carried and the file hosts (filing.cpp).
  [[nodiscard]] files::Filing& filing() noexcept { return filing_; }
  // The MCP servers started for runs at once (32); taken without waiting.
  [[nodiscard]] const std::shared_ptr<Slots>& server_slots() const noexcept {
    return server_slots_;
  }
  // The consent of a code action's command line (code.cpp).
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  allows(const std::string& session, const std::filesystem::path& folder, const std::string& line);

  // Signals the stop notice; further signals before it is taken add nothing.
  void signal_stop();

  // Tells every turn to stop, stops packaging writes and calls off the engines' detection;
  // ends nothing itself.
  void stop();
  // Set once the daemon stops: a detection still running is no longer wanted.
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> detection_off() const {
    return detection_off_;
  }

  // The services wired over this state; set once, before the state is shared.
  using Owned = std::unique_ptr<Services, void (*)(Services*)>;
  void hand(Owned services) noexcept { services_ = std::move(services); }
  [[nodiscard]] Services& services() noexcept { return *services_; }

private:
  home::Home home_;
  places::Places places_;
  std::shared_ptr<corvane::cloud::machine::Credentials> credentials_;
  std::atomic<Engines> engines_;
  std::shared_ptr<std::atomic<bool>> detection_off_ = std::make_shared<std::atomic<bool>>(false);
  boundary::Boundary boundary_;
  corvane::cloud::link::Link link_;
  Notice forgetting_;
  harness_sync::HarnessSync harness_sync_;
  Runs runs_;
  Writes writes_;
  LawsInForce in_force_;
  std::unique_ptr<trust::grantor::Grantor> grantor_;
  mutable std::mutex store_stamp_lock_;
  std::optional<trust::store::Stamp> store_stamp_;
  // The session table; reached only through `with_sessions` and `session_table`.
  std::mutex sessions_lock_;
  sessions::Sessions sessions_;
  const Seams seams_;
  Notice stop_notice_;
  asio::thread_pool& blocking_;
  rules::Rules rules_;
  reports::Reporting reporting_;
  profiles::Profiles profiles_;
  std::shared_ptr<const code::git::Git> git_ = std::make_shared<const code::git::Git>();
  std::shared_ptr<Slots> code_slots_ = std::make_shared<Slots>(4);
  std::shared_ptr<Slots> worktree_slots_ = std::make_shared<Slots>(1);
  std::shared_ptr<Slots> server_slots_ = std::make_shared<Slots>(32);
  files::Filing filing_;
  std::shared_ptr<corvane::cloud::mirror::Mirror> mirror_ = corvane::cloud::mirror::Mirror::make(
      home_, credentials_, link_.severance(), stop_notice_.get_executor(), blocking_.get_executor(),
      seams_.mirror);
  // Its recall queries leave scrubbed by the mirror's kept redactor.
  std::shared_ptr<corvane::memory::Recall> recall_ = std::make_shared<corvane::memory::Recall>(
      home_, credentials_, writes_, [mirror = mirror_] { return mirror->redactor(); });
  // Its files leave scrubbed by the same redactor.
  std::shared_ptr<corvane::knowledge::Folders> knowledge_ =
      std::make_shared<corvane::knowledge::Folders>(
          credentials_, [mirror = mirror_] { return mirror->redactor(); });
  // Last, so the services, which reach everything above, go first.
  Owned services_{nullptr, nullptr};
};

} // namespace corvane::daemon
