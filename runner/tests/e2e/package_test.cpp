// `corvane package` in a scratch user home with the real Codex from npm, offline: the report,
// the files it writes and keeps, Codex's MCP entry and its hooks list, and uninstall.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "command/command.hpp"
#include "daemon_run.hpp"
#include "detect/detect.hpp"
#include "engine_setup.hpp"
#include "offline.hpp"
#include "package/codex.hpp"
#include "package/package.hpp"
#include "package/render/guard.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "engines/node_modules";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class Package : public ::testing::Test {
protected:
  void SetUp() override {
    codex_ = engines_folder / "@openai/codex/bin/codex.js";
    if (!fs::exists(codex_))
      CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
    user_ = machine_.root() / "user";
    for (const auto& folder : {machine_.root() / "bin", machine_.root() / "proj", user_ / ".codex",
                               machine_.root() / "logs"})
      fs::create_directories(folder);
    fs::create_symlink(fs::canonical(codex_), machine_.root() / "bin/codex");
    env_ = machine_.environment();
    for (auto& e : env_)
      if (e.starts_with("PATH="))
        e = "PATH=" + (machine_.root() / "bin").string() + ":/usr/bin:/bin";
    env_.push_back("CODEX_HOME=" + (user_ / ".codex").string());
    // Codex's commands in this process see the same user.
    ::setenv("HOME", user_.c_str(), 1);
    ::setenv("CODEX_HOME", (user_ / ".codex").c_str(), 1);
    places_.home = user_;
    places_.codex = user_ / ".codex";
    places_.agents = user_ / ".agents";
    places_.claude = user_ / ".claude";
    places_.claude_json = user_ / ".claude.json";
    places_.programs[engine::Engine::Codex] = machine_.root() / "bin/codex";
    places_.own_program = fs::canonical(CORVANE_BIN);
  }

  bool unshared() {
    if (std::getenv("CORVANE_E2E_UNSHARED"))
      return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    int status = 0;
    if (!unshared_run(fmt::format("{}.{}", test->test_suite_name(), test->name()), status))
      return false;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
    return false;
  }

  Ran package(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> words = {CORVANE_BIN, "package", "--home",
                                      machine_.home().path().string()};
    words.insert(words.end(), args.begin(), args.end());
    Program run(words, env_, machine_.root() / "logs" / (name + ".err"));
    Ran ran;
    auto status = run.exited(60s);
    ran.out = run.rest();
    ran.err = run.err();
    ran.status = status.value_or(-1);
    return ran;
  }

  std::optional<detect::Ran> codex(const std::vector<std::string>& args) {
    return detect::quiet_in(machine_.root() / "bin/codex", args, {}, 30s);
  }

  Machine machine_;
  fs::path codex_, user_;
  std::vector<std::string> env_;
  places::Places places_;
};

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST_F(Package, PackagesKeepsAndTakesBack) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  const fs::path harness = machine_.root() / "h.json";
  std::ofstream(harness) << R"({"resources":[
    {"kind":"skill","name":"deploy","description":"Ship it","body":"Go."},
    {"kind":"agent","name":"rev","description":"Reviews","body":"Look."}]})";

  auto first = package({"--harness", harness.string(), "--register", proj.string()}, "first");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first_line(first.out),
            "11 written, 0 unchanged, 0 pruned, 0 left alone, codex mcp added")
      << first.out;
  // Codex lists the hooks it does not trust yet, and the user hears of it.
  EXPECT_NE(first.err.find(std::string(package::untrusted_line)), std::string::npos) << first.err;

  const fs::path link = user_ / ".local/bin/corvane";
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(CORVANE_BIN));
  auto hooks = json::parse(slurp(machine_.home().claude_plugin() / "hooks/hooks.json")).value();
  std::vector<std::string> commands;
  package::hook_commands(hooks, commands);
  ASSERT_EQ(commands.size(), 11u);
  for (const auto& command : commands)
    EXPECT_NE(command.find("'" + link.string() + "' hook "), std::string::npos) << command;
  EXPECT_EQ(package::claude_hooks_reach(machine_.home(), link), std::nullopt);
  EXPECT_TRUE(fs::exists(user_ / ".agents/skills/deploy/SKILL.md"));
  EXPECT_TRUE(fs::exists(user_ / ".codex/agents/rev.toml"));
  EXPECT_TRUE(fs::exists(proj / ".claude/settings.local.json"));

  auto got = codex({"mcp", "get", "corvane", "--json"});
  ASSERT_TRUE(got && got->succeeded);
  auto entry = json::parse(got->output);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(package::codex::is_entry(*entry, package::codex::our_entry(link, machine_.home())))
      << got->output;
  auto seen = package::codex::loaded(places_, proj);
  EXPECT_EQ(seen.hooks_error, std::nullopt);
  EXPECT_EQ(seen.hooks.size(), 14u);
  EXPECT_FALSE(seen.hooks_trusted);
  EXPECT_EQ(seen.skills, std::vector<std::string>{"deploy"});
  EXPECT_EQ(seen.agents, std::vector<std::string>{"rev"});

  struct stat before {};
  ::stat((user_ / ".codex/hooks.json").c_str(), &before);
  auto again = package({"--harness", harness.string()}, "again");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "0 written, 11 unchanged, 0 pruned, 0 left alone, codex mcp unchanged\n");
  struct stat after {};
  ::stat((user_ / ".codex/hooks.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Without a harness file the cloud is asked; nothing answers, so the cached harness is
  // packaged.
  auto cached = package({}, "cached");
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_NE(cached.err.find("corvane: using the cached harness ("), std::string::npos)
      << cached.err;
  // The cache is empty, so the skill and the agents go.
  EXPECT_FALSE(fs::exists(user_ / ".agents/skills/deploy/SKILL.md"));

  // An edited skill stays and is reported; uninstall takes back everything else.
  ASSERT_EQ(package({"--harness", harness.string()}, "fourth").status, 0);
  std::ofstream(user_ / ".agents/skills/deploy/SKILL.md", std::ios::app) << "mine\n";
  auto removal = package::uninstall_this_machine(machine_.home(), places_);
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_TRUE(removal->failed.empty())
      << removal->failed[0].first.display() << ": " << removal->failed[0].second;
  EXPECT_EQ(removal->left,
            (std::vector<package::manifest::Item>{
                {package::manifest::Item::Kind::File, user_ / ".agents/skills/deploy/SKILL.md"}}));
  auto removed_link = command::CommandLink::of(machine_.home(), places_).remove();
  ASSERT_TRUE(removed_link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(user_ / ".local"));
  EXPECT_FALSE(fs::exists(machine_.home().path() / "command.json"));
  EXPECT_FALSE(fs::exists(proj / ".claude"));
  EXPECT_FALSE(fs::exists(user_ / ".codex/hooks.json"));
  EXPECT_FALSE(fs::exists(machine_.home().path() / "packages"));
  auto gone = codex({"mcp", "get", "corvane", "--json"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->succeeded);
  // The changed skill is still recorded, so a second uninstall reports it again.
  auto rerun = package::uninstall_this_machine(machine_.home(), places_);
  ASSERT_TRUE(rerun);
  EXPECT_TRUE(rerun->removed.empty());
  EXPECT_EQ(rerun->left.size(), 1u);
}

TEST_F(Package, AUsersSettingsFileGetsTheBlockAndGetsItBack) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  fs::create_directories(proj / ".claude");
  const std::string users = "{\n  \"model\": \"opus\"\n}\n";
  std::ofstream(proj / ".claude/settings.local.json") << users;
  const std::string user_hooks = R"({"hooks":{}})";
  std::ofstream(user_ / ".codex/hooks.json") << user_hooks;
  std::ofstream(machine_.root() / "empty.json");
  auto first =
      package({"--harness", (machine_.root() / "empty.json").string(), "--register", proj.string()},
              "first");
  // An empty harness file is no JSON.
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.err.find("is not JSON"), std::string::npos) << first.err;
  std::ofstream(machine_.root() / "h.json") << "[]";
  auto placed = package(
      {"--harness", (machine_.root() / "h.json").string(), "--register", proj.string()}, "placed");
  ASSERT_EQ(placed.status, 0) << placed.err;
  std::string with_block = slurp(proj / ".claude/settings.local.json");
  EXPECT_TRUE(with_block.starts_with("{\n  \"enabledPlugins\": {")) << with_block;
  EXPECT_TRUE(with_block.ends_with(",\n  \"model\": \"opus\"\n}\n")) << with_block;
  // A user's Codex hooks file is left alone, and the guard pass refuses to run beside it.
  EXPECT_NE(
      placed.out.find("left alone (not Corvane's): " + (user_ / ".codex/hooks.json").string()),
      std::string::npos)
      << placed.out;
  EXPECT_EQ(slurp(user_ / ".codex/hooks.json"), user_hooks);
  package::Writes writes;
  auto guarded = package::guard_this_machine(writes, machine_.home(), places_,
                                             engine::Engine::Codex, trust::grants::Grants());
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().kind(), package::PackageError::Kind::NotOurs);
  EXPECT_EQ(slurp(user_ / ".codex/hooks.json"), user_hooks);
  // Moved aside, the guard pass writes Corvane's own there.
  fs::rename(user_ / ".codex/hooks.json", user_ / ".codex/hooks.json.mine");
  auto guard_again = package::guard_this_machine(writes, machine_.home(), places_,
                                                 engine::Engine::Codex, trust::grants::Grants());
  EXPECT_TRUE(guard_again) << guard_again.error().message();

  auto removal = package::uninstall_this_machine(machine_.home(), places_);
  ASSERT_TRUE(removal);
  EXPECT_EQ(slurp(proj / ".claude/settings.local.json"), users);
}

