#pragma once

// TCP sockets that are close-on-exec from their first moment: Asio opens and accepts without
// the flag, so a child started between that and a later fcntl would inherit the socket.

#include <expected>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::cloud::sockets {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// A fresh socket of the protocol.
[[nodiscard]] std::expected<tcp::socket, error_code>
opened(const boost::asio::any_io_executor& executor, tcp protocol);

// Connects `socket` to the first endpoint that answers, each tried on a fresh socket of its own
// protocol; the error of the last one tried when none does.
[[nodiscard]] boost::asio::awaitable<std::expected<tcp::endpoint, error_code>>
connected(tcp::socket& socket, std::span<const tcp::endpoint> endpoints);

// A listener at `at`, its address reused.
[[nodiscard]] std::expected<tcp::acceptor, error_code>
listening(const boost::asio::any_io_executor& executor, const tcp::endpoint& at);

// The next connection of a listener made by `listening`, its socket on `executor`.
[[nodiscard]] boost::asio::awaitable<std::expected<tcp::socket, error_code>>
accepted(tcp::acceptor& listener, boost::asio::any_io_executor executor);

} // namespace corvane::cloud::sockets
