#pragma once

// The client side of the local sockets, blocking and without an asynchronous runtime: the hook
// relay crosses it on every tool call. One connection, one request line, one answer line, and
// nothing written before the socket is known to be served by this user.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "home/home.hpp"
#include "local/error.hpp"
#include "local/line.hpp"
#include "local/local.hpp"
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

// Sends one request line (its line feed included) and reads one answer line, waiting at most
// `read_timeout` for it. Blocks the calling thread.
[[nodiscard]] std::expected<std::string, LocalError>
exchange(const home::Home& home, Endpoint endpoint, std::string_view request_line,
         std::chrono::nanoseconds read_timeout);

// One request, one answer of the awaited type.
template <class Answer, class Request>
[[nodiscard]] std::expected<Answer, LocalError> ask(const home::Home& home, Endpoint endpoint,
                                                    const Request& request,
                                                    std::chrono::nanoseconds read_timeout) {
  auto request_line = line::encoded(json::write(request));
  if (!request_line)
    return std::unexpected(std::move(request_line.error()));
  auto answer = exchange(home, endpoint, *request_line, read_timeout);
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  return line::parsed<Answer>(*answer);
}

} // namespace corvane::local::unix_socket
