#include "daemon/cloud.hpp"

namespace corvane::daemon::cloud {

asio::awaitable<std::expected<json::Value, LinkError>>
Linked::request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) {
  co_return co_await link_->request(std::move(envelope), wait);
}

} // namespace corvane::daemon::cloud
