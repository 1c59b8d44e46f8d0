#pragma once

// The daemon's handle on the realtime link: the bounded outbox the daemon's producers fill, the
// table of requests that wait for the cloud's answers, the time the cloud was last heard and
// whether a connection stands. The connection task drains the outbox and hands every item the
// cloud sends to `deliver_all`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "cloud/cloud.hpp"
#include "cloud/machine.hpp"
#include "cloud/protocol.hpp"
#include "cloud/proxy.hpp"
#include "cloud/tls.hpp"
#include "event/event.hpp"
#include "home/home.hpp"
#include "redact/redactor.hpp"
#include "json/json.hpp"

namespace corvane::cloud::link {

constexpr std::size_t outbox_capacity = 4096;
constexpr std::size_t waiting_limit = 1024;

class LinkError {
public:
  enum class Kind {
    NoAnswer,
    Dropped,
    OutboxFull,
    TooManyWaiting,
    Tls,
    Cloud,
    CredentialUnfit,
    UnreadableChannel,
    ForeignAddress,
    CredentialRefused,
    LinkFailed,
    Unreachable,
    NoAcknowledgement,
    ChannelRefused,
    Silent,
    Closed,
    Rotated,
    StreamMoved,
    Proxy,
    ProxyBuffers,
    ProxyIntercepts,
  };

  // What the kinds that carry something carry; the Cloud and Proxy kinds carry the source error
  // itself.
  struct Tls {
    static constexpr Kind kind = Kind::Tls;
    std::string error;
  };
  struct UnreadableChannel {
    static constexpr Kind kind = Kind::UnreadableChannel;
    std::string detail;
  };
  struct ForeignAddress {
    static constexpr Kind kind = Kind::ForeignAddress;
    std::string address;
  };
  struct LinkFailed {
    static constexpr Kind kind = Kind::LinkFailed;
    std::string causes; // as `tls::causes` writes them
  };
  struct Unreachable {
    static constexpr Kind kind = Kind::Unreachable;
    std::string error;
  };
  struct ChannelRefused {
    static constexpr Kind kind = Kind::ChannelRefused;
    std::string reason;
  };
  struct ProxyBuffers {
    static constexpr Kind kind = Kind::ProxyBuffers;
    std::string proxy;
  };
  struct ProxyIntercepts {
    static constexpr Kind kind = Kind::ProxyIntercepts;
    std::string proxy;
  };

  // A kind that carries nothing; naming one that carries something does not compile.
  class Bare {
  public:
    consteval Bare(Kind kind) : kind_(kind) {
      if (!carries_nothing(kind))
        throw "this kind carries a detail: make it from its detail";
    }
    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
  };

  LinkError(Bare bare) : kind_(bare.kind()) {}
  template <class Detail>
  requires requires { Detail::kind; }
  LinkError(Detail detail) : kind_(Detail::kind), detail_(std::move(detail)) {}
  [[nodiscard]] static LinkError of(CloudError error);
  [[nodiscard]] static LinkError of(proxy::ProxyError error);
  [[nodiscard]] static LinkError failed(const tls::Causes& causes);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;
  // The detail of its own kind: one of the structs above, `CloudError` or `proxy::ProxyError`;
  // none for any other kind.
  template <class Detail> [[nodiscard]] const Detail* detail() const noexcept {
    return std::get_if<Detail>(&detail_);
  }
  // The cloud client's error the cloud case carries.
  [[nodiscard]] const CloudError* cloud() const noexcept { return detail<CloudError>(); }
  // Whether reconnecting cannot mend it: TLS set-up, a bad cloud address, a credential that
  // cannot travel or that the cloud refused.
  [[nodiscard]] bool fatal() const noexcept;

private:
  static constexpr bool carries_nothing(Kind kind) noexcept {
    switch (kind) {
    case Kind::Tls:
    case Kind::Cloud:
    case Kind::UnreadableChannel:
    case Kind::ForeignAddress:
    case Kind::LinkFailed:
    case Kind::Unreachable:
    case Kind::ChannelRefused:
    case Kind::Proxy:
    case Kind::ProxyBuffers:
    case Kind::ProxyIntercepts:
      return false;
    default:
      return true;
    }
  }
  LinkError(Kind kind, CloudError error) : kind_(kind), detail_(std::move(error)) {}
  LinkError(Kind kind, proxy::ProxyError error) : kind_(kind), detail_(std::move(error)) {}

