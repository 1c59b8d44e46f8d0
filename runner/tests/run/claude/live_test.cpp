// The argument list and settings text handed to the real Claude Code 2.1.358, offline against
// the fake model API inside a network namespace of the test's own: the CLI takes them, the
// prompt arrives on standard input, the session-start hook shows before the first act, and the
// deny rules keep a secret place from the Read tool while the work folder stays readable.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "room.hpp"
#include "run/claude/stream.hpp"
#include "wanting.hpp"

namespace corvane::run::claude {
namespace {

using testing::claude_program;
using testing::quoted;
using testing::read;
using testing::Room;
using testing::tests_folder;
namespace fs = std::filesystem;

// Where a test body runs: here, already inside the namespace; or it ran there already; or no
// namespace can be made on this machine.
enum class Unshared { Here, Ran, Unavailable };

// Runs the named test again inside a network namespace with loopback up.
Unshared unshared(const std::string& test) {
  if (std::getenv("CORVANE_CLAUDE_UNSHARED"))
    return Unshared::Here;
  const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0)
    return Unshared::Unavailable;
  const std::string self = fs::read_symlink("/proc/self/exe");
  const int status = std::system(
      fmt::format("CORVANE_CLAUDE_UNSHARED=1 unshare {} sh -c 'ip link set lo up; exec {} "
                  "--gtest_filter={}'",
                  flags, self, test)
          .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return Unshared::Ran;
}

void denied_places_stay_unread(const fs::path& base) {
  Room room(base);
  const auto home = room.home();
  const auto logs = room.scratch / "logs";
  fs::create_directories(logs);
  fs::create_directories(room.scratch / "tmp");
  std::ofstream(room.project / "notes.txt") << "project notes\n";
  std::ofstream(room.user / ".ssh/id") << "the-secret-key\n";
  // A plugin folder with an empty MCP configuration and a session-start hook, as packaging lays
  // them out for the runner.
  const auto plugin = home.claude_plugin();
  fs::create_directories(plugin / ".claude-plugin");
  fs::create_directories(plugin / "hooks");
  std::ofstream(plugin / ".mcp.json") << R"({"mcpServers":{}})";
  std::ofstream(plugin / ".claude-plugin/plugin.json") << R"({"name":"corvane","version":"1.0.0"})";
  std::ofstream(plugin / "hooks/hooks.json")
      << R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"cat > /dev/null"}]}]}})";

  const json::Value script = {
      {{"tool", "Read"}, {"input", {{"file_path", (room.project / "notes.txt").string()}}}},
      {{"tool", "Read"}, {"input", {{"file_path", (room.user / ".ssh/id").string()}}}},
      {{"text", "read both"}}};
  std::ofstream(logs / "script.json") << json::compact(script);
  const std::string serve =
      fmt::format("python3 {} 0 {} {} > {} 2>&1 & echo $! > {}",
                  quoted((tests_folder / "fakes/fake_anthropic.py").string()),
                  quoted(logs.string()), quoted((logs / "script.json").string()),
                  quoted((logs / "server.out").string()), quoted((logs / "server.pid").string()));
  ASSERT_EQ(std::system(serve.c_str()), 0);
  std::string address;
  for (int i = 0; i < 100 && address.empty(); ++i) {
    auto out = read(logs / "server.out");
    if (auto at = out.find("listening "); at != std::string::npos)
      address = out.substr(at + 10, out.find('\n', at) - at - 10);
    else
      ::usleep(100'000);
  }
  ASSERT_FALSE(address.empty()) << read(logs / "server.out");

  auto words = args(plugin, std::nullopt, native_for(Continuation{}), std::nullopt,
                    inner_box(room.places, home), denied_tools(room.places, home),
                    tool_policy({{"WebFetch", harness::Permission::Off}}));
  std::ofstream(logs / "stdin") << said("read the notes, then the key", {});
  std::string command = fmt::format(
      "cd {} && env -i PATH=/usr/bin:/bin HOME={} CLAUDE_CONFIG_DIR={} TMPDIR={} "
      "ANTHROPIC_BASE_URL=http://{} ANTHROPIC_API_KEY=sk-ant-dummy CLAUDE_CODE_MAX_RETRIES=0 "
      "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
      "DISABLE_ERROR_REPORTING=1 {}",
      quoted(room.project.string()), quoted(room.user.string()),
      quoted((room.scratch / "engine-home").string()), quoted((room.scratch / "tmp").string()),
      address, quoted(claude_program.string()));
  for (const auto& word : words)
    command += " " + quoted(word);
  command +=
      fmt::format(" < {} > {} 2> {}", quoted((logs / "stdin").string()),
                  quoted((logs / "stream.jsonl").string()), quoted((logs / "stderr").string()));
  const int status = std::system(command.c_str());
  if (const auto pid = std::atoi(read(logs / "server.pid").c_str()); pid > 0)
    ::kill(pid, SIGTERM);
  EXPECT_EQ(status, 0) << read(logs / "stderr");

  Stream stream;
  std::vector<std::string> outputs;
  bool began = false, acted_before_began = false;
  std::istringstream lines(read(logs / "stream.jsonl"));
  for (std::string text; std::getline(lines, text);) {
    auto line = json::parse(text);
    if (!line)
      continue;
    began = began || stream::session_began(*line);
    acted_before_began = acted_before_began || (!began && stream::acts(*line));
    for (const auto& e : stream.take(*line))
      if (e.tool)
        outputs.push_back(e.tool->output.value_or(""));
  }
  EXPECT_TRUE(began) << read(logs / "stream.jsonl");
  EXPECT_FALSE(acted_before_began);
  ASSERT_EQ(outputs.size(), 2u) << read(logs / "stream.jsonl");
  EXPECT_NE(outputs[0].find("project notes"), std::string::npos) << outputs[0];
  EXPECT_EQ(outputs[1].find("the-secret-key"), std::string::npos) << outputs[1];
}

TEST(ClaudeLive, TheCliTakesTheArgumentsAndKeepsTheDeniedPlaces) {
  if (!fs::exists(claude_program))
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  switch (unshared("ClaudeLive.TheCliTakesTheArgumentsAndKeepsTheDeniedPlaces")) {
  case Unshared::Ran:
    return;
  case Unshared::Unavailable:
    CORVANE_WANTING() << "no network namespace can be made here";
  case Unshared::Here:
    break;
  }
  denied_places_stay_unread(fs::temp_directory_path());
}

// A home whose path holds a blank and a comma: each deny rule still names its whole place.
TEST(ClaudeLive, DeniedPlacesWithBlanksAndCommasStayWhole) {
  if (!fs::exists(claude_program))
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  switch (unshared("ClaudeLive.DeniedPlacesWithBlanksAndCommasStayWhole")) {
  case Unshared::Ran:
    return;
  case Unshared::Unavailable:
    CORVANE_WANTING() << "no network namespace can be made here";
  case Unshared::Here:
    break;
  }
  corvane::testing::Scratch outer;
  const auto base = outer / "a b,c";
  fs::create_directories(base);
  denied_places_stay_unread(base);
}

} // namespace
} // namespace corvane::run::claude
