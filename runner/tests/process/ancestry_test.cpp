/*
 * Checks how a process's ancestors are read and how an engine's command line is recognised among
 * them, first on hand-made tables and then on real processes. In the chain tests a Chain starts
 * the processes, unix::ancestors_of walks up from the leaf's pid, and the resulting list goes to
 * cli_index and verified_cli. Such a list runs from the nearest ancestor outwards and leaves the
 * leaf itself out, so index 0 is the leaf's parent. A matching name does not satisfy verified_cli
 * by itself, so the tests build small installations from links and copies of /bin/dash in a
 * scratch folder. The real-process tests read /proc, and two of them need node on PATH.
 */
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

// Builds an ancestry from names alone, nearest first. Pids count up from 100, so the entry at
// index 2 gets pid 102 and no two entries share one.
std::vector<Ancestor> named(std::initializer_list<const char*> names) {
  std::vector<Ancestor> out;
  std::uint32_t pid = 100;
  for (const char* name : names)
    out.push_back(Ancestor{name, pid++});
  return out;
}

// The canonical path of the program `name` on PATH, or empty.
fs::path on_path(const std::string& name) {
  // An unset PATH is treated as an empty one, which skips the loop and gives the empty path.
  std::string_view search = std::getenv("PATH") ? std::getenv("PATH") : "";
  while (!search.empty()) {
    // For "/a:/b" the colon is at 2, so "/a" is tried and three characters are dropped, leaving
    // "/b". That has no colon: substr then takes all of it, and the whole rest is removed, which
    // ends the loop.
    auto colon = search.find(':');
    fs::path candidate = fs::path(search.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return fs::canonical(candidate);
    search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
  }
  return {};
}

// Drops the pids, so that expected ancestries can be written as plain names and failures print
// readably.
std::vector<std::string> names_of(const std::vector<Ancestor>& ancestry) {
  std::vector<std::string> out;
  for (const auto& a : ancestry)
    out.push_back(a.name);
  return out;
}

TEST(ParsePs, ReadsParentAndLastComponent) {
  struct Case {
    std::string text;
    // Empty when the text must be rejected as a whole, not read in part.
    std::optional<std::pair<std::string, std::uint32_t>> want;
  };
  // The rows fix the edges: leading blanks and a plus sign are accepted, a minus sign or a plus
  // without digits is not, and a pid with no command after it is rejected. 4294967296 is one more
  // than a 32-bit unsigned pid can hold, so it must fail and not wrap to 0.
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

// Leading hyphens are ignored in any number shown here, one or two. What remains must match in
// full and in case, so "Bash", "zsh5" and the empty name are not shells.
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
    // Index of the engine within the ancestry; empty when none of the names is an engine's.
    std::optional<std::size_t> cli;
    std::vector<std::string> kept;
  };
  // In the first row the engine is at 1 and sandbox-exec at 3, so the list is kept through index
  // 4, the process that started the box, and "corvane" at 5 is cut. With nothing above
  // sandbox-exec, as in the second row, the list ends at the engine. Two bwrap entries in a row
  // count as one box, whose starter is the first process above both. Without an engine nothing is
  // cut.
  const std::vector<Case> cases{
      {named({"zsh", "claude", "zsh", "sandbox-exec", "node", "corvane"}),
       1,
       {"zsh", "claude", "zsh", "sandbox-exec", "node"}},
      {named({"claude", "zsh", "sandbox-exec"}), 0, {"claude"}},
      {named({"claude", "node"}), 0, {"claude"}},
      {named({"codex", "bash", "bwrap", "srt"}), 0, {"codex", "bash", "bwrap", "srt"}},
      // Codex from npm: its node script started the program, inside the box.
      {named({"sh", "codex", "node", "bash", "bwrap", "bwrap", "sh", "node", "corvane"}),
       1,
       {"sh", "codex", "node", "bash", "bwrap", "bwrap", "sh", "node"}},
      {named({"codex", "node", "zsh"}), 0, {"codex"}},
      {named({"claude", "node", "bwrap", "srt"}), 0, {"claude"}},
      {named({"zsh", "bash"}), std::nullopt, {"zsh", "bash"}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(names_of(c.ancestry)));
    EXPECT_EQ(cli_index(c.ancestry), c.cli);
    EXPECT_EQ(names_of(up_to_its_box(c.ancestry)), c.kept);
  }
}

