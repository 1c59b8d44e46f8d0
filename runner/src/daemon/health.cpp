/*
 * Answers plain HTTP on the loopback address with the daemon's liveness, readiness and gauges. The
 * acceptor made by `bind` goes to `serve`, which accepts connections one after another and starts
 * a `session` coroutine for each one that gets a place. For each request the session takes a fresh
 * snapshot with `Facts::of` and hands it to `answer`, which chooses status and text from its
 * arguments alone and touches neither socket nor daemon. Sessions hold the daemon by shared
 * pointer, so it outlives whichever connection is still open.
 */
#include "daemon/health.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/sockets.hpp"
#include "daemon/state.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "local/accepting.hpp"

namespace corvane::daemon::health {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view plain = "text/plain; charset=utf-8";
constexpr std::string_view metrics_type = "text/plain; version=0.0.4; charset=utf-8";

// Wall-clock time, because `Facts::of` expects milliseconds since 1970 to compare with the link's
// last-heard time; a steady clock has no such origin.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Runs until a read or write fails, keep-alive ends or the deadline passes. The unnamed Permit is
// never read: it lives in the coroutine frame, so the connection's place stays taken until the
// session is over.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Daemon> daemon,
                              std::chrono::milliseconds cut, local::accepting::Permit) {
  beast::tcp_stream stream(std::move(socket));
  // One deadline for the whole connection: whatever is still in progress when it passes is cut.
  stream.expires_after(cut);
  // Kept outside the loop: a read may take in bytes of the next pipelined request, and a fresh
  // buffer for each request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // With `empty_body` the read fails on a request that carries a body, so such a connection ends
    // unanswered before its method is looked at.
    http::request<http::empty_body> request;
    auto [read_error, read] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error)
      break;
    std::string_view target = request.target();
    // "/readyz?x=1" becomes "/readyz"; without a '?' `find` gives npos and the whole target stays.
    // Both views point into `request`, which lives to the end of this round.
    std::string_view path = target.substr(0, target.find('?'));
    auto facts = Facts::of(*daemon, now_ms());
    auto routed = answer(request.method_string(), path, facts);
    http::response<http::string_body> response(static_cast<http::status>(routed.status),
                                               request.version());
    response.set(http::field::content_type, routed.content_type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(routed.body);
    // Sets Content-Length from the body, so it has to come after the body is filled and before a
    // HEAD answer drops it.
    response.prepare_payload();
    if (request.method() == http::verb::head)
      response.body().clear(); // the length stays the one a GET is told
    auto [write_error, wrote] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !response.keep_alive())
      break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

} // namespace

// Copies every value out at once, so one answer is built from one set of facts even while the
// daemon goes on changing.
Facts Facts::of(const Daemon& daemon, std::uint64_t now) {
  Facts facts;
  facts.version = CORVANE_VERSION;
  facts.running = daemon.runs().running();
  facts.link_connected = daemon.link().up();
  facts.log_trouble = daemon.home().log_trouble();
  // Zero means never heard and leaves the age empty. The comparison keeps the unsigned subtraction
  // from wrapping when the clock was set back: heard 5000 at now 4000 gives 0, heard 10000 at now
  // 12999 gives 2.
  if (auto heard = daemon.link().last_heard(); heard != 0)
    facts.last_heard_age = heard >= now ? 0 : (now - heard) / 1000;
  facts.laws_down = guard::laws::evaluator::shared_down();
  return facts;
}

Answer answer(std::string_view method, std::string_view path, const Facts& facts) {
  if (method != "GET" && method != "HEAD")
    return {405, plain, "only GET is answered\n"};
  // Troubles add up: each one forces 503 and appends its line, whatever the link says. A connected
  // link with no law engine thus answers 503 with "linked" followed by the engine's reason.
  if (path == "/readyz") {
    Answer ready = facts.link_connected ? Answer{200, plain, "linked\n"}
                                        : Answer{503, plain, "not linked to the cloud\n"};
    if (facts.laws_down) {
      ready.status = 503;
      ready.body += fmt::format("no law engine runs ({})\n", *facts.laws_down);
    }
    if (facts.log_trouble) {
      ready.status = 503;
      ready.body += fmt::format("the runner log cannot be written: {}\n", *facts.log_trouble);
    }
    return ready;
  }
  if (path == "/healthz")
    return {200, plain, "ok\n"};
  if (path == "/metrics") {
    std::string body = fmt::format("# TYPE corvane_up gauge\n"
                                   "corvane_up 1\n"
                                   "# TYPE corvane_build_info gauge\n"
                                   "corvane_build_info{{version=\"{}\"}} 1\n"
                                   "# TYPE corvane_link_connected gauge\n"
                                   "corvane_link_connected {}\n"
                                   "# TYPE corvane_sessions_running gauge\n"
                                   "corvane_sessions_running {}\n",
                                   facts.version, facts.link_connected ? 1 : 0, facts.running);
    // The gauge is left out while nothing was ever heard, since a 0 would read as heard just now.
    if (facts.last_heard_age)
      body += fmt::format("# TYPE corvane_link_last_heard_age_seconds gauge\n"
                          "corvane_link_last_heard_age_seconds {}\n",
                          *facts.last_heard_age);
    return {200, metrics_type, std::move(body)};
  }
  return {404, plain, "not found\n"};
}

std::expected<tcp::acceptor, boost::system::error_code> bind(const asio::any_io_executor& executor,
                                                             std::uint16_t port) {
  return corvane::cloud::sockets::listening(executor, {asio::ip::address_v4::loopback(), port});
}

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<Daemon> daemon,
                            std::chrono::milliseconds cut) {
  // One key: the endpoint's connections share its 16 places, whoever the caller.
  local::accepting::Table<int> places({connections_max, connections_max});
  for (;;) {
    // Each connection on a strand of its own: the stream's deadline timer and its reads must not
    // run at once on two of the daemon's threads.
    auto socket = co_await corvane::cloud::sockets::accepted(
        listener, asio::make_strand(listener.get_executor()));
    if (!socket) {
      if (socket.error() == asio::error::operation_aborted)
        co_return;
      // A failure that lasts (no descriptor left) would otherwise be retried at once, forever.
      asio::steady_timer pause(listener.get_executor(), local::accepting::accept_pause);
      auto [stopped] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped)
        co_return;
      continue;
    }
    auto slot = places.taken(0);
    if (!slot)
      continue; // closed unanswered
    // Read before the socket is moved: the order in which call arguments are evaluated is not
    // fixed, so asking inside the call could ask a moved-from socket.
    auto strand = socket->get_executor();
    asio::co_spawn(strand, session(std::move(*socket), daemon, cut, std::move(*slot)),
                   asio::detached);
  }
}

} // namespace corvane::daemon::health
