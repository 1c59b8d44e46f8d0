/*
 * Checks the cloud's address, builds a client for it and carries HTTP calls over pooled
 * connections. endpoint and with_tls turn an address into a shared Client; call and head then
 * build a request and hand it to sent, which takes an idle connection or has opened make one,
 * exchanges the messages and keeps the connection if it can serve again. Plain http is held to
 * loopback twice, by the address text and by the resolved endpoints. Failures travel as CloudError
 * values. Separate helpers read HTTP dates for clock skew and map channel segments to paths.
 */
#include "cloud/cloud.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/protocol.hpp"
#include "cloud/proxy.hpp"
#include "cloud/sockets.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"

namespace corvane::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// --- errors -----------------------------------------------------------------------------------

CloudError CloudError::not_url(std::string address, std::string why) {
  return CloudError(NotUrl{std::move(address), std::move(why)});
}
CloudError CloudError::wrong_scheme(std::string address) {
  return CloudError(WrongScheme{std::move(address)});
}
CloudError CloudError::plain_elsewhere(std::string address) {
  return CloudError(PlainElsewhere{std::move(address)});
}
CloudError CloudError::unreachable(std::string address) {
  return CloudError(Unreachable{std::move(address)});
}
CloudError CloudError::unresolved(std::string url, std::string why) {
  return CloudError(Unresolved{std::move(url), std::move(why)});
}
CloudError CloudError::tls(const tls::TlsError& error) {
  // Only the text of the TLS error is kept, so the CloudError does not depend on the lifetime of
  // `error`.
  return CloudError(Tls{error.message()});
}
CloudError CloudError::call_failed(tls::Causes causes) {
  return CloudError(CallFailed{std::move(causes)});
}
CloudError CloudError::too_large() {
  return CloudError(Kind::TooLarge);
}
CloudError CloudError::http_status(std::uint16_t status) {
  return CloudError(HttpStatus{status});
}

namespace {

// The sentence of each kind, from what it carries.
struct Sentence {
  std::string operator()(std::monostate) const {
    // TooLarge, the one kind that carries nothing.
    return fmt::format("the cloud reply is larger than {} bytes", reply_cap);
  }
  std::string operator()(const CloudError::NotUrl& e) const {
    return fmt::format("the cloud address {} is not a URL: {}", e.address, e.why);
  }
  std::string operator()(const CloudError::WrongScheme& e) const {
    return fmt::format("the cloud address {} is neither https:// nor http://", e.address);
  }
  std::string operator()(const CloudError::PlainElsewhere& e) const {
    return fmt::format("the cloud address {} is plain http to another machine: a remote cloud is "
                       "reached over https only",
                       e.address);
  }
  std::string operator()(const CloudError::Unreachable& e) const {
    return fmt::format("the cloud address {} names no machine this one can reach", e.address);
  }
  std::string operator()(const CloudError::Unresolved& e) const {
    return fmt::format("the cloud address {} does not resolve: {}", e.url, e.why);
  }
  std::string operator()(const CloudError::Tls& e) const {
    return fmt::format("the runner cannot set up TLS: {}", e.error);
  }
  std::string operator()(const CloudError::CallFailed& e) const {
    return fmt::format("the cloud call failed: {}", tls::causes(e.causes));
  }
  std::string operator()(const CloudError::HttpStatus& e) const {
    return fmt::format("the cloud answered HTTP {}", e.status);
  }
};

} // namespace

std::string CloudError::message() const {
  // std::visit needs an operator for each alternative of detail_, so a new kind without a sentence
  // in Sentence does not compile.
  return std::visit(Sentence{}, detail_);
}

tls::Causes CloudError::chain() const {
  // Only a failed call has causes of its own: they follow the general sentence in their given
  // order. Every other kind gives a chain of one entry, its message.
  const auto* failed = detail<CallFailed>();
  if (!failed)
    return {{message(), false}};
  tls::Causes chain{{"the cloud call failed", false}};
  chain.insert(chain.end(), failed->causes.begin(), failed->causes.end());
  return chain;
}

// --- addresses --------------------------------------------------------------------------------

