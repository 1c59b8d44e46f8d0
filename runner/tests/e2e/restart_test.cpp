// A daemon that dies mid-turn leaves its box running and its turn open in the cloud: the next
// start ends the box, says so, settles the turn's checkpoint and tells the cloud the turn ended,
// and the session's next run order is taken.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "engine_setup.hpp"
#include "fake_cloud.hpp"
#include "fake_mirror.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "run/turn.hpp"
#include "sandbox/quarantine.hpp"
#include "sealing.hpp"
#include "trust/store.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

constexpr const char* session = "agt_0123456789abcdefghjkmnpqrs";
constexpr std::string_view credential = "cmc_mch.RestartCredentialRestartCredential00000";

// Every mirrored act of every lane, one a line.
std::string every_act(fakes::FakeMirror& mirror) {
  std::string out;
  for (const auto& name : mirror.names())
    for (const auto& act : mirror.acts(name))
      out += act.dump() + "\n";
  return out;
}

// The uplink's frames holding a checkpoint act.
std::string checkpoints_of(fakes::FakeCloud& fake) {
  std::string out;
  for (const auto& request : fake.requests())
    if (request.target == "/machine/link" && request.body.find("checkpoint") != std::string::npos)
      out += request.body + "\n";
  return out;
}

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A process of a session of its own, as a box's leader is, that runs until it is ended.
struct Leader {
  pid_t pid = ::fork();
  Leader() {
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Past its exec, so the life read is the program's.
    (void)eventually([&] { return slurp(fmt::format("/proc/{}/comm", pid)) == "sleep\n"; });
  }
  ~Leader() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whether it still runs: once ended it is a zombie only its parent reaps.
  [[nodiscard]] bool runs() const {
    auto life = process::Life::of(static_cast<std::uint32_t>(pid));
    return life && life->lives();
  }
};

class Restart : public ::testing::Test {
protected:
  Restart() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
    fs::create_directories(project_);
    // The project is a root the user registered.
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(testing::sealed_record(
        machine_.home().path(), trust::grants::Grant(trust::grants::Grant::Root{project_}), 1));
    std::ofstream(machine_.home().path() / "grants.json") << *grants.text();
  }

  // The turn a dead runner left: its checkpoint taken, a file written since, and its box's
  // record naming `leader`.
  void left_by_a_dead_runner(const process::Life& leader) {
    auto store = run::checkpoint::Store::of(machine_.home(), session);
    ASSERT_TRUE(store) << store.error().message();
    run::checkpoint::Turn turn{std::nullopt, project_, "the cut turn", std::nullopt,
                               engine::Engine::ClaudeCode};
    auto taken = store->take(turn, run::checkpoint::Fence{});
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_EQ(taken->turn, 1U);
    std::ofstream(project_ / "written-by-the-cut-turn.txt") << "half\n";
    auto dead = *process::Life::of(static_cast<std::uint32_t>(::getpid()));
    dead.began += 1;
    sandbox::quarantine::Record record{
        dead, leader, {leader},
        true, {},     sandbox::Work::run(session, engine::Engine::ClaudeCode, 1, false)};
    fs::create_directories(machine_.home().path() / "boxes");
    ASSERT_TRUE(sandbox::quarantine::Ledger::written(box_, record));
  }

  std::unique_ptr<Program> started() {
    auto daemon = daemon_on(machine_);
    EXPECT_TRUE(daemon->line()) << daemon->err() << machine_.log();
    return daemon;
  }
  bool logged(std::string_view line, std::chrono::milliseconds wait = 10s) {
    return eventually([&] { return machine_.log().find(line) != std::string::npos; }, wait);
  }
  std::string acts() { return every_act(mirror_); }
  std::string checkpoints() { return checkpoints_of(fake_); }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fakes::FakeMirror mirror_{fake_};
  fs::path project_ = machine_.root() / "user/project";
  fs::path box_ = machine_.home().path() / "boxes/0123456789abcdef0123456789abcdef.held";
};

