#pragma once

// Whether a TLS connection to the cloud must pass an HTTP proxy named in the environment, and
// the CONNECT tunnel through it. The tunnel carries TLS end to end; the proxy sees only the host
// and port.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "text/url.hpp"

namespace corvane::cloud::proxy {

using Url = text::url::Url;

// The CONNECT exchange, from the first connect to the proxy's reply, takes at most this long.
constexpr std::chrono::seconds tunnel_limit{20};

class ProxyError {
public:
  enum class Kind {
    NamedWithHttps, // the proxy's name
    Unreadable,     // the proxy's name
    TunnelRefused,  // the proxy's name, the host, the chain of causes
    Silent,         // the proxy's name
  };

  ProxyError(Kind kind, std::string name, std::string host = {}, std::string causes = {})
      : kind_(kind), name_(std::move(name)), host_(std::move(host)), causes_(std::move(causes)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string name_;
  std::string host_;
  std::string causes_;
};

// A proxy to pass.
struct Proxied {
  std::string name;                         // scheme://host[:port], never the user or password
  Url uri;                                  // as the environment names it
  std::optional<std::string> authorisation; // "Basic …" when the URI carries a user

  // Opens a CONNECT tunnel to `host` (brackets kept for IPv6) and `port`: the open stream, or
  // why not.
  [[nodiscard]] boost::asio::awaitable<std::expected<boost::beast::tcp_stream, ProxyError>>
  tunnel(std::string host, std::uint16_t port) const;
};

// An environment variable's value; none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process's own environment.
[[nodiscard]] Environment process_environment();

// The URI the proxy rules are asked about: https://host:port for an https or wss URL naming a
// host; none for any other.
[[nodiscard]] std::optional<Url> carrier(const Url& url);

// Whether `host` (a carrier's host, brackets kept) is exempted by a NO_PROXY value.
[[nodiscard]] bool exempted(std::string_view no_proxy, std::string_view host);

// The proxy a connection to `url` passes: none to connect directly.
[[nodiscard]] std::expected<std::optional<Proxied>, ProxyError>
through(const Url& url, const Environment& environment = process_environment());

} // namespace corvane::cloud::proxy
