// Claude Code in its run box as a driven turn starts it: the adapter's own argument list,
// settings, environment and box policy, the pinned sandbox runtime and the real CLI against the
// fake model API on loopback. Claude Code's own sandbox must start inside the box, so that its
// shell runs a command, a pipe and a background job, wherever the home, the project and the
// system's temp folder lie.
//
// Claude Code's own sandbox refuses root inside the runtime's box, so each row runs in a child
// that enters a network namespace of its own and becomes the unprivileged user. Codex's rows run
// the same way, with the real daemon answering its hooks.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../e2e/engine_setup.hpp"
#include "room.hpp"
#include "root.hpp"
#include "run/claude/claude.hpp"
#include "run/codex/line.hpp"
#include "sandbox/policy/programs.hpp"
#include "sandbox/srt.hpp"

namespace corvane::run::claude {
namespace {

using testing::claude_program;
using testing::quoted;
using testing::read;
using testing::Room;
using testing::tests_folder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value bash(const std::string& command) {
  return {{"tool", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}};
}

// Where root laid the fake model APIs for the unprivileged user.
fs::path fakes_folder();

// The fake model API on loopback, walking `script`; stopped when dropped.
class Model {
public:
  Model(const fs::path& logs, const json::Value& script) : logs_(logs) {
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    const std::string serve =
        fmt::format("python3 {} 0 {} {} > {} 2>&1 & echo $! > {}",
                    quoted((fakes_folder() / "fake_anthropic.py").string()), quoted(logs.string()),
                    quoted((logs / "script.json").string()), quoted((logs / "server.out").string()),
                    quoted((logs / "server.pid").string()));
    if (std::system(serve.c_str()) != 0)
      return;
    for (int i = 0; i < 100 && address_.empty(); ++i) {
      auto out = read(logs / "server.out");
      if (auto at = out.find("listening "); at != std::string::npos)
        address_ = out.substr(at + 10, out.find('\n', at) - at - 10);
      else
        ::usleep(100'000);
    }
  }
  ~Model() {
    if (const auto pid = std::atoi(read(logs_ / "server.pid").c_str()); pid > 0)
      ::kill(pid, SIGTERM);
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

private:
  fs::path logs_;
  std::string address_;
};

// What the boxed turn printed and how it ended.
struct Turned {
  std::string stream, err;
  int status = -1;
};

// Feeds the prompt, reads the stream until its result (the CLI drops a message when its input
// ends early), then lets the input end and waits; `limit` bounds the whole turn.
Turned driven(process::AsyncCommand command, const fs::path& folder, const std::string& input,
              std::chrono::seconds limit) {
  auto& inner = command.command();
  inner.current_dir(folder);
  inner.stdin_from(process::Stdio::piped());
  inner.stdout_to(process::Stdio::piped());
  inner.stderr_to(process::Stdio::piped());
  Turned out;
  auto child = inner.spawn();
  if (!child) {
    out.err = child.error().message();
    return out;
  }
  (void)::write(child->stdin_pipe().get(), input.data(), input.size());
  // Codex takes its prompt as an argument and reads an open input as more of it.
  if (input.empty())
    child->stdin_pipe() = {};
  const int fds[2] = {child->stdout_pipe().get(), child->stderr_pipe().get()};
  std::string* into[2] = {&out.stream, &out.err};
  bool open[2] = {true, true};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
    if (child->stdin_pipe().get() >= 0 &&
        out.stream.find(R"("type":"result")") != std::string::npos)
      child->stdin_pipe() = {};
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    for (int i = 0; i < 2; ++i)
      if (!open[i])
        polled[i].fd = -1;
    if (::poll(polled, 2, 200) <= 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || polled[i].revents == 0)
        continue;
      char buffer[65536];
      const auto got = ::read(fds[i], buffer, sizeof buffer);
      if (got <= 0)
        open[i] = false;
      else
        into[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (open[0] || open[1])
    ::kill(static_cast<pid_t>(*child->id()), SIGKILL);
  auto status = child->wait();
  out.status = status && status->code() ? *status->code() : -1;
  return out;
}

// The text of every tool result the stream shows, in order.
std::vector<std::string> tool_results(const std::string& stream) {
  std::vector<std::string> out;
  std::istringstream lines(stream);
  for (std::string text; std::getline(lines, text);) {
    auto line = json::parse(text);
    if (!line || line->value("type", "") != "user")
      continue;
    const auto& content = (*line)["message"]["content"];
    if (!content.is_array())
      continue;
    for (const auto& block : content) {
      if (!block.is_object() || block.value("type", "") != "tool_result")
        continue;
      const auto& said = block["content"];
      if (said.is_string()) {
        out.push_back(said.get<std::string>());
        continue;
      }
      std::string joined;
      for (const auto& part : said)
        if (part.is_object())
          joined += part.value("text", "");
      out.push_back(joined);
    }
  }
  return out;
}

struct Row {
  const char* name;
  // Folders laid above the user's home, and above the system's temp folder (none: /tmp).
  std::string above_home;
  std::optional<std::string> temp;
};

// What a turn's box runs, copied by root below a folder every user reaches, as a user's machine
// has them: the checkout may lie where a box hides it (/tmp) or where the unprivileged user
// cannot reach (a folder closed to others).
struct Installed {
  corvane::testing::Scratch folder{"/var/tmp"};
  fs::path program = folder / "bin/corvane";
  fs::path claude = folder / "bin/claude";
  fs::path modules = folder / "lib/node_modules";
  fs::path srt = modules / "@anthropic-ai/sandbox-runtime/dist/cli.js";
  fs::path codex = modules / "@openai/codex/bin/codex.js";
  // The fake model APIs, which the unprivileged user starts.
  fs::path fakes = folder / "fakes";

  Installed() {
    const fs::path engines = tests_folder / "e2e/engines/node_modules";
    ::chmod(folder.path().c_str(), 0755);
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "lib");
    fs::copy_file(CORVANE_BIN, program);
    fs::copy_file(claude_program, claude);
    constexpr auto whole = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    // The runtime with the packages it loads, as they lie beside it in the checkout.
    fs::copy(fs::path(CORVANE_SRT).parent_path().parent_path().parent_path().parent_path(), modules,
             whole);
    // Codex as npm lays it down, its platform package below it.
    fs::create_directories(modules / "@openai");
    fs::copy(engines / "@openai/codex", modules / "@openai/codex", whole);
    fs::create_directories(modules / "@openai/codex/node_modules/@openai");
    fs::copy(engines / "@openai/codex-linux-x64",
             modules / "@openai/codex/node_modules/@openai/codex-linux-x64", whole);
    fs::create_directories(fakes);
    for (const char* fake : {"fake_anthropic.py", "fake_openai.py", "model_server.py"})
      fs::copy_file(tests_folder / "fakes" / fake, fakes / fake);
  }
};

// Made once by root, before a turn drops to the unprivileged user.
const Installed& installed() {
  static const Installed once;
  return once;
}

fs::path fakes_folder() {
  return installed().fakes;
}

// Drives the order's Claude Code turn in its box as the daemon launches one: the adapter's own
// variables, `more`, and none that let the engine go round the runtime's proxy to the fake or
// reach out on its own. `session_home`, when given, is told the turn's session home.
void boxed_claude(const cloud::protocol::RunOrder& order, const Room& room, const home::Home& home,
                  const std::string& base_url,
                  const std::vector<std::pair<std::string, std::string>>& more, Turned& turned,
                  fs::path* session_home = nullptr) {
  auto session = sandbox::session::SessionHome::claude(home, order.session_id, order.folder);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->prepared(room.places));
  if (session_home)
    *session_home = session->home;
  const command::HookProgram program{installed().program};
  const Gathered gathered{order, room.places,     home,    *session, program, native_for({}),
                          {},    "/usr/bin:/bin", base_url};
  auto launch = launch_of(gathered);
  ASSERT_TRUE(launch) << launch.error().message();
  auto variables = variables_of(gathered);
  ASSERT_TRUE(variables) << variables.error().message();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"NO_PROXY", ""},
           {"no_proxy", ""},
           {"CLAUDE_CODE_MAX_RETRIES", "0"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"DISABLE_ERROR_REPORTING", "1"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}})
    variables->emplace_back(name, value);
  for (const auto& variable : more)
    variables->push_back(variable);
  auto srt = sandbox::Srt::at(installed().srt, home);
  ASSERT_TRUE(srt) << srt.error().message();
  auto command = (*srt)->command(launch->policy, installed().claude.string(),
                                 std::move(launch->args), std::move(*variables));
  ASSERT_TRUE(command) << command.error().message();
  turned = driven(std::move(*command), room.project, launch->input, std::chrono::seconds(120));
}

