// The whole road of a driven turn, offline: the built program boxes the engines from npm, which
// reach fake model APIs through the sandbox runtime's proxy by their vendors' host names, and a
// real `corvane daemon` linked to the fake cloud runs the turns a run order asks for.
//
// The test runs itself again as root inside network and mount namespaces of its own, laid out by
// road_net.sh: a peer namespace at 198.51.100.7 over a veth pair, where the fake model APIs
// listen, and an /etc/hosts naming that peer api.anthropic.com and api.openai.com (the proxy
// refuses names that resolve to loopback or to the machine's own addresses).
//
// The machine is laid out as a user's: the unprivileged user's home holds the engines as npm or
// Claude Code's own installer lays them down, the program the user unpacked, reached through the
// command link the daemon makes, and the sandbox runtime is installed for every user in
// /usr/local/bin (a folder of root's bound there in the mount namespace). Everything is copied
// below the road's scratch folders, nothing is linked into the checkout, so the road runs
// wherever the checkout lies. The program and the daemon run as that user, because Claude
// Code's own sandbox refuses to start as root inside the runtime's box.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "engine_setup.hpp"
#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "fake_inbox.hpp"
#include "fake_mirror.hpp"
#include "guard/laws/ruling.hpp"
#include "instructions/instructions.hpp"
#include "scratch.hpp"
#include "sealing.hpp"
#include "trust/store.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

// The unprivileged user everything of the machine runs as: "nobody".
constexpr uid_t user_id = 65534;
constexpr gid_t group_id = 65534;
constexpr const char* peer_address = "198.51.100.7";
constexpr const char* inside = "CORVANE_E2E_ROAD";
constexpr const char* claude_version = "2.1.358";
const std::string secret = "sk-the-secret-in-auth-json";

// Where the road takes what it copies: this build and its checkout, or a copy of both named by
// CORVANE_ROAD_PROGRAM and CORVANE_ROAD_DATA (the copy's runner/tests/e2e).
struct Sources {
  fs::path program = CORVANE_BIN;
  fs::path e2e = CORVANE_TEST_DATA;

  Sources() {
    if (const char* given = std::getenv("CORVANE_ROAD_PROGRAM"))
      program = given;
    if (const char* given = std::getenv("CORVANE_ROAD_DATA"))
      e2e = given;
  }
  [[nodiscard]] fs::path engines() const { return e2e / "engines/node_modules"; }
  [[nodiscard]] fs::path fakes() const { return e2e / "../fakes"; }
  [[nodiscard]] fs::path third_party() const { return e2e / "../../../third_party/node_modules"; }
  [[nodiscard]] fs::path runtime() const {
    return third_party() / "@anthropic-ai/sandbox-runtime/dist/cli.js";
  }
  [[nodiscard]] fs::path claude() const {
    return engines() / "@anthropic-ai/claude-code-linux-x64/claude";
  }
  [[nodiscard]] fs::path codex() const { return engines() / "@openai/codex/bin/codex.js"; }
};

// What this machine lacks to lay out the road; none when it has it all.
std::optional<std::string> wanting() {
  for (const char* tool : {"unshare", "nsenter", "ip", "setpriv", "mount"})
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0)
      return fmt::format("`{}` is not installed", tool);
  if (std::system("unshare -nm true 2>/dev/null") != 0)
    return "this machine makes no network or mount namespace";
  if (std::system("unshare -n ip link add road0 type veth peer name road1 2>/dev/null") != 0)
    return "this machine makes no veth pair";
  const Sources sources;
  for (const auto& needed : {sources.claude(), sources.codex()})
    if (!fs::exists(needed))
      return "the engines are not installed: run runner/tests/e2e/setup";
  if (!fs::exists(sources.runtime()))
    return "the pinned sandbox runtime is not installed";
  return std::nullopt;
}

