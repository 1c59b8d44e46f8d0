#pragma once

// A cloud the test scripts: the hand session it makes (or its error, or no answer at all) and
// the answer to each link request, with every request kept.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cloud.hpp"
#include "daemon/inbox.hpp"

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::daemon::fakes {

class FakeCloud final : public cloud::Cloud {
public:
  std::expected<std::string, std::string> hand_made = std::unexpected(std::string("refused"));
  // When set, the hand call waits this long before it answers.
  std::optional<std::chrono::milliseconds> hand_delay;
  std::expected<json::Value, cloud::LinkError> answer =
      std::unexpected(cloud::LinkError(cloud::LinkError::Kind::Closed));
  // When true, an allow naming the ask and call just sent.
  bool approve = false;
  // When true, a link request throws as a broken client would.
  bool request_throws = false;
  int hands = 0;
  // Each request's envelope as the link writes it, and its measure.
  std::vector<json::Value> requests;
  std::vector<std::uint64_t> sizes;

  boost::asio::awaitable<std::expected<std::string, std::string>> hand(engine::Engine, std::string,
                                                                       std::string) override {
    ++hands;
    if (hand_delay) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, *hand_delay);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    co_return hand_made;
  }
  boost::asio::awaitable<std::expected<json::Value, cloud::LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds) override {
    sizes.push_back(inbox::measured(envelope));
    requests.push_back(corvane::cloud::protocol::value(envelope));
    if (request_throws)
      throw std::runtime_error("the link broke");
    if (approve) {
      const auto& ask = requests.back();
      co_return json::Value{
          {"decision", "allow"}, {"askId", ask["askId"]}, {"commandSha", ask["commandSha"]}};
    }
    co_return answer;
  }
};

} // namespace corvane::daemon::fakes

#pragma GCC diagnostic pop