TEST_F(Package, AFailedPassForgetsNothingItWrote) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  fs::create_directories(proj / ".claude");
  std::ofstream(proj / ".claude/settings.local.json") << "{\"a\":\"\xff\"}";
  std::ofstream(machine_.root() / "h.json") << "[]";
  auto failed = package(
      {"--harness", (machine_.root() / "h.json").string(), "--register", proj.string()}, "failed");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot prepare"), std::string::npos) << failed.err;
  package::Writes writes;
  auto guarded = package::guard_this_machine(writes, machine_.home(), places_,
                                             engine::Engine::Codex, trust::grants::Grants());
  EXPECT_TRUE(guarded) << guarded.error().message();
}

// Trusts every hook Codex lists from the Codex folder's hooks file, as `/hooks` would.
void trust_codex_hooks(const places::Places& places, const fs::path& codex,
                       const fs::path& folder) {
  auto listed = package::codex::hooks(codex, places, folder);
  ASSERT_TRUE(listed) << listed.error().message();
  std::string state = "\n[hooks.state]\n";
  for (const auto& hook : *listed)
    state += fmt::format("{} = {{ trusted_hash = {} }}\n", json::compact(hook["key"]),
                         json::compact(hook["currentHash"]));
  std::ofstream(places.codex / "config.toml", std::ios::app) << state;
}

