#pragma once

// The gateway's half of the serve upgrade: after the daemon accepts, the same connection
// carries the relayed MCP server's traffic both ways.

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/protocol.hpp"
#include "local/stream.hpp"

namespace corvane::local::unix_socket {

// Asks the daemon on the runner socket to serve `request.server`. An acceptance naming that
// server hands the connection on; a refusal is Refused with its text; anything else, an
// acceptance of another server included, is NotContract. No answer within `deadline` is
// NoAnswer.
inline constexpr std::chrono::seconds serve_deadline{60};
[[nodiscard]] asio::awaitable<std::expected<Carried, LocalError>>
served(home::Home home, protocol::ServeRequest request,
       std::chrono::nanoseconds deadline = serve_deadline);

} // namespace corvane::local::unix_socket
