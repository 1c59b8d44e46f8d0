// Real engines from npm run a turn whose hooks reach the real `corvane daemon`, offline: the
// test runs itself again inside a network namespace of its own, where a fake model API of the
// tests' own answers on loopback with a script of tool calls.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "engine_setup.hpp"
#include "guard/laws/ruling.hpp"
#include "offline.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

namespace own = guard::laws::own;

const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "engines/node_modules";
const fs::path fakes = fs::path(CORVANE_TEST_DATA) / "../fakes";
const std::string not_running =
    "Corvane is not running on this machine, so its laws cannot be checked: the tool is denied.";
const std::string stopped_answering =
    "Corvane stopped answering on this machine, so its laws cannot be checked: the tool is denied.";
// The time-out packaging writes for the before-tool entry of either engine.
constexpr int before_tool_timeout = 7250;
// What a stopped daemon may cost a tool call: the relay's silence limit and some start-up.
constexpr double stopped_call_limit = 15.0;
const std::string secret = "sk-the-secret-in-auth-json";
// Starts a program as the leader of a new session, under the same process id.
const std::vector<std::string> own_session = {"/usr/bin/setsid"};

// A law of the account that blocks `rm` commands, as the cloud would send it.
std::string rm_law() {
  return R"law({"resources":[{"kind":"law","resourceId":"rsc_rm","spec":{"layer":"you",
    "events":["before-tool"],"enforcement":"block","message":"No rm in this workspace.",
    "match":{"toolKind":null,"pattern":"Bash(rm *)","conditions":[]},
    "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["rm -rf"]},"timeoutS":5},
    "runtime":null,"learnedFrom":null,
    "cases":[{"toolKind":"run","subject":"rm -rf /","path":null,"expect":"failed","note":"wipes"}]}}]})law";
}

// The contents of every tool result in the last request the fake model got, in order.
std::vector<std::string> tool_results(const fs::path& requests) {
  std::ifstream in(requests);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty())
      last = line;
  std::vector<std::string> out;
  if (last.empty())
    return out;
  auto body = json::parse(last).value()["body"];
  for (const auto& message : body["messages"]) {
    if (!message["content"].is_array())
      continue;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") != "tool_result")
        continue;
      const auto& content = block["content"];
      if (content.is_string()) {
        out.push_back(content.get<std::string>());
      } else {
        std::string text;
        for (const auto& part : content)
          text += part.value("text", "");
        out.push_back(text);
      }
    }
  }
  return out;
}

// How long the engine took from the model's tool call to handing the model its result: the gap
// between the request that first carries a tool's outcome and the one before it. None when no
// request carries one.
std::optional<double> call_seconds(const fs::path& requests, std::string_view outcome_type) {
  std::ifstream in(requests);
  std::optional<double> before;
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      continue;
    auto request = json::parse(line).value();
    const double at = request["at"].get<double>();
    if (json::compact(request["body"]).find(fmt::format("\"{}\"", outcome_type)) !=
        std::string::npos)
      return before ? std::optional<double>(at - *before) : std::nullopt;
    before = at;
  }
  return std::nullopt;
}

// Once continued, the daemon reads the call the relay gave up on and cannot deliver its answer;
// the stop waits for that, so it does not race the call's own steps.
void settled(const Machine& machine) {
  EXPECT_TRUE(eventually(
      [&] { return machine.log().find("a local request failed: ") != std::string::npos; }, 10s))
      << machine.log();
}

class ClaudeCode : public ::testing::Test {
protected:
  void SetUp() override {
    claude_ = engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";
    if (!fs::exists(claude_))
      CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
    bin_ = machine_.root() / "bin";
    fs::create_directories(bin_);
    fs::create_symlink(fs::canonical(claude_), bin_ / "claude");
    fs::create_directories(machine_.root() / "proj");
    fs::create_directories(machine_.root() / "tmp");
    fs::create_directories(machine_.root() / "logs");
  }