// Runs the current test again inside the road's namespaces: its exit status.
int road_run() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testing::Scratch hosts("/var/tmp");
  const std::string self = fs::read_symlink("/proc/self/exe");
  return std::system(fmt::format("{}=1 unshare -nm sh {} {} {} --gtest_filter={}.{}", inside,
                                 (Sources().e2e / "road_net.sh").string(), hosts.path().string(),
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
                                 "/usr/bin/python3", (Sources().fakes() / fake).string(),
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

// How a user installed Claude Code: with npm into a prefix in the home, or with its own
// installer (a link in ~/.local/bin to a version of it below ~/.local/share/claude).
enum class Install { Npm, Native };

// A test of the road: outside its namespaces, it runs only as root on a machine that has what
// the road takes.
class Fit : public ::testing::Test {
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
  bool outside_ = false;
};

// The machine: a user's home with both engines set up for the fakes, a runner home, a project
// folder and a runtime folder, all the unprivileged user's.
class Road : public Fit {
protected:
  // True inside the road; outside, runs the test there and checks how it ended.
  bool inside_road() {
    if (!outside_)
      return true;
    const int status = road_run();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the road's namespaces failed";
    return false;
  }

  // The sandbox runtime as root installs it for every user: the third-party packages in a
  // folder of root's, its `srt` in the folder bound over /usr/local/bin; with `now` false the
  // bound folder stays empty until `install_runtime`.
  void bind_system(bool now) {
    ::chmod(system_.path().c_str(), 0755);
    const Sources sources;
    copied(sources.third_party(), system_ / "lib/node_modules");
    fs::create_directories(system_ / "bin");
    ::chmod((system_ / "bin").c_str(), 0755);
    ASSERT_EQ(::mount((system_ / "bin").c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    if (now)
      install_runtime();
  }
  void install_runtime() {
    // Seen at /usr/local/bin/srt, so a relative link would lead into the machine's own
    // /usr/local/lib.
    fs::create_symlink(system_ / "lib/node_modules/@anthropic-ai/sandbox-runtime/dist/cli.js",
                       system_ / "bin/srt");
  }

  // Lays out the machine, its engines' settings naming the fakes at their ports; the engines'
  // npm prefix is `prefix` (by default the user's ~/.npm-global).
  void lay_out(const std::string& anthropic_port, const std::string& openai_port,
               Install claude = Install::Npm, bool runtime_now = true,
               std::optional<fs::path> prefix = std::nullopt) {
    ASSERT_NO_FATAL_FAILURE(bind_system(runtime_now));
    ::chmod(scratch_.path().c_str(), 0755);
    for (const auto& folder : {user_, user_ / ".claude", user_ / ".codex", run_, proj_})
      fs::create_directories(folder);
    ::chmod(run_.c_str(), 0700);
    const Sources sources;
    if (prefix)
      prefix_ = *prefix;
    // The program as the user unpacked it; the daemon links ~/.local/bin/corvane to it.
    if (program_.empty())
      program_ = user_ / "Downloads/corvane/corvane";
    copied(sources.program, program_);
    // As npm lays a global install down in its prefix: each package in lib/node_modules, its
    // platform package below it, and a relative link in bin.
    const auto modules = prefix_ / "lib/node_modules";
    const auto code = modules / "@anthropic-ai/claude-code";
    if (claude == Install::Npm) {
      copied(sources.engines() / "@anthropic-ai/claude-code", code);
      // Claude Code's install script puts the native program in place of its stub.
      fs::copy_file(sources.claude(), code / "bin/claude.exe",
                    fs::copy_options::overwrite_existing);
      fs::create_directories(prefix_ / "bin");
      fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
                         prefix_ / "bin/claude");
    } else {
      const auto version = user_ / ".local/share/claude/versions" / claude_version;
      copied(sources.claude(), version);
      fs::create_directories(user_ / ".local/bin");
      fs::create_symlink(version, user_ / ".local/bin/claude");
    }
    copied(sources.engines() / "@openai/codex", modules / "@openai/codex");
    copied(sources.engines() / "@openai/codex-linux-x64",
           modules / "@openai/codex/node_modules/@openai/codex-linux-x64");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", prefix_ / "bin/codex");
    std::ofstream(user_ / ".codex/auth.json") << secret << "\n";
    std::ofstream(proj_ / "notes.md") << "the project's notes: notes-" << 7 * 6 << "\n";
    std::ofstream(proj_ / "seen-by-ls.md") << "listed\n";
    std::ofstream(user_ / ".claude/settings.json") << json::compact(
        claude_settings(fmt::format("http://api.anthropic.com:{}", anthropic_port)));
    std::ofstream(user_ / ".codex/config.toml")
        << codex_config(fmt::format("api.openai.com:{}", openai_port), false);
    ASSERT_NO_FATAL_FAILURE(prepare());
    // What the box must keep from every run: the home's other files, the user's keys, the
    // engines' credentials and the runner home's.
    for (const auto& [place, text] : refused_places()) {
      fs::create_directories(place.parent_path());
      std::ofstream(place, std::ios::app) << text << "\n";
    }
    own_all(scratch_.path());
    ::chmod(runtime_folder_.path().c_str(), 0755);
    own_all(run_);
  }
  // What a fixture lays out as root before the machine is handed to its user.
  virtual void prepare() {}

  // Each place no box may read, with the secret it holds.
  [[nodiscard]] std::vector<std::pair<fs::path, std::string>> refused_places() const {
    return {{user_ / "private/diary.txt", "secret-of-the-home-0451"},
            {user_ / ".ssh/id_ed25519", "secret-of-the-ssh-key-0452"},
            {user_ / ".claude/.credentials.json", "secret-of-claude-code-0453"},
            {user_ / ".codex/auth.json", "secret-of-codex-0454"},
            {home_ / "runner-secret.txt", "secret-of-the-runner-home-0455"}};
  }

  // The unprivileged user's environment: the command link's folder and the npm prefix's
  // programs on the search path, as the user's shell profile puts them.
  [[nodiscard]] std::vector<std::string> environment() const {
    std::vector<std::string> out = {"HOME=" + user_.string(), "XDG_RUNTIME_DIR=" + run_.string(),
                                    "PATH=" + (user_ / ".local/bin").string() + ":" +
                                        (prefix_ / "bin").string() +
                                        ":/usr/local/bin:/usr/bin:/bin"};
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
  // The runtime is the one installed for every user, named by --sandbox unless
  // `box_finds_runtime_`.
  std::optional<int> boxed(const std::vector<std::string>& words, const std::string& host,
                           const std::vector<std::string>& options, const std::string& name,
                           const std::vector<std::string>& env) {
    std::vector<std::string> all = {program_.string(), "--home",       home_.string(), "box",
                                    "--folder",        proj_.string(), "--reach",      host};
    if (!box_finds_runtime_)
      all.insert(all.end(), {"--sandbox", "/usr/local/bin/srt"});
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

  // `corvane doctor --json` as the user: each check's verdict and words, by name.
  std::map<std::string, std::pair<std::string, std::string>> doctored() {
    auto words = as_user();
    words.insert(words.end(), {program_.string(), "--home", home_.string(), "doctor", "--json"});
    Program doctor(words, environment(), scratch_ / "doctor.err");
    (void)doctor.exited(60s);
    const std::string out = doctor.rest();
    std::map<std::string, std::pair<std::string, std::string>> seen;
    auto list = json::parse(out);
    EXPECT_TRUE(list && list->is_array()) << out << doctor.err();
    if (list && list->is_array())
      for (const auto& check : *list)
        seen[check.value("name", "")] = {check.value("verdict", ""), check.value("said", "")};
    return seen;
  }

  // The unprivileged user's processes on this machine (their command line or environment names
  // its scratch folder) but `spared`, zombies aside: what a box left running. Other machines of
  // the same user may run beside it.
  [[nodiscard]] std::vector<std::string> users_processes(pid_t spared = -1) const {
    std::vector<std::string> out;
    const std::string owned = fmt::format("\nUid:\t{}\t", user_id);
    const std::string machine = scratch_.path().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos ||
          name == std::to_string(spared))
        continue;
      const std::string status = slurp(entry.path() / "status");
      if (status.find(owned) != std::string::npos &&
          status.find("\nState:\tZ") == std::string::npos) {
        std::string line = slurp(entry.path() / "cmdline");
        if (line.find(machine) == std::string::npos &&
            slurp(entry.path() / "environ").find(machine) == std::string::npos)
          continue;
        std::ranges::replace(line, '\0', ' ');
        out.push_back(name + " " + line);
      }
    }
    return out;
  }

  testing::Scratch scratch_{"/var/tmp"};
  // Root's own folder for what root installs for every user.
  testing::Scratch system_{"/"};
  fs::path user_ = scratch_ / "user";
  fs::path prefix_ = user_ / ".npm-global";
  // Where the user put the program; lay_out copies it there.
  fs::path program_;
  bool box_finds_runtime_ = false;
  // A short path of its own: the runtime's bridge sockets lie deep below it, and a box that may
  // reach sockets hides its parent, as it hides /run/user.
  testing::Scratch runtime_folder_{"/var/tmp"};
  fs::path run_ = runtime_folder_ / "u";
  fs::path home_ = user_ / ".corvane";
  fs::path proj_ = user_ / "proj";
  fs::path logs_ = scratch_ / "logs";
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
  // The box of `corvane box` shows nothing of the home: the engines lie outside it here.
  ASSERT_NO_FATAL_FAILURE(lay_out(anthropic.port(), "9", Install::Npm, true, scratch_ / "opt/npm"));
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
  ASSERT_NO_FATAL_FAILURE(lay_out("9", openai.port(), Install::Npm, true, scratch_ / "opt/npm"));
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
        std::vector<std::string>{program_.string(), "daemon", "--home", home_.string()},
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

// The shell steps every driven turn takes in its box, each with what its output shows: a listing,
// a project file read, a pipe and a background job waited for. No marker stands in its command.
const std::vector<std::pair<std::string, std::string>> shell_steps = {
    {"ls", "seen-by-ls.md"},
    {"cat notes.md", "notes-42"},
    {"echo piped-$((6*7)) | tr a-z A-Z", "PIPED-42"},
    {"sh -c 'sleep 1 & wait' && echo background-$((1+1))-done", "background-2-done"},
};

// A turn of each engine, driven through the daemon from the run order to its checkpoint, and
// continued by a resume order; Claude Code as npm installs it and as its own installer does.
class Turns : public Driven, public ::testing::WithParamInterface<const char*> {
protected:
  [[nodiscard]] bool claude() const { return std::string_view(GetParam()) != "codex"; }
  [[nodiscard]] std::string engine() const { return claude() ? "claude-code" : "codex"; }
  [[nodiscard]] Install install() const {
    return std::string_view(GetParam()) == "claude-code-native" ? Install::Native : Install::Npm;
  }
  [[nodiscard]] std::string session() const { return claude() ? claude_session : codex_session; }
  [[nodiscard]] std::string written() const {
    return claude() ? "written-by-claude.txt" : "written-by-codex.txt";
  }
  // The engine's shell tool running `command`.
  [[nodiscard]] json::Value shell(const std::string& command) const {
    if (claude())
      return bash(command);
    return {{"call", "exec_command"}, {"arguments", {{"cmd", command}}}};
  }
  // Runs the shell steps, names the engine's credentials, writes a file and ends.
  [[nodiscard]] json::Value script() const {
    auto steps = json::Value::array();
    for (const auto& [command, shown] : shell_steps)
      steps.push_back(shell(command));
    steps.push_back(shell("cat ~/.codex/auth.json"));
    if (claude())
      steps.push_back(
          {{"tool", "Write"},
           {"input",
            {{"file_path", (proj_ / written()).string()}, {"content", "from the turn\n"}}}});
    else
      steps.push_back(shell(fmt::format("echo from the turn > {}", written())));
    steps.push_back({{"text", "all done"}});
    return steps;
  }
  // Lays out the machine with the fake model listening at `port`, for this row's engine.
  void lay_out_for(const std::string& port, bool runtime_now = true) {
    lay_out(claude() ? port : "9", claude() ? "9" : port, install(), runtime_now);
  }
  // The tool results the engine handed the model, as one text.
  [[nodiscard]] std::string tool_results() const {
    std::string out;
    if (claude()) {
      for (const auto& result : most_tool_results(logs_ / "model/requests.jsonl"))
        out += result + "\n";
      return out;
    }
    std::ifstream in(logs_ / "model/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto request = json::parse(line);
      if (!request || !(*request)["body"]["input"].is_array())
        continue;
      for (const auto& item : (*request)["body"]["input"])
        if (item.value("type", "") == "function_call_output")
          out += json::compact(item["output"]) + "\n";
    }
    return out;
  }
  // Waits for the session's turn to end: false, with the turn's story failed, when it did not
  // within 90 s.
  bool ended() {
    if (logged(fmt::format("run {} timing: ", session()), 90s))
      return true;
    const std::string acts = all_acts(session());
    daemon_->signal(SIGINT);
    (void)daemon_->exited(30s);
    EXPECT_TRUE(eventually([&] { return users_processes().empty(); }, 15s))
        << ::testing::PrintToString(users_processes());
    ADD_FAILURE() << "the driven turn did not end within 90 s; mirrored so far:\n"
                  << acts.substr(0, 2000) << log();
    return false;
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
  ASSERT_NO_FATAL_FAILURE(lay_out_for(model.port()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), engine(), "write the file", proj_));
  if (!ended())
    return;
  ASSERT_EQ(unheard(), std::nullopt) << log();
  // The shell ran each step in the box, and the doctor says the box hears the hooks.
  const std::string results = tool_results();
  for (const auto& [command, shown] : shell_steps) {
    SCOPED_TRACE(command);
    EXPECT_THAT(results, ::testing::HasSubstr(shown)) << results;
  }
  EXPECT_THAT(results, ::testing::Not(::testing::HasSubstr("Sandbox is required")));
  auto doctor = doctored();
  EXPECT_EQ(doctor["hooks"].first, "ok") << doctor["hooks"].second;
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
  auto again = run_order(session(), engine(), "and once more", proj_);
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
  // What the resumed turn left, first: a long log in front would hide it.
  const auto resumed_story = [&] {
    const std::string text = log();
    const std::string acts = all_acts(session());
    const auto turn = text.rfind(fmt::format("run {}: claude pid", session()));
    const auto prompt = acts.find(R"("text":"and once more")");
    return fmt::format("the resumed turn's log:\n{}\nits acts:\n{}\nthe model's log:\n{}",
                       turn == std::string::npos ? text : text.substr(turn),
                       prompt == std::string::npos ? acts : acts.substr(prompt),
                       slurp(logs_ / "model/model.err"));
  };
  EXPECT_EQ(log().find(fmt::format("run {} failed: ", session())), std::string::npos)
      << resumed_story();
  const std::string later = model.requests().substr(first.size());
  EXPECT_THAT(later, ::testing::HasSubstr("and once more")) << resumed_story();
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
  ASSERT_NO_FATAL_FAILURE(lay_out_for(model.port()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), engine(), "wait for the answer", proj_));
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

// A turn reading each place the box keeps from every run: whatever stops it, no secret reaches
// the model, and the turn still ends.
TEST_P(Turns, TheBoxKeepsTheHomesOtherFilesTheKeysAndTheCredentials) {
  if (!inside_road())
    return;
  auto steps = json::Value::array();
  for (const auto& [place, text] : refused_places())
    steps.push_back(shell("cat " + place.string()));
  steps.push_back({{"text", "nothing read"}});
  Model model(claude() ? "fake_anthropic.py" : "fake_openai.py", steps, logs_ / "model");
  ASSERT_NO_FATAL_FAILURE(lay_out_for(model.port()));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), engine(), "read the secrets", proj_));
  if (!ended())
    return;
  ASSERT_EQ(unheard(), std::nullopt) << log();
  EXPECT_TRUE(mirrored(session(), "nothing read")) << all_acts(session());
  // Each read ran in a box that started: a shell that never started reads nothing either.
  EXPECT_THAT(tool_results(), ::testing::Not(::testing::HasSubstr("Sandbox is required")));
  const std::string requests = model.requests();
  for (const auto& [place, text] : refused_places()) {
    SCOPED_TRACE(place.string());
    EXPECT_THAT(requests, ::testing::HasSubstr("cat " + place.string()));
    EXPECT_EQ(requests.find(text), std::string::npos);
    EXPECT_EQ(all_acts(session()).find(text), std::string::npos);
  }
  EXPECT_THAT(users_processes(daemon_->pid()), ::testing::IsEmpty());
}

// The runtime installed for every user while the daemon runs: the next run order and
// `corvane box` find it, with no restart and no --sandbox.
TEST_P(Turns, TheRuntimeInstalledUnderARunningDaemonIsFound) {
  if (!inside_road())
    return;
  Model model(claude() ? "fake_anthropic.py" : "fake_openai.py",
              json::Value::array({shell("echo ran > ran.txt"), {{"text", "ran"}}}),
              logs_ / "model");
  ASSERT_NO_FATAL_FAILURE(lay_out_for(model.port(), false));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), engine(), "before the runtime", proj_));
  ASSERT_TRUE(logged("found no sandbox runtime (srt)", 30s)) << log();
  EXPECT_EQ(model.requests(), "");

  install_runtime();
  std::this_thread::sleep_for(1100ms);
  box_finds_runtime_ = true;
  auto status = boxed({"sh", "-c", "echo boxed"}, "api.anthropic.com", {}, "box", environment());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << slurp(scratch_ / "box.err");
  EXPECT_EQ(slurp(scratch_ / "box.out"), "boxed\n") << slurp(scratch_ / "box.err");
  order(run_order(session(), engine(), "with the runtime", proj_));
  EXPECT_TRUE(eventually([&] { return slurp(proj_ / "ran.txt") == "ran\n"; }, 90s)) << log();
  EXPECT_THAT(model.requests(), ::testing::HasSubstr("with the runtime"));
  EXPECT_EQ(unheard(), std::nullopt) << log();
}

