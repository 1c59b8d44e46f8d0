#include "daemon/cloud.hpp"

#include <fmt/format.h>

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon::cloud {

asio::awaitable<std::expected<std::string, std::string>> Linked::hand(engine::Engine, std::string,
                                                                      std::string) {
  co_return std::unexpected(fmt::format("{}: {}", unreachable, unmirrored));
}

asio::awaitable<std::expected<json::Value, LinkError>>
Linked::request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds wait) {
  co_return co_await link_->request(std::move(envelope), wait);
}

} // namespace corvane::daemon::cloud
