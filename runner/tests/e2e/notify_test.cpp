// `corvane daemon` under a service manager: what it tells the manager's notification socket
// from its start to its end.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/notify.hpp"
#include "daemon_run.hpp"

namespace corvane::e2e {
namespace {

// A bound datagram socket standing in for the manager: a path, or an abstract name for "@…".
class ManagerSocket {
public:
  explicit ManagerSocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address_.data(), address_.size());
    if (address_.front() == '@')
      at.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0)
      throw std::runtime_error("bind");
  }
  ~ManagerSocket() { ::close(fd_); }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  // The next datagram, waiting at most `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait = 10s) {
    pollfd one{fd_, POLLIN, 0};
    if (::poll(&one, 1, static_cast<int>(wait.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0)
      return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Datagrams until one equals `wanted`, counting the pings seen on the way.
  std::optional<int> pings_until(std::string_view wanted, std::chrono::milliseconds wait = 10s) {
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto got = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!got)
        return std::nullopt;
      if (*got == wanted)
        return pings;
      if (*got == "WATCHDOG=1")
        ++pings;
    }
    return std::nullopt;
  }

private:
  std::string address_;
  int fd_ = -1;
};

TEST(ServiceManager, IsToldReadyPingedWhileItServesAndToldOfTheDrain) {
  Machine machine;
  ManagerSocket manager((machine.root() / "notify").string());
  auto environment = machine.environment();
  environment.push_back("NOTIFY_SOCKET=" + manager.address());
  environment.push_back("WATCHDOG_USEC=200000");
  Program daemon({CORVANE_BIN, "daemon", "--home", machine.home().path().string()}, environment,
                 machine.root() / "daemon.err");
  const auto line = daemon.line();
  ASSERT_TRUE(line) << daemon.err();

  auto ready = manager.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "READY=1\nSTATUS=" + *line);
  // Every 100 ms while it serves.
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(manager.next(2s), "WATCHDOG=1");
  EXPECT_LT(std::chrono::steady_clock::now() - first, 2s);

  daemon.signal(SIGTERM);
  EXPECT_TRUE(manager.pings_until("STOPPING=1"));
  EXPECT_EQ(daemon.exited(), 0) << daemon.err();
  // Nothing after the daemon ended.
  while (auto late = manager.next(300ms))
    EXPECT_EQ(*late, "WATCHDOG=1");
}

TEST(ServiceManager, AnAbstractSocketIsReachedAndTheOwnersStopIsTold) {
  Machine machine;
  ManagerSocket manager(fmt::format("@corvane-test-{}", ::getpid()));
  auto environment = machine.environment();
  environment.push_back("NOTIFY_SOCKET=" + manager.address());
  // A watchdog named for another process is not this daemon's to feed.
  environment.push_back("WATCHDOG_USEC=100000");
  environment.push_back("WATCHDOG_PID=1");
  Program daemon({CORVANE_BIN, "daemon", "--home", machine.home().path().string()}, environment,
                 machine.root() / "daemon.err");
  ASSERT_TRUE(daemon.line()) << daemon.err();
  auto ready = manager.next();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=corvane daemon: "));
  EXPECT_EQ(manager.next(400ms), std::nullopt);

  // The owner's stop over the grant socket.
  int fd = connected(machine.grant_socket());
  ASSERT_GE(fd, 0);
  const std::string stop = "{\"op\":\"stop\"}\n";
  ASSERT_EQ(::write(fd, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  EXPECT_EQ(manager.next(), "STOPPING=1");
  ::close(fd);
  EXPECT_EQ(daemon.exited(), 0) << daemon.err();
}

TEST(ServiceManager, TheVariablesAreReadOnlyAsTheManagerMeansThem) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> set;
    bool managed;
    std::optional<std::chrono::microseconds> watchdog;
  };
  const std::vector<Row> rows{
      {{}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "relative"}}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "@"}}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}},
       true,
       std::chrono::microseconds(60'000'000)},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "42"}},
       true,
       std::chrono::microseconds(60'000'000)},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "60000000"}, {"WATCHDOG_PID", "43"}},
       true,
       std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "-5"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "99999999999999999999"}},
       true,
       std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    auto manager = daemon::notify::manager_of(
        [&](std::string_view name) -> std::optional<std::string> {
          for (const auto& [key, value] : row.set)
            if (key == name)
              return value;
          return std::nullopt;
        },
        42);
    ASSERT_EQ(manager.has_value(), row.managed) << "row " << i;
    if (manager) {
      EXPECT_EQ(manager->watchdog, row.watchdog) << "row " << i;
    }
  }
}

} // namespace
} // namespace corvane::e2e
