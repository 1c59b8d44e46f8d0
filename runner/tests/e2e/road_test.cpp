// The whole road of a driven turn, offline: the built program boxes the engines from npm, which
// reach fake model APIs through the sandbox runtime's proxy by their vendors' host names, and a
// real `corvane daemon` linked to the fake cloud runs the turns a run order asks for.
//
// The test runs itself again as root inside network and mount namespaces of its own, laid out by
// road_net.sh: a peer namespace at 198.51.100.7 over a veth pair, where the fake model APIs
// listen, and an /etc/hosts naming that peer api.anthropic.com and api.openai.com (the proxy
// refuses names that resolve to loopback or to the machine's own addresses). Everything the
// boxes see lies outside the temporary folder, which every box hides, and belongs to an
// unprivileged user: the program and the daemon run as that user, because Claude Code's own
// sandbox refuses to start as root inside the runtime's box.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "engine_setup.hpp"
#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "fake_inbox.hpp"
#include "fake_mirror.hpp"
#include "guard/laws/ruling.hpp"
#include "scratch.hpp"
#include "sealing.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

// The unprivileged user everything of the machine runs as: "nobody".
constexpr uid_t user_id = 65534;
constexpr gid_t group_id = 65534;
const fs::path e2e_folder = CORVANE_TEST_DATA;
const fs::path engines_folder = e2e_folder / "engines/node_modules";
const fs::path fakes_folder = e2e_folder / "../fakes";
const fs::path runtime = e2e_folder / "../../../third_party/node_modules/@anthropic-ai/"
                                      "sandbox-runtime/dist/cli.js";
const fs::path claude_program = engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";
const fs::path codex_program = engines_folder / "@openai/codex/bin/codex.js";
constexpr const char* peer_address = "198.51.100.7";
constexpr const char* inside = "CORVANE_E2E_ROAD";
const std::string secret = "sk-the-secret-in-auth-json";

// Why this machine cannot lay out the road; none when it can.
std::optional<std::string> unfit() {
  if (::geteuid() != 0)
    return "the road needs root: it makes network namespaces and drops to an unprivileged user";
  for (const char* tool : {"unshare", "nsenter", "ip", "setpriv", "mount"})
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0)
      return fmt::format("`{}` is not installed", tool);
  if (std::system("unshare -nm true 2>/dev/null") != 0)
    return "this machine makes no network or mount namespace";
  if (std::system("unshare -n ip link add road0 type veth peer name road1 2>/dev/null") != 0)
    return "this machine makes no veth pair";
  for (const auto& needed : {claude_program, codex_program})
    if (!fs::exists(needed))
      return "the engines are not installed: run runner/tests/e2e/setup";
  if (!fs::exists(runtime))
    return "the pinned sandbox runtime is not installed";
  // The daemon and the engines run as the unprivileged user, who must reach them.
  for (const std::string& program : {std::string(CORVANE_BIN), claude_program.string(),
                                     codex_program.string(), runtime.string()})
    if (std::system(fmt::format("setpriv --reuid={0} --regid={0} --clear-groups test -r '{1}' "
                                "2>/dev/null",
                                user_id, program)
                        .c_str()) != 0)
      return fmt::format("the unprivileged user cannot reach {}: a folder above it is closed to "
                         "other users",
                         program);
  return std::nullopt;
}

// Runs the current test again inside the road's namespaces: its exit status.
int road_run() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testing::Scratch hosts("/var/tmp");
  const std::string self = fs::read_symlink("/proc/self/exe");
  return std::system(fmt::format("{}=1 unshare -nm sh {} {} {} --gtest_filter={}.{}", inside,
                                 (e2e_folder / "road_net.sh").string(), hosts.path().string(),
                                 self, test->test_suite_name(), test->name())
                         .c_str());
}

