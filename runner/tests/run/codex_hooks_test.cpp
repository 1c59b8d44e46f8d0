// With Codex itself (0.177.3 from the test engines): a prepared session home links the user's
// hooks file, whose hooks Codex then keys by the session home; the base overrides carry the
// user's trust over to those keys, so `hooks/list` shows them trusted there. Runs without a
// network, in a namespace of its own.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run/codex/line.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;
// Runs the real Codex program through shell lines and checks how it treats the configuration,
// session home and overrides made for it. Each test begins with unshared(), which starts that same
// test again in a network namespace and returns false in the outer run, so the rest of a body runs
// only in the inner one. The fixture's folders stand in for the user's home and the runner's home.
// Codex's output goes to files in the scratch folder, which the helpers read once the shell line
// has ended.
const fs::path codex_js =
    fs::path(CORVANE_CODEX_STREAMS) / "../../e2e/engines/node_modules/@openai/codex/bin/codex.js";
constexpr std::string_view session_id = "agt_01h2xcejqtf2nbrexx3vqjhp41";

// Within single quotes the shell takes every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An
// empty word becomes '' and so still counts as an argument.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (char c : word)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as an empty string, so failure messages can include it
// without a check.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first hook `hooks/list` names for the folder: its key, hash and trust.
struct Listed {
  // The hash is what a config must repeat as trusted_hash before Codex reports the hook as
  // "trusted".
  std::string key, hash, trust;
};

class CodexHooks : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(codex_js))
      CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
    places.home = scratch / "user";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
    for (const auto& folder : {places.codex, scratch / "tmp", scratch / "proj", runner.path()})
      fs::create_directories(folder);
    // One hook in one matcher group for one event: this is why the tests expect a key ending in
    // ":pre_tool_use:0:0" and why looking at the first listed hook is enough.
    std::ofstream(places.codex / "hooks.json")
        << R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command",)"
           R"("command":"corvane hook before-tool --engine codex","timeout":7}]}]}})";
  }

  // Rewrites config.toml whole, so trust or servers from an earlier call are gone unless passed
  // again. The argument is appended as raw TOML while [features] is still open, so it must start
  // with a table header of its own, or its keys would count as features.
  void owner_config(const std::string& trusted) {
    std::ofstream(places.codex / "config.toml")
        << "[analytics]\nenabled = false\n[features]\nplugins = false\nremote_plugin = false\n"
           "apps = false\ndaemon_auto_start = false\n"
        << trusted;
  }

  // Asks an app server started with the given CODEX_HOME and overrides for its hooks. An empty
  // hook list gives std::nullopt quietly, whereas a run without an answer also records a failure.
  std::optional<Listed> listed(const fs::path& codex_home, const std::vector<std::string>& items) {
    const auto requests = scratch / "list.jsonl";
    // One JSON message a line, the handshake first. The listing request has id 2, the number both
    // the shell loop and the parser below look for.
    std::ofstream(requests)
        << R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"t","version":"1"}}})"
           "\n"
        << R"({"method":"initialized"})"
           "\n"
        << fmt::format(R"({{"id":2,"method":"hooks/list","params":{{"cwds":["{}"]}}}})",
                       (scratch / "proj").string())
        << "\n";
    // The last listing's answer must be gone before the input side looks for this one's: the
    // shell truncates the file only as it starts the server, maybe after the first look.
    const auto out = scratch / "list.out";
    fs::remove(out);
    std::string overrides;
    for (const auto& item : items)
      overrides += " -c " + shell_word(item);
    // The input side holds the pipe open after sending the requests, so the server does not meet
    // the end of its input before it has answered. It looks for the answer up to 300 times, 0.1
    // seconds apart, so about 30 seconds, and then closes the pipe. The timeout of 40 seconds ends
    // a server that stays on after that.
    auto line = fmt::format(
        "(cat {0}; i=0; while ! grep -q '\"id\":2' {1} 2>/dev/null && [ $i -lt 300 ]; do sleep "
        "0.1; i=$((i+1)); done) | CODEX_HOME={2} HOME={3} TMPDIR={4} timeout 40 node {5} "
        "app-server{6} > {1} 2> {7}",
        shell_word(requests.string()), shell_word(out.string()), shell_word(codex_home.string()),
        shell_word(places.home.string()), shell_word((scratch / "tmp").string()),
        shell_word(codex_js.string()), overrides, shell_word((scratch / "list.err").string()));
    // A pipeline's status is that of its last command, so this sees the server failing or timing
    // out, not the input side.
    if (std::system(line.c_str()) != 0)
      ADD_FAILURE() << slurp(scratch / "list.err");
    std::istringstream lines(slurp(out));
    for (std::string text; std::getline(lines, text);) {
      // With exceptions off, a line that is not JSON becomes a discarded value, which is no object
      // and is skipped. A message without an id counts as 0 and is skipped too.
      auto value = json::Value::parse(text, nullptr, false);
      if (!value.is_object() || value.value("id", 0) != 2)
        continue;
      // The request named one folder, so its hooks are in the first entry of the data.
      const auto& hooks = value["result"]["data"][0]["hooks"];
      if (!hooks.is_array() || hooks.empty())
        return std::nullopt;
      return Listed{hooks[0]["key"], hooks[0]["currentHash"], hooks[0]["trustStatus"]};
    }
    ADD_FAILURE() << "no answer to hooks/list: " << slurp(out) << slurp(scratch / "list.err");
    return std::nullopt;
  }

  // Must stay declared before the runner's home, whose initializer uses this folder: members are
  // built in the order of their declaration.
  testing::Scratch scratch;
  home::Home runner = home::Home::resolve(scratch / "runner").value();
  places::Places places;
};

