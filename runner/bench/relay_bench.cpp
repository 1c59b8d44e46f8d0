// Times `corvane hook before-tool` as a whole process against a stand-in runner, beside a
// minimal C client that makes the same connection, writes the same request and reads the same
// answer. The relay runs at every tool call of every engine session, so what it adds to a bare
// round trip must stay small: the run fails when the ratio of the median run times passes the
// limit. It also times, in this process, what the relay does to know the listener is the runner
// (read the key, make a nonce, check the answer's proof), which must stay a small share of the
// relay's round trip.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cli/answering_server.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "local/proof.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.3;
// The runner's proof, as a share of the relay's round trip.
constexpr double proof_limit = 0.1;
constexpr int proof_runs = 2000;

// Microseconds of one proof check for the relay's request with `payload`, the median of
// `proof_runs`; negative when a check fails.
double proof_check_us(const corvane::home::Home& home, const std::string& payload) {
  namespace proof = corvane::local::proof;
  const std::string request =
      R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":)" + payload + "}\n";
  const std::string answer = R"({"decision":"allow","reason":"fine"})"
                             "\n";
  std::vector<double> took;
  took.reserve(proof_runs);
  for (int i = 0; i < proof_runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto key = proof::read(home);
    const auto nonce = proof::nonce();
    const auto asked = nonce ? proof::asked(request, *nonce) : std::nullopt;
    const auto stop = std::chrono::steady_clock::now();
    if (!key || !asked)
      return -1;
    // The daemon's seal is its own work, untimed; the relay pays for the opening.
    const std::string sealed = proof::sealed(answer, *key, *asked);
    const auto again = std::chrono::steady_clock::now();
    const auto opened = proof::opened(sealed, *asked, &*key);
    took.push_back(std::chrono::duration<double, std::micro>(
                       (stop - start) + (std::chrono::steady_clock::now() - again))
                       .count());
    if (!opened.proven)
      return -1;
  }
  return median(std::move(took));
}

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
    corvane::test::AnsweringServer server(socket,
                                          R"({"decision":"allow","reason":"fine"})"
                                          "\n",
                                          home_path);
    if (corvane::bench::both_allowed("relay_bench", *scene, relay, client)) {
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
        const double check = proof_check_us(*scene->home, slurp(payload));
        const double share = check / median(relays.real);
        std::printf("runner's proof / relay round trip: %.4f (%.1f us of %.0f us), limit %.2f\n",
                    share, check, median(relays.real), proof_limit);
        if (check < 0 || share > proof_limit)
          status = 1;
      } else {
        std::fprintf(stderr, "relay_bench: the runs did not complete\n");
      }
    }
  }
  fs::remove_all(root);
  return status;
}