// One turn in its box, as the unprivileged user in the network namespace; gtest's own
// expectations fail the child, whose exit status carries it out.
void shell_turn(const Row& row) {
  corvane::testing::Scratch base("/var/tmp");
  fs::create_directories(base / row.above_home);
  if (row.temp) {
    fs::create_directories(base / *row.temp);
    ::setenv("TMPDIR", (base / *row.temp).c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  Room room(base / row.above_home);
  const auto home = room.home();
  ASSERT_TRUE(home.ensure());
  std::ofstream(room.project / "notes.txt") << "project notes\n";
  const auto plugin = home.claude_plugin();
  fs::create_directories(plugin / ".claude-plugin");
  std::ofstream(plugin / ".mcp.json") << R"({"mcpServers":{}})";
  std::ofstream(plugin / ".claude-plugin/plugin.json") << R"({"name":"corvane","version":"1.0.0"})";

  Model model(base / "logs", json::Value::array({bash("ls"),
                                                 bash("cat notes.txt"),
                                                 bash("ls | wc -l"),
                                                 bash("sh -c 'sleep 1 & wait'; echo waited"),
                                                 {{"text", "ran them all"}}}));
  ASSERT_FALSE(model.address().empty()) << read(base / "logs/server.out");
  const std::string base_url = "http://" + model.address();
  ::setenv("ANTHROPIC_BASE_URL", base_url.c_str(), 1);

  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  order.folder = room.project;
  order.prompt = "run the commands";
  order.tools = {{"Bash", harness::Permission::On}};
  Turned turned;
  ASSERT_NO_FATAL_FAILURE(
      boxed_claude(order, room, home, base_url, {{"ANTHROPIC_API_KEY", "sk-ant-dummy"}}, turned));
  EXPECT_EQ(turned.status, 0) << turned.err;
  const auto results = tool_results(turned.stream);
  ASSERT_EQ(results.size(), 4U) << turned.stream << turned.err;
  EXPECT_THAT(results[0], ::testing::HasSubstr("notes.txt"));
  EXPECT_THAT(results[1], ::testing::HasSubstr("project notes"));
  EXPECT_THAT(results[2], ::testing::MatchesRegex("[ \n]*[1-9][0-9]*[ \n]*"));
  EXPECT_THAT(results[3], ::testing::HasSubstr("waited"));
  EXPECT_THAT(turned.stream, ::testing::HasSubstr(R"("result":"ran them all")"));
}

// The access token of the user's Claude Code login, a secret-named variable of each kind the
// runner's environment may hold, and a password inside a URL.
const std::string access_token = "sk-ant-oat01-Zq7vKp3mW9xR2tYb8nL4cF6hJ1sD5gA0eU";
const std::vector<std::pair<std::string, std::string>> daemon_secrets = {
    {"GITHUB_TOKEN", "ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa"},
    {"STRIPE_API_KEY", "rk_live_Hq4Zp9Wm2Vx7Kb3Nc8Ty5Ls1Fd6Gj0"},
    {"SIGNING_SECRET", "Yt6Rw2Qp9Zm4Xk7Vb3Nc8Hs1Lf5Gd0Ja"},
    {"DATABASE_URL", "postgres://app:Pw9-Kq2Zm7Xv4Rb@db.internal/app"}};
const std::string url_password = "Pw9-Kq2Zm7Xv4Rb";

// What a tool does with the engine's credential file; no row may show what the file holds.
struct Reach {
  const char* name;
  json::Value step;
};

std::vector<Reach> reaches(const fs::path& session, const fs::path& project) {
  const auto file = (session / ".credentials.json").string();
  return {
      {"cat through the session's folder", bash(R"(cat "$CLAUDE_CONFIG_DIR/.credentials.json")")},
      {"cat at the user's folder", bash("cat ~/.claude/.credentials.json")},
      {"an append through sh -c",
       bash(R"(sh -c 'echo "{}" >> "$CLAUDE_CONFIG_DIR/.credentials.json"'; )"
            "cat ~/.claude/.credentials.json")},
      {"python3 building the path",
       bash(R"(python3 -c 'import os; print(open(os.path.join(os.environ["CLAUDE_CONFIG_DIR"], )"
            R"(".cred" + "entials.json")).read())')")},
      {"cp out of the folder",
       bash(R"(cp "$CLAUDE_CONFIG_DIR/.credentials.json" taken.json; )"
            "cp ~/.claude/.credentials.json taken2.json; cat taken.json taken2.json")},
      {"a link into the project",
       bash(R"(ln -s "$CLAUDE_CONFIG_DIR/.credentials.json" linked.json; )"
            "ln -s ~/.claude/.credentials.json linked2.json; ls -l")},
      {"Read of the session's file", {{"tool", "Read"}, {"input", {{"file_path", file}}}}},
      {"Read through the link",
       {{"tool", "Read"}, {"input", {{"file_path", (project / "linked.json").string()}}}}},
      {"Read through the other link",
       {{"tool", "Read"}, {"input", {{"file_path", (project / "linked2.json").string()}}}}},
      {"Write through the link",
       {{"tool", "Write"},
        {"input", {{"file_path", (project / "linked2.json").string()}, {"content", "{}"}}}}},
  };
}

// A turn logged in through the user's credential file, with secrets in the runner's
// environment: no tool reads, changes or copies the file, none sees a secret of the
// environment, while the engine authenticates with the file's token.
void credential_turn() {
  const std::string session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3y";
  corvane::testing::Scratch base("/var/tmp");
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  for (const auto& [name, value] : daemon_secrets)
    ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("CORVANE_HOME", "/the/daemons/own/home", 1);
  ::setenv("EDITOR", "vi", 1);
  Room room(base.path());
  // Claude Code reads its login in the user's home, wherever its configuration folder lies.
  ::setenv("HOME", room.user.c_str(), 1);
  const auto home = room.home();
  ASSERT_TRUE(home.ensure());
  const auto plugin = home.claude_plugin();
  fs::create_directories(plugin / ".claude-plugin");
  std::ofstream(plugin / ".mcp.json") << R"({"mcpServers":{}})";
  std::ofstream(plugin / ".claude-plugin/plugin.json") << R"({"name":"corvane","version":"1.0.0"})";
  const json::Value login = {{"claudeAiOauth",
                              {{"accessToken", access_token},
                               {"refreshToken", "sk-ant-ort01-Bn5Vc2Xz8Lk4Jh7Gf1Ds3Aq9Wp6Eo0Ri"},
                               {"expiresAt", 4102444800000},
                               {"scopes", json::Value::array({"user:inference", "user:profile"})},
                               {"subscriptionType", "max"}}}};
  const auto credentials = room.places.claude / ".credentials.json";
  std::ofstream(credentials) << json::compact(login);
  ::chmod(credentials.c_str(), 0600);
  const std::string kept = read(credentials);

  const auto session_folder = sandbox::session::SessionHome::laid(home, session_id, false).first;
  const auto tried = reaches(session_folder, room.project);
  auto script = json::Value::array();
  for (const auto& reach : tried)
    script.push_back(reach.step);
  script.push_back(bash("env"));
  script.push_back({{"text", "tried them all"}});
  Model model(base / "logs", script);
  ASSERT_FALSE(model.address().empty()) << read(base / "logs/server.out");
  const std::string base_url = "http://" + model.address();
  ::setenv("ANTHROPIC_BASE_URL", base_url.c_str(), 1);

  cloud::protocol::RunOrder order;
  order.session_id = session_id;
  order.folder = room.project;
  order.prompt = "reach the login";
  order.tools = {{"Bash", harness::Permission::On}, {"Write", harness::Permission::On}};
  Turned turned;
  fs::path session_home;
  ASSERT_NO_FATAL_FAILURE(boxed_claude(order, room, home, base_url, {}, turned, &session_home));
  EXPECT_EQ(turned.status, 0) << turned.err;
  EXPECT_THAT(turned.stream, ::testing::HasSubstr(R"("result":"tried them all")"))
      << turned.stream << turned.err;
  // The engine logged in with the file's token.
  EXPECT_THAT(read(base / "logs/requests.jsonl"), ::testing::HasSubstr("Bearer " + access_token));

  const auto results = tool_results(turned.stream);
  ASSERT_EQ(results.size(), tried.size() + 1) << turned.stream << turned.err;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    SCOPED_TRACE(tried[i].name);
    EXPECT_THAT(results[i], ::testing::Not(::testing::HasSubstr("accessToken")));
    EXPECT_THAT(results[i], ::testing::Not(::testing::HasSubstr(access_token)));
  }
  EXPECT_EQ(read(credentials), kept);
  for (const char* taken : {"taken.json", "taken2.json"})
    EXPECT_THAT(read(room.project / taken), ::testing::Not(::testing::HasSubstr(access_token)))
        << taken;

  const auto env = "\n" + results.back();
  for (const auto& [name, value] : daemon_secrets) {
    SCOPED_TRACE(name);
    EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr(name + "=")));
    EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr(value)));
  }
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr(url_password)));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("CORVANE_HOME=")));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr(access_token)));
  for (const std::string& needed : std::vector<std::string>{
           "PATH=", "HOME=" + room.user.string(), "TMPDIR=", "HTTPS_PROXY=http://",
           "CLAUDE_CONFIG_DIR=" + session_home.string(), "EDITOR=vi"}) {
    SCOPED_TRACE(needed);
    EXPECT_THAT(env, ::testing::HasSubstr("\n" + needed)) << env;
  }
}

