// The code actions a user meets, each against the simplest program doing the same work:
// - a terminal act of `true` carried as a consented order (folder admission, the command's
//   check, the box of the pinned sandbox runtime, the kept output), against the runtime started
//   bare on the same settings running `/bin/sh -c true`: limit 1.5;
// - the work-tree listing over a root of two repositories of 20,000 small files, each with a
//   linked tree and 40 changes, against the same facts from git, one call after another
//   (`git worktree list --porcelain`, then per tree `git status --porcelain -unormal`,
//   `git log -1`, `git rev-list --left-right --count`): limit 3.
// The two sides alternate in one run; the ratio of medians, its spread and the load are printed.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "code/code.hpp"
#include "code/worktree.hpp"
#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "process/command.hpp"
#include "process/process.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

namespace {

using corvane::bench::Measured;
using corvane::bench::measured;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int terminal_rounds = 9;
constexpr int listing_rounds = 9;
constexpr double terminal_limit = 1.5;
constexpr double listing_limit = 3.0;
constexpr int files_per_repository = 20'000;
constexpr int changes_per_tree = 40;
const fs::path srt_path = CORVANE_TESTS_DIR "/../../third_party/node_modules/@anthropic-ai/"
                                            "sandbox-runtime/dist/cli.js";
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The bench's consent: every line may run, as an allowing law would have it.
struct Yes {
  asio::awaitable<local::protocol::HookAnswer> allows(const std::string&, const fs::path&,
                                                      const std::string&) {
    local::protocol::HookAnswer answer;
    answer.decision = local::protocol::HookDecision::Allow;
    co_return answer;
  }
};

bool sh(const std::string& line) {
  return std::system(line.c_str()) == 0;
}

std::string git_env() {
  return "GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com "
         "GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com ";
}

// A repository of small files on "main", one commit, a linked tree on a branch one commit
// ahead, and 40 changed files in each tree.
bool repository(const fs::path& repo, const fs::path& linked) {
  fs::create_directories(repo);
  for (int i = 0; i < files_per_repository; ++i) {
    if (i % 1000 == 0)
      fs::create_directories(repo / fmt::format("d{}", i / 1000));
    std::ofstream(repo / fmt::format("d{}", i / 1000) / fmt::format("f{}.txt", i)) << i << '\n';
  }
  const auto in = [&](const fs::path& at, const std::string& what) {
    return sh(fmt::format("cd {} && {}git {} >/dev/null 2>&1",
                          text::single_quoted(at.string()), git_env(), what));
  };
  if (!in(repo, "init -q -b main") || !in(repo, "add -A") || !in(repo, "commit -q -m first") ||
      !in(repo, fmt::format("worktree add -q -b side {}", text::single_quoted(linked.string()))))
    return false;
  std::ofstream(linked / "ahead.txt") << "ahead\n";
  if (!in(linked, "add ahead.txt") || !in(linked, "commit -q -m ahead"))
    return false;
  for (const auto& tree : {repo, linked})
    for (int i = 0; i < changes_per_tree; ++i)
      std::ofstream(tree / "d3" / fmt::format("f{}.txt", 3000 + i)) << "changed " << i << '\n';
  return true;
}

// The same facts from git, one call after another.
bool from_git(const std::vector<fs::path>& repositories) {
  for (const auto& repo : repositories) {
    auto listed = process::command("git");
    listed.args({"-C", repo.string(), "worktree", "list", "--porcelain"});
    auto trees = listed.output();
    if (!trees || !trees->status.success())
      return false;
    std::vector<std::string> folders;
    std::size_t at = 0;
    const std::string& out = trees->out;
    while ((at = out.find("worktree ", at)) != std::string::npos) {
      auto end = out.find('\n', at);
      folders.push_back(out.substr(at + 9, end - at - 9));
      at = end;
    }
    for (const auto& folder : folders)
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"status", "--porcelain", "-unormal", "--no-renames",
                                     "--ignore-submodules=all"},
            std::vector<std::string>{"log", "-1", "--format=%H%x00%s%x00%ct"},
            std::vector<std::string>{"rev-list", "--left-right", "--count", "main...HEAD"}}) {
        auto call = process::command("git");
        call.args({"-C", folder}).args(args);
        auto ran = call.output();
        if (!ran || !ran->status.success())
          return false;
      }
  }
  return true;
}


} // namespace

