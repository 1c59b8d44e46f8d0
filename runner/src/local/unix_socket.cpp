#include "local/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "local/build.hpp"
#include "local/proof.hpp"
#include "owner/unix.hpp"

namespace corvane::local::unix_socket {

using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes.
std::expected<void, owner::IoError> ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
      return std::unexpected(owner::IoError::os(ETIMEDOUT));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    pollfd one{fd, events, 0};
    int n = ::ppoll(&one, 1, &wait, nullptr);
    if (n > 0)
      return {};
    if (n < 0 && errno != EINTR)
      return std::unexpected(owner::IoError::last());
  }
}

// A peer that left before answering, seen from a write or from a read that got nothing yet.
bool peer_left(int error) {
  return error == EPIPE || error == ECONNRESET;
}

std::expected<void, LocalError> sent(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + write_timeout;
  for (;;) {
    if (int error = line::send_ready(fd, bytes)) {
      // A daemon that sheds a caller closes before reading; that is no answer, not a fault.
      if (peer_left(error))
        return std::unexpected(LocalError::no_answer());
      return std::unexpected(LocalError::socket_failed(owner::IoError::os(error)));
    }
    if (bytes.empty())
      return {};
    if (auto r = ready(fd, POLLOUT, deadline); !r)
      return std::unexpected(LocalError::socket_failed(std::move(r.error())));
  }
}

std::expected<std::string, LocalError> received(int fd, std::chrono::nanoseconds timeout,
                                                std::chrono::nanoseconds silence) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // A caller that is kept alive knows the daemon's keep-alive line and hears something at
  // least every `silence`; anything heard puts the limit off again, up to the whole wait.
  const bool kept = silence != unlimited_silence;
  auto heard_by = [&] {
    return kept && silence < timeout
               ? std::min(deadline,
                          Clock::now() + std::chrono::duration_cast<Clock::duration>(silence))
               : deadline;
  };
  auto by = heard_by();
  line::Cut cut;
  std::array<char, line::buffer_size> buffer;
  bool waited = false;
  while (std::size_t room = cut.room()) {
    // The answer is rarely there at once: wait before the first read.
    if (!waited) {
      if (auto r = ready(fd, POLLIN, by); !r) {
        if (by < deadline && r.error().code() == ETIMEDOUT)
          return std::unexpected(LocalError::stopped(silence));
        return std::unexpected(LocalError::socket_failed(std::move(r.error())));
      }
      waited = true;
    }
    ssize_t n = ::recv(fd, buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      cut.took({buffer.data(), static_cast<std::size_t>(n)});
      if (kept) {
        by = heard_by();
        while (cut.is(protocol::alive_line))
          cut.next();
      }
      continue;
    }
    if (n == 0)
      break;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waited = false;
      continue;
    }
    // The daemon closed with our request unread (it sheds a caller that way).
    if (peer_left(errno) && cut.empty())
      return std::unexpected(LocalError::no_answer());
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  }
  return std::move(cut).line();
}

} // namespace

std::expected<Path, LocalError> address(const home::Home& home, Endpoint endpoint) {
  Path path = path_of(endpoint, home);
  if (path.native().size() > path_limit)
    return std::unexpected(LocalError::path_too_long(path));
  return path;
}

std::expected<Peer, owner::IoError> peer_of(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(owner::IoError::last());
  return Peer{cred.uid, cred.gid, cred.pid};
}

std::expected<Peer, LocalError> same_user(int fd, const Path* socket) {
  return same_user(fd, socket, ::geteuid());
}

std::expected<Peer, LocalError> same_user(int fd, const Path* socket, uid_t user) {
  auto peer = peer_of(fd);
  if (!peer)
    return std::unexpected(LocalError::socket_failed(std::move(peer.error())));
  if (peer->uid != user)
    return std::unexpected(LocalError::other_user(
        socket ? socket->string() : fmt::format("a caller of uid {}", peer->uid)));
  return *peer;
}