  Kind kind_;
  std::variant<std::monostate, Tls, CloudError, UnreadableChannel, ForeignAddress, LinkFailed,
               Unreachable, ChannelRefused, proxy::ProxyError, ProxyBuffers, ProxyIntercepts>
      detail_;
};

namespace detail {
// A nudge with one stored permit: the connection's loop sleeps on it.
using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
void nudge(const std::weak_ptr<Wake>& wake);
} // namespace detail

// A latch shared by the link, the mirror and the connection: raised once, never lowered.
class Severance {
public:
  void raise();
  // Nudges `wake` when the latch is raised (at once when it already is).
  void watch(std::weak_ptr<detail::Wake> wake);
  [[nodiscard]] bool raised() const noexcept { return raised_.load(); }
  // Completes at once when raised, else when it is raised.
  [[nodiscard]] boost::asio::awaitable<void> severed();

private:
  using Wake = detail::Wake;
  std::atomic<bool> raised_{false};
  std::mutex lock_;
  std::vector<std::weak_ptr<Wake>> waiters_;
};

namespace detail {
using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                 protocol::Envelope)>;
struct Outbox {
  explicit Outbox(const boost::asio::any_io_executor& executor)
      : queue(executor, outbox_capacity) {}
  Queue queue;
  std::atomic<bool> received{true};
  std::mutex watch_lock;
  std::weak_ptr<Wake> watcher;
};
using Slot =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, json::Value)>;
} // namespace detail

// The outbox's receiving end, kept by the link task across connections.
class Receiver {
public:
  explicit Receiver(std::shared_ptr<detail::Outbox> outbox) : outbox_(std::move(outbox)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // The next envelope; none once the link is gone.
  [[nodiscard]] boost::asio::awaitable<std::optional<protocol::Envelope>> next();
  // An envelope already queued, without waiting.
  [[nodiscard]] std::optional<protocol::Envelope> ready();
  // Whether the link that fills it is gone.
  [[nodiscard]] bool closed() const;
  // Nudges `wake` whenever an envelope is queued.
  void watch(std::weak_ptr<detail::Wake> wake);

private:
  std::shared_ptr<detail::Outbox> outbox_;
};

class Link;

// The guard of one waiting request: whenever it ends, the entry leaves the table.
class Awaiting {
public:
  Awaiting(Link& link, std::string id, std::shared_ptr<detail::Slot> slot)
      : link_(&link), id_(std::move(id)), slot_(std::move(slot)) {}
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting();

private:
  Link* link_;
  std::string id_;
  std::shared_ptr<detail::Slot> slot_;
};

// The daemon's frame router: every order, and `Incoming::Linked` once per connection.
using Router = std::function<void(protocol::Incoming)>;

class Link {
public:
  // The outbox's queue lives on `executor`'s side; its receiving end is taken once.
  Link(home::Home home, const boost::asio::any_io_executor& executor);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // The outbox's receiving end; every later call gives none.
  [[nodiscard]] std::optional<Receiver> receiver();

  // Queues the message without an id; a full or closed outbox drops it with a log line.
  void send(protocol::Outgoing message);
  // Queues the session event, its checkpoint act cut to what one frame carries.
  void event(std::string session, event::Event event);
  // Sends the message as a request and waits at most `wait` for its answer.
  [[nodiscard]] boost::asio::awaitable<std::expected<json::Value, LinkError>>
  request(protocol::Outgoing message, std::chrono::nanoseconds wait);
  // The same with the envelope's id made by the caller, so it can measure the envelope first.
  [[nodiscard]] boost::asio::awaitable<std::expected<json::Value, LinkError>>
  request(protocol::Envelope envelope, std::chrono::nanoseconds wait);

  void hear();
  // Hands the answer to the request it names; false when the value carries no text "re".
  bool settle(const json::Value& answer);
  // Ends a waiting request without an answer.
  void refuse(const std::string& id);

  [[nodiscard]] bool up() const noexcept { return up_.load(); }
  void set_up(bool up) noexcept { up_.store(up); }
  // Milliseconds since 1970 of the last frame heard; 0 until the first.
  [[nodiscard]] std::uint64_t last_heard() const noexcept { return last_heard_.load(); }
  [[nodiscard]] Severance& severance() noexcept { return severance_; }
  [[nodiscard]] const home::Home& home() const noexcept { return home_; }
  // The number of requests waiting now.
  [[nodiscard]] std::size_t waiting() const;

private:
  friend class Awaiting;
  void withdraw(const std::string& id, const std::shared_ptr<detail::Slot>& slot);
  bool offered(protocol::Envelope envelope);

  home::Home home_;
  std::shared_ptr<detail::Outbox> outbox_;
  bool taken_ = false;
  Severance severance_;
  mutable std::mutex waiting_lock_;
  std::map<std::string, std::shared_ptr<detail::Slot>> waiting_;
  std::atomic<std::uint64_t> last_heard_{0};
  std::atomic<bool> up_{false};
};

// The event message of a session event.
[[nodiscard]] protocol::Outgoing event_frame(std::string session, event::Event event);
// The event message with its checkpoint act kept to `count` entries.
[[nodiscard]] protocol::Outgoing fitted(const std::string& session, const event::Event& event,
                                        std::size_t count);
// The entries a checkpoint act holds: changes, skipped paths and rewound files.
[[nodiscard]] std::size_t entries_of(const event::CheckpointAct& act) noexcept;

// Delivers the items of one data frame: answers settle their requests, orders go to `router`.
void deliver_all(Link& link, const Router& router, const json::Value& frame);
void deliver(Link& link, const Router& router, protocol::Item item);

// The redactor every posted frame passes: the host's secrets and the known credentials.
[[nodiscard]] redact::Redactor redactor_for(const machine::Credentials& credentials);

} // namespace corvane::cloud::link
