#pragma once

// The daemon: one process per home that holds the runner lock, serves the runner and grant
// sockets, and drains and stops cleanly. `start` takes the lock and the credential and builds
// the runtime; `serve` is the daemon's body on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cloud/harness/harness.hpp"
#include "cloud/link/downlink.hpp"
#include "cloud/link/link.hpp"
#include "cloud/machine.hpp"
#include "cloud/mirror/mirror.hpp"
#include "cloud/protocol.hpp"
#include "daemon/cloud.hpp"
#include "daemon/harness_sync.hpp"
#include "daemon/hooks.hpp"
#include "daemon/hooks/commands.hpp"
#include "daemon/in_force.hpp"
#include "daemon/notify.hpp"
#include "daemon/outlet.hpp"
#include "daemon/reports.hpp"
#include "daemon/rules.hpp"
#include "daemon/sessions.hpp"
#include "daemon/waiting.hpp"
#include "detect/detect.hpp"
#include "guard/builtin/builtin.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "local/alive.hpp"
#include "local/error.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "moment/moment.hpp"
#include "places/places.hpp"
#include "process/linux.hpp"
#include "process/process.hpp"
#include "run/adapter.hpp"
#include "sandbox/reach.hpp"
#include "trust/grantor.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;

// The failure of start and serve, shown as the text of the error it carries.
class DaemonError {
public:
  enum class Kind { Home, Local, Sandbox };

  [[nodiscard]] static DaemonError of(home::HomeError error) {
    return {Kind::Home, error.message()};
  }
  [[nodiscard]] static DaemonError of(local::LocalError error) {
    return {Kind::Local, error.message()};
  }
  // The current credential's read failure; a home that holds none is told to pair.
  [[nodiscard]] static DaemonError of_credential(const home::Home& home, home::HomeError error);
  [[nodiscard]] static DaemonError of(const sandbox::SandboxError& error) {
    return {Kind::Sandbox, error.message()};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return text_; }

private:
  DaemonError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The multi-threaded asynchronous runtime, with its blocking pool beside it.
class Runtime {
public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() noexcept { return io_; }
  [[nodiscard]] asio::thread_pool& blocking() noexcept { return blocking_; }

  // Runs `body` on the runtime's workers until it completes; every task still running when it
  // does is dropped with the runtime.
  [[nodiscard]] std::expected<void, DaemonError>
  block_on(asio::awaitable<std::expected<void, DaemonError>> body);

private:
  asio::io_context io_;
  asio::thread_pool blocking_;
};

// The group a caller's connections are counted against: a driven run, an engine process
// outside runs, any other live process, or the callers that cannot be placed.
struct Holder {
  enum class Form : std::uint8_t { Session, Engine, Alive, Unplaced };
  Form form = Form::Unplaced;
  std::string session; // the driven session's public id, for Session
  // The engine's process for Engine, the caller's own for Alive; a recycled pid of an engine
  // is told apart by its start.
  std::uint32_t pid = 0;
  std::uint64_t began = 0;

  bool operator==(const Holder&) const = default;
};

using in_force::InForce;

using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The daemon's deadline for a hook at each moment, from the waits table: one second inside the
// relay's wait, a tenth of a second at session-end. An engine event with a row of its own (Codex's
// Interrupt, which Codex cuts short) has that row's.
[[nodiscard]] std::chrono::nanoseconds hook_deadline(moment::Moment moment) noexcept;
[[nodiscard]] std::chrono::nanoseconds
hook_deadline(const local::protocol::HookRequest& request) noexcept;

// How long a cloud tool call waits for the cloud's answer over the link.
inline constexpr std::chrono::seconds cloud_call_wait{30};

// The laws in force, swapped whole. A reader holds the lock only to copy the handle, never
// while a value is built or dropped, so it waits for no writer's work. This stands in for
// `std::atomic<std::shared_ptr>`: libstdc++ 12's load lets go of its lock bit with relaxed
// order, so its read of the pointer is not ordered before the next store's write.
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

private:
  mutable std::mutex lock_;
  std::shared_ptr<const InForce> value_;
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
};

