/*
 * Guards a home with the runner lock and carries one request and one answer over a local socket. A
 * Connection reads its request line first, because a line with a nonce is kept in asked_ and later
 * makes seal add a proof. It then either writes one answer line and closes, or writes an
 * acceptance and gives its stream away as Carried. alone_after asks the lock's present holder over
 * the grant socket, then polls hold until the wait runs out.
 */
#include "local/local.hpp"

#include <sys/socket.h>

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/line.hpp"
#include "local/proof.hpp"
#include "local/unix_socket.hpp"
#include "owner/unix.hpp"
#include "places/runtime_folder.hpp"
#include "process/pool.hpp"

namespace corvane::local {

using namespace asio::experimental::awaitable_operators;

Path path_of(Endpoint endpoint, const home::Home& home) {
  switch (endpoint) {
  case Endpoint::Runner:
    return runner_socket(home);
  case Endpoint::Grant:
    return home.path() / "grant.sock";
  }
  return {};
}

Path runner_socket(const home::Home& home) {
  // Changed in place: a copy of the path would be split into its parts again.
  Path path = home.runner_lock();
  path.replace_extension("sock");
  return path;
}

Held::~Held() {
  // A moved-from Held has an empty lock_, because the move constructor resets it, so one lock is
  // released by one destructor.
  if (lock_)
    owner::unix::release(path_, std::move(*lock_));
}

std::expected<Path, LocalError> runtime_prepared() {
  auto folder = places::runtime_folder::prepared();
  if (!folder)
    return std::unexpected(LocalError::home_failed(home::HomeError::prepare(
        places::runtime_folder::runtime_folder(), std::move(folder.error()))));
  return std::move(*folder);
}

std::expected<std::optional<Held>, LocalError> hold(const home::Home& home) {
  if (auto folder = runtime_prepared(); !folder)
    return std::unexpected(std::move(folder.error()));
  Path path = home.runner_lock();
  auto taken = owner::unix::exclusive(path);
  if (!taken)
    return std::unexpected(LocalError::cannot_lock(path, std::move(taken.error())));
  if (!*taken)
    return std::optional<Held>();
  return std::optional<Held>(std::in_place, std::move(path), std::move(**taken));
}

std::expected<Held, LocalError> hold_or_running(const home::Home& home) {
  CORVANE_TRY(held, hold(home));
  if (!held)
    return std::unexpected(LocalError::already_running(runner_socket(home)));
  return std::move(*held);
}

std::expected<Stream, LocalError> closing_stream(const asio::any_io_executor& executor) {
  owner::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  Stream stream(executor);
  boost::system::error_code ec;
  // fd owns the descriptor until assign succeeds, so a failed assign leaves the closing to fd.
  // After success fd lets go of it, or the descriptor would be closed twice.
  stream.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec)
    return std::unexpected(LocalError::socket_failed(io_of(ec)));
  (void)fd.release();
  return stream;
}

owner::IoError io_of(const boost::system::error_code& ec) {
  // An error number can be read as errno only in these two categories. Asio's end of file, for
  // example, has value 2 in a category of its own and would turn into ENOENT, so other categories
  // keep just their message.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return owner::IoError::os(ec.value());
  return owner::IoError::invalid_data(ec.message());
}

