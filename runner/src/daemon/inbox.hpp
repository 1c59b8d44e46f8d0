#pragma once

// Asking the account's person in the cloud Inbox whether a tool call may run: which calls the
// Inbox can show, the digest that names a call, the one ask sent over the link and the reading
// of its answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/protocol.hpp"
#include "daemon/cloud.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::daemon::inbox {

namespace asio = boost::asio;

// The largest ask one link frame carries, in bytes as the link measures it.
constexpr std::uint64_t frame_max = 196'608;
constexpr std::chrono::seconds ask_wait{7200};

struct Approved {};
struct Denied {
  std::optional<std::string> reason;
};
struct OtherCall {};
struct Unanswered {};
struct Unreachable {};
struct Unshowable {};
struct TooLarge {
  std::uint64_t bytes = 0;
  engine::ToolKind kind{};
};

struct InboxAnswer {
  std::variant<Approved, Denied, OtherCall, Unanswered, Unreachable, Unshowable, TooLarge> value;

  [[nodiscard]] static InboxAnswer of(const std::expected<json::Value, cloud::LinkError>& result,
                                      std::string_view ask_id, std::string_view digest);
  [[nodiscard]] std::string reason() const;
  [[nodiscard]] bool approved() const { return std::holds_alternative<Approved>(value); }
};

[[nodiscard]] bool showable(std::string_view tool, const json::Value& input);
[[nodiscard]] bool shown_within(const json::Value& value, int depth);
[[nodiscard]] std::string call_digest(std::string_view tool, const json::Value& input);
[[nodiscard]] std::string ask_line(std::string_view text);
[[nodiscard]] std::string denial_line(std::string_view text);
// The frame measure of an envelope as built: an ask's wait counts as none yet.
[[nodiscard]] std::uint64_t measured(const corvane::cloud::protocol::Envelope& envelope);

// Where the asks' log lines go.
using Log = std::function<void(const std::string&)>;

// One ask: shown or refused, sent, waited for and read.
[[nodiscard]] asio::awaitable<InboxAnswer> asked(cloud::Cloud& cloud, Log log, json::Value input,
                                                 std::string session, std::string tool,
                                                 std::string reason, engine::ToolKind kind,
                                                 engine::Engine engine);

} // namespace corvane::daemon::inbox
