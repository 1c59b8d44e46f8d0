#pragma once

// Timing whole processes against a minimal C program doing the same exchange: the C client both
// process benchmarks compare with, starting programs, and running two in pairs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"

extern char** environ;

namespace corvane::bench {

// One exchange as the C client makes it; true when an answer line came back that `good` takes.
inline bool exchanged(const std::filesystem::path& socket, std::string_view line,
               const std::function<bool(std::string_view)>& good, std::string* said = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char answer[1 << 16];
  std::size_t have = 0;
  while (ok && have < sizeof answer) {
    ssize_t got = ::read(fd, answer + have, sizeof answer - have);
    if (got <= 0)
      break;
    have += static_cast<std::size_t>(got);
    if (std::memchr(answer, '\n', have) != nullptr)
      break;
  }
  if (fd >= 0)
    ::close(fd);
  if (said != nullptr)
    said->assign(answer, have);
  return ok && have > 0 && answer[have - 1] == '\n' && good(std::string_view(answer, have));
}

// The bare round trip: read the payload, connect, send the hook request, read the answer line
// and print it. Built with the system C compiler in the run.
inline constexpr const char* client_source = R"(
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

// A Claude Code before-tool payload.
inline constexpr const char* hook_payload =
    R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":"/home/dev/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short","description":"Show the work tree's changes"}})";

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program with `in` on standard input and its output into `out`; returns the exit
// status, or -1 when it could not start. `cpu` gains the child's user and system time.
inline int spawned(const std::vector<std::string>& words, const std::filesystem::path& in,
                   const std::filesystem::path& out, std::chrono::microseconds* cpu = nullptr) {
  std::vector<char*> argv;
  for (const auto& word : words)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (cpu != nullptr) {
      auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
      };
      *cpu += of(usage.ru_utime) + of(usage.ru_stime);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

// What each run of one program took, real time and the child's CPU time, in microseconds.
struct Runs {
  std::vector<double> real;
  std::chrono::microseconds cpu{0};
};

// Runs the two programs in pairs, taking turns at going first, so that a busy moment of the
// machine weighs on both alike; each run's real time is kept apart. `before_each`, when given,
// runs untimed before every run.
inline void paired(benchmark::State& state, const std::vector<std::string>& measured,
                   const std::vector<std::string>& baseline, const std::filesystem::path& in,
                   Runs& measured_runs, Runs& baseline_runs,
                   const std::function<void()>& before_each = {}) {
  bool measured_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_measured = (turn == 0) == measured_first;
      Runs& runs = is_measured ? measured_runs : baseline_runs;
      if (before_each)
        before_each();
      const auto start = std::chrono::steady_clock::now();
      if (spawned(is_measured ? measured : baseline, in, "/dev/null", &runs.cpu) != 0) {
        state.SkipWithError("the process failed");
        return;
      }
      runs.real.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    measured_first = !measured_first;
  }
  state.counters["measured_us"] = median(measured_runs.real);
  state.counters["baseline_us"] = median(baseline_runs.real);
}

// A fresh folder under /tmp for one run, with a private runtime folder `run` that the runner's
// sockets resolve into, and no CORVANE_HOME inherited from the caller; empty when it cannot be
// made.
inline std::filesystem::path scratch_folder() {
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return {};
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("CORVANE_HOME");
  return root;
}

// Writes `source` to `folder/name.c` and builds `folder/name` with the system C compiler.
[[nodiscard]] inline bool built_in_c(const std::filesystem::path& folder, const std::string& name,
                                     const char* source) {
  const auto program = folder / name;
  std::ofstream(program.string() + ".c") << source;
  return spawned({"cc", "-O2", "-o", program.string(), program.string() + ".c"}, "/dev/null",
                 folder / "cc.out") == 0;
}

// What a relay benchmark stands on: a scratch home whose runner socket a stand-in will answer, a
// hook payload in a file and the blocking C client built beside them.
struct RelayScene {
  std::filesystem::path root;
  std::filesystem::path home_path;
  std::filesystem::path socket;
  std::filesystem::path payload;
  std::optional<corvane::home::Home> home;
};

// The scene, or none (with a line naming the benchmark) when it cannot be made.
inline std::optional<RelayScene> relay_scene(const char* bench) {
  RelayScene scene;
  scene.root = scratch_folder();
  if (scene.root.empty())
    return std::nullopt;
  scene.home_path = scene.root / "home";
  std::filesystem::create_directories(scene.home_path);
  auto home = corvane::home::Home::resolve(scene.home_path);
  if (!home || !corvane::local::runtime_prepared()) {
    std::fprintf(stderr, "%s: cannot prepare the runner's folders\n", bench);
    return std::nullopt;
  }
  scene.home = std::move(*home);
  scene.socket = corvane::local::runner_socket(*scene.home);
  scene.payload = scene.root / "payload.json";
  std::ofstream(scene.payload) << hook_payload;
  if (!built_in_c(scene.root, "client", client_source)) {
    std::fprintf(stderr, "%s: cannot build the C client with cc\n", bench);
    return std::nullopt;
  }
  return scene;
}

// Whether the relay and the C client each made a round trip with the scene's payload and got
// an allowing answer, as both must before either is timed; says what they printed when not.
inline bool both_allowed(const char* bench, const RelayScene& scene,
                         const std::vector<std::string>& relay,
                         const std::vector<std::string>& client) {
  const auto relayed = scene.root / "relay.out";
  const auto bare = scene.root / "client.out";
  if (spawned(relay, scene.payload, relayed) == 0 &&
      slurp(relayed).find("\"permissionDecision\":\"allow\"") != std::string::npos &&
      spawned(client, scene.payload, bare) == 0 && slurp(bare).find("allow") != std::string::npos)
    return true;
  std::fprintf(stderr, "%s: a round trip failed: %s | %s\n", bench, slurp(relayed).c_str(),
               slurp(bare).c_str());
  return false;
}

// The relay as an engine starts it at a Claude Code before-tool moment.
inline std::vector<std::string> relay_words(const std::filesystem::path& home) {
  return {CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home", home.string()};
}

// Registers `name` as a paired run of the two programs for at least five seconds, or for
// `rounds` pairs when given (programs that take long enough for five seconds to hold only a
// few), and runs it with the command line's benchmark options. Once per process: the library
// runs only once.
inline void run_paired(const char* name, int argc, char** argv,
                       const std::vector<std::string>& measured,
                       const std::vector<std::string>& baseline, const std::filesystem::path& in,
                       Runs& measured_runs, Runs& baseline_runs,
                       std::optional<int> rounds = std::nullopt,
                       const std::function<void()>& before_each = {}) {
  auto* registered =
      benchmark::RegisterBenchmark(name, [&](benchmark::State& state) {
        paired(state, measured, baseline, in, measured_runs, baseline_runs, before_each);
      })->UseRealTime();
  if (rounds)
    registered->Iterations(*rounds);
  else
    registered->MinTime(5.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// Drops the file's pages from the page cache, so that the next start reads it from the disk;
// false when the kernel was not asked. Pages a running process maps stay.
[[nodiscard]] inline bool evicted(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool asked = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return asked;
}

// The spread of the per-pair ratios, printed beside the ratio of the medians.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread pair_spread(const Runs& measured, const Runs& baseline) {
  std::vector<double> pairs;
  for (std::size_t i = 0; i < measured.real.size() && i < baseline.real.size(); ++i)
    pairs.push_back(measured.real[i] / baseline.real[i]);
  if (pairs.empty())
    return {};
  return {*std::min_element(pairs.begin(), pairs.end()), bench::median(pairs),
          *std::max_element(pairs.begin(), pairs.end())};
}

// The blocking C echo: accepts one connection at a time, reads one line and writes it back.
inline constexpr const char* echo_source = R"(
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

// Whether something accepts connections on the socket.
inline bool answers(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, socket.c_str(), sizeof to.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// A program left running in the background until the end of the run.
inline pid_t background(const std::vector<std::string>& words, const std::filesystem::path& out) {
  // What is buffered would be written by the child as well.
  std::fflush(nullptr);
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

// Waits up to 5 s for the socket to answer.
inline bool waited_for(const std::filesystem::path& socket) {
  for (int i = 0; i < 500; ++i) {
    if (answers(socket))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Ends a program started with `background`.
inline void ended(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

} // namespace corvane::bench
