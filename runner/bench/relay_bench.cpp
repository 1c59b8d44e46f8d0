// Times `corvane hook before-tool` as a whole process against a stand-in runner, beside a
// minimal C client that makes the same connection, writes the same request and reads the same
// answer. The relay runs at every tool call of every engine session, so what it adds to a bare
// round trip must stay small: the run fails when the ratio of the median run times passes the
// limit.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "processes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvane::bench::client_source;
using corvane::bench::median;
using corvane::bench::Runs;

constexpr double ratio_limit = 1.3;

constexpr const char* payload = corvane::bench::hook_payload;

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

using corvane::bench::slurp;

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
      benchmark::RegisterBenchmark("relay_and_c_client",
                                   [&](benchmark::State& st) {
                                     corvane::bench::paired(st, relay, client, s.payload, relays,
                                                            clients);
                                   })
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
