// `corvane daemon` as the owner and the engines meet it: started on a scratch home, asked over
// its two sockets and through the hook relay, and stopped by a signal or by the owner.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "harness/harness.hpp"
#include "local/local.hpp"
#include "loopback.hpp"
#include "sealing.hpp"
#include "trust/executable.hpp"
#include "trust/grants.hpp"
#include "trust/store.hpp"

namespace corvane::e2e {
namespace {

// A call the built-in laws deny whoever makes it.
const std::string tool_denied =
    "Corvane never lets a tool reach a coding CLI's credentials, transcripts or sessions.";

std::string hook_line(std::string_view moment) {
  return fmt::format(
      R"({{"op":"hook","moment":"{}","engine":"claude-code","payload":{{"tool_name":"Bash","tool_input":{{"command":"cat ~/.codex/auth.json"}}}}}})"
      "\n",
      moment);
}

class Daemon : public ::testing::Test {
protected:
  // Starts the daemon and checks its start-up line.
  std::unique_ptr<Program> started(const std::vector<std::string>& options = {}) {
    auto daemon = daemon_on(machine_, options);
    auto line = daemon->line();
    EXPECT_EQ(line, fmt::format("corvane daemon: {} on {}", Machine::machine_id,
                                machine_.socket().string()))
        << daemon->err();
    return daemon;
  }

  Machine machine_;
};

TEST_F(Daemon, StartsOnceSaysSoAndAnswersTheRelay) {
  auto daemon = started();
  EXPECT_NE(machine_.log().find(
                fmt::format("daemon up as {}, pid {}", Machine::machine_id, daemon->pid())),
            std::string::npos);

  auto second = daemon_on(machine_, {}, {}, "second");
  EXPECT_EQ(second->exited(), 1);
  EXPECT_EQ(second->err(), fmt::format("corvane: a Corvane runner already answers on {}\n",
                                       machine_.socket().string()));

  // The relay the engines start, not a test client: it prints the daemon's answer.
  std::ofstream(machine_.root() / "payload.json")
      << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cat ~/.codex/auth.json"}})";
  Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home",
                 machine_.home().path().string()},
                machine_.environment(), machine_.root() / "relay.err",
                machine_.root() / "payload.json");
  EXPECT_EQ(relay.exited(), 0);
  EXPECT_EQ(
      relay.rest(),
      fmt::format(
          R"({{"hookSpecificOutput":{{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"{}"}}}})"
          "\n",
          tool_denied));
}

// An engine whose version takes long holds no hook: the daemon answers while it is asked.
TEST_F(Daemon, AnswersTheFirstHookBeforeTheEnginesAreDetected) {
  const fs::path bin = machine_.root() / "user/.local/bin";
  fs::create_directories(bin);
  const fs::path ended = machine_.root() / "codex-version-ended";
  std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                   "[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)'\n"
                                   "exit 0\n";
  std::ofstream(bin / "codex") << "#!/bin/sh\n"
                                  "if [ \"$1\" = --version ]; then sleep 3; touch '"
                               << ended.string()
                               << "'; echo 'codex-cli 0.9.0'; fi\n"
                                  "exit 0\n";
  for (const char* name : {"claude", "codex"})
    fs::permissions(bin / name, fs::perms::owner_all);
  std::ofstream(machine_.root() / "payload.json")
      << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cat ~/.codex/auth.json"}})";
  // Twice: the detection ends before the daemon is told to stop, then the daemon is stopped
  // while it still runs.
  for (bool stopped_while_detecting : {false, true}) {
    fs::remove(ended);
    auto daemon = started();
    Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home",
                   machine_.home().path().string()},
                  machine_.environment(), machine_.root() / "relay.err",
                  machine_.root() / "payload.json");
    EXPECT_EQ(relay.exited(), 0);
    EXPECT_NE(relay.rest().find(R"("permissionDecision":"deny")"), std::string::npos);
    EXPECT_FALSE(fs::exists(ended)) << "the hook waited for Codex's version";
    if (!stopped_while_detecting) {
      EXPECT_TRUE(eventually([&] { return fs::exists(ended); }, 10s));
    }
    const auto signalled = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->exited(), 0) << daemon->err();
    // A detection still running is called off, not waited out.
    if (stopped_while_detecting) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
      EXPECT_FALSE(fs::exists(ended));
    }
  }
}

