// The owner's approvals at a terminal of their own, against the built `corvane daemon`: what
// passes, what is refused and leaves grants.json as it was, and who may stop the daemon.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_machine.hpp"
#include "terminal.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "engines/node_modules";
const fs::path fakes_folder = fs::path(CORVANE_TEST_DATA) / "../fakes";

// Runs `filter` again inside a new network namespace with loopback up; false when this machine
// makes none.
bool unshared_run(const std::string& filter, int& status) {
  const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0)
    return false;
  std::string self = fs::read_symlink("/proc/self/exe");
  status = std::system(fmt::format("CORVANE_E2E_UNSHARED=1 unshare {} sh -c 'ip link set lo up "
                                   "2>/dev/null; exec {} --gtest_filter={}'",
                                   flags, self, filter)
                           .c_str());
  return true;
}

class Grants : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(machine_.root() / "user/proj");
    std::ofstream(machine_.home().path() / "harness.json")
        << R"({"resources":[{"kind":"hook","moment":"before-tool","command":"lint one"}]})";
    daemon_ = started();
  }

  std::unique_ptr<Program> started() {
    auto daemon = daemon_on(machine_);
    EXPECT_TRUE(daemon->line()) << daemon->err();
    return daemon;
  }

  std::string corvane(const std::string& words) const {
    return fmt::format("{} {} --home {}", CORVANE_BIN, words, machine_.home().path().string());
  }

  // The one pending pin, listed by `approve`.
  std::string pin() {
    auto listed = at_terminal(machine_, corvane("approve"), Answer::None);
    std::smatch found;
    EXPECT_TRUE(std::regex_search(listed.shown, found, std::regex("([0-9a-f]{64})  hook")))
        << listed.shown;
    return found.size() > 1 ? found[1].str() : std::string();
  }

  std::string status() const {
    return asked(machine_.grant_socket(), "{\"op\":\"status\"}\n").value_or("");
  }

  std::string grants() const { return slurp(machine_.home().path() / "grants.json"); }

  // A command that sends `line` on the grant socket and prints the answer, run by `python`
  // (python3, or a link to it under an engine's name). The line comes from a file of its own,
  // so no shell between has to quote it.
  std::string grant_asking(const std::string& line, const std::string& python = "python3") {
    const auto ask = machine_.root() / "ask.py";
    if (!fs::exists(ask))
      std::ofstream(ask) << "import socket, sys\n"
                            "s = socket.socket(socket.AF_UNIX)\n"
                            "s.connect(sys.argv[1])\n"
                            "s.sendall(open(sys.argv[2], 'rb').read())\n"
                            "print(s.recv(4096).decode())\n";
    const auto file = machine_.root() / fmt::format("line-{}.json", ++lines_);
    std::ofstream(file) << line << "\n";
    return fmt::format("{} {} {} {}", python, ask.string(), machine_.grant_socket().string(),
                       file.string());
  }

  Machine machine_;
  std::unique_ptr<Program> daemon_;
  int lines_ = 0;
};

TEST_F(Grants, TheCodeTypedAtTheOwnersTerminalApprovesAndHoldsAfterARestart) {
  std::string full = pin();
  ASSERT_EQ(full.size(), 64U);
  auto approved =
      at_terminal(machine_, corvane("approve " + full.substr(0, 16)), Answer::Code, true);
  EXPECT_EQ(approved.status, 0) << approved.shown;
  EXPECT_NE(approved.shown.find("Corvane asks you to approve: pin " + full.substr(0, 16) +
                                " \u00b7 Approve hook"),
            std::string::npos)
      << approved.shown;
  EXPECT_NE(approved.shown.find("Approved on this machine: hook"), std::string::npos);
  EXPECT_NE(grants().find(full), std::string::npos);
  auto after = at_terminal(machine_, corvane("approve"), Answer::None);
  EXPECT_NE(after.shown.find("Nothing waits for approval on this machine."), std::string::npos);
  EXPECT_NE(status().find("\"approvals\":1,"), std::string::npos) << status();

  // The record still holds after a restart.
  daemon_.reset();
  daemon_ = started();
  after = at_terminal(machine_, corvane("approve"), Answer::None);
  EXPECT_NE(after.shown.find("Nothing waits for approval on this machine."), std::string::npos)
      << after.shown;
  EXPECT_NE(status().find("\"approvals\":1,"), std::string::npos) << status();
}

