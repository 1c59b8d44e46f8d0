// One hook-sized request and answer through the local server and client, against a bare
// unix-socket echo of the same bytes in the same run, and against a minimal blocking C echo
// server. Fails when the ratio to the first passes 1.5; both ratios are printed.

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "home/home.hpp"
#include "local/accepting.hpp"
#include "local/protocol.hpp"
#include "local/unix_socket.hpp"
#include "median.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using local::Connection;
using local::protocol::HookAnswer;
using local::protocol::Request;

constexpr double ceiling = 1.5;

// A Claude Code before-tool payload of the usual size.
json::Value hook_payload() {
  return *json::parse(R"({
    "session_id": "6f1c2b7e-94d1-4c59-8f0e-2a7d3e91b5c4",
    "transcript_path": "/home/dev/.claude/projects/-home-dev-work-shop/6f1c2b7e-94d1-4c59-8f0e-2a7d3e91b5c4.jsonl",
    "cwd": "/home/dev/work/shop",
    "permission_mode": "default",
    "hook_event_name": "PreToolUse",
    "tool_name": "Bash",
    "tool_input": {
      "command": "cd /home/dev/work/shop && npm run test -- --runInBand --coverage=false src/cart/checkout.test.ts 2>&1 | tail -n 60",
      "description": "Run the checkout tests and show the last lines of their output",
      "timeout": 120000
    },
    "tool_use_id": "toolu_01HV8N3kQ2c9YbZp7sWm4TfR",
    "notes": "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id est laborum."
  })");
}

// The runner socket served by the local server, answering every hook with allow.
class HookServer {
public:
  explicit HookServer(const home::Home& home) {
    auto bound = asio::co_spawn(
                     pool_,
                     [home]() -> asio::awaitable<std::optional<local::unix_socket::Listener>> {
                       auto listener =
                           co_await local::unix_socket::bind(home, local::Endpoint::Runner);
                       if (!listener) {
                         std::fprintf(stderr, "%s\n", listener.error().message().c_str());
                         co_return std::nullopt;
                       }
                       co_return std::move(*listener);
                     },
                     asio::use_future)
                     .get();
    if (!bound)
      std::exit(2);
    auto identify = [](Connection c) -> asio::awaitable<std::tuple<int, Connection, int>> {
      co_return std::tuple<int, Connection, int>{0, std::move(c), 0};
    };
    auto handle = [](Connection c, int) -> asio::awaitable<void> {
      auto request = co_await c.request<Request>();
      if (!request) {
        (void)co_await c.refuse(request.error());
        co_return;
      }
      (void)co_await c.answer(HookAnswer::allow("within the laws"));
    };
    asio::co_spawn(
        pool_,
        [home, listener = std::move(*bound), identify, handle]() mutable -> asio::awaitable<void> {
          co_await local::accepting::each(
              home, [&listener] { return listener.accept(); }, identify, handle);
        },
        asio::detached);
  }

private:
  asio::thread_pool pool_{1};
};

// A bare unix socket that sends back each line it reads.
class EchoServer {
public:
  explicit EchoServer(const fs::path& path) {
    using protocol = asio::local::stream_protocol;
    ::unlink(path.c_str());
    asio::co_spawn(
        pool_,
        [path]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          protocol::acceptor acceptor(executor, protocol::endpoint(path.native()));
          for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
              continue;
            asio::co_spawn(
                executor,
                [socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                  std::string line;
                  auto [read_error, n] =
                      co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
                  if (read_error)
                    co_return;
                  co_await asio::async_write(socket, asio::buffer(line, n),
                                             asio::as_tuple(asio::use_awaitable));
                },
                asio::detached);
          }
        },
        asio::detached);
    for (int i = 0; i < 200 && !fs::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

private:
  asio::thread_pool pool_{1};
};

// The same echo as a minimal blocking C server: one connection at a time, one line read and
// written back with plain system calls, on a thread of its own.
class BlockingEcho {
public:
  explicit BlockingEcho(const fs::path& path) {
    ::unlink(path.c_str());
    server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (::bind(server_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(server_, 64) != 0)
      std::exit(2);
    thread_ = std::thread([fd = server_] {
      static char line[1 << 17];
      for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED)
            continue;
          return; // the listening socket was shut down
        }
        std::size_t have = 0;
        ssize_t got;
        while ((got = ::read(client, line + have, sizeof line - have)) > 0) {
          have += static_cast<std::size_t>(got);
          if (std::memchr(line, '\n', have))
            break;
        }
        std::size_t sent = 0;
        while (sent < have && (got = ::write(client, line + sent, have - sent)) > 0)
          sent += static_cast<std::size_t>(got);
        ::close(client);
      }
    });
  }
  ~BlockingEcho() {
    ::shutdown(server_, SHUT_RDWR);
    thread_.join();
    ::close(server_);
  }
  BlockingEcho(const BlockingEcho&) = delete;
  BlockingEcho& operator=(const BlockingEcho&) = delete;