TEST_F(Package, CodexKeepsTrustingTheHooksAcrossUpdates) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  const fs::path harness = machine_.root() / "h.json";
  std::ofstream(harness) << "[]";
  // Two builds of the program in two folders, as an update leaves them.
  for (const char* build : {"v1", "v2"}) {
    fs::create_directories(machine_.root() / build);
    fs::create_hard_link(CORVANE_BIN, machine_.root() / build / "corvane");
  }
  auto from = [&](const char* build, const std::string& name) {
    std::vector<std::string> words = {(machine_.root() / build / "corvane").string(),
                                      "package",
                                      "--home",
                                      machine_.home().path().string(),
                                      "--harness",
                                      harness.string()};
    Program run(words, env_, machine_.root() / "logs" / (name + ".err"));
    Ran ran;
    ran.status = run.exited(60s).value_or(-1);
    ran.out = run.rest();
    ran.err = run.err();
    return ran;
  };
  auto first = from("v1", "v1");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(std::string(package::untrusted_line)), std::string::npos);
  trust_codex_hooks(places_, machine_.root() / "bin/codex", proj);
  auto seen = package::codex::loaded(places_, proj);
  EXPECT_TRUE(seen.hooks_trusted);
  EXPECT_EQ(seen.trusted_hooks.size(), 14u);

  struct stat before {};
  ::stat((user_ / ".codex/hooks.json").c_str(), &before);
  auto updated = from("v2", "v2");
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.err.find(std::string(package::untrusted_line)), std::string::npos)
      << updated.err;
  EXPECT_EQ(fs::read_symlink(user_ / ".local/bin/corvane"), machine_.root() / "v2/corvane");
  struct stat after {};
  ::stat((user_ / ".codex/hooks.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(package::codex::loaded(places_, proj).hooks_trusted);

  // A program of the user's own at the link's place: the hooks must name the build itself,
  // which Codex sees as a change of every hook, and the user hears of it.
  fs::remove(user_ / ".local/bin/corvane");
  fs::copy_file("/bin/true", user_ / ".local/bin/corvane");
  auto occupied = from("v2", "occupied");
  ASSERT_EQ(occupied.status, 0) << occupied.err;
  EXPECT_NE(occupied.err.find(std::string(package::untrusted_line)), std::string::npos)
      << occupied.err;
  auto modified = package::codex::loaded(places_, proj);
  EXPECT_FALSE(modified.hooks_trusted);
  ASSERT_FALSE(modified.hooks.empty());
  EXPECT_EQ(modified.hooks[0]["trustStatus"], "modified");
}

const fs::path fakes = fs::path(CORVANE_TEST_DATA) / "../fakes";

TEST_F(Package, TrustedCodexHooksBlockAToolWithoutADaemon) {
  if (!unshared())
    return;
  const fs::path root = machine_.root();
  const fs::path proj = root / "proj";
  std::ofstream(root / "h.json") << "[]";
  auto packaged = package({"--harness", (root / "h.json").string()}, "package");
  ASSERT_EQ(packaged.status, 0) << packaged.err;
  trust_codex_hooks(places_, root / "bin/codex", proj);
  auto trusted = package({"--harness", (root / "h.json").string()}, "trusted");
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.err.find(std::string(package::untrusted_line)), std::string::npos)
      << trusted.err;

  std::ofstream(root / "script.json")
      << R"([{"call":"exec_command","arguments":{"cmd":"echo leaked"}},{"text":"done"}])";
  fs::create_directories(root / "tmp");
  auto env = env_;
  env.push_back("TMPDIR=" + (root / "tmp").string());
  env.push_back("FAKE_API_KEY=sk-fake");
  // The Codex hook lines name no home: the relay takes it from CORVANE_HOME.
  env.push_back("CORVANE_HOME=" + machine_.home().path().string());
  Program model({"/usr/bin/python3", (fakes / "fake_openai.py").string(), "0",
                 (root / "logs").string(), (root / "script.json").string()},
                env, root / "logs/model.err");
  auto listening = model.line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << model.err();
  const fs::path config = user_ / ".codex/config.toml";
  std::string kept = slurp(config);
  std::ofstream(config) << codex_config(listening->substr(10)) << kept;
  Program engine({"/bin/sh", "-c",
                  fmt::format("cd {} && exec codex exec --json --skip-git-repo-check go > {}",
                              proj.string(), (root / "logs/stream.jsonl").string())},
                 env, root / "logs/engine.err");
  EXPECT_TRUE(engine.exited(60s).has_value()) << "the turn did not end in time";
  model.signal(SIGTERM);
  const std::string err = slurp(root / "logs/engine.err");
  const std::string stream = slurp(root / "logs/stream.jsonl");
  EXPECT_NE(err.find("Command blocked by PreToolUse hook"), std::string::npos) << err;
  EXPECT_EQ(stream.find("leaked\\n"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("\"type\":\"error\""), std::string::npos) << stream;
}

const std::string not_running =
    "Corvane is not running on this machine, so its laws cannot be checked: the tool is denied.";

class ClaudePackaged : public Package {
protected:
  void SetUp() override {
    Package::SetUp();
    claude_ = engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";
    if (!fs::exists(claude_))
      CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
    fs::create_symlink(fs::canonical(claude_), machine_.root() / "bin/claude");
    fs::create_directories(machine_.root() / "tmp");
    ASSERT_TRUE(own_repository(machine_.root() / "proj"));
    env_.push_back("CLAUDE_CONFIG_DIR=" + (user_ / ".claude").string());
    env_.push_back("TMPDIR=" + (machine_.root() / "tmp").string());
    for (const char* v : {"DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_ERROR_REPORTING=1",
                          "CLAUDE_CODE_MAX_RETRIES=0", "ANTHROPIC_API_KEY=sk-ant-dummy"})
      env_.emplace_back(v);
  }

  // A failed row shows what the engine said of its plugins and hooks in each turn: a turn whose
  // hooks never ran tells nothing else.
  void TearDown() override {
    if (!HasFailure() || !fs::exists(machine_.root() / "logs"))
      return;
    for (const auto& entry : fs::directory_iterator(machine_.root() / "logs")) {
      std::istringstream debug(slurp(entry.path() / "debug.txt"));
      std::string said;
      for (std::string line; std::getline(debug, line);)
        if (line.find("lugin") != std::string::npos || line.find("Hook") != std::string::npos ||
            line.find("arketplace") != std::string::npos || line.find("ERROR") != std::string::npos)
          said += line.substr(0, 400) + "\n";
      if (!said.empty())
        std::fprintf(stderr, "the engine's debug lines of %s:\n%s", entry.path().c_str(),
                     said.c_str());
    }
  }

  // One print-mode turn in the project against the fake model; the engine's output and the
  // tool results the model saw.
  std::pair<std::string, std::vector<std::string>>
  turn(const json::Value& script, const std::string& name, const std::string& extra = {}) {
    const auto logs = machine_.root() / "logs" / name;
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    Program model({"/usr/bin/python3", (fakes / "fake_anthropic.py").string(), "0", logs.string(),
                   (logs / "script.json").string()},
                  env_, logs / "model.err");
    auto listening = model.line();
    EXPECT_TRUE(listening && listening->starts_with("listening ")) << model.err();
    if (!listening)
      return {};
    auto env = env_;
    env.push_back("ANTHROPIC_BASE_URL=http://" + listening->substr(10));
    Program engine({"/bin/sh", "-c",
                    fmt::format("cd {} && exec claude -p go --debug-file {} {} > {}",
                                (machine_.root() / "proj").string(), (logs / "debug.txt").string(),
                                extra, (logs / "out.txt").string())},
                   env, logs / "engine.err");
    EXPECT_TRUE(engine.exited(60s).has_value()) << "the turn did not end in time";
    // The model logs a request once it has answered it: its last line is in once it has ended.
    model.signal(SIGTERM);
    EXPECT_TRUE(model.exited(10s).has_value());
    return {slurp(logs / "out.txt") + slurp(logs / "engine.err"),
            most_tool_results(logs / "requests.jsonl")};
  }

  fs::path claude_;
};

TEST_F(ClaudePackaged, TheProjectsPluginGuardsItsToolsWithoutADaemon) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  std::ofstream(machine_.root() / "h.json") << "[]";
  auto packaged = package(
      {"--harness", (machine_.root() / "h.json").string(), "--register", proj.string()}, "package");
  ASSERT_EQ(packaged.status, 0) << packaged.err;
  // The plugin and its marketplace pass Claude Code's own strict check.
  for (const auto& folder :
       {machine_.home().claude_plugin(), machine_.home().claude_plugin().parent_path()}) {
    Program validate({(machine_.root() / "bin/claude").string(), "plugin", "validate", "--strict",
                      folder.string()},
                     env_, machine_.root() / "logs/validate.err");
    EXPECT_EQ(validate.exited(60s), 0) << validate.rest() << validate.err();
  }
  fs::create_directories(user_ / ".claude");
  std::ofstream(user_ / ".claude/.claude.json") << json::compact(
      json::Value{{"projects", {{proj.string(), {{"hasTrustDialogAccepted", true}}}}}});
  const json::Value script = json::Value::array(
      {json::Value{{"tool", "Bash"}, {"input", {{"command", "echo leaked"}, {"description", "s"}}}},
       json::Value{{"text", "done"}}});
  auto [out, results] = turn(script, "no-daemon");
  ASSERT_EQ(results.size(), 1u) << out;
  EXPECT_NE(results[0].find(not_running), std::string::npos) << results[0];
  EXPECT_EQ(results[0].find("leaked\n"), std::string::npos) << results[0];

  // With the link gone, the guard's missing-program message blocks the prompt itself.
  fs::remove(user_ / ".local/bin/corvane");
  auto [blocked, none] = turn(script, "no-program");
  EXPECT_TRUE(none.empty()) << blocked;
  EXPECT_NE(blocked.find("Corvane stopped this call: its program"), std::string::npos) << blocked;
}