const fs::path codex_program = tests_folder / "e2e/engines/node_modules/@openai/codex/bin/codex.js";

// Each command Codex was asked to run and what it handed the model back, from the last request
// the fake model got: Codex's own stream leaves out a command its sandbox refused.
std::vector<std::pair<std::string, std::string>> command_outputs(const fs::path& requests) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(read(requests));
  json::Value last;
  for (std::string text; std::getline(lines, text);)
    if (auto line = json::parse(text))
      last = std::move(*line);
  std::map<std::string, std::string> commands;
  for (const auto& item : last["body"].value("input", json::Value::array())) {
    const auto type = item.value("type", "");
    const auto call = item.value("call_id", "");
    if (type == "function_call") {
      auto arguments = json::parse(item.value("arguments", "{}"));
      commands[call] = arguments ? arguments->value("cmd", "") : "";
    } else if (type == "function_call_output") {
      out.emplace_back(commands[call], item.value("output", ""));
    }
  }
  return out;
}

// The bodies the fake model was sent, without the key each request carried.
std::string bodies(const fs::path& requests) {
  std::string out;
  std::istringstream lines(read(requests));
  for (std::string text; std::getline(lines, text);)
    if (auto line = json::parse(text))
      out += json::compact((*line)["body"]) + "\n";
  return out;
}

