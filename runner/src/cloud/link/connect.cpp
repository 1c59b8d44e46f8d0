#include "cloud/link/connect.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "clock/clock.hpp"
#include "cloud/proxy.hpp"
#include "cloud/sockets.hpp"
#include "ids/ids.hpp"
#include "process/pool.hpp"

namespace corvane::cloud::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// --- the HTTP side ----------------------------------------------------------------------------

namespace {
// A credential the bearer header cannot carry is the machine's own fault: no retry mends it.
bool unfit(const std::string& credential) {
  return std::any_of(credential.begin(), credential.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}
} // namespace

asio::awaitable<std::expected<Downlink, LinkError>> CloudDoors::downlink() {
  if (unfit(record_.credential))
    co_return std::unexpected(LinkError(LinkError::Kind::CredentialUnfit));
  auto reply =
      co_await cloud_->call(Method::Get, "/machine/channel", record_.credential, std::nullopt);
  if (!reply)
    co_return std::unexpected(LinkError::of(std::move(reply.error())));
  if (reply->status == 401)
    co_return std::unexpected(LinkError(LinkError::Kind::CredentialRefused));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(LinkError::of(CloudError::http_status(reply->status)));
  auto read = Downlink::from_json(reply->body);
  if (!read)
    co_return std::unexpected(LinkError(LinkError::UnreadableChannel{read.error().message()}));
  co_return std::move(*read);
}

asio::awaitable<std::expected<void, LinkError>> CloudDoors::post(json::Value frame) {
  auto reply =
      co_await cloud_->call(Method::Post, "/machine/link", record_.credential, std::move(frame));
  if (!reply)
    co_return std::unexpected(LinkError::of(std::move(reply.error())));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(LinkError::of(CloudError::http_status(reply->status)));
  co_return std::expected<void, LinkError>{};
}

asio::awaitable<std::expected<Reply, CloudError>> CloudDoors::rotate(std::string successor) {
  json::Value body = {{"credential", std::move(successor)}};
  co_return co_await cloud_->call(Method::Post, "/machine/rotate", record_.credential,
                                  std::move(body));
}

bool intercepted(const tls::Causes& causes) noexcept {
  return tls::rejected_certificate(causes);
}

// --- blocking work ----------------------------------------------------------------------------

namespace {

// A home operation on the blocking pool; a job the pool lost reads as a failed read.
template <class F>
auto pooled(const home::Home& home, asio::any_io_executor blocking, F job)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto done = co_await process::on_pool(std::move(blocking), std::move(job));
  if (done)
    co_return std::move(*done);
  co_return R(std::unexpected(
      home::HomeError::read(home.path(), owner::IoError::invalid_data(done.error().message()))));
}

bool not_paired(const home::HomeError& error) {
  return error.kind() == home::HomeError::Kind::NotPaired;
}

} // namespace

asio::awaitable<void> keep_image_origin(const home::Home& home, const Downlink& downlink,
                                        asio::any_io_executor blocking) {
  if (!downlink.image_origin)
    co_return;
  auto job = [home, origin = *downlink.image_origin]() { return home.store_image_origin(origin); };
  auto kept = co_await pooled(home, std::move(blocking), std::move(job));
  if (!kept)
    home.log(fmt::format("link: the image origin cannot be kept ({})", kept.error().message()));
}

asio::awaitable<void> promote(const home::Home& home, machine::Credentials& credentials,
                              home::Credential record, asio::any_io_executor blocking) {
  auto job = [home, record]() -> std::expected<std::optional<home::HomeError>, home::HomeError> {
    auto store = home.store_in(false);
    if (!store)
      return std::unexpected(std::move(store.error()));
    if (!*store)
      return std::unexpected(home::HomeError::not_paired());
    if (auto kept = home.keep_in(false, record, **store); !kept)
      return std::unexpected(std::move(kept.error()));
    if (auto forgotten = home.forget_in(true); !forgotten)
      return std::optional<home::HomeError>(std::move(forgotten.error()));
    return std::optional<home::HomeError>();
  };
  auto stored = co_await pooled(home, blocking, std::move(job));
  if (!stored)
    home.log(fmt::format("link: the taken credential stays pending ({}); the runner takes it "
                         "again when it starts",
                         stored.error().message()));
  else {
    if (*stored)
      home.log(fmt::format("link: the taken credential is still kept as pending ({})",
                           (*stored)->message()));
    home.log("link: credential rotated");
  }
  credentials.replace(std::move(record));
}