namespace {

// "[::1]" becomes "::1", the form that make_address, the resolver and the TLS name need.
std::string unbracketed(std::string_view host) {
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  return std::string(host);
}

// The port to connect to: the URL's, else the default of a scheme the cloud speaks.
std::optional<std::uint16_t> port_of(const Url& url) noexcept {
  if (auto written = url.port_number())
    return written;
  // Any other scheme without a written port gives none, which host_and_port reports as
  // unreachable.
  const std::string& scheme = url.scheme();
  if (scheme == "https" || scheme == "wss" || scheme == "http" || scheme == "ws")
    return text::url::default_port(scheme);
  return std::nullopt;
}

bool loopback(const asio::ip::address& address) noexcept {
  if (address.is_v4())
    return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

} // namespace

Resolver system_resolver() {
  // The lookup is synchronous and holds its thread until the system answers, so it must not run on
  // a thread that serves coroutines. Each call has its own io_context, so concurrent lookups share
  // nothing.
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<tcp::endpoint>, std::string> {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    auto results = resolver.resolve(host, std::to_string(port), error);
    if (error)
      return std::unexpected(error.message());
    std::vector<tcp::endpoint> found;
    for (const auto& entry : results)
      found.push_back(entry.endpoint());
    return found;
  };
}

std::expected<Url, CloudError> endpoint(std::string_view address) {
  std::string_view bare = text::trimmed_white_space(address);
  // Slashes at the end are dropped before parsing, while the errors below quote the address as it
  // was given.
  while (!bare.empty() && bare.back() == '/')
    bare.remove_suffix(1);
  auto url = text::url::parse(bare);
  if (!url)
    return std::unexpected(CloudError::not_url(std::string(address), url.error().message()));
  if (url->scheme() == "https")
    return std::move(*url);
  if (url->scheme() == "http") {
    // This judges the text alone, without a lookup. with_tls later resolves the name and checks
    // the endpoints it really got.
    if (names_this_machine(*url))
      return std::move(*url);
    return std::unexpected(CloudError::plain_elsewhere(std::string(address)));
  }
  return std::unexpected(CloudError::wrong_scheme(std::string(address)));
}

// True for "localhost" in any case and for a literal loopback address. Another name is refused
// even if it would resolve to loopback, because nothing is looked up here.
bool names_this_machine(const Url& url) noexcept {
  std::string host = unbracketed(url.hostname());
  if (host.empty())
    return false;
  // "localhost" has nine characters, so a host of another length needs no folding.
  if (host.size() == 9) {
    std::string folded;
    for (char c : host)
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (folded == "localhost")
      return true;
  }
  boost::system::error_code not_address;
  auto address = asio::ip::make_address(host, not_address);
  if (not_address)
    return false;
  return loopback(address);
}

// The host comes back without brackets, ready for a resolver. A missing host and a missing port
// give the same error.
std::expected<std::pair<std::string, std::uint16_t>, CloudError> host_and_port(const Url& url) {
  std::string host = unbracketed(url.hostname());
  auto port = port_of(url);
  if (host.empty() || !port)
    return std::unexpected(CloudError::unreachable(url.href()));
  return std::pair{std::move(host), *port};
}

// The resolver is passed in, so the rules in admitted hold whatever source the endpoints come
// from.
std::expected<std::vector<tcp::endpoint>, CloudError> addresses(const Url& url,
                                                                const Resolver& resolver) {
  auto target = host_and_port(url);
  if (!target)
    return std::unexpected(std::move(target.error()));
  auto found = resolver(target->first, target->second);
  if (!found)
    return std::unexpected(CloudError::unresolved(url.href(), std::move(found.error())));
  return admitted(url, std::move(*found));
}

std::expected<std::vector<tcp::endpoint>, CloudError> admitted(const Url& url,
                                                               std::vector<tcp::endpoint> found) {
  if (found.empty())
    return std::unexpected(CloudError::unreachable(url.href()));
  if (url.scheme() == "http" || url.scheme() == "ws")
    for (const auto& address : found)
      if (!loopback(address.address()))
        return std::unexpected(CloudError::plain_elsewhere(url.href()));
  return found;
}

// Never fails: a blank body is null, JSON is its value, and anything else, such as an HTML error
// page, becomes a string with bad UTF-8 replaced. The caller still gets the status along with it.
json::Value body_of(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\n\r") == std::string_view::npos)
    return nullptr;
  if (auto value = protocol::parse(bytes))
    return std::move(*value);
  return text::lossy_utf8(bytes);
}

// --- RFC 2822 dates ---------------------------------------------------------------------------

namespace {

// A cursor over text it does not own, so the text must outlive it. It moves forward only, and each
// method stops at the end instead of reading past it.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}
  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
      ++at_;
  }
  bool done() const { return at_ == text_.size(); }
  // Moves on only when the character matches, so a caller may try an optional one, as with the ':'
  // before the seconds.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::string_view letters() {
    auto start = at_;
    while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_])))
      ++at_;
    return text_.substr(start, at_ - start);
  }
  // Digits, between `least` and `most` of them.
  std::optional<int> number(std::size_t least, std::size_t most) {
    // number(2, 2) on "123" reads 12 and leaves the "3" for the next step to refuse. Too few
    // digits give nullopt, but the digits read stay consumed. Callers ask for at most four, which
    // keeps the int from overflowing.
    auto start = at_;
    int value = 0;
    while (at_ < text_.size() && at_ - start < most && text_[at_] >= '0' && text_[at_] <= '9')
      value = value * 10 + (text_[at_++] - '0');
    if (at_ - start < least)
      return std::nullopt;
    return value;
  }
  // The '\0' at the end is neither a letter nor a sign, so callers need no separate test for the
  // end.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool same_word(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b for the full length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count at 1970-01-01. For that date y is 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// The order must stay as it is: day 0 was a Thursday, so a day count modulo 7 is the index of its