// Runs the test again without a network; true in that run.
bool unshared() {
  // Set only for the inner run. Without this test the function would go on starting the binary
  // again from within itself.
  if (std::getenv("CORVANE_CODEX_UNSHARED"))
    return true;
  // Without root, -r is needed: it makes a user namespace in which the caller counts as root and
  // may create the network namespace and raise its interface.
  const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0) {
    ADD_FAILURE() << "this machine makes no network namespace";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = fs::read_symlink("/proc/self/exe");
  // A new network namespace has just a loopback interface, and that one is down. Raising it lets
  // Codex and the fake model reach each other while nothing leads outside. The filter names the
  // current test alone, so the inner run does not repeat the others.
  int status = std::system(fmt::format("CORVANE_CODEX_UNSHARED=1 unshare {} sh -c 'ip link set "
                                       "lo up 2>/dev/null; exec {} --gtest_filter={}.{}'",
                                       flags, self, test->test_suite_name(), test->name())
                               .c_str());
  // The inner run's failure becomes the outer test's failure here, and false then tells the outer
  // body to stop.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without a network failed";
  return false;
}

TEST_F(CodexHooks, TheSessionHomeRunsTheHooksItsOwnerTrusted) {
  if (!unshared())
    return;
  owner_config("");
  auto own = listed(places.codex, {});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->key, (places.codex / "hooks.json").string() + ":pre_tool_use:0:0");
  EXPECT_EQ(own->trust, "untrusted");
  // The owner trusts it once in their own Codex folder.
  owner_config(fmt::format("[hooks.state]\n{} = {{ trusted_hash = {} }}\n", toml_string(own->key),
                           toml_string(own->hash)));
  // The key and hash Codex gave, written back as trusted_hash in the owner's config, are all it
  // takes to turn the same hook to "trusted".
  ASSERT_EQ(listed(places.codex, {})->trust, "trusted");

  auto session = sandbox::session::SessionHome::for_engine(runner, engine::Engine::Codex,
                                                           session_id, scratch / "proj");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->prepared(places));
  // Through the link Codex meets the owner's hooks under another path. A key begins with that
  // path, so trust recorded under the owner's key does not match here.
  ASSERT_TRUE(fs::is_symlink(session->home / "hooks.json"));

  // There the same hook has a key of the session home, untrusted as it stands.
  auto bare = listed(session->home, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, (session->home / "hooks.json").string() + ":pre_tool_use:0:0");
  EXPECT_EQ(bare->trust, "untrusted");

  // The owner's key and hash go in as the trusted pair. Five items come back: the three of the
  // inner box, sqlite_home and hooks.state. The last would be missing if no key could be moved.
  auto overrides = driven(places, runner, *session, {{own->key, own->hash}});
  ASSERT_EQ(overrides.size(), 5u);
  auto carried = listed(session->home, overrides);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->key, bare->key);
  EXPECT_EQ(carried->trust, "trusted");
  // The hash is the same in both homes, which is why the trust can be carried over by changing the
  // key alone.
  EXPECT_EQ(carried->hash, own->hash);
}

