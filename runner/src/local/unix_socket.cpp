#include "local/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::local::unix_socket {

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
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = ready(fd, POLLOUT, deadline); !r)
        return std::unexpected(LocalError::socket_failed(std::move(r.error())));
      continue;
    }
    // A daemon that sheds a caller closes before reading; that is no answer, not a fault.
    if (n < 0 && peer_left(errno))
      return std::unexpected(LocalError::no_answer());
    return std::unexpected(
        LocalError::socket_failed(n == 0 ? owner::IoError::os(EPIPE) : owner::IoError::last()));
  }
  return {};
}

std::expected<std::string, LocalError> received(int fd, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  line::Cut cut;
  std::array<char, line::buffer_size> buffer;
  bool waited = false;
  while (std::size_t room = cut.room()) {
    // The answer is rarely there at once: wait before the first read.
    if (!waited) {
      if (auto r = ready(fd, POLLIN, deadline); !r)
        return std::unexpected(LocalError::socket_failed(std::move(r.error())));
      waited = true;
    }
    ssize_t n = ::recv(fd, buffer.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      cut.took({buffer.data(), static_cast<std::size_t>(n)});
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
  auto peer = peer_of(fd);
  if (!peer)
    return std::unexpected(LocalError::socket_failed(std::move(peer.error())));
  if (peer->uid != ::geteuid())
    return std::unexpected(LocalError::other_user(
        socket ? socket->string() : fmt::format("a caller of uid {}", peer->uid)));
  return *peer;
}

std::expected<std::string, LocalError> exchange(const home::Home& home, Endpoint endpoint,
                                                std::string_view request_line,
                                                std::chrono::nanoseconds read_timeout) {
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
  if (auto peer = same_user(fd.get(), &*path); !peer)
    return std::unexpected(std::move(peer.error()));
  if (auto r = sent(fd.get(), request_line); !r)
    return std::unexpected(std::move(r.error()));
  return received(fd.get(), read_timeout);
}

} // namespace corvane::local::unix_socket