TEST_F(Restart, TheNextStartEndsTheBoxAndTellsTheCutTurnsEndAndCheckpoint) {
  Leader leader;
  ASSERT_TRUE(leader.runs());
  ASSERT_NO_FATAL_FAILURE(
      left_by_a_dead_runner(*process::Life::of(static_cast<std::uint32_t>(leader.pid))));
  auto daemon = started();
  EXPECT_TRUE(logged("ended box 0123456789abcdef0123456789abcdef of an earlier runner: the "
                     "claude-code turn 1 of " +
                     std::string(session)))
      << machine_.log();
  EXPECT_FALSE(leader.runs());
  EXPECT_FALSE(fs::exists(box_));
  EXPECT_TRUE(eventually([&] { return acts().find(run::restarted) != std::string::npos; }, 15s))
      << acts() << machine_.log();
  EXPECT_TRUE(eventually(
      [&] { return checkpoints().find("written-by-the-cut-turn.txt") != std::string::npos; }, 15s))
      << checkpoints() << machine_.log();
  // One failed status, in the note's company; nothing ends the turn twice.
  const std::string told = acts();
  EXPECT_EQ(count(told, R"("status":"failed")"), 1U) << told;
  EXPECT_EQ(count(checkpoints(), R"("turn":1)"), 1U) << checkpoints();
  EXPECT_THAT(machine_.log(),
              ::testing::HasSubstr(fmt::format("run {} failed: {}", session, run::restarted)));

  // The turn lock is free again: the session's next order gets as far as this machine's box.
  std::size_t sent = 0;
  const json::Value order = {{"type", "run"},
                             {"sessionId", session},
                             {"engineId", "claude-code"},
                             {"folder", project_.string()},
                             {"prompt", "the next turn"},
                             {"mode", "start"},
                             {"permissionMode", "ask"},
                             {"tools", json::Value::array()}};
  for (const auto& s : fake_.subscriptions())
    if (s.channel.starts_with("/machines/"))
      sent += fake_.push(s.channel, json::compact(order));
  ASSERT_EQ(sent, 1U);
  EXPECT_TRUE(logged(fmt::format("run {} timing: ", session), 15s)) << machine_.log();
  EXPECT_TRUE(eventually([&] {
    return acts().find(R"("text":"the next turn")") != std::string::npos;
  })) << acts();

  // A second start finds nothing left to end or tell.
  daemon->signal(SIGINT);
  ASSERT_TRUE(daemon->exited(20s));
  auto again = started();
  ASSERT_TRUE(eventually([&] { return count(machine_.log(), "daemon up as") == 2; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(machine_.log(), "ended box "), 1U) << machine_.log();
  EXPECT_EQ(count(acts(), run::restarted), count(told, run::restarted)) << acts();
}

// The road of a real driven turn, laid out as the road tests lay it: the built daemon as an
// unprivileged user boxes Claude Code as its installer lays it in the user's home, which
// reaches the fake model API by its vendor's name through the runtime's proxy, inside network
// and mount namespaces of the test's own. What the boxes run is copied below the test's
// folders, so the rows run wherever the checkout lies.
constexpr uid_t user_id = 65534;
constexpr gid_t group_id = 65534;
const fs::path e2e_folder = CORVANE_TEST_DATA;
const fs::path claude_program =
    e2e_folder / "engines/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
const fs::path third_party = e2e_folder / "../../../third_party/node_modules";
const fs::path runtime_entry = "@anthropic-ai/sandbox-runtime/dist/cli.js";
constexpr const char* inside = "CORVANE_E2E_ROAD";

// What this machine lacks to lay out the road; none when it has it all.
std::optional<std::string> wanting() {
  for (const char* tool : {"unshare", "nsenter", "ip", "setpriv", "mount"})
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0)
      return fmt::format("`{}` is not installed", tool);
  if (!fs::exists(claude_program) || !fs::exists(third_party / runtime_entry))
    return "the engines or the runtime are not installed";
  return std::nullopt;
}

void own_all(const fs::path& top) {
  (void)::lchown(top.c_str(), user_id, group_id);
  for (const auto& entry : fs::recursive_directory_iterator(top))
    (void)::lchown(entry.path().c_str(), user_id, group_id);
}

// How many kills a run makes: 20, or CORVANE_RESTART_KILLS by hand.
int kills() {
  const char* asked = std::getenv("CORVANE_RESTART_KILLS");
  return asked ? std::max(1, std::atoi(asked)) : 20;
}

class Killed : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv(inside))
      return;
    if (::geteuid() != 0)
      GTEST_SKIP() << "the road needs root: it makes network namespaces and drops to an "
                      "unprivileged user";
    if (auto reason = wanting())
      CORVANE_WANTING() << reason->c_str();
    outside_ = true;
  }
  ~Killed() override {
    if (daemon_) {
      daemon_->signal(SIGKILL);
      (void)daemon_->exited(5s);
    }
    fake_.stop();
  }
  // True inside the road; outside, runs this test there and checks how it ended.
  bool inside_road() {
    if (!outside_)
      return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    testing::Scratch hosts("/var/tmp");
    const std::string self = fs::read_symlink("/proc/self/exe");
    const int status = std::system(
        fmt::format("{}=1 CORVANE_RESTART_KILLS={} unshare -nm sh {} {} {} --gtest_filter={}.{}",
                    inside, kills(), (e2e_folder / "road_net.sh").string(), hosts.path().string(),
                    self, test->test_suite_name(), test->name())
            .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run inside the road's namespaces failed";
    return false;
  }

  void lay_out(const std::string& port) {
    ::chmod(scratch_.path().c_str(), 0755);
    for (const auto& folder : {user_ / ".claude", run_, proj_})
      fs::create_directories(folder);
    ::chmod(run_.c_str(), 0700);
    // The program as the user unpacked it, Claude Code as its installer lays it down, and the
    // runtime as root installs it for every user.
    copied(CORVANE_BIN, program_);
    const auto version = user_ / ".local/share/claude/versions/2.1.358";
    copied(claude_program, version);
    fs::create_directories(bin_);
    fs::create_symlink(version, bin_ / "claude");
    copied(third_party, system_ / "node_modules");
    std::ofstream(user_ / ".claude/settings.json")
        << json::compact(claude_settings(fmt::format("http://api.anthropic.com:{}", port)));
    auto home = home::Home::resolve(home_).value();
    ASSERT_TRUE(home.ensure());
    home::Credential credential{Machine::machine_id, std::string(credential_text), fake_.url()};
    ASSERT_TRUE(home.keep_in(false, credential, home::CredentialStore::File));
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(
        testing::sealed_record(home_, trust::grants::Grant(trust::grants::Grant::Root{proj_}), 1));
    std::ofstream(home_ / "grants.json") << *grants.text();
    own_all(scratch_.path());
    ::chmod(runtime_folder_.path().c_str(), 0755);
    own_all(run_);
    ::chmod(system_.path().c_str(), 0755);
  }

  // A fake Anthropic API in the peer namespace: it holds the answer to every turn but the one
  // asked to finish.
  void model() {
    const fs::path logs = scratch_ / "model";
    fs::create_directories(logs);
    const json::Value script = json::Value::array(
        {{{"for", "finish"}, {"text", "finished"}}, {{"for", "hold"}, {"hold", 600}}});
    std::ofstream(logs / "script.json") << json::compact(script);
    const char* peer = std::getenv("ROAD_PEER_NET");
    ASSERT_NE(peer, nullptr);
    model_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/nsenter", std::string("--net=") + peer,
                                 "/usr/bin/python3",
                                 (e2e_folder / "../fakes/fake_anthropic.py").string(),
                                 "198.51.100.7:0", logs.string(), (logs / "script.json").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, logs / "model.err");
    auto listening = model_->line();
    ASSERT_TRUE(listening && listening->starts_with("listening ")) << model_->err();
    port_ = listening->substr(listening->rfind(':') + 1);
  }

  void start_daemon() {
    const std::size_t linked = count(log(), "link subscribed");
    std::vector<std::string> env = {"HOME=" + user_.string(), "XDG_RUNTIME_DIR=" + run_.string(),
                                    "PATH=" + bin_.string() + ":/usr/bin:/bin"};
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{program_.string(), "daemon", "--home", home_.string(), "--sandbox",
                                 (system_ / "node_modules" / runtime_entry).string()},
        env, scratch_ / "daemon.err", std::nullopt,
        std::vector<std::string>{"/usr/bin/setpriv", fmt::format("--reuid={}", user_id),
                                 fmt::format("--regid={}", group_id), "--clear-groups",
                                 "/usr/bin/setsid"});
    ASSERT_TRUE(daemon_->line(20s).has_value()) << daemon_->err() << log();
    ASSERT_TRUE(eventually([&] { return count(log(), "link subscribed") > linked; }, 15s)) << log();
  }

  void order(const std::string& prompt) {
    const json::Value asked = {{"type", "run"},
                               {"sessionId", session},
                               {"engineId", "claude-code"},
                               {"folder", proj_.string()},
                               {"prompt", prompt},
                               {"mode", "start"},
                               {"permissionMode", "ask"},
                               {"tools", json::Value::array()}};
    std::size_t sent = 0;
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        sent += fake_.push(s.channel, json::compact(asked));
    ASSERT_EQ(sent, 1U);
  }

  [[nodiscard]] std::string log() const { return slurp(home_ / "runner.log"); }
  std::string acts() { return every_act(mirror_); }
  std::string checkpoints() { return checkpoints_of(fake_); }
  // This machine's processes but `spared`, zombies aside: the unprivileged user's whose words or
  // environment name its folders (other tests may run as that user at the same time).
  std::vector<std::string> users_processes(pid_t spared) const {
    std::vector<std::string> out;
    const std::string owned = fmt::format("\nUid:\t{}\t", user_id);
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos ||
          name == std::to_string(spared))
        continue;
      const std::string status = slurp(entry.path() / "status");
      if (status.find(owned) == std::string::npos ||
          status.find("\nState:\tZ") != std::string::npos)
        continue;
      std::string line = slurp(entry.path() / "cmdline");
      const std::string environ = slurp(entry.path() / "environ");
      const bool ours =
          std::ranges::any_of(std::array{scratch_.path().string(), runtime_folder_.path().string()},
                              [&](const std::string& folder) {
                                return line.find(folder) != std::string::npos ||
                                       environ.find(folder) != std::string::npos;
                              });
      if (!ours)
        continue;
      std::ranges::replace(line, '\0', ' ');
      out.push_back(name + " " + line);
    }
    return out;
  }
  // The ids of the box records in the ledger.
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    if (fs::exists(home_ / "boxes"))
      for (const auto& entry : fs::directory_iterator(home_ / "boxes"))
        if (entry.path().extension() == ".held")
          out.push_back(entry.path().stem().string());
    return out;
  }

  static constexpr std::string_view credential_text =
      "cmc_mch.KilledCredentialKilledCredential000000";
  testing::Scratch scratch_{"/var/tmp"};
  testing::Scratch runtime_folder_{"/var/tmp"};
  fs::path user_ = scratch_ / "user";
  fs::path run_ = runtime_folder_ / "u";
  fs::path home_ = scratch_ / "home";
  fs::path proj_ = scratch_ / "user/proj";
  fs::path bin_ = user_ / ".local/bin";
  fs::path program_ = user_ / "Downloads/corvane/corvane";
  // Root's, as a system folder is.
  testing::Scratch system_{"/var/tmp"};
  bool outside_ = false;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fakes::FakeMirror mirror_{fake_};
  std::unique_ptr<Program> model_;
  std::string port_;
  std::unique_ptr<Program> daemon_;
};