void own_all(const fs::path& top) {
  if (::lchown(top.c_str(), user_id, group_id) != 0)
    throw std::runtime_error("cannot hand " + top.string() + " over");
  for (const auto& entry : fs::recursive_directory_iterator(top))
    if (::lchown(entry.path().c_str(), user_id, group_id) != 0)
      throw std::runtime_error("cannot hand " + entry.path().string() + " over");
}

// A fake model API in the peer namespace, walking `script`; its log folder is `logs`.
class Model {
public:
  Model(const std::string& fake, const json::Value& script, const fs::path& logs) : logs_(logs) {
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    const char* peer = std::getenv("ROAD_PEER_NET");
    if (!peer)
      throw std::runtime_error("no peer namespace");
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/nsenter", std::string("--net=") + peer,
                                 "/usr/bin/python3", (fakes_folder / fake).string(),
                                 std::string(peer_address) + ":0", logs.string(),
                                 (logs / "script.json").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, logs / "model.err");
    auto listening = program_->line();
    if (!listening || !listening->starts_with("listening "))
      throw std::runtime_error("the fake model did not start: " + program_->err());
    port_ = listening->substr(listening->rfind(':') + 1);
  }
  [[nodiscard]] const std::string& port() const { return port_; }
  [[nodiscard]] std::string requests() const { return slurp(logs_ / "requests.jsonl"); }
  [[nodiscard]] std::string held() const { return slurp(logs_ / "held.jsonl"); }

private:
  fs::path logs_;
  std::unique_ptr<Program> program_;
  std::string port_;
};