asio::awaitable<std::expected<std::string, LocalError>>
Connection::request_line(std::chrono::nanoseconds timeout) {
  // A caller writes its line as soon as it connects, so the line is mostly there already and
  // is taken without arming a timer.
  line::Cut cut;
  auto over = line::read_ready(stream_, cut);
  if (!over)
    co_return std::unexpected(std::move(over.error()));
  if (*over)
    co_return line::finished(std::move(cut), &read_ahead_);
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  // Whichever finishes first cancels the other, and the index tells which it was: 0 for the line,
  // 1 for the timer. cut goes along so that bytes already taken from the stream stay part of the
  // line. as_tuple makes the cancelled wait return its error instead of throwing.
  auto first = co_await (line::read(stream_, &read_ahead_, std::move(cut)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(LocalError::no_request());
  co_return std::move(std::get<0>(first));
}

std::expected<json::Value, LocalError> Connection::request_value(std::string_view line) {
  auto value = line::read(line);
  if (!value)
    return std::unexpected(LocalError::not_contract(std::move(value.error())));
  return std::move(*value);
}

asio::awaitable<std::expected<void, LocalError>> Connection::answer_value(json::Ordered value,
                                                                          std::string before) {
  auto bytes = line::encoded(value);
  if (!bytes) {
    close();
    co_return std::unexpected(std::move(bytes.error()));
  }
  const std::size_t from = before.size();
  co_return co_await answer_line(std::move(before) + *bytes, from);
}

void Connection::seal(std::string& bytes, std::size_t from) const {
  if (!key_ || asked_.empty())
    return;
  // The proof is made into a string of its own before bytes is cut, because the view passed in
  // points into bytes. With a keep-alive tail of 5 bytes, from is 5: those 5 stay as they are and
  // the line after them is replaced.
  std::string sealed = proof::sealed(std::string_view(bytes).substr(from), *key_, asked_);
  bytes.resize(from);
  bytes += sealed;
}

asio::awaitable<std::expected<void, LocalError>> Connection::answer_line(std::string bytes,
                                                                         std::size_t from) {
  // The exchange empties at_answer_ before the call, so the callback runs at most once, and it
  // runs before the write, which may wait on a slow caller.
  if (auto let_go = std::exchange(at_answer_, {}))
    let_go();
  seal(bytes, from);
  auto wrote = co_await line::written(stream_, std::move(bytes));
  if (!wrote) {
    close();
    co_return wrote;
  }
  auto hung = unix_socket::hang_up(stream_);
  close();
  co_return hung;
}

asio::awaitable<std::expected<Carried, LocalError>>
Connection::into_served(protocol::ServedAnswer served) {
  auto encoded = line::encoded_record(served);
  if (!encoded) {
    close();
    co_return std::unexpected(std::move(encoded.error()));
  }
  seal(*encoded, 0);
  auto wrote = co_await line::written(stream_, std::move(*encoded));
  if (!wrote) {
    close();
    co_return std::unexpected(std::move(wrote.error()));
  }
  // stream_ is moved out here, so this Connection can write no further answer. read_ahead_ goes
  // with it, or the bytes sent behind the request line would be lost.
  co_return Carried{std::move(stream_), std::move(read_ahead_)};
}

void Connection::close() noexcept {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

namespace {

using Asked = std::expected<protocol::GrantAnswer, LocalError>;

// What the daemon said, for the StillRunning sentence.
std::string said(const Asked& asked) {
  if (!asked)
    return asked.error().message();
  if (std::holds_alternative<protocol::GrantAnswer::Stopping>(asked->outcome))
    return "it said it was stopping";
  return "it answered " + asked->debug();
}

} // namespace

asio::awaitable<std::expected<Held, LocalError>> alone_after(home::Home home,
                                                             protocol::GrantRequest request,
                                                             std::chrono::nanoseconds wait,
                                                             asio::any_io_executor blocking) {
  auto first = hold(home);
  if (!first)
    co_return std::unexpected(std::move(first.error()));
  if (*first)
    co_return std::move(**first);

  // Set before the daemon is asked, so the asking uses up part of the wait: with a wait of 10 s
  // and 3 s spent asking, 7 s remain for polling.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto ask = [home, request = std::move(request), wait] {
    return unix_socket::ask<protocol::GrantAnswer>(home, Endpoint::Grant, request, wait);
  };
  auto pooled = co_await process::on_pool(blocking, std::move(ask));
  // A failure of the pool becomes an error like a failed ask. Neither ends the attempt, because
  // the lock may still come free; the error only feeds the final message.
  Asked asked = pooled ? std::move(*pooled)
                       : std::unexpected(LocalError::socket_failed(
                             owner::IoError::invalid_data(pooled.error().message())));
  if (asked) {
    if (const auto* busy = std::get_if<protocol::GrantAnswer::Busy>(&asked->outcome))
      co_return std::unexpected(LocalError::busy(busy->running));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The lock is tried before the deadline is looked at, so there is one more try after the
    // asking even when that used up the whole wait.
    auto again = hold(home);
    if (!again)
      co_return std::unexpected(std::move(again.error()));
    if (*again)
      co_return std::move(**again);
    if (std::chrono::steady_clock::now() >= deadline)
      break;
    timer.expires_after(lock_poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::unexpected(LocalError::still_running(runner_socket(home), said(asked)));
}

} // namespace corvane::local
