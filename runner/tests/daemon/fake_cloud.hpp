#pragma once

// A cloud the test scripts: the answer to each link request, with every request kept, and
// beside it an HTTP cloud whose session mirror makes the hand session the test names (or
// refuses it, or is slow to answer) and keeps every mirrored act.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/mirror/mirror.hpp"
#include "daemon/cloud.hpp"
#include "daemon/inbox.hpp"
#include "fake_mirror.hpp"

namespace corvane::daemon::fakes {

class FakeCloud final : public cloud::Cloud {
public:
  FakeCloud() {
    http.handle("POST", "/session-mirror/hand", [this](const corvane::fakes::Logged&) {
      std::lock_guard hold(hand_lock_);
      ++hands_;
      corvane::fakes::Scripted out =
          hand_made_ ? corvane::fakes::reply(200, nlohmann::json{{"sessionId", *hand_made_}}.dump())
                     : corvane::fakes::reply(hand_status_, R"({"error":"refused"})");
      out.delay = hand_delay_.value_or(std::chrono::milliseconds(0));
      return out;
    });
  }
  // The handlers reach the members below: the cloud stops before they go.
  ~FakeCloud() override { http.stop(); }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  // The id the next hand sessions get; none: each is refused with `status`.
  void make_hand(std::optional<std::string> id, unsigned status = 403) {
    std::lock_guard hold(hand_lock_);
    hand_made_ = std::move(id);
    hand_status_ = status;
  }
  // When set, the hand call waits this long before it answers.
  void delay_hand(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard hold(hand_lock_);
    hand_delay_ = delay;
  }
  [[nodiscard]] int hands() {
    std::lock_guard hold(hand_lock_);
    return hands_;
  }
  // The daemon's session mirror, posting here.
  [[nodiscard]] corvane::cloud::mirror::Seams mirror_seams() const {
    corvane::cloud::mirror::Seams seams;
    seams.cloud = [url = http.url()] { return corvane::cloud::Cloud::at(url); };
    return seams;
  }

  corvane::fakes::FakeCloud http{corvane::fakes::FakeCloud::Mode::Plain};
  corvane::fakes::FakeMirror mirrored{http};
  std::expected<json::Value, cloud::LinkError> answer =
      std::unexpected(cloud::LinkError(cloud::LinkError::Kind::Closed));
  // When true, an allow naming the ask and call just sent.
  bool approve = false;
  // When true, a link request throws as a broken client would.
  bool request_throws = false;
  // Each request's envelope as the link writes it, and its measure.
  std::vector<json::Value> requests;
  std::vector<std::uint64_t> sizes;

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

private:
  std::mutex hand_lock_;
  std::optional<std::string> hand_made_;
  unsigned hand_status_ = 403;
  std::optional<std::chrono::milliseconds> hand_delay_;
  int hands_ = 0;
};

} // namespace corvane::daemon::fakes
