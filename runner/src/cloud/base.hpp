#pragma once

// The cloud's addresses as the client reads them: a narrow reader of scheme://[user[:password]@]
// host[:port][path], enough for the cloud's base address, the realtime address and a proxy's.
// Hosts are folded to lower case, IPv4 addresses in every number form become dotted quads and
// IPv6 addresses their canonical text; the path is kept as given.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cloud {

struct Url {
  std::string scheme;   // lower case, without ':'
  std::string username; // as written, percent escapes kept
  std::string password;
  std::string host; // an IPv6 address in brackets; empty when the URL names none
  std::string port; // empty when absent or the scheme's default
  std::string path; // "/" for an empty path

  // The URL's text.
  [[nodiscard]] std::string href() const;
  // The port to connect to: the URL's, else the scheme's default; none for an unknown scheme.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
};

// The scheme's default port: 443 for https and wss, 80 for http and ws.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// Reads an address; the error is the reason it is no URL.
[[nodiscard]] std::expected<Url, std::string> base_of(std::string_view text);

// The bytes a percent-escaped text stands for.
[[nodiscard]] std::string percent_decoded(std::string_view text);

} // namespace corvane::cloud
