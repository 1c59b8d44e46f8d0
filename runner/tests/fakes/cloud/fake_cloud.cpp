/*
 * Runs a scripted HTTP and WebSocket server on a loopback port, with one background thread, while
 * tests program and inspect it from their own threads. Each accepted socket gets a coroutine that
 * reads requests in a loop, picks an answer under the lock and writes it with the lock released;
 * an authorised upgrade on the realtime path turns the connection into a session that lasts until
 * its socket ends. What both sides touch lies in one Shared object behind its mutex. Work on a
 * session's queue or socket is instead posted to the server thread and waited for, so those calls
 * need that thread running.
 */
#include "fake_cloud.hpp"

#include <fstream>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "json/json.hpp"

namespace corvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One realtime socket: its sending queue, its subscriptions and how to close it. Reached from
// the server's thread only.
struct Session {
  std::function<void(std::string)> send;
  std::function<void()> close;
  std::vector<Subscription> subscriptions;
};

struct FakeCloud::Shared {
  explicit Shared(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  bool secure = false;

  // Guards the fields below and every session's subscriptions. The fields above need no lock
  // because the constructor sets them up before the thread starts.
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, Route> routes;
  struct Handled {
    FakeCloud::Handler handler;
    bool under = false;
  };
  std::map<std::pair<std::string, std::string>, Handled> handlers;
  std::optional<std::string> bearer;
  std::optional<std::string> date;
  std::vector<Logged> logged;
  std::size_t connections = 0;
  Realtime realtime;
  std::function<void(const Logged&)> hook;
  // Weak, so a session expires with its connection's coroutine. Expired entries stay in the list,
  // and readers skip them when lock() gives null.
  std::vector<std::weak_ptr<Session>> sessions;
  // Counts accepted upgrades and is not lowered when a socket closes.
  std::size_t sockets = 0;
  std::size_t refused_upgrades = 0;
  std::vector<std::string> frames;
};

namespace {

// The defaults are the answer to an unmatched request. With head_date set, the reply is built from
// date instead of status and body.
struct Answer {
  unsigned status = 404;
  Scripted scripted;
  bool head_date = false;
  std::string date;
};

// Supplies the phrase for the status line that answer() writes by hand; Beast fills it in for the
// replies it serialises.
std::string reason_of(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

// Writes one reply and returns whether the connection may take another request; on false the
// caller closes it. The cases are tried in order, so a silent close beats a cut, and a cut beats
// chunking.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const Answer& a, bool head, bool keep_alive) {
  if (a.scripted.delay.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, a.scripted.delay);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Tested after the wait, so a scripted delay also postpones a silent close.
  if (a.scripted.silent_close)
    co_return false;
  if (a.head_date) {
    // A HEAD reply names a length it does not send.
    std::string text = fmt::format("HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Length: 1234\r\n"
                                   "Content-Type: text/html\r\n\r\n",
                                   a.date);
    auto [error, n] =
        co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !error && keep_alive;
  }
  // Written by hand so that the declared length can differ from what is sent: a 10-byte body cut
  // at 4 goes out as "Content-Length: 10" with 4 bytes, and the false return then ends the
  // connection. A cut at or past the body's size sends it whole.
  if (a.scripted.cut_after) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", a.status,
                                   reason_of(a.status), a.scripted.body.size());
    for (const auto& [name, value] : a.scripted.headers)
      text += fmt::format("{}: {}\r\n", name, value);
    text += "\r\n";
    text += a.scripted.body.substr(0, *a.scripted.cut_after);
    (void)co_await asio::async_write(stream, asio::buffer(text),
                                     asio::as_tuple(asio::use_awaitable));
    co_return false;
  }
  http::response<http::string_body> response{static_cast<http::status>(a.status), 11};
  // set() replaces an earlier field of the same name, so the last of a repeated header is the one
  // sent. The cut reply above sends them all.
  for (const auto& [name, value] : a.scripted.headers)
    response.set(name, value);
  response.body() = a.scripted.body;
  response.keep_alive(keep_alive);
  // The body has to be in place by now, because prepare_payload() derives Content-Length from it.
  if (a.scripted.chunked)
    response.chunked(true);
  else
    response.prepare_payload();
  // The head still describes the body, but no body bytes follow: a client would read them as the
  // start of the next reply.
  if (head) {
    http::response_serializer<http::string_body> serializer(response);
    auto [error, n] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return !error && keep_alive;
  }
  auto [error, n] =
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  // close_after is not announced in the header, which was set from keep_alive alone, so the client
  // finds out only when the connection closes.
  co_return !error && keep_alive && !a.scripted.close_after;
}

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

