/*
 * Works out how this machine is named and which local address it would use toward the cloud.
 * machine_name() yields a cleaned display text and always has an answer, while Host keeps only
 * facts that pass their checks. For the address, the cloud URL is split into host and port,
 * resolved on the blocking pool, and a connected datagram socket then shows the source address the
 * system picks. A failed step leaves that one fact unset and the others stand.
 */
#include "pair/host.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/udp.hpp>

#include "owner/owner.hpp"
#include "pair/pair.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace corvane::pair {

namespace {

constexpr std::size_t name_limit = 64;
constexpr std::string_view no_name = "this machine";

// A value that is not UTF-8 counts as unset, so the caller moves on to its next source.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// The text comes back as it stands, trailing newline included; the callers' checks trim it.
std::optional<std::string> file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad() || !text::is_utf8(bytes.str()))
    return std::nullopt;
  return bytes.str();
}

} // namespace

// The first source present wins, even a blank one: blank text ends as the fixed name instead of
// moving on to the next source.
std::string machine_name(const std::optional<std::string>& given) {
  std::optional<std::string> source = given;
  if (!source)
    source = variable("HOSTNAME");
  if (!source)
    source = variable("COMPUTERNAME");
  if (!source)
    source = file_text("/etc/hostname");
  if (!source)
    return std::string(no_name);
  std::string_view trimmed = text::trimmed_white_space(*source);
  std::string out;
  std::size_t kept = 0;
  // The limit counts characters, not bytes, and the cut falls between characters, so no UTF-8
  // sequence is split.
  for (std::size_t at = 0; at < trimmed.size() && kept < name_limit;) {
    auto scalar = text::decode_at(trimmed, at);
    char32_t c = scalar.point;
    // Drops the control characters up to 0x1F and from 0x7F to 0x9F, without counting them: "ab",
    // a tab and "c" give "abc" with 3 kept.
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(trimmed.substr(at, scalar.length));
      ++kept;
    }
    at += scalar.length;
  }
  return out.empty() ? std::string(no_name) : out;
}

} // namespace corvane::pair

namespace corvane::pair::host {

namespace asio = boost::asio;

std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Unlike machine_name(), this asks the kernel before /etc/hostname. The text is raw and has to
// pass reportable_hostname() before it is used.
std::optional<std::string> system_hostname() {
  if (auto name = variable("HOSTNAME"))
    return name;
  if (auto name = variable("COMPUTERNAME"))
    return name;
  if (auto name = file_text("/proc/sys/kernel/hostname"))
    return name;
  return file_text("/etc/hostname");
}

// Applies the DNS limits: 253 bytes in all, labels of 1 to 63 letters, digits or inner hyphens.
// "build-1.lan" passes; "my_box", "a..b" and "lan." do not, the last because an empty label
// follows its dot.
std::optional<std::string> reportable_hostname(std::string_view name) {
  std::string_view trimmed = text::trimmed_white_space(name);
  if (trimmed.size() > 253)
    return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = trimmed.find('.', start);
    std::string_view label =
        trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return std::nullopt;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return std::string(trimmed);
}

std::optional<Address> local_address_toward(const Endpoint& target) {
  const bool v6 = target.address().is_v6();
  // The owner closes the socket on each of the returns below.
  owner::Fd socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0)
    return std::nullopt;
  // Bound to the unspecified address, port 0; connecting a datagram socket sends nothing, it
  // only has the system choose the route and the source address.
  asio::ip::udp::endpoint any(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  if (::bind(socket.get(), any.data(), static_cast<socklen_t>(any.size())) != 0)
    return std::nullopt;
  asio::ip::udp::endpoint toward(target.address(), target.port());
  if (::connect(socket.get(), toward.data(), static_cast<socklen_t>(toward.size())) != 0)
    return std::nullopt;
  asio::ip::udp::endpoint local;
  // getsockname() needs the full buffer size going in and reports the real length coming out. The
  // resize below takes over that length, which differs between IPv4 and IPv6.
  socklen_t length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(socket.get(), local.data(), &length) != 0)
    return std::nullopt;
  local.resize(length);
  // An unspecified address names no interface, so it is no fact worth telling.
  if (local.address().is_unspecified())
    return std::nullopt;
  return local.address();
}

std::optional<std::pair<std::string, std::uint16_t>> target_of(std::string_view cloud) {
  auto url = text::url::parse(cloud);
  if (!url)
    return std::nullopt;
  // The resolver expects an IPv6 literal without its URL brackets, so "[::1]" becomes "::1".
  std::string host = url->hostname();
  while (!host.empty() && host.front() == '[')
    host.erase(0, 1);
  while (!host.empty() && host.back() == ']')
    host.pop_back();
  if (host.empty())
    return std::nullopt;
  auto port = url->effective_port();
  if (!port)
    return std::nullopt;
  return std::pair{std::move(host), *port};
}

asio::awaitable<std::optional<Address>> address_toward(asio::any_io_executor blocking,
                                                       std::string cloud) {
  auto target = target_of(cloud);
  if (!target)
    co_return std::nullopt;
  // The lambda runs on a pool thread and so carries its own copy of the target.
  auto lookup = [target = *target]() -> std::optional<Endpoint> {
    addrinfo hints{};
    // With one socket type set, the resolver does not repeat each address for every type; the
    // numeric flag spares it a service name lookup, since the port is already a number.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.second);
    if (::getaddrinfo(target.first.c_str(), port.c_str(), &hints, &found) != 0 || !found)
      return std::nullopt;
    Endpoint first;
    // Only the first address found is used, and it is copied out before the list that owns it is
    // freed.
    std::memcpy(first.data(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return first;
  };
  auto resolved = co_await process::on_pool(std::move(blocking), std::move(lookup));
  // The outer check covers the pool call itself, the inner one a lookup that found nothing.
  if (!resolved || !*resolved)
    co_return std::nullopt;
  co_return local_address_toward(**resolved);
}

asio::awaitable<Host> Host::of_this_machine(asio::any_io_executor blocking, std::string cloud) {
  Host host;
  // A name that is found but not valid in DNS leaves the field unset, the same as no name at all.
  if (auto name = system_hostname())
    host.hostname = reportable_hostname(*name);
  host.address = co_await address_toward(std::move(blocking), std::move(cloud));
  co_return host;
}

// The architecture is written every time, as "unknown" on a build that none of the branches match.
// The other keys are left out when unset, never written as null.
void Host::told(json::Value& object) const {
  if (hostname)
    object["hostname"] = *hostname;
  object["arch"] = arch;
  if (address)
    object["address"] = address->to_string();
}

} // namespace corvane::pair::host
