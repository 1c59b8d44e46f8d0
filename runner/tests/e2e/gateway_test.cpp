// `corvane mcp` as packaging writes it, started by the MCP SDK's own client as an engine starts
// it, in a session the user started by hand: the built daemon, linked to the fake cloud, names
// the account's approved servers, and the gateway boxes the real filesystem and everything
// servers from npm in the pinned sandbox runtime. What the engine meets: the cloud tools and the
// relayed ones less those that are Off, a file read back as the server gave it, progress under
// the engine's own token, one cancel reaching the server and answered as cancelled, a server
// environment of the common variables and its own settings only, and no box left once the
// engine closes the pipe.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "offline.hpp"
#include "relayed_servers.hpp"
#include "sandbox/handoff.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

constexpr std::string_view credential = "cmc_mch.GatewayBoxesCredentialGatewayBoxes00";
// Planted in the gateway's environment: a secret by its name, and a plain variable no server
// was given. Neither may reach a relayed server.
const std::string secret = "otter-beacon-5521-harbour-dune";
const std::string colour = "teal-of-the-gateway-0412";
const std::string greeting = "hello from the harness";

// The filesystem server's tools in its own order, less the one its settings put Off and the one
// its approval holds Off.
const std::vector<std::string> fs_listed = {
    "read_file",      "read_text_file",   "read_media_file", "read_multiple_files",
    "edit_file",      "create_directory", "list_directory",  "list_directory_with_sizes",
    "directory_tree", "search_files",     "get_file_info",   "list_allowed_directories"};
const std::vector<std::string> everything_listed = {"echo",
                                                    "get-annotated-message",
                                                    "get-env",
                                                    "get-resource-links",
                                                    "get-resource-reference",
                                                    "get-structured-content",
                                                    "get-sum",
                                                    "get-tiny-image",
                                                    "gzip-file-as-resource",
                                                    "toggle-simulated-logging",
                                                    "toggle-subscriber-updates",
                                                    "trigger-long-running-operation",
                                                    "simulate-research-query"};

// Every process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    out[std::stoi(name)] = parent;
  }
  return out;
}

// The process and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  const auto all = parents();
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == out[i])
        out.push_back(pid);
  return out;
}

// Whether the process still runs: a zombie has ended.
bool alive(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The process's command line, its words joined by blanks, cut to 200 bytes for the messages.
std::string command_line(pid_t pid) {
  std::string line = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line.substr(0, 200);
}

// The running processes whose command line or environment names `mark`, but `spared`.
std::vector<std::string> marked(const std::string& mark, const std::set<pid_t>& spared) {
  std::vector<std::string> out;
  for (const auto& [pid, parent] : parents()) {
    if (spared.contains(pid) || !alive(pid))
      continue;
    const auto folder = fs::path("/proc") / std::to_string(pid);
    if (slurp(folder / "cmdline").find(mark) != std::string::npos ||
        slurp(folder / "environ").find(mark) != std::string::npos)
      out.push_back(fmt::format("{} {}", pid, command_line(pid)));
  }
  return out;
}

class RealServers : public ::testing::Test {
protected:
  RealServers() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
    user_ = machine_.root() / "user";
    proj_ = machine_.root() / "proj";
    servers_ = proj_ / "servers";
    for (const auto& folder : {proj_, machine_.root() / "logs", user_ / ".claude"})
      fs::create_directories(folder);
    env_ = machine_.environment();
    env_.push_back("CLAUDE_CONFIG_DIR=" + (user_ / ".claude").string());
  }
  ~RealServers() override {
    if (!HasFailure())
      return;
    std::cerr << machine_.log() << "\n" << slurp(machine_.home().path() / "harness.json") << "\n";
    // The client passes the gateway's standard error on as its own.
    std::cerr << "the gateway's standard error:\n"
              << slurp(machine_.root() / "logs/client.err") << "\n";
    for (const auto* server : {"fs", "everything"})
      std::cerr << server << "'s standard error:\n" << slurp(errors(server)) << "\n";
  }

  // The account's two servers as the cloud sends them, and their approvals on this machine: the
  // filesystem server's approval also holds move_file Off, which its settings leave to autoAllow.
  void approved() {
    const std::vector<AccountServer> servers = {
        {"fs",
         {script("server-filesystem").string(), proj_.string()},
         {{"NODE_OPTIONS", "--require " + (servers_ / "stdin_tap.cjs").string()},
          {"STDERR_TAP", errors("fs").string()}},
         {{"autoAllow", "reads"},
          {"tools",
           {{{"name", "write_file"}, {"permission", "off"}},
            {{"name", "edit_file"}, {"permission", "ask"}}}}},
         {"move_file"}},
        {"everything",
         {script("server-everything").string(), "stdio"},
         {{"GREETING", greeting},
          {"NODE_OPTIONS", "--require " + (servers_ / "stdin_tap.cjs").string()},
          {"STDIN_TAP", tap().string()},
          {"STDERR_TAP", errors("everything").string()}},
         {{"autoAllow", "everything"}, {"tools", json::Value::array()}},
         {}}};
    harness_.set("1", json::compact(e2e::approved(machine_.home(), servers)));
  }

  [[nodiscard]] fs::path tap() const { return proj_ / "everything.in"; }
  // Where a server's standard error is kept: the gateway discards it.
  [[nodiscard]] fs::path errors(const std::string& server) const {
    return proj_ / (server + ".err");
  }
  [[nodiscard]] fs::path script(const std::string& name) const {
    return server_script(servers_ / "node_modules", name);
  }

  bool logged(std::string_view line, std::chrono::milliseconds wait = 20s) {
    return eventually([&] { return machine_.log().find(line) != std::string::npos; }, wait);
  }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fakes::FakeHarness harness_{fake_};
  fs::path user_, proj_, servers_;
  std::vector<std::string> env_;
  bool skipped_ = false;
};