// Decodes URL-safe base64 without padding by turning it into the standard alphabet first. Gives
// nullopt when OpenSSL rejects the text.
std::optional<std::string> url_safe_decoded(std::string text) {
  for (auto& c : text)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // EVP_DecodeBlock takes only whole groups of four characters, and the URL-safe form usually
  // drops the padding.
  while (text.size() % 4 != 0)
    text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here. "eyJhIjoxfQ" has 10
  // characters, is padded to 12 and decodes to 9 bytes; less 2 for the padding, that leaves the 7
  // bytes of {"a":1}.
  std::size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The header a realtime socket must offer: the event protocol, and a header- token whose JSON
// names the authorisation and the host.
bool authorised(const std::string& offered) {
  bool protocol = false, token = false;
  std::size_t at = 0;
  // After a trailing comma, at equals the size; substr() is still valid there and yields an empty
  // item, which matches nothing.
  while (at <= offered.size()) {
    auto comma = offered.find(',', at);
    std::string part =
        offered.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    while (!part.empty() && part.front() == ' ')
      part.erase(0, 1);
    if (part == "aws-appsync-event-ws")
      protocol = true;
    else if (part.starts_with("header-"))
      if (auto decoded = url_safe_decoded(part.substr(7))) {
        auto value = json::parse(*decoded);
        // Only the presence of the two members is checked, not their values. With several header-
        // items, the last one that decodes decides.
        token = value && value->is_object() && value->contains("Authorization") &&
                value->contains("host");
      }
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  return protocol && token;
}

// Runs one realtime socket from upgrade to end. The stream belongs to the caller's coroutine,
// which awaits this one and so keeps it alive throughout.
template <class Stream>
asio::awaitable<void> realtime(std::shared_ptr<FakeCloud::Shared> shared, Stream& stream,
                               http::request<http::string_body> request) {
  websocket::stream<Stream&> ws(stream);
  // Has to be set before async_accept(), which sends the response. A client that offered
  // subprotocols expects the chosen one to be named there.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::sec_websocket_protocol, "aws-appsync-event-ws");
  }));
  auto [accepted] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accepted)
    co_return;
  auto executor = co_await asio::this_coro::executor;
  using Out = asio::experimental::channel<void(boost::system::error_code, std::string)>;
  // A WebSocket stream allows one outstanding message write, so senders queue text here and the
  // writer loop alone sends it. try_send() does not wait: once 1024 texts are queued, a further
  // one is dropped.
  auto out = std::make_shared<Out>(executor, 1024);
  auto session = std::make_shared<Session>();
  session->send = [out](std::string text) {
    (void)out->try_send(boost::system::error_code{}, std::move(text));
  };
  // Closes the TCP socket underneath without a WebSocket close frame, so the client sees a dropped
  // connection. The pending read then fails, which ends the session.
  session->close = [&stream] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  };
  Realtime script;
  {
    std::lock_guard hold(shared->lock);
    shared->sessions.push_back(session);
    ++shared->sockets;
    // Copied once per socket, so a later call to FakeCloud::realtime() affects only sockets opened
    // after it.
    script = shared->realtime;
  }
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [error, text] = co_await out->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error)
        co_return;
      auto [failed, n] =
          co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (failed)
        co_return;
    }
  };
  auto beating = [&]() -> asio::awaitable<void> {
    // The first loop to return ends the whole session, so with no keep-alive this one must wait
    // rather than return. The endless timer is cancelled when the reader or writer finishes.
    if (script.keep_alive.count() == 0) {
      asio::steady_timer never(executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    for (;;) {
      asio::steady_timer pause(executor, script.keep_alive);
      auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error)
        co_return;
      session->send(R"({"type":"ka"})");
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error)
        co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      {
        // Recorded before parsing, so frames that are not valid JSON show up in frames() too; the
        // loop then ignores them and reads on.
        std::lock_guard hold(shared->lock);
        shared->frames.push_back(text);
      }
      auto frame = json::parse(text);
      if (!frame || !frame->is_object())
        continue;
      std::string type = frame->value("type", "");
      std::string id = frame->value("id", "");
      if (type == "connection_init") {
        // instead wins even when acknowledge is false. ack_limit is pasted in as raw JSON, so
        // "300000" becomes the number in "connectionTimeoutMs":300000, and a test can supply a
        // value of another type.
        if (script.instead)
          session->send(*script.instead);
        else if (script.acknowledge)
          session->send(script.ack_limit
                            ? fmt::format(R"({{"type":"connection_ack","connectionTimeoutMs":{}}})",
                                          *script.ack_limit)
                            : std::string(R"({"type":"connection_ack"})"));
      } else if (type == "subscribe") {
        std::string channel = frame->value("channel", "");
        std::string authorisation =
            frame->contains("authorization") ? json::compact((*frame)["authorization"]) : "";
        // The frame stays recorded, but no subscription is kept, so push() will not count this
        // channel.
        if (!script.subscribe)
          continue;
        if (script.refused.contains(channel)) {
          session->send(json::compact(json::Value{
              {"type", "subscribe_error"},
              {"id", id},
              {"errors", json::Value::array({{{"errorType", "UnauthorizedException"}}})}}));
          continue;
        }
        {
          // Stored before the success is queued, so a push made once the client has seen
          // subscribe_success finds the subscription.
          std::lock_guard hold(shared->lock);
          session->subscriptions.push_back({id, channel, authorisation});
        }
        session->send(json::compact(json::Value{{"type", "subscribe_success"}, {"id", id}}));
      } else if (type == "unsubscribe") {
        // Sends no reply. Every subscription with this id goes, and an unknown id changes nothing.
        std::lock_guard hold(shared->lock);
        std::erase_if(session->subscriptions, [&](const Subscription& s) { return s.id == id; });
      }
    }
  };
  // Whichever loop finishes first cancels the other two, and this waits until they have ended, so
  // their references to ws, script and out stay valid.
  co_await (reader() || writer() || beating());
  std::lock_guard hold(shared->lock);
  // Someone may still hold a pointer to the session. Clearing the subscriptions stops pushes to
  // it, and the empty close replaces one that refers to a stream about to be destroyed.
  session->subscriptions.clear();
  session->close = [] {};
}

