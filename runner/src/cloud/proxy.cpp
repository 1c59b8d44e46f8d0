#include "cloud/proxy.hpp"

#include <cstdlib>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "cloud/sockets.hpp"
#include "cloud/tls.hpp"

namespace corvane::cloud::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The first set value of a variable, upper case first; an empty value counts as unset.
std::optional<std::string> looked_up(const Environment& environment, std::string_view upper) {
  std::string lower_name;
  for (char c : upper)
    lower_name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const std::string& name : {std::string(upper), lower_name})
    if (auto value = environment(name); value && !trimmed(*value).empty())
      return trimmed(*value);
  return std::nullopt;
}

// Whether `address` lies in the block `entry` ("10.0.0.0/8", "fd00::/8").
bool in_block(std::string_view entry, const asio::ip::address& address) {
  auto slash = entry.find('/');
  boost::system::error_code bad;
  auto base = asio::ip::make_address(unbracketed(entry.substr(0, slash)), bad);
  if (bad || base.is_v4() != address.is_v4())
    return false;
  if (slash == std::string_view::npos)
    return base == address;
  int bits = 0;
  for (char c : entry.substr(slash + 1)) {
    if (c < '0' || c > '9')
      return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128)
      return false;
  }
  std::vector<unsigned char> a, b;
  if (address.is_v4()) {
    auto x = address.to_v4().to_bytes(), y = base.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = address.to_v6().to_bytes(), y = base.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits > static_cast<int>(a.size() * 8))
    return false;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask))
      return false;
  }
  return true;
}

std::string name_of(const Url& uri) {
  if (uri.hostname().empty())
    return "an unnamed proxy";
  return uri.scheme() + "://" + uri.host();
}

using Opened = std::expected<beast::tcp_stream, std::string>;

asio::awaitable<Opened> exchange(const Url& uri, std::optional<std::string> authorisation,
                                 std::string target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto port = uri.effective_port().value_or(80);
  auto [resolve_error, found] = co_await resolver.async_resolve(
      unbracketed(uri.hostname()), std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error)
    co_return std::unexpected(
        fmt::format("the proxy's name does not resolve: {}", resolve_error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found)
    endpoints.push_back(entry.endpoint());
  beast::tcp_stream stream(executor);
  auto reached = co_await sockets::connected(stream.socket(), endpoints);
  if (!reached)
    co_return std::unexpected(
        fmt::format("the proxy does not answer: {}", reached.error().message()));

  http::request<http::empty_body> request{http::verb::connect, target, 11};
  request.set(http::field::host, target);
  if (authorisation)
    request.set(http::field::proxy_authorization, *authorisation);
  auto [write_error, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return std::unexpected(write_error.message());
  // A tunnel's 200 has no body whatever its headers say: read the head alone.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error)
    co_return std::unexpected(read_error.message());
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299)
    co_return std::unexpected(fmt::format("the proxy answered HTTP {}", status));
  // Bytes past the head would belong to the tunnelled stream; a proxy sends none before TLS.
  if (buffer.size() != 0)
    co_return std::unexpected("the proxy sent bytes past its answer");
  co_return std::move(stream);
}

} // namespace

std::string ProxyError::message() const {
  switch (kind_) {
  case Kind::NamedWithHttps:
    return fmt::format("the proxy {} is named with https://: name it http:// in HTTPS_PROXY, the "
                       "tunnel through it is TLS end to end",
                       name_);
  case Kind::Unreadable:
    return fmt::format("the proxy {} is not an address the runner can read", name_);
  case Kind::TunnelRefused:
    return fmt::format("the proxy {} did not open a tunnel to {}: {}", name_, host_, causes_);
  case Kind::Silent:
    break;
  }
  return fmt::format("the proxy {} did not answer in time", name_);
}

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (const char* value = std::getenv(std::string(name).c_str()))
      return std::string(value);
    return std::nullopt;
  };
}

std::optional<Url> carrier(const Url& url) {
  if ((url.scheme() != "https" && url.scheme() != "wss") || url.hostname().empty())
    return std::nullopt;
  // The host is a parsed URL's, so the carrier's text is a URL too.
  auto carried = text::url::parse(
      fmt::format("https://{}:{}/", url.hostname(), url.port_number().value_or(443)));
  if (!carried)
    return std::nullopt;
  return std::move(*carried);
}

bool exempted(std::string_view no_proxy, std::string_view host) {
  std::string bare = unbracketed(host);
  boost::system::error_code not_address;
  auto address = asio::ip::make_address(bare, not_address);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = trimmed(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty())
      continue;
    if (entry == "*")
      return true;
    for (auto& c : entry)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!not_address) {
      if (in_block(entry, address))
        return true;
      continue;
    }
    // A domain exempts itself and every name below it; a leading dot changes nothing.
    std::string_view domain = entry;
    while (!domain.empty() && domain.front() == '.')
      domain.remove_prefix(1);
    if (domain.empty())
      continue;
    if (bare == domain || (bare.size() > domain.size() && bare.ends_with(domain) &&
                           bare[bare.size() - domain.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::expected<std::optional<Proxied>, ProxyError> through(const Url& url,
                                                          const Environment& environment) {
  auto carried = carrier(url);
  if (!carried)
    return std::nullopt;
  // The carrier is https: HTTP_PROXY never applies.
  auto named = looked_up(environment, "HTTPS_PROXY");
  if (!named)
    named = looked_up(environment, "ALL_PROXY");
  if (!named)
    return std::nullopt;
  if (auto no_proxy = looked_up(environment, "NO_PROXY");
      no_proxy && exempted(*no_proxy, carried->hostname()))
    return std::nullopt;
  auto uri = text::url::parse(*named);
  if (!uri)
    return std::unexpected(ProxyError(ProxyError::Kind::Unreadable, "an unnamed proxy"));
  std::string name = name_of(*uri);
  if (uri->scheme() == "https")
    return std::unexpected(ProxyError(ProxyError::Kind::NamedWithHttps, name));
  if (uri->scheme() != "http" || uri->hostname().empty())
    return std::unexpected(ProxyError(ProxyError::Kind::Unreadable, name));
  Proxied proxied{name, *uri, std::nullopt};
  if (!uri->username().empty())
    proxied.authorisation = "Basic " + base64(text::url::percent_decoded(uri->username()) + ":" +
                                              text::url::percent_decoded(uri->password()));
  return proxied;
}

asio::awaitable<std::expected<beast::tcp_stream, ProxyError>>
Proxied::tunnel(std::string host, std::uint16_t port) const {
  std::string target = fmt::format("{}:{}", host, port);
  asio::steady_timer limit(co_await asio::this_coro::executor, tunnel_limit);
  auto ended = co_await (exchange(uri, authorisation, target) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1)
    co_return std::unexpected(ProxyError(ProxyError::Kind::Silent, name));
  auto& opened = std::get<0>(ended);
  if (!opened)
    co_return std::unexpected(
        ProxyError(ProxyError::Kind::TunnelRefused, name, host, std::move(opened.error())));
  co_return std::move(*opened);
}

} // namespace corvane::cloud::proxy
