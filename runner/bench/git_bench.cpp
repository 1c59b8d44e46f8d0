// The git acts a user meets, each against git doing the same work on a twin in the same state,
// over a packed repository of 20,000 files (about 20 MB) with 10 changed files a round:
// - the commit act's blocking step against `git add -A && git commit -q`: limit 4; each side's
//   next `git status` is printed apart;
// - the tree act from its preparation to its landing, with the checkout in a real box, against
//   `git worktree add -b`: limit 3; what a box costs by itself, `true` run in one from its start
//   to its settling, is printed apart;
// - the request act's push of the shown commit against `git push` of the same commit, both over
//   a stand-in ssh running git's own receive-pack: limit 2.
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
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "code/code.hpp"
#include "code/making.hpp"
#include "home/home.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "process/process.hpp"
#include "sandbox/srt.hpp"
#include "text/text.hpp"

namespace {

using corvane::bench::Measured;
using corvane::bench::measured;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 9;
constexpr double commit_limit = 4.0;
constexpr double tree_limit = 3.0;
constexpr double push_limit = 2.0;
constexpr int files = 20'000;
constexpr int changed = 10;
const fs::path srt_path = CORVANE_TESTS_DIR "/../../third_party/node_modules/@anthropic-ai/"
                                            "sandbox-runtime/dist/cli.js";

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

bool sh(const std::string& line) {
  return std::system(line.c_str()) == 0;
}

// git in the folder, quiet.
bool git_in(const fs::path& at, const std::string& what) {
  return sh(fmt::format("git -C {} {} >/dev/null 2>&1", text::single_quoted(at.string()), what));
}


// The two sides of a round, ours first in even rounds and second in odd ones.
template <class Ours, class Theirs> void alternated(int round, Ours& ours, Theirs& theirs) {
  if (round % 2 == 0) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
}

void printed(const char* what, const char* theirs_name, const Measured& m, double limit) {
  fmt::print("git_bench {}: ours {:.3f}s, {} {:.3f}s (medians of {}), ratio {:.2f} (spread {:.2f} "
             "to {:.2f}, limit {:.2f}), {}\n",
             what, m.ours, theirs_name, m.theirs, rounds, m.ratio, m.low, m.high, limit,
             bench::load_average());
}

// A packed repository of small files on "main", pushed to its bare remote behind the stand-in
// ssh, on the branch "topic".
bool repository(const fs::path& repo, const fs::path& remote) {
  fs::create_directories(repo);
  const std::string body(1000, 'x');
  for (int i = 0; i < files; ++i) {
    if (i % 1000 == 0)
      fs::create_directories(repo / fmt::format("d{}", i / 1000));
    std::ofstream(repo / fmt::format("d{}", i / 1000) / fmt::format("f{}.txt", i))
        << i << body << '\n';
  }
  const std::vector<std::string> steps = {
      "init -q -b main",
      "add -A",
      "commit -q -m first",
      "gc -q",
      "init -q --bare " + text::single_quoted(remote.string()),
      "remote add origin " + text::single_quoted("ssh://git@stand-in" + remote.string()),
      "push -q origin main",
      "fetch -q origin",
      "remote set-head origin main",
      "checkout -q -b topic",
  };
  for (const auto& step : steps)
    if (!git_in(repo, step)) {
      fmt::print(stderr, "git_bench: git {} failed\n", step);
      return false;
    }
  return true;
}

void changed_in(const fs::path& repo, int round) {
  for (int i = 0; i < changed; ++i)
    std::ofstream(repo / "d3" / fmt::format("f{}.txt", 3000 + i)) << "round " << round << '\n';
}

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-git-bench-XXXXXX";
  if (!::mkdtemp(pattern))
    return 2;
  const fs::path scratch = fs::canonical(pattern);
  const fs::path user = scratch / "user";
  fs::create_directories(user);
  ::setenv("HOME", user.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"})
    ::unsetenv(name);
  const fs::path ssh = user / "stand-in-ssh";
  std::ofstream(ssh) << "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n";
  fs::permissions(ssh, fs::perms::owner_all);
  std::ofstream(user / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                     << "[core]\n\tsshCommand = " << ssh.string() << "\n"
                                     // Packed once by the bench: no side packs in the background.
                                     << "[gc]\n\tauto = 0\n";
  const fs::path root = scratch / "code";
  const fs::path ours = root / "ours";
  const fs::path theirs = root / "theirs";
  auto home = *home::Home::resolve(scratch / "home");
  (void)home.ensure();
  const fs::path pushes = home.path() / "pushes";
  // Laid before the runtime is reached, with the process as git expects to find it.
  if (!repository(ours, root / "ours.git") ||
      !sh(fmt::format("cp -a {} {}", ours.string(), theirs.string())) ||
      !git_in(theirs, "remote set-url origin " + text::single_quoted("ssh://git@stand-in" +
                                                                    (root / "theirs.git").string())) ||
      !sh("git init -q --bare " + text::single_quoted((root / "theirs.git").string())) ||
      !git_in(theirs, "push -q origin main")) {
    fmt::print(stderr, "git_bench: git could not lay the repositories\n");
    return 2;
  }
  auto places = places::Places::resolve();
  auto srt = sandbox::Srt::at(srt_path, home);
  if (!srt || !places) {
    fmt::print(stderr, "git_bench: {}\n", srt ? "no user home" : srt.error().message());
    return 2;
  }
  trust::grants::Grants grants;
  grants.roots.insert(root);
  const code::git::Git git;

  // The commit act against git.
  std::vector<double> committed, by_git, our_status, their_status;
  for (int round = 0; round < rounds; ++round) {
    changed_in(ours, round);
    changed_in(theirs, round);
    const auto ours_step = [&] {
      const auto from = Clock::now();
      auto landed = code::commit::landed(ours, pushes, fmt::format("Round {}", round), grants);
      if (!landed) {
        fmt::print(stderr, "git_bench: the commit failed: {}\n", landed.error().message());
        std::exit(2);
      }
      committed.push_back(seconds_since(from));
    };
    const auto theirs_step = [&] {
      const auto from = Clock::now();
      if (!git_in(theirs, fmt::format("add -A && git -C {} commit -q -m 'Round {}'",
                                      text::single_quoted(theirs.string()), round)))
        std::exit(2);
      by_git.push_back(seconds_since(from));
    };
    alternated(round, ours_step, theirs_step);
    auto from = Clock::now();
    git_in(ours, "status --porcelain");
    our_status.push_back(seconds_since(from));
    from = Clock::now();
    git_in(theirs, "status --porcelain");
    their_status.push_back(seconds_since(from));
  }
  const auto commit = measured(committed, by_git);
  printed("commit", "git add -A && git commit", commit, commit_limit);
  fmt::print("git_bench commit: the next git status {:.3f}s after ours, {:.3f}s after git\n",
             bench::median(our_status), bench::median(their_status));

  // The tree act against git worktree add, and a box by itself in a folder of nothing.
  const fs::path nothing = root / "nothing";
  fs::create_directories(nothing);
  std::vector<double> made, added, boxed;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = fmt::format("agt_{:026}", round);
    const auto ours_step = [&] {
      const auto from = Clock::now();
      auto shown = code::session_tree::opened(ours, name, grants);
      auto tree = shown ? code::session_tree::prepared(*shown, pushes, name, grants)
                        : std::expected<code::tree::Prepared, code::CodeError>(
                              std::unexpected(shown.error()));
      if (!tree) {
        fmt::print(stderr, "git_bench: the tree failed: {}\n", tree.error().message());
        std::exit(2);
      }
      asio::io_context io;
      const code::terminal::Box box{**srt, *places, home, std::chrono::seconds(120)};
      auto done = asio::co_spawn(io, code::tree::checked_out(box, *tree), asio::use_future);
      io.run();
      auto landed = code::tree::landed(std::move(*tree), done.get());
      if (!landed) {
        fmt::print(stderr, "git_bench: the tree failed: {}\n", landed.error().message());
        std::exit(2);
      }
      made.push_back(seconds_since(from));
    };
    const auto theirs_step = [&] {
      const auto from = Clock::now();
      if (!git_in(theirs, fmt::format("worktree add -q -b corvane/{0} .corvane/worktrees/{0}", name)))
        std::exit(2);
      added.push_back(seconds_since(from));
    };
    alternated(round, ours_step, theirs_step);
    for (const auto& repo : {ours, theirs})
      git_in(repo, fmt::format("worktree remove --force .corvane/worktrees/{}", name));
    const auto from = Clock::now();
    asio::io_context io;
    const code::terminal::Box box{**srt, *places, home, std::chrono::seconds(120)};
    const std::string command = "true";
    auto ran =
        asio::co_spawn(io, code::terminal::run(box, nothing, name, command), asio::use_future);
    io.run();
    if (auto done = ran.get(); !done) {
      fmt::print(stderr, "git_bench: the box failed: {}\n", done.error().message());
      std::exit(2);
    }
    boxed.push_back(seconds_since(from));
  }
  (void)process::settled_within(std::chrono::seconds(10));
  const auto tree = measured(made, added);
  printed("tree", "git worktree add", tree, tree_limit);
  fmt::print("git_bench tree: a box by itself, `true` from its start to its settling, {:.3f}s "
             "(median of {})\n",
             bench::median(boxed), rounds);

  // The request act's push against git push.
  std::vector<double> requested, pushed;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& repo : {ours, theirs})
      git_in(repo, fmt::format("commit -q --allow-empty -m 'Push {}'", round));
    const auto ours_step = [&] {
      const auto from = Clock::now();
      auto shown = code::request::opened(ours, "origin", std::nullopt, git, grants);
      auto done = shown ? code::request::pushed(*shown, pushes, "origin", std::nullopt, git, grants)
                        : std::expected<cloud::protocol::CodeOutcome, code::CodeError>(
                              std::unexpected(shown.error()));
      if (!done) {
        fmt::print(stderr, "git_bench: the request failed: {}\n", done.error().message());
        std::exit(2);
      }
      requested.push_back(seconds_since(from));
    };
    const auto theirs_step = [&] {
      const auto from = Clock::now();
      if (!git_in(theirs, "push -q origin topic"))
        std::exit(2);
      pushed.push_back(seconds_since(from));
    };
    alternated(round, ours_step, theirs_step);
  }
  const auto push = measured(requested, pushed);
  printed("request", "git push", push, push_limit);

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return commit.ratio <= commit_limit && tree.ratio <= tree_limit && push.ratio <= push_limit ? 0
                                                                                             : 1;
}