// The one record of shared state, behind one reference-counted handle. What never changes
// after it is built is read freely; what changes is reached only through the operations that
// take its lock, or through a member that guards itself.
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
  [[nodiscard]] const std::vector<detect::EngineInfo>& engines() const noexcept { return engines_; }
  [[nodiscard]] const boundary::Boundary& boundary() const noexcept { return boundary_; }
  // These guard themselves.
  [[nodiscard]] corvane::cloud::link::Link& link() noexcept { return link_; }
  [[nodiscard]] const corvane::cloud::link::Link& link() const noexcept { return link_; }
  // Held by an account forget and by the held-sessions reconcile: a capacity-1 channel whose
  // one slot is the lock.
  [[nodiscard]] Notice& forgetting() noexcept { return forgetting_; }
  [[nodiscard]] const Seams& seams() const noexcept { return seams_; }
  [[nodiscard]] Runs& runs() noexcept { return runs_; }
  [[nodiscard]] const Runs& runs() const noexcept { return runs_; }
  [[nodiscard]] Writes& writes() noexcept { return writes_; }
  // The outlet every driven turn reports through.
  [[nodiscard]] outlet::RunOutlet& outlet() noexcept { return outlet_; }
  // The revision in force and the harness sync's wake-up notice; they guard themselves.
  [[nodiscard]] harness_sync::HarnessSync& harness_sync() noexcept { return harness_sync_; }
  // Ends serve's main wait; keeps one pending signal when nobody waits.
  [[nodiscard]] Notice& stop_notice() noexcept { return stop_notice_; }
  [[nodiscard]] asio::thread_pool& blocking() const noexcept { return blocking_; }
  // Keeps the relays whose answers are still on their way hearing from the daemon.
  [[nodiscard]] local::alive::Ticker& alive() noexcept { return alive_; }
  // The remembered rules; they guard themselves.
  [[nodiscard]] rules::Rules& rules() noexcept { return rules_; }
  [[nodiscard]] reports::Reporting& reporting() noexcept { return reporting_; }

  // Sends a machine report with the granted roots, as a task of its own.
  void report_machine();
  // Whether the reportable roots differ from those last reported; false before the first
  // report.
  [[nodiscard]] bool roots_moved();
  // The public ids of the harness resources that wait for the owner's approval, sorted.
  [[nodiscard]] std::vector<std::string> held_back() const;

  // The laws in force now. A reader keeps the value it took for its whole call and never
  // waits for a writer.
  [[nodiscard]] std::shared_ptr<const InForce> laws() const;
  // Puts `next` in force whole; calls that took the value before keep theirs.
  void swap_laws(std::shared_ptr<const InForce> next);

  // Runs `work` on the session table under the sessions lock and returns what it returns.
  // `work` cannot wait, so the lock is never held across a wait.
  template <class Work> decltype(auto) with_sessions(Work&& work) {
    std::lock_guard hold(sessions_lock_);
    return std::forward<Work>(work)(sessions_);
  }

  // Signals the stop notice; further signals before it is taken add nothing.
  void signal_stop();

  // Tells every turn to stop and stops packaging writes; ends nothing itself.
  void stop();

  // Routes one of the cloud's orders; never waits, never fails.
  void on_frame(corvane::cloud::protocol::Incoming order);
  // Relays one tool call to the cloud over the link.
  [[nodiscard]] asio::awaitable<local::protocol::ToolAnswer>
  cloud_call(std::optional<std::string> session, std::string name, json::Value input);

  // The caller's ancestry and holder, read from /proc without waiting: a few reads of the
  // kernel's process records, which touch no disk, so the connection's task makes them itself
  // rather than crossing to the blocking pool and back. The one walk serves both.
  [[nodiscard]] asio::awaitable<std::pair<Holder, Ancestry>> held(std::optional<pid_t> pid);

  // Serves one runner-socket connection to its end.
  [[nodiscard]] asio::awaitable<void> answer(local::Connection connection, Ancestry ancestry);
  // Routes one request and writes its answer.
  [[nodiscard]] asio::awaitable<std::expected<void, local::LocalError>>
  dispatch(local::Connection connection, local::protocol::Request request, Ancestry ancestry);
  // The answer to one hook call, within the moment's deadline.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  hook(local::protocol::HookRequest request, const Ancestry& ancestry);
  [[nodiscard]] asio::awaitable<local::protocol::ToolAnswer>
  tool_call(local::protocol::ToolCallRequest request, const Ancestry& ancestry);

  // What hook answering says for one call (the engine hook handling's own answer).
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  answered(moment::Moment moment, engine::Engine engine, const json::Value& payload,
           const Ancestry& ancestry, std::shared_ptr<const InForce> laws);
  // The moment's fail-safe when its hook could not be answered in time.
  [[nodiscard]] local::protocol::HookAnswer
  fail_safe(moment::Moment moment, const Ancestry& ancestry, const InForce& laws);
  // `fail_safe` for a hook that ran past its deadline, logged as such.
  [[nodiscard]] local::protocol::HookAnswer past_the_deadline(moment::Moment moment,
                                                              std::chrono::nanoseconds waited,
                                                              const Ancestry& ancestry,
                                                              const InForce& laws);

  // Serves one grant-socket connection.
  [[nodiscard]] asio::awaitable<void> answer_grant(local::Connection connection, Ancestry ancestry);
  // Carries out one grant request; blocks while the owner is asked, so it runs on the blocking
  // pool. `terminal` is the owner's, already checked; `owner` says the caller check passed.
  [[nodiscard]] local::protocol::GrantAnswer
  grant(const local::protocol::GrantRequest& request,
        const std::optional<trust::presence::Terminal>& terminal, bool owner);
  // Whether the caller may stop the daemon or be asked at its terminal: it shares this daemon's
  // user, mount and pid namespaces, and no process above it is an engine.
  [[nodiscard]] bool owner_calls(std::uint32_t pid, const Ancestry& ancestry) const;
  [[nodiscard]] trust::grantor::Grantor& grantor() noexcept { return *grantor_; }
  // Reloads the grant store and puts the grants in force.
  void refresh();
  // `refresh` when the grant store's stamp changed since the last one.
  void refresh_if_changed();
  // Keeps the stricter settings of approved servers the harness in force sets.
  void ratchet();
  // Puts a newer harness in force with the grants in force, then runs the ratchet; gives the
  // laws in force when it returns.
  std::shared_ptr<const InForce> install(harness::Harness harness);
  // Installs a fetched harness when its revision is newer; true when it did. Blocking: the
  // revision lock is held across the install.
  [[nodiscard]] bool take_fetched(corvane::cloud::harness::Fetched fetched);
  // Caches the harness in force and packages it into the engines; blocking.
  void package_in_force();
  // Logs each workspace folder of the harness that binds nothing on this machine.
  void tell_refused_folders(const harness::Harness& harness) const;

  // The steps of hook answering, each handed to `answering_`.
  [[nodiscard]] std::pair<bool, std::optional<std::uint32_t>>
  verified_cli(const Ancestry& ancestry) const;
  [[nodiscard]] asio::awaitable<std::optional<hooks::Resolved>>
  resolve(const engine::hook::Call& call, const Ancestry& ancestry);
  [[nodiscard]] bool counted(moment::Moment moment, const std::optional<hooks::Resolved>& session);
  [[nodiscard]] bool keeps_going(const std::string& session);
  // The call's site, an empty one when nothing in force reads it, and the built-in laws'
  // ruling of a tool call: all the disk work of the call, as one blocking job.
  [[nodiscard]] asio::awaitable<hooks::Reading>
  site_of(const engine::hook::Call& call, const std::optional<hooks::Resolved>& session,
          const InForce& laws);
  [[nodiscard]] std::vector<guard::laws::LawNote>
  once_per_call(const engine::hook::Call& call, const std::optional<std::string>& session,
                std::vector<guard::laws::LawNote> notes);
  [[nodiscard]] std::string noted(const std::optional<std::string>& session,
                                  const engine::hook::Call& call,
                                  const std::vector<guard::laws::LawNote>& notes);
  void record(const std::optional<std::string>& session, const engine::hook::Call& call,
              event::LawAct act, std::string text);
  // The one session mirror, and the mirroring of a hand session's hook payload.
  [[nodiscard]] const std::shared_ptr<corvane::cloud::mirror::Mirror>& mirror() const noexcept {
    return mirror_;
  }
  void mirror(const std::string& session, const engine::hook::Call& call);
  void law_ran(const std::optional<std::string>& session, engine::Engine engine, event::HookAct act,
               std::string at, std::optional<std::string> text);
  // The moment's own step after its hook gates.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  moment_step(guard::laws::Ruling gate, const engine::hook::Call& call,
              std::shared_ptr<const InForce> laws, harness::Site site,
              std::optional<hooks::Resolved> session, std::optional<std::string> folder,
              std::string prompt_notes, std::optional<guard::laws::Ruling> builtin = std::nullopt);
  // Stops a driven session's running turn when one of its hook gates ended it.
  void ends_turn(const std::optional<hooks::Resolved>& session);
  // The tool guard at before-tool and permission; without the built-in laws' ruling, it has
  // them read on the blocking pool.
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  guarded(guard::laws::Ruling gate, const engine::hook::Call& call,
          std::shared_ptr<const InForce> laws, harness::Site site,
          std::optional<hooks::Resolved> identity, std::optional<std::string> cwd,
          std::optional<guard::laws::Ruling> builtin = std::nullopt);
  [[nodiscard]] asio::awaitable<local::protocol::HookAnswer>
  asked_in_inbox(json::Value input, std::string session, std::string tool, std::string reason,
                 engine::ToolKind kind, engine::Engine engine, std::string_view decided_text,
                 bool approval_allows);