// weekday.
constexpr std::array<std::string_view, 7> weekdays = {"thu", "fri", "sat", "sun",
                                                      "mon", "tue", "wed"}; // from 1970-01-01

// The zone's offset east of UTC in minutes: numeric, or one of the obsolete names.
std::optional<int> zone_of(Reader& reader) {
  if (reader.peek() == '+' || reader.peek() == '-') {
    bool west = reader.peek() == '-';
    reader.take(reader.peek());
    auto hhmm = reader.number(4, 4);
    // "+0530" reads as 530, giving 5 * 60 + 30 = 330 minutes; "-0800" gives -480. "+0575" is
    // refused for its minutes.
    if (!hhmm || *hhmm % 100 > 59)
      return std::nullopt;
    int minutes = *hhmm / 100 * 60 + *hhmm % 100;
    return west ? -minutes : minutes;
  }
  auto name = reader.letters();
  struct Named {
    std::string_view name;
    int hours;
  };
  constexpr Named names[] = {{"ut", 0},   {"gmt", 0},  {"z", 0},    {"est", -5},
                             {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                             {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& zone : names)
    if (same_word(name, zone.name))
      return zone.hours * 60;
  // Other military zones are read as UTC, as the standard asks.
  if (name.size() == 1)
    return 0;
  // A missing zone ends here as well, since the name is then empty, and the date is refused rather
  // than taken as UTC.
  return std::nullopt;
}

// Reads an optional weekday, then day, month, year, time and zone in that order. "Thu, 01 Jan 1970
// 00:00:10 +0100" gives 10 - 3600 = -3590. Any part that does not fit makes the whole date
// nullopt.
std::optional<std::int64_t> unix_seconds_of(std::string_view text) {
  Reader reader(text);
  reader.blanks();
  std::optional<std::size_t> weekday;
  if (std::isalpha(static_cast<unsigned char>(reader.peek()))) {
    auto word = reader.letters();
    for (std::size_t i = 0; i < weekdays.size(); ++i)
      if (same_word(word, weekdays[i]))
        weekday = i;
    // A word that is no weekday is refused at once, and a weekday must be followed by a comma.
    if (!weekday)
      return std::nullopt;
    reader.blanks();
    if (!reader.take(','))
      return std::nullopt;
    reader.blanks();
  }
  auto day = reader.number(1, 2);
  reader.blanks();
  auto month_word = reader.letters();
  reader.blanks();
  // Short years are widened below: 49 becomes 2049, 99 becomes 1999 and 103 becomes 2003.
  auto year = reader.number(2, 4);
  if (!day || !year)
    return std::nullopt;
  std::optional<unsigned> month;
  for (unsigned i = 0; i < months.size(); ++i)
    if (same_word(month_word, months[i]))
      month = i + 1;
  if (!month)
    return std::nullopt;
  // Two- and three-digit years are the obsolete forms.
  if (*year < 50)
    *year += 2000;
  else if (*year < 1000)
    *year += 1900;
  reader.blanks();
  auto hour = reader.number(2, 2);
  if (!hour || !reader.take(':'))
    return std::nullopt;
  auto minute = reader.number(2, 2);
  // Seconds may be left out and then count as 0, but a ':' with fewer than two digits after it
  // sets nullopt and fails the check below.
  std::optional<int> second = 0;
  if (reader.take(':'))
    second = reader.number(2, 2);
  if (!minute || !second)
    return std::nullopt;
  reader.blanks();
  auto zone = zone_of(reader);
  reader.blanks();
  // Text after the zone, even a comment in parentheses, refuses the date.
  if (!zone || !reader.done())
    return std::nullopt;
  // February is given 29 days here and the leap test takes the last one away in ordinary years:
  // 2000 has it, 1900 does not. A second of 60 passes as a leap second.
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day < 1 || *day > month_days[*month - 1] || (*month == 2 && *day == 29 && !leap) ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, static_cast<unsigned>(*day));
  // The weekday must agree with the date. The extra + 7 is for days before 1970, where % gives a
  // negative result: day -1 becomes 6, a Wednesday.
  if (weekday && static_cast<std::size_t>(((days % 7) + 7) % 7) != *weekday)
    return std::nullopt;
  // A leap second counts as 59, so it does not run into the next minute. The zone is subtracted
  // because local time east of UTC is ahead of it.
  return days * 86'400 + *hour * 3'600 + *minute * 60 + std::min(*second, 59) - *zone * 60;
}

} // namespace

