/*
 * Reads the cloud's channel answer and turns it into what a connection needs: a checked socket
 * address, the handshake's authorisation, the text of the frames, and a rotation deadline.
 * `from_json` produces the `Downlink` that `socket_address`, `subprotocols` and `subscribe` take.
 * `socket_address` ties `host` to the realtime address for a remote cloud, and the other two then
 * send that `host` beside the credential. The functions keep no state between calls, and those
 * that can fail return the failure as a value.
 */
#include "cloud/link/downlink.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "redact/redactor.hpp"
#include "text/try.hpp"

namespace corvane::cloud::link {

namespace {

// The order is part of the format: when the answer comes as an array, each element gets its name
// from its position here.
constexpr std::array<std::string_view, 5> downlink_members = {"channel", "agents", "realtimeUrl",
                                                              "host", "imageOrigin"};

// Dots are refused, which matters because `aws_host` passes everything after the service label:
// "eu-west-1" passes, "eu.west" does not.
bool region_label(std::string_view text) noexcept {
  if (text.empty())
    return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// The API id and region of "<id>.<service>.<region>.amazonaws.com".
std::optional<std::pair<std::string, std::string>> aws_host(std::string_view host,
                                                            std::string_view service) {
  constexpr std::string_view domain = ".amazonaws.com";
  if (!host.ends_with(domain))
    return std::nullopt;
  // With the domain gone, "abc1.appsync-realtime-api.eu-west-1" splits at its first two dots into
  // the id "abc1", the service and the region "eu-west-1".
  host.remove_suffix(domain.size());
  auto first = host.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  std::string_view id = host.substr(0, first);
  std::string_view rest = host.substr(first + 1);
  auto second = rest.find('.');
  if (second == std::string_view::npos || rest.substr(0, second) != service)
    return std::nullopt;
  std::string_view region = rest.substr(second + 1);
  if (!paired_appsync(id) || !region_label(region))
    return std::nullopt;
  return std::pair{std::string(id), std::string(region)};
}

} // namespace

json::Result<Downlink> Downlink::from_json(const json::Value& v) {
  // An array of four elements leaves out the optional `imageOrigin`. The array is rebuilt as an
  // object and read again, so both forms pass the same field checks; the second call gets an
  // object and cannot recurse further.
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > downlink_members.size())
      return std::unexpected(json::JsonError::length(v.size(), "struct Downlink with 5 elements"));
    json::Value object = json::Value::object();
    for (std::size_t i = 0; i < v.size(); ++i)
      object[std::string(downlink_members[i])] = v[i];
    return from_json(object);
  }
  CORVANE_TRY(fields, json::Fields::of(v, "struct Downlink"));
  CORVANE_TRY(channel, fields.required<std::string>("channel"));
  CORVANE_TRY(agents, fields.required<std::string>("agents"));
  CORVANE_TRY(realtime_url, fields.required<std::string>("realtimeUrl"));
  CORVANE_TRY(host, fields.required<std::string>("host"));
  CORVANE_TRY(image_origin, fields.optional<std::string>("imageOrigin"));
  return Downlink{std::move(channel), std::move(agents), std::move(realtime_url), std::move(host),
                  std::move(image_origin)};
}

bool paired_appsync(std::string_view text) noexcept {
  if (text.empty())
    return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

std::expected<text::url::Url, LinkError> socket_address(std::string_view cloud,
                                                        const Downlink& downlink) {
  const std::string& address = downlink.realtime_url;
  auto unreadable = [&] {
    return std::unexpected(LinkError(LinkError::UnreadableChannel{address}));
  };
  // The scheme is taken off by hand, since the address is judged under its web scheme first and
  // needs its own back afterwards.
  auto split = address.find("://");
  if (split == std::string::npos)
    return unreadable();
  const std::string scheme = address.substr(0, split);
  if (scheme != "ws" && scheme != "wss")
    return unreadable();
  // The cloud address rules judge the socket as the web address it upgrades from.
  const std::string as_web = (scheme == "ws" ? "http" : "https") + address.substr(split);
  if (auto judged = endpoint(as_web); !judged)
    return std::unexpected(LinkError::of(std::move(judged.error())));
  auto url = text::url::parse(as_web);
  // The parsed URL gets its "ws" or "wss" back here, so the caller receives a socket address and
  // not the web form used for judging.
  if (!url || !url->set_protocol(scheme))
    return unreadable();
  auto home = endpoint(cloud);
  if (!home)
    return std::unexpected(LinkError::of(std::move(home.error())));
  // When the credential's cloud is this machine, the AppSync shape below is not required; the
  // address has still passed the `endpoint` rules above.
  if (names_this_machine(*home))
    return std::move(*url);

  auto foreign = [&] {
    return std::unexpected(
        LinkError(LinkError::ForeignAddress{fmt::format("{} for {}", address, downlink.host)}));
  };
  // A missing port counts as 443, so an address with ":443" and one without a port both pass,
  // while ":8443" is foreign.
  if (url->scheme() != "wss" || url->port_number().value_or(443) != 443 ||
      !url->username().empty() || !url->password().empty())
    return foreign();
  if (url->pathname() != realtime_path || url->query() || url->fragment())
    return foreign();
  if (url->host_kind() != text::url::HostKind::Domain)
    return foreign();
  auto realtime = aws_host(url->hostname(), "appsync-realtime-api");
  if (!realtime)
    return foreign();
  // The realtime host and the `host` that goes into the authorisation must name the same API and
  // region: "abc1.appsync-realtime-api.eu-west-1.amazonaws.com" needs
  // "abc1.appsync-api.eu-west-1.amazonaws.com".
  if (downlink.host !=
      fmt::format("{}.appsync-api.{}.amazonaws.com", realtime->first, realtime->second))
    return foreign();
  return std::move(*url);
}

std::expected<std::string, LinkError> subprotocols(const Downlink& downlink,
                                                   const home::Credential& record) {
  json::Ordered authorisation;
  authorisation["Authorization"] = record.credential;
  authorisation["host"] = downlink.host;
  // A subprotocol token cannot hold the quotes and braces of JSON, so the authorisation travels as
  // URL-safe base64.
  std::string value = fmt::format(
      "header-{}, {}", redact::url_safe_base64(json::compact(authorisation)), event_protocol);
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
      return std::unexpected(LinkError(LinkError::Kind::CredentialUnfit));
  }
  return value;
}