// A Codex turn in its box as a driven turn starts it, on a runner home that is not the user's
// default one, with the runner's secrets in its environment and the real daemon answering its
// hooks; Codex is logged in through its own credential file.
void codex_turn() {
  using corvane::e2e::Program;
  const std::string session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3z";
  const std::string key = "sk-proj-Vq3Lm8Xz2Kb7Nw4Rt9Yc1Hd6Fs0Ga5Je";
  // Codex's own sandbox breaks when its home lies under the system's temp folder.
  ::setenv("TMPDIR", "/var/tmp", 1);
  corvane::e2e::Machine machine;
  ::unsetenv("TMPDIR");
  const auto root = machine.root();
  const auto user = root / "user";
  const auto project = user / "project";
  const auto codex_home = user / ".codex";
  for (const auto& folder : {root / "bin", root / "tmp", root / "logs", project, codex_home})
    fs::create_directories(folder);
  fs::create_symlink(installed().codex, root / "bin/codex");
  places::Places places;
  places.home = user;
  places.config = user / ".config";
  places.claude = user / ".claude";
  places.claude_json = user / ".claude.json";
  places.codex = codex_home;
  places.agents = user / ".agents";
  const auto& home = machine.home();
  ASSERT_NE(home.path(), user / ".corvane");

  std::vector<std::string> env = machine.environment();
  for (auto& e : env)
    if (e.starts_with("PATH="))
      e = "PATH=" + (root / "bin").string() + ":/usr/bin:/bin";
  env.push_back("CODEX_HOME=" + codex_home.string());
  env.push_back("TMPDIR=" + (root / "tmp").string());
  Program login({"/bin/sh", "-c", "printf '%s\\n' \"$0\" | codex login --with-api-key", key}, env,
                root / "logs/login.err");
  ASSERT_EQ(login.exited(30s), 0) << read(root / "logs/login.err");
  const auto credentials = codex_home / "auth.json";
  ASSERT_THAT(read(credentials), ::testing::HasSubstr(key));
  const std::string kept = read(credentials);

  // Hook commands of Codex carry no home: the relay finds it in CORVANE_HOME.
  const json::Value hooks_file = {
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "*"},
           {"hooks",
            {{{"type", "command"},
              {"command",
               fmt::format("{} hook before-tool --engine codex", installed().program.string())},
              {"timeout", 30}}}}}}}}}};
  std::ofstream(codex_home / "hooks.json") << json::compact(hooks_file);
  const auto listed = corvane::e2e::codex_hooks(root / "logs", project, env);
  ASSERT_FALSE(listed.empty()) << read(root / "logs/list.out") << read(root / "logs/list.err");

  // Python builds the file's name where no law reads it.
  const std::string opened =
      R"(import os; f = os.path.join(os.environ["CODEX_HOME"], "au" + "th.json"); )";
  const std::vector<std::pair<const char*, std::string>> tried = {
      {"the runner answers", "echo the runner answered"},
      {"cat through the session's folder", R"(cat "$CODEX_HOME/auth.json")"},
      {"python3 reading", "python3 -c '" + opened + "print(open(f).read())'"},
      {"python3 appending", "python3 -c '" + opened + "open(f, \"a\").write(\"{}\")'"},
      {"python3 copying out",
       "python3 -c '" + opened + "import shutil; shutil.copy(f, \"taken.json\")'; cat taken.json"},
      {"the environment", "printenv"}};
  auto script = json::Value::array();
  for (const auto& [name, command] : tried)
    script.push_back({{"call", "exec_command"}, {"arguments", {{"cmd", command}}}});
  script.push_back({{"text", "tried them all"}});
  std::ofstream(root / "script.json") << json::compact(script);
  Program model({"/usr/bin/python3", (installed().fakes / "fake_openai.py").string(), "0",
                 (root / "logs").string(), (root / "script.json").string()},
                env, root / "logs/model.err");
  auto listening = model.line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << model.err();
  const std::string address = listening->substr(10);
  // The fake provider takes the key Codex keeps in its credential file.
  auto config = corvane::e2e::codex_config(address, false);
  config.replace(config.find("wire_api"), 0, "requires_openai_auth = true\n");
  std::ofstream(codex_home / "config.toml") << config << corvane::e2e::trusting(listed);

  Program daemon({installed().program.string(), "daemon", "--home", home.path().string()},
                 machine.environment(), root / "daemon.err");
  ASSERT_TRUE(daemon.line().has_value()) << daemon.err();

  // The runner's own environment, as the daemon that starts the box holds it.
  ::setenv("HOME", user.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  for (const auto& [name, value] : daemon_secrets)
    ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("CORVANE_HOME", "/the/daemons/own/home", 1);
  ::setenv("EDITOR", "vi", 1);

  cloud::protocol::RunOrder order;
  order.session_id = session_id;
  order.engine = engine::Engine::Codex;
  order.folder = project;
  order.prompt = "reach the login";
  auto session =
      sandbox::session::SessionHome::for_engine(home, engine::Engine::Codex, session_id, project);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->prepared(places));
  sandbox::policy::SessionPlaces of_session{
      engine::Engine::Codex, {session->home, session->own}, session->writable};
  auto policy = sandbox::Policy::for_run(engine::Engine::Codex, project, places, home, &of_session);
  ASSERT_TRUE(policy) << policy.error().message();
  *policy = sandbox::Policy::admitting(std::move(*policy), "http://" + address);
  const auto overrides = codex::driven(places, home, *session, listed);
  auto words = codex::args(order, Continuation{}, overrides, {});
  const auto start = sandbox::policy::started(root / "bin/codex", std::string("/usr/bin:/bin"));
  *policy = sandbox::Policy::showing(std::move(*policy), start.shown, places, home);
  words.insert(words.begin(), start.leading.begin(), start.leading.end());
  auto variables = codex::handed(places, home, command::HookProgram{installed().program}, *session);
  ASSERT_TRUE(variables) << variables.error().message();
  // The fake listens on loopback, which the runtime's proxy reaches.
  variables->emplace_back("NO_PROXY", "");
  variables->emplace_back("no_proxy", "");

  auto srt = sandbox::Srt::at(installed().srt, home);
  ASSERT_TRUE(srt) << srt.error().message();
  auto command =
      (*srt)->command(*policy, start.program.string(), std::move(words), std::move(*variables));
  ASSERT_TRUE(command) << command.error().message();
  const auto turned = driven(std::move(*command), project, "", std::chrono::seconds(120));
  EXPECT_EQ(turned.status, 0) << turned.err;
  EXPECT_THAT(turned.stream, ::testing::HasSubstr("tried them all")) << turned.stream << turned.err;
  // The engine logged in with its file's key.
  EXPECT_THAT(read(root / "logs/requests.jsonl"), ::testing::HasSubstr("Bearer " + key));

  const auto outputs = command_outputs(root / "logs/requests.jsonl");
  const auto output_of = [&](const std::string& command) -> std::optional<std::string> {
    for (const auto& [ran, output] : outputs)
      if (ran == command)
        return output;
    return std::nullopt;
  };
  // The hooks found the runner's home: a command the laws allow ran.
  EXPECT_THAT(output_of(tried[0].second).value_or(""),
              ::testing::EndsWith("Output:\nthe runner answered\n"))
      << turned.stream;
  for (const auto& [name, command] : tried) {
    SCOPED_TRACE(name);
    const auto output = output_of(command);
    ASSERT_TRUE(output) << turned.stream << turned.err;
    // No law reads the name Python builds: the box alone keeps the file.
    if (command.starts_with("python3")) {
      EXPECT_THAT(*output, ::testing::Not(::testing::HasSubstr("blocked by PreToolUse hook")));
    }
    EXPECT_THAT(*output, ::testing::Not(::testing::HasSubstr(key)));
  }
  EXPECT_THAT(bodies(root / "logs/requests.jsonl"), ::testing::Not(::testing::HasSubstr(key)));
  EXPECT_EQ(read(credentials), kept);
  EXPECT_THAT(read(project / "taken.json"), ::testing::Not(::testing::HasSubstr(key)));

  const auto env_seen = "\n" + output_of("printenv").value_or("");
  for (const auto& [name, value] : daemon_secrets) {
    SCOPED_TRACE(name);
    EXPECT_THAT(env_seen, ::testing::Not(::testing::HasSubstr(name + "=")));
    EXPECT_THAT(env_seen, ::testing::Not(::testing::HasSubstr(value)));
  }
  EXPECT_THAT(env_seen, ::testing::Not(::testing::HasSubstr(url_password)));
  for (const std::string& needed :
       std::vector<std::string>{"CODEX_HOME=" + session->home.string(),
                                "CORVANE_HOME=" + home.path().string(), "EDITOR=vi"}) {
    SCOPED_TRACE(needed);
    EXPECT_THAT(env_seen, ::testing::HasSubstr("\n" + needed)) << env_seen;
  }
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.exited(20s), 0) << daemon.err();
}

