#pragma once

// The link supervisor: one realtime link connection after another, with a randomised doubling
// back-off between them, until the cloud refuses the machine for good, the link cannot be set
// up or the daemon severs it; then the refusal check.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/link/link.hpp"
#include "cloud/protocol.hpp"

namespace corvane::daemon {

class Daemon;

// The next back-off delay after a connection: the first delay again after one that was
// subscribed, else twice the last, up to the cap.
[[nodiscard]] std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, bool subscribed,
                                                   std::chrono::milliseconds first,
                                                   std::chrono::milliseconds cap) noexcept;
// Half the delay plus a random part of the other half, drawn from a fresh random UUID.
[[nodiscard]] std::chrono::milliseconds slept_for(std::chrono::milliseconds delay);

// Where each of the cloud's orders goes: the router of the cloud's orders.
using Router = std::function<void(corvane::cloud::protocol::Incoming order)>;

[[nodiscard]] boost::asio::awaitable<void>
linked_until_refused(std::shared_ptr<Daemon> daemon, corvane::cloud::link::Receiver outbox,
                     Router route);

} // namespace corvane::daemon