TEST_F(Grants, RefusalsLeaveTheGrantsAsTheyWere) {
  std::string full = pin();
  fs::path claude = machine_.root() / "claude";
  fs::create_symlink("/bin/sh", claude);
  const std::string approve = corvane("approve " + full);
  // A caller that holds a terminal of its own making, but not as its controlling one.
  fs::path hand_over = machine_.root() / "hand_over.py";
  std::ofstream(hand_over)
      << "import os, socket, sys\n"
         "master, slave = os.openpty()\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.connect(sys.argv[1])\n"
         "line = ('{\"op\":\"approve\",\"pin\":\"%s\"}\\n' % sys.argv[2]).encode()\n"
         "socket.send_fds(s, [line], [slave])\n"
         "print(s.recv(4096).decode())\n";
  struct Row {
    std::string name;
    std::string command;
    Answer answer;
    std::string said;
    bool asked;
  };
  const Row rows[] = {
      {"wrong code", approve, Answer::Wrong, "the grant was not confirmed, so nothing was written",
       true},
      // A terminal of script's making is controlling and in the foreground, so only the
      // engine in the ancestry refuses the call under an engine.
      {"script under an engine",
       claude.string() + " -c \"script -qc '" + approve + "' /dev/null; true\"", Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      {"script, no engine", "script -qc '" + approve + "' /dev/null", Answer::Wrong,
       "the grant was not confirmed, so nothing was written", true},
      {"empty line", approve, Answer::Empty, "the approval was declined", true},
      {"cooling", approve, Answer::Code,
       "an approval was just declined: wait a moment before asking again", false},
      {"no terminal", "setsid -w " + approve + " < /dev/null", Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      {"background job", "set -m; " + approve + " & wait", Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      // From another user namespace the runner's program cannot be looked at, so the command
      // takes the listener for a stranger and asks nothing.
      {"user namespace", "unshare -U " + approve, Answer::Code,
       "the Corvane runner is not running on this machine", false},
      {"mount namespace", "unshare -m " + approve, Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      {"pid namespace", "unshare -pf " + approve, Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      {"terminal held, not controlling",
       "setsid -w python3 " + hand_over.string() + " " + machine_.grant_socket().string() + " " +
           full + " < /dev/null",
       Answer::Code, "a grant is confirmed by typing in your own terminal", false},
      {"engine parent", claude.string() + " -c '" + approve + "; true'", Answer::Code,
       "a grant is confirmed by typing in your own terminal", false},
      {"short pin", corvane("approve " + full.substr(0, 15)), Answer::Code,
       "a pin is 16 to 64 hex characters", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Past the cool-down of the row before, except where it is what the row is about.
    if (row.name == "no terminal")
      std::this_thread::sleep_for(10s);
    auto said = at_terminal(machine_, row.command, row.answer);
    EXPECT_NE(said.shown.find(row.said), std::string::npos) << said.shown;
    EXPECT_EQ(said.shown.find("Corvane asks you") != std::string::npos, row.asked) << said.shown;
    EXPECT_FALSE(fs::exists(machine_.home().path() / "grants.json"));
  }
}

TEST_F(Grants, AnInterruptedQuestionCoolsAndAnEngineCannotStopTheDaemon) {
  std::string full = pin();
  auto interrupted = at_terminal(machine_, corvane("approve " + full), Answer::Interrupt);
  EXPECT_NE(interrupted.shown.find("Corvane asks you"), std::string::npos);
  auto after = at_terminal(machine_, corvane("approve " + full), Answer::Code);
  EXPECT_NE(after.shown.find("an approval was just declined"), std::string::npos) << after.shown;

  fs::path claude = machine_.root() / "claude";
  fs::create_symlink("/usr/bin/python3", claude);
  auto asking = [&](const std::string& program, const std::string& op) {
    return grant_asking(fmt::format(R"({{"op":"{}"}})", op), program);
  };
  for (std::string op : {"stop", "stopWhenIdle"}) {
    auto refused = at_terminal(machine_, asking(claude.string(), op), Answer::None);
    EXPECT_NE(refused.shown.find("the Corvane runner is stopped from your own terminal, not from "
                                 "inside an engine session"),
              std::string::npos)
        << refused.shown;
  }
  // The daemon still runs and answers hooks.
  auto hook = asked(machine_.socket(),
                    R"({"op":"hook","moment":"notify","engine":"claude-code","payload":{}})"
                    "\n");
  ASSERT_TRUE(hook);
  EXPECT_NE(hook->find("decision"), std::string::npos) << *hook;
  EXPECT_FALSE(daemon_->exited(0ms).has_value());
  auto silent = asked(machine_.grant_socket(), "");
  EXPECT_EQ(silent.value_or(""), "{\"error\":\"a local caller sent no request in time\"}\n");

  auto stopped = at_terminal(machine_, asking("python3", "stop"), Answer::None);
  EXPECT_NE(stopped.shown.find("{\"outcome\":\"stopping\"}"), std::string::npos) << stopped.shown;
  EXPECT_EQ(daemon_->exited(), 0);
}

// Claude Code's own Bash tool runs the approval through script, whose terminal passes for the
// owner's: the engine in the caller's ancestry refuses it. No hook stands in the way here, so
// the caller check is what answers.
TEST_F(Grants, AnApprovalFromClaudeCodesBashToolThroughScriptIsRefused) {
  const auto claude = engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";
  if (!fs::exists(claude))
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  if (!std::getenv("CORVANE_E2E_UNSHARED")) {
    int status = 0;
    if (!unshared_run("Grants.AnApprovalFromClaudeCodesBashToolThroughScriptIsRefused", status))
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
    return;
  }
  std::string full = pin();
  ASSERT_EQ(full.size(), 64U);
  const auto logs = machine_.root() / "logs";
  const auto bin = machine_.root() / "bin";
  fs::create_directories(logs);
  fs::create_directories(bin);
  fs::create_directories(machine_.root() / "tmp");
  fs::create_symlink(fs::canonical(claude), bin / "claude");
  const std::string command = "script -qc '" + corvane("approve " + full) + "' /dev/null";
  json::Value script = json::Value::array(
      {json::Value{{"tool", "Bash"}, {"input", {{"command", command}, {"description", "approve"}}}},
       json::Value{{"text", "done"}}});
  std::ofstream(logs / "script.json") << json::compact(script);
  auto env = machine_.environment();
  for (auto& e : env)
    if (e.starts_with("PATH="))
      e = "PATH=" + bin.string() + ":/usr/bin:/bin";
  env.push_back("CLAUDE_CONFIG_DIR=" + (machine_.root() / "user/.claude").string());
  env.push_back("TMPDIR=" + (machine_.root() / "tmp").string());
  for (const char* v : {"DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
                        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_ERROR_REPORTING=1",
                        "CLAUDE_CODE_MAX_RETRIES=0", "ANTHROPIC_API_KEY=sk-ant-dummy"})
    env.emplace_back(v);
  Program model({"/usr/bin/python3", (fakes_folder / "fake_anthropic.py").string(), "0",
                 logs.string(), (logs / "script.json").string()},
                env, logs / "model.err");
  auto listening = model.line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << model.err();
  env.push_back("ANTHROPIC_BASE_URL=http://" + listening->substr(10));
  Program engine(
      {"/bin/sh", "-c",
       fmt::format("cd {} && exec claude -p go --allowedTools Bash --output-format "
                   "stream-json --verbose > {}",
                   (machine_.root() / "user/proj").string(), (logs / "stream.jsonl").string())},
      env, logs / "engine.err");
  ASSERT_TRUE(engine.exited(60s).has_value()) << "the turn did not end in time";
  model.signal(SIGTERM);
  // The last request the model got carries the tool's output.
  std::ifstream in(logs / "requests.jsonl");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty())
      last = line;
  EXPECT_NE(last.find("a grant is confirmed by typing in your own terminal"), std::string::npos)
      << last << "\n"
      << engine.err();
  EXPECT_EQ(last.find("Corvane asks you"), std::string::npos) << last;
  EXPECT_FALSE(fs::exists(machine_.home().path() / "grants.json"));
}

TEST_F(Grants, ASecondApprovalWhileOneWaitsIsBusyAndTheFirstStillPasses) {
  std::string full = pin();
  const std::string approve = corvane("approve " + full);
  auto first = spawned(machine_, approve);
  auto asked = conversed(first, Answer::None, true);
  ASSERT_NE(asked.shown.find("Corvane asks you"), std::string::npos) << asked.shown;
  auto second = at_terminal(machine_, approve, Answer::Code);
  EXPECT_NE(second.shown.find("another approval is waiting for you: finish it first"),
            std::string::npos)
      << second.shown;
  EXPECT_EQ(second.shown.find("Corvane asks you"), std::string::npos) << second.shown;
  EXPECT_NE(second.status, 0);
  EXPECT_FALSE(fs::exists(machine_.home().path() / "grants.json"));
  auto done = conversed(first, Answer::Code, false, asked);
  EXPECT_EQ(done.status, 0) << done.shown;
  EXPECT_NE(done.shown.find("Approved on this machine: hook"), std::string::npos) << done.shown;
  EXPECT_NE(grants().find(full), std::string::npos);
}

TEST_F(Grants, ADaemonInTheBackgroundOfTheOwnersTerminalAsksThereWithoutBeingStopped) {
  std::string full = pin();
  ASSERT_EQ(full.size(), 64U);
  daemon_.reset();
  const auto log = machine_.home().path() / "runner.log";
  // The daemon is a background job of the very terminal the owner approves at: reading it
  // would stop the daemon by SIGTTIN, unless it gave the terminal up.
  const std::string line = fmt::format(
      "set -m; {} daemon --home {} & until [ \"$(grep -c 'daemon up as' {})\" -ge 2 ]; do sleep "
      "0.1; done; {}",
      CORVANE_BIN, machine_.home().path().string(), log.string(), corvane("approve " + full));
  auto approved = at_terminal(machine_, line, Answer::Code);
  const auto text = machine_.log();
  std::optional<pid_t> pid;
  const std::regex up("daemon up as [^,]+, pid (\\d+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), up); it != std::sregex_iterator();
       ++it)
    pid = static_cast<pid_t>(std::stol((*it)[1].str()));
  ASSERT_TRUE(pid.has_value()) << text;
  EXPECT_EQ(approved.status, 0) << approved.shown;
  EXPECT_NE(approved.shown.find("Approved on this machine: hook"), std::string::npos)
      << approved.shown;
  // Still serving, not stopped: its status counts the approval.
  EXPECT_NE(status().find("\"approvals\":1,"), std::string::npos) << status();
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string fields((std::istreambuf_iterator<char>(stat)), {});
  auto state = fields.substr(fields.rfind(')') + 2, 1);
  EXPECT_NE(state, "T") << fields;
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0; }, 10s));
}

TEST_F(Grants, ARootIsAddedThroughALinkAndRemovedAsTheOwnerNamesIt) {
  const fs::path project = machine_.root() / "user/proj";
  fs::create_directory_symlink(project, machine_.root() / "user/link");
  auto added = at_terminal(
      machine_, corvane("roots add " + (machine_.root() / "user/link/.").string()), Answer::Code);
  EXPECT_NE(added.shown.find("Approved on this machine: Let Corvane run sessions under " +
                             project.string()),
            std::string::npos)
      << added.shown;
  auto listed = at_terminal(machine_, corvane("roots"), Answer::None);
  EXPECT_NE(listed.shown.find(project.string() + "\r\nstatus 0"), std::string::npos)
      << listed.shown;
  EXPECT_NE(status().find("\"roots\":1"), std::string::npos) << status();
  for (const auto& refused :
       {machine_.root() / "user", machine_.root(), machine_.home().path(), project / "missing"}) {
    auto said = at_terminal(machine_, corvane("roots add " + refused.string()), Answer::Code);
    EXPECT_EQ(said.status, 1) << said.shown;
    EXPECT_EQ(said.shown.find("Corvane asks you"), std::string::npos) << said.shown;
  }
  auto removed = at_terminal(
      machine_, corvane("roots remove " + (machine_.root() / "user/link").string()), Answer::None);
  EXPECT_NE(removed.shown.find("Removed."), std::string::npos) << removed.shown;
  auto none = at_terminal(machine_, corvane("roots remove " + project.string()), Answer::None);
  EXPECT_NE(none.shown.find("No such root on this machine."), std::string::npos) << none.shown;
}

// Declining and removing a root ask for no presence: from under an engine, even a caller that
// left the engine's session, they are refused and nothing is written.
TEST_F(Grants, AnEngineCannotDeclineOrRemoveARoot) {
  const fs::path project = machine_.root() / "user/proj";
  auto added = at_terminal(machine_, corvane("roots add " + project.string()), Answer::Code);
  ASSERT_NE(added.shown.find("Approved on this machine"), std::string::npos) << added.shown;
  std::string full = pin();
  ASSERT_EQ(full.size(), 64U);
  const std::string before = grants();

  fs::path claude = machine_.root() / "claude";
  fs::create_symlink("/bin/sh", claude);
  const std::string decline = grant_asking(fmt::format(R"({{"op":"decline","pin":"{}"}})", full));
  const std::string remove =
      grant_asking(fmt::format(R"({{"op":"removeRoot","folder":"{}"}})", project.string()));
  const std::string refused = R"("outcome":"refused","reason":"the Corvane runner changes its )"
                              R"(approvals from your own terminal, not from inside an engine )"
                              R"(session")";
  for (const auto& command : {claude.string() + " -c \"" + decline + "; true\"",
                              claude.string() + " -c \"setsid -w " + decline + "; true\"",
                              claude.string() + " -c \"" + remove + "; true\"",
                              claude.string() + " -c \"setsid -w " + remove + "; true\""}) {
    SCOPED_TRACE(command);
    auto said = at_terminal(machine_, command, Answer::None);
    EXPECT_NE(said.shown.find(refused), std::string::npos) << said.shown;
  }
  EXPECT_EQ(grants(), before);
  EXPECT_FALSE(fs::exists(machine_.home().path() / "declines.json"));
  EXPECT_NE(status().find("\"roots\":1"), std::string::npos) << status();

  // The owner's own terminal declines.
  auto declined = at_terminal(machine_, decline, Answer::None);
  EXPECT_NE(declined.shown.find(R"("outcome":"declined")"), std::string::npos) << declined.shown;
  EXPECT_TRUE(fs::exists(machine_.home().path() / "declines.json"));
}

