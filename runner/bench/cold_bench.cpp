// Times the relay's start from the disk: `corvane hook before-tool` against a stand-in runner,
// beside the minimal C client making the same round trip, with both programs dropped from the
// page cache before every run. After a reboot, an update or a busy build, the first tool call of
// a session meets this start, and what it reads is the program's image: the run fails when the
// ratio of the median run times passes its limit, or when the stripped image outgrows its own.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 3.0;
constexpr double image_limit_mb = 30.0;
// Each cold run reads the image anew: a few dozen pairs hold the spread.
constexpr int rounds = 40;

} // namespace

int main(int argc, char** argv) {
  auto scene = corvane::bench::relay_scene("cold_bench");
  if (!scene)
    return 1;
  const fs::path& root = scene->root;
  const auto relay = corvane::bench::relay_words(scene->home_path);
  const fs::path client_program = root / "client";
  const std::vector<std::string> client = {client_program.string(), scene->socket.string()};

  int status = 1;
  // The image as it ships: the program without its debug sections.
  const fs::path stripped = root / "corvane.stripped";
  if (spawned({"strip", "-o", stripped.string(), CORVANE_BIN}, "/dev/null", root / "strip.out") !=
      0) {
    std::fprintf(stderr, "cold_bench: strip failed: %s\n", slurp(root / "strip.out").c_str());
    fs::remove_all(root);
    return 1;
  }
  const double image_mb = static_cast<double>(fs::file_size(stripped)) / 1e6;
  {
    corvane::test::AnsweringServer server(scene->socket,
                                          R"({"decision":"allow","reason":"fine"})"
                                          "\n",
                                          scene->home_path);
    bool cold = true;
    const auto evict = [&] {
      cold = corvane::bench::evicted(CORVANE_BIN) && corvane::bench::evicted(client_program) &&
             cold;
    };
    if (corvane::bench::both_allowed("cold_bench", *scene, relay, client)) {
      Runs relays;
      Runs clients;
      corvane::bench::run_paired("cold_relay_and_c_client", argc, argv, relay, client,
                                 scene->payload, relays, clients, rounds, evict);
      if (!cold) {
        std::fprintf(stderr, "cold_bench: the page cache could not be dropped for the programs\n");
      } else if (!relays.real.empty() && relays.real.size() == clients.real.size()) {
        const double ratio = median(relays.real) / median(clients.real);
        const auto spread = corvane::bench::pair_spread(relays, clients);
        std::printf("%s\n", corvane::bench::load_average().c_str());
        std::printf("cold relay / cold C client (median real time of %zu runs each, %.0f us "
                    "against %.0f us): %.3f, limit %.2f; per pair min %.3f, median %.3f, "
                    "max %.3f\n",
                    relays.real.size(), median(relays.real), median(clients.real), ratio,
                    ratio_limit, spread.min, spread.median, spread.max);
        std::printf("stripped image: %.1f MB, limit %.0f MB\n", image_mb, image_limit_mb);
        status = ratio <= ratio_limit && image_mb <= image_limit_mb ? 0 : 1;
      } else {
        std::fprintf(stderr, "cold_bench: the runs did not complete\n");
      }
    }
  }
  fs::remove_all(root);
  return status;
}
