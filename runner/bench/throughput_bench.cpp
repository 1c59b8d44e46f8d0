// Calls a second the real daemon answers with many callers at once, against a minimal blocking C
// echo on a unix socket of its own, in one run:
// - 16 clients in this process at once, each connecting, sending the hook request and reading
//   the answer line, again and again; the same clients against the echo;
// - 16 `corvane hook before-tool` relays at once against 16 minimal C client processes at once
//   against the echo.
// Rounds take turns, so a busy moment of the machine weighs on both sides alike. The run fails
// when the clients' median ratio is under 0.35 or the relays' under 0.6. CORVANE_BENCH_ROUNDS
// sets the number of rounds (10).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int callers = 16;
constexpr double clients_limit = 0.35;
constexpr double relays_limit = 0.6;
constexpr std::chrono::milliseconds client_window{400};
constexpr std::chrono::milliseconds relay_window{1000};

// The request line a relay sends for the benchmark's payload.
std::string request_line() {
  return std::string(R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":)") +
         corvane::bench::hook_payload + "}\n";
}

// Calls a second made by `callers` threads each running `call` again and again for `window`;
// 0 when a call failed.
double per_second(const std::function<bool()>& call, std::chrono::milliseconds window) {
  std::atomic<long> made{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto until = start + window;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      while (Clock::now() < until && !failed.load()) {
        if (!call()) {
          failed = true;
          return;
        }
        made.fetch_add(1);
      }
    });
  go = true;
  for (auto& thread : threads)
    thread.join();
  if (failed)
    return 0;
  return static_cast<double>(made.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

struct Rounds {
  std::vector<double> measured; // calls a second, per round
  std::vector<double> baseline;
  std::vector<double> ratios;
  bool failed = false;
};

// `rounds` rounds of both sides, taking turns at going first.
Rounds alternated(int rounds, const std::function<bool()>& measured,
                  const std::function<bool()>& baseline, std::chrono::milliseconds window) {
  Rounds out;
  for (int round = 0; round < rounds && !out.failed; ++round) {
    double ours = 0;
    double theirs = 0;
    if (round % 2 == 0) {
      ours = per_second(measured, window);
      theirs = per_second(baseline, window);
    } else {
      theirs = per_second(baseline, window);
      ours = per_second(measured, window);
    }
    if (ours <= 0 || theirs <= 0) {
      out.failed = true;
      break;
    }
    out.measured.push_back(ours);
    out.baseline.push_back(theirs);
    out.ratios.push_back(ours / theirs);
  }
  return out;
}

// Prints the round's figures; true when the median ratio meets `limit`.
bool reported(const char* what, const Rounds& rounds, double limit) {
  if (rounds.failed || rounds.ratios.empty()) {
    std::printf("%s: a call failed\n", what);
    return false;
  }
  const double ratio = corvane::bench::median(rounds.ratios);
  std::printf("%s: %.0f calls a second against %.0f; ratio %.3f (limit %.2f), per round min "
              "%.3f, max %.3f over %zu rounds; %s\n",
              what, corvane::bench::median(rounds.measured),
              corvane::bench::median(rounds.baseline), ratio, limit,
              *std::min_element(rounds.ratios.begin(), rounds.ratios.end()),
              *std::max_element(rounds.ratios.begin(), rounds.ratios.end()), rounds.ratios.size(),
              corvane::bench::load_average().c_str());
  return ratio >= limit;
}

} // namespace

int main() {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  auto home = corvane::home::Home::resolve(root / "home");
  corvane::home::Credential credential{"mch_bench", "bench-credential", "http://127.0.0.1:9"};
  if (!home || !home->ensure() ||
      !home->keep_in(false, credential, corvane::home::CredentialStore::File)) {
    std::fprintf(stderr, "throughput_bench: cannot prepare the home\n");
    return 1;
  }
  const char* rounds_text = std::getenv("CORVANE_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 10;
  const fs::path socket = corvane::local::runner_socket(*home);
  const fs::path echo_socket = root / "echo.sock";
  const fs::path payload_file = root / "payload.json";
  std::ofstream(payload_file) << corvane::bench::hook_payload;
  for (auto [name, source] : {std::pair{"client", corvane::bench::client_source},
                              std::pair{"echo", corvane::bench::echo_source}})
    if (!corvane::bench::built_in_c(root, name, source)) {
      std::fprintf(stderr, "throughput_bench: cannot build the C %s with cc\n", name);
      return 1;
    }
  // CORVANE_BENCH_PROGRAM=<corvane> times another build of the program, for comparisons.
  const char* given = std::getenv("CORVANE_BENCH_PROGRAM");
  const std::string program = given != nullptr ? given : CORVANE_BIN;
  pid_t daemon = corvane::bench::background({program, "daemon", "--home", home->path().string()},
                                            root / "daemon.out");
  pid_t echo = corvane::bench::background({(root / "echo").string(), echo_socket.string()},
                                          root / "echo.out");
  int status = 1;
  const std::string line = request_line();
  // Any hook answer; a refusal would carry "error".
  auto allowed = [](std::string_view answer) { return answer.starts_with(R"({"decision":)"); };
  auto echoed = [&line](std::string_view answer) { return answer == line; };
  auto relay = corvane::bench::relay_words(home->path());
  relay.front() = program;
  const std::vector<std::string> client = {(root / "client").string(), echo_socket.string()};
  auto to_daemon = [&] { return corvane::bench::exchanged(socket, line, allowed); };
  auto to_echo = [&] { return corvane::bench::exchanged(echo_socket, line, echoed); };
  auto relayed = [&] { return corvane::bench::spawned(relay, payload_file, "/dev/null") == 0; };
  auto bare = [&] { return corvane::bench::spawned(client, payload_file, "/dev/null") == 0; };
  if (!corvane::bench::waited_for(socket) || !corvane::bench::waited_for(echo_socket)) {
    std::fprintf(stderr, "throughput_bench: the daemon or the echo server did not start\n");
  } else if (std::string said; !corvane::bench::exchanged(socket, line, allowed, &said)) {
    std::fprintf(stderr, "throughput_bench: the daemon answered %s\n", said.c_str());
  } else if (!to_echo() || !relayed() || !bare()) {
    std::fprintf(stderr, "throughput_bench: a first round trip failed\n");
  } else {
    const auto clients = alternated(rounds, to_daemon, to_echo, client_window);
    const bool clients_met =
        reported("16 clients in process, daemon / C echo", clients, clients_limit);
    const auto relays = alternated(rounds, relayed, bare, relay_window);
    const bool relays_met =
        reported("16 relays / 16 C client processes against the C echo", relays, relays_limit);
    status = clients_met && relays_met ? 0 : 1;
  }
  for (pid_t pid : {daemon, echo})
    corvane::bench::ended(pid);
  fs::remove_all(root);
  return status;
}
