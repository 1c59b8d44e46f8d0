#pragma once

// One life of the realtime link: admission (the pending credential first, then the current
// one), the socket to the realtime endpoint with its acknowledgement and subscription, and the
// loop that delivers the cloud's orders, posts the outbox's frames one at a time, sends
// heartbeats, watches the keep-alive window, rotates the credential and follows the agent
// streams, until something ends it with the `LinkError` that says why.

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cloud/cloud.hpp"
#include "cloud/link/downlink.hpp"
#include "cloud/link/link.hpp"
#include "cloud/link/streams.hpp"
#include "cloud/machine.hpp"
#include "detect/detect.hpp"
#include "home/home.hpp"

namespace corvane::cloud::link {

// The link's HTTP side.
template <class C>
concept Cloudward = requires(C& doors, json::Value value, std::string credential) {
  { doors.downlink() } -> std::same_as<boost::asio::awaitable<std::expected<Downlink, LinkError>>>;
  {
    doors.post(std::move(value))
    } -> std::same_as<boost::asio::awaitable<std::expected<void, LinkError>>>;
  {
    doors.rotate(std::move(credential))
    } -> std::same_as<boost::asio::awaitable<std::expected<Reply, CloudError>>>;
};

// The production `Cloudward`: the daemon's client, with one credential as the bearer.
class CloudDoors {
public:
  CloudDoors(const Cloud& cloud, home::Credential record)
      : cloud_(&cloud), record_(std::move(record)) {}

  // GET "/machine/channel".
  [[nodiscard]] boost::asio::awaitable<std::expected<Downlink, LinkError>> downlink();
  // POST "/machine/link" with one frame.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, LinkError>> post(json::Value frame);
  // POST "/machine/rotate" naming the successor.
  [[nodiscard]] boost::asio::awaitable<std::expected<Reply, CloudError>>
  rotate(std::string successor);

  [[nodiscard]] const home::Credential& record() const noexcept { return record_; }

private:
  const Cloud* cloud_;
  home::Credential record_;
};
static_assert(Cloudward<CloudDoors>);

// What the daemon lends each connection.
struct Context {
  Router router;
  // The sorted ids of sessions with a running turn, at most the count given.
  std::function<std::vector<std::string>(std::size_t)> running;
  AgentMessage agent_message;
};

// What outlives one connection: owned by the link task.
struct Carried {
  std::optional<protocol::Envelope> held;
  bool subscribed = false;
  std::optional<std::chrono::system_clock::time_point> not_before;
};

struct Linking {
  const Cloud& cloud;
  boost::asio::ssl::context& tls;
  Link& link;
  Receiver& outbox;
  machine::Credentials& credentials;
  LinkTiming timing;
  Carried& carried;
  const Context& context;
  std::span<const detect::EngineInfo> engines;
  // Where the credential slots, the image origin and the redactor's build run.
  boost::asio::any_io_executor blocking;
  // The redactor each frame passes as it leaves, asked anew for each: the daemon's knows the
  // secrets its harness's servers were given, learned as the harness changes. Without one, the
  // connection builds its own from the credentials once.
  std::function<std::shared_ptr<const redact::Redactor>()> redactor;
};

// Runs one connection to its end on a strand of its own; gives why it ended.
[[nodiscard]] boost::asio::awaitable<LinkError> connect(Linking linking);

// Stores the channel's image origin, when it names one; a failure is logged.
[[nodiscard]] boost::asio::awaitable<void> keep_image_origin(const home::Home& home,
                                                             const Downlink& downlink,
                                                             boost::asio::any_io_executor blocking);

// Makes the accepted record the stored and current credential.
[[nodiscard]] boost::asio::awaitable<void> promote(const home::Home& home,
                                                   machine::Credentials& credentials,
                                                   home::Credential record,
                                                   boost::asio::any_io_executor blocking);

// Whether the causes of a failed TLS set-up through a proxy show the proxy's own certificate.
[[nodiscard]] bool intercepted(const tls::Causes& causes) noexcept;

} // namespace corvane::cloud::link
