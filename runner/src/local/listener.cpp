/*
 * Runs the daemon's end of a local socket, from claiming the path to closing each caller's
 * connection. bind() clears a leftover socket file and returns a Listener, whose accept() yields a
 * Connection once the caller's user is checked. A Connection reads one request line, then either
 * answers and closes or gives its stream away through into_served(). Descriptors sit in an
 * owner::Fd until Asio has taken them, so each early return closes them.
 */
#include "local/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "local/unix_socket.hpp"
#include "owner/unix.hpp"

namespace corvane::local {

using namespace asio::experimental::awaitable_operators;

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
  // Whichever finishes first cancels the other: index 0 is the read, index 1 the timer. The cut
  // moves along, so bytes already taken above still count as the start of the line.
  auto first = co_await (line::read(stream_, &read_ahead_, std::move(cut)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(LocalError::no_request());
  co_return std::move(std::get<0>(first));
}

// The connection is closed on both paths, so it carries one answer at most. Hanging up comes
// before close() because it needs the open stream, and its result is what the caller gets.
asio::awaitable<std::expected<void, LocalError>> Connection::answer_line(std::string bytes) {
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
  auto wrote = co_await line::write(stream_, std::move(served));
  if (!wrote) {
    close();
    co_return std::unexpected(std::move(wrote.error()));
  }
  // Bytes sent right behind the request line were already read off the socket, so they must travel
  // with the stream: after "request\nabc" the new holder gets "abc" here and not from its next
  // read. This connection is spent afterwards.
  co_return Carried{std::move(stream_), std::move(read_ahead_)};
}

void Connection::close() noexcept {
  boost::system::error_code ignored;
  stream_.close(ignored);
}

} // namespace corvane::local

namespace corvane::local::unix_socket {

namespace {

// Uses lstat, so a symbolic link at the path is looked at itself and not followed. Any failure
// gives none and leaves errno for bind() to report.
std::optional<std::uint64_t> inode_at(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

} // namespace

// Ownership is taken from the source, whose destructor then does nothing; otherwise destroying the
// moved-from object could unlink the socket this one still serves.
Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)), inode_(other.inode_),
      owned_(std::exchange(other.owned_, false)) {}

Listener::~Listener() {
  if (!owned_)
    return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // A path that is already gone yields none, which equals no inode, so nothing is unlinked then
  // either.
  if (inode_at(path_) == inode_)
    ::unlink(path_.c_str());
}

// Tries to accept before waiting, so a caller already queued is taken without a trip through the
// runtime. The descriptor must be non-blocking, or accept4 would hold up the whole thread instead
// of returning EAGAIN.
asio::awaitable<std::expected<Connection, LocalError>> Listener::accept() {
  // Accepted here rather than by Asio, so the connection is close-on-exec from its first moment.
  owner::Fd fd;
  for (;;) {
    fd = owner::Fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd)
      break;
    // An interrupted call, or a caller that gave up while queued, says nothing about the listener,
    // so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
    auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
  }
  auto peer = same_user(fd.get(), nullptr);
  if (!peer)
    co_return std::unexpected(std::move(peer.error()));
  Stream stream(acceptor_.get_executor());
  boost::system::error_code assigned;
  // The descriptor is released only after assign succeeds: earlier, a failure would leak it;
  // without the release, both owners would close it.
  stream.assign(asio::local::stream_protocol(), fd.get(), assigned);
  if (assigned)
    co_return std::unexpected(LocalError::socket_failed(io_of(assigned)));
  (void)fd.release();
  // A caller outside our process namespace is reported with pid 0: no process we can follow.
  std::optional<pid_t> pid;
  if (peer->pid > 0)
    pid = peer->pid;
  co_return Connection(std::move(stream), pid);
}

asio::awaitable<std::expected<Listener, LocalError>> bind(home::Home home, Endpoint endpoint) {
  using protocol_type = asio::local::stream_protocol;
  if (auto ensured = home.ensure(); !ensured)
    co_return std::unexpected(LocalError::home_failed(std::move(ensured.error())));
  if (auto folder = runtime_prepared(); !folder)
    co_return std::unexpected(std::move(folder.error()));
  auto path = address(home, endpoint);
  if (!path)
    co_return std::unexpected(std::move(path.error()));
  const protocol_type::endpoint at(path->native());
  auto executor = co_await asio::this_coro::executor;

  // Binding fails on a path that exists, so a leftover file has to go first. A connect that
  // succeeds shows a process still listening, and its file is left alone.
  if (inode_at(*path)) {
    auto opened = closing_stream(executor);
    if (!opened)
      co_return std::unexpected(std::move(opened.error()));
    Stream probe = std::move(*opened);
    auto [refused] = co_await probe.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (!refused)
      co_return std::unexpected(LocalError::already_running(*path));
    // ENOENT is accepted because the file may vanish between the probe and this call, which is the
    // wanted outcome anyway.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      co_return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  }

  protocol_type::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Opened here rather than by Asio, so the listener is close-on-exec from its first moment;
  // non-blocking, as the accepting above expects.
  owner::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    co_return std::unexpected(LocalError::cannot_listen(*path, owner::IoError::last()));
  // Each later step runs only while ec is clear, so the first failure is kept and reported once
  // below.
  acceptor.assign(at.protocol(), fd.get(), ec);
  if (!ec)
    (void)fd.release();
  if (!ec)
    acceptor.bind(at, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return std::unexpected(LocalError::cannot_listen(*path, io_of(ec)));
  if (::chmod(path->c_str(), 0600) != 0)
    co_return std::unexpected(LocalError::cannot_listen(*path, owner::IoError::last()));
  // Read after binding, since the inode of the new file is what the destructor compares before it
  // unlinks the path.
  auto inode = inode_at(*path);
  if (!inode)
    co_return std::unexpected(LocalError::cannot_listen(*path, owner::IoError::last()));
  co_return Listener(std::move(acceptor), std::move(*path), *inode);
}

} // namespace corvane::local::unix_socket
