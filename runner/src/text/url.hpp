#pragma once

// URLs read by the URL Standard's rules (the parser browsers and node share), without a base
// URL: the parsed record, its serialization and the components the Standard's URL API shows.
// Domains go to ASCII through ICU's UTS #46 processing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text::url {

// Why a text is no URL. Messages never quote the text: a URL may carry a password.
class UrlError {
public:
  enum class Kind {
    NotUtf8,       // the bytes are not UTF-8
    NoScheme,      // no scheme, or a relative reference (there is no base)
    NoHost,        // a scheme that needs a host, or credentials, without one
    HostCharacter, // the character no host may hold
    Domain,        // what the domain check refused
    Ipv4,          // what is wrong with the address
    Ipv6,          // what is wrong with the address
    PortNotNumber, //
    PortTooLarge,  // the port's digits
  };

  UrlError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "the URL is not UTF-8 text", "the URL has no scheme", "the URL names no host", "the host
  // holds {}, which no host may hold", "the host is no valid domain name: {}", "the host is no
  // valid IPv4 address: {}", "the host is no valid IPv6 address: {}", "the port is not a
  // number", "the port {} is too large"
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_;
};

// The host of a URL, as the Standard's record holds it.
enum class HostKind {
  None,   // no host ("mailto:x", "a:/p")
  Empty,  // the empty host ("file:///p", "a:///p")
  Domain, // an ASCII domain of a special URL
  Ipv4,   //
  Ipv6,   //
  Opaque, // the percent-encoded host of a non-special URL
};

class Url {
public:
  // The serialization, fragment included.
  [[nodiscard]] std::string href() const;
  // The scheme and ":".
  [[nodiscard]] std::string protocol() const;
  [[nodiscard]] const std::string& username() const noexcept { return username_; }
  [[nodiscard]] const std::string& password() const noexcept { return password_; }
  // The host with ":" and the port when one is written; IPv6 in brackets.
  [[nodiscard]] std::string host() const;
  [[nodiscard]] std::string hostname() const;
  // The port's digits, or empty when absent or the scheme's default.
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string pathname() const;
  // "?" and the query, or empty when the query is absent or empty; `hash` likewise.
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and a blob of http or https);
  // "null" for every other URL.
  [[nodiscard]] std::string origin() const;

  // The API's protocol setter: the scheme up to the first ":" of `protocol`. It leaves the URL
  // as it is, and answers false, where the Standard refuses the change: a scheme that is no
  // scheme, special to non-special or back, "file" for a URL with credentials or a port, and
  // away from "file" when the host is empty.
  bool set_protocol(std::string_view protocol);

  // The record itself.
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  [[nodiscard]] bool is_special() const noexcept;
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The written port, absent when none is written or it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The written port, else the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const noexcept;
  // The query and fragment without "?" or "#"; absent differs from empty.
  [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  friend bool operator==(const Url&, const Url&) = default;

private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_; // serialized, IPv6 with its brackets
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_; // one element, the whole path, when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses an absolute URL (there is no base URL).
[[nodiscard]] std::expected<Url, UrlError> parse(std::string_view input);

// The bytes a percent-encoded text stands for: each "%" with two hexadecimal digits becomes
// that byte, any other "%" stays as it is.
[[nodiscard]] std::string percent_decoded(std::string_view text);

// The default port of a special scheme: 21, 80, 443, 80 and 443 for ftp, http, https, ws and
// wss; absent for file and every other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

} // namespace corvane::text::url
