// The health endpoint's routes and its metrics text.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/health.hpp"
#include "loopback.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon::health {
namespace {

const std::string plain = "text/plain; charset=utf-8";

// Both answers on health come from the facts passed in, so no socket or daemon is needed here.
// Readiness is worked out afresh from three of them: the link, the law engine's fault and the
// log's fault.
TEST(HealthAnswer, RoutesEachRequest) {
  const std::string fault = "the law engine failed: a fault";
  // Facts are filled by position: seconds since last heard, version, sessions running, linked, the
  // law engine's fault, the log's fault.
  Facts unlinked{std::nullopt, "1.5767.0", 0, false, std::nullopt, {}};
  Facts linked{std::nullopt, "1.5767.0", 0, true, std::nullopt, {}};
  Facts lawless{std::nullopt, "1.5767.0", 0, true, fault, {}};
  Facts lawless_unlinked{std::nullopt, "1.5767.0", 0, false, fault, {}};
  Facts unlogged{std::nullopt, "1.5767.0", 0, true, std::nullopt, "/h/runner.log is a link"};
  Facts neither{std::nullopt, "1.5767.0", 0, false, std::nullopt, "/h/runner.log is a link"};
  struct Case {
    std::string method, path;
    // A reference, so the facts above must outlive the table.
    const Facts& facts;
    unsigned status;
    std::string body;
  };
  // The method is judged before the path: PUT on an unknown path gives 405, not 404. Paths match
  // exactly, so a trailing slash or capitals give 404. "/healthz" stays 200 whatever the facts
  // say, while "/readyz" gives 503 as soon as one fact is bad and adds a line for each fault after
  // the link's line.
  const Case cases[] = {
      {"POST", "/healthz", unlinked, 405, "only GET is answered\n"},
      {"PUT", "/nowhere", unlinked, 405, "only GET is answered\n"},
      {"GET", "/healthz", unlinked, 200, "ok\n"},
      {"HEAD", "/healthz", unlinked, 200, "ok\n"},
      {"GET", "/healthz/", unlinked, 404, "not found\n"},
      {"GET", "/HEALTHZ", unlinked, 404, "not found\n"},
      {"GET", "/readyz", unlinked, 503, "not linked to the cloud\n"},
      {"GET", "/readyz", linked, 200, "linked\n"},
      {"GET", "/readyz", lawless, 503,
       "linked\nno law engine runs (the law engine failed: a fault)\n"},
      {"GET", "/readyz", lawless_unlinked, 503,
       "not linked to the cloud\nno law engine runs (the law engine failed: a fault)\n"},
      {"GET", "/healthz", lawless, 200, "ok\n"},
      {"GET", "/readyz", unlogged, 503,
       "linked\nthe runner log cannot be written: /h/runner.log is a link\n"},
      {"GET", "/readyz", neither, 503,
       "not linked to the cloud\nthe runner log cannot be written: /h/runner.log is a link\n"},
      {"GET", "/healthz", neither, 200, "ok\n"},
      {"GET", "/", unlinked, 404, "not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = answer(c.method, c.path, c.facts);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, plain);
    // The body is compared whole, so the order of the readiness lines and the final newline count
    // too.
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(HealthAnswer, MetricsCarryTheLastHeardAgeOnlyOnceHeard) {
  Facts never{std::nullopt, "1.5767.0", 2, true, std::nullopt, {}};
  auto got = answer("GET", "/metrics", never);
  EXPECT_EQ(got.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // Comparing the whole text also proves that the age is left out entirely, its TYPE line
  // included, rather than given as 0.
  EXPECT_EQ(got.body, "# TYPE corvane_up gauge\n"
                      "corvane_up 1\n"
                      "# TYPE corvane_build_info gauge\n"
                      "corvane_build_info{version=\"1.5767.0\"} 1\n"
                      "# TYPE corvane_link_connected gauge\n"
                      "corvane_link_connected 1\n"
                      "# TYPE corvane_sessions_running gauge\n"
                      "corvane_sessions_running 2\n");
  // The age does not depend on the link: heard 7 seconds ago and now unlinked, it is still
  // reported, as the last metric.
  Facts heard{7, "1.5767.0", 0, false, std::nullopt, {}};
  EXPECT_TRUE(answer("GET", "/metrics", heard)
                  .body.ends_with("corvane_sessions_running 0\n"
                                  "# TYPE corvane_link_last_heard_age_seconds gauge\n"
                                  "corvane_link_last_heard_age_seconds 7\n"));
}

// Keep-alive requests sent as fast as answers come, until the endpoint cuts the connection; how
// many were answered.
int asked_until_cut(std::uint16_t port) {
  int fd = corvane::testing::tcp_to(port);
  // -1 means no connection was made, 0 that one was made but never answered. Callers count only a
  // result above 0 as reached.
  if (fd < 0)
    return -1;
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  int answered = 0;
  for (;;) {
    // The endpoint may already have closed its side. Without MSG_NOSIGNAL that send would raise
    // SIGPIPE and end the whole test process instead of returning an error.
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) < 0)
      break;
    char buffer[512];
    pollfd one{fd, POLLIN, 0};
    // Five seconds of silence also end the loop, so an endpoint that neither answers nor closes
    // cannot hang the test.
    if (::poll(&one, 1, 5000) <= 0)
      break;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
      break;
    // One successful read counts as one answer, which is exact enough for callers that only ask
    // whether there was any.
    ++answered;
  }
  ::close(fd);
  return answered;
}

// A daemon record and its endpoint bound on a free loopback port, not yet served.
class HealthServe : public ::testing::Test {
protected:
  corvane::testing::Scratch scratch;
  asio::io_context io;
  asio::thread_pool pool{1};
  // Members are built in the order declared, so the scratch folder, the context and the pool must
  // stay above the daemon that uses them.
  std::shared_ptr<Daemon> daemon =
      corvane::testing::scratch_daemon(scratch, io.get_executor(), pool);
  // Port 0 lets the system choose a free port, so each test must read the real one from the
  // listener.
  std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listener =
      health::bind(io.get_executor(), 0);
};

// The daemon answers on several threads: connections cut in the middle of their requests, many
// at once, leave the endpoint serving.
TEST_F(HealthServe, ConnectionsCutWhileBusyOnManyThreadsLeaveItServing) {
  ASSERT_TRUE(listener.has_value());
  // Read before the listener is moved into serve, after which it can no longer be asked.
  const auto port = listener->local_endpoint().port();
  asio::co_spawn(io, serve(std::move(*listener), daemon, std::chrono::milliseconds(30)),
                 asio::detached);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Eight threads run one context, so handlers of different connections can run at the same
  // moment.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { io.run(); });
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> callers;
    std::atomic<int> reached = 0;
    for (std::size_t i = 0; i < connections_max; ++i)
      callers.emplace_back([&] { reached += asked_until_cut(port) > 0 ? 1 : 0; });
    for (auto& caller : callers)
      caller.join();
    // A connection may be cut before its first answer, so a round needs only one caller that was
    // answered, not all of them.
    EXPECT_GT(reached.load(), 0) << "round " << round;
  }
  // After the last round a fresh connection must still be answered, which shows that the accepting
  // loop outlived the cuts.
  EXPECT_GT(asked_until_cut(port), 0);
  work.reset();
  // Dropping the guard is not enough while an accept is pending: stop makes every run call return
  // so the threads can be joined.
  io.stop();
  for (auto& thread : threads)
    thread.join();
}

// A child started while a probe is connected must hold neither the listener nor the connection.
TEST_F(HealthServe, TheListenerAndEachConnectionAreCloseOnExec) {
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->local_endpoint().port();
  asio::co_spawn(io, serve(std::move(*listener), daemon), asio::detached);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int client = corvane::testing::tcp_to(port);
  ASSERT_GE(client, 0);
  const auto client_port = corvane::testing::port_of(client, false);
  std::vector<int> accepted;
  // The client's connect can complete before the endpoint accepts, so the accepted descriptor is
  // looked for up to 500 times, 10 ms apart, about 5 seconds in all.
  for (int i = 0; i < 500 && accepted.empty(); ++i) {
    accepted = corvane::testing::tcp_descriptors(port, client_port);
    if (accepted.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto listening = corvane::testing::tcp_descriptors(port, 0);
  ASSERT_EQ(listening.size(), 1U);
  EXPECT_TRUE(corvane::testing::closes_on_exec(listening.front()));
  ASSERT_EQ(accepted.size(), 1U);
  EXPECT_TRUE(corvane::testing::closes_on_exec(accepted.front()));
  ::close(client);
  work.reset();
  io.stop();
  runner.join();
}

// The process's CPU time, user and system together.
std::chrono::microseconds cpu_used() {
  // RUSAGE_SELF covers all threads of the process, so work done by the serving thread is counted
  // whichever thread asks.
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(used.ru_utime) + of(used.ru_stime);
}

// With no descriptor left for the connection that waits, each accept fails at once: the endpoint
// pauses between tries rather than spin, and serves the connection once descriptors are free.
TEST_F(HealthServe, AnAcceptThatFailsForWantOfDescriptorsPausesAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test whether memory is readable through a pipe of their own, which a process
  // with no descriptor left cannot make: they would report the daemon's own calls as faults.
  GTEST_SKIP() << "the sanitizers need descriptors this row takes away";
#endif
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->local_endpoint().port();
  // Connected before serve starts, so this connection waits in the listener's queue and the first
  // accept has something to fail on.
  const int waiting = corvane::testing::tcp_to(port);
  ASSERT_GE(waiting, 0);

  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  // Every descriptor under a lowered limit is taken; the thread that serves needs none more.
  rlimit lowered = was;
  // The limit bounds descriptor numbers, not how many are open, so it is set from the highest in
  // use: with 12 as the highest it becomes 76, and 75 is the last number that can be opened.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    filler.push_back(fd);
  // Shows that the loop ended because the descriptors ran out, not because /dev/null could not be
  // opened.
  ASSERT_EQ(errno, EMFILE);

  // Started only once the descriptors are gone, otherwise the waiting connection would be accepted
  // straight away.
  asio::co_spawn(io, serve(std::move(*listener), daemon), asio::detached);
  auto work = asio::make_work_guard(io);
  const auto before = cpu_used();
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // This thread sleeps through the second, so the time spent is nearly all the serving thread's. A
  // spinning loop would use close to 1000 ms, well over the 250 ms allowed below.
  const auto spent = cpu_used() - before;

  for (int fd : filler)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_LT(spent, std::chrono::milliseconds(250)) << "the accepting loop spun";

  // "Connection: close" has the endpoint end the connection after its answer, so the read loop
  // stops at end of stream instead of waiting out its five seconds.
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting, get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  std::string got;
  char buffer[512];
  pollfd one{waiting, POLLIN, 0};
  while (::poll(&one, 1, 5000) > 0) {
    const ssize_t n = ::recv(waiting, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    // The answer may arrive in several pieces, so they are gathered before the status line is
    // checked.
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(waiting);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  work.reset();
  io.stop();
  runner.join();
}

} // namespace
} // namespace corvane::daemon::health
