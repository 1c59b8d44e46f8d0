#pragma once

// A connected, blocking TCP client socket on 127.0.0.1; -1 when nothing answers there. And this
// process's own TCP descriptors found by their ports, to see whether each is close-on-exec.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

inline int tcp_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of a socket's own end (`peer` false) or of its peer's; 0 when it has none.
inline std::uint16_t port_of(int fd, bool peer) {
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  auto* raw = reinterpret_cast<sockaddr*>(&at);
  if ((peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size)) != 0)
    return 0;
  if (at.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  if (at.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
  return 0;
}

// This process's TCP descriptors whose own port is `local` and whose peer's port is `peer` (0:
// not connected, as a listener).
inline std::vector<int> tcp_descriptors(std::uint16_t local, std::uint16_t peer) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
      continue;
    if (port_of(fd, false) == local && port_of(fd, true) == peer)
      found.push_back(fd);
  }
  return found;
}

inline bool closes_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace corvane::testing
