#pragma once

// Debian's tinyproxy started on a loopback port for one test, with a user and password of the
// test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "loopback.hpp"

namespace corvane::cloud::testing {

class Tinyproxy {
public:
  explicit Tinyproxy(const std::filesystem::path& folder) {
    auto listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    ::close(listener);
    log_ = folder / "tinyproxy.log";
    auto config = folder / "tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                          << "LogFile \"" << log_.string() << "\"\nLogLevel Info\n"
                          << "MaxClients 10\nBasicAuth alice wonder1and\nAllow 127.0.0.1\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program, program, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = corvane::testing::tcp_to(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Tinyproxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool present() { return ::access(program, X_OK) == 0; }
  static constexpr const char* program = "/usr/bin/tinyproxy";

private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

} // namespace corvane::cloud::testing