// One `codex exec` turn of the adapter's arguments against the fake model; its exit status.
int exec_turn(const testing::Scratch& scratch, const places::Places& places,
              const fs::path& codex_home, const std::vector<std::string>& words,
              const std::string& config) {
  const auto fakes = fs::path(CORVANE_CODEX_STREAMS) / "../../fakes";
  std::ofstream(scratch / "script.json") << R"([{"text":"All done."}])";
  std::string argv;
  for (const auto& word : words)
    argv += " " + shell_word(word);
  // The fake model starts in the background and writes its address to a file, which is awaited for
  // about 10 seconds at most. Only then can sed put the address into the config, so Codex has to
  // start last. Its status is saved before the fake is killed, as kill would replace $?. The
  // config is written to the owner's folder while CODEX_HOME names the home passed in.
  auto line = fmt::format(
      "python3 {0} 0 {1} {2} > {1}/listen 2>/dev/null & fake=$!; i=0; while ! grep -q listening "
      "{1}/listen && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
      "sed \"s|@ADDR@|$(sed 's/listening //' {1}/listen)|\" {3} > {4}; "
      "CODEX_HOME={5} HOME={6} TMPDIR={7} FAKE_API_KEY=sk-fake timeout 60 node {8}{9} "
      "< /dev/null > {1}/stream.jsonl 2> {1}/engine.err; status=$?; kill $fake; exit $status",
      shell_word((fakes / "fake_openai.py").string()), shell_word((scratch / "logs").string()),
      shell_word((scratch / "script.json").string()),
      shell_word((scratch / "config.template").string()),
      shell_word((places.codex / "config.toml").string()), shell_word(codex_home.string()),
      shell_word(places.home.string()), shell_word((scratch / "tmp").string()),
      shell_word(codex_js.string()), argv);
  // The folder and the template have to exist before the shell line runs, though the line's text
  // is already built.
  fs::create_directories(scratch / "logs");
  std::ofstream(scratch / "config.template") << config;
  int status = std::system(line.c_str());
  // A shell ended by a signal has no exit status. The -1 given instead equals neither the 0 nor
  // the 1 the callers expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// exec_turn replaces @ADDR@ with the fake's address and sets the variable named by env_key. With
// no retries, a failed request ends the turn instead of being sent again.
const std::string fake_provider = R"(model = "gpt-5.5"
model_provider = "fake"
[model_providers.fake]
name = "Fake local"
base_url = "http://@ADDR@/v1"
env_key = "FAKE_API_KEY"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0
[analytics]
enabled = false
[features]
plugins = false
remote_plugin = false
apps = false
daemon_auto_start = false
daemon_updates = false
in_app_updates = false
)";

TEST_F(CodexHooks, CodexRunsATurnUnderTheRunnersProfileAndRefusesAQuotedProfileKey) {
  if (!unshared())
    return;
  auto session = sandbox::session::SessionHome::for_engine(runner, engine::Engine::Codex,
                                                           session_id, scratch / "proj");
  ASSERT_TRUE(session);
  std::ofstream(places.codex / "auth.json") << R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-x"})";
  owner_config("");
  ASSERT_TRUE(session->prepared(places));
  cloud::protocol::RunOrder order;
  order.folder = scratch / "proj";
  order.prompt = "go";
  // With no trusted hooks passed in there is no hooks.state item, and the profile is still the
  // item at index 2, which is changed further down.
  auto overrides = driven(places, runner, *session, {});
  ASSERT_EQ(exec_turn(scratch, places, session->home, args(order, Continuation{}, overrides, {}),
                      fake_provider),
            0)
      << slurp(scratch / "logs/engine.err");
  auto stream = slurp(scratch / "logs/stream.jsonl");
  // The exit status alone would not show that the model was reached, so the stream must hold both
  // a completed turn and the text of the script.
  EXPECT_NE(stream.find(R"({"type":"turn.completed")"), std::string::npos) << stream;
  EXPECT_NE(stream.find("All done."), std::string::npos) << stream;

  // The profile's key quoted, as TOML would allow: Codex takes the quotes into the name.
  overrides[2].replace(0, std::string_view("permissions.corvane").size(),
                       "permissions.\"corvane\"");
  // The default_permissions item still names corvane, while the table now belongs to a name that
  // includes the quotes. Codex therefore finds no such profile and ends with status 1.
  EXPECT_EQ(exec_turn(scratch, places, session->home, args(order, Continuation{}, overrides, {}),
                      fake_provider),
            1);
  EXPECT_NE(slurp(scratch / "logs/engine.err").find("undefined profile"), std::string::npos)
      << slurp(scratch / "logs/engine.err");
}