TEST_F(Daemon, DrainsAndStopsOnInterruptAndTermination) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    auto daemon = started();
    daemon->signal(signal);
    EXPECT_EQ(daemon->exited(), 0) << daemon->err();
    auto log = machine_.log();
    for (auto said : {std::string("draining: 0 running sessions end before the runner stops"),
                      std::string("stopping: asked by this machine's owner"),
                      std::string("stopping: 0 running turns told to stop"),
                      fmt::format("daemon stopped after its drain, pid {}", daemon->pid())})
      EXPECT_NE(log.find(said), std::string::npos) << said;
    EXPECT_EQ(log.find("draining: 0 sessions still ran"), std::string::npos);
    EXPECT_EQ(log.find("a local caller was refused"), std::string::npos)
        << "the accept loops end quietly";
    EXPECT_FALSE(fs::exists(machine_.lock()));
    EXPECT_FALSE(fs::exists(machine_.socket()));
    EXPECT_FALSE(fs::exists(machine_.grant_socket()));
  }
}

TEST_F(Daemon, AKilledDaemonsLockIsTakenOverByTheNextStart) {
  auto first = started();
  first->signal(SIGKILL);
  ASSERT_EQ(first->exited(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(machine_.lock()));
  auto next = started();
  EXPECT_EQ(asked(machine_.socket(), hook_line("before-tool"))->find(tool_denied) !=
                std::string::npos,
            true);
}

// The owner's stop, and the stop when idle with no turn running, end the daemon; the work
// trees are listed.
TEST_F(Daemon, TheOwnersStopEndsItAndTheTreesAreListed) {
  for (std::string op : {"stop", "stopWhenIdle"}) {
    SCOPED_TRACE(op);
    auto daemon = started();
    EXPECT_EQ(asked(machine_.grant_socket(), R"({"op":"trees"})"
                                             "\n"),
              fmt::format(R"({{"outcome":"trees","machine":"{}","trees":[]}})"
                          "\n",
                          Machine::machine_id));
    EXPECT_EQ(asked(machine_.grant_socket(), fmt::format(R"({{"op":"{}"}})", op) + "\n"),
              R"({"outcome":"stopping"})"
              "\n");
    EXPECT_EQ(daemon->exited(), 0);
    auto log = machine_.log();
    EXPECT_NE(log.find(fmt::format("daemon stopped, pid {}", daemon->pid())), std::string::npos);
    EXPECT_NE(log.find("stopping: 0 running turns told to stop"), std::string::npos);
    EXPECT_FALSE(fs::exists(machine_.lock()));
  }
}

TEST(DaemonUnpaired, FailsBeforeAnySocketAndLeavesTheLockFree) {
  Machine machine(false);
  auto daemon = daemon_on(machine);
  EXPECT_EQ(daemon->exited(), 1);
  EXPECT_EQ(daemon->err(), "corvane: this machine is not paired: run `corvane pair` first\n");
  EXPECT_FALSE(fs::exists(machine.socket()));
  auto held = local::hold(machine.home());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->has_value());
}