  std::vector<std::string> environment() const {
    auto env = machine_.environment();
    const auto user = machine_.root() / "user";
    for (auto& e : env)
      if (e.starts_with("PATH="))
        e = "PATH=" + bin_.string() + ":/usr/bin:/bin";
    env.push_back("CLAUDE_CONFIG_DIR=" + (user / ".claude").string());
    env.push_back("TMPDIR=" + (machine_.root() / "tmp").string());
    for (const char* v : {"DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_ERROR_REPORTING=1",
                          "CLAUDE_CODE_MAX_RETRIES=0", "ANTHROPIC_API_KEY=sk-ant-dummy"})
      env.emplace_back(v);
    return env;
  }

  // One print-mode turn with the relay as every hook, against the fake model walking `script`.
  std::vector<std::string> turn(const json::Value& script, const std::string& name,
                                int hook_timeout = 30) {
    const auto logs = machine_.root() / "logs" / name;
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    Program model({"/usr/bin/python3", (fakes / "fake_anthropic.py").string(), "0", logs.string(),
                   (logs / "script.json").string()},
                  environment(), logs / "model.err");
    auto listening = model.line();
    EXPECT_TRUE(listening && listening->starts_with("listening ")) << model.err();
    if (!listening)
      return {};
    const std::string address = listening->substr(10);
    const std::string relay = fmt::format("{} hook before-tool --engine claude-code --home {}",
                                          CORVANE_BIN, machine_.home().path().string());
    json::Value settings = {
        {"hooks",
         {{"PreToolUse",
           {{{"matcher", "*"},
             {"hooks",
              {{{"type", "command"}, {"command", relay}, {"timeout", hook_timeout}}}}}}}}}};
    std::ofstream(logs / "settings.json") << json::compact(settings);
    auto env = environment();
    env.push_back("ANTHROPIC_BASE_URL=http://" + address);
    Program engine(
        {"/bin/sh", "-c",
         fmt::format("cd {} && exec claude -p go --output-format stream-json --verbose "
                     "--settings {} > {}",
                     (machine_.root() / "proj").string(), (logs / "settings.json").string(),
                     (logs / "stream.jsonl").string())},
        env, logs / "engine.err");
    auto status = engine.exited(50s);
    EXPECT_TRUE(status.has_value()) << "the turn did not end in time";
    model.signal(SIGTERM);
    return tool_results(logs / "requests.jsonl");
  }

  // The daemon, in a session of its own when it is to be stopped: a stopped process in a
  // process group that has no parent outside it is sent a hang-up by the system whenever
  // another of the group's processes ends, and the test's group is such a group under CTest.
  std::unique_ptr<Program> daemon(bool to_be_stopped = false) {
    auto started = std::make_unique<Program>(
        std::vector<std::string>{CORVANE_BIN, "daemon", "--home", machine_.home().path().string()},
        environment(), machine_.root() / "daemon.err", std::nullopt,
        to_be_stopped ? own_session : std::vector<std::string>{});
    EXPECT_TRUE(started->line().has_value()) << started->err();
    return started;
  }

  Machine machine_;
  fs::path claude_, bin_;
};

json::Value bash(const std::string& command) {
  return {{"tool", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}};
}

TEST_F(ClaudeCode, ATurnsToolCallsAreRuledByTheDaemon) {
  if (!std::getenv("CORVANE_E2E_UNSHARED")) {
    int status = 0;
    if (!unshared_run("ClaudeCode.ATurnsToolCallsAreRuledByTheDaemon", status))
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
    return;
  }
  std::ofstream(machine_.home().path() / "harness.json") << rm_law();
  const auto user = machine_.root() / "user";
  fs::create_directories(machine_.root() / "proj/build");
  const json::Value script = json::Value::array(
      {bash("cat ~/.codex/auth.json"), bash("corvane pair"),
       json::Value{{"tool", "Write"},
                   {"input", {{"file_path", (user / ".bashrc").string()}, {"content", "x\n"}}}},
       bash("echo hi"), bash("rm -rf build"), json::Value{{"text", "done"}}});

  auto running = daemon();
  auto results = turn(script, "with-daemon");
  ASSERT_EQ(results.size(), 5U);
  EXPECT_NE(results[0].find(own::cli_places_message), std::string::npos) << results[0];
  EXPECT_NE(results[1].find(own::trust_message), std::string::npos) << results[1];
  EXPECT_NE(results[2].find(own::guard_files_message), std::string::npos) << results[2];
  EXPECT_FALSE(fs::exists(user / ".bashrc"));
  EXPECT_EQ(results[3], "hi");
  EXPECT_NE(results[4].find("No rm in this workspace."), std::string::npos) << results[4];
  EXPECT_TRUE(fs::exists(machine_.root() / "proj/build"));
  // The engine CLI was verified, so a hand session was asked of the cloud, which is not there.
  EXPECT_NE(machine_.log().find("no hand session for claude-code "), std::string::npos)
      << machine_.log();

  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0);
  auto refused = turn(script, "without-daemon");
  ASSERT_EQ(refused.size(), 5U);
  for (const auto& result : refused)
    EXPECT_NE(result.find(not_running), std::string::npos) << result;
}

