// Times one before-tool hook through the whole road: the `corvane hook` process, the real
// daemon with its caller identification, and its answer; against the minimal C client run as a
// process and a minimal blocking C echo server over a unix socket, the same bytes, in one run.
// The run fails when the ratio of the median real times passes 3 (4 with account laws).
// Before it, the same line asked by this process itself of the daemon against the echo, one
// answer at a time, limit 4; and the first answer after start beside a later one.
// A second run, beside the first, times the same road on a daemon linked to the fake cloud,
// which orders a new revision of a harness of ten account laws every 250 ms; its limit is 4.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_cloud.hpp"
#include "fake_harness.hpp"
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
// One answer asked by this process itself, against the echo's.
constexpr double in_process_limit = 4.0;
constexpr int in_process_pairs = 4000;

// A command that the account laws refuse and the built-in laws let through.
constexpr std::string_view refused_command = "echo corvane-bench-refused";
constexpr std::string_view refused_reason = "Refused by the benchmark's law.";

// `count` block laws that watch every run call, the timed one included, as the cloud would send
// them: each runs its check on the law thread and passes the timed call, and each refuses
// `refused_command`.
std::string law_list(int count) {
  std::string resources;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      resources += ",";
    resources += R"law({"kind":"law","resourceId":"rsc_bench)law" + std::to_string(i) +
                 R"law(","name":"Bench law )law" + std::to_string(i) +
                 R"law(","spec":{"layer":"you","events":["before-tool"],"enforcement":"block",
      "message":")law" +
                 std::string(refused_reason) + R"law(",
      "match":{"toolKind":"run","pattern":null,"conditions":[]},
      "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["corvane-bench-refused"]},"timeoutS":5},
      "runtime":null,"learnedFrom":null,
      "cases":[{"toolKind":"run","subject":"echo corvane-bench-refused","path":null,"expect":"failed","note":"refused"}]}})law";
  }
  return "[" + resources + "]";
}
std::string account_laws(int count) {
  return R"({"resources":)" + law_list(count) + "}";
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

// The relay against the C client and echo, alternating; prints the ratio of the medians, its
// spread and the load. False when the runs did not complete or the ratio passes the limit.
bool measured(const char* name, const char* what, int argc, char** argv,
              const std::vector<std::string>& relay, const std::vector<std::string>& client,
              const fs::path& payload_file, double limit) {
  Runs relays;
  Runs clients;
  corvane::bench::run_paired(name, argc, argv, relay, client, payload_file, relays, clients);
  if (relays.real.empty() || relays.real.size() != clients.real.size()) {
    std::fprintf(stderr, "daemon_bench: the runs did not complete\n");
    return false;
  }
  std::vector<double> pairs;
  for (std::size_t i = 0; i < relays.real.size(); ++i)
    pairs.push_back(relays.real[i] / clients.real[i]);
  const double ratio = median(relays.real) / median(clients.real);
  const auto spread = corvane::bench::pair_spread(relays, clients);
  std::printf("%s / C client and echo (median real time of %zu runs each): %.3f, "
              "limit %.1f; per pair min %.3f, median %.3f, max %.3f\n",
              what, relays.real.size(), ratio, limit, spread.min, spread.median, spread.max);
  std::printf("per pair 10th and 90th percentiles: %.3f, %.3f; %s\n", percentile(pairs, 0.1),
              percentile(pairs, 0.9), corvane::bench::load_average().c_str());
  return ratio <= limit;
}

std::string request_line() {
  return std::string(R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":)") +
         payload + "}\n";
}

bool allowing(std::string_view answer) {
  return answer.starts_with(R"({"decision":)");
}

// Seconds one exchange of `line` on `socket` took; none when it failed.
std::optional<double> timed_exchange(const fs::path& socket, const std::string& line,
                                     const std::function<bool(std::string_view)>& good) {
  const auto from = std::chrono::steady_clock::now();
  if (!corvane::bench::exchanged(socket, line, good))
    return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The user and system time `pid` has taken so far, in seconds; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // After the name: state is the first field, utime the 12th and stime the 13th.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12)
      user = std::stoull(field);
    else if (i == 13)
      system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One hook answer asked by this process over the daemon's socket against the same line sent to
// the C echo, taking turns at going first: the daemon's own share of the road.
bool answered_in_process(const fs::path& socket, const fs::path& echo_socket, pid_t daemon,
                         double limit) {
  const std::string line = request_line();
  const double cpu_before = cpu_seconds(daemon);
  auto echoed = [&line](std::string_view answer) { return answer == line; };
  Runs ours;
  Runs theirs;
  for (int i = 0; i < in_process_pairs; ++i) {
    std::optional<double> daemon_took;
    std::optional<double> echo_took;
    if (i % 2 == 0) {
      daemon_took = timed_exchange(socket, line, allowing);
      echo_took = timed_exchange(echo_socket, line, echoed);
    } else {
      echo_took = timed_exchange(echo_socket, line, echoed);
      daemon_took = timed_exchange(socket, line, allowing);
    }
    if (!daemon_took || !echo_took) {
      std::fprintf(stderr, "daemon_bench: an in-process exchange failed\n");
      return false;
    }
    ours.real.push_back(*daemon_took);
    theirs.real.push_back(*echo_took);
  }
  const double cpu_each = (cpu_seconds(daemon) - cpu_before) / in_process_pairs;
  const double ratio = median(ours.real) / median(theirs.real);
  const auto spread = corvane::bench::pair_spread(ours, theirs);
  std::printf("the daemon's CPU for one answer: %.1f us\n", cpu_each * 1e6);
  std::printf("one answer in process / C echo (median of %d each): %.1f us against %.1f us, "
              "ratio %.3f, limit %.1f; per pair min %.3f, median %.3f, max %.3f; %s\n",
              in_process_pairs, median(ours.real) * 1e6, median(theirs.real) * 1e6, ratio, limit,
              spread.min, spread.median, spread.max, corvane::bench::load_average().c_str());
  return ratio <= limit;
}

// The road timed on a daemon linked to a fake cloud that orders a new harness revision of ten
// account laws every 250 ms, each fetched and put in force while the hooks are timed.
bool churned(const fs::path& root, int argc, char** argv, const std::vector<std::string>& client,
             const fs::path& payload_file) {
  corvane::fakes::FakeCloud cloud(corvane::fakes::FakeCloud::Mode::Plain);
  corvane::fakes::FakeHarness harness(cloud);
  const std::string laws = law_list(10);
  harness.set("1", laws);
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  cloud.script(
      "GET", "/machine/channel",
      corvane::fakes::reply(
          200, R"({"channel":"machines/mch/)" + std::to_string(now_ms()) +
                   R"(","agents":"agents/acc/1","realtimeUrl":"ws://127.0.0.1:)" +
                   std::to_string(cloud.port()) +
                   R"(/event/realtime","host":"abc.appsync-api.eu-west-1.amazonaws.com"})"));
  cloud.script("POST", "/machine/link", corvane::fakes::reply(200, "{}"));
  auto home = corvane::home::Home::resolve(root / "churn");
  corvane::home::Credential credential{"mch_bench", "bench-credential", cloud.url()};
  if (!home || !home->ensure() ||
      !home->keep_in(false, credential, corvane::home::CredentialStore::File)) {
    std::fprintf(stderr, "daemon_bench: cannot prepare the churned home\n");
    return false;
  }
  pid_t daemon = corvane::bench::background(
      {CORVANE_BIN, "daemon", "--home", home->path().string()}, root / "churn.out");
  bool ok = false;
  const auto relay = corvane::bench::relay_words(home->path());
  if (!corvane::bench::waited_for(corvane::local::runner_socket(*home))) {
    std::fprintf(stderr, "daemon_bench: the linked daemon did not start\n");
  } else {
    bool in_force = false;
    for (int i = 0; i < 200 && !in_force; ++i) {
      in_force = refused_by_the_laws(relay, root);
      if (!in_force)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!in_force) {
      std::fprintf(stderr, "daemon_bench: the cloud's harness did not come in force: %s\n",
                   slurp(root / "refused.out").c_str());
    } else {
      std::atomic<bool> done{false};
      std::atomic<int> ordered{0};
      std::thread orders([&] {
        for (int revision = 2; !done.load(); ++revision) {
          harness.set(std::to_string(revision), laws);
          for (const auto& subscription : cloud.subscriptions())
            if (subscription.channel.starts_with("/machines/"))
              (void)cloud.push(subscription.channel, R"({"type":"harness","revision":")" +
                                                         std::to_string(revision) + R"("})");
          ordered.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
      });
      ok = measured("hook_road_under_harness_churn", "hook road under harness churn", argc, argv,
                    relay, client, payload_file, ratio_limit_with_laws);
      done = true;
      orders.join();
      std::printf("harness revisions ordered while timed: %d, fetched: %zu\n", ordered.load(),
                  harness.gets());
      ok = ok && refused_by_the_laws(relay, root);
    }
  }
  corvane::bench::ended(daemon);
  cloud.stop();
  if (!ok)
    std::fprintf(stderr, "daemon_bench: the linked daemon's log:\n%s\n",
                 slurp(home->path() / "runner.log").c_str());
  return ok;
}

