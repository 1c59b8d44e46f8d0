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

// `count` block laws that watch every tool call and pass the benchmark's own, as the cloud
// would send them.
std::string account_laws(int count) {
  std::string resources;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      resources += ",";
    resources += R"law({"kind":"law","resourceId":"rsc_bench)law" + std::to_string(i) +
                 R"law(","spec":{"layer":"you","events":["before-tool"],"enforcement":"block",
      "message":"No.","match":{"toolKind":null,"pattern":"Bash(rm *)","conditions":[]},
      "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["rm -rf"]},"timeoutS":5},
      "runtime":null,"learnedFrom":null,
      "cases":[{"toolKind":"run","subject":"rm -rf /","path":null,"expect":"failed","note":"wipes"}]}})law";
  }
  return R"({"resources":[)" + resources + "]}";
}

// Accepts one connection at a time, reads one line and writes it back.
constexpr const char* echo_source = R"(
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char line[1 << 17];
  struct sockaddr_un address = {0};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  if (server < 0 || bind(server, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(server, 64) != 0)
    return 1;
  for (;;) {
    int fd = accept(server, 0, 0);
    if (fd < 0) continue;
    size_t have = 0;
    ssize_t got;
    while ((got = read(fd, line + have, sizeof line - have)) > 0) {
      have += (size_t)got;
      if (memchr(line, '\n', have)) break;
    }
    size_t sent = 0;
    while (sent < have && (got = write(fd, line + sent, have - sent)) > 0) sent += (size_t)got;
    close(fd);
  }
}
)";

constexpr const char* payload = corvane::bench::hook_payload;

using corvane::bench::slurp;

bool answers(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// A program left running in the background until the end of the run.
pid_t background(const std::vector<std::string>& words, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& word : words)
      argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::FILE* log = std::freopen(out.c_str(), "w", stdout);
    (void)log;
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool waited_for(const fs::path& socket) {
  for (int i = 0; i < 500; ++i) {
    if (answers(socket))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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
                              std::pair{"echo", echo_source}})
    if (!corvane::bench::built_in_c(root, name, source)) {
      std::fprintf(stderr, "daemon_bench: cannot build the C %s with cc\n", name);
      return 1;
    }

  pid_t daemon =
      background({CORVANE_BIN, "daemon", "--home", home->path().string()}, root / "daemon.out");
  pid_t echo = background({(root / "echo").string(), echo_socket.string()}, root / "echo.out");
  int status = 1;
  if (!waited_for(socket) || !waited_for(echo_socket)) {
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
        std::printf("account laws in force: %d\n", laws);
        status = ratio <= limit ? 0 : 1;
      } else {
        std::fprintf(stderr, "daemon_bench: the runs did not complete\n");
      }
    }
  }
  for (pid_t pid : {daemon, echo}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(root);
  return status;
}