TEST_F(ClaudePackaged, AHungDaemonRunsNothingAndAKilledOneIsNotRunning) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  std::ofstream(machine_.root() / "h.json") << "[]";
  ASSERT_EQ(
      package({"--harness", (machine_.root() / "h.json").string(), "--register", proj.string()},
              "package")
          .status,
      0);
  fs::create_directories(user_ / ".claude");
  std::ofstream(user_ / ".claude/.claude.json") << json::compact(
      json::Value{{"projects", {{proj.string(), {{"hasTrustDialogAccepted", true}}}}}});
  // In a session of its own: a stopped process whose group has no parent outside it gets a
  // hang-up whenever another of the group's processes ends.
  Program daemon({CORVANE_BIN, "daemon", "--home", machine_.home().path().string()}, env_,
                 machine_.root() / "daemon.err", std::nullopt, {"/usr/bin/setsid"});
  ASSERT_TRUE(daemon.line().has_value()) << daemon.err();
  daemon.signal(SIGSTOP);
  const json::Value script = json::Value::array(
      {json::Value{{"tool", "Bash"}, {"input", {{"command", "echo leaked"}, {"description", "s"}}}},
       json::Value{{"text", "done"}}});
  auto [hung, hung_results] = turn(script, "hung");
  ASSERT_EQ(hung_results.size(), 1u) << hung;
  EXPECT_NE(hung_results[0].find("Corvane stopped answering on this machine"), std::string::npos)
      << hung_results[0];
  EXPECT_EQ(hung_results[0].find("leaked\\n"), std::string::npos) << hung_results[0];
  daemon.signal(SIGKILL);
  EXPECT_TRUE(daemon.exited(10s).has_value());
  auto [killed, killed_results] = turn(script, "killed");
  ASSERT_EQ(killed_results.size(), 1u) << killed;
  EXPECT_NE(killed_results[0].find(not_running), std::string::npos) << killed_results[0];
  EXPECT_EQ(killed_results[0].find("leaked\\n"), std::string::npos) << killed_results[0];
}