namespace {

LocalError unproven(const Path& socket) {
  return LocalError::not_running(owner::IoError::permission_denied(
      fmt::format("the program answering on {} did not prove it is Corvane", socket.string())));
}

// One request to the runner socket, on its way to a listener that must prove it is the runner.
struct Asking {
  std::string line;              // the request line with its nonce, which the answer's proof binds
  std::optional<proof::Key> key; // none for a caller in a box, which cannot read it
};

// The caller's request with a nonce. A listener whose pid reads 0 lives outside this process's
// pid namespace: the caller runs in a box, which cannot read the runner home (so not the key)
// and keeps the runtime folder, where the runner socket lies, unwritable, so only the runner
// outside can have bound the socket. Outside a box, a key that cannot be read fails before
// anything is written: a request may carry a tool's input.
std::expected<Asking, LocalError> asking(const home::Home& home, const Peer& peer,
                                         std::string_view request_line, const Path& socket) {
  Asking out;
  if (peer.pid != 0) {
    out.key = proof::read(home);
    if (!out.key)
      return std::unexpected(LocalError::not_running(owner::IoError::permission_denied(
          fmt::format("the runner's key {} cannot be read, so the program answering on {} "
                      "cannot prove it is Corvane",
                      proof::key_path(home).string(), socket.string()))));
  }
  auto nonce = proof::nonce();
  if (!nonce)
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  auto line = proof::asked(request_line, *nonce);
  if (!line)
    return std::unexpected(
        LocalError::not_contract(json::JsonError::invalid("a request line is no JSON object")));
  out.line = std::move(*line);
  return out;
}

// The answer line when it proves the runner, without the proof's members.
std::expected<std::string, LocalError> proven(const Asking& asked, std::string_view answer,
                                              const Path& socket) {
  auto opened = proof::opened(answer, asked.line, asked.key ? &*asked.key : nullptr);
  if (asked.key) {
    if (!opened.proven)
      return std::unexpected(unproven(socket));
  } else if (opened.build != build::mark()) {
    return std::unexpected(LocalError::other_build());
  }
  return std::move(opened.line);
}

} // namespace

std::expected<std::string, LocalError> exchange(const home::Home& home, Endpoint endpoint,
                                                std::string_view request_line,
                                                std::chrono::nanoseconds read_timeout,
                                                std::chrono::nanoseconds silence_limit,
                                                int handed) {
  auto path = address(home, endpoint);
  if (!path)
    return std::unexpected(std::move(path.error()));
  owner::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path->c_str(), path->native().size());
  // A daemon that stopped accepting fills its backlog; the wait to connect is bounded like a
  // write, so a relay never hangs there.
  const timeval bound{static_cast<time_t>(write_timeout.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return std::unexpected(LocalError::not_running(owner::IoError::last()));
  auto peer = same_user(fd.get(), &*path);
  if (!peer)
    return std::unexpected(std::move(peer.error()));
  std::optional<Asking> asked;
  if (endpoint == Endpoint::Runner) {
    auto made = asking(home, *peer, request_line, *path);
    if (!made)
      return std::unexpected(std::move(made.error()));
    asked = std::move(*made);
    request_line = asked->line;
  } else if (peer->pid != 0 && !build::runs_this_program(peer->pid)) {
    // The owner's commands take any build's daemon, which a forged mark cannot misuse: they
    // carry no tool's input and take no answer for the runner's laws.
    return std::unexpected(LocalError::not_running(owner::IoError::permission_denied(
        fmt::format("the program answering on {} is not Corvane", path->string()))));
  }
  if (handed >= 0 && !request_line.empty()) {
    // The first byte carries the descriptor; the rest goes as any request does.
    iovec first{const_cast<char*>(request_line.data()), 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &first;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* carried = CMSG_FIRSTHDR(&message);
    carried->cmsg_level = SOL_SOCKET;
    carried->cmsg_type = SCM_RIGHTS;
    carried->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(carried), &handed, sizeof(int));
    if (::sendmsg(fd.get(), &message, MSG_NOSIGNAL) != 1)
      return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
    request_line.remove_prefix(1);
  }
  if (auto r = sent(fd.get(), request_line); !r)
    return std::unexpected(std::move(r.error()));
  auto answer = received(fd.get(), read_timeout, silence_limit);
  if (!answer || !asked)
    return answer;
  return proven(*asked, *answer, *path);
}

std::expected<void, LocalError> hang_up(Stream& stream) {
  boost::system::error_code ec;
  stream.shutdown(Stream::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected)
    return std::unexpected(LocalError::socket_failed(io_of(ec)));
  return {};
}

namespace {

std::optional<std::uint64_t> inode_at(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

} // namespace

Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), path_(std::move(other.path_)), inode_(other.inode_),
      key_(std::move(other.key_)), user_(other.user_), owned_(std::exchange(other.owned_, false)) {}

Listener::~Listener() {
  if (!owned_)
    return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (inode_at(path_) == inode_)
    ::unlink(path_.c_str());
}

asio::awaitable<std::expected<Connection, LocalError>> Listener::accept() {
  // Accepted here rather than by Asio, so the connection is close-on-exec from its first moment.
  owner::Fd fd;
  for (;;) {
    fd = owner::Fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd)
      break;
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
    auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return std::unexpected(LocalError::socket_failed(io_of(ec)));
  }
  auto peer = same_user(fd.get(), nullptr, user_);
  if (!peer)
    co_return std::unexpected(std::move(peer.error()));
  Stream stream(acceptor_.get_executor());
  boost::system::error_code assigned;
  stream.assign(asio::local::stream_protocol(), fd.get(), assigned);
  if (assigned)
    co_return std::unexpected(LocalError::socket_failed(io_of(assigned)));
  (void)fd.release();
  // A caller outside our process namespace is reported with pid 0: no process we can follow.
  std::optional<pid_t> pid;
  if (peer->pid > 0)
    pid = peer->pid;
  co_return Connection(std::move(stream), pid, key_);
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

  if (inode_at(*path)) {
    auto opened = closing_stream(executor);
    if (!opened)
      co_return std::unexpected(std::move(opened.error()));
    Stream probe = std::move(*opened);
    auto [refused] = co_await probe.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (!refused)
      co_return std::unexpected(LocalError::already_running(*path));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      co_return std::unexpected(LocalError::socket_failed(owner::IoError::last()));
  }

  // Written before the socket is bound, so a relay that reaches this daemon reads its key.
  std::shared_ptr<const proof::Key> key;
  if (endpoint == Endpoint::Runner) {
    auto fresh = proof::fresh(home);
    if (!fresh)
      co_return std::unexpected(std::move(fresh.error()));
    key = std::make_shared<const proof::Key>(*fresh);
  }

  protocol_type::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Opened here rather than by Asio, so the listener is close-on-exec from its first moment;
  // non-blocking, as the accepting above expects.
  owner::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    co_return std::unexpected(LocalError::cannot_listen(*path, owner::IoError::last()));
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
  auto inode = inode_at(*path);
  if (!inode)
    co_return std::unexpected(LocalError::cannot_listen(*path, owner::IoError::last()));
  co_return Listener(std::move(acceptor), std::move(*path), *inode, std::move(key));
}

