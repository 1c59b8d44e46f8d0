#pragma once

// The daemon: one process per home that holds the runner lock, serves the runner and grant
// sockets, and drains and stops cleanly. `start` takes the lock and the credential and builds
// the runtime; `serve` is the daemon's body on it, which builds the state (state.hpp), wires
// the services over it and starts the long tasks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/grants.hpp"
#include "daemon/harness_upkeep.hpp"
#include "daemon/hooks.hpp"
#include "daemon/linked.hpp"
#include "daemon/notify.hpp"
#include "daemon/orders.hpp"
#include "daemon/reports.hpp"
#include "daemon/serving.hpp"
#include "daemon/state.hpp"
#include "home/home.hpp"
#include "local/error.hpp"
#include "local/local.hpp"
#include "local/unix_socket.hpp"
#include "places/places.hpp"
#include "sandbox/reach.hpp"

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

// The services wired over one state. Each owns one concern and takes the state by reference;
// none reaches another but through what the wiring handed it. The state owns them.
struct Services {
  explicit Services(Daemon& state);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  hooks::Answering answering;
  Granting granting;
  HarnessUpkeep upkeep;
  Reports reports;
  CloudOrders orders;
  LocalServing serving;
};

// The state of one daemon with its services wired over it and the grant store's grants in
// force, before anything else can see it: what serve shares, and what tests build.
[[nodiscard]] std::shared_ptr<Daemon> wired(home::Home home, places::Places places,
                                            home::Credential credential,
                                            std::vector<detect::EngineInfo> engines,
                                            boundary::Boundary boundary, harness::Harness harness,
                                            asio::any_io_executor executor,
                                            asio::thread_pool& blocking, Seams seams = {});

// The cloud's orders as the link supervisor hands them on: each to the state's router.
[[nodiscard]] Router orders_of(Daemon& daemon);

// The roots watch: compares the grant store's stamp every `store_watch` and reloads the grants
// when it changed, then reports the machine again when the reportable roots moved; until the
// daemon is gone.
[[nodiscard]] asio::awaitable<void> watch_store(std::weak_ptr<Daemon> daemon);
// One knowledge refresh: the listed folders read where the grants reach, each delivered when
// it changed; every refusal is logged.
[[nodiscard]] asio::awaitable<void> knowledge_refreshed(std::weak_ptr<Daemon> daemon);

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
inline constexpr std::chrono::seconds drain_window{300};
// How often the grant store's stamp is compared.
inline constexpr std::chrono::seconds store_watch{1};
// How often the account's memory index is fetched.
inline constexpr std::chrono::seconds memory_period{600};
// How often the knowledge folders are read.
inline constexpr std::chrono::seconds knowledge_period{300};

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
