#pragma once

// What hook answering asks of the cloud: a hand session for an engine session the runner did
// not start, and requests over the realtime link (the Inbox asks). `Linked` sends the requests
// over the daemon's link; the hand session waits for the session mirror, so it answers as the
// cloud does when it cannot be reached.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/link/link.hpp"
#include "cloud/protocol.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::daemon::cloud {

namespace asio = boost::asio;

// A request over the link that got no answer: the link's own error.
using LinkError = corvane::cloud::link::LinkError;

class Cloud {
public:
  virtual ~Cloud() = default;
  // The public id the cloud makes for a hand session, or the error's text.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, std::string>>
  hand(engine::Engine engine, std::string native, std::string folder) = 0;
  // The answer to one request envelope, waited for at most `wait`.
  [[nodiscard]] virtual asio::awaitable<std::expected<json::Value, LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) = 0;
};

inline constexpr std::string_view unmirrored = "this runner holds no session mirror yet";
inline constexpr std::string_view unreachable = "the Corvane cloud is not reachable";

class Linked final : public Cloud {
public:
  explicit Linked(corvane::cloud::link::Link& link) : link_(&link) {}
  asio::awaitable<std::expected<std::string, std::string>> hand(engine::Engine, std::string,
                                                                std::string) override;
  asio::awaitable<std::expected<json::Value, LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) override;

private:
  corvane::cloud::link::Link* link_;
};

} // namespace corvane::daemon::cloud