std::optional<std::int64_t> skew_of(std::string_view date,
                                    std::chrono::system_clock::time_point now) {
  // The result is positive when the date is ahead of `now` and negative when it is behind. An
  // unreadable date gives nullopt, which callers must keep apart from a skew of 0.
  auto seconds = unix_seconds_of(date);
  if (!seconds)
    return std::nullopt;
  auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
  // A date names a whole second: it is compared with the whole second `now` falls in, so that a
  // date 61 s ahead reads 61 whatever the fraction of the current second.
  return std::chrono::duration_cast<std::chrono::seconds>(
             instant - std::chrono::floor<std::chrono::seconds>(now))
      .count();
}

// --- channel paths ----------------------------------------------------------------------------

namespace channel {

// Counted after mapping, in the characters that go into the path, not in the bytes of the segment.
constexpr std::size_t segment_limit = 50;

// Appends each segment to base after mapping it to letters, digits and '-': "a b" under "/x" gives
// "/x/a-b". Different segments can map to the same text, as "a b" and "a-b" do. With no segments
// the result is base itself.
std::optional<std::string> under(std::string_view base, std::span<const std::string> segments) {
  std::string path(base);
  for (const auto& segment : segments) {
    std::string mapped;
    for (std::size_t at = 0; at < segment.size();) {
      auto scalar = text::decode_at(segment, at);
      at += scalar.length;
      // The test is on whole code points, not bytes, so "é" gives one '-' although it takes two
      // bytes. A code point above U+FFFF gives two, as many as its UTF-16 units.
      char32_t c = scalar.point;
      bool kept =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (kept)
        mapped += static_cast<char>(c);
      else
        mapped += c > 0xFFFF ? "--" : "-";
    }
    // One empty or overlong segment refuses the whole path. Nothing is cut short, which could make
    // two long segments look the same.
    if (mapped.empty() || mapped.size() > segment_limit)
      return std::nullopt;
    path += "/" + mapped;
  }
  return path;
}

} // namespace channel

// --- the client -------------------------------------------------------------------------------

