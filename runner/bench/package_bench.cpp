// Times the before-tool hook line as packaging writes it, fail-closed shell guard included, run
// by /bin/sh -c against a stand-in runner, beside a minimal C client run the same way. The
// guard's shell runs at every tool call of every packaged session, so what it adds to a bare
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
#include "package/render/guard.hpp"
#include "package/render/render.hpp"
#include "processes.hpp"

namespace {

namespace fs = std::filesystem;
namespace guard = corvane::package::render::guard;
using corvane::bench::median;
using corvane::bench::Runs;
using corvane::bench::slurp;
using corvane::bench::spawned;

constexpr double ratio_limit = 1.6;

} // namespace

int main(int argc, char** argv) {
  auto scene = corvane::bench::relay_scene("package_bench");
  if (!scene)
    return 1;
  const fs::path& root = scene->root;
  const fs::path& socket = scene->socket;
  const fs::path& payload = scene->payload;
  const auto& home = scene->home;
  const std::string line =
      guard::hook_command(CORVANE_BIN, guard::claude_removal_hint(),
                          corvane::moment::Moment::BeforeTool, guard::claude_engine_words(*home));
  const std::vector<std::string> packaged = {"/bin/sh", "-c", line};
  const std::vector<std::string> client = {"/bin/sh", "-c",
                                           corvane::package::render::shell_word(root / "client") +
                                               " " + corvane::package::render::shell_word(socket)};

  int status = 1;
  {
    corvane::test::AnsweringServer server(socket,
                                          R"({"decision":"allow","reason":"fine"})"
                                          "\n",
                                          home->path());
    auto relayed = root / "packaged.out";
    auto bare = root / "client.out";
    if (spawned(packaged, payload, relayed) != 0 ||
        slurp(relayed).find("\"permissionDecision\":\"allow\"") == std::string::npos ||
        spawned(client, payload, bare) != 0 || slurp(bare).find("allow") == std::string::npos) {
      std::fprintf(stderr, "package_bench: a round trip failed: %s | %s\n", slurp(relayed).c_str(),
                   slurp(bare).c_str());
    } else {
      Runs lines;
      Runs clients;
      corvane::bench::run_paired("packaged_line_and_c_client", argc, argv, packaged, client,
                                 payload, lines, clients);
      if (!lines.real.empty() && lines.real.size() == clients.real.size()) {
        double ratio = median(lines.real) / median(clients.real);
        const auto spread = corvane::bench::pair_spread(lines, clients);
        std::printf("%s\n", corvane::bench::load_average().c_str());
        std::printf("packaged line / C client, both through /bin/sh -c (median real time of %zu "
                    "runs each): %.3f, limit %.2f; per pair min %.3f, median %.3f, max %.3f\n",
                    lines.real.size(), ratio, ratio_limit, spread.min, spread.median, spread.max);
        status = ratio <= ratio_limit ? 0 : 1;
      } else {
        std::fprintf(stderr, "package_bench: the runs did not complete\n");
      }
    }
  }
  fs::remove_all(root);
  return status;
}
