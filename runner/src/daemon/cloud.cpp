#include "daemon/cloud.hpp"

#include <fmt/format.h>

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon::cloud {

asio::awaitable<std::expected<std::string, std::string>> Unlinked::hand(engine::Engine, std::string,
                                                                        std::string) {
  co_return std::unexpected(fmt::format("{}: {}", unreachable, unlinked));
}

asio::awaitable<std::expected<json::Value, LinkError>> Unlinked::request(json::Value,
                                                                         std::chrono::seconds) {
  co_return std::unexpected(LinkError{LinkError::Kind::Failed, std::string(unlinked)});
}

} // namespace corvane::daemon::cloud