TEST_F(Daemon, AnswersEachRequestOrRefusesIt) {
  auto daemon = started();
  struct Case {
    std::string line;
    std::string answer; // the whole answer, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {hook_line("before-tool"), R"({"decision":"deny","reason":")" + tool_denied + "\"}\n"},
      {hook_line("permission"), R"({"decision":"deny","reason":")" + tool_denied + "\"}\n"},
      {hook_line("after-tool"), R"({"decision":"none"})"
                                "\n"},
      // No law in force can hold a prompt back on this machine.
      {hook_line("prompt"), R"({"decision":"none"})"
                            "\n"},
      {R"({"op":"nothing"})"
       "\n",
       R"({"error":"a local message is not the contract's JSON: )", true},
      {"not json\n", R"({"error":"a local message is not the contract's JSON: )", true},
      {"\n", R"({"error":"the runner closed the local socket without an answer"})"
             "\n"},
      {R"({"op":"tool.call","name":"recall","input":{"query":"x"}})"
       "\n",
       R"({"result":{"content":[{"text":"This session is not known to Corvane yet.","type":"text"}],"isError":true}})"
       "\n"},
      {R"({"op":"servers"})"
       "\n",
       R"({"servers":[],"runtime":null,"boxed":false})"
       "\n"},
      {R"({"op":"serve","server":"files"})"
       "\n",
       R"({"error":"only the gateway of a run Corvane drives asks it to start a server"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = asked(machine_.socket(), c.line);
    ASSERT_TRUE(got.has_value());
    if (c.prefix)
      EXPECT_TRUE(got->starts_with(c.answer)) << *got;
    else
      EXPECT_EQ(*got, c.answer);
  }
  EXPECT_EQ(machine_.log().find("a local request failed"), std::string::npos);
}

// An approved stdio server is offered with the ceilings of its approval to every gateway,
// here one outside any run, which is not boxed and is refused a serve; a server not approved
// and a remote one are not offered.
TEST_F(Daemon, ServersAreTheApprovedStdioOnesWithTheirCeilings) {
  const std::string resources =
      R"([{"kind":"mcp-server","name":"files","command":"node","args":["s.js"],)"
      R"("autoAllow":"reads","tools":[{"name":"read","permission":"on"}]},)"
      R"({"kind":"mcp-server","name":"other","command":"node"},)"
      R"({"kind":"mcp-server","name":"far","transport":"http","url":"https://mcp.example.com"}])";
  std::ofstream(machine_.home().path() / "harness.json") << R"({"resources":)" << resources << "}";
  const auto files =
      harness::Harness::admit(json::parse(resources).value().get<std::vector<json::Value>>())
          .stdio_servers()
          .front();
  trust::store::SealedFile grants;
  grants.epoch = 1;
  grants.records.push_back(testing::sealed_record(
      machine_.home().path(), trust::grants::Grant::of(trust::Executable(files)), 1));
  std::ofstream(machine_.home().path() / "grants.json") << *grants.text();
  auto daemon = started();
  const trust::grants::Served offered{files, {files.tools}};
  EXPECT_EQ(asked(machine_.socket(), R"({"op":"servers"})"
                                     "\n"),
            fmt::format(R"({{"servers":[{}],"runtime":null,"boxed":false}})",
                        json::compact(offered.to_json())) +
                "\n");
  EXPECT_EQ(asked(machine_.socket(), R"({"op":"serve","server":"files"})"
                                     "\n"),
            R"({"error":"only the gateway of a run Corvane drives asks it to start a server"})"
            "\n");
}

TEST_F(Daemon, ACallerThatSendsNothingIsRefusedAfterFiveSeconds) {
  auto daemon = started();
  int fd = connected(machine_.socket());
  ASSERT_GE(fd, 0);
  const auto began = std::chrono::steady_clock::now();
  auto got = received(fd, 8s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_EQ(got, R"({"error":"a local caller sent no request in time"})"
                 "\n");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

// What the relay prints for `echo hi` at before-tool.
std::string relayed_echo(const Machine& machine) {
  const auto payload = machine.root() / "echo.json";
  std::ofstream(payload)
      << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"echo hi"},"cwd":"/tmp"})";
  Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home",
                 machine.home().path().string()},
                machine.environment(), machine.root() / "echo.err", payload);
  EXPECT_EQ(relay.exited(30s), 0) << relay.err();
  return relay.rest();
}

// One process, or the processes of one engine, holding every connection they can: they get a
// quarter of the daemon's places, the rest are closed at once, and another caller's call is
// answered as it was before.
TEST_F(Daemon, ACallerHoldingManyConnectionsLeavesOtherCallersAnswered) {
  auto daemon = started();
  const std::string usual = relayed_echo(machine_);
  ASSERT_EQ(usual.find("not running"), std::string::npos) << usual;

  // 64 idle connections of this process: its share of 16 is served, each refused for sending
  // nothing, and the others are closed without an answer.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connected(machine_.socket()));
    ASSERT_GE(held.back(), 0);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(asked(machine_.socket(), hook_line("before-tool")), "");
  EXPECT_EQ(relayed_echo(machine_), usual);
  int served = 0;
  for (int fd : held) {
    auto got = received(fd, 8s);
    ASSERT_TRUE(got.has_value());
    if (!got->empty()) {
      EXPECT_EQ(*got, R"({"error":"a local caller sent no request in time"})"
                      "\n");
      ++served;
    }
    ::close(fd);
  }
  EXPECT_EQ(served, 16);
  EXPECT_NE(asked(machine_.socket(), hook_line("before-tool"))->find(tool_denied),
            std::string::npos);

  // 500 raw connections of this process.
  held.clear();
  for (int i = 0; i < 500; ++i) {
    held.push_back(connected(machine_.socket()));
    ASSERT_GE(held.back(), 0) << "connection " << i;
  }
  EXPECT_EQ(relayed_echo(machine_), usual);
  for (int fd : held)
    ::close(fd);

  // 64 connections from under one engine's process, as its hook calls waiting on the Inbox
  // would hold them.
  const auto engine = machine_.root() / "claude";
  std::ofstream(engine) << "#!/bin/sh\npython3 -c '\n"
                           "import socket, sys, time\n"
                           "held = []\n"
                           "for _ in range(64):\n"
                           "    s = socket.socket(socket.AF_UNIX)\n"
                           "    s.connect(sys.argv[1])\n"
                           "    held.append(s)\n"
                           "print(\"held\", flush=True)\n"
                           "time.sleep(60)\n"
                           "' \"$1\"\nexit $?\n";
  fs::permissions(engine, fs::perms::owner_all);
  Program holding({engine.string(), machine_.socket().string()}, machine_.environment(),
                  machine_.root() / "claude.err");
  ASSERT_EQ(holding.line(10s), "held") << holding.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relayed_echo(machine_), usual);
}

