#pragma once

// What hook answering asks of the cloud over the realtime link: the Inbox's requests. `Linked`
// sends them over the daemon's link. Hand sessions go through the session mirror.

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
  // The answer to one request envelope, waited for at most `wait`.
  [[nodiscard]] virtual asio::awaitable<std::expected<json::Value, LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) = 0;
};

class Linked final : public Cloud {
public:
  explicit Linked(corvane::cloud::link::Link& link) : link_(&link) {}
  asio::awaitable<std::expected<json::Value, LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) override;

private:
  corvane::cloud::link::Link* link_;
};

} // namespace corvane::daemon::cloud