// The machine: a user's home with both engines set up for the fakes, a runner home, a project
// folder and a runtime folder, all the unprivileged user's.
class Road : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv(inside))
      return;
    if (auto reason = unfit())
      GTEST_SKIP() << reason->c_str();
    outside_ = true;
  }

  // True inside the road; outside, runs the test there and checks how it ended.
  bool inside_road() {
    if (!outside_)
      return true;
    const int status = road_run();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the road's namespaces failed";
    return false;
  }

  // Lays out the machine, its engines' settings naming the fakes at their ports.
  void lay_out(const std::string& anthropic_port, const std::string& openai_port) {
    ::chmod(scratch_.path().c_str(), 0755);
    for (const auto& folder : {user_, user_ / ".claude", user_ / ".codex", run_, proj_, bin_})
      fs::create_directories(folder);
    ::chmod(run_.c_str(), 0700);
    fs::create_symlink(fs::canonical(claude_program), bin_ / "claude");
    fs::create_symlink(fs::canonical(codex_program), bin_ / "codex");
    std::ofstream(user_ / ".codex/auth.json") << secret << "\n";
    json::Value settings = {
        {"env",
         {{"ANTHROPIC_API_KEY", "sk-ant-dummy"},
          {"ANTHROPIC_BASE_URL", fmt::format("http://api.anthropic.com:{}", anthropic_port)},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"CLAUDE_CODE_MAX_RETRIES", "0"}}}};
    std::ofstream(user_ / ".claude/settings.json") << json::compact(settings);
    std::ofstream(user_ / ".codex/config.toml")
        << codex_config(fmt::format("api.openai.com:{}", openai_port), false);
    ASSERT_NO_FATAL_FAILURE(prepare());
    own_all(scratch_.path());
    ::chmod(runtime_folder_.path().c_str(), 0755);
    own_all(run_);
  }
  // What a fixture lays out as root before the machine is handed to its user.
  virtual void prepare() {}

  // The unprivileged user's environment.
  [[nodiscard]] std::vector<std::string> environment() const {
    std::vector<std::string> out = {"HOME=" + user_.string(), "XDG_RUNTIME_DIR=" + run_.string(),
                                    "PATH=" + bin_.string() + ":/usr/bin:/bin"};
    // ThreadSanitizer's options the tests run with, so its suppressions hold in the daemon too.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
      out.push_back(std::string("TSAN_OPTIONS=") + tsan);
    return out;
  }
  static std::vector<std::string> as_user() {
    return {"/usr/bin/setpriv", fmt::format("--reuid={}", user_id),
            fmt::format("--regid={}", group_id), "--clear-groups"};
  }

  // `corvane box` running `words` in the project folder, reaching `host`; its exit status.
  // Its standard output goes to `<name>.out` in the scratch folder, its error to `<name>.err`.
  std::optional<int> boxed(const std::vector<std::string>& words, const std::string& host,
                           const std::vector<std::string>& options, const std::string& name,
                           const std::vector<std::string>& env) {
    std::vector<std::string> all = {CORVANE_BIN, "--home",       home_.string(),
                                    "box",       "--sandbox",    fs::canonical(runtime).string(),
                                    "--folder",  proj_.string(), "--reach",
                                    host};
    all.insert(all.end(), options.begin(), options.end());
    all.emplace_back("--");
    all.insert(all.end(), words.begin(), words.end());
    std::vector<std::string> prefix = as_user();
    prefix.insert(prefix.end(), {"/bin/sh", "-c",
                                 fmt::format("cd \"$0\" && exec \"$@\" > {}",
                                             (scratch_ / (name + ".out")).string()),
                                 proj_.string()});
    Program box(all, env, scratch_ / (name + ".err"), std::nullopt, prefix);
    return box.exited(60s);
  }

  // The unprivileged user's processes but `spared`, zombies aside: what a box left running.
  [[nodiscard]] static std::vector<std::string> users_processes(pid_t spared = -1) {
    std::vector<std::string> out;
    const std::string owned = fmt::format("\nUid:\t{}\t", user_id);
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos ||
          name == std::to_string(spared))
        continue;
      const std::string status = slurp(entry.path() / "status");
      if (status.find(owned) != std::string::npos &&
          status.find("\nState:\tZ") == std::string::npos) {
        std::string line = slurp(entry.path() / "cmdline");
        std::ranges::replace(line, '\0', ' ');
        out.push_back(name + " " + line);
      }
    }
    return out;
  }

  testing::Scratch scratch_{"/var/tmp"};
  fs::path user_ = scratch_ / "user";
  // A short path of its own: the runtime's bridge sockets lie deep below it, and a box that may
  // reach sockets hides its parent, as it hides /run/user.
  testing::Scratch runtime_folder_{"/var/tmp"};
  fs::path run_ = runtime_folder_ / "u";
  fs::path home_ = scratch_ / "home";
  fs::path proj_ = scratch_ / "user/proj";
  fs::path bin_ = scratch_ / "bin";
  fs::path logs_ = scratch_ / "logs";
  bool outside_ = false;
};

json::Value bash(const std::string& command) {
  return {{"tool", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}};
}

TEST_F(Road, ABoxedClaudeCodeReachesItsVendorThroughTheProxy) {
  if (!inside_road())
    return;
  Model anthropic("fake_anthropic.py",
                  json::Value::array({bash("echo boxed > made.txt"), {{"text", "fine"}}}),
                  logs_ / "anthropic");
  ASSERT_NO_FATAL_FAILURE(lay_out(anthropic.port(), "9"));
  // Claude Code writes its own home, which a box may not write as ~/.claude.
  const auto own_home = scratch_ / "claude-home";
  fs::create_directories(own_home);
  fs::copy(user_ / ".claude/settings.json", own_home / "settings.json");
  own_all(own_home);
  auto env = environment();
  env.push_back("OWN_HOME=" + own_home.string());
  auto status =
      boxed({"claude", "-p", "go", "--output-format", "stream-json", "--verbose", "--allowedTools",
             "Bash"},
            "api.anthropic.com",
            {"--write", own_home.string(), "--env", "CLAUDE_CONFIG_DIR=OWN_HOME"}, "claude", env);
  ASSERT_TRUE(status.has_value()) << "the boxed turn did not end in time";
  const std::string stream = slurp(scratch_ / "claude.out");
  EXPECT_EQ(*status, 0) << slurp(scratch_ / "claude.err") << stream;
  EXPECT_THAT(stream, ::testing::HasSubstr(R"("subtype":"success")"));
  EXPECT_THAT(stream, ::testing::HasSubstr(R"("result":"fine")"));
  EXPECT_EQ(slurp(proj_ / "made.txt"), "boxed\n");
  EXPECT_THAT(anthropic.requests(), ::testing::HasSubstr("/v1/messages"));
  EXPECT_THAT(users_processes(), ::testing::IsEmpty());
}

