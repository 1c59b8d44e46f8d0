#pragma once

// The client side of the local sockets, blocking and without an asynchronous runtime: the hook
// relay crosses it on every tool call. One connection, one request line, one answer line, and
// nothing written before the socket is known to be served by this user. On the runner socket the
// answer counts only when it proves the runner (local/proof.hpp); any other listener is
// NotRunning, and a runner of another build met from inside a box is OtherBuild. On the grant
// socket, which the owner's commands use, a process running a build of this program
// (local/build.hpp) is enough, so they reach a daemon of another build.
//
// The asynchronous sides follow: the daemon's, binding a socket safely beside a possibly stale
// one and taking only callers of the daemon's own user; and the gateway's half of the serve
// upgrade, after which the same connection carries the relayed MCP server's traffic both ways.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/line.hpp"
#include "local/local.hpp"
#include "local/proof.hpp"
#include "local/protocol.hpp"
#include "owner/owner.hpp"
#include "json/json.hpp"

namespace corvane::local::unix_socket {

// A socket address holds 104 bytes on the strictest platform, the last one the terminating zero.
inline constexpr std::size_t path_limit = 103;
inline constexpr std::chrono::seconds write_timeout{2};

// The endpoint's path, refused with PathTooLong past `path_limit` bytes.
[[nodiscard]] std::expected<Path, LocalError> address(const home::Home& home, Endpoint endpoint);

// Who is on the other end of a connected local socket: for a client, the process that listens.
struct Peer {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};
[[nodiscard]] std::expected<Peer, owner::IoError> peer_of(int fd);

// The peer of a connected local socket when it runs as this process's effective user. Others
// are OtherUser naming `socket` (a client's view) or, without one, "a caller of uid N" (the
// listener's view).
[[nodiscard]] std::expected<Peer, LocalError> same_user(int fd, const Path* socket);
// The same, against `user` for this process's effective user.
[[nodiscard]] std::expected<Peer, LocalError> same_user(int fd, const Path* socket, uid_t user);

// No limit on silence: the answer line is the first line, whenever it comes within the wait.
inline constexpr std::chrono::nanoseconds unlimited_silence = std::chrono::nanoseconds::max();

// Sends one request line (its line feed included) and reads one answer line, waiting at most
// `read_timeout` for it. Blocks the calling thread. With a `silence_limit` shorter than the
// wait, the daemon's keep-alive lines are skipped and each puts the limit off again; hearing
// nothing for that long is Stopped.
// With `handed`, that descriptor goes along with the request's first bytes (SCM_RIGHTS).
[[nodiscard]] std::expected<std::string, LocalError>
exchange(const home::Home& home, Endpoint endpoint, std::string_view request_line,
         std::chrono::nanoseconds read_timeout,
         std::chrono::nanoseconds silence_limit = unlimited_silence, int handed = -1);

// One request, one answer of the awaited type.
template <class Answer, class Request>
[[nodiscard]] std::expected<Answer, LocalError>
ask(const home::Home& home, Endpoint endpoint, const Request& request,
    std::chrono::nanoseconds read_timeout,
    std::chrono::nanoseconds silence_limit = unlimited_silence) {
  auto request_line = line::encoded_record(request);
  if (!request_line)
    return std::unexpected(std::move(request_line.error()));
  auto answer = exchange(home, endpoint, *request_line, read_timeout, silence_limit);
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  return line::parsed<Answer>(*answer);
}

// Shuts down the writing side; a peer that already left counts as success.
[[nodiscard]] std::expected<void, LocalError> hang_up(Stream& stream);

// A bound, listening local socket. Dropping it removes the socket file, but only while the path
// still names the file it bound, so a later daemon's socket is never taken away.
class Listener {
public:
  Listener(asio::local::stream_protocol::acceptor acceptor, Path path, std::uint64_t inode,
           std::shared_ptr<const proof::Key> key = {})
      : acceptor_(std::move(acceptor)), path_(std::move(path)), inode_(inode),
        key_(std::move(key)) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  [[nodiscard]] const Path& path() const noexcept { return path_; }

  // The next connection of a caller of this user. A caller of another user is closed and
  // reported as OtherUser; the listener stays usable after any error.
  [[nodiscard]] asio::awaitable<std::expected<Connection, LocalError>> accept();

private:
  asio::local::stream_protocol::acceptor acceptor_;
  Path path_;
  std::uint64_t inode_;
  std::shared_ptr<const proof::Key> key_; // the runner's, on the runner socket
  uid_t user_ = ::geteuid();              // the user it was bound as, whose callers it takes
  bool owned_ = true;
};

// Binds the endpoint's socket with mode 0600 in its private folder, replacing a stale socket
// file; a socket some process still answers on is AlreadyRunning. The runner socket is bound
// after a fresh key is written to the home, and its connections prove their answers with it.
[[nodiscard]] asio::awaitable<std::expected<Listener, LocalError>> bind(home::Home home,
                                                                        Endpoint endpoint);

// Asks the daemon on the runner socket to serve `request.server`. An acceptance naming that
// server hands the connection on; a refusal is Refused with its text; anything else, an
// acceptance of another server included, is NotContract. No answer within `deadline` is
// NoAnswer.
inline constexpr std::chrono::seconds serve_deadline{60};
[[nodiscard]] asio::awaitable<std::expected<Carried, LocalError>>
served(home::Home home, protocol::ServeRequest request,
       std::chrono::nanoseconds deadline = serve_deadline);

} // namespace corvane::local::unix_socket
