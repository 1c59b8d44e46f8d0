#pragma once

// Which IP addresses count as public: the ones on the internet, not private, loopback,
// link-local, shared, documentation, benchmarking, reserved, multicast or broadcast. HTTP hooks
// and the prompt-image fetcher reach only these.

#include <boost/asio/ip/address.hpp>

namespace corvane::cloud::address {

[[nodiscard]] bool is_public(const boost::asio::ip::address& address) noexcept;

} // namespace corvane::cloud::address