template <class Stream>
asio::awaitable<void> served(std::shared_ptr<FakeCloud::Shared> shared, Stream& stream,
                             std::size_t connection) {
  // Kept across requests, because a read may take in the first bytes of the next one. The parser,
  // in contrast, serves a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit for request bodies. A body above 64 MiB fails the read and ends
    // the connection unanswered.
    parser.body_limit(64 * 1024 * 1024);
    auto [error, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return;
    auto request = parser.release();
    Logged log{connection,
               std::string(request.method_string()),
               std::string(request.target()),
               {},
               request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header keeps its last value.
      log.headers[name] = std::string(field.value());
    }
    // Routing ignores the query, so "/a?x=1" is looked up as "/a"; the logged target keeps it.
    std::string path(request.target().substr(0, request.target().find('?')));
    std::function<void(const Logged&)> hook;
    {
      // Copied so that it runs with the lock released and may call locking methods such as
      // requests(). It runs on the server thread, so it must not call push(), send_all() or
      // close_sockets(), which wait for that same thread. The same holds for handlers.
      std::lock_guard hold(shared->lock);
      hook = shared->hook;
    }
    if (hook)
      hook(log);
    // Comes before the bearer check and the routes, so neither applies to an upgrade. A plain
    // request for this path falls through to them.
    if (path == "/event/realtime" && websocket::is_upgrade(request)) {
      {
        std::lock_guard hold(shared->lock);
        shared->logged.push_back(log);
      }
      if (!authorised(log.headers["sec-websocket-protocol"])) {
        {
          std::lock_guard hold(shared->lock);
          ++shared->refused_upgrades;
        }
        Answer refusal;
        refusal.status = 401;
        (void)co_await answer(stream, refusal, false, false);
        co_return;
      }
      co_await realtime(shared, stream, std::move(request));
      co_return;
    }
    Answer a;
    FakeCloud::Handler handler;
    {
      std::lock_guard hold(shared->lock);
      shared->logged.push_back(log);
      bool is_head = request.method() == http::verb::head;
      std::size_t matched = 0;
      // Keeps the longest match: for "/machine/link", a handler on that path (13 characters) beats
      // one under "/machine" (8). The added slash keeps "/machinery" from matching "/machine".
      // Methods must be equal, so HEAD does not fall back to GET.
      for (const auto& [key, handled] : shared->handlers)
        if (key.first == log.method && key.second.size() >= matched &&
            (path == key.second || (handled.under && path.starts_with(key.second + "/")))) {
          handler = handled.handler;
          matched = key.second.size();
        }
      // HEAD "/" needs no credential either way: this branch answers it when a date is set, and
      // the next one exempts it when none is.
      if (is_head && path == "/" && shared->date) {
        a.head_date = true;
        a.date = *shared->date;
      } else if (shared->bearer && log.headers["authorization"] != "Bearer " + *shared->bearer &&
                 !(is_head && path == "/")) {
        a.status = 401;
        a.scripted.body = R"({"message":"the credential is not known"})";
      } else if (handler) {
        // Answered below, off the lock.
      } else if (auto it = shared->routes.find({log.method, path}); it != shared->routes.end()) {
        auto& route = it->second;
        const auto& statuses = route.scripted.statuses;
        // With statuses {500, 200}, the first request gets 500, the second 200, and the third
        // min(2, 1) = 1, so 200 again. An empty list means 200.
        a.status = statuses.empty() ? 200 : statuses[std::min(route.answered, statuses.size() - 1)];
        a.scripted = route.scripted;
        ++route.answered;
      } else {
        a.scripted.body = R"({"message":"no such route"})";
      }
    }
    // A handler may have been found although the bearer check or the date took the request; these
    // tests keep it from running then.
    if (handler && a.status != 401 && !a.head_date) {
      a.scripted = handler(log);
      const auto& statuses = a.scripted.statuses;
      // Only the first status counts, since no tally is kept for handlers. One that answers in
      // turn must keep its own count.
      a.status = statuses.empty() ? 200 : statuses.front();
    }
    bool again =
        co_await answer(stream, a, request.method() == http::verb::head, request.keep_alive());
    if (!again)
      co_return;
  }
}

