#pragma once

// What hook answering asks of the cloud: a hand session for an engine session the runner did
// not start, and requests over the realtime link (the Inbox asks). `Unlinked` answers as the
// cloud does when it cannot be reached, which is all this runner can do until its cloud client
// and link are built.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.hpp"
#include "json/json.hpp"

namespace corvane::daemon::cloud {

namespace asio = boost::asio;

// A request over the link that got no answer.
struct LinkError {
  enum class Kind { TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  [[nodiscard]] static LinkError timed_out() {
    return {Kind::TimedOut, "the cloud did not answer in time"};
  }
};

class Cloud {
public:
  virtual ~Cloud() = default;
  // The public id the cloud makes for a hand session, or the error's text.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, std::string>>
  hand(engine::Engine engine, std::string native, std::string folder) = 0;
  // The answer frame to one request envelope, waited for at most `wait`.
  [[nodiscard]] virtual asio::awaitable<std::expected<json::Value, LinkError>>
  request(json::Value envelope, std::chrono::seconds wait) = 0;
};

inline constexpr std::string_view unlinked = "this runner holds no link to the cloud yet";
inline constexpr std::string_view unreachable = "the Corvane cloud is not reachable";

class Unlinked final : public Cloud {
public:
  asio::awaitable<std::expected<std::string, std::string>> hand(engine::Engine, std::string,
                                                                std::string) override;
  asio::awaitable<std::expected<json::Value, LinkError>> request(json::Value,
                                                                 std::chrono::seconds) override;
};

} // namespace corvane::daemon::cloud
