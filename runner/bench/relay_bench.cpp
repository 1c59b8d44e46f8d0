// Times `corvane hook before-tool` as a whole process against a stand-in runner, beside a
// minimal C client that makes the same connection, writes the same request and reads the same
// answer. The relay runs at every tool call of every engine session, so what it adds to a bare
// round trip must stay small: the run fails when the ratio of the median run times passes the
// limit.

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "spawned.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;

constexpr double ratio_limit = 1.3;

// The bare round trip: read the payload, connect, send the hook request, read the answer line
// and print it. Built with the system C compiler in this run.
constexpr const char* client_source = R"(
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char payload[1 << 16], request[(1 << 16) + 256], answer[1 << 16];
  size_t have = 0;
  ssize_t got;
  while ((got = read(0, payload + have, sizeof payload - have)) > 0) have += (size_t)got;
  int length = snprintf(request, sizeof request,
                        "{\"op\":\"hook\",\"moment\":\"before-tool\",\"engine\":\"claude-code\","
                        "\"payload\":%.*s}\n", (int)have, payload);
  struct sockaddr_un address = {0};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  if (write(fd, request, (size_t)length) != length) return 1;
  size_t read_so_far = 0;
  while ((got = read(fd, answer + read_so_far, sizeof answer - read_so_far)) > 0) {
    read_so_far += (size_t)got;
    if (memchr(answer, '\n', read_so_far)) break;
  }
  return write(1, answer, read_so_far) == (ssize_t)read_so_far ? 0 : 1;
}
)";

constexpr const char* payload =
    R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":"/home/dev/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short","description":"Show the work tree's changes"}})";

struct Setup {
  fs::path root;
  fs::path home;
  fs::path socket;
  fs::path payload;
  fs::path client;
};

Setup& setup() {
  static Setup s;
  return s;
}

int spawned(const std::vector<std::string>& words, const fs::path& out,
            std::chrono::microseconds* cpu = nullptr) {
  return corvane::bench::spawned(words, setup().payload, out, cpu);
}

std::vector<std::string> relay_words() {
  return {CORVANE_BIN,   "hook",   "before-tool",        "--engine",
          "claude-code", "--home", setup().home.string()};
}
std::vector<std::string> client_words() {
  return {setup().client.string(), setup().socket.string()};
}

// What each run of one program took, real time and the child's CPU time, in microseconds.
struct Runs {
  std::vector<double> real;
  std::chrono::microseconds cpu{0};
};

// Runs the relay and the C client in pairs, taking turns at going first, so that a busy moment
// of the machine weighs on both alike; each run's real time is kept apart.
void paired(benchmark::State& state, const std::vector<std::string>& relay,
            const std::vector<std::string>& client, Runs& relays, Runs& clients) {
  bool relay_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_relay = (turn == 0) == relay_first;
      Runs& runs = is_relay ? relays : clients;
      const auto start = std::chrono::steady_clock::now();
      if (spawned(is_relay ? relay : client, "/dev/null", &runs.cpu) != 0) {
        state.SkipWithError("the process failed");
        return;
      }
      runs.real.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    relay_first = !relay_first;
  }
  state.counters["relay_us"] = median(relays.real);
  state.counters["client_us"] = median(clients.real);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 1;
  auto& s = setup();
  s.root = pattern;
  s.home = s.root / "home";
  fs::create_directories(s.home);
  fs::create_directories(s.root / "run");
  ::chmod((s.root / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (s.root / "run").c_str(), 1);
  ::unsetenv("CORVANE_HOME");
  auto home = corvane::home::Home::resolve(s.home);
  if (!home || !corvane::local::runtime_prepared()) {
    std::fprintf(stderr, "relay_bench: cannot prepare the runner's folders\n");
    return 1;
  }
  s.socket = corvane::local::runner_socket(*home);
  s.payload = s.root / "payload.json";
  std::ofstream(s.payload) << payload;
  std::ofstream(s.root / "client.c") << client_source;
  s.client = s.root / "client";
  if (spawned({"cc", "-O2", "-o", s.client.string(), (s.root / "client.c").string()},
              s.root / "cc.out") != 0) {
    std::fprintf(stderr, "relay_bench: cannot build the C client with cc\n");
    return 1;
  }

  int status = 1;
  {
    corvane::test::AnsweringServer server(s.socket, R"({"decision":"allow","reason":"fine"})"
                                                    "\n");
    // Both must make the round trip before either is timed.
    auto relayed = s.root / "relay.out";
    auto bare = s.root / "client.out";
    if (spawned(relay_words(), relayed) != 0 ||
        slurp(relayed).find("\"permissionDecision\":\"allow\"") == std::string::npos ||
        spawned(client_words(), bare) != 0 || slurp(bare).find("allow") == std::string::npos) {
      std::fprintf(stderr, "relay_bench: a round trip failed: %s | %s\n", slurp(relayed).c_str(),
                   slurp(bare).c_str());
    } else {
      auto relay = relay_words();
      auto client = client_words();
      Runs relays;
      Runs clients;
      benchmark::RegisterBenchmark(
          "relay_and_c_client",
          [&](benchmark::State& st) { paired(st, relay, client, relays, clients); })
          ->UseRealTime()
          ->MinTime(5.0);
      int count = argc;
      benchmark::Initialize(&count, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      if (!relays.real.empty() && relays.real.size() == clients.real.size()) {
        double ratio = median(relays.real) / median(clients.real);
        if (clients.cpu.count() > 0)
          std::printf("relay / C client (child CPU time, for reference): %.3f\n",
                      static_cast<double>(relays.cpu.count()) /
                          static_cast<double>(clients.cpu.count()));
        std::printf("relay / C client (median real time of %zu runs each): %.3f, limit %.2f\n",
                    relays.real.size(), ratio, ratio_limit);
        status = ratio <= ratio_limit ? 0 : 1;
      } else {
        std::fprintf(stderr, "relay_bench: the runs did not complete\n");
      }
    }
  }
  fs::remove_all(s.root);
  return status;
}