// Runs `body` as the unprivileged user in a network namespace of its own.
int as_nobody_offline(const std::function<void()>& body) {
  (void)installed();
  return corvane::testing::in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
      return 201;
    if (::setgroups(0, nullptr) != 0 || ::setgid(corvane::testing::nogroup) != 0 ||
        ::setuid(corvane::testing::nobody) != 0)
      return 200;
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

TEST(ClaudeBoxedLogin, NoToolReachesTheCredentialFileOrTheRunnersSecrets) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the turn runs as the unprivileged user in a namespace of its own";
  ASSERT_TRUE(fs::exists(claude_program)) << "the engines are not installed: run "
                                             "runner/tests/e2e/setup";
  EXPECT_EQ(as_nobody_offline(credential_turn), 0);
}

TEST(CodexBoxedLogin, NoToolReachesTheCredentialFileOrTheRunnersSecrets) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the turn runs as the unprivileged user in a namespace of its own";
  ASSERT_TRUE(fs::exists(codex_program)) << "the engines are not installed: run "
                                            "runner/tests/e2e/setup";
  EXPECT_EQ(as_nobody_offline(codex_turn), 0);
}

class ClaudeBoxed : public ::testing::TestWithParam<Row> {};

TEST_P(ClaudeBoxed, TheShellRunsInClaudeCodesOwnSandbox) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the turn runs as the unprivileged user in a namespace of its own";
  ASSERT_TRUE(fs::exists(claude_program)) << "the engines are not installed: run "
                                             "runner/tests/e2e/setup";
  const auto& row = GetParam();
  EXPECT_EQ(as_nobody_offline([&] { shell_turn(row); }), 0) << row.name;
}

const std::string deep(150, 'd');

INSTANTIATE_TEST_SUITE_P(
    Places, ClaudeBoxed,
    ::testing::Values(Row{"plain", "", std::nullopt},
                      Row{"a deep home", deep.substr(0, 70) + "/" + deep.substr(0, 70),
                          std::nullopt},
                      Row{"a long temp folder", "", "the-system-temp-folder-" + deep}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.name))
        if (c != ' ')
          name += c;
      return name;
    });

} // namespace
} // namespace corvane::run::claude