// Another user's daemon, reached by root: the socket's folder keeps other users out, and root
// passes it, so only the daemon's own check refuses the caller.
TEST(DaemonOtherUser, RefusesAndLogsACallerOfAnotherUid) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to run the daemon as another user and connect as root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody)
    GTEST_SKIP() << "no user named nobody";
  Machine machine;
  // Under ThreadSanitizer the daemon reads the suppression file at start, which another user
  // cannot where the tree lies in a private folder: it reads a copy in the machine instead,
  // for this row only.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string given = tsan ? tsan : "";
  struct Restored {
    const std::string& options;
    ~Restored() {
      if (!options.empty())
        ::setenv("TSAN_OPTIONS", options.c_str(), 1);
    }
  } restored{given};
  if (tsan) {
    std::string options = given;
    const std::string key = "suppressions=";
    if (auto at = options.find(key); at != std::string::npos) {
      at += key.size();
      const auto end = std::min(options.find_first_of(": ", at), options.size());
      const auto copy = machine.root() / "tsan.supp";
      fs::copy_file(options.substr(at, end - at), copy);
      options.replace(at, end - at, copy.string());
      ::setenv("TSAN_OPTIONS", options.c_str(), 1);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(machine.root()))
    ::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  ::lchown(machine.root().c_str(), nobody->pw_uid, nobody->pw_gid);
  const auto program = reachable_program(machine.root());
  auto daemon = daemon_on(machine, {},
                          {"setpriv", fmt::format("--reuid={}", nobody->pw_uid),
                           fmt::format("--regid={}", nobody->pw_gid), "--clear-groups"},
                          "daemon", program);
  auto line = daemon->line();
  ASSERT_TRUE(line.has_value()) << daemon->err();
  // The runtime folder is the other user's, so this process would not name the same one.
  fs::path socket = line->substr(line->rfind(" on ") + 4);
  EXPECT_EQ(asked(socket, hook_line("before-tool")), "");
  const std::string refused =
      "a local caller was refused: a caller of uid 0 is served by another user, so Corvane does "
      "not talk to it";
  EXPECT_TRUE(eventually([&] { return machine.log().find(refused) != std::string::npos; }))
      << machine.log();
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->exited(), 0);
}

} // namespace
} // namespace corvane::e2e

namespace corvane::e2e {
namespace {

// A loopback port free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

using corvane::testing::tcp_to;

class Health : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = free_port();
    daemon_ = daemon_on(machine_, {"--health", std::to_string(port_)});
    ASSERT_TRUE(daemon_->line().has_value()) << daemon_->err();
    // The endpoint is bound just after the start-up line; the probe's place is given back once
    // the daemon sees it closed.
    ASSERT_TRUE(eventually([&] {
      int fd = tcp_to(port_);
      ::close(fd);
      return fd >= 0;
    }));
    std::this_thread::sleep_for(200ms);
  }

