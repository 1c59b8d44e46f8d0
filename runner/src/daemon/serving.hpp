#pragma once

// Local serving: the accept loop of each local socket, the caller's identification by its
// process ancestry, and the runner socket's requests, routed and answered: hook calls within
// their moment's deadline (the fail-safe past it), the gateway's tool calls and server lists.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "daemon/in_force.hpp"
#include "daemon/sessions.hpp"
#include "engine/engine.hpp"
#include "engine/hook.hpp"
#include "local/alive.hpp"
#include "local/error.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "moment/moment.hpp"
#include "process/linux.hpp"
#include "json/json.hpp"

namespace corvane::daemon {

class Daemon;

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

class LocalServing {
public:
  // What local serving asks of the other services; the wiring connects them.
  struct Reach {
    // Hook answering's answer to one hook call, whose payload outlives the answer.
    std::function<boost::asio::awaitable<local::protocol::HookAnswer>(
        engine::hook::Call call, const Ancestry& ancestry,
        std::shared_ptr<const in_force::InForce> laws)>
        answered;
    // Whether a turn-end may be held back once more for the session.
    std::function<bool(const std::string& session)> keeps_going;
    // One tool call relayed to the cloud.
    std::function<boost::asio::awaitable<local::protocol::ToolAnswer>(
        std::optional<std::string> session, std::string name, json::Value input)>
        cloud_call;
  };
  // What serves one connection of a socket, given the caller's ancestry.
  using Service =
      std::function<boost::asio::awaitable<void>(local::Connection connection, Ancestry ancestry)>;

  LocalServing(Daemon& state, Reach reach);

  // The accept loop of one socket, each connection served by `service` on a task of its own
  // that holds the state; runs until the main wait stops awaiting it.
  [[nodiscard]] boost::asio::awaitable<void> listen(local::unix_socket::Listener& listener,
                                                    Service service);

  // `answer`, as the runner socket's service.
  [[nodiscard]] Service requests() {
    return [this](local::Connection connection, Ancestry ancestry) {
      return answer(std::move(connection), std::move(ancestry));
    };
  }

  // The caller's ancestry and holder, read from /proc without waiting: a few reads of the
  // kernel's process records, which touch no disk, so the connection's task makes them itself
  // rather than crossing to the blocking pool and back. The one walk serves both.
  [[nodiscard]] boost::asio::awaitable<std::pair<Holder, Ancestry>> held(std::optional<pid_t> pid);

  // Serves one runner-socket connection to its end.
  [[nodiscard]] boost::asio::awaitable<void> answer(local::Connection connection,
                                                    Ancestry ancestry);
  // Routes one request and writes its answer.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, local::LocalError>>
  dispatch(local::Connection connection, local::protocol::Request request, Ancestry ancestry);
  // The answer to one hook call, within the moment's deadline.
  [[nodiscard]] boost::asio::awaitable<local::protocol::HookAnswer>
  hook(local::protocol::HookRequest request, const Ancestry& ancestry);
  // One cloud tool call, tied to the caller's session when the session table knows it.
  [[nodiscard]] boost::asio::awaitable<local::protocol::ToolAnswer>
  tool_call(local::protocol::ToolCallRequest request, const Ancestry& ancestry);
  // The caller's session when it is a run the daemon drives.
  [[nodiscard]] std::optional<std::string> driving(const Ancestry& ancestry);
  // The approved stdio servers of the laws in force with their ceilings, the box's runtime, and
  // whether the caller runs in a box the daemon started.
  [[nodiscard]] local::protocol::ServersAnswer servers(const Ancestry& ancestry);

  // The moment's fail-safe when its hook could not be answered in time.
  [[nodiscard]] local::protocol::HookAnswer
  fail_safe(moment::Moment moment, const Ancestry& ancestry, const in_force::InForce& laws);
  // `fail_safe` for a hook that ran past its deadline, logged as such.
  [[nodiscard]] local::protocol::HookAnswer past_the_deadline(moment::Moment moment,
                                                              std::chrono::nanoseconds waited,
                                                              const Ancestry& ancestry,
                                                              const in_force::InForce& laws);

  // Keeps the relays whose answers are still on their way hearing from the daemon.
  [[nodiscard]] local::alive::Ticker& alive() noexcept { return alive_; }

private:
  Daemon& state_;
  const Reach reach_;
  // The callers' ancestors' /proc files, kept open between identifications.
  process::linux::StatFiles stat_files_;
  local::alive::Ticker alive_;
};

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
