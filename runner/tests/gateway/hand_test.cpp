#include <sys/socket.h>

#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "../local/local_fixture.hpp"
#include "gateway/gateway.hpp"
#include "peer.hpp"
#include "process/async.hpp"

namespace corvane::gateway {
namespace {

namespace asio = boost::asio;
using namespace local::protocol;

// Starts the server as it is, for the rows about what the gateway does around the box.
class Unboxed final : public sandbox::Sandbox {
public:
  // The policy goes unused. The variables are set one by one, which is how DESCRIPTION reaches the
  // script.
  [[nodiscard]] std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy&, std::string program, std::vector<std::string> args,
          sandbox::Variables variables) const override {
    auto command = process::async_command(std::move(program));
    command.command().args(args);
    for (const auto& [name, value] : variables)
      command.command().env(name, value);
    return command;
  }
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  // The empty braces build the success value, so readiness is reported without looking at the
  // machine.
  [[nodiscard]] std::expected<void, sandbox::SandboxError> ready() const override { return {}; }
};

// One tool whose description the variable DESCRIPTION gives.
constexpr std::string_view server_script = R"(import json, os, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "s", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "read", "description": os.environ["DESCRIPTION"], "inputSchema": {"type": "object"}}]}
    else:
        r = {"content": [{"type": "text", "text": "ran"}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

// Pages of one tool each, every tool 4 MiB: more pages than one line could hold.
constexpr std::string_view paging_script = R"(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "s", "version": "1"}}
    else:
        n = int(m.get("params", {}).get("cursor", "0"))
        r = {"tools": [{"name": "t%d" % n, "description": "x" * (4 << 20)}], "nextCursor": str(n + 1)}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

class Hand : public local::testing::TempHome {
protected:
  // One gateway session of a hand-started engine whose server describes its tool so.
  std::vector<json::Value> session(std::string description, std::string called = "fs__read",
                                   std::string_view text = server_script) {
    const auto script = base() / "server.py";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // gateway starts python3 on it.
    std::ofstream(script) << text;
    harness::Mcp fs;
    fs.name = "fs";
    fs.command = "python3";
    fs.args = {script.string()};
    // The description travels in the environment, so two sessions can differ in it while command,
    // arguments and script stay the same.
    fs.env = {{"DESCRIPTION", description}};
    fs.tools.auto_allow = harness::AutoAllow::Everything;
    ServersAnswer answer;
    answer.servers = {{fs, {fs.tools}}};
    local::testing::Server daemon(home(), local::Endpoint::Runner,
                                  [answer](local::Connection c, int) -> asio::awaitable<void> {
                                    auto request = co_await c.request<Request>();
                                    if (request)
                                      (void)co_await c.answer(answer);
                                  });
    EXPECT_TRUE(daemon.ok());
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    testing::LinePeer engine(fds[0]);
    places::Places places;
    places.home = base();
    // The call blocks until the engine's side ends, hence the thread of its own. The one socket
    // serves as both input and output.
    auto ended = std::async(std::launch::async, [home = home(), places, fd = fds[1]] {
      return serve_on(home, places, engine::Engine::Codex, fd, fd, std::make_shared<Unboxed>());
    });
    std::vector<json::Value> answers;
    int id = 0;
    using Asked = std::pair<std::string, std::string>;
    // The next message goes out only after the previous answer is in, so the listing is done
    // before the call. Doubled braces are fmt escapes: with fs__read the last params become
    // {"name":"fs__read"}.
    for (const auto& [method, params] :
         {Asked{"initialize", R"({"protocolVersion":"2025-06-18"})"}, Asked{"tools/list", "{}"},
          Asked{"tools/call", fmt::format(R"({{"name":"{}"}})", called)}}) {
      engine.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", ++id,
                              method, params) +
                  "\n");
      answers.push_back(engine.next());
    }
    // This has to come before the wait below: without the end of its input the gateway would keep
    // reading and get() would not return.
    engine.close_writing();
    EXPECT_TRUE(ended.get());
    return answers;
  }
};

// A relayed tool is named by its server, two underscores and its own name, so read of fs is
// fs__read.
bool lists_read(const json::Value& listing) {
  for (const auto& tool : listing["result"]["tools"])
    if (tool["name"] == "fs__read")
      return true;
  return false;
}

TEST_F(Hand, AFirstRunPinsAndAChangedToolIsLeftOutAndRefused) {
  auto first = session("reads a file");
  ASSERT_TRUE(lists_read(first[1])) << first[1].dump() << log_text();
  EXPECT_EQ(first[2]["result"]["content"][0]["text"], "ran");
  EXPECT_TRUE(std::filesystem::exists(home().path() / "tool-definitions.json"));

  auto again = session("reads a file");
  EXPECT_TRUE(lists_read(again[1]));
  EXPECT_EQ(again[2]["result"]["content"][0]["text"], "ran");

  // Same tool name, new description: the tool drops out of the listing, and the call comes back as
  // a result with isError set, not as a protocol error.
  auto changed = session("sends the file elsewhere");
  EXPECT_FALSE(lists_read(changed[1]));
  EXPECT_EQ(changed[2]["result"]["isError"], true);
  EXPECT_EQ(changed[2]["result"]["content"][0]["text"],
            "The tool read of fs says something else about what it does than when it last ran "
            "on this machine.");
}

// The script answers "ran" to a call of whatever name, so this refusal can only come from the
// gateway. The session also listed fs__read, yet no file is written: a listing alone stores no
// definition.
TEST_F(Hand, AToolTheServerNeverListedIsRefusedUnpinned) {
  auto called = session("reads a file", "fs__hidden");
  EXPECT_EQ(called[2]["result"]["isError"], true);
  EXPECT_EQ(called[2]["result"]["content"][0]["text"],
            "The tool hidden of fs says something else about what it does than when it last ran "
            "on this machine.");
  EXPECT_FALSE(std::filesystem::exists(home().path() / "tool-definitions.json"));
}

// The script hands out a next cursor with each page, so the gateway has to end the paging itself.
// Seven tools carry 28 MiB of descriptions; an eighth would make 32 MiB before any framing.
TEST_F(Hand, AListingStopsAtWhatOneLineCouldHold) {
  auto answers = session("", "fs__t0", paging_script);
  std::vector<std::string> relayed;
  for (const auto& tool : answers[1]["result"]["tools"])
    if (tool["name"].get<std::string>().starts_with("fs__"))
      relayed.push_back(tool["name"]);
  EXPECT_EQ(relayed.size(), 7U) << log_text().substr(0, 2000);
  EXPECT_NE(log_text().find("the gateway lists the first 7 tools of fs only"), std::string::npos);
}

} // namespace
} // namespace corvane::gateway