private:
  int server_ = -1;
  std::thread thread_;
};

// The bare client: connect, write the line, read the line back.
bool echoed(const fs::path& path, std::string_view line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string back;
  char buffer[8192];
  while (ok && (back.empty() || back.back() != '\n')) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    back.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && back.size() == line.size();
}

struct Setup {
  fs::path base;
  std::optional<home::Home> home;
  std::optional<HookServer> hooks;
  std::optional<EchoServer> echo;
  std::optional<BlockingEcho> blocking;
  Request request;
  std::string line;

  Setup() {
    char folder[] = "/tmp/cvb-XXXXXX";
    if (!::mkdtemp(folder))
      std::exit(2);
    base = folder;
    fs::create_directory(base / "rt");
    ::chmod((base / "rt").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (base / "rt").c_str(), 1);
    home.emplace(*home::Home::resolve(base / "home"));
    hooks.emplace(*home);
    echo.emplace(base / "echo.sock");
    blocking.emplace(base / "blocking.sock");
    request = Request{local::protocol::HookRequest{moment::Moment::BeforeTool,
                                                   engine::Engine::ClaudeCode, hook_payload()}};
    line = json::compact(request.to_json()) + "\n";
  }
  ~Setup() {
    hooks.reset();
    echo.reset();
    blocking.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_HookThroughLocalSocket(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto answer = local::unix_socket::ask<HookAnswer>(*s.home, local::Endpoint::Runner, s.request,
                                                      std::chrono::seconds(15));
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.line.size()));
}

void BM_BareEcho(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (!echoed(s.base / "echo.sock", s.line)) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.line.size()));
}

void BM_BlockingCEcho(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    if (!echoed(s.base / "blocking.sock", s.line)) {
      state.SkipWithError("the blocking echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.line.size()));
}

// Both sides of each exchange run in this process, so its CPU time is the work of one exchange;
// unlike the wall clock it does not depend on how busy the machine is. Many short repetitions,
// of which the median counts, keep a passing stall from deciding the ratio.
BENCHMARK(BM_HookThroughLocalSocket)->Repetitions(15)->MinTime(0.1)->MeasureProcessCPUTime();
BENCHMARK(BM_BareEcho)->Repetitions(15)->MinTime(0.1)->MeasureProcessCPUTime();
BENCHMARK(BM_BlockingCEcho)->Repetitions(15)->MinTime(0.1)->MeasureProcessCPUTime();

// Keeps every thread of this process on the core it started on. A wake-up of a thread on
// another core costs what the machine's scheduler and hypervisor make of it, which varies from
// run to run by more than the work being measured; on one core both benchmarks pay the same
// plain task switch.
void one_core() {
  int core = ::sched_getcpu();
  if (core < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Keeps the median repetition of each benchmark: neither a stall nor a lucky run decides it.
class Medians : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations != 0)
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
  }
  [[nodiscard]] std::optional<double> median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty())
      return std::nullopt;
    return bench::median(it->second);
  }

private:
  std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char** argv) {
  // Repetitions of both benchmarks take turns, so both see the same load on a shared machine.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  one_core(); // before the servers start their threads, which inherit it
  setup();
  Medians reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto hook = reporter.median("BM_HookThroughLocalSocket");
  auto echo = reporter.median("BM_BareEcho");
  auto blocking = reporter.median("BM_BlockingCEcho");
  if (!hook || !echo || *echo <= 0 || !blocking || *blocking <= 0) {
    std::fprintf(stderr, "local_bench: a benchmark did not run\n");
    return 1;
  }
  const double ratio = *hook / *echo;
  std::printf("hook request through the local socket: %.2f times a bare echo (at most %.1f)\n",
              ratio, ceiling);
  std::printf("hook request through the local socket: %.2f times a blocking C echo\n",
              *hook / *blocking);
  std::printf("%s\n", corvane::bench::load_average().c_str());
  return ratio <= ceiling ? 0 : 1;
}