asio::awaitable<void> connected(std::shared_ptr<FakeCloud::Shared> shared, tcp::socket socket) {
  std::size_t connection;
  {
    std::lock_guard hold(shared->lock);
    // Counted before any TLS handshake, so a client that rejects the certificate still adds a
    // connection, though it logs no request.
    connection = ++shared->connections;
  }
  if (!shared->secure) {
    co_await served(shared, socket, connection);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), shared->tls);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
  if (error)
    co_return;
  co_await served(shared, stream, connection);
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accepting(std::shared_ptr<FakeCloud::Shared> shared) {
  for (;;) {
    auto [error, socket] =
        co_await shared->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return;
    // Spawned separately, so a delayed reply on one connection does not hold up the others. An
    // exception that leaves the coroutine is discarded by detached and just ends that connection.
    asio::co_spawn(shared->io, connected(shared, std::move(socket)), asio::detached);
  }
}

} // namespace

// Binds and listens before returning, so port() is valid and clients can connect as soon as the
// object exists.
FakeCloud::FakeCloud(Mode mode, std::optional<Certificates> certificates)
    : mode_(mode), io_(std::make_unique<asio::io_context>()),
      shared_(std::make_shared<Shared>(*io_)) {
  shared_->secure = mode == Mode::Tls;
  if (shared_->secure) {
    certificates_ = certificates ? std::move(*certificates) : for_loopback();
    shared_->tls.use_certificate_chain(asio::buffer(certificates_.certificate));
    shared_->tls.use_private_key(asio::buffer(certificates_.key), asio::ssl::context::pem);
  }
  shared_->acceptor.open(tcp::v4());
  shared_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system pick a free one, so several fakes can run side by side; port() reads
  // back the choice.
  shared_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
  shared_->acceptor.listen();
  // Spawned before the thread starts because run() returns at once when the context has no work.
  asio::co_spawn(shared_->io, accepting(shared_), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

// Waits for a handler in progress to finish, so it must not be called from one: the thread would
// be joining itself. A second call does nothing more. Suspended connections stay in memory until
// the destructor.
void FakeCloud::stop() {
  io_->stop();
  if (thread_.joinable())
    thread_.join();
}

FakeCloud::~FakeCloud() {
  stop();
  // Dropping the io_context drops the tasks, and with them the listener and every connection.
  shared_.reset();
  io_.reset();
}

void FakeCloud::script(const std::string& method, const std::string& path, Scripted scripted) {
  std::lock_guard hold(shared_->lock);
  // Scripting a route again also resets its count, so its statuses start over from the first.
  shared_->routes[{method, path}] = Route{std::move(scripted), 0};
}

void FakeCloud::handle(const std::string& method, const std::string& path, Handler handler,
                       bool under) {
  std::lock_guard hold(shared_->lock);
  shared_->handlers[{method, path}] = Shared::Handled{std::move(handler), under};
}

void FakeCloud::bearer(std::string credential) {
  std::lock_guard hold(shared_->lock);
  shared_->bearer = std::move(credential);
}

void FakeCloud::date(std::string date) {
  std::lock_guard hold(shared_->lock);
  shared_->date = std::move(date);
}

std::uint16_t FakeCloud::port() const {
  return shared_->acceptor.local_endpoint().port();
}

std::string FakeCloud::url(const std::string& host) const {
  return fmt::format("{}://{}:{}", mode_ == Mode::Tls ? "https" : "http", host, port());
}

void FakeCloud::write_authority(const std::filesystem::path& path) const {
  // In plain mode no certificates are made, so the file comes out empty.
  std::ofstream(path, std::ios::binary) << certificates_.authority;
}

void FakeCloud::realtime(Realtime realtime) {
  std::lock_guard hold(shared_->lock);
  shared_->realtime = std::move(realtime);
}

void FakeCloud::on_request(std::function<void(const Logged&)> hook) {
  std::lock_guard hold(shared_->lock);
  shared_->hook = std::move(hook);
}

namespace {
// Runs `work` on the server's thread and waits for it.
template <class Work> void on_server(asio::io_context& io, Work work) {
  // Capturing by reference works because the caller's frame stays until the task has run. The wait
  // ends only if the context runs that task, so this must not be called from the server thread or
  // after stop().
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}
} // namespace

// Returns the number of frames queued, not delivered; two matching subscriptions on one socket
// count as 2. The event goes in as raw JSON: id "s1" and event {"a":1} give
// {"type":"data","id":"s1","event":{"a":1}}.
std::size_t FakeCloud::push(const std::string& channel, const std::string& event) {
  std::size_t sent = 0;
  on_server(*io_, [&] {
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> to;
    {
      std::lock_guard hold(shared_->lock);
      for (const auto& weak : shared_->sessions)
        if (auto session = weak.lock())
          for (const auto& s : session->subscriptions)
            if (s.channel == channel)
              to.emplace_back(session, s.id);
    }
    for (auto& [session, id] : to) {
      session->send(fmt::format(R"({{"type":"data","id":"{}","event":{}}})", id, event));
      ++sent;
    }
  });
  return sent;
}

namespace {
// Returns owning pointers, so the sessions stay alive while the caller uses them after the lock is
// released.
std::vector<std::shared_ptr<Session>> open_sessions(FakeCloud::Shared& shared) {
  std::lock_guard hold(shared.lock);
  std::vector<std::shared_ptr<Session>> open;
  for (const auto& weak : shared.sessions)
    if (auto session = weak.lock())
      open.push_back(session);
  return open;
}
} // namespace

void FakeCloud::send_all(const std::string& text) {
  on_server(*io_, [&] {
    for (auto& session : open_sessions(*shared_))
      session->send(text);
  });
}

// Returns once the sockets are closed. Their coroutines notice afterwards, so subscriptions() may
// list the old entries for a moment longer.
void FakeCloud::close_sockets() {
  on_server(*io_, [&] {
    for (auto& session : open_sessions(*shared_))
      session->close();
  });
}

std::size_t FakeCloud::sockets() {
  std::lock_guard hold(shared_->lock);
  return shared_->sockets;
}

std::size_t FakeCloud::refused_upgrades() {
  std::lock_guard hold(shared_->lock);
  return shared_->refused_upgrades;
}

std::vector<std::string> FakeCloud::frames() {
  std::lock_guard hold(shared_->lock);
  return shared_->frames;
}

std::vector<Subscription> FakeCloud::subscriptions() {
  std::lock_guard hold(shared_->lock);
  std::vector<Subscription> all;
  for (const auto& weak : shared_->sessions)
    if (auto session = weak.lock())
      all.insert(all.end(), session->subscriptions.begin(), session->subscriptions.end());
  return all;
}

std::vector<Logged> FakeCloud::requests() {
  std::lock_guard hold(shared_->lock);
  return shared_->logged;
}

std::size_t FakeCloud::connections() {
  std::lock_guard hold(shared_->lock);
  return shared_->connections;
}

// The time in milliseconds ends the channel name, so 5000 would give "machines/mch/5000" and calls
// in different milliseconds give different channels. The host is a fixed name, while realtimeUrl
// holds the address to connect to.
std::string channel_answer(const FakeCloud& cloud, std::string_view machine,
                           std::string_view agents, std::string_view scheme) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return json::compact(json::Value{
      {"channel", fmt::format("machines/{}/{}", machine, now)},
      {"agents", std::string(agents)},
      {"realtimeUrl", fmt::format("{}://127.0.0.1:{}/event/realtime", scheme, cloud.port())},
      {"host", "abc.appsync-api.eu-west-1.amazonaws.com"}});
}

void script_linked(FakeCloud& cloud) {
  // The channel is computed once, here, so repeated GETs return the same one until the route is
  // scripted again.
  cloud.script("GET", "/machine/channel", reply(200, channel_answer(cloud)));
  cloud.script("POST", "/machine/link", reply(200, "{}"));
  cloud.script("POST", "/machine-pairings/standing", reply(200, R"({"gone":false})"));
  cloud.script("PUT", "/machine/report", reply(200, R"({"machine":{}})"));
}

} // namespace corvane::fakes