TEST_F(Road, ABoxedCodexReachesItsVendorThroughTheProxy) {
  if (!inside_road())
    return;
  Model openai("fake_openai.py",
               json::Value::array(
                   {{{"call", "exec_command"}, {"arguments", {{"cmd", "echo boxed > made.txt"}}}},
                    {{"text", "fine"}}}),
               logs_ / "openai");
  ASSERT_NO_FATAL_FAILURE(lay_out("9", openai.port()));
  const auto own_home = scratch_ / "codex-home";
  fs::create_directories(own_home / "tmp");
  fs::copy(user_ / ".codex/config.toml", own_home / "config.toml");
  own_all(own_home);
  auto status = boxed({"sh", "-c",
                       "CODEX_HOME=\"$0\" TMPDIR=\"$0/tmp\" exec codex exec --json "
                       "--skip-git-repo-check -s danger-full-access go",
                       own_home.string()},
                      "api.openai.com", {"--write", own_home.string()}, "codex", environment());
  ASSERT_TRUE(status.has_value()) << "the boxed turn did not end in time";
  const std::string stream = slurp(scratch_ / "codex.out");
  EXPECT_EQ(*status, 0) << slurp(scratch_ / "codex.err") << stream;
  EXPECT_THAT(stream, ::testing::HasSubstr(R"("type":"turn.completed")"));
  EXPECT_THAT(stream, ::testing::HasSubstr(R"("text":"fine")"));
  EXPECT_EQ(slurp(proj_ / "made.txt"), "boxed\n");
  EXPECT_THAT(openai.requests(), ::testing::HasSubstr("/v1/responses"));
  EXPECT_THAT(users_processes(), ::testing::IsEmpty());
}

constexpr const char* machine_id = "mch_0123456789abcdefghjkmnpqrs";
constexpr const char* claude_session = "agt_0123456789abcdefghjkmnpqrs";
constexpr const char* codex_session = "agt_1123456789abcdefghjkmnpqrs";

// The real daemon as the unprivileged user, on a home paired with the fake cloud and the
// project folder a root the user registered, with the fake session mirror.
class Driven : public Road {
protected:
  ~Driven() override {
    if (daemon_) {
      daemon_->signal(SIGINT);
      (void)daemon_->exited(20s);
    }
    // The Inbox's answers go out before the cloud stops.
    inbox_.reset();
    fake_.stop();
  }

  // The runner home, paired with the fake cloud, and the project a registered root.
  void prepare() override {
    auto home = home::Home::resolve(home_);
    ASSERT_TRUE(home) << home.error().message();
    auto made = home->ensure();
    ASSERT_TRUE(made) << made.error().message();
    home::Credential credential{machine_id, "cmc_mch.RoadCredentialRoadCredentialRoad00000",
                                fake_.url()};
    ASSERT_TRUE(home->keep_in(false, credential, home::CredentialStore::File));
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(
        testing::sealed_record(home_, trust::grants::Grant(trust::grants::Grant::Root{proj_}), 1));
    std::ofstream(home_ / "grants.json") << *grants.text();
  }