private:
  home::Home home_;
  places::Places places_;
  std::shared_ptr<corvane::cloud::machine::Credentials> credentials_;
  std::vector<detect::EngineInfo> engines_;
  boundary::Boundary boundary_;
  corvane::cloud::link::Link link_;
  Notice forgetting_;
  harness_sync::HarnessSync harness_sync_;
  Runs runs_;
  Writes writes_;
  LawsInForce in_force_;
  std::unique_ptr<trust::grantor::Grantor> grantor_;
  // The writer lock of the laws in force: held from a refresh's stamp to its swap, so a refresh
  // that loaded before a change cannot put its older grants in force after the refresh that saw
  // it, and by an install from its read of the value in force to its store, so neither drops
  // what the other put in.
  std::mutex refresh_lock_;
  std::mutex store_stamp_lock_;
  std::optional<trust::store::Stamp> store_stamp_;
  // The callers' ancestors' /proc files, kept open between identifications.
  process::linux::StatFiles stat_files_;
  // The session table; reached only through `with_sessions`.
  std::mutex sessions_lock_;
  sessions::Sessions sessions_;
  const Seams seams_;
  Notice stop_notice_;
  local::alive::Ticker alive_;
  asio::thread_pool& blocking_;
  rules::Rules rules_;
  reports::Reporting reporting_;
  outlet::RunOutlet outlet_{*this};
  // The session mirror: its tasks run beside the daemon's, its client is built on the pool.
  std::shared_ptr<corvane::cloud::mirror::Mirror> mirror_ = corvane::cloud::mirror::Mirror::make(
      home_, credentials_, link_.severance(), stop_notice_.get_executor(), blocking_.get_executor(),
      seams_.mirror);
  // Hook answering, over the state above that it reads.
  hooks::Answering answering_{
      home_,
      places_,
      engines_,
      hooks::Table(sessions_lock_, sessions_),
      hooks::Reach{seams_.cloud, mirror_, seams_.box, seams_.prompts,
                   [this](const rules::Call& call) {
                     return rules_.answering(call, *laws()->grants(), rules::Clock::now());
                   },
                   [this](const std::string& session) { return runs_.stop(session); }},
      blocking_};
};

