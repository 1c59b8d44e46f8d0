/*
 * Posts a hook call to an HTTPS endpoint and gives back the text of its answer. `posted` takes the
 * URL apart, looks the host up under a time limit and has the addresses vetted; only then does
 * `post_to` connect, send one request over TLS and read the reply up to the output cap. The vetted
 * addresses are handed on as endpoints, so the host is not looked up a second time. `Seams` holds
 * the lookup and the vetting, so a caller can replace both.
 */
#include "daemon/hooks/http.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/address.hpp"
#include "cloud/sockets.hpp"
#include "cloud/tls.hpp"
#include "daemon/hooks/commands.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace corvane::daemon::hooks::http {

using namespace asio::experimental::awaitable_operators;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The pinned post itself, on addresses already vetted.
asio::awaitable<std::expected<std::string, HookError>>
post_to(const std::vector<tcp::endpoint>& endpoints, std::string host, std::string host_header,
        std::string target, std::string payload) {
  auto context = corvane::cloud::tls::client_config();
  if (!context)
    co_return std::unexpected(HookError::tls(context.error().message()));
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::stream<beast::tcp_stream> stream(executor, *context);
  // The certificate is checked against the host; the connection goes to the vetted address.
  if (!corvane::cloud::tls::prepared(stream, host))
    co_return std::unexpected(HookError::unanswered("the TLS layer refused its name"));

  auto reached = co_await corvane::cloud::sockets::connected(
      beast::get_lowest_layer(stream).socket(), endpoints);
  if (!reached)
    co_return std::unexpected(HookError::unanswered(reached.error().message()));
  // `as_tuple` hands the error back as a value in place of a throw, so a failed handshake becomes
  // an `unanswered` error with its causes. The write and the reads below report their errors the
  // same way.
  auto [shake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                       asio::as_tuple(asio::use_awaitable));
  if (shake_error)
    co_return std::unexpected(HookError::unanswered(corvane::cloud::tls::causes(
        corvane::cloud::tls::handshake_failure(stream.native_handle(), shake_error))));

  namespace bhttp = beast::http;
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
  request.set(bhttp::field::host, host_header);
  request.set(bhttp::field::user_agent, "corvane/" CORVANE_VERSION);
  request.set(bhttp::field::content_type, "application/json");
  request.body() = std::move(payload);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  request.prepare_payload();
  auto [write_error, written] =
      co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return std::unexpected(HookError::unanswered(write_error.message()));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(commands::output_cap);
  auto [header_error, header_read] = co_await bhttp::async_read_header(
      stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A declared length past the cap already fails while the header is read, after the status.
  bool too_long = header_error == bhttp::error::body_limit && parser.is_header_done();
  if (header_error && !too_long)
    co_return std::unexpected(HookError::unanswered(header_error.message()));
  // The status is judged before the length, so a 500 with an oversized body is reported as status
  // 500 and not as too long.
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299)
    co_return std::unexpected(HookError::status(status));
  if (too_long)
    co_return std::unexpected(HookError::too_long(commands::output_cap));
  // Goes on with the same buffer and parser, as the buffer may already hold body bytes that came
  // in with the header. A chunked body declares no length up front, so the cap can stop it only
  // during this read.
  auto [body_error, body_read] =
      co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (body_error == bhttp::error::body_limit)
    co_return std::unexpected(HookError::too_long(commands::output_cap));
  if (body_error && body_error != asio::ssl::error::stream_truncated)
    co_return std::unexpected(HookError::broke_off(body_error.message()));
  std::string body = parser.release().body();
  if (!text::is_utf8(body))
    co_return std::unexpected(HookError::not_text());
  co_return body;
}

} // namespace

Seams Seams::system() {
  Seams seams;
  seams.resolve =
      [](std::string host,
         std::string port) -> asio::awaitable<std::expected<std::vector<Address>, HookError>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    // The resolver's words go back without the host; `posted` adds the name when it wraps them.
    if (error)
      co_return std::unexpected(HookError::resolver(error.message()));
    std::vector<Address> addresses;
    for (const auto& entry : results)
      addresses.push_back(entry.endpoint().address());
    co_return addresses;
  };
  seams.vet = [](const Address& address) { return corvane::cloud::address::is_public(address); };
  return seams;
}

asio::awaitable<std::expected<std::string, HookError>> posted(std::string_view url,
                                                              std::string payload,
                                                              std::chrono::milliseconds limit,
                                                              const Seams& seams) {
  auto parsed = text::url::parse(url);
  if (!parsed)
    co_return std::unexpected(HookError::address(parsed.error().message()));
  const auto& address = *parsed;
  if (address.scheme() != "https")
    co_return std::unexpected(HookError::not_https());
  std::string host = address.hostname();
  // A URL writes an IPv6 host in brackets, while the lookup and the certificate check get the bare
  // form: "[::1]" has 5 characters, and the 3 from index 1 give "::1". The Host header is taken
  // from `address.host()` instead.
  if (address.host_kind() == text::url::HostKind::Ipv6)
    host = host.substr(1, host.size() - 2);
  if (host.empty())
    co_return std::unexpected(HookError::no_host());
  const auto port_number = address.effective_port();
  if (!port_number)
    co_return std::unexpected(HookError::no_port());
  const std::string port = std::to_string(*port_number);

  auto executor = co_await asio::this_coro::executor;
  // The `||` operator ends with the side that finishes first and cancels the other. A failed
  // lookup returns an `expected` and does not throw, so it still lands at index 0; index 1 means
  // the timer ran out. The timer covers the lookup alone, not the connection or the post.
  asio::steady_timer timer(executor, limit);
  auto lookup =
      co_await (seams.resolve(host, port) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (lookup.index() == 1)
    co_return std::unexpected(HookError::late_lookup(host));
  auto& resolved = std::get<0>(lookup);
  if (!resolved)
    co_return std::unexpected(HookError::unresolved(host, resolved.error().message()));
  if (resolved->empty())
    co_return std::unexpected(HookError::no_address(host));
  std::vector<tcp::endpoint> endpoints;
  // One refused address refuses the whole host: a name that resolves to a public address and a
  // loopback one fails here under the system's vetting, before a connection is opened.
  for (const auto& found : *resolved) {
    if (!seams.vet(found))
      co_return std::unexpected(HookError::not_public(host));
    endpoints.emplace_back(found, *port_number);
  }
  // Path and query alone form the request target, so a fragment is not sent: path "/in" with query
  // "k=1" gives "/in?k=1".
  std::string target = address.pathname();
  if (address.query())
    target += "?" + *address.query();
  co_return co_await post_to(endpoints, host, address.host(), target, std::move(payload));
}

} // namespace corvane::daemon::hooks::http
