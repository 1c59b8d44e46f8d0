#pragma once

// HTTP hooks: the call posted once to a public HTTPS endpoint, the connection pinned to the
// addresses that were vetted, no redirect followed and no proxy used.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "daemon/hooks/error.hpp"

namespace corvane::daemon::hooks::http {

namespace asio = boost::asio;
using Address = asio::ip::address;

// A host's addresses, or the resolver's error (`HookError::resolver`).
using Resolve = std::function<asio::awaitable<std::expected<std::vector<Address>, HookError>>(
    std::string host, std::string port)>;
using Vet = std::function<bool(const Address&)>;

// What an HTTP hook reaches the network through; the caller chooses both.
struct Seams {
  Resolve resolve;
  Vet vet;

  // The system's resolver and `cloud::address::is_public`.
  [[nodiscard]] static Seams system();
};

// Posts `payload` to `url` and gives the 2xx answer's body, or why not. `limit` bounds the
// name lookup; the caller bounds the whole post.
[[nodiscard]] asio::awaitable<std::expected<std::string, HookError>>
posted(std::string_view url, std::string payload, std::chrono::milliseconds limit,
       const Seams& seams);

} // namespace corvane::daemon::hooks::http
