#pragma once

// What pairing tells the cloud about this machine's host: its DNS name when it has a valid one,
// the architecture the program was built for, and the local address it would use toward the
// cloud. Nothing here fails: a fact that cannot be learned is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "json/json.hpp"

namespace corvane::pair::host {

using Address = boost::asio::ip::address;
using Endpoint = boost::asio::ip::tcp::endpoint;

// The architecture the program was built for, in the toolchain's naming.
[[nodiscard]] std::string_view build_arch() noexcept;

struct Host {
  std::optional<std::string> hostname;
  std::string arch{build_arch()};
  std::optional<Address> address;

  // The facts of this machine toward the cloud at `cloud`; the name lookup runs on `blocking`.
  [[nodiscard]] static boost::asio::awaitable<Host>
  of_this_machine(boost::asio::any_io_executor blocking, std::string cloud);
  // Adds "hostname", "arch" and "address" to the object, each only when known.
  void told(json::Value& object) const;
  bool operator==(const Host&) const = default;
};

[[nodiscard]] std::optional<std::string> system_hostname();
[[nodiscard]] std::optional<std::string> reportable_hostname(std::string_view name);
// The source address a UDP socket connected toward `target` gets; no datagram is sent.
[[nodiscard]] std::optional<Address> local_address_toward(const Endpoint& target);
// The host and port of the cloud address, brackets stripped; none when it does not parse.
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>>
target_of(std::string_view cloud);
[[nodiscard]] boost::asio::awaitable<std::optional<Address>>
address_toward(boost::asio::any_io_executor blocking, std::string cloud);

} // namespace corvane::pair::host