// --- the connection ---------------------------------------------------------------------------

namespace {

// One message the reader took from the socket.
struct Inbound {
  std::optional<std::string> text; // none for a message that is not text
  bool ended = false;              // the socket's end
  boost::system::error_code error;
};
using Messages = asio::experimental::concurrent_channel<void(boost::system::error_code, Inbound)>;
constexpr std::size_t messages_held = 16;

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

tls::Causes cause(std::string text) {
  return {{std::move(text), false}};
}

// The one task that reads the socket: a Beast read cannot be called off without ruining the
// stream, so the loop races the channel this feeds, never a read.
template <class Ws>
asio::awaitable<void> reading(std::shared_ptr<Ws> ws, std::shared_ptr<Messages> messages,
                              std::weak_ptr<detail::Wake> wake) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [error, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    Inbound in;
    if (error) {
      in.ended = error == websocket::error::closed || error == asio::error::eof;
      in.error = error;
    } else if (ws->got_text()) {
      in.text = beast::buffers_to_string(buffer.data());
    }
    const bool last = static_cast<bool>(error);
    auto [sent] = co_await messages->async_send(boost::system::error_code{}, std::move(in),
                                                asio::as_tuple(asio::use_awaitable));
    detail::nudge(wake);
    if (sent || last)
      co_return;
  }
}

struct Socket {
  std::shared_ptr<Plain> plain;
  std::shared_ptr<Secure> secure;
  std::optional<std::string> proxy; // the proxy's name when one is passed
};

// The WebSocket handshake with the authorisation in its protocol header. The header never
// reaches an error text: Beast's messages do not repeat it.
template <class Ws>
asio::awaitable<std::expected<void, LinkError>> upgraded(Ws& ws, const std::string& protocols,
                                                         const text::url::Url& address,
                                                         std::chrono::milliseconds limit) {
  ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, protocols);
    request.set(beast::http::field::user_agent, user_agent);
  }));
  ws.read_message_max(message_limit);
  ws.write_buffer_bytes(socket_buffer);
  ws.set_option(websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
  const std::string host = address.host();
  const std::string path = address.pathname() + address.search();
  auto [error] = co_await ws.async_handshake(host, path, asio::as_tuple(asio::use_awaitable));
  if (error)
    co_return std::unexpected(
        LinkError::failed({{"the WebSocket handshake failed", false}, {error.message(), false}}));
  co_return std::expected<void, LinkError>{};
}