// What `codex mcp list --json` run in `folder` with the overrides gives; none when Codex refused
// the configuration.
std::optional<json::Value> servers_listed(const testing::Scratch& scratch,
                                          const places::Places& places, const fs::path& folder,
                                          const std::vector<std::string>& items) {
  std::string overrides;
  for (const auto& item : items)
    overrides += " -c " + shell_word(item);
  const auto out = scratch / "mcp.json";
  // Running inside the folder makes its own .codex/config.toml count if the project is trusted.
  // Errors go to a file apart from the JSON, where the caller can read why Codex refused.
  auto line = fmt::format("cd {0} && CODEX_HOME={1} HOME={2} TMPDIR={3} timeout 40 node {4} mcp "
                          "list --json{5} > {6} 2> {7}",
                          shell_word(folder.string()), shell_word(places.codex.string()),
                          shell_word(places.home.string()), shell_word((scratch / "tmp").string()),
                          shell_word(codex_js.string()), overrides, shell_word(out.string()),
                          shell_word((scratch / "mcp.err").string()));
  if (std::system(line.c_str()) != 0)
    return std::nullopt;
  return json::Value::parse(slurp(out));
}

// Each listed server's name and whether it is on.
std::map<std::string, bool> switches(const json::Value& listed) {
  // A map sorts by name, so comparing two of them does not depend on the order in which Codex
  // lists its servers.
  std::map<std::string, bool> out;
  for (const auto& server : listed)
    out[server["name"].get<std::string>()] = server["enabled"].get<bool>();
  return out;
}

TEST_F(CodexHooks, ADrivenTurnLeavesCodexNoServerButTheGatewayAndHandsItTheRuntimeFolder) {
  if (!unshared())
    return;
  const auto trusted = places.home / "trusted";
  const auto untrusted = places.home / "untrusted";
  owner_config(fmt::format("[projects.{}]\ntrust_level = \"trusted\"\n"
                           "[mcp_servers.corvane]\ncommand = \"corvane\"\nargs = [\"mcp\"]\n"
                           "[mcp_servers.db]\ncommand = \"db-mcp\"\n"
                           "[mcp_servers.web]\nurl = \"http://127.0.0.1:9/mcp\"\n",
                           toml_string(trusted.string())));
  // Both projects get the same file and differ only in trust. Here near is a complete server,
  // while web only adds a timeout to the owner's entry and has no transport of its own.
  for (const auto& project : {trusted, untrusted}) {
    fs::create_directories(project / ".codex");
    std::ofstream(project / ".codex" / "config.toml")
        << "[mcp_servers.near]\ncommand = \"near-mcp\"\n[mcp_servers.web]\nstartup_timeout_sec = "
           "5\n";
  }
  // The server near is expected in the untrusted project too, although Codex does not list it
  // there without overrides: the override brings the command along, so Codex then knows the server
  // and shows it as off.
  const std::map<std::string, bool> only_the_gateway = {
      {"corvane", true}, {"db", false}, {"near", false}, {"web", false}};
  for (const auto& project : {trusted, untrusted}) {
    SCOPED_TRACE(project.string());
    auto bare = servers_listed(scratch, places, project, {});
    ASSERT_TRUE(bare) << slurp(scratch / "mcp.err");
    // Without overrides db is on, so finding it off below is the work of the overrides.
    EXPECT_EQ(switches(*bare).at("db"), true);
    EXPECT_EQ(switches(*bare).contains("near"), project == trusted);
    auto off = servers_off(places, project);
    ASSERT_TRUE(off) << off.error();
    // Added after the others, as servers_off leaves the gateway alone and this item only extends
    // it.
    off->push_back(gateway_reach());
    auto listed = servers_listed(scratch, places, project, *off);
    ASSERT_TRUE(listed) << slurp(scratch / "mcp.err");
    EXPECT_EQ(switches(*listed), only_the_gateway);
    // The gateway, its command kept, takes the runtime folder's variable along.
    for (const auto& server : *listed)
      if (server["name"] == "corvane") {
        EXPECT_EQ(server["transport"]["command"], "corvane");
        EXPECT_EQ(server["transport"]["env_vars"], json::Value::array({"XDG_RUNTIME_DIR"}));
      }
  }
}

} // namespace
} // namespace corvane::run::codex