// The churned run in a process of its own, beside this one's: the benchmark library runs once
// per process.
bool again_churned(int argc, char** argv) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CORVANE_BENCH_CHURN", "1", 1);
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    ::execv("/proc/self/exe", words.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  // The daemons package the account's harness into the user's engines: a scratch user's.
  fs::create_directories(root / "user");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("HOME", (root / "user").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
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
  const bool churn = std::getenv("CORVANE_BENCH_CHURN") != nullptr;
  if (!corvane::bench::waited_for(socket) || !corvane::bench::waited_for(echo_socket)) {
    std::fprintf(stderr, "daemon_bench: the daemon or the echo server did not start\n");
  } else if (const auto first = timed_exchange(socket, request_line(), allowing); !first) {
    std::fprintf(stderr, "daemon_bench: the first answer after start failed\n");
  } else {
    if (!churn) {
      // The first call meets a daemon that may still be detecting the engines.
      for (int i = 0; i < 100; ++i)
        (void)timed_exchange(socket, request_line(), allowing);
      const auto later = timed_exchange(socket, request_line(), allowing);
      std::printf("the first answer after start took %.3f ms, a later one %.3f ms\n", *first * 1e3,
                  later.value_or(0) * 1e3);
    }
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
      if (churn) {
        status = churned(root, argc, argv, client, payload_file) ? 0 : 1;
      } else {
        const bool alone = answered_in_process(socket, echo_socket, daemon, in_process_limit);
        const bool quiet = measured("hook_road_and_c_echo", "hook road", argc, argv, relay, client,
                                    payload_file, limit);
        std::printf("account laws in force: %d\n", laws);
        const bool churned_met = again_churned(argc, argv);
        status = alone && quiet && churned_met ? 0 : 1;
      }
    }
  }
  for (pid_t pid : {daemon, echo})
    corvane::bench::ended(pid);
  fs::remove_all(root);
  return status;
}