// The interpreter is looked for as bin/node under the folder that holds the installation: "prefix"
// for prefix/lib/node_modules/pkg, "folder" for folder/node_modules/@scope/pkg. A script outside
// any node_modules folder has none.
TEST(InterpreterOf, BelongsToTheInstallation) {
  Scratch scratch;
  // Made canonical because the results below are compared with the link's target, not with the
  // bin/node link itself.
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
  // Only the prefix loses its node. The one under "folder" stays, as the launches checks below
  // still use the local script.
  fs::remove(prefix / "bin" / "node");
  EXPECT_EQ(interpreter_of(global), std::nullopt);

  // A script given by a relative path is no script: nothing is launched.
  Running relative{node, std::nullopt};
  EXPECT_FALSE(launches(relative, fs::canonical(local)));
  // Differs from the relative case only in having a script, so the script decides the answer.
  Running absolute{node, fs::canonical(local)};
  EXPECT_TRUE(launches(absolute, fs::canonical(local)));
  // With no programs listed there is nothing to match, even for a process that runs a real script.
  EXPECT_FALSE(is_one_of(absolute, std::nullopt, {}));
}

TEST(Running, ReadsExecutableAndAbsoluteFirstArgument) {
  Scratch scratch;
  // The sleeper outlives the kill of its shell: it must not hold the test's output open.
  auto script = scratch.write("s.sh", "sleep 30 </dev/null >/dev/null 2>&1\n");
  // The relative form is run from inside the scratch folder.
  for (bool absolute : {true, false}) {
    SCOPED_TRACE(absolute);
    // The relative name is found only because the child's working folder is set to the scratch
    // folder on the next line.
    auto run = Command("/bin/sh").arg(absolute ? script.string() : "s.sh");
    run.current_dir(scratch.path());
    auto child = run.spawn();
    ASSERT_TRUE(child);
    std::optional<Running> running;
    // Tries for about a second, 1 ms apart, since an early reading may not show the shell yet. The
    // checks after the loop fail if it ran out.
    for (int i = 0; i < 1000; ++i) {
      running = linux::running(static_cast<std::uint32_t>(*child->id()));
      // /bin/sh is often a link, while the running process reports the file behind it, so the
      // canonical path is compared.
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
  // 0x80000000 is one above the largest signed 32-bit pid, so no process can have it.
  EXPECT_EQ(linux::running(0x80000000u), std::nullopt);
  // The explicit length of 4 keeps the embedded zero bytes; built from the bare literal, the view
  // would stop after "a".
  EXPECT_EQ(linux::cmdline_words(std::string_view("a\0b\0", 4)),
            (std::vector<std::string>{"a", "b"}));
  // An empty command line, which Linux shows for zombies and kernel threads, gives no list at all
  // instead of an empty one.
  EXPECT_EQ(linux::cmdline_words(""), std::nullopt);
}

// Real chains of processes: the caller is the leaf, the engine somewhere above it.
class Chains : public ::testing::Test {
protected:
  // Must stay declared before `leaf`: members are initialised in order of declaration, and `leaf`
  // is written into this folder.
  Scratch scratch;
  fs::path leaf = scratch.leaf();
};

TEST(EngineNames, AreTheEnginesOwnWhereverTheyAreInstalled) {
  for (const auto& [name, engine] :
       std::vector<std::pair<std::string, bool>>{{"claude", true},
                                                 {"codex", true},
                                                 {"claude.exe", true},
                                                 {"2.1.358", true},
                                                 {"10.0.1", true},
                                                 {"node", false},
                                                 {"2.1", false},
                                                 {"2.1.358.1", false},
                                                 {"2..358", false},
                                                 {".1.358", false},
                                                 {"2.1.", false},
                                                 {"2.1.358x", false},
                                                 {"claude.exe2", false},
                                                 {"", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_engine_name(name), engine);
  }
}

// Claude Code runs as "claude" through npm's link, as "claude.exe" where its npm package put its
// native program in place, and under its version's name where its own installer keeps it.
TEST_F(Chains, ProgramStartedUnderEachNameAnEngineRunsAs) {
  for (const std::string name : {"claude", "claude.exe", "2.1.358"}) {
    auto link = scratch.path() / name / name;
    fs::create_directories(link.parent_path());
    // Linux names a process after the last component of the path it was started by, without
    // following the link, so dash runs here under the engine's name.
    fs::create_symlink("/bin/dash", link);
    // The trailing ":" gives the shell something to do after the leaf. Without it a shell may
    // replace itself with its last command, and this level of the chain would vanish.
    auto middle = scratch.write(name + "-middle.sh", "sh " + leaf.string() + "; :\n");
    std::vector<fs::path> programs{link};
    std::vector<fs::path> others{"/bin/true"};

    // Directly under the engine, then with a shell between the caller and the engine.
    for (const auto& script : {leaf, middle}) {
      SCOPED_TRACE(name + " " + script.string());
      // The engine's own "-c" text ends in ":" for the same reason, so the engine stays a separate
      // process above the script.
      Chain chain(command(link.string()).args({"-c", "sh " + script.string() + "; :"}));
      auto ancestry = unix::ancestors_of(chain.leaf());
      // With the leaf script directly below, the engine is the leaf's parent, at 0. The middle
      // script adds one "sh", which moves it to 1.
      std::size_t engine = script == leaf ? 0 : 1;
      // Has to stop the test on failure, because entries up to engine + 1 are indexed below.
      ASSERT_GT(ancestry.size(), engine + 1);
      EXPECT_EQ(ancestry[engine], (Ancestor{name, chain.root()}));
      EXPECT_EQ(engine_index(ancestry), engine);
      if (engine == 1) {
        EXPECT_EQ(ancestry[0].name, "sh");
      }
      // The chain was started by this test, so the test process comes right after the engine.
      EXPECT_EQ(ancestry[engine + 1].pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(cli_index(ancestry), engine);
      EXPECT_EQ(verified_cli(ancestry, programs), chain.root());
      // The name still matches, but the process runs dash and not the listed /bin/true, so it is
      // refused.
      EXPECT_EQ(verified_cli(ancestry, others), std::nullopt);
      EXPECT_EQ(verified_cli(ancestry, {}), std::nullopt);
      // The engine as the last ancestor read: it is checked without a parent.
      std::vector<Ancestor> cut(ancestry.begin(), ancestry.begin() + engine + 1);
      EXPECT_EQ(verified_cli(cut, programs), chain.root());
    }
  }
}

TEST_F(Chains, NodeLaunchedCliLayout) {
  auto node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";
  auto prefix = scratch.path() / "prefix";
  // The script starts argv[2] with the remaining arguments and waits for it, so node stays in the
  // chain as the parent. A child ended by a signal has no exit code and is reported as 1.
  auto cli = scratch.write(
      "prefix/lib/node_modules/engine/cli.js",
      "const { spawn } = require('child_process');\n"
      "const c = spawn(process.argv[2], process.argv.slice(3), { stdio: 'inherit' });\n"
      "c.on('exit', (code) => process.exit(code ?? 1));\n");
  fs::create_directories(prefix / "bin");
  fs::create_symlink(node, prefix / "bin" / "node");
  // A relative target is resolved from the link's own folder, prefix/bin, so it leads to
  // prefix/lib/node_modules/engine/cli.js.
  fs::create_symlink("../lib/node_modules/engine/cli.js", prefix / "bin" / "claude");
  // The native program the launcher starts, inside the package's own folder, and an impostor
  // of the same name outside it.
  auto native = prefix / "lib" / "node_modules" / "engine-native" / "claude";
  auto impostor = scratch.path() / "other" / "claude";
  // These are copies and not links: a running process reports the resolved file, so links would
  // make both look like the same /bin/dash, and their places could not be told apart.
  for (const auto& copy : {native, impostor}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/dash", copy);
  }
  std::vector<fs::path> programs{prefix / "bin" / "claude"};
  auto under_engine = "sh " + leaf.string() + "; :";

  {
    SCOPED_TRACE("native engine under its launcher");
    // node sees itself as argv[0] and cli.js as argv[1], so the native program lands in argv[2],
    // and "-c" with its text is passed on to it.
    Chain chain(command("node").args({cli.string(), native.string(), "-c", under_engine}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 3u);
    EXPECT_EQ(ancestry[0].name, "claude");
    EXPECT_EQ(ancestry[1], (Ancestor{"node", chain.root()}));
    // The answer is the native program's pid, not that of the node launcher above it, though the
    // listed program is the launcher's link.
    EXPECT_EQ(verified_cli(ancestry, programs), ancestry[0].pid);
    EXPECT_TRUE(runs_one_of(chain.root(), std::nullopt, programs));
    // Without the installation's own node the launcher is not the engine's.
    fs::remove(prefix / "bin" / "node");
    // The processes have not changed, only the link is gone: the installation is looked up on disk
    // at each call and not remembered in the ancestry.
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
    EXPECT_FALSE(runs_one_of(chain.root(), std::nullopt, programs));
    // Put back because the last block expects the launcher to be recognised again.
    fs::create_symlink(node, prefix / "bin" / "node");
  }
  {
    SCOPED_TRACE("impostor outside the package");
    Chain chain(command("node").args({cli.string(), impostor.string(), "-c", under_engine}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 2u);
    EXPECT_EQ(ancestry[0].name, "claude");
    // Name, launcher and arguments are like those of the native case; only the file's place
    // differs, and that is enough to refuse it.
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
  }
  {
    SCOPED_TRACE("node itself first: not an engine command line");
    // The shell that node starts becomes the leaf itself, so node is the nearest ancestor and no
    // process with an engine's name stands below it.
    Chain chain(command("node").args({cli.string(), "/bin/sh", leaf.string()}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 1u);
    EXPECT_EQ(ancestry[0], (Ancestor{"node", chain.root()}));
    EXPECT_TRUE(runs_one_of(chain.root(), std::nullopt, programs));
    // Running the engine's script makes node a known launcher, as the line above shows, but not
    // the command line being looked for.
    EXPECT_EQ(verified_cli(ancestry, programs), std::nullopt);
  }
}

// Codex's entry started by whatever node is at hand, its native program where each way of
// installing puts it: the node is known by the entry it runs, the native program by the package
// node finds it in.
TEST_F(Chains, CodexIsKnownByItsEntryWhicheverNodeRunsIt) {
  auto node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";
  const std::string launcher = "const { spawn } = require('child_process');\n"
                               "const c = spawn(process.argv[2], process.argv.slice(3), "
                               "{ stdio: 'inherit' });\n"
                               "c.on('exit', (code) => process.exit(code ?? 1));\n";
  const fs::path native_in = "vendor/x86_64-unknown-linux-musl/bin/codex";
  // The target is stored as given, so a relative one counts from the folder of `at`, not from the
  // test's working folder.
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  };
  // Puts a dash named "codex" where a platform package keeps its program and returns its path.
  // copy_file throws if the file exists, so each package folder can be used once.
  auto native = [&](const fs::path& package) {
    auto copy = package / native_in;
    fs::create_directories(copy.parent_path());
    fs::copy_file("/bin/dash", copy);
    return copy;
  };
  struct Row {
    const char* name;
    fs::path program; // what detection finds
    fs::path entry;   // what node runs
    fs::path native;  // what the entry starts
    // Independent of `node_known`: a genuine launcher can start a foreign program, and then only
    // this one is false.
    bool known;       // the native program is Codex's command line
    bool node_known = true;
  };
  std::vector<Row> rows;
  {
    // The tests' own install: the platform package beside Codex's, node from the system.
    auto modules = scratch.path() / "hoisted" / "node_modules";
    auto entry = scratch.write("hoisted/node_modules/@openai/codex/bin/codex.js", launcher);
    link("../@openai/codex/bin/codex.js", modules / ".bin" / "codex");
    // This row is also the base for the impostors below, so it has to stay first in `rows`.
    rows.push_back({"hoisted, system node", modules / ".bin" / "codex", entry,
                    native(modules / "@openai" / "codex-linux-x64"), true});
  }
  for (bool own_node : {true, false}) {
    // A global install: the platform package inside Codex's; node at the prefix or elsewhere.
    auto prefix = scratch.path() / (own_node ? "global" : "npm-global");
    auto package = prefix / "lib" / "node_modules" / "@openai" / "codex";
    // write() puts the scratch folder in front of the name it is given, so the package path is
    // first made relative to that folder.
    auto entry =
        scratch.write(package.lexically_relative(scratch.path()) / "bin" / "codex.js", launcher);
    link("../lib/node_modules/@openai/codex/bin/codex.js", prefix / "bin" / "codex");
    if (own_node)
      link(node, prefix / "bin" / "node");
    // Both variants expect success: without a bin/node in the prefix the entry still identifies
    // Codex, unlike the claude layout in NodeLaunchedCliLayout.
    rows.push_back({own_node ? "global, its own node" : "global, the system's node",
                    prefix / "bin" / "codex", entry,
                    native(package / "node_modules" / "@openai" / "codex-linux-x64"), true});
  }
  {
    // pnpm: each package in a store folder of its own, reached through links.
    auto store = scratch.path() / "pnpm" / "node_modules" / ".pnpm";
    auto entry = scratch.write(
        "pnpm/node_modules/.pnpm/@openai+codex@1/node_modules/@openai/codex/bin/codex.js",
        launcher);
    auto platform =
        store / "@openai+codex-linux-x64@1" / "node_modules" / "@openai" / "codex-linux-x64";
    auto copy = native(platform);
    // The link lies in .pnpm/@openai+codex@1/node_modules/@openai, so three steps up reach .pnpm,
    // where the platform package has its own folder. The running program reports that real folder,
    // not this link.
    link("../../../@openai+codex-linux-x64@1/node_modules/@openai/codex-linux-x64",
         store / "@openai+codex@1" / "node_modules" / "@openai" / "codex-linux-x64");
    link("../.pnpm/@openai+codex@1/node_modules/@openai/codex/bin/codex.js",
         scratch.path() / "pnpm" / "node_modules" / ".bin" / "codex");
    rows.push_back({"pnpm, system node",
                    scratch.path() / "pnpm" / "node_modules" / ".bin" / "codex", entry, copy,
                    true});
  }
  {
    // Impostors: a program named codex outside every Codex package, one in a platform package
    // node would not find from this Codex, and another package's entry.
    const Row hoisted = rows.front();
    auto outside = scratch.path() / "other" / "codex";
    fs::create_directories(outside.parent_path());
    fs::copy_file("/bin/dash", outside);
    // The first two impostors reuse the hoisted program and entry, so node stays known and only
    // the native program is refused. `hoisted` is a copy because push_back may move the rows and
    // leave a reference dangling.
    rows.push_back(
        {"a program outside the package", hoisted.program, hoisted.entry, outside, false});
    auto stray =
        native(scratch.path() / "elsewhere" / "node_modules" / "@openai" / "codex-linux-x64");
    rows.push_back(
        {"a platform package out of reach", hoisted.program, hoisted.entry, stray, false});
    auto other = scratch.write("other/node_modules/@openai/codec/bin/codex.js", launcher);
    // "codec" differs from the real package name by one letter. Though the listed program is the
    // very script node runs, neither process may be recognised.
    rows.push_back({"another package's entry", other, other,
                    native(scratch.path() / "other" / "node_modules" / "@openai" / "codec"), false,
                    false});
  }
  auto under_engine = "sh " + leaf.string() + "; :";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<fs::path> programs{row.program};
    // node is started by its full path, so in each layout the same file runs, whether or not the
    // prefix has a node of its own.
    Chain chain(
        command(node.string()).args({row.entry.string(), row.native.string(), "-c", under_engine}));
    auto ancestry = unix::ancestors_of(chain.leaf());
    ASSERT_GE(ancestry.size(), 3u);
    EXPECT_EQ(ancestry[0].name, "codex");
    EXPECT_EQ(ancestry[1], (Ancestor{"node", chain.root()}));
    // The process is called "codex" in every row, so the differing results come from where its
    // file lies and which entry started it.
    EXPECT_EQ(verified_cli(ancestry, programs),
              row.known ? std::optional<std::uint32_t>(ancestry[0].pid) : std::nullopt);
    EXPECT_EQ(runs_one_of(chain.root(), std::nullopt, programs), row.node_known);
  }
}

TEST_F(Chains, DeepChainStopsAtTheLimit) {
  auto deep = scratch.deep();
  // The argument 70 gives 70 shells above the leaf, enough to fill the list with nothing but "sh"
  // before the walk reaches the test process.
  Chain chain(command("/bin/sh").args({deep.string(), "70"}));
  auto ancestry = unix::ancestors_of(chain.leaf());
  ASSERT_EQ(ancestry.size(), ancestor_limit);
  for (const auto& a : ancestry)
    EXPECT_EQ(a.name, "sh");
  // No engine was met within the limit, so the answer is empty.
  EXPECT_EQ(cli_index(ancestry), std::nullopt);
}

TEST_F(Chains, KeptStatFilesWalkAsFreshOpensDo) {
  Chain chain(command("/bin/sh").args({scratch.deep().string(), "3"}));
  linux::StatFiles files;
  const auto fresh = unix::ancestors_of(chain.leaf());
  // Three nested shells and the test process itself make at least four ancestors.
  ASSERT_GE(fresh.size(), 4u);
  // The second walk reads the ancestors through the files the first one kept.
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    EXPECT_EQ(unix::ancestors_of(chain.leaf(), files), fresh);
  }
}

TEST(StatFiles, AKeptFileReadsAfreshAndNeverOutlivesItsProcess) {
  // The pipe holds the child back: it blocks on reading one byte, so the test decides when it
  // turns into sleep.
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
  // Read while the child still waits, so the record shows the forked test program; this also opens
  // the file that the later reads depend on.
  auto before = files.read(pid, true);
  ASSERT_TRUE(before);
  EXPECT_NE(before->comm, "sleep");
  // The process becomes another program under the same id: the kept file tells it.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  for (int i = 0; i < 2000; ++i) {
    // Waits by way of proc_stat and leaves `files` alone, so that the next read through it is the
    // first since the change.
    auto now = linux::proc_stat(pid);
    if (now && now->comm == "sleep")
      break;
    ::usleep(1000);
  }
  auto after = files.read(pid, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->comm, "sleep");
  // exec keeps the process and so its start time, which shows that both records belong to the same
  // process and not to a later one with its pid.
  EXPECT_EQ(after->start_ticks, before->start_ticks);
  // Once it is reaped, the kept file reads nothing of it.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // A /proc file opened for a process stays tied to that process, so after waitpid it yields
  // nothing, even if the pid is given out again.
  EXPECT_FALSE(files.read(pid, true));
}

TEST(Ancestors, NeverHoldInitOrLoop) {
  auto ancestry = unix::ancestors_of(static_cast<std::uint32_t>(::getpid()));
  std::vector<std::uint32_t> seen;
  for (const auto& a : ancestry) {
    // Rules out both 0, which stands for no parent, and 1, which is init.
    EXPECT_GE(a.pid, 2u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a.pid), 0);
    seen.push_back(a.pid);
  }
  // A pid that cannot exist gives an empty ancestry and not an error.
  EXPECT_TRUE(unix::ancestors_of(0x80000000u).empty());
  auto own = unix::stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  // The second member is the parent's pid, the value a walk up the ancestors follows.
  EXPECT_EQ(own->second, static_cast<std::uint32_t>(::getppid()));
}

} // namespace
} // namespace corvane::process
