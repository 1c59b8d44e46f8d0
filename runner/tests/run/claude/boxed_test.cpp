// Claude Code in its run box as a driven turn starts it: the adapter's own argument list,
// settings, environment and box policy, the pinned sandbox runtime and the real CLI against the
// fake model API on loopback. Claude Code's own sandbox must start inside the box, so that its
// shell runs a command, a pipe and a background job, wherever the home, the project and the
// system's temp folder lie.
//
// Claude Code's own sandbox refuses root inside the runtime's box, so each row runs in a child
// that enters a network namespace of its own and becomes the unprivileged user.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "room.hpp"
#include "root.hpp"
#include "run/claude/claude.hpp"
#include "sandbox/srt.hpp"

namespace corvane::run::claude {
namespace {

using testing::claude_program;
using testing::quoted;
using testing::read;
using testing::Room;
using testing::tests_folder;
namespace fs = std::filesystem;

json::Value bash(const std::string& command) {
  return {{"tool", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}};
}

// The fake model API on loopback, walking `script`; stopped when dropped.
class Model {
public:
  Model(const fs::path& logs, const json::Value& script) : logs_(logs) {
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    const std::string serve =
        fmt::format("python3 {} 0 {} {} > {} 2>&1 & echo $! > {}",
                    quoted((tests_folder / "fakes/fake_anthropic.py").string()),
                    quoted(logs.string()), quoted((logs / "script.json").string()),
                    quoted((logs / "server.out").string()), quoted((logs / "server.pid").string()));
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
  fs::path srt = folder / "lib/node_modules/@anthropic-ai/sandbox-runtime/dist/cli.js";

  Installed() {
    ::chmod(folder.path().c_str(), 0755);
    fs::create_directories(folder / "bin");
    fs::copy_file(CORVANE_BIN, program);
    fs::copy_file(claude_program, claude);
    // The runtime with the packages it loads, as they lie beside it in the checkout.
    fs::create_directories(folder / "lib");
    fs::copy(fs::path(CORVANE_SRT).parent_path().parent_path().parent_path().parent_path(),
             folder / "lib/node_modules",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

// One turn in its box, as the unprivileged user in the network namespace; gtest's own
// expectations fail the child, whose exit status carries it out.
void shell_turn(const Row& row, const Installed& installed) {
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
  auto session = sandbox::session::SessionHome::claude(home, order.session_id, order.folder);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->prepared(room.places));
  const command::HookProgram program{installed.program};
  const Gathered gathered{order, room.places,     home,    *session, program, native_for({}),
                          {},    "/usr/bin:/bin", base_url};
  auto launch = launch_of(gathered);
  ASSERT_TRUE(launch) << launch.error().message();
  auto variables = variables_of(gathered);
  ASSERT_TRUE(variables) << variables.error().message();
  // What the user's own settings give a turn here: the fake's key, and no way round the
  // runtime's proxy for the loopback address the fake listens on.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ANTHROPIC_API_KEY", "sk-ant-dummy"},
           {"NO_PROXY", ""},
           {"no_proxy", ""},
           {"CLAUDE_CODE_MAX_RETRIES", "0"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"DISABLE_ERROR_REPORTING", "1"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}})
    variables->emplace_back(name, value);

  auto srt = sandbox::Srt::at(installed.srt, home);
  ASSERT_TRUE(srt) << srt.error().message();
  auto command = (*srt)->command(launch->policy, installed.claude.string(), std::move(launch->args),
                                 std::move(*variables));
  ASSERT_TRUE(command) << command.error().message();
  const auto turned =
      driven(std::move(*command), room.project, launch->input, std::chrono::seconds(120));
  EXPECT_EQ(turned.status, 0) << turned.err;
  const auto results = tool_results(turned.stream);
  ASSERT_EQ(results.size(), 4U) << turned.stream << turned.err;
  EXPECT_THAT(results[0], ::testing::HasSubstr("notes.txt"));
  EXPECT_THAT(results[1], ::testing::HasSubstr("project notes"));
  EXPECT_THAT(results[2], ::testing::MatchesRegex("[ \n]*[1-9][0-9]*[ \n]*"));
  EXPECT_THAT(results[3], ::testing::HasSubstr("waited"));
  EXPECT_THAT(turned.stream, ::testing::HasSubstr(R"("result":"ran them all")"));
}

class ClaudeBoxed : public ::testing::TestWithParam<Row> {};

TEST_P(ClaudeBoxed, TheShellRunsInClaudeCodesOwnSandbox) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: the turn runs as the unprivileged user in a namespace of its own";
  ASSERT_TRUE(fs::exists(claude_program)) << "the engines are not installed: run "
                                             "runner/tests/e2e/setup";
  const auto& row = GetParam();
  const Installed installed;
  const int status = corvane::testing::in_child([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
      return 201;
    if (::setgroups(0, nullptr) != 0 || ::setgid(corvane::testing::nogroup) != 0 ||
        ::setuid(corvane::testing::nobody) != 0)
      return 200;
    shell_turn(row, installed);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << row.name;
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