// The accept loop of one socket; runs until the main wait stops awaiting it.
[[nodiscard]] asio::awaitable<void> listen(local::unix_socket::Listener& listener,
                                           std::shared_ptr<Daemon> daemon, bool grants);

// Compares the grant store's stamp every `store_watch` and reloads the grants when it changed,
// until the daemon is gone.
[[nodiscard]] asio::awaitable<void> watch_store(std::weak_ptr<Daemon> daemon);

// Whether every box settled within `window` after the turns were told to stop.
[[nodiscard]] asio::awaitable<bool> boxes_settled(std::shared_ptr<Daemon> daemon,
                                                  std::chrono::milliseconds window);

// What serve is given.
struct Serving {
  home::Home home;
  places::Places places;
  home::Credential credential;
  boundary::Boundary boundary;
  std::optional<std::uint16_t> health;
  bool interrupts = false;
  std::function<void(const std::string& machine, const local::Path& socket)> on_ready;
  // The service manager that started the daemon, if one did: told of the stop, and pinged for
  // its watchdog until serve returns.
  std::shared_ptr<notify::Notifier> notifier;
  // Finds the program engine hooks call, checked at start when the box has a runtime.
  sandbox::HookProgram hook_program = sandbox::packaged_program;
};

// The daemon's body: binds both sockets, builds the state, waits until it must end, lets the
// boxes settle and returns.
[[nodiscard]] asio::awaitable<std::expected<void, DaemonError>> serve(Serving serving,
                                                                      Runtime& runtime);