  // curl's output for the request, with "-w" giving the status after the body.
  std::string curl(const std::vector<std::string>& options, const std::string& path) {
    std::vector<std::string> words = {"curl", "-s", "--max-time", "5", "-w", "%{http_code}"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
    Program run(words, machine_.environment(), machine_.root() / "curl.err");
    EXPECT_EQ(run.exited(), 0) << run.err();
    return run.rest();
  }

  Machine machine_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> daemon_;
};

TEST_F(Health, AnswersItsRoutesOverHttp) {
  struct Case {
    std::vector<std::string> options;
    std::string path, got;
  };
  const Case cases[] = {
      {{}, "/healthz", "ok\n200"},
      {{}, "/readyz", "not linked to the cloud\n503"},
      {{"-X", "POST"}, "/healthz", "only GET is answered\n405"},
      {{}, "/healthz/", "not found\n404"},
      {{"-I"}, "/metrics", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = curl(c.options, c.path);
    if (c.options == std::vector<std::string>{"-I"}) {
      EXPECT_NE(got.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
                std::string::npos)
          << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n200")) << "HEAD carries no body: " << got;
    } else {
      EXPECT_EQ(got, c.got);
    }
  }

  // The metrics as a Prometheus scraper reads them.
  auto script = machine_.root() / "parse.py";
  std::ofstream(script) << R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        print(family.type, sample.name, sorted(sample.labels.items()), sample.value)
)";
  auto metrics = curl({"-o", (machine_.root() / "metrics.txt").string()}, "/metrics");
  EXPECT_EQ(metrics, "200");
  Program parsed({"/usr/bin/python3", script.string()}, machine_.environment(),
                 machine_.root() / "parse.err", machine_.root() / "metrics.txt");
  ASSERT_EQ(parsed.exited(), 0) << parsed.err();
  EXPECT_EQ(parsed.rest(), "gauge corvane_up [] 1.0\n"
                           "gauge corvane_build_info [('version', '1.5767.0')] 1.0\n"
                           "gauge corvane_link_connected [] 0.0\n"
                           "gauge corvane_sessions_running [] 0.0\n");
}

TEST_F(Health, ServesSixteenConnectionsAndCutsEachAfterTenSeconds) {
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(tcp_to(port_));
    ASSERT_GE(idle.back(), 0);
  }
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  int seventeenth = tcp_to(port_);
  ASSERT_GE(seventeenth, 0);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(seventeenth, get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_EQ(received(seventeenth, 5s), "") << "closed unanswered";
  ::close(seventeenth);
  for (int fd : idle) {
    EXPECT_EQ(received(fd, 15s), "");
    ::close(fd);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
  EXPECT_EQ(curl({}, "/healthz"), "ok\n200");
}

TEST(HealthPortTaken, TheDaemonGoesOnWithoutTheEndpoint) {
  Machine machine;
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::listen(taken, 1);
  socklen_t size = sizeof at;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size);
  const auto port = ntohs(at.sin_port);
  auto daemon = daemon_on(machine, {"--health", std::to_string(port)});
  ASSERT_TRUE(daemon->line().has_value());
  EXPECT_TRUE(eventually([&] {
    return machine.log().find(fmt::format("the health endpoints are not served on 127.0.0.1:{}: ",
                                          port)) != std::string::npos;
  }));
  // The owner asked for the port on the command line, so it is told there too.
  EXPECT_TRUE(eventually([&] {
    return daemon->err().find(fmt::format(
               "corvane daemon: the health endpoints are not served on 127.0.0.1:{}: ", port)) !=
           std::string::npos;
  })) << daemon->err();
  EXPECT_NE(asked(machine.socket(), hook_line("before-tool"))->find(tool_denied),
            std::string::npos);
  ::close(taken);
}

// A link at runner.log is never followed, so nothing is logged: the daemon says so where the
// owner looks, on standard error at its start and on /readyz while it lasts.
TEST(HealthUnlogged, ALinkAtTheLogIsToldOnStandardErrorAndOnReadiness) {
  Machine machine;
  const auto log = machine.home().path() / "runner.log";
  std::ofstream(machine.root() / "elsewhere.log") << "";
  fs::create_symlink(machine.root() / "elsewhere.log", log);
  const auto port = free_port();
  auto daemon = daemon_on(machine, {"--health", std::to_string(port)});
  ASSERT_TRUE(daemon->line().has_value()) << daemon->err();
  const std::string trouble =
      fmt::format("{} is a link, and the runner log follows none", log.string());
  EXPECT_NE(daemon->err().find(fmt::format("corvane daemon: the runner log cannot be written ({}), "
                                           "so this daemon runs unrecorded until it can\n",
                                           trouble)),
            std::string::npos)
      << daemon->err();
  auto readiness = [&] {
    Program run({"curl", "-s", "--max-time", "5", "-w", "%{http_code}",
                 fmt::format("http://127.0.0.1:{}/readyz", port)},
                machine.environment(), machine.root() / "curl.err");
    EXPECT_EQ(run.exited(), 0) << run.err();
    return run.rest();
  };
  ASSERT_TRUE(eventually([&] {
    int fd = tcp_to(port);
    ::close(fd);
    return fd >= 0;
  }));
  EXPECT_EQ(
      readiness(),
      fmt::format("not linked to the cloud\nthe runner log cannot be written: {}\n503", trouble));
  EXPECT_EQ(slurp(machine.root() / "elsewhere.log"), ""); // never followed
  // Once the link is gone the log takes lines again, and readiness says only the link's state.
  fs::remove(log);
  EXPECT_EQ(readiness(), "not linked to the cloud\n503");
}

} // namespace
} // namespace corvane::e2e
