#pragma once

// The cloud's orders: the router of every order that comes down the link (a harness revision,
// a run, a rewind, a stop, a forget, changed rules) and the tasks it starts, the outlet the
// driven turns it starts report through, and the gateway's tool calls relayed up to the cloud.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "daemon/outlet.hpp"
#include "local/protocol.hpp"
#include "json/json.hpp"

namespace corvane::daemon {

class Daemon;

// How long a cloud tool call waits for the cloud's answer over the link.
inline constexpr std::chrono::seconds cloud_call_wait{30};

class CloudOrders {
public:
  // `law_ran` mirrors the law acts of a turn that ended unjudged.
  CloudOrders(Daemon& state, outlet::LawRan law_ran)
      : state_(state), outlet_(state, std::move(law_ran)) {}

  // Routes one of the cloud's orders; never waits, never fails.
  void on_frame(corvane::cloud::protocol::Incoming order);
  // Relays one tool call to the cloud over the link.
  [[nodiscard]] boost::asio::awaitable<local::protocol::ToolAnswer>
  cloud_call(std::optional<std::string> session, std::string name, json::Value input);

  // The outlet every driven turn reports through.
  [[nodiscard]] outlet::RunOutlet& outlet() noexcept { return outlet_; }

private:
  Daemon& state_;
  outlet::RunOutlet outlet_;
};

} // namespace corvane::daemon