asio::awaitable<std::expected<Carried, LocalError>>
served(home::Home home, protocol::ServeRequest request, std::chrono::nanoseconds deadline) {
  auto path = address(home, Endpoint::Runner);
  if (!path)
    co_return std::unexpected(std::move(path.error()));
  auto executor = co_await asio::this_coro::executor;
  auto opened = closing_stream(executor);
  if (!opened)
    co_return std::unexpected(std::move(opened.error()));
  Stream stream = std::move(*opened);
  auto [ec] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(path->native()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(LocalError::not_running(io_of(ec)));
  auto peer = same_user(stream.native_handle(), &*path);
  if (!peer)
    co_return std::unexpected(std::move(peer.error()));

  const std::string asked = request.server;
  // A braced temporary inside a co_await is destroyed twice by GCC 12: keep it named.
  protocol::Request whole{std::move(request)};
  auto encoded = line::encoded_record(whole);
  if (!encoded)
    co_return std::unexpected(std::move(encoded.error()));
  auto proving = asking(home, *peer, *encoded, *path);
  if (!proving)
    co_return std::unexpected(std::move(proving.error()));
  auto wrote = co_await line::written(stream, proving->line);
  if (!wrote)
    co_return std::unexpected(std::move(wrote.error()));
  std::string rest;
  // A daemon that never answers must not hold the gateway for ever; a box start takes far less.
  asio::steady_timer timer(executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(deadline));
  auto first =
      co_await (line::read(stream, &rest) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(LocalError::no_answer());
  auto heard = std::move(std::get<0>(first));
  if (!heard)
    co_return std::unexpected(std::move(heard.error()));
  auto answer = proven(*proving, *heard, *path);
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));

  auto accepted = line::parsed<protocol::ServedAnswer>(*answer);
  if (accepted && accepted->served == asked)
    co_return Carried{std::move(stream), std::move(rest)};
  auto refused = line::parsed<protocol::RefusedAnswer>(*answer);
  if (refused)
    co_return std::unexpected(LocalError::refused(std::move(refused->error)));
  co_return std::unexpected(std::move(refused.error()));
}

} // namespace corvane::local::unix_socket