TEST_F(RealServers, AnEngineMeetsBoxedServersThroughThePackagedGateway) {
  const auto sdk = npm_folder / "@modelcontextprotocol/sdk";
  if (!fs::exists(sdk / "package.json") ||
      !fs::exists(server_script(npm_folder, "server-filesystem")) ||
      !fs::exists(server_script(npm_folder, "server-everything")))
    CORVANE_WANTING() << "the MCP packages are not installed: run runner/tests/e2e/setup";
  if (!fs::exists(sandbox_runtime()))
    CORVANE_WANTING() << "the pinned sandbox runtime is not installed: run scripts/setup";
  // Only loopback answers where the servers and the client run.
  if (!unshared_test(skipped_)) {
    if (skipped_)
      CORVANE_WANTING() << "this machine makes no network namespace to keep the test to "
                           "loopback";
    return;
  }
  laid_servers(servers_ / "node_modules");
  fs::copy_file(tests_folder / "stdin_tap.cjs", servers_ / "stdin_tap.cjs");
  ASSERT_NO_FATAL_FAILURE(approved());
  // Text a server must hand back as it read it: quotes, backslashes, a tab, lines and letters
  // beyond ASCII, some 64 KiB of it.
  std::string text;
  while (text.size() < 65'536)
    text += "line \"quoted\" \\ back\tslash, æøå ☃ 𝄞 and so on\n";
  const auto file = proj_ / "notes.txt";
  std::ofstream(file, std::ios::binary) << text;

  auto daemon = daemon_on(machine_, {"--sandbox", fs::canonical(sandbox_runtime()).string()});
  ASSERT_TRUE(daemon->line(20s)) << daemon->err();
  ASSERT_TRUE(logged("harness synced: revision 1, 2 resources")) << machine_.log();
  const auto mcp = machine_.home().claude_plugin() / ".mcp.json";
  ASSERT_TRUE(logged("packaged: ")) << machine_.log();
  ASSERT_TRUE(fs::exists(mcp)) << machine_.log();
  const auto closing = machine_.root() / "close-now";
  const json::Value plan{
      {"mcp", mcp.string()},
      {"cwd", proj_.string()},
      {"env",
       {{"PATH", "/usr/bin:/bin"},
        {"HOME", user_.string()},
        {"LANG", "C.UTF-8"},
        {"XDG_RUNTIME_DIR", (machine_.root() / "run").string()},
        {"DEPLOY_API_KEY", secret},
        {"PROJECT_COLOUR", colour}}},
      {"file", file.string()},
      {"direct",
       {{"command", "node"}, {"args", {script("server-filesystem").string(), proj_.string()}}}},
      {"closeWhen", closing.string()}};
  std::ofstream(machine_.root() / "plan.json") << json::compact(plan);
  Program client({"node", (tests_folder / "gateway_client.mjs").string(), sdk.string(),
                  (machine_.root() / "plan.json").string()},
                 env_, machine_.root() / "logs/client.err");
  const auto said = client.line(120s);
  ASSERT_TRUE(said.has_value()) << client.err();
  const auto seen = json::parse(*said);
  ASSERT_TRUE(seen && seen->is_object()) << *said << client.err();
  ASSERT_FALSE(seen->contains("error")) << *said << client.err();
  const auto& out = *seen;

  // The gateway the engine started is the packaged command through the command link.
  EXPECT_EQ(out["command"], (user_ / ".local/bin/corvane").string());
  EXPECT_EQ(out["args"], json::Value({"mcp", "--engine", "claude-code", "--home",
                                      machine_.home().path().string()}));

  {
    SCOPED_TRACE("the listing");
    std::vector<std::string> names = out["tools"].get<std::vector<std::string>>();
    ASSERT_GE(names.size(), 4U);
    EXPECT_EQ(
        std::vector<std::string>(names.begin(), names.begin() + 4),
        (std::vector<std::string>{"remember", "recall", "knowledge_search", "open_extension"}));
    // Each server's tools together and in its order, the servers in either order.
    std::vector<std::string> fs_group, everything_group;
    for (const auto& tool : fs_listed)
      fs_group.push_back("fs__" + tool);
    for (const auto& tool : everything_listed)
      everything_group.push_back("everything__" + tool);
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const std::vector<std::string> relayed(names.begin() + 4, names.end());
    EXPECT_TRUE(relayed == joined(fs_group, everything_group) ||
                relayed == joined(everything_group, fs_group))
        << out["tools"].dump();
  }

  {
    SCOPED_TRACE("the file read");
    const auto& read = out["read"]["answer"];
    ASSERT_TRUE(read.contains("result")) << read.dump();
    EXPECT_EQ(read["result"], out["direct"]["answer"]["result"]);
    EXPECT_EQ(read["result"]["content"][0]["text"], text);
    EXPECT_FALSE(read["result"].value("isError", false));
  }

  {
    SCOPED_TRACE("progress");
    const auto& progress = out["progress"];
    const auto& token = progress["token"];
    ASSERT_TRUE(token.is_number() || token.is_string()) << progress.dump();
    ASSERT_EQ(progress["raw"].size(), 4U) << progress.dump();
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& params = progress["raw"][i]["params"];
      EXPECT_EQ(params["progressToken"], token);
      EXPECT_EQ(params["progress"], i + 1);
      EXPECT_EQ(params["total"], 4);
    }
    // The SDK hands the client each one it takes for this call; it hands a notification to its
    // handler a moment later than an answer, so the last one, read together with the answer,
    // may come too late for it.
    const auto& heard = progress["heard"];
    EXPECT_GE(heard.size(), 3U) << progress.dump();
    for (std::size_t i = 0; i < heard.size(); ++i)
      EXPECT_EQ(heard[i]["progress"], i + 1);
    // None arrived under any other token.
    EXPECT_EQ(progress["all"], 4);
    EXPECT_EQ(progress["answer"]["result"]["content"][0]["text"],
              "Long running operation completed. Duration: 2 seconds, Steps: 4.");
  }

  {
    SCOPED_TRACE("the cancel");
    const auto& cancel = out["cancel"];
    EXPECT_NE(cancel["outcome"].get<std::string>().find("enough"), std::string::npos)
        << cancel.dump();
    EXPECT_GE(cancel["before"], 1);
    EXPECT_TRUE(cancel["after"].empty()) << cancel.dump();
    // The engine is told how the call ended, though it stopped waiting.
    EXPECT_EQ(cancel["answer"]["result"]["isError"], true) << cancel.dump();
    EXPECT_EQ(cancel["answer"]["result"]["content"][0]["text"], "everything was cancelled")
        << cancel.dump();
    ASSERT_EQ(cancel["notices"].size(), 1U) << cancel.dump();
    EXPECT_EQ(cancel["notices"][0]["requestId"], cancel["id"]);
    // What the server read: the cancelled call once, and one notice naming it.
    std::vector<json::Value> calls, notices;
    std::istringstream lines(slurp(tap()));
    for (std::string line; std::getline(lines, line);) {
      auto message = json::parse(line);
      if (!message || !message->is_object())
        continue;
      const std::string method = message->value("method", "");
      if (method == "tools/call" &&
          (*message)["params"].value("name", "") == "trigger-long-running-operation")
        calls.push_back(*message);
      if (method == "notifications/cancelled")
        notices.push_back(*message);
    }
    ASSERT_EQ(calls.size(), 2U) << slurp(tap());
    ASSERT_EQ(notices.size(), 1U) << slurp(tap());
    EXPECT_EQ(notices[0]["params"]["requestId"], calls[1]["id"]);
    EXPECT_NE(calls[0]["id"], calls[1]["id"]);
  }

  {
    SCOPED_TRACE("the server's environment");
    const auto& answer = out["env"];
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    auto env = json::parse(answer["result"]["content"][0].value("text", ""));
    ASSERT_TRUE(env && env->is_object()) << answer.dump();
    EXPECT_EQ(env->value("GREETING", ""), greeting);
    EXPECT_EQ(env->value("STDIN_TAP", ""), tap().string());
    EXPECT_EQ(env->value("LANG", ""), "C.UTF-8");
    EXPECT_EQ(env->value("HOME", ""), user_.string());
    // The server runs inside a box of the sandbox runtime.
    EXPECT_EQ(env->value("SANDBOX_RUNTIME", ""), "1");
    // What the box itself sets: its temp folders, what bash exports as it starts, and what the
    // sandbox runtime points at its own proxies.
    const std::set<std::string> boxes_own = {"TMPDIR",
                                             "CLAUDE_CODE_TMPDIR",
                                             "PWD",
                                             "SHLVL",
                                             "_",
                                             "SANDBOX_RUNTIME",
                                             "CLAUDE_CODE_HOST_HTTP_PROXY_PORT",
                                             "CLAUDE_CODE_HOST_SOCKS_PROXY_PORT",
                                             "CLOUDSDK_PROXY_ADDRESS",
                                             "CLOUDSDK_PROXY_PASSWORD",
                                             "CLOUDSDK_PROXY_PORT",
                                             "CLOUDSDK_PROXY_TYPE",
                                             "CLOUDSDK_PROXY_USERNAME",
                                             "DOCKER_HTTPS_PROXY",
                                             "DOCKER_HTTP_PROXY",
                                             "FTP_PROXY",
                                             "ftp_proxy",
                                             "GRPC_PROXY",
                                             "grpc_proxy",
                                             "RSYNC_PROXY",
                                             "GIT_CONFIG_PARAMETERS",
                                             "GIT_SSH_COMMAND",
                                             "JAVA_TOOL_OPTIONS"};
    for (const auto& [name, value] : env->items()) {
      const bool fits = sandbox::handoff::is_common(name) || name == "GREETING" ||
                        name == "NODE_OPTIONS" || name == "STDIN_TAP" || name == "STDERR_TAP" ||
                        boxes_own.contains(name);
      EXPECT_TRUE(fits) << name << "=" << value.dump();
      EXPECT_EQ(value.dump().find(secret), std::string::npos) << name;
      EXPECT_EQ(value.dump().find(colour), std::string::npos) << name;
    }
  }

  // The boxes while the gateway runs, then none once the engine closed its end.
  const pid_t gateway = out["pid"].get<pid_t>();
  const auto running = tree_of(gateway);
  std::vector<std::string> lines;
  for (pid_t pid : running)
    lines.push_back(command_line(pid));
  const auto servers = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("@modelcontextprotocol/server-") != std::string::npos;
  });
  EXPECT_GE(servers, 2) << fmt::format("{}", fmt::join(lines, "\n"));
  std::ofstream(closing) << "";
  const auto ended = client.line(30s);
  ASSERT_TRUE(ended.has_value()) << client.err();
  EXPECT_EQ(json::parse(*ended).value_or(json::Value())["exited"],
            json::Value({{"code", 0}, {"signal", nullptr}}))
      << *ended << "\n"
      << client.err();
  EXPECT_EQ(client.exited(10s), 0) << client.err();
  std::vector<std::string> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (pid_t pid : running)
          if (alive(pid))
            left.push_back(fmt::format("{} {}", pid, command_line(pid)));
        return left.empty();
      },
      10s))
      << fmt::format("{}", fmt::join(left, "\n"));
  const auto strays = marked(machine_.root().string(), {::getpid(), daemon->pid()});
  EXPECT_TRUE(strays.empty()) << fmt::format("{}", fmt::join(strays, "\n"));
  EXPECT_NE(machine_.log().find("gateway started fs with 14 tools"), std::string::npos);
  EXPECT_NE(machine_.log().find("gateway started everything with 13 tools"), std::string::npos);

  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->exited(), 0) << daemon->err();
}

} // namespace
} // namespace corvane::e2e