// Dials the realtime address: through the proxy when one applies, else directly to the
// addresses the cloud rules admit.
asio::awaitable<std::expected<Socket, LinkError>> opened(const text::url::Url& address,
                                                         const std::string& protocols,
                                                         asio::ssl::context& tls,
                                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const bool secure = address.scheme() == "wss";
  auto web =
      endpoint((secure ? "https:" : "http:") + address.href().substr(address.protocol().size()));
  if (!web)
    co_return std::unexpected(LinkError::of(std::move(web.error())));
  auto target = host_and_port(*web);
  if (!target)
    co_return std::unexpected(LinkError::of(std::move(target.error())));
  auto proxied = proxy::through(*web);
  if (!proxied)
    co_return std::unexpected(LinkError::of(proxied.error()));

  std::optional<beast::tcp_stream> stream;
  Socket socket;
  if (*proxied) {
    socket.proxy = (*proxied)->name;
    auto tunnelled = co_await (*proxied)->tunnel(web->hostname(), target->second);
    if (!tunnelled)
      co_return std::unexpected(LinkError::of(tunnelled.error()));
    stream.emplace(std::move(*tunnelled));
  } else {
    asio::steady_timer timer(executor, limit);
    tcp::resolver resolver(executor);
    auto looked_up = co_await (resolver.async_resolve(target->first, std::to_string(target->second),
                                                      asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (looked_up.index() == 1)
      co_return std::unexpected(LinkError(
          LinkError::Unreachable{asio::error::make_error_code(asio::error::timed_out).message()}));
    auto [error, results] = std::get<0>(looked_up);
    if (error)
      co_return std::unexpected(LinkError(LinkError::Unreachable{error.message()}));
    std::vector<tcp::endpoint> found;
    for (const auto& entry : results)
      found.push_back(entry.endpoint());
    auto allowed = admitted(*web, std::move(found));
    if (!allowed)
      co_return std::unexpected(LinkError::of(std::move(allowed.error())));
    stream.emplace(executor);
    auto reached = co_await (sockets::connected(stream->socket(), *allowed) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (reached.index() == 1)
      co_return std::unexpected(LinkError(
          LinkError::Unreachable{asio::error::make_error_code(asio::error::timed_out).message()}));
    if (auto& to = std::get<0>(reached); !to)
      co_return std::unexpected(LinkError(LinkError::Unreachable{to.error().message()}));
  }
  (void)stream->socket().set_option(tcp::no_delay(true));

  if (!secure) {
    auto ws = std::make_shared<Plain>(std::move(*stream));
    if (auto up = co_await upgraded(*ws, protocols, address, limit); !up)
      co_return std::unexpected(std::move(up.error()));
    socket.plain = std::move(ws);
    co_return socket;
  }
  auto ws = std::make_shared<Secure>(std::move(*stream), tls);
  auto& layer = ws->next_layer();
  if (!tls::prepared(layer, target->first))
    co_return std::unexpected(LinkError::failed(cause("the TLS layer refused the cloud's name")));
  beast::get_lowest_layer(*ws).expires_after(limit);
  auto [shaken] = co_await layer.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(*ws).expires_never();
  if (shaken) {
    auto chain = tls::handshake_failure(layer.native_handle(), shaken);
    chain.insert(chain.begin(), {"the TLS handshake failed", false});
    if (socket.proxy && intercepted(chain))
      co_return std::unexpected(LinkError(LinkError::ProxyIntercepts{*socket.proxy}));
    co_return std::unexpected(LinkError::failed(chain));
  }
  if (auto up = co_await upgraded(*ws, protocols, address, limit); !up)
    co_return std::unexpected(std::move(up.error()));
  socket.secure = std::move(ws);
  co_return socket;
}

enum class Outcome { Rotated, Unconfirmed, NotRotated };

class Connection {
public:
  Connection(Linking& linking, Downlink downlink, home::Credential record,
             std::shared_ptr<const redact::Redactor> redactor, AgentStreams streams,
             Steady::time_point rotation)
      : l_(linking), home_(linking.link.home()), downlink_(std::move(downlink)),
        record_(std::move(record)), redactor_(std::move(redactor)), streams_(std::move(streams)),
        rotation_(rotation), random_(std::random_device{}()) {}

  template <class Ws>
  asio::awaitable<LinkError> run(std::shared_ptr<Ws> ws, std::optional<std::string> proxy);

private:
  template <class Ws>
  asio::awaitable<std::expected<void, LinkError>> written(Ws& ws, const std::string& text) {
    auto [error, n] =
        co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return std::unexpected(
          LinkError::failed({{"the WebSocket write failed", false}, {error.message(), false}}));
    co_return std::expected<void, LinkError>{};
  }
  // Sleeps until a source nudges or `until` passes.
  asio::awaitable<void> slept(Steady::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    (void)co_await (wake_->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  template <class Ws> asio::awaitable<std::expected<void, LinkError>> follow(Ws& ws, bool recheck);
  asio::awaitable<void> greet();
  asio::awaitable<void> post_held();
  // Scrubs a frame about to leave.
  void scrubbed(json::Value& value) const {
    if (l_.redactor)
      l_.redactor()->value(value);
    else
      redactor_->value(value);
  }
  asio::awaitable<Outcome> rotate();
  template <class Ws>
  asio::awaitable<std::optional<LinkError>> heard(Ws& ws, const std::string& text);

  Linking& l_;
  const home::Home& home_;
  Downlink downlink_;
  home::Credential record_;
  // The frames' redactor when the linking lends none.
  std::shared_ptr<const redact::Redactor> redactor_;
  AgentStreams streams_;
  Steady::time_point rotation_;
  std::mt19937 random_;
  std::shared_ptr<detail::Wake> wake_;
  std::shared_ptr<Messages> messages_;
  std::string subscription_;
  std::chrono::milliseconds window_{window_cap};
  Steady::time_point keep_alive_;
  std::optional<Steady::time_point> retry_;
  Steady::time_point last_sent_;
  Steady::time_point next_tick_;
};

asio::awaitable<void> Connection::greet() {
  protocol::Envelope hello{std::nullopt, protocol::Outgoing{protocol::Outgoing::Hello{
                                             protocol::MachineReport::of(l_.engines)}}};
  json::Value value = protocol::value(hello);
  scrubbed(value);
  CloudDoors doors(l_.cloud, record_);
  auto posted = co_await doors.post(std::move(value));
  if (posted)
    last_sent_ = std::max(Steady::now(), last_sent_);
  else
    home_.log(fmt::format("link: hello not delivered ({})", posted.error().message()));
}

asio::awaitable<void> Connection::post_held() {
  json::Value value;
  try {
    value = protocol::value(*l_.carried.held);
  } catch (const std::exception&) {
    value = nullptr;
  }
  scrubbed(value);
  CloudDoors doors(l_.cloud, record_);
  auto posted = co_await doors.post(std::move(value));
  if (posted) {
    last_sent_ = std::max(Steady::now(), last_sent_);
    l_.carried.held.reset();
    co_return;
  }
  const auto& cloud = posted.error().cloud();
  const std::uint16_t status =
      cloud && cloud->kind() == CloudError::Kind::HttpStatus ? cloud->status() : 0;
  if (status >= 400 && status <= 499 && status != 429) {
    home_.log(fmt::format("link: uplink dropped a frame ({})", posted.error().message()));
    // The request the frame carried would wait out its whole time for an answer that cannot
    // come: it ends now.
    if (auto id = l_.carried.held->id)
      l_.link.refuse(*id);
    l_.carried.held.reset();
    co_return;
  }
  home_.log(fmt::format("link: uplink held ({})", posted.error().message()));
  retry_ = Steady::now() + l_.timing.period;
}

asio::awaitable<Outcome> Connection::rotate() {
  auto not_rotated = [&](std::string why) {
    home_.log(fmt::format("link: credential not rotated ({})", why));
    return Outcome::NotRotated;
  };
  const home::Home home = home_;
  // Each job is named first: GCC 12 destroys a temporary closure inside co_await twice.
  auto ask_store = [home] { return home.store_in(false); };
  auto store = co_await pooled(home_, l_.blocking, std::move(ask_store));
  if (!store)
    co_return not_rotated(store.error().message());
  if (!*store)
    co_return not_rotated("this machine keeps no credential store");
  auto read_pending = [home] { return home.held_in(true); };
  auto pending = co_await pooled(home_, l_.blocking, std::move(read_pending));
  std::optional<home::Credential> successor;
  if (pending) {
    if (pending->credential != record_.credential)
      successor = std::move(*pending);
  } else if (!not_paired(pending.error())) {
    co_return not_rotated(pending.error().message());
  }
  if (!successor) {
    auto minted = machine::minted(record_);
    if (!minted)
      co_return not_rotated("the runner cannot draw a secret from the operating system");
    auto kind = **store;
    auto keep = [home, next = *minted, kind] { return home.keep_in(true, next, kind); };
    if (auto kept = co_await pooled(home_, l_.blocking, std::move(keep)); !kept)
      co_return not_rotated(
          fmt::format("the next credential cannot be kept: {}", kept.error().message()));
    successor = std::move(*minted);
  }
  CloudDoors doors(l_.cloud, record_);
  auto reply = co_await doors.rotate(successor->credential);
  if (reply && reply->status >= 200 && reply->status <= 299) {
    co_await promote(home_, l_.credentials, std::move(*successor), l_.blocking);
    co_return Outcome::Rotated;
  }
  std::string why = !reply                 ? reply.error().message()
                    : reply->status == 401 ? LinkError(LinkError::Kind::CredentialRefused).message()
                                           : CloudError::http_status(reply->status).message();
  home_.log(fmt::format(
      "link: the rotation is unconfirmed ({}); the link asks the cloud which credential it holds",
      why));
  co_return Outcome::Unconfirmed;
}

template <class Ws>
asio::awaitable<std::expected<void, LinkError>> Connection::follow(Ws& ws, bool recheck) {
  const auto now = Steady::now();
  if (!recheck)
    streams_.checked = now;
  else if (!streams_.empty() && now >= streams_.checked + l_.timing.period) {
    streams_.checked = now;
    CloudDoors doors(l_.cloud, streams_.record());
    auto again = co_await doors.downlink();
    if (!again)
      co_return std::unexpected(std::move(again.error()));
    if (again->agents != streams_.agents())
      co_return std::unexpected(LinkError(LinkError::Kind::StreamMoved));
  }
  std::vector<std::string> running;
  if (l_.context.running)
    running = l_.context.running(streams_limit);
  for (const auto& frame : streams_.reconcile(running))
    if (auto sent = co_await written(ws, frame); !sent)
      co_return sent;
  co_return std::expected<void, LinkError>{};
}

template <class Ws>
asio::awaitable<std::optional<LinkError>> Connection::heard(Ws& ws, const std::string& text) {
  keep_alive_ = Steady::now() + window_;
  l_.link.hear();
  auto frame = protocol::parse(text);
  if (!frame || !frame->is_object())
    co_return std::nullopt;
  std::string id, type;
  if (auto at = frame->find("id"); at != frame->end() && at->is_string())
    id = at->get<std::string>();
  if (auto at = frame->find("type"); at != frame->end() && at->is_string())
    type = at->get<std::string>();
  if (type == "data" && id == subscription_) {
    deliver_all(l_.link, l_.context.router, *frame);
  } else if (type == "error" || type == "connection_error" ||
             (type == "subscribe_error" && id == subscription_)) {
    co_return LinkError(LinkError::ChannelRefused{errors_of(*frame)});
  } else if (type == "subscribe_success" && id == subscription_ && !l_.carried.subscribed) {
    l_.carried.subscribed = true;
    l_.link.set_up(true);
    home_.log("link subscribed");
    if (l_.context.router)
      l_.context.router(protocol::Incoming{protocol::Incoming::Linked{}});
    co_await greet();
    if (auto followed = co_await follow(ws, false); !followed)
      co_return std::move(followed.error());
  } else {
    streams_.answered(*frame, l_.context.agent_message, home_);
  }
  co_return std::nullopt;
}

template <class Ws>
asio::awaitable<LinkError> Connection::run(std::shared_ptr<Ws> ws,
                                           std::optional<std::string> proxy) {
  auto executor = co_await asio::this_coro::executor;
  wake_ = std::make_shared<detail::Wake>(executor, 1);
  messages_ = std::make_shared<Messages>(executor, messages_held);
  // The socket is dropped, not closed, whenever the connection ends; the reader then ends too.
  struct Dropped {
    std::shared_ptr<Ws> ws;
    std::shared_ptr<Messages> messages;
    ~Dropped() {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
      messages->close();
    }
  } dropped{ws, messages_};
  asio::co_spawn(executor, reading(ws, messages_, wake_), asio::detached);

  const std::string init(connection_init);
  if (auto sent = co_await written(*ws, init); !sent)
    co_return std::move(sent.error());
  // The acknowledgement.
  const auto ack_by = Steady::now() + l_.timing.set_up_limit;
  for (;;) {
    bool got = false;
    Inbound in;
    (void)messages_->try_receive([&](boost::system::error_code, Inbound m) {
      got = true;
      in = std::move(m);
    });
    if (!got) {
      if (Steady::now() >= ack_by) {
        if (proxy)
          co_return LinkError(LinkError::ProxyBuffers{*proxy});
        co_return LinkError(LinkError::Kind::NoAcknowledgement);
      }
      co_await slept(ack_by);
      continue;
    }
    if (in.ended)
      co_return LinkError(LinkError::Kind::Closed);
    if (in.error)
      co_return LinkError::failed(
          {{"the WebSocket read failed", false}, {in.error.message(), false}});
    if (!in.text)
      continue;
    auto step = acknowledgement_of(*in.text);
    if (!step)
      continue;
    if (!*step)
      co_return std::move(step->error());
    window_ = **step;
    break;
  }
  l_.link.hear();
  subscription_ = ids::uuid_text();
  if (auto sent =
          co_await written(*ws, subscribe(downlink_, downlink_.channel, record_, subscription_));
      !sent)
    co_return std::move(sent.error());
  const auto tick =
      std::max<std::chrono::milliseconds>(l_.timing.period / 4, std::chrono::milliseconds(1));
  keep_alive_ = Steady::now() + window_;
  last_sent_ = Steady::now();
  next_tick_ = Steady::now();
  l_.link.severance().watch(wake_);
  l_.outbox.watch(wake_);

  std::array<int, 7> order = {0, 1, 2, 3, 4, 5, 6};
  for (;;) {
    auto& carried = l_.carried;
    if (carried.subscribed && !retry_ && carried.held) {
      co_await post_held();
      continue;
    }
    const bool taking = carried.subscribed && !carried.held;
    std::shuffle(order.begin(), order.end(), random_);
    bool handled = false;
    for (int source : order) {
      const auto now = Steady::now();
      switch (source) {
      case 0:
        if (l_.link.severance().raised())
          co_return LinkError(LinkError::Kind::CredentialRefused);
        break;
      case 1:
        if (now >= keep_alive_)
          co_return LinkError(LinkError::Kind::Silent);
        break;
      case 2:
        if (taking && now >= rotation_) {
          handled = true;
          auto outcome = co_await rotate();
          if (outcome == Outcome::Rotated) {
            carried.not_before.reset();
            co_return LinkError(LinkError::Kind::Rotated);
          }
          carried.not_before = std::chrono::system_clock::now() + l_.timing.rotation_wait;
          if (outcome == Outcome::Unconfirmed)
            co_return LinkError(LinkError::Kind::Rotated);
          rotation_ = Steady::now() + l_.timing.rotation_wait;
        }
        break;
      case 3:
        if (retry_ && now >= *retry_) {
          retry_.reset();
          handled = true;
        }
        break;
      case 4:
        if (taking && now >= next_tick_) {
          handled = true;
          next_tick_ = std::max(next_tick_ + tick, now);
          if (now - last_sent_ >= l_.timing.period) {
            std::vector<std::string> running;
            if (l_.context.running)
              running = l_.context.running(streams_limit);
            l_.link.send(protocol::Outgoing{
                protocol::Outgoing::Heartbeat{clock::now(), std::move(running)}});
            last_sent_ = std::max(Steady::now(), last_sent_);
          }
          if (auto followed = co_await follow(*ws, true); !followed)
            co_return std::move(followed.error());
        }
        break;
      case 5:
        if (taking) {
          if (auto envelope = l_.outbox.ready()) {
            carried.held = std::move(envelope);
            handled = true;
          } else if (l_.outbox.closed()) {
            co_return LinkError(LinkError::Kind::Closed);
          }
        }
        break;
      default: {
        bool got = false;
        Inbound in;
        (void)messages_->try_receive([&](boost::system::error_code, Inbound m) {
          got = true;
          in = std::move(m);
        });
        if (!got)
          break;
        handled = true;
        if (in.ended)
          co_return LinkError(LinkError::Kind::Closed);
        if (in.error)
          co_return LinkError::failed(
              {{"the WebSocket read failed", false}, {in.error.message(), false}});
        if (in.text)
          if (auto ended = co_await heard(*ws, *in.text))
            co_return std::move(*ended);
        break;
      }
      }
      if (handled)
        break;
    }
    if (handled)
      continue;
    auto until = keep_alive_;
    if (taking)
      until = std::min({until, rotation_, next_tick_});
    if (retry_)
      until = std::min(until, *retry_);
    co_await slept(until);
  }
}

asio::awaitable<LinkError> connected(Linking linking);

// Boxed: a spawned coroutine's result must be default-constructible.
asio::awaitable<std::optional<LinkError>> boxed(Linking linking) {
  co_return co_await connected(linking);
}

asio::awaitable<LinkError> connected(Linking linking) {
  const auto& home = linking.link.home();
  const auto blocking = linking.blocking;
  // Admission: the pending credential of an interrupted rotation first.
  std::optional<home::Credential> record;
  std::optional<Downlink> downlink;
  auto read_pending = [home] { return home.held_in(true); };
  auto pending = co_await pooled(home, blocking, std::move(read_pending));
  if (!pending && !not_paired(pending.error()))
    home.log(
        fmt::format("link: the pending credential cannot be read ({})", pending.error().message()));
  if (pending) {
    CloudDoors doors(linking.cloud, *pending);
    auto answered = co_await doors.downlink();
    if (answered) {
      co_await promote(home, linking.credentials, *pending, blocking);
      co_await keep_image_origin(home, *answered, blocking);
      record = std::move(*pending);
      downlink = std::move(*answered);
    } else if (answered.error().kind() == LinkError::Kind::CredentialRefused) {
      home.log("link: the cloud has not taken the pending credential, so it stays pending");
    } else {
      co_return std::move(answered.error());
    }
  }
  if (!record) {
    record = linking.credentials.current();
    CloudDoors doors(linking.cloud, *record);
    auto answered = co_await doors.downlink();
    if (!answered)
      co_return std::move(answered.error());
    co_await keep_image_origin(home, *answered, blocking);
    downlink = std::move(*answered);
  }
  std::shared_ptr<const redact::Redactor> own;
  if (!linking.redactor) {
    auto build = [&credentials = linking.credentials] {
      return std::make_shared<const redact::Redactor>(redactor_for(credentials));
    };
    auto built = co_await process::on_pool(blocking, std::move(build));
    if (!built)
      co_return LinkError::failed(cause(built.error().message()));
    own = std::move(*built);
  }
  auto rotation = rotation_due(downlink->channel, linking.timing, linking.carried.not_before);
  if (!rotation)
    co_return std::move(rotation.error());
  auto streams = AgentStreams::at(*downlink, *record);
  if (!streams)
    co_return std::move(streams.error());
  auto address = socket_address(record->cloud, *downlink);
  if (!address)
    co_return std::move(address.error());
  auto protocols = subprotocols(*downlink, *record);
  if (!protocols)
    co_return std::move(protocols.error());
  auto socket = co_await opened(*address, *protocols, linking.tls, linking.timing.set_up_limit);
  if (!socket)
    co_return std::move(socket.error());
  Connection connection(linking, std::move(*downlink), std::move(*record), std::move(own),
                        std::move(*streams), *rotation);
  if (socket->plain)
    co_return co_await connection.run(socket->plain, socket->proxy);
  co_return co_await connection.run(socket->secure, socket->proxy);
}

} // namespace

asio::awaitable<LinkError> connect(Linking linking) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ended = co_await asio::co_spawn(strand, boxed(linking), asio::use_awaitable);
  co_return std::move(*ended);
}

} // namespace corvane::cloud::link
