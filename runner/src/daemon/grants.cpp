// The grant socket's requests. The owner's stop is carried here; the others belong to the trust
// and policy keepers, which this build does not carry yet, and are refused saying so.

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/daemon.hpp"

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon {

namespace protocol = local::protocol;

asio::awaitable<void> Daemon::answer_grant(local::Connection connection) {
  auto request = co_await connection.request<protocol::GrantRequest>();
  protocol::GrantAnswer answer;
  bool stopping = false;
  if (!request) {
    answer.outcome = protocol::GrantAnswer::Refused{request.error().message()};
  } else if (std::holds_alternative<protocol::GrantRequest::Stop>(request->op)) {
    answer.outcome = protocol::GrantAnswer::Stopping{};
    stopping = true;
  } else {
    auto word =
        std::visit([](const auto& op) { return std::decay_t<decltype(op)>::word; }, request->op);
    answer.outcome = protocol::GrantAnswer::Refused{
        fmt::format("this Corvane runner does not answer \"{}\" on the grant socket yet", word)};
  }
  auto written = co_await connection.answer(std::move(answer));
  if (!written)
    home_.log(fmt::format("a local request failed: {}", written.error().message()));
  if (stopping) {
    stop();
    signal_stop();
  }
}

} // namespace corvane::daemon