int main() {
  char pattern[] = "/tmp/corvane-code-bench-XXXXXX";
  if (!::mkdtemp(pattern))
    return 2;
  const fs::path scratch = fs::canonical(pattern);
  const fs::path user = scratch / "user";
  fs::create_directories(user);
  ::setenv("HOME", user.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"})
    ::unsetenv(name);
  const fs::path root = scratch / "code";
  const fs::path work = root / "work";
  fs::create_directories(work);
  auto home = *home::Home::resolve(scratch / "home");
  (void)home.ensure();
  auto places = places::Places::resolve();
  auto srt = sandbox::Srt::at(srt_path, home);
  if (!srt || !places) {
    fmt::print(stderr, "code_bench: {}\n", srt ? "no user home" : srt.error().message());
    return 2;
  }

  // The terminal act against the bare runtime.
  auto policy = sandbox::Policy::for_command(work, *places, home);
  if (!policy)
    return 2;
  auto plan = sandbox::plan_of(*policy);
  auto survey = sandbox::Survey::of(plan);
  auto rendered = sandbox::settings(plan, survey);
  if (!rendered)
    return 2;
  auto settings = (*srt)->settings_for(*rendered);
  if (!settings)
    return 2;
  trust::grants::Grants grants;
  grants.roots.insert(root);
  Yes keeper;
  asio::thread_pool pool(2);
  const auto git = std::make_shared<const code::git::Git>();
  const auto shared_grants = std::make_shared<const trust::grants::Grants>(grants);
  const cloud::protocol::CodeOrder order{
      "cod_bench", agt, work, cloud::protocol::CodeAct{cloud::protocol::CodeAct::Terminal{"true"}}};
  std::vector<double> carried, bare;
  for (int round = 0; round < terminal_rounds; ++round) {
    auto from = Clock::now();
    {
      asio::io_context io;
      code::Code<Yes> service(code::Code<Yes>::Parts{git, shared_grants, keeper, *srt, *places,
                                                     home, std::chrono::seconds(60),
                                                     pool.get_executor()});
      auto done = asio::co_spawn(io, service.carried(order), asio::use_future);
      io.run();
      auto outcome = done.get();
      const auto* ran = outcome ? std::get_if<cloud::protocol::CodeOutcome::Ran>(&outcome->outcome)
                                : nullptr;
      if (!ran || ran->exit != 0) {
        fmt::print(stderr, "code_bench: the terminal act failed: {}\n",
                   outcome ? std::string("no exit 0") : outcome.error().message());
        return 2;
      }
    }
    carried.push_back(seconds_since(from));

    from = Clock::now();
    auto plain = process::command((*srt)->node().string());
    plain.args({srt_path.string(), "--settings", settings->string(), "--", "/bin/sh", "-c", "true"})
        .current_dir(work)
        .stdin_from(process::Stdio::null());
    auto ran = plain.output();
    if (!ran || ran->status.code() != 0)
      return 2;
    bare.push_back(seconds_since(from));
  }
  (void)process::settled_within(std::chrono::seconds(10));
  const auto terminal = measured(carried, bare);
  fmt::print("code_bench terminal: carried {:.3f}s, bare runtime {:.3f}s (medians of {}), ratio "
             "{:.2f} (spread {:.2f} to {:.2f}, limit {:.2f}), {}\n",
             terminal.ours, terminal.theirs, terminal_rounds, terminal.ratio, terminal.low,
             terminal.high, terminal_limit, bench::load_average());

  // The work-tree listing against git.
  const std::vector<fs::path> repositories{root / "one", root / "two"};
  for (const auto& repo : repositories)
    if (!repository(repo, root / (repo.filename().string() + "-side"))) {
      fmt::print(stderr, "code_bench: git could not lay the repositories\n");
      return 2;
    }
  std::vector<double> listed, by_git;
  for (int round = 0; round < listing_rounds; ++round) {
    auto from = Clock::now();
    auto trees = code::worktree::worktrees(grants);
    listed.push_back(seconds_since(from));
    if (trees.size() != 4) {
      fmt::print(stderr, "code_bench: {} trees listed, not 4\n", trees.size());
      return 2;
    }
    from = Clock::now();
    if (!from_git(repositories))
      return 2;
    by_git.push_back(seconds_since(from));
  }
  const auto listing = measured(listed, by_git);
  fmt::print("code_bench worktrees: listed {:.3f}s, git {:.3f}s (medians of {}), ratio {:.2f} "
             "(spread {:.2f} to {:.2f}, limit {:.2f}), {}\n",
             listing.ours, listing.theirs, listing_rounds, listing.ratio, listing.low,
             listing.high, listing_limit, bench::load_average());

  std::error_code ignored;
  fs::remove(*settings, ignored);
  fs::remove_all(scratch, ignored);
  return terminal.ratio <= terminal_limit && listing.ratio <= listing_limit ? 0 : 1;
}