TEST_F(ClaudePackaged, TheRemovalHintDisablesThePluginAndPackagingLeavesItSo) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  fs::create_directories(proj / ".claude");
  std::ofstream(proj / ".claude/settings.local.json") << "{\n  \"model\": \"opus\"\n}\n";
  std::ofstream(machine_.root() / "h.json") << "[]";
  const std::vector<std::string> args = {"--harness", (machine_.root() / "h.json").string(),
                                         "--register", proj.string()};
  ASSERT_EQ(package(args, "package").status, 0);
  // The hint the guard's messages give, run as the user would.
  Program disable({"/bin/sh", "-c",
                   fmt::format("cd {} && exec {} plugin disable corvane@corvane --scope local",
                               proj.string(), (machine_.root() / "bin/claude").string())},
                  env_, machine_.root() / "logs/disable.err");
  EXPECT_EQ(disable.exited(60s), 0) << disable.rest() << disable.err();
  const std::string disabled = slurp(proj / ".claude/settings.local.json");
  EXPECT_NE(disabled.find("\"corvane@corvane\": false"), std::string::npos) << disabled;
  auto again = package(args, "again");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("left alone (not Corvane's): " +
                           (proj / ".claude/settings.local.json").string()),
            std::string::npos)
      << again.out;
  EXPECT_EQ(slurp(proj / ".claude/settings.local.json"), disabled);
}

