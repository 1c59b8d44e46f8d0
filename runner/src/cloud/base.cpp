/*
 * Splits an address into scheme, user info, host, port and the rest, and writes such parts back as
 * text. base_of cuts the text from the outside in, and host_of brings the host to one spelling, so
 * that equal hosts compare equal as strings. Failures come back as a sentence fragment starting
 * with "it" or "its", ready to follow a caller's own words. Nothing here resolves a name or keeps
 * state.
 */
#include "cloud/base.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

namespace corvane::cloud {

namespace {

bool scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The code points no host may hold.
bool forbidden_in_host(unsigned char c) noexcept {
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// A host whose last label is a number is an IPv4 address in one of its number forms.
bool looks_numeric(std::string_view host) noexcept {
  // One trailing dot is ignored, so "1.2.3.4." is judged by its "4". A name such as "a.0x1f"
  // counts as numeric too, and is then refused unless inet_aton can read it.
  std::string_view last = host;
  if (!last.empty() && last.back() == '.')
    last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos)
    last = last.substr(dot + 1);
  if (last.empty())
    return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::string, std::string> host_of(std::string_view raw) {
  if (raw.empty())
    return std::unexpected("it names no host");
  if (raw.front() == '[') {
    if (raw.back() != ']')
      return std::unexpected(fmt::format("its host {} is no IPv6 address", raw));
    // The front is '[' and the back is ']', so raw has at least two characters and the length
    // cannot wrap below zero.
    std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), &bytes) != 1)
      return std::unexpected(fmt::format("its host {} is no IPv6 address", raw));
    // Writing the address out again gives one text for each: [0:0:0:0:0:0:0:1] becomes [::1].
    boost::asio::ip::address_v6::bytes_type held{};
    std::copy(std::begin(bytes.s6_addr), std::end(bytes.s6_addr), held.begin());
    return "[" + boost::asio::ip::address_v6(held).to_string() + "]";
  }
  std::string host;
  // International names are refused, not converted, and since '%' is forbidden an escaped host is
  // refused as well.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return std::unexpected(fmt::format("its host {} is not ASCII", raw));
    if (forbidden_in_host(static_cast<unsigned char>(c)))
      return std::unexpected(fmt::format("its host {} holds a character no host may hold", raw));
    host += lower(c);
  }
  if (looks_numeric(host)) {
    // 127.1 and 0x7f000001 both end up as 127.0.0.1. The host cannot be empty here, as
    // looks_numeric says no to an empty one, so back() is valid.
    std::string number = host;
    if (number.back() == '.')
      number.pop_back();
    in_addr address{};
    // inet_aton reads the dotted, shortened, octal and hexadecimal forms URLs allow.
    if (::inet_aton(number.c_str(), &address) != 1)
      return std::unexpected(fmt::format("its host {} is no IPv4 address", raw));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text);
  }
  return host;
}

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "http" || scheme == "ws")
    return 80;
  return std::nullopt;
}

std::string Url::href() const {
  std::string text = scheme + "://";
  // An empty password writes no colon: "user:@host" is read and comes back as "user@host".
  if (!username.empty() || !password.empty()) {
    text += username;
    if (!password.empty())
      text += ":" + password;
    text += "@";
  }
  text += host;
  if (!port.empty())
    text += ":" + port;
  return text + path;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  // std::stoul throws on text that is no number. base_of stores only digits up to 65535, so
  // neither that nor a truncating cast arises for its results; a port filled in by hand must keep
  // to the same rule.
  if (!port.empty())
    return static_cast<std::uint16_t>(std::stoul(port));
  return default_port(scheme);
}

std::expected<Url, std::string> base_of(std::string_view text) {
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 ||
      !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) ||
      !std::all_of(text.begin(), text.begin() + colon, scheme_char))
    return std::unexpected("it does not begin with a scheme and ://");
  Url url;
  for (char c : text.substr(0, colon))
    url.scheme += lower(c);
  std::string_view rest = text.substr(colon + 3);
  // The authority is cut off before '@' and ':' are looked for, so either of them in the path or
  // query is not taken for user info or a port.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (tail.find_first_of(" \t\r\n") != std::string_view::npos)
    return std::unexpected("its path holds white space");
  // The last '@' ends the user info, and the first ':' inside it starts the password: "u:a:b@h"
  // has the password "a:b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto split = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos)
      url.password = std::string(userinfo.substr(split + 1));
  }
  std::string_view host = authority;
  std::string_view port;
  // A colon before the closing bracket belongs to the IPv6 address: "[::1]" has no port,
  // "[::1]:8080" has 8080. An IPv6 address without brackets leaves a colon in the host, which
  // host_of refuses.
  auto close = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  auto read_host = host_of(host);
  if (!read_host)
    return std::unexpected(std::move(read_host.error()));
  url.host = std::move(*read_host);
  if (!port.empty()) {
    // The length is checked first so that std::stoul cannot overflow. A bare "host:" skips this
    // block and counts as having no port.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(fmt::format("its port {} is not a port number", port));
    unsigned long number = std::stoul(std::string(port));
    if (number > 65'535)
      return std::unexpected(fmt::format("its port {} is not a port number", port));
    // An unknown scheme has no default, so its port is kept. Leading zeros go: http with "0080"
    // stores nothing, with "08080" it stores "8080".
    if (default_port(url.scheme) != number)
      url.port = std::to_string(number);
  }
  // The query and fragment stay in path, and a tail such as "?q" gets no slash in front.
  url.path = tail.empty() ? "/" : std::string(tail);
  return url;
}

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is. The text is decoded once: "%2541"
    // gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

} // namespace corvane::cloud
