#pragma once

// Taking the runner lock from a daemon that is asked to stop first.

#include <chrono>
#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"

namespace corvane::local {

inline constexpr std::chrono::milliseconds lock_poll{100};

// The runner lock: at once when no daemon holds it; otherwise after asking the daemon on the
// grant socket with `request` (the callers send "stop") and polling the lock every 100 ms for
// up to `wait`. The asking runs on `blocking`, the blocking pool. A daemon that answers "busy"
// fails at once with Busy; one that keeps the lock past the wait fails with StillRunning.
[[nodiscard]] boost::asio::awaitable<std::expected<Held, LocalError>>
alone_after(home::Home home, protocol::GrantRequest request, std::chrono::nanoseconds wait,
            boost::asio::any_io_executor blocking);

} // namespace corvane::local
