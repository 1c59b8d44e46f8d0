// Times `corvane detect` with both engines from npm installed and signed in, against /bin/sh
// running the four engine commands detection runs, one after another: `claude --version`,
// `claude auth status`, `codex --version` and `codex login status`. The engines' own start-up
// is most of what detection costs; what the runner adds to it (its start, the files it reads,
// the document it writes) must stay small: the run fails when the ratio of the median run times
// passes the limit. It runs in a network namespace of its own where the machine makes one, as
// the engines' tests do.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "median.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.25;
// Pairs of runs, each pair in the other order than the last; a run takes about a second.
constexpr int rounds = 15;
constexpr const char* offline_mark = "CORVANE_BENCH_OFFLINE";

const fs::path engines = fs::path(CORVANE_TESTS_DIR) / "e2e/engines/node_modules";

// Runs this benchmark again inside a network namespace when the machine makes one; its status.
// None when this is that run, or when no namespace can be made.
std::optional<int> offline_run(int argc, char** argv) {
  if (std::getenv(offline_mark))
    return std::nullopt;
  const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0) {
    std::printf("detect_bench: this machine makes no network namespace, so it runs online\n");
    return std::nullopt;
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<char*> words = {const_cast<char*>("unshare"), const_cast<char*>(flags),
                              const_cast<char*>(self.c_str())};
  for (int i = 1; i < argc; ++i)
    words.push_back(argv[i]);
  words.push_back(nullptr);
  ::setenv(offline_mark, "1", 1);
  std::fflush(nullptr);
  pid_t pid = -1;
  int status = 0;
  if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, words.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid)
    return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The user's engines, signed in as their own files say.
bool laid_out(const fs::path& root) {
  const fs::path user = root / "user";
  const fs::path claude = engines / "@anthropic-ai/claude-code-linux-x64/claude";
  const fs::path codex = engines / "@openai/codex/bin/codex.js";
  if (!fs::exists(claude) || !fs::exists(codex))
    return false;
  for (const auto& folder : {root / "bin", user / ".claude", user / ".codex"})
    fs::create_directories(folder);
  fs::create_symlink(fs::canonical(claude), root / "bin/claude");
  fs::create_symlink(fs::canonical(codex), root / "bin/codex");
  std::ofstream(user / ".claude/.credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-bench","refreshToken":"sk-ant-ort01-bench",)"
         R"("expiresAt":4102444800000,"scopes":["user:inference"],"subscriptionType":"max"}})";
  std::ofstream(user / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-bench-0000"})";
  std::ofstream(user / ".codex/config.toml") << "model = \"gpt-5.5\"\n";
  ::setenv("HOME", user.c_str(), 1);
  ::setenv("PATH", (root / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
  ::setenv("CORVANE_HOME", (root / "home").c_str(), 1);
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CORVANE_CLAUDE", "CORVANE_CODEX"})
    ::unsetenv(name);
  auto home = corvane::home::Home::resolve(root / "home");
  corvane::home::Credential credential{"mch_0123456789abcdefghjkmnpqrs", "bench-credential",
                                       "http://127.0.0.1:9"};
  return home && home->ensure() &&
         home->keep_in(false, credential, corvane::home::CredentialStore::File);
}

} // namespace

int main(int argc, char** argv) {
  if (auto status = offline_run(argc, argv))
    return *status;
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  if (!laid_out(root)) {
    std::fprintf(stderr, "detect_bench: the engines are not installed (run "
                         "runner/tests/e2e/setup), or the scratch home cannot be made\n");
    fs::remove_all(root);
    return 1;
  }
  const std::vector<std::string> detect = {CORVANE_BIN, "detect"};
  // Detection gives each command the null device for its input and its errors.
  const std::vector<std::string> shell = {
      "/bin/sh", "-c",
      "exec 2>/dev/null; claude --version; claude auth status; codex --version; "
      "codex login status"};

  int status = 1;
  const auto detected = root / "detect.out";
  const auto ran = root / "shell.out";
  const std::string document = spawned(detect, "/dev/null", detected) == 0 ? slurp(detected) : "";
  // Both engines found and signed in: each of the four commands ran and answered.
  std::size_t signed_in = 0;
  for (std::size_t at = 0; (at = document.find("\"signedIn\": true", at)) != std::string::npos;
       ++at)
    ++signed_in;
  if (signed_in != 4 || document.find("\"pair\": true") == std::string::npos ||
      spawned(shell, "/dev/null", ran) != 0) {
    std::fprintf(stderr, "detect_bench: a detection failed: %s | %s\n", document.c_str(),
                 slurp(ran).c_str());
  } else {
    Runs detections;
    Runs shells;
    corvane::bench::run_paired("detect_and_sh", argc, argv, detect, shell, "/dev/null", detections,
                               shells, rounds);
    if (detections.real.size() >= 10 && detections.real.size() == shells.real.size()) {
      const double ratio = median(detections.real) / median(shells.real);
      const auto spread = corvane::bench::pair_spread(detections, shells);
      std::printf("%s\n", corvane::bench::load_average().c_str());
      std::printf("detect / sh running its four engine commands (median real time of %zu runs "
                  "each): %.3f, limit %.2f; per pair min %.3f, median %.3f, max %.3f\n",
                  detections.real.size(), ratio, ratio_limit, spread.min, spread.median,
                  spread.max);
      status = ratio <= ratio_limit ? 0 : 1;
    } else {
      std::fprintf(stderr, "detect_bench: the runs did not complete\n");
    }
  }
  fs::remove_all(root);
  return status;
}