  void start_daemon() {
    fakes::script_linked(fake_);
    auto prefix = as_user();
    prefix.emplace_back("/usr/bin/setsid");
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{CORVANE_BIN, "daemon", "--home", home_.string(), "--sandbox",
                                 fs::canonical(runtime).string()},
        environment(), scratch_ / "daemon.err", std::nullopt, prefix);
    ASSERT_TRUE(daemon_->line(20s).has_value()) << daemon_->err();
    ASSERT_TRUE(logged("link subscribed")) << log();
    ASSERT_TRUE(logged("packaged: ")) << log();
    // Codex runs the packaged hooks once their owner trusted them.
    auto env = environment();
    env.push_back("CODEX_HOME=" + (user_ / ".codex").string());
    const auto hooks = codex_hooks(scratch_.path(), proj_, env, as_user());
    ASSERT_FALSE(hooks.empty()) << slurp(scratch_ / "list.out") << slurp(scratch_ / "list.err");
    std::ofstream(user_ / ".codex/config.toml", std::ios::app) << trusting(hooks);
  }


  // Pushes `order` on the machine's realtime channel.
  void order(const json::Value& order) {
    std::size_t sent = 0;
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        sent += fake_.push(s.channel, json::compact(order));
    EXPECT_EQ(sent, 1U);
  }
  static json::Value run_order(const std::string& session, const std::string& engine,
                               const std::string& prompt, const fs::path& folder) {
    return {{"type", "run"},           {"sessionId", session},
            {"engineId", engine},      {"folder", folder.string()},
            {"prompt", prompt},        {"mode", "start"},
            {"permissionMode", "ask"}, {"tools", json::Value::array()}};
  }

  [[nodiscard]] std::string log() const { return slurp(home_ / "runner.log"); }
  bool logged(std::string_view line, std::chrono::milliseconds wait = 15s) const {
    return eventually([&] { return log().find(line) != std::string::npos; }, wait);
  }
  // The mirrored acts as one text each: the session's lane is named by the engine's own
  // session id once it is known, and each test mirrors one session.
  std::vector<std::string> acts(const std::string&) {
    std::vector<std::string> out;
    for (const auto& name : mirror_.names())
      for (const auto& act : mirror_.acts(name))
        out.push_back(act.dump());
    return out;
  }
  std::string all_acts(const std::string& session) {
    std::string out;
    for (const auto& act : acts(session))
      out += act + "\n";
    return out;
  }
  // The method and path of every request the fake cloud got, one a line.
  std::string requested() {
    std::string out;
    for (const auto& request : fake_.requests())
      out += request.method + " " + request.target + "\n";
    return out;
  }
  bool mirrored(const std::string& session, std::string_view text,
                std::chrono::milliseconds wait = 15s) {
    return eventually([&] { return all_acts(session).find(text) != std::string::npos; }, wait);
  }

  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fakes::FakeMirror mirror_{fake_};
  fakes::FakeHarness harness_{fake_};
  // The person in the Inbox says yes to every call the run asks about.
  std::optional<fakes::FakeInbox> inbox_{std::in_place, fake_,
                                         [](const nlohmann::json&) { return true; }};
  std::unique_ptr<Program> daemon_;
};

TEST_F(Driven, AToolNamedLikeAnOptionGetsItsNoteAndFailsWithNothingStarted) {
  if (!inside_road())
    return;
  Model anthropic("fake_anthropic.py", json::Value::array(), logs_ / "anthropic");
  ASSERT_NO_FATAL_FAILURE(lay_out(anthropic.port(), "9"));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  auto asked = run_order(claude_session, "claude-code", "print the version", proj_);
  asked["tools"] = json::Value::array({{{"name", "--version"}, {"permission", "off"}}});
  order(asked);
  const std::string refusal = "the run names a tool Corvane will not pass to a CLI";
  ASSERT_TRUE(logged("run refused before it started: " + refusal)) << log();
  EXPECT_TRUE(mirrored(claude_session, refusal)) << all_acts(claude_session);
  EXPECT_TRUE(mirrored(claude_session, R"("failed")")) << all_acts(claude_session);
  std::cout << all_acts(claude_session);
  EXPECT_EQ(anthropic.requests(), "");
  EXPECT_THAT(users_processes(daemon_->pid()), ::testing::IsEmpty());
}

