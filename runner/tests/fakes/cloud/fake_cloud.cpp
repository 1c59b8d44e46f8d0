// GCC 12 misreads how Asio allocates coroutine frames (-Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "fake_cloud.hpp"

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace corvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeCloud::Shared {
  explicit Shared(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  bool secure = false;

  std::mutex lock;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::optional<std::string> bearer;
  std::optional<std::string> date;
  std::vector<Logged> logged;
  std::size_t connections = 0;
};

namespace {

struct Answer {
  unsigned status = 404;
  Scripted scripted;
  bool head_date = false;
  std::string date;
};

std::string reason_of(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const Answer& a, bool head, bool keep_alive) {
  if (a.scripted.delay.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, a.scripted.delay);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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
  for (const auto& [name, value] : a.scripted.headers)
    response.set(name, value);
  response.body() = a.scripted.body;
  response.keep_alive(keep_alive);
  if (a.scripted.chunked)
    response.chunked(true);
  else
    response.prepare_payload();
  if (head) {
    http::response_serializer<http::string_body> serializer(response);
    auto [error, n] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    co_return !error && keep_alive;
  }
  auto [error, n] =
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  co_return !error && keep_alive && !a.scripted.close_after;
}

template <class Stream>
asio::awaitable<void> served(std::shared_ptr<FakeCloud::Shared> shared, Stream& stream,
                             std::size_t connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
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
      log.headers[name] = std::string(field.value());
    }
    std::string path(request.target().substr(0, request.target().find('?')));
    Answer a;
    {
      std::lock_guard hold(shared->lock);
      shared->logged.push_back(log);
      bool is_head = request.method() == http::verb::head;
      if (is_head && path == "/" && shared->date) {
        a.head_date = true;
        a.date = *shared->date;
      } else if (shared->bearer && log.headers["authorization"] != "Bearer " + *shared->bearer &&
                 !(is_head && path == "/")) {
        a.status = 401;
        a.scripted.body = R"({"message":"the credential is not known"})";
      } else if (auto it = shared->routes.find({log.method, path}); it != shared->routes.end()) {
        auto& route = it->second;
        const auto& statuses = route.scripted.statuses;
        a.status = statuses.empty() ? 200 : statuses[std::min(route.answered, statuses.size() - 1)];
        a.scripted = route.scripted;
        ++route.answered;
      } else {
        a.scripted.body = R"({"message":"no such route"})";
      }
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
    asio::co_spawn(shared->io, connected(shared, std::move(socket)), asio::detached);
  }
}

} // namespace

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
  shared_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
  shared_->acceptor.listen();
  asio::co_spawn(shared_->io, accepting(shared_), asio::detached);
  thread_ = std::thread([io = io_.get()] { io->run(); });
}

FakeCloud::~FakeCloud() {
  io_->stop();
  thread_.join();
  // Dropping the io_context drops the tasks, and with them the listener and every connection.
  shared_.reset();
  io_.reset();
}

void FakeCloud::script(const std::string& method, const std::string& path, Scripted scripted) {
  std::lock_guard hold(shared_->lock);
  shared_->routes[{method, path}] = Route{std::move(scripted), 0};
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
  std::ofstream(path, std::ios::binary) << certificates_.authority;
}

std::vector<Logged> FakeCloud::requests() {
  std::lock_guard hold(shared_->lock);
  return shared_->logged;
}

std::size_t FakeCloud::connections() {
  std::lock_guard hold(shared_->lock);
  return shared_->connections;
}

} // namespace corvane::fakes