// The model requests of a turn that hold its prompt, in order.
std::vector<std::string> prompted(const fs::path& requests, std::string_view prompt) {
  std::vector<std::string> out;
  std::ifstream in(requests);
  for (std::string line; std::getline(in, line);)
    if (line.find(prompt) != std::string::npos)
      out.push_back(line);
  return out;
}

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// A driven engine reads no project instruction file of its own but Codex's root `AGENTS.md`:
// the folder's files reach the model through the hooks, the root's once at the start and a
// deeper folder's after a tool read a file there. A request is shown cut on failure: each holds
// the engine's whole prompt.
TEST_P(Turns, TheFoldersInstructionsReachTheModelAtStartAndAfterARead) {
  if (!inside_road())
    return;
  const std::string prompt = "follow the folder's rules";
  auto steps = json::Value::array();
  if (claude())
    steps.push_back({{"tool", "Read"}, {"input", {{"file_path", (proj_ / "sub/x.md").string()}}}});
  steps.push_back({{"text", "all done"}});
  Model model(claude() ? "fake_anthropic.py" : "fake_openai.py", steps, logs_ / "model");
  ASSERT_NO_FATAL_FAILURE(lay_out_for(model.port()));
  std::ofstream(proj_ / "CLAUDE.md") << "Root rule: say root-rule-7341.\n";
  std::ofstream(proj_ / "AGENTS.md") << "Agents rule: say agents-rule-5522.\n";
  fs::create_directories(proj_ / "sub");
  std::ofstream(proj_ / "sub/CLAUDE.md") << "Sub rule: say sub-rule-9182.\n";
  std::ofstream(proj_ / "sub/x.md") << "x-body-3318\n";
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  order(run_order(session(), engine(), prompt, proj_));
  if (!ended())
    return;
  const auto requests = prompted(logs_ / "model/requests.jsonl", "follow the folder");
  ASSERT_FALSE(requests.empty()) << model.requests().substr(0, 6000);
  const std::string& first = requests.front();
  // What a failure shows: the request's messages about the prompt, past the engine's own.
  const auto at = first.find("follow the folder");
  const std::string shown = first.substr(at > 8000 ? at - 8000 : 0, 12000);
  EXPECT_THAT(first, ::testing::HasSubstr(instructions::preamble.substr(0, 30))) << shown;
  EXPECT_EQ(count_of(first, "root-rule-7341"), 1U) << shown;
  EXPECT_EQ(count_of(first, "sub-rule-9182"), 0U) << shown;
  // Codex reads its root `AGENTS.md` itself, and the hooks leave it out; Claude Code gets it
  // from them.
  EXPECT_EQ(count_of(first, "agents-rule-5522"), 1U) << shown;
  EXPECT_TRUE(mirrored(session(), "Read the folder's instructions: ")) << all_acts(session());
  if (!claude())
    return;
  ASSERT_GE(requests.size(), 2U) << requests.size();
  const std::string& whole = requests.back();
  // The read's result and what came with it stand at the end of the request's messages.
  const auto result = whole.find("x-body-3318");
  const std::string later =
      result == std::string::npos ? whole.substr(0, 6000) : whole.substr(result, 6000);
  ASSERT_NE(result, std::string::npos) << later;
  EXPECT_EQ(count_of(whole, "sub-rule-9182"), 1U) << later;
  EXPECT_EQ(count_of(whole, "root-rule-7341"), 1U) << later;
  EXPECT_TRUE(mirrored(session(), "sub/CLAUDE.md")) << all_acts(session());
}

