#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chains.hpp"
#include "process/linux.hpp"
#include "process/process.hpp"
#include "process/unix.hpp"

namespace corvane::process {
namespace {

namespace fs = std::filesystem;
using testing::Chain;
using testing::Scratch;

std::vector<Ancestor> named(std::initializer_list<const char*> names) {
  std::vector<Ancestor> out;
  std::uint32_t pid = 100;
  for (const char* name : names)
    out.push_back(Ancestor{name, pid++});
  return out;
}

// The canonical path of the program `name` on PATH, or empty.
fs::path on_path(const std::string& name) {
  std::string_view search = std::getenv("PATH") ? std::getenv("PATH") : "";
  while (!search.empty()) {
    auto colon = search.find(':');
    fs::path candidate = fs::path(search.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return fs::canonical(candidate);
    search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
  }
  return {};
}

std::vector<std::string> names_of(const std::vector<Ancestor>& ancestry) {
  std::vector<std::string> out;
  for (const auto& a : ancestry)
    out.push_back(a.name);
  return out;
}

TEST(ParsePs, ReadsParentAndLastComponent) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint32_t>> want;
  };
  const std::vector<Case> cases{
      {"  123  /bin/zsh\n", std::pair{std::string("zsh"), 123u}},
      {"+7 /usr/local/bin/claude", std::pair{std::string("claude"), 7u}},
      {"1 -zsh", std::pair{std::string("-zsh"), 1u}},
      {"-123 /bin/zsh", std::nullopt},
      {"+ /bin/zsh", std::nullopt},
      {"123", std::nullopt},
      {"123   \n", std::nullopt},
      {"4294967296 zsh", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ps(c.text), c.want);
  }
}

TEST(IsShell, ComparesExactlyAfterLoginHyphens) {
  for (const char* name :
       {"zsh", "-zsh", "--bash", "powershell", "sh", "dash", "fish", "pwsh", "cmd"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_shell(name));
  }
  for (const char* name : {"Bash", "zsh5", "sh-5.2", "claude", "bwrap", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_shell(name));
  }
}

TEST(UpToItsBox, EndsAtTheEngineOrTheBoxStarter) {
  struct Case {
    std::vector<Ancestor> ancestry;
    std::optional<std::size_t> cli;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {named({"zsh", "claude", "zsh", "sandbox-exec", "node", "corvane"}),
       1,
       {"zsh", "claude", "zsh", "sandbox-exec", "node"}},
      {named({"claude", "zsh", "sandbox-exec"}), 0, {"claude"}},
      {named({"claude", "node"}), 0, {"claude"}},
      {named({"codex", "bash", "bwrap", "srt"}), 0, {"codex", "bash", "bwrap", "srt"}},
      {named({"zsh", "bash"}), std::nullopt, {"zsh", "bash"}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(names_of(c.ancestry)));
    EXPECT_EQ(cli_index(c.ancestry), c.cli);
    EXPECT_EQ(names_of(up_to_its_box(c.ancestry)), c.kept);
  }
}

TEST(InterpreterOf, BelongsToTheInstallation) {
  Scratch scratch;
  auto node = fs::canonical("/proc/self/exe"); // any real file stands for node here
  auto prefix = scratch.path() / "prefix";
  auto folder = scratch.path() / "folder";
  for (const auto& base : {prefix, folder}) {
    fs::create_directories(base / "bin");
    fs::create_symlink(node, base / "bin" / "node");
  }
  auto global = scratch.write("prefix/lib/node_modules/pkg/cli.js", "");
  auto local = scratch.write("folder/node_modules/@scope/pkg/dist/cli.js", "");
  auto stray = scratch.write("elsewhere/cli.js", "");
  EXPECT_EQ(interpreter_of(global), node);
  EXPECT_EQ(interpreter_of(local), node);
  EXPECT_EQ(interpreter_of(stray), std::nullopt);
  fs::remove(prefix / "bin" / "node");
  EXPECT_EQ(interpreter_of(global), std::nullopt);

  // A script given by a relative path is no script: nothing is launched.
  Running relative{node, std::nullopt};
  EXPECT_FALSE(launches(relative, fs::canonical(local)));
  Running absolute{node, fs::canonical(local)};
  EXPECT_TRUE(launches(absolute, fs::canonical(local)));
  EXPECT_FALSE(is_one_of(absolute, std::nullopt, {}));
}

TEST(Running, ReadsExecutableAndAbsoluteFirstArgument) {
  Scratch scratch;
  // The sleeper outlives the kill of its shell: it must not hold the test's output open.
  auto script = scratch.write("s.sh", "sleep 30 </dev/null >/dev/null 2>&1\n");
  // The relative form is run from inside the scratch folder.
  for (bool absolute : {true, false}) {
    SCOPED_TRACE(absolute);
    auto run = Command("/bin/sh").arg(absolute ? script.string() : "s.sh");
    run.current_dir(scratch.path());
    auto child = run.spawn();
    ASSERT_TRUE(child);
    std::optional<Running> running;
    for (int i = 0; i < 1000; ++i) {
      running = linux::running(static_cast<std::uint32_t>(*child->id()));
      if (running && running->executable == fs::canonical("/bin/sh"))
        break;
      ::usleep(1000);
    }
    ASSERT_TRUE(running);
    EXPECT_EQ(running->executable, fs::canonical("/bin/sh"));
    EXPECT_EQ(running->script, absolute ? std::optional<fs::path>(script) : std::nullopt);
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }
  EXPECT_EQ(linux::running(0x80000000u), std::nullopt);
  EXPECT_EQ(linux::cmdline_words(std::string_view("a\0b\0", 4)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(linux::cmdline_words(""), std::nullopt);
}

// Real chains of processes: the caller is the leaf, the engine somewhere above it.
class Chains : public ::testing::Test {
protected:
  Scratch scratch;
  fs::path leaf = scratch.leaf();
};

TEST_F(Chains, ProgramStartedThroughALinkNamedClaude) {
  auto link = scratch.path() / "bin" / "claude";
  fs::create_directories(link.parent_path());
  fs::create_symlink("/bin/dash", link);
  auto middle = scratch.write("middle.sh", "sh " + leaf.string() + "; :\n");
  std::vector<fs::path> programs{link};
  std::vector<fs::path> others{"/bin/true"};

  // Directly under the engine, then with a shell between the caller and the engine.
  for (const auto& script : {leaf, middle}) {
    SCOPED_TRACE(script.string());
    Chain chain(command(link.string()).args({"-c", "sh " + script.string() + "; :"}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    std::size_t engine = script == leaf ? 0 : 1;
    ASSERT_GT(ancestry.size(), engine + 1);
    EXPECT_EQ(ancestry[engine], (Ancestor{"claude", chain.root()}));
    if (engine == 1) {
      EXPECT_EQ(ancestry[0].name, "sh");
    }
    EXPECT_EQ(ancestry[engine + 1].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(cli_index(ancestry), engine);
    EXPECT_EQ(verified_cli(ancestry, programs), chain.root());
    EXPECT_EQ(verified_cli(ancestry, others), std::nullopt);
    EXPECT_EQ(verified_cli(ancestry, {}), std::nullopt);
    // The engine as the last ancestor read: it is checked without a parent.
    std::vector<Ancestor> cut(ancestry.begin(), ancestry.begin() + engine + 1);
    EXPECT_EQ(verified_cli(cut, programs), chain.root());
  }
}

TEST_F(Chains, NodeLaunchedCliLayout) {
  auto node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";
  auto prefix = scratch.path() / "prefix";
  auto cli = scratch.write(
      "prefix/lib/node_modules/engine/cli.js",
      "const { spawn } = require('child_process');\n"
      "const c = spawn(process.argv[2], process.argv.slice(3), { stdio: 'inherit' });\n"
      "c.on('exit', (code) => process.exit(code ?? 1));\n");
  fs::create_directories(prefix / "bin");
  fs::create_symlink(node, prefix / "bin" / "node");
  fs::create_symlink("../lib/node_modules/engine/cli.js", prefix / "bin" / "claude");
  // The native program the launcher starts, inside the package's own folder, and an impostor
  // of the same name outside it.
  auto native = prefix / "lib" / "node_modules" / "engine-native" / "claude";
  auto impostor = scratch.path() / "other" / "claude";
  for (const auto& copy : {native, impostor}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/dash", copy);
  }
  std::vector<fs::path> programs{prefix / "bin" / "claude"};
  auto under_engine = "sh " + leaf.string() + "; :";

  {
    SCOPED_TRACE("native engine under its launcher");
    Chain chain(command("node").args({cli.string(), native.string(), "-c", under_engine}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 3u);
    EXPECT_EQ(ancestry[0].name, "claude");
    EXPECT_EQ(ancestry[1], (Ancestor{"node", chain.root()}));
    EXPECT_EQ(verified_cli(ancestry, programs), ancestry[0].pid);
    EXPECT_TRUE(runs_one_of(chain.root(), std::nullopt, programs));
    // Without the installation's own node the launcher is not the engine's.
    fs::remove(prefix / "bin" / "node");
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
    EXPECT_FALSE(runs_one_of(chain.root(), std::nullopt, programs));
    fs::create_symlink(node, prefix / "bin" / "node");
  }
  {
    SCOPED_TRACE("impostor outside the package");
    Chain chain(command("node").args({cli.string(), impostor.string(), "-c", under_engine}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 2u);
    EXPECT_EQ(ancestry[0].name, "claude");
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
  }
  {
    SCOPED_TRACE("node itself first: not an engine command line");
    Chain chain(command("node").args({cli.string(), "/bin/sh", leaf.string()}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 1u);
    EXPECT_EQ(ancestry[0], (Ancestor{"node", chain.root()}));
    EXPECT_TRUE(runs_one_of(chain.root(), std::nullopt, programs));
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
  }
}

TEST_F(Chains, DeepChainStopsAtTheLimit) {
  auto deep = scratch.deep();
  Chain chain(command("/bin/sh").args({deep.string(), "70"}));
  auto ancestry = unix::ancestors_of(chain.leaf());
  ASSERT_EQ(ancestry.size(), ancestor_limit);
  for (const auto& a : ancestry)
    EXPECT_EQ(a.name, "sh");
  EXPECT_EQ(cli_index(ancestry), std::nullopt);
}

TEST_F(Chains, KeptStatFilesWalkAsFreshOpensDo) {
  Chain chain(command("/bin/sh").args({scratch.deep().string(), "3"}));
  linux::StatFiles files;
  const auto fresh = unix::ancestors_of(chain.leaf());
  ASSERT_GE(fresh.size(), 4u);
  // The second walk reads the ancestors through the files the first one kept.
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    EXPECT_EQ(unix::ancestors_of(chain.leaf(), files), fresh);
  }
}

TEST(StatFiles, AKeptFileReadsAfreshAndNeverOutlivesItsProcess) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    if (::read(go[0], &byte, 1) == 1)
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(go[0]);
  const auto pid = static_cast<std::uint32_t>(child);
  linux::StatFiles files;
  auto before = files.read(pid, true);
  ASSERT_TRUE(before);
  EXPECT_NE(before->comm, "sleep");
  // The process becomes another program under the same id: the kept file tells it.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  for (int i = 0; i < 2000; ++i) {
    auto now = linux::proc_stat(pid);
    if (now && now->comm == "sleep")
      break;
    ::usleep(1000);
  }
  auto after = files.read(pid, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->comm, "sleep");
  EXPECT_EQ(after->start_ticks, before->start_ticks);
  // Once it is reaped, the kept file reads nothing of it.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(files.read(pid, true));
}

TEST(Ancestors, NeverHoldInitOrLoop) {
  auto ancestry = unix::ancestors_of(static_cast<std::uint32_t>(::getpid()));
  std::vector<std::uint32_t> seen;
  for (const auto& a : ancestry) {
    EXPECT_GE(a.pid, 2u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a.pid), 0);
    seen.push_back(a.pid);
  }
  EXPECT_TRUE(unix::ancestors_of(0x80000000u).empty());
  auto own = unix::stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->second, static_cast<std::uint32_t>(::getppid()));
}

} // namespace
} // namespace corvane::process