// Each round kills the daemon at a seeded moment of its box's life, starts it again and looks at
// what is left; the last order of the session runs to its end.
TEST_F(Killed, ADaemonKilledMidTurnLeavesNothingRunningAndTheTurnToldOnce) {
  if (!inside_road())
    return;
  ASSERT_NO_FATAL_FAILURE(model());
  ASSERT_NO_FATAL_FAILURE(lay_out(port_));
  fakes::script_linked(fake_);
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  std::mt19937 seeded(45);
  std::uniform_int_distribution<int> moment(0, 4000);
  const std::string spawned = fmt::format("run {}: claude pid ", session);
  for (int round = 1; round <= kills(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto after = std::chrono::milliseconds(moment(seeded));
    ASSERT_NO_FATAL_FAILURE(order(fmt::format("hold round {}", round)));
    ASSERT_TRUE(eventually([&] { return count(log(), spawned) == std::size_t(round); }, 60s))
        << log();
    std::this_thread::sleep_for(after);
    // What the check after the start looks for is there to be found.
    EXPECT_FALSE(users_processes(daemon_->pid()).empty());
    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->exited(5s));
    const auto left = boxes();
    EXPECT_FALSE(left.empty()) << "killed " << after.count() << " ms into the box";
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(eventually([&] { return users_processes(daemon_->pid()).empty(); }, 15s))
        << ::testing::PrintToString(users_processes(daemon_->pid()));
    for (const auto& id : left)
      EXPECT_THAT(log(), ::testing::HasSubstr(fmt::format(
                             "ended box {} of an earlier runner: the claude-code turn {} of {}", id,
                             round, session)));
    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(
        eventually([&] { return count(acts(), run::restarted) == 2U * std::size_t(round); }, 15s))
        << acts();
    EXPECT_TRUE(eventually(
        [&] { return count(checkpoints(), fmt::format(R"("turn":{})", round)) == 1U; }, 15s))
        << checkpoints();
    EXPECT_EQ(count(acts(), R"("status":"done")"), 0U);
    EXPECT_EQ(count(acts(), R"("status":"stopped")"), 0U);
    if (HasFailure())
      FAIL() << "killed " << after.count() << " ms into the box\n" << log();
  }
  ASSERT_NO_FATAL_FAILURE(order("finish now"));
  EXPECT_TRUE(
      eventually([&] { return acts().find(R"("status":"done")") != std::string::npos; }, 90s))
      << acts() << log();
  // One failed status for each cut turn, and none else.
  EXPECT_EQ(count(acts(), R"("kind":"status","source":"stream","status":"failed")"),
            std::size_t(kills()))
      << acts();
}

} // namespace
} // namespace corvane::e2e