TEST_F(ClaudePackaged, ARelayThatOutlivesItsEntryBlocksTheTool) {
  if (!unshared())
    return;
  const fs::path proj = machine_.root() / "proj";
  std::ofstream(machine_.root() / "h.json") << "[]";
  ASSERT_EQ(
      package({"--harness", (machine_.root() / "h.json").string(), "--register", proj.string()},
              "package")
          .status,
      0);
  fs::create_directories(user_ / ".claude");
  std::ofstream(user_ / ".claude/.claude.json") << json::compact(
      json::Value{{"projects", {{proj.string(), {{"hasTrustDialogAccepted", true}}}}}});
  // The packaged entry, with a time-out the test can wait out, and a program that answers
  // nothing in time at the before-tool moment.
  const fs::path hooks_path = machine_.home().claude_plugin() / "hooks/hooks.json";
  auto hooks = json::parse(slurp(hooks_path)).value();
  hooks["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"] = 2;
  ASSERT_EQ(hooks["hooks"]["PreToolUse"][0]["hooks"][0]["onFailure"], "block");
  std::ofstream(hooks_path) << json::pretty(hooks);
  const fs::path slow = machine_.root() / "slow/corvane";
  fs::create_directories(slow.parent_path());
  std::ofstream(slow) << "#!/bin/sh\ncase \"$2\" in before-tool) sleep 8;; esac\nexit 0\n";
  ::chmod(slow.c_str(), 0755);
  fs::remove(user_ / ".local/bin/corvane");
  fs::create_symlink(slow, user_ / ".local/bin/corvane");
  const json::Value script = json::Value::array(
      {json::Value{{"tool", "Bash"}, {"input", {{"command", "echo leaked"}, {"description", "s"}}}},
       json::Value{{"text", "done"}}});
  auto [out, results] = turn(script, "slow");
  ASSERT_EQ(results.size(), 1u) << out;
  EXPECT_NE(results[0].find("timed out"), std::string::npos) << results[0];
  EXPECT_EQ(results[0].find("leaked\\n"), std::string::npos) << results[0];
}

} // namespace
} // namespace corvane::e2e