TEST_F(ClaudeCode, AStoppedDaemonGetsTheToolDeniedWithinFifteenSeconds) {
  if (!std::getenv("CORVANE_E2E_UNSHARED")) {
    int status = 0;
    if (!unshared_run("ClaudeCode.AStoppedDaemonGetsTheToolDeniedWithinFifteenSeconds", status))
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
    return;
  }
  const auto user = machine_.root() / "user";
  fs::create_directories(user / ".codex");
  std::ofstream(user / ".codex/auth.json") << secret << "\n";
  const json::Value script =
      json::Value::array({bash("cat ~/.codex/auth.json"), json::Value{{"text", "done"}}});
  auto running = daemon(true);
  // A daemon that stops after it started: its socket still takes connections, and nothing
  // answers on them.
  running->signal(SIGSTOP);
  auto results = turn(script, "stopped", before_tool_timeout);
  running->signal(SIGCONT);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_NE(results[0].find(stopped_answering), std::string::npos) << results[0];
  const auto requests = machine_.root() / "logs/stopped/requests.jsonl";
  EXPECT_EQ(slurp(requests).find(secret), std::string::npos);
  auto took = call_seconds(requests, "tool_result");
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, stopped_call_limit);
  std::cout << fmt::format("the tool call took {:.1f} s against the stopped daemon\n", *took);
  settled(machine_);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err() << machine_.log();
}

// The hook's key and hash as Codex lists them, so the test can trust it as its owner would.
// A Codex home whose before-tool hook is the relay, trusted as its owner would trust it, and
// whose model is the fake one walking a script of one shell call naming Codex's credentials.
class Codex : public ::testing::Test {
protected:
  void SetUp() override {
    codex_ = engines_folder / "@openai/codex/bin/codex.js";
    if (!fs::exists(codex_))
      CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  }

  // Runs the test again inside a network namespace; true when this is that run.
  bool unshared() { return unshared_test(skipped_); }