namespace detail {

// One connection to the cloud, plain or TLS, with the bytes read past its last reply.
struct Connection {
  // The executor the socket was made for. reused hands the connection only to a caller on an equal
  // one.
  asio::any_io_executor executor;
  // Once opened returns, exactly one of plain and secure is set. For TLS the plain stream is moved
  // into the secure one.
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  // Needs one of the two streams to be set. Deadlines and socket options go through it, so callers
  // need not ask which kind they have.
  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
  // A connection the cloud closed while it lay idle, or that holds bytes nobody asked for, is
  // not used again.
  bool still_open() {
    int fd = lowest().socket().native_handle();
    char byte;
    // The peek neither takes bytes nor waits. A result of 0 means the other end closed and 1 means
    // unasked bytes are waiting; only "would block" shows a quiet, open connection. With TLS it
    // sees the raw record bytes.
    ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// with_tls fills this in once and calls then share it. The pool is what changes afterwards, which
// is why idle_lock guards idle alone.
struct Client {
  Url url;
  std::string base;      // the URL's text without trailing "/"
  std::string base_path; // the URL's path without trailing "/"
  std::string host;      // without brackets: SNI and the certificate's name
  std::string host_header;
  std::uint16_t port = 0;
  bool secure = false;
  mutable std::optional<ssl::context> tls; // streams take it by non-const reference
  std::vector<tcp::endpoint> pinned;       // plain http only
  std::optional<proxy::Proxied> proxied;

  std::mutex idle_lock;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> reused(const asio::any_io_executor& executor) {
    std::lock_guard hold(idle_lock);
    while (!idle.empty()) {
      // The connection leaves the list before it is tested, so two calls can never hold the same
      // one. The newest is tried first. One that fails the test, or belongs to another executor,
      // is destroyed and so closed, not put back.
      auto connection = std::move(idle.back());
      idle.pop_back();
      if (connection->executor == executor && connection->still_open())
        return connection;
    }
    return nullptr;
  }
  void keep(std::unique_ptr<Connection> connection) {
    std::lock_guard hold(idle_lock);
    // Beyond idle_limit the connection is destroyed on return, which closes it.
    if (idle.size() < idle_limit)
      idle.push_back(std::move(connection));
  }
};

} // namespace detail

namespace {

using detail::Client;
using detail::Connection;

tls::Causes cause(std::string text) {
  return {{std::move(text), false}};
}

std::string limit_text(std::chrono::seconds limit) {
  return fmt::format("{}s", limit.count());
}

// A fresh connection: TCP, through the proxy when one applies, then TLS. Its socket and its
// place in the pool belong to `executor`, the caller's; the races below run on a strand.
asio::awaitable<std::expected<std::unique_ptr<Connection>, CloudError>>
opened(const Client& client, Clock::time_point deadline, asio::any_io_executor executor) {
  auto connection = std::make_unique<Connection>();
  connection->executor = executor;
  // Tunnel, lookup and TCP connect must end by the earlier of the call's deadline and
  // connect_limit from now. The TLS handshake later has the call's deadline alone.
  auto connect_by = std::min(deadline, Clock::now() + connect_limit);

  if (client.proxied) {
    asio::steady_timer timer(executor, connect_by);
    // The first branch to finish wins and the other is cancelled; index 1 is the timer.
    auto tunnelled = co_await (client.proxied->tunnel(client.url.hostname(), client.port) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (tunnelled.index() == 1)
      co_return std::unexpected(CloudError::call_failed(
          cause(fmt::format("the connection was not made within {}", limit_text(connect_limit)))));
    auto& stream = std::get<0>(tunnelled);
    if (!stream)
      co_return std::unexpected(CloudError::call_failed(cause(stream.error().message())));
    connection->plain.emplace(std::move(*stream));
  } else {
    // For plain http these are the endpoints with_tls admitted, used without another lookup, so a
    // later change of the name's addresses cannot lead the call off this machine. For https the
    // list starts empty and the name is looked up for each new direct connection.
    std::vector<tcp::endpoint> endpoints = client.pinned;
    if (!client.secure && endpoints.empty())
      co_return std::unexpected(CloudError::call_failed(cause("the cloud has no address")));
    asio::steady_timer timer(executor, connect_by);
    if (client.secure) {
      tcp::resolver resolver(executor);
      // The || operator waits for the first success and takes an exception as failure. as_tuple
      // turns errors into values, so a failed lookup ends the race at once instead of waiting for
      // the timer.
      auto looked_up = co_await (resolver.async_resolve(client.host, std::to_string(client.port),
                                                        asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (looked_up.index() == 1)
        co_return std::unexpected(CloudError::call_failed(cause(
            fmt::format("the connection was not made within {}", limit_text(connect_limit)))));
      auto [error, results] = std::get<0>(looked_up);
      if (error)
        co_return std::unexpected(CloudError::call_failed(
            {{fmt::format("{} does not resolve", client.host), false}, {error.message(), false}}));
      for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    }
    // The socket gets the caller's executor, not the strand this coroutine runs on, because the
    // connection outlives the strand.
    connection->plain.emplace(executor);
    // The timer is the one that ran during the lookup, so both steps together stay within one
    // limit.
    auto reached = co_await (sockets::connected(connection->plain->socket(), endpoints) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (reached.index() == 1)
      co_return std::unexpected(CloudError::call_failed(
          cause(fmt::format("the connection was not made within {}", limit_text(connect_limit)))));
    auto& to = std::get<0>(reached);
    if (!to)
      co_return std::unexpected(CloudError::call_failed(
          {{"the cloud did not take the connection", false}, {to.error().message(), false}}));
  }
  (void)connection->plain->socket().set_option(tcp::no_delay(true));
  if (!client.secure)
    co_return connection;

  // The TLS stream takes over the TCP stream, whether direct or tunnelled, so through a proxy the
  // handshake is still with the cloud itself. The emptied plain stream is then dropped, which
  // keeps just one of the two set.
  connection->secure.emplace(std::move(*connection->plain), *client.tls);
  connection->plain.reset();
  // This must come before the handshake, whose first message carries the server name.
  if (!tls::prepared(*connection->secure, client.host))
    co_return std::unexpected(
        CloudError::call_failed(cause("the TLS layer refused the cloud's name")));
  // The stream's own timer limits the handshake, so no race with a separate timer is needed here.
  connection->lowest().expires_at(deadline);
  auto [shaken] = co_await connection->secure->async_handshake(ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
  if (shaken) {
    // The details are read from the TLS handle while the stream still exists, then the general
    // sentence is put in front of them.
    auto chain = tls::handshake_failure(connection->secure->native_handle(), shaken);
    chain.insert(chain.begin(), {"the TLS handshake failed", false});
    co_return std::unexpected(CloudError::call_failed(std::move(chain)));
  }
  co_return connection;
}

// Refuses control characters, above all CR and LF, which would end a header line and start
// another. Tab is refused too, while space and bytes from 0x80 up pass, so call tests the path for
// spaces itself.
bool travels_in_header(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// One body serves the plain and the TLS stream. `sent` turns true only after the whole request is
// written, which lets the caller tell a failed write from a failed read.
template <class Stream, class Request, class Parser>
asio::awaitable<boost::system::error_code> exchanged(Stream& stream, beast::flat_buffer& buffer,
                                                     Request& request, Parser& parser, bool& sent) {
  auto [write_error, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return write_error;
  sent = true;
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return read_error;
}

// One request on a pooled or fresh connection; the parser holds the reply.
template <class Parser>
asio::awaitable<std::expected<void, CloudError>>
sent(std::shared_ptr<Client> client, http::request<http::string_body>& request, Parser& parser) {
  // One deadline covers opening, writing and reading, so a slow connect leaves less time for the
  // reply.
  auto deadline = Clock::now() + call_limit;
  auto executor = co_await asio::this_coro::executor;
  // A failure on a reused connection is returned like any other. Nothing here sends the request
  // again, so a POST is not repeated behind the caller's back.
  auto connection = client->reused(executor);
  if (!connection) {
    // The awaitable operators are not safe across threads: with both branches free to run on
    // the daemon's threads at once, the winner's cancellation of the loser raced the loser's
    // own start, which crashed the daemon or left the loser's timer to run out. A strand of the
    // caller's executor runs them one at a time.
    auto fresh = co_await asio::co_spawn(asio::make_strand(executor),
                                         opened(*client, deadline, executor), asio::use_awaitable);
    if (!fresh)
      co_return std::unexpected(std::move(fresh.error()));
    connection = std::move(*fresh);
  }
  // Set for both kinds of connection: a pooled one carries no deadline, and a fresh plain one has
  // not been given any yet.
  connection->lowest().expires_at(deadline);
  bool was_sent = false;
  boost::system::error_code error;
  if (connection->secure)
    error = co_await exchanged(*connection->secure, connection->buffer, request, parser, was_sent);
  else
    error = co_await exchanged(*connection->plain, connection->buffer, request, parser, was_sent);
  // From here on each error return destroys the connection, since unread parts of a reply may
  // still be on the way.
  if (error == http::error::body_limit)
    co_return std::unexpected(CloudError::too_large());
  if (error == beast::error::timeout)
    co_return std::unexpected(CloudError::call_failed(
        cause(fmt::format("the cloud did not answer within {}", limit_text(call_limit)))));
  if (error) {
    // The wording follows how far the exchange got: not fully written, written with no complete
    // reply header, or header read and body cut off.
    std::string what = !was_sent                 ? "the request could not be sent"
                       : parser.is_header_done() ? "the reply broke off"
                                                 : "the cloud did not answer";
    co_return std::unexpected(CloudError::call_failed({{what, false}, {error.message(), false}}));
  }
  // Lifts this call's deadline before the connection goes idle.
  connection->lowest().expires_never();
  // The cloud must agree to keep the connection, the reply must not be one that ends by closing
  // it, and no bytes may be left over, as they would be read as the start of the next reply.
  if (parser.get().keep_alive() && !parser.get().need_eof() && connection->buffer.size() == 0)
    client->keep(std::move(connection));
  co_return std::expected<void, CloudError>{};
}

http::request<http::string_body> request_for(const Client& client, http::verb verb,
                                             std::string target) {
  // 11 is Beast's number for HTTP/1.1, where Host is required and connections stay open by
  // default.
  http::request<http::string_body> request{verb, std::move(target), 11};
  request.set(http::field::host, client.host_header);
  request.set(http::field::user_agent, user_agent);
  request.set(http::field::accept, "application/json");
  return request;
}

} // namespace

std::expected<Cloud, CloudError> Cloud::at(std::string_view address, const Resolver& resolver) {
  // The address is checked before the TLS files are read.
  if (auto checked = endpoint(address); !checked)
    return std::unexpected(std::move(checked.error()));
  // Loading the TLS settings can fail by itself and is reported as a TLS error, not as a fault of
  // the address.
  auto config = tls::client_config();
  if (!config)
    return std::unexpected(CloudError::tls(config.error()));
  return with_tls(address, std::move(*config), resolver);
}

std::expected<Cloud, CloudError> Cloud::with_tls(std::string_view address, ssl::context tls,
                                                 const Resolver& resolver) {
  // Checked again because this function can be called without at, with a ready context.
  auto url = endpoint(address);
  if (!url)
    return std::unexpected(std::move(url.error()));
  auto target = host_and_port(*url);
  if (!target)
    return std::unexpected(std::move(target.error()));
  auto client = std::make_shared<Client>();
  client->url = *url;
  client->base = url->href();
  while (!client->base.empty() && client->base.back() == '/')
    client->base.pop_back();
  // The fragment stays here: it never travels in a request.
  client->base_path = url->pathname() + url->search();
  // Call paths bring their own leading slash: base_path "/api" and path "/runs" give "/api/runs".
  // A bare "/" shrinks to nothing, so the slash is not doubled.
  while (!client->base_path.empty() && client->base_path.back() == '/')
    client->base_path.pop_back();
  client->host = target->first;
  client->port = target->second;
  client->host_header = url->host();
  client->secure = url->scheme() == "https";
  if (client->secure) {
    client->tls.emplace(std::move(tls));
    // The proxy is settled once, here, and holds for the life of the client. The resolver is not
    // used on this branch, as opened does its own lookups.
    auto proxied = proxy::through(*url);
    if (!proxied)
      return std::unexpected(CloudError::call_failed(cause(proxied.error().message())));
    client->proxied = std::move(*proxied);
  } else {
    // Plain http reaches this machine only, and never through a proxy: a proxy would see the
    // bearer in the clear.
    auto found = addresses(*url, resolver);
    if (!found)
      return std::unexpected(std::move(found.error()));
    // Kept for the life of the client; opened connects to these and nothing else when the scheme
    // is http.
    client->pinned = std::move(*found);
  }
  return Cloud(std::move(client));
}

const std::string& Cloud::base() const noexcept {
  // The reference points into the shared Client and is valid only as long as that lives.
  return client_->base;
}

asio::awaitable<std::expected<Reply, CloudError>>
Cloud::call(Method method, std::string path, std::optional<std::string> credential,
            std::optional<json::Value> body) const {
  // The coroutine holds its own share of the Client, so the call can finish even if the Cloud
  // object goes away after it has started.
  auto client = client_;
  // A space would split the request line in the wrong place, and a control character could end it.
  // The path is not escaped here, so the caller must pass it already escaped.
  if (!travels_in_header(path) || path.find(' ') != std::string::npos)
    co_return std::unexpected(
        CloudError::call_failed(cause("the path cannot travel in a request")));
  http::verb verb = method == Method::Get    ? http::verb::get
                    : method == Method::Post ? http::verb::post
                                             : http::verb::put;
  auto request = request_for(*client, verb, client->base_path + path);
  if (credential) {
    // Refused before anything is sent, and the message leaves the credential out.
    if (!travels_in_header(*credential))
      co_return std::unexpected(
          CloudError::call_failed(cause("the machine credential cannot travel in a header")));
    request.set(http::field::authorization, "Bearer " + *credential);
  }
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = json::compact(*body);
  }
  // Runs after the body is set, because it derives Content-Length from it. A POST or PUT without a
  // body then states a length of 0, while a plain GET carries no length.
  if (body || method != Method::Get)
    request.prepare_payload();
  http::response_parser<http::string_body> parser;
  // Set before reading starts, so an oversized reply stops with body_limit, which sent turns into
  // too_large, instead of filling memory.
  parser.body_limit(reply_cap);
  auto done = co_await sent(client, request, parser);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  auto reply = parser.release();
  // Any status counts as an answer, 404 and 500 included. An error from call means there was no
  // usable reply, so callers must look at the status themselves.
  co_return Reply{static_cast<std::uint16_t>(reply.result_int()), body_of(reply.body())};
}

asio::awaitable<std::expected<Head, CloudError>> Cloud::head() const {
  auto client = client_;
  auto request = request_for(*client, http::verb::head, client->base_path + "/");
  // A HEAD reply has no body whatever length it names.
  http::response_parser<http::string_body> parser;
  // Without this the parser would wait for as many bytes as Content-Length names, and the call
  // would run into its deadline.
  parser.skip(true);
  auto done = co_await sent(client, request, parser);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  const auto& reply = parser.get();
  Head head{static_cast<std::uint16_t>(reply.result_int()), std::nullopt};
  // A reply without a Date leaves date empty, and that is no error. The text is passed on unread;
  // skew_of can parse it.
  if (auto it = reply.find(http::field::date); it != reply.end())
    head.date = std::string(it->value());
  co_return head;
}

asio::awaitable<std::expected<Cloud, CloudError>> built(asio::any_io_executor blocking,
                                                        std::string address) {
  // Named first: GCC 12 destroys a temporary closure inside co_await twice.
  auto job = [address = std::move(address)] { return Cloud::at(address); };
  // Cloud::at reads the TLS files and may look a name up, both of which block, so it runs on the
  // `blocking` executor while this coroutine waits.
  auto made = co_await process::on_pool(std::move(blocking), std::move(job));
  // This is a failure of the job itself. What Cloud::at returned, client or error, is passed on
  // unchanged below.
  if (!made)
    co_return std::unexpected(CloudError::call_failed(cause(made.error().message())));
  co_return std::move(*made);
}

} // namespace corvane::cloud
