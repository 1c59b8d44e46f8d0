// Times `corvane status --json` beside a running daemon against a minimal C program doing the
// same work: the grant socket's status ask, the service manager's two questions, and the
// credential and unit files read. Status is what scripts poll, so it must cost little more
// than the questions it asks: the run fails when the ratio of the median run times passes the
// limit.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.5;

// The same questions, blocking, one after another.
constexpr const char* status_source = R"(
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void asked_manager(const char* question, char* into, size_t size) {
  int out[2];
  if (pipe(out) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execlp("systemctl", "systemctl", "--user", question, "corvane.service", (char*)0);
    _exit(127);
  }
  close(out[1]);
  ssize_t got = read(out[0], into, size - 1);
  into[got > 0 ? got : 0] = 0;
  close(out[0]);
  waitpid(child, 0, 0);
}

int main(int argc, char** argv) {
  static char answer[1 << 16], credential[1 << 16], active[256], enabled[256];
  struct sockaddr_un address = {0};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  const char request[] = "{\"op\":\"status\"}\n";
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
  size_t have = 0;
  ssize_t got;
  while ((got = read(fd, answer + have, sizeof answer - have)) > 0) {
    have += (size_t)got;
    if (memchr(answer, '\n', have)) break;
  }
  close(fd);
  FILE* stored = fopen(argv[2], "r");
  if (stored) {
    size_t n = fread(credential, 1, sizeof credential - 1, stored);
    credential[n] = 0;
    fclose(stored);
  }
  struct stat unit;
  int installed = stat(argv[3], &unit) == 0;
  asked_manager("is-active", active, sizeof active);
  asked_manager("is-enabled", enabled, sizeof enabled);
  printf("%.*s%d %s %s\n", (int)have, answer, installed, active, enabled);
  return strstr(answer, "\"status\"") ? 0 : 1;
}
)";

} // namespace

int main(int argc, char** argv) {
  // Everything the run writes itself goes under this folder, which is removed as a whole at the
  // end.
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  const fs::path home_path = root / "home";
  fs::create_directories(home_path);
  // Becomes HOME just below, before the daemon or any timed program starts, so that they look for
  // per-user files here and not in the real home folder.
  fs::create_directories(root / "user");
  ::setenv("HOME", (root / "user").c_str(), 1);
  auto home = corvane::home::Home::resolve(home_path);
  corvane::home::Credential credential{"mch_0123456789abcdefghjkmnpqrs", "bench-credential",
                                       "http://127.0.0.1:9"};
  // The order matters: `home` is tested before it is dereferenced, and its folder is made ready
  // before the credential is stored. The File store is asked for by name because the C program
  // reads the credential from a file.
  if (!home || !home->ensure() ||
      !home->keep_in(false, credential, corvane::home::CredentialStore::File) ||
      !corvane::local::runtime_prepared()) {
    std::fprintf(stderr, "status_bench: cannot prepare the runner's folders\n");
    return 1;
  }
  // The program is built as "status" inside the scratch folder, the path that `bare` starts below.
  if (!corvane::bench::built_in_c(root, "status", status_source)) {
    std::fprintf(stderr, "status_bench: cannot build the C program with cc\n");
    return 1;
  }
  // From here on no path returns early. A failure only leaves `result` at 1, so control always
  // reaches the lines that stop the daemon and remove the folder.
  const pid_t daemon = corvane::bench::background(
      {CORVANE_BIN, "daemon", "--home", home_path.string()}, root / "daemon.out");
  // The result of the wait is dropped, since a daemon that never answers is caught by the trial
  // asks below.
  const fs::path grant = home_path / "grant.sock";
  (void)corvane::bench::waited_for(grant);

  const std::vector<std::string> status = {CORVANE_BIN, "--home", home_path.string(), "status",
                                           "--json"};
  // The order must match what the C source expects: argv[1] is the socket, argv[2] the credential
  // file and argv[3] the unit file.
  const std::vector<std::string> bare = {
      (root / "status").string(), grant.string(), (home_path / "credential.json").string(),
      (root / "user" / ".config" / "systemd" / "user" / "corvane.service").string()};
  // Starts as failure and turns to 0 only when the timed runs are complete and the ratio is within
  // the limit.
  int result = 1;
  const auto asked = root / "status.out";
  const auto plain = root / "bare.out";
  // Each program runs once, untimed. An exit status of 0 is not enough for status: its answer must
  // also say the runner is running, or the benchmark could time a path that never reached the
  // daemon. The C program checks its own answer and returns 1 when "status" is missing from it.
  if (spawned(status, "/dev/null", asked) != 0 ||
      slurp(asked).find("\"runner\": \"running\"") == std::string::npos ||
      spawned(bare, "/dev/null", plain) != 0) {
    std::fprintf(stderr, "status_bench: a status ask failed: %s | %s\n", slurp(asked).c_str(),
                 slurp(plain).c_str());
  } else {
    Runs statuses;
    Runs baseline;
    corvane::bench::run_paired("status_and_c_program", argc, argv, status, bare, "/dev/null",
                               statuses, baseline);
    // Without samples there is no median, and unequal counts mean that some pair was not finished.
    // Either way the run fails without printing a ratio.
    if (!statuses.real.empty() && statuses.real.size() == baseline.real.size()) {
      // The limit applies to the quotient of the two medians. The per-pair spread is only printed,
      // to show how much single pairs vary.
      const double ratio = median(statuses.real) / median(baseline.real);
      const auto spread = corvane::bench::pair_spread(statuses, baseline);
      std::printf("%s\n", corvane::bench::load_average().c_str());
      std::printf("status / C program (median real time of %zu runs each): %.3f, limit %.2f; "
                  "per pair min %.3f, median %.3f, max %.3f\n",
                  statuses.real.size(), ratio, ratio_limit, spread.min, spread.median, spread.max);
      result = ratio <= ratio_limit ? 0 : 1;
    }
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // Comes after the wait for the daemon, so that its files are not removed while it is still
  // running.
  fs::remove_all(root);
  return result;
}
