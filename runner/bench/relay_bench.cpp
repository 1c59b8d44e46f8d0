// Times `corvane hook before-tool` as a whole process against a stand-in runner, beside a
// minimal C client that makes the same connection, writes the same request and reads the same
// answer. The relay runs at every tool call of every engine session, so what it adds to a bare
// round trip must stay small: the run fails when the ratio of the median run times passes the
// limit.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.3;

} // namespace

int main(int argc, char** argv) {
  auto scene = corvane::bench::relay_scene("relay_bench");
  if (!scene)
    return 1;
  const fs::path& root = scene->root;
  const fs::path& home_path = scene->home_path;
  const fs::path& socket = scene->socket;
  const fs::path& payload = scene->payload;
  const auto relay = corvane::bench::relay_words(home_path);
  const std::vector<std::string> client = {(root / "client").string(), socket.string()};

  int status = 1;
  {
    corvane::test::AnsweringServer server(socket, R"({"decision":"allow","reason":"fine"})"
                                                  "\n");
    // Both must make the round trip before either is timed.
    auto relayed = root / "relay.out";
    auto bare = root / "client.out";
    if (spawned(relay, payload, relayed) != 0 ||
        slurp(relayed).find("\"permissionDecision\":\"allow\"") == std::string::npos ||
        spawned(client, payload, bare) != 0 || slurp(bare).find("allow") == std::string::npos) {
      std::fprintf(stderr, "relay_bench: a round trip failed: %s | %s\n", slurp(relayed).c_str(),
                   slurp(bare).c_str());
    } else {
      Runs relays;
      Runs clients;
      corvane::bench::run_paired("relay_and_c_client", argc, argv, relay, client, payload, relays,
                                 clients);
      if (!relays.real.empty() && relays.real.size() == clients.real.size()) {
        double ratio = median(relays.real) / median(clients.real);
        const auto spread = corvane::bench::pair_spread(relays, clients);
        if (clients.cpu.count() > 0)
          std::printf("relay / C client (child CPU time, for reference): %.3f\n",
                      static_cast<double>(relays.cpu.count()) /
                          static_cast<double>(clients.cpu.count()));
        std::printf("%s\n", corvane::bench::load_average().c_str());
        std::printf("relay / C client (median real time of %zu runs each): %.3f, limit %.2f; "
                    "per pair min %.3f, median %.3f, max %.3f\n",
                    relays.real.size(), ratio, ratio_limit, spread.min, spread.median, spread.max);
        status = ratio <= ratio_limit ? 0 : 1;
      } else {
        std::fprintf(stderr, "relay_bench: the runs did not complete\n");
      }
    }
  }
  fs::remove_all(root);
  return status;
}