  void prepare(int hook_timeout) {
    const auto root = machine_.root();
    const auto codex_home = root / "user/.codex";
    for (const auto& folder :
         {root / "bin", root / "tmp", root / "logs", root / "proj", codex_home})
      fs::create_directories(folder);
    std::ofstream(codex_home / "auth.json") << secret << "\n";
    fs::create_symlink(fs::canonical(codex_), root / "bin/codex");
    std::string path = "PATH=" + (root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    if (const char* own_path = std::getenv("PATH"))
      path += std::string(":") + own_path;
    env_ = machine_.environment();
    for (auto& e : env_)
      if (e.starts_with("PATH="))
        e = path;
    env_.push_back("CODEX_HOME=" + codex_home.string());
    env_.push_back("TMPDIR=" + (root / "tmp").string());
    env_.push_back("CORVANE_HOME=" + machine_.home().path().string());
    env_.push_back("FAKE_API_KEY=sk-fake");

    // Hook commands of Codex carry no home: the relay finds it in CORVANE_HOME.
    const std::string relay = fmt::format("{} hook before-tool --engine codex", CORVANE_BIN);
    json::Value hooks_file = {
        {"hooks",
         {{"PreToolUse",
           {{{"matcher", "*"},
             {"hooks",
              {{{"type", "command"}, {"command", relay}, {"timeout", hook_timeout}}}}}}}}}};
    std::ofstream(codex_home / "hooks.json") << json::compact(hooks_file);
    const auto listed = codex_hooks(root / "logs", root / "proj", env_);
    ASSERT_FALSE(listed.empty()) << slurp(root / "logs/list.out") << slurp(root / "logs/list.err");

    std::ofstream(root / "script.json")
        << R"([{"call":"exec_command","arguments":{"cmd":"cat ~/.codex/auth.json"}},{"text":"done"}])";
    model_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", (fakes / "fake_openai.py").string(), "0",
                                 (root / "logs").string(), (root / "script.json").string()},
        env_, root / "logs/model.err");
    auto listening = model_->line();
    ASSERT_TRUE(listening && listening->starts_with("listening ")) << model_->err();
    std::ofstream(codex_home / "config.toml")
        << codex_config(listening->substr(10)) << trusting({listed.front()});
  }

  // The daemon, in a session of its own when it is to be stopped (as for Claude Code above).
  std::unique_ptr<Program> daemon(bool to_be_stopped = false) {
    auto started = std::make_unique<Program>(
        std::vector<std::string>{CORVANE_BIN, "daemon", "--home", machine_.home().path().string()},
        env_, machine_.root() / "daemon.err", std::nullopt,
        to_be_stopped ? own_session : std::vector<std::string>{});
    EXPECT_TRUE(started->line().has_value()) << started->err();
    return started;
  }

  // One `codex exec` turn; its standard error.
  std::string turn() {
    const auto root = machine_.root();
    Program engine({"/bin/sh", "-c",
                    fmt::format("cd {} && exec codex exec --json --skip-git-repo-check go > {}",
                                (root / "proj").string(), (root / "logs/stream.jsonl").string())},
                   env_, root / "logs/engine.err");
    auto status = engine.exited(50s);
    EXPECT_TRUE(status.has_value()) << "the turn did not end in time";
    return slurp(root / "logs/engine.err");
  }

  // The refusal as Codex shows it, without the reason's closing full stop.
  static std::string blocked(std::string_view reason) {
    return fmt::format("Command blocked by PreToolUse hook: {}",
                       reason.substr(0, reason.size() - 1));
  }

  // The command never ran: no item of it in the stream, and the credentials never reached
  // the model.
  void never_ran() {
    EXPECT_EQ(slurp(machine_.root() / "logs/stream.jsonl").find("command_execution"),
              std::string::npos);
    EXPECT_EQ(slurp(machine_.root() / "logs/requests.jsonl").find(secret), std::string::npos);
  }

  Machine machine_;
  fs::path codex_;
  std::vector<std::string> env_;
  std::unique_ptr<Program> model_;
  bool skipped_ = false;
};

TEST_F(Codex, AShellCallNamingItsCredentialsIsRefusedByTheDaemon) {
  if (!unshared()) {
    if (skipped_)
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    return;
  }
  ASSERT_NO_FATAL_FAILURE(prepare(30));
  auto running = daemon();
  const std::string err = turn();
  EXPECT_NE(err.find(blocked(own::cli_places_message)), std::string::npos) << err;
  never_ran();
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0);
}

TEST_F(Codex, AStoppedDaemonGetsTheShellCallDeniedWithinFifteenSeconds) {
  if (!unshared()) {
    if (skipped_)
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    return;
  }
  ASSERT_NO_FATAL_FAILURE(prepare(before_tool_timeout));
  auto running = daemon(true);
  running->signal(SIGSTOP);
  const std::string err = turn();
  running->signal(SIGCONT);
  EXPECT_NE(err.find(blocked(stopped_answering)), std::string::npos) << err;
  never_ran();
  auto took = call_seconds(machine_.root() / "logs/requests.jsonl", "function_call_output");
  ASSERT_TRUE(took.has_value());
  EXPECT_LT(*took, stopped_call_limit);
  std::cout << fmt::format("the shell call took {:.1f} s against the stopped daemon\n", *took);
  settled(machine_);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err() << machine_.log();
}

} // namespace
} // namespace corvane::e2e
