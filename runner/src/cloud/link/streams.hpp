#pragma once

// The agent streams: for every session with a running turn, a subscription to that session's
// "messages" channel under the account's agents channel, kept in step with the running
// sessions on the connection's own socket.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/link/downlink.hpp"
#include "cloud/link/link.hpp"
#include "home/home.hpp"
#include "json/json.hpp"

namespace corvane::cloud::link {

constexpr std::size_t streams_limit = 64;

// Hands an item of a session's stream on, with the session id.
using AgentMessage = std::function<void(const std::string& session, json::Value item)>;

class AgentStreams {
public:
  // Fails when the agents channel names no stream of an account epoch.
  [[nodiscard]] static std::expected<AgentStreams, LinkError> at(const Downlink& downlink,
                                                                 const home::Credential& record);

  // The frames that bring the streams in step with `sessions`: unsubscribes, then subscribes.
  [[nodiscard]] std::vector<std::string> reconcile(const std::vector<std::string>& sessions);
  // Handles a frame about one of the streams; anything else is left alone.
  void answered(const json::Value& frame, const AgentMessage& handler, const home::Home& home);

  [[nodiscard]] const std::string& agents() const noexcept { return downlink_.agents; }
  [[nodiscard]] const Downlink& downlink() const noexcept { return downlink_; }
  [[nodiscard]] const home::Credential& record() const noexcept { return record_; }
  [[nodiscard]] bool empty() const noexcept { return streams_.empty(); }
  // Each session's subscription id, none when it has no subscription.
  [[nodiscard]] const std::map<std::string, std::optional<std::string>>& streams() const noexcept {
    return streams_;
  }
  std::chrono::steady_clock::time_point checked;

private:
  AgentStreams(Downlink downlink, home::Credential record)
      : checked(std::chrono::steady_clock::now()), downlink_(std::move(downlink)),
        record_(std::move(record)) {}
  Downlink downlink_;
  home::Credential record_;
  std::map<std::string, std::optional<std::string>> streams_;
};

} // namespace corvane::cloud::link
