#pragma once

// A temporary home with its own runtime folder, a local server running on a thread of its own,
// and peers of another user in forked children.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "home/home.hpp"
#include "local/accepting.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "root.hpp"

namespace corvane::local::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using corvane::testing::nobody;

// A fresh home and runtime folder under /tmp, removed afterwards.
class TempHome : public ::testing::Test {
protected:
  void SetUp() override {
    char base[] = "/tmp/cvl-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    fs::create_directory(base_ / "rt");
    ::chmod((base_ / "rt").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (base_ / "rt").c_str(), 1);
    auto resolved = home::Home::resolve(base_ / "home");
    ASSERT_TRUE(resolved) << resolved.error().message();
    home_.emplace(*resolved);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  [[nodiscard]] const home::Home& home() const { return *home_; }
  [[nodiscard]] const fs::path& base() const { return base_; }

  [[nodiscard]] std::string log_text() const {
    std::ifstream in(home().path() / "runner.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

private:
  fs::path base_;
  std::optional<home::Home> home_;
};

// Runs the awaitable (or the coroutine function) on `context` and waits for its result.
template <class T> T run_on(asio::io_context& context, asio::awaitable<T> awaitable) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      context,
      [&promise, awaitable = std::move(awaitable)]() mutable -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(awaitable);
          promise.set_value();
        } else {
          promise.set_value(co_await std::move(awaitable));
        }
      },
      asio::detached);
  return future.get();
}
template <class F> auto run_on(asio::io_context& context, F coroutine) {
  return run_on(context, coroutine());
}

// An io_context running on a thread of its own.
class Runtime {
public:
  Runtime() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~Runtime() { stop(); }
  void stop() {
    context_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  asio::io_context& context() { return context_; }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Every caller counts as the same one.
inline auto same_caller() {
  return [](Connection c) -> asio::awaitable<std::tuple<int, Connection, int>> {
    co_return std::tuple<int, Connection, int>{0, std::move(c), 0};
  };
}

// A local server: binds the endpoint and runs the accepting loop with the given handler.
class Server {
public:
  using Handler = std::function<asio::awaitable<void>(Connection, int)>;
  using Identifier = std::function<asio::awaitable<std::tuple<int, Connection, int>>(Connection)>;

  Server(const home::Home& home, Endpoint endpoint, Handler handler,
         accepting::Allowance limit = accepting::allowance, Identifier identify = same_caller()) {
    auto bound = run_on(runtime_.context(), unix_socket::bind(home, endpoint));
    if (!bound) {
      error_ = bound.error().message();
      return;
    }
    path_ = bound->path();
    asio::co_spawn(
        runtime_.context(),
        [home, listener = std::move(*bound), handler = std::move(handler), limit,
         identify = std::move(identify)]() mutable -> asio::awaitable<void> {
          co_await accepting::each(
              home, [&listener] { return listener.accept(); }, identify, handler, limit);
        },
        asio::detached);
  }

  [[nodiscard]] bool ok() const { return !error_; }
  [[nodiscard]] const std::string& error() const { return *error_; }
  [[nodiscard]] const fs::path& path() const { return path_; }
  asio::io_context& context() { return runtime_.context(); }
  void stop() { runtime_.stop(); }

private:
  Runtime runtime_;
  std::optional<std::string> error_;
  fs::path path_;
};

// A raw connection to a local socket, for callers that misbehave.
inline int raw_connect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A listening socket bound by hand at `path`, without any of the server's checks.
inline int raw_listen(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using corvane::testing::as_nobody;
using corvane::testing::handed_to;
using corvane::testing::RootOnly;

} // namespace corvane::local::testing
