// The start pass of a gateway in a session started by hand, with its working folder gone: a pass
// that keeps its servers builds no box, only a pass that must start a server says that no box
// can be built, and either way the daemon's fresh settings reach the kept servers and the
// servers it dropped are retired.

#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../local/local_fixture.hpp"
#include "gateway/gateway.hpp"
#include "peer.hpp"
#include "unboxed.hpp"

namespace corvane::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace local::protocol;

// One tool, "read", which answers "ran".
constexpr std::string_view server_script = R"(import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "s", "version": "1"}}
    elif m["method"] == "tools/list":
        r = {"tools": [{"name": "read", "inputSchema": {"type": "object"}}]}
    else:
        r = {"content": [{"type": "text", "text": "ran"}]}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}), flush=True)
)";

class Pass : public local::testing::TempHome {
protected:
  void SetUp() override {
    TempHome::SetUp();
    before_ = fs::current_path();
    fs::create_directories(base() / "work");
    fs::current_path(base() / "work");
    std::ofstream(base() / "server.py") << server_script;
  }
  void TearDown() override {
    // The engine's end closes first, so the gateway ends and is awaited.
    if (engine_) {
      engine_->close_writing();
      if (ended_.valid()) {
        EXPECT_TRUE(ended_.get());
      }
    }
    engine_.reset();
    daemon_.reset();
    fs::current_path(before_);
    TempHome::TearDown();
  }

  // A stand-in daemon answering "servers" with what `name` set last, and a hand session's
  // gateway on it, past its handshake.
  void open() {
    daemon_.emplace(home(), local::Endpoint::Runner,
                    [this](local::Connection c, int) -> asio::awaitable<void> {
                      auto request = co_await c.request<Request>();
                      ServersAnswer now;
                      {
                        std::lock_guard hold(lock_);
                        now = answer_;
                      }
                      if (request)
                        (void)co_await c.answer(now);
                    });
    ASSERT_TRUE(daemon_->ok());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    engine_.emplace(fds[0]);
    places::Places places;
    places.home = base();
    ended_ = std::async(std::launch::async, [home = home(), places, fd = fds[1]] {
      return serve_on(home, places, engine::Engine::Codex, fd, fd,
                      std::make_shared<testing::Unboxed>());
    });
    engine_->send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n");
    (void)engine_->next();
  }

  // The approved server `name`, its tools all On unless `read` is Off.
  [[nodiscard]] trust::grants::Served served(const std::string& name, bool read_off) const {
    harness::Mcp server;
    server.name = name;
    server.command = "python3";
    server.args = {(base() / "server.py").string()};
    server.tools.auto_allow = harness::AutoAllow::Everything;
    if (read_off)
      server.tools.tools.push_back({"read", harness::Permission::Off});
    return {server, {server.tools}};
  }

  // What the daemon names now.
  void name(std::vector<trust::grants::Served> servers) {
    std::lock_guard hold(lock_);
    answer_.servers = std::move(servers);
  }

  // The text of the answer to a call of `tool`.
  json::Value call(int id, const std::string& tool) {
    engine_->send(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}"}}}})",
                    id, tool) +
        "\n");
    return engine_->next()["result"]["content"][0]["text"];
  }

  fs::path before_;
  std::mutex lock_;
  ServersAnswer answer_;
  std::optional<local::testing::Server> daemon_;
  std::optional<testing::LinePeer> engine_;
  std::future<std::expected<void, GatewayError>> ended_;
};

const std::string off = "The tool read of fs is Off in Corvane, so it was not called.";

TEST_F(Pass, AKeptServerTakesFreshSettingsWhenNoBoxCanBeBuilt) {
  name({served("fs", false)});
  open();
  ASSERT_EQ(call(2, "fs__read"), "ran") << log_text();

  // No box can be built in a folder that is gone.
  fs::remove(base() / "work");
  name({served("fs", true)});
  EXPECT_EQ(call(3, "fs__read"), off);
  EXPECT_EQ(log_text().find("the gateway starts no server"), std::string::npos) << log_text();

  // A server to start needs the box: the pass says why there is none and starts nothing, yet
  // the kept server still takes its fresh settings.
  name({served("fs", false), served("other", false)});
  EXPECT_EQ(call(4, "other__read"), "The MCP server other is not running");
  EXPECT_NE(log_text().find("the gateway starts no server: cannot prepare the box: "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(call(5, "fs__read"), "ran");
}

TEST_F(Pass, APassThatCannotStartStillRenewsAndRetires) {
  name({served("fs", false), served("gone", false)});
  open();
  ASSERT_EQ(call(2, "fs__read"), "ran") << log_text();
  ASSERT_EQ(call(3, "gone__read"), "ran") << log_text();

  // The daemon sets a tool Off, drops one server and adds one, in a folder where no box can be
  // built.
  fs::remove(base() / "work");
  name({served("fs", true), served("new", false)});
  EXPECT_EQ(call(4, "fs__read"), off);
  EXPECT_NE(log_text().find("the gateway starts no server: cannot prepare the box: "),
            std::string::npos)
      << log_text();
  EXPECT_EQ(call(5, "gone__read"), "The MCP server gone is not running");
  EXPECT_EQ(call(6, "new__read"), "The MCP server new is not running");

  // The failure is not kept: once a box can be built, the next pass starts the new server.
  fs::create_directories(base() / "work");
  fs::current_path(base() / "work");
  EXPECT_EQ(call(7, "new__read"), "ran") << log_text();
  EXPECT_EQ(call(8, "fs__read"), off);
}

} // namespace
} // namespace corvane::gateway
