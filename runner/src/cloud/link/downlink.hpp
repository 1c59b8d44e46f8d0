#pragma once

// The realtime endpoint as the runner speaks it (AWS AppSync Events over a WebSocket): the
// channel the cloud names, the checks its realtime address must pass, the authorisation the
// handshake carries, the frames the runner writes and how it reads the cloud's, and the
// credential's age the channel tells.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/link/link.hpp"
#include "home/home.hpp"
#include "text/url.hpp"
#include "json/json.hpp"

namespace corvane::cloud::link {

// The five durations every connection is handed, and the two limits of its set-up.
struct LinkTiming {
  std::chrono::milliseconds retry_first{1'000};
  std::chrono::milliseconds retry_cap{30'000};
  std::chrono::milliseconds period{60'000};
  std::chrono::milliseconds rotation_after{86'400'000};
  std::chrono::milliseconds rotation_wait{3'600'000};
  // The connect and acknowledgement limits; tests shorten them.
  std::chrono::milliseconds set_up_limit{10'000};
};

// The longest keep-alive window, whatever the cloud asks.
constexpr std::chrono::milliseconds window_cap{600'000};
// WebSocket messages and frames are read up to this size.
constexpr std::size_t message_limit = 16'777'216;
constexpr std::size_t socket_buffer = 131'072;
inline constexpr std::string_view realtime_path = "/event/realtime";
inline constexpr std::string_view event_protocol = "aws-appsync-event-ws";

// The cloud's answer to GET "/machine/channel".
struct Downlink {
  std::string channel;
  std::string agents;
  std::string realtime_url;
  std::string host;
  std::optional<std::string> image_origin;

  [[nodiscard]] static json::Result<Downlink> from_json(const json::Value& v);
  friend bool operator==(const Downlink&, const Downlink&) = default;
};

// A non-empty run of lower-case ASCII letters and digits: the form of an AppSync API id.
[[nodiscard]] bool paired_appsync(std::string_view text) noexcept;

// The realtime address, checked against the cloud address `cloud` of the credential in use.
[[nodiscard]] std::expected<text::url::Url, LinkError> socket_address(std::string_view cloud,
                                                                      const Downlink& downlink);

// The value of "Sec-WebSocket-Protocol": the authorisation as a header- token, then the
// protocol's name.
[[nodiscard]] std::expected<std::string, LinkError> subprotocols(const Downlink& downlink,
                                                                 const home::Credential& record);

inline constexpr std::string_view connection_init = R"({"type":"connection_init"})";
// The subscribe frame for the channel path (without its leading "/").
[[nodiscard]] std::string subscribe(const Downlink& downlink, std::string_view channel,
                                    const home::Credential& record, std::string_view id);
[[nodiscard]] std::string unsubscribe_from(std::string_view id);

// The frame's "errors" as compact JSON, or "no reason given".
[[nodiscard]] std::string errors_of(const json::Value& frame);

// What one message read while waiting for the acknowledgement says: none to read on, else the
// keep-alive window or the refusal.
[[nodiscard]] std::optional<std::expected<std::chrono::milliseconds, LinkError>>
acknowledgement_of(std::string_view text);

// The instant the connection's credential must be rotated, read from the channel's last
// segment (the credential's epoch in milliseconds since 1970). A deadline past the clock's
// range is never due.
[[nodiscard]] std::expected<std::chrono::steady_clock::time_point, LinkError>
rotation_due(std::string_view channel, const LinkTiming& timing,
             std::optional<std::chrono::system_clock::time_point> not_before,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
             std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now());

// An unsigned decimal number of at most 64 bits with an optional leading "+".
[[nodiscard]] std::optional<std::uint64_t> epoch_of(std::string_view text) noexcept;

} // namespace corvane::cloud::link