inline constexpr std::chrono::seconds settle_window{15};
inline constexpr std::chrono::milliseconds turn_poll{250};
inline constexpr std::chrono::seconds drain_window{300};
// How long after a declined approval no new one starts.
inline constexpr std::chrono::seconds grant_cool_down{10};
// How often the grant store's stamp is compared.
inline constexpr std::chrono::seconds store_watch{1};

// Takes the runner lock, reads the current credential and builds the runtime, then runs
// `body(runtime, credential)`; releases the lock on every path once it was taken. `E` is built
// from a `DaemonError` and from the runtime builder's `std::system_error`.
template <class E, class Body>
[[nodiscard]] std::expected<void, E> start(const home::Home& home, Body body) {
  auto held = local::hold_or_running(home);
  if (!held)
    return std::unexpected(E(DaemonError::of(std::move(held.error()))));
  auto credential = home.held_in(false);
  if (!credential)
    return std::unexpected(E(DaemonError::of_credential(home, std::move(credential.error()))));
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& error) {
    return std::unexpected(E(error));
  }
  std::expected<void, E> outcome = body(*runtime, std::move(*credential));
  runtime.reset();
  return outcome;
}

} // namespace corvane::daemon

template <> struct std::hash<corvane::daemon::Holder> {
  std::size_t operator()(const corvane::daemon::Holder& h) const noexcept {
    std::size_t seed = std::hash<std::string>()(h.session);
    for (std::size_t part : {static_cast<std::size_t>(h.form), static_cast<std::size_t>(h.pid),
                             static_cast<std::size_t>(h.began)})
      seed ^= part + 0x9e3779b9U + (seed << 6) + (seed >> 2);
    return seed;
  }
};