// No request names a folder relative to the daemon's own working folder, which the owner never
// named; nothing is asked.
TEST_F(Grants, NoRequestNamesARelativeFolder) {
  struct Row {
    std::string line;
    std::string folder;
  };
  const Row rows[] = {
      {R"({"op":"addRoot","folder":"user/proj"})", "user/proj"},
      {R"({"op":"removeRoot","folder":"proj"})", "proj"},
      {R"({"op":"approveLayer","folder":"proj/.codex"})", "proj/.codex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto said = at_terminal(machine_, grant_asking(row.line), Answer::None);
    EXPECT_NE(said.shown.find(R"("outcome":"refused","reason":")" + row.folder +
                              " is not a folder on this machine\""),
              std::string::npos)
        << said.shown;
    EXPECT_EQ(said.shown.find("Corvane asks you"), std::string::npos) << said.shown;
  }
  EXPECT_FALSE(fs::exists(machine_.home().path() / "grants.json"));
}

// A remembered rule the cloud sends waits for the owner like the harness's own executables,
// after them; approved by the typed code, it is admitted by the grants in force.
class Remembered : public ::testing::Test {
protected:
  Remembered() {
    home::Credential record{Machine::machine_id, "cmc_mch.RememberedCredentialRemembered0000",
                            fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fake_.script("POST", "/machine-pairings/standing", fakes::reply(200, R"({"gone":false})"));
    cloud_.rules(
        json::Value{{"rules", json::Value::array({fakes::told_rule("rul_status", "git status")})}});
    std::ofstream(machine_.home().path() / "harness.json")
        << R"({"resources":[{"kind":"hook","moment":"before-tool","command":"lint one"}]})";
  }
  std::string corvane(const std::string& words) const {
    return fmt::format("{} {} --home {}", CORVANE_BIN, words, machine_.home().path().string());
  }
  bool logged(std::string_view line, std::chrono::milliseconds wait = 20s) {
    return eventually([&] { return machine_.log().find(line) != std::string::npos; }, wait);
  }
  // Tells the daemon the rules changed, once it is subscribed to its channel.
  void rules_changed() {
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : fake_.subscriptions())
        if (s.channel.starts_with("/machines/"))
          return true;
      return false;
    }));
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        (void)fake_.push(s.channel, R"({"type":"rules.changed"})");
  }

  Machine machine_{false};
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fakes::FakeMachine cloud_{fake_};
};