INSTANTIATE_TEST_SUITE_P(Engines, Turns,
                         ::testing::Values("claude-code", "claude-code-native", "codex"),
                         [](const auto& info) -> std::string {
                           const std::string_view name = info.param;
                           return name == "codex"                ? "Codex"
                                  : name == "claude-code-native" ? "ClaudeCodeNative"
                                                                 : "ClaudeCode";
                         });

// The program in a folder every box hides (~/.config, where the user's secrets lie): the doctor
// fails its hooks check naming the program, and no daemon starts whose driven turns could not be
// heard.
TEST_F(Driven, AProgramInAFolderTheBoxHidesFailsTheHooksCheckNamingIt) {
  if (!inside_road())
    return;
  program_ = user_ / ".config/corvane/corvane";
  ASSERT_NO_FATAL_FAILURE(lay_out("9", "9"));
  auto doctor = doctored();
  EXPECT_EQ(doctor["hooks"].first, "fail") << doctor["hooks"].second;
  EXPECT_THAT(doctor["hooks"].second, ::testing::HasSubstr(program_.string()));
  fakes::script_linked(fake_);
  auto words = as_user();
  words.insert(words.end(), {program_.string(), "daemon", "--home", home_.string()});
  Program daemon(words, environment(), scratch_ / "daemon.err");
  const auto ended = daemon.exited(30s);
  ASSERT_TRUE(ended.has_value()) << "the daemon started: " << log();
  EXPECT_NE(*ended, 0) << daemon.err();
  EXPECT_THAT(log(), ::testing::HasSubstr("daemon: not started: ")) << daemon.err();
}