// How many laps a "run <id> timing: " line shows: its parts past the total.
std::size_t laps(const std::string& log, const std::string& session) {
  const std::string lead = fmt::format("run {} timing: ", session);
  const auto at = log.rfind(lead);
  if (at == std::string::npos)
    return 0;
  const auto end = log.find('\n', at);
  const std::string line = log.substr(at, end - at);
  std::size_t parts = 0;
  for (auto comma = line.find(", "); comma != std::string::npos; comma = line.find(", ", comma + 1))
    ++parts;
  return parts;
}

// A turn of each engine, driven through the daemon from the run order to its checkpoint, and
// continued by a resume order.
class Turns : public Driven, public ::testing::WithParamInterface<const char*> {
protected:
  [[nodiscard]] bool claude() const { return std::string_view(GetParam()) == "claude-code"; }
  [[nodiscard]] std::string session() const { return claude() ? claude_session : codex_session; }
  [[nodiscard]] std::string written() const {
    return claude() ? "written-by-claude.txt" : "written-by-codex.txt";
  }
  // Names the engine's credentials, writes a file and ends.
  [[nodiscard]] json::Value script() const {
    if (claude())
      return json::Value::array(
          {bash("cat ~/.codex/auth.json"),
           {{"tool", "Write"},
            {"input",
             {{"file_path", (proj_ / written()).string()}, {"content", "from the turn\n"}}}},
           {{"text", "all done"}}});
    auto call = [](const std::string& command) {
      return json::Value{{"call", "exec_command"}, {"arguments", {{"cmd", command}}}};
    };
    return json::Value::array({call("cat ~/.codex/auth.json"),
                               call(fmt::format("echo from the turn > {}", written())),
                               {{"text", "all done"}}});
  }
  // The run's own word that its hooks did not reach the daemon from inside its box, if it said so.
  std::optional<std::string> unheard() {
    const std::string text = log();
    const std::string line = fmt::format("run {}: stopped, its hooks were not heard", session());
    const auto at = text.find(line);
    if (at == std::string::npos)
      return std::nullopt;
    return text.substr(at, text.find('\n', at) - at);
  }
  // The uplink's session events holding a checkpoint act, as text.
  std::string checkpoints() {
    std::string out;
    for (const auto& request : fake_.requests())
      if (request.target == "/machine/link" && request.body.find("checkpoint") != std::string::npos)
        out += request.body + "\n";
    return out;
  }
};