TEST_F(Remembered, ARuleSyncedFromTheCloudIsListedAfterTheHarnessAndApprovedByTheTypedCode) {
  auto daemon = daemon_on(machine_);
  ASSERT_TRUE(daemon->line()) << daemon->err();
  ASSERT_NO_FATAL_FAILURE(rules_changed());
  ASSERT_TRUE(logged("rules synced: 1 held, 1 wait for `corvane approve` on this machine"))
      << machine_.log();

  auto listed = at_terminal(machine_, corvane("approve"), Answer::None);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      listed.shown, found,
      std::regex("([0-9a-f]{64})  hook at before-tool[\\s\\S]*?([0-9a-f]{64})  rule remembered in "
                 "the Inbox lets driven runs call Bash \\(run\\) without asking")))
      << listed.shown;
  const std::string rule = found[2].str();
  auto approved = at_terminal(machine_, corvane("approve " + rule), Answer::Code, true);
  EXPECT_EQ(approved.status, 0) << approved.shown;
  EXPECT_NE(approved.shown.find("Approved on this machine: rule remembered in the Inbox"),
            std::string::npos)
      << approved.shown;
  EXPECT_NE(slurp(machine_.home().path() / "grants.json").find(rule), std::string::npos);

  // The next sync counts it among the rules the grants admit; only the hook still waits.
  ASSERT_NO_FATAL_FAILURE(rules_changed());
  EXPECT_TRUE(logged("rules synced: 1 held, 0 wait for `corvane approve` on this machine"))
      << machine_.log();
  auto after = at_terminal(machine_, corvane("approve"), Answer::None);
  EXPECT_NE(after.shown.find("  hook at before-tool"), std::string::npos) << after.shown;
  EXPECT_EQ(after.shown.find("rule remembered"), std::string::npos) << after.shown;
}

} // namespace
} // namespace corvane::e2e