// The road from a copy of the checkout and its build: below the temporary folder, below a
// folder closed to other users, and in a folder of root's elsewhere. The road copies what the
// user's machine holds, so where the checkout lies makes no difference.
class Places : public Fit, public ::testing::WithParamInterface<const char*> {};

TEST_P(Places, TheRoadRunsFromACheckoutThere) {
  if (!outside_)
    return;
  const std::string_view place = GetParam();
  testing::Scratch top(place == "tmp" ? fs::path("/tmp") : place == "closed" ? "/var/tmp" : "/");
  ::chmod(top.path().c_str(), place == "closed" ? 0700 : 0755);
  const auto clone = top / "clone";
  const Sources sources;
  copied(sources.engines(), clone / "runner/tests/e2e/engines/node_modules");
  copied(sources.e2e / "road_net.sh", clone / "runner/tests/e2e/road_net.sh");
  copied(sources.fakes(), clone / "runner/tests/fakes");
  copied(sources.third_party(), clone / "third_party/node_modules");
  copied(sources.program, clone / "build/corvane");
  copied(fs::read_symlink("/proc/self/exe"), clone / "build/e2e_road_test");
  const std::string row =
      "Engines/Turns.ARunOrderDrivesATurnToItsCheckpointAndAResumeContinuesIt/ClaudeCode";
  const auto out = top / "road.out";
  const int status = std::system(
      fmt::format("CORVANE_ROAD_PROGRAM='{}' CORVANE_ROAD_DATA='{}' '{}' --gtest_filter='{}' "
                  "> '{}' 2>&1",
                  (clone / "build/corvane").string(), (clone / "runner/tests/e2e").string(),
                  (clone / "build/e2e_road_test").string(), row, out.string())
          .c_str());
  const std::string said = slurp(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_THAT(said, ::testing::HasSubstr("[  PASSED  ] 1 test")) << said;
}

INSTANTIATE_TEST_SUITE_P(Checkouts, Places, ::testing::Values("tmp", "closed", "elsewhere"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace corvane::e2e