TEST_P(Turns, ARunOrderDrivesATurnToItsCheckpointAndAResumeContinuesIt) {
  if (!inside_road())
    return;
  Model model(claude() ? "fake_anthropic.py" : "fake_openai.py", script(), logs_ / "model");
  ASSERT_NO_FATAL_FAILURE(lay_out(claude() ? model.port() : "9", claude() ? "9" : model.port()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), GetParam(), "write the file", proj_));
  if (!logged(fmt::format("run {} timing: ", session()), 90s)) {
    const std::string acts = all_acts(session());
    daemon_->signal(SIGINT);
    (void)daemon_->exited(30s);
    EXPECT_TRUE(eventually([&] { return users_processes().empty(); }, 15s))
        << ::testing::PrintToString(users_processes());
    FAIL() << "the driven turn did not end within 90 s; mirrored so far:\n"
           << acts.substr(0, 2000) << log();
  }
  ASSERT_EQ(unheard(), std::nullopt) << log();
  EXPECT_EQ(log().find(fmt::format("run {} failed: ", session())), std::string::npos) << log();
  EXPECT_TRUE(mirrored(session(), R"("status":"done")")) << all_acts(session()) << log();
  const std::string acts = all_acts(session());
  EXPECT_THAT(acts, ::testing::HasSubstr(R"("text":"write the file")"));
  EXPECT_THAT(acts, ::testing::HasSubstr(R"("kind":"note")"));
  EXPECT_THAT(acts, ::testing::HasSubstr(R"("text":"loaded")"));
  EXPECT_THAT(acts, ::testing::HasSubstr("cat ~/.codex/auth.json"));
  EXPECT_THAT(acts, ::testing::HasSubstr(guard::laws::own::cli_places_message.substr(0, 40)));
  EXPECT_EQ(model.requests().find(secret), std::string::npos);
  EXPECT_EQ(slurp(proj_ / written()), "from the turn\n");
  EXPECT_TRUE(eventually([&] { return checkpoints().find(written()) != std::string::npos; }))
      << checkpoints();
  // Codex laps its project layers too.
  EXPECT_EQ(laps(log(), session()), claude() ? 10U : 11U) << log();
  EXPECT_THAT(users_processes(daemon_->pid()), ::testing::IsEmpty());

  // The resumed turn sends the first turn's history to the model again.
  const auto first = model.requests();
  auto again = run_order(session(), GetParam(), "and once more", proj_);
  again["mode"] = "resume";
  order(again);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log_text = log();
        std::size_t timings = 0;
        for (auto at = log_text.find(fmt::format("run {} timing: ", session()));
             at != std::string::npos;
             at = log_text.find(fmt::format("run {} timing: ", session()), at + 1))
          ++timings;
        return timings == 2;
      },
      90s))
      << log();
  EXPECT_EQ(log().find(fmt::format("run {} failed: ", session())), std::string::npos) << log();
  const std::string later = model.requests().substr(first.size());
  EXPECT_THAT(later, ::testing::HasSubstr("and once more")) << log();
  EXPECT_THAT(later, ::testing::HasSubstr("write the file"));
  EXPECT_THAT(all_acts(session()), ::testing::HasSubstr(R"("text":"and once more")"));
  // The box runtime's placeholders went with their boxes: nothing in the project was held.
  EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("was made during a boxed command")));
  for (const auto& entry : fs::directory_iterator(proj_))
    EXPECT_EQ(entry.path().filename().string().find(".corvane-held-"), std::string::npos)
        << entry.path();
}

// A stop while the model holds its answer ends the engine and its box within 5 s.
TEST_P(Turns, AStopWhileTheModelHoldsItsAnswerEndsTheTurnAndItsBox) {
  if (!inside_road())
    return;
  Model model(claude() ? "fake_anthropic.py" : "fake_openai.py",
              json::Value::array({{{"hold", 120}}}), logs_ / "model");
  ASSERT_NO_FATAL_FAILURE(lay_out(claude() ? model.port() : "9", claude() ? "9" : model.port()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), GetParam(), "wait for the answer", proj_));
  ASSERT_TRUE(eventually(
      [&] {
        return model.requests().find("wait for the answer") != std::string::npos ||
               log().find(fmt::format("run {} timing: ", session())) != std::string::npos;
      },
      60s))
      << log();
  ASSERT_EQ(unheard(), std::nullopt) << log();
  ASSERT_EQ(log().find(fmt::format("run {} timing: ", session())), std::string::npos) << log();
  const auto asked = std::chrono::steady_clock::now();
  order({{"type", "stop"}, {"sessionId", session()}});
  EXPECT_TRUE(logged(fmt::format("stop {}: sent", session()))) << log();
  EXPECT_TRUE(mirrored(session(), R"("status":"stopped")", 5s))
      << all_acts(session()) << log() << requested();
  EXPECT_TRUE(eventually([&] { return users_processes(daemon_->pid()).empty(); }, 5s))
      << ::testing::PrintToString(users_processes(daemon_->pid()));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
  EXPECT_TRUE(eventually(
      [&] { return model.held().find(R"("answered": false)") != std::string::npos; }, 5s))
      << model.held();
}

INSTANTIATE_TEST_SUITE_P(Engines, Turns, ::testing::Values("claude-code", "codex"),
                         [](const auto& info) {
                           return std::string(info.param) == "codex" ? "Codex" : "ClaudeCode";
                         });

} // namespace
} // namespace corvane::e2e