// The authorisation is repeated here as plain JSON, because a subscription carries its own beside
// the handshake's. The `id` must be kept: `unsubscribe_from` names the subscription by it alone.
std::string subscribe(const Downlink& downlink, std::string_view channel,
                      const home::Credential& record, std::string_view id) {
  json::Value frame = {
      {"authorization", {{"Authorization", record.credential}, {"host", downlink.host}}},
      {"channel", fmt::format("/{}", channel)},
      {"id", std::string(id)},
      {"type", "subscribe"}};
  return json::compact(frame);
}

std::string unsubscribe_from(std::string_view id) {
  return json::compact(json::Value{{"id", std::string(id)}, {"type", "unsubscribe"}});
}

std::string errors_of(const json::Value& frame) {
  if (frame.is_object())
    if (auto errors = frame.find("errors"); errors != frame.end())
      return json::compact(*errors);
  return "no reason given";
}

// None covers text that is not JSON, not an object, or of another type, so an unrelated message
// does not end the wait.
std::optional<std::expected<std::chrono::milliseconds, LinkError>>
acknowledgement_of(std::string_view text) {
  auto frame = json::parse(text, json::Repeats::LastWins);
  if (!frame || !frame->is_object())
    return std::nullopt;
  auto type = frame->find("type");
  if (type == frame->end() || !type->is_string())
    return std::nullopt;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "error" || word == "connection_error")
    return std::unexpected(LinkError(LinkError::ChannelRefused{errors_of(*frame)}));
  if (word != "connection_ack")
    return std::nullopt;
  // The cap is both the default and the ceiling: 300000 is taken as it is, while 900000, a
  // negative number, a fraction or a missing member leaves 600000.
  auto window = window_cap;
  if (auto ms = frame->find("connectionTimeoutMs"); ms != frame->end()) {
    if (ms->is_number_unsigned() && ms->get<std::uint64_t>() < std::uint64_t(window_cap.count()))
      window = std::chrono::milliseconds(ms->get<std::uint64_t>());
    else if (ms->is_number_integer() && ms->get<std::int64_t>() >= 0 &&
             ms->get<std::int64_t>() < window_cap.count())
      window = std::chrono::milliseconds(ms->get<std::int64_t>());
  }
  return window;
}

std::optional<std::uint64_t> epoch_of(std::string_view text) noexcept {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes; a 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::chrono::steady_clock::time_point, LinkError>
rotation_due(std::string_view channel, const LinkTiming& timing,
             std::optional<std::chrono::system_clock::time_point> not_before,
             std::chrono::system_clock::time_point now,
             std::chrono::steady_clock::time_point instant) {
  using namespace std::chrono;
  // A channel without a slash is read whole as the epoch.
  auto last = channel.rfind('/');
  auto epoch = epoch_of(last == std::string_view::npos ? channel : channel.substr(last + 1));
  if (!epoch)
    return std::unexpected(LinkError(
        LinkError::UnreadableChannel{fmt::format("{} names no credential epoch", channel)}));
  // In milliseconds since 1970, saturating: a due time past the range is never due.
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  auto ms_of = [](system_clock::time_point t) -> std::uint64_t {
    auto count = duration_cast<milliseconds>(t.time_since_epoch()).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
  };
  // A negative duration becomes zero before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const auto after =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, timing.rotation_after.count()));
  std::uint64_t due = *epoch > top - after ? top : *epoch + after;
  // `not_before` can only move the rotation later, never earlier.
  if (not_before)
    due = std::max(due, ms_of(*not_before));
  const std::uint64_t at = ms_of(now);
  if (due <= at)
    return instant;
  // The distance is measured on the wall clock and then laid onto the steady clock, so a later
  // change of the system time does not move the deadline. With `due` at 90000 and `at` at 60000,
  // the result is `instant` plus 30 seconds.
  const std::uint64_t ahead = due - at;
  // What the steady clock can still hold after `instant`. Checking against it keeps the addition
  // below from overflowing, and the cast to a signed count within range.
  const auto room = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::time_point::max() - instant).count());
  if (ahead >= room)
    return steady_clock::time_point::max();
  return instant + milliseconds(static_cast<std::int64_t>(ahead));
}

} // namespace corvane::cloud::link
