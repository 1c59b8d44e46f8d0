// Times one before-tool hook through the whole road: the `corvane hook` process, the real
// daemon with its caller identification, and its answer; against the minimal C client run as a
// process and a minimal blocking C echo server over a unix socket, the same bytes, in one run.
// The run fails when the ratio of the median real times passes 3 (4 with account laws).

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::spawned;

// With the built-in laws in force; with account laws on the law thread as well, the second.
constexpr double ratio_limit = 3.0;
constexpr double ratio_limit_with_laws = 4.0;

// A command that the account laws refuse and the built-in laws let through.
constexpr std::string_view refused_command = "echo corvane-bench-refused";
constexpr std::string_view refused_reason = "Refused by the benchmark's law.";

// `count` block laws that watch every run call, the timed one included, as the cloud would send
// them: each runs its check on the law thread and passes the timed call, and each refuses
// `refused_command`.
std::string account_laws(int count) {
  std::string resources;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      resources += ",";
    resources += R"law({"kind":"law","resourceId":"rsc_bench)law" + std::to_string(i) +
                 R"law(","spec":{"layer":"you","events":["before-tool"],"enforcement":"block",
      "message":")law" +
                 std::string(refused_reason) + R"law(",
      "match":{"toolKind":"run","pattern":null,"conditions":[]},
      "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["corvane-bench-refused"]},"timeoutS":5},
      "runtime":null,"learnedFrom":null,
      "cases":[{"toolKind":"run","subject":"echo corvane-bench-refused","path":null,"expect":"failed","note":"refused"}]}})law";
  }
  return R"({"resources":[)" + resources + "]}";
}

// The timed payload with the command the account laws refuse.
std::string refused_payload() {
  std::string text = corvane::bench::hook_payload;
  const std::string_view timed = "git status --short";
  text.replace(text.find(timed), timed.size(), refused_command);
  return text;
}

constexpr const char* payload = corvane::bench::hook_payload;

using corvane::bench::slurp;

// Whether the relay's call of the refused command is denied with the account laws' reason, so
// the laws the run times are the ones it put in force.
bool refused_by_the_laws(const std::vector<std::string>& relay, const fs::path& root) {
  const auto payload = root / "refused.json";
  const auto out = root / "refused.out";
  std::ofstream(payload) << refused_payload();
  (void)spawned(relay, payload, out);
  const std::string said = slurp(out);
  return said.find(R"("permissionDecision":"deny")") != std::string::npos &&
         said.find(refused_reason) != std::string::npos;
}

double percentile(std::vector<double> values, double at) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  auto home = corvane::home::Home::resolve(root / "home");
  corvane::home::Credential credential{"mch_bench", "bench-credential", "http://127.0.0.1:9"};
  if (!home || !home->ensure() ||
      !home->keep_in(false, credential, corvane::home::CredentialStore::File)) {
    std::fprintf(stderr, "daemon_bench: cannot prepare the home\n");
    return 1;
  }
  // CORVANE_BENCH_LAWS=<n> puts n account laws in force beside the built-in ones.
  const char* laws_text = std::getenv("CORVANE_BENCH_LAWS");
  const int laws = laws_text != nullptr ? std::atoi(laws_text) : 0;
  const double limit = laws > 0 ? ratio_limit_with_laws : ratio_limit;
  if (laws > 0)
    std::ofstream(home->path() / "harness.json") << account_laws(laws);
  const fs::path socket = corvane::local::runner_socket(*home);
  const fs::path echo_socket = root / "echo.sock";
  const fs::path payload_file = root / "payload.json";
  std::ofstream(payload_file) << payload;
  for (auto [name, source] : {std::pair{"client", corvane::bench::client_source},
                              std::pair{"echo", corvane::bench::echo_source}})
    if (!corvane::bench::built_in_c(root, name, source)) {
      std::fprintf(stderr, "daemon_bench: cannot build the C %s with cc\n", name);
      return 1;
    }

  pid_t daemon = corvane::bench::background(
      {CORVANE_BIN, "daemon", "--home", home->path().string()}, root / "daemon.out");
  pid_t echo = corvane::bench::background({(root / "echo").string(), echo_socket.string()},
                                          root / "echo.out");
  int status = 1;
  if (!corvane::bench::waited_for(socket) || !corvane::bench::waited_for(echo_socket)) {
    std::fprintf(stderr, "daemon_bench: the daemon or the echo server did not start\n");
  } else {
    const auto relay = corvane::bench::relay_words(home->path());
    const std::vector<std::string> client = {(root / "client").string(), echo_socket.string()};
    auto relayed = root / "relay.out";
    auto bare = root / "client.out";
    if (spawned(relay, payload_file, relayed) != 0 ||
        slurp(relayed).find("not running") != std::string::npos ||
        spawned(client, payload_file, bare) != 0 ||
        slurp(bare).find("\"op\":\"hook\"") == std::string::npos) {
      std::fprintf(stderr, "daemon_bench: a round trip failed: %s | %s\n", slurp(relayed).c_str(),
                   slurp(bare).c_str());
    } else if (laws > 0 && !refused_by_the_laws(relay, root)) {
      std::fprintf(stderr, "daemon_bench: the account laws are not in force: %s\n",
                   slurp(root / "refused.out").c_str());
    } else {
      Runs relays;
      Runs clients;
      corvane::bench::run_paired("hook_road_and_c_echo", argc, argv, relay, client, payload_file,
                                 relays, clients);
      if (!relays.real.empty() && relays.real.size() == clients.real.size()) {
        std::vector<double> pairs;
        for (std::size_t i = 0; i < relays.real.size(); ++i)
          pairs.push_back(relays.real[i] / clients.real[i]);
        const double ratio = median(relays.real) / median(clients.real);
        const auto spread = corvane::bench::pair_spread(relays, clients);
        std::printf("hook road / C client and echo (median real time of %zu runs each): %.3f, "
                    "limit %.1f; per pair min %.3f, median %.3f, max %.3f\n",
                    relays.real.size(), ratio, limit, spread.min, spread.median, spread.max);
        std::printf("per pair 10th and 90th percentiles: %.3f, %.3f\n", percentile(pairs, 0.1),
                    percentile(pairs, 0.9));
        std::printf("account laws in force: %d; %s\n", laws,
                    corvane::bench::load_average().c_str());
        status = ratio <= limit ? 0 : 1;
      } else {
        std::fprintf(stderr, "daemon_bench: the runs did not complete\n");
      }
    }
  }
  for (pid_t pid : {daemon, echo})
    corvane::bench::ended(pid);
  fs::remove_all(root);
  return status;
}
