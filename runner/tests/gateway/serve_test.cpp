/*
 * Talks to a gateway that has no daemon behind it and checks the protocol itself: version
 * agreement, ways to open a session, answers, errors and how the session ends. Each session is a
 * start, some requests and an end; start runs serve_on on another thread over a socket pair, and
 * end closes the input and hands back its result. Without a daemon only the gateway's own tools
 * are listed, and calls that need more come back as tool errors.
 */
#include <sys/socket.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "gateway/gateway.hpp"
#include "gateway/mcp.hpp"
#include "peer.hpp"
#include "scratch.hpp"

namespace corvane::gateway {
namespace {

// One gateway on a socket pair, with a home no daemon serves.
class Session : public ::testing::Test {
protected:
  // May be called again within one test, once end has finished the session before; peer and future
  // are then replaced.
  void start(engine::Engine engine = engine::Engine::ClaudeCode) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_.emplace(fds[0]);
    auto home = home::Home::resolve(scratch_ / "home");
    ASSERT_TRUE(home);
    places::Places places;
    places.home = scratch_.path();
    ended_ = std::async(std::launch::async, [home = *home, places, engine, fd = fds[1]] {
      return serve_on(home, places, engine, fd, fd);
    });
  }
  // Reads exactly one line, so nothing unread may be left over from an earlier request.
  json::Value ask(int id, std::string_view method, std::string_view params = "{}") {
    peer_->send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method,
                            params) +
                "\n");
    return peer_->next();
  }
  // Closes only the writing half, then waits for serve_on to return. The future gives its result
  // once, so this is called once per start.
  std::expected<void, GatewayError> end() {
    peer_->close_writing();
    return ended_.get();
  }

  corvane::testing::Scratch scratch_;
  std::optional<testing::LinePeer> peer_;
  std::future<std::expected<void, GatewayError>> ended_;
};

TEST_F(Session, InitializeAgreesAVersionAndDescribesTheGateway) {
  // A version that initialize can agree to is echoed; anything else gets 2025-11-25. That includes
  // 2026-07-28, which the gateway does speak, but through each request's _meta, as the next test
  // shows.
  const struct {
    std::string_view asked;
    std::string_view agreed;
  } rows[] = {{"2025-06-18", "2025-06-18"},
              {"2025-11-25", "2025-11-25"},
              {"2026-07-28", "2025-11-25"},
              {"2030-01-01", "2025-11-25"},
              {"whatever", "2025-11-25"}};
  // All rows share one session, so initialize may be repeated. Codex is chosen to show that the
  // instructions name the engine.
  start(engine::Engine::Codex);
  int id = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.asked));
    auto answer = ask(
        ++id, "initialize",
        fmt::format(
            R"({{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}})",
            row.asked));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const auto& result = answer["result"];
    EXPECT_EQ(result["protocolVersion"], row.agreed);
    EXPECT_EQ(result["capabilities"], (json::Value{{"tools", json::Value::object()}}));
    EXPECT_EQ(result["serverInfo"],
              (json::Value{{"name", "corvane"}, {"version", server_version}}));
    EXPECT_EQ(result["instructions"],
              "Corvane's gateway for codex: the cloud tools and the harness's MCP servers on this "
              "machine, named <server>__<tool>.");
    // This member belongs to the answers of the newer protocol, and an initialize answer must stay
    // without it.
    EXPECT_FALSE(result.contains("resultType"));
  }
  EXPECT_TRUE(end());
}

TEST_F(Session, AnyEraOpensTheSession) {
  // The version travels inside the request, so a session can open with this listing and no
  // initialize.
  const std::string modern =
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";
  const struct {
    std::string_view what;
    std::string_view before; // lines sent ahead of the first message
    std::string_view method;
    std::string params;
  } rows[] = {
      {"discover", "", "server/discover", "{}"},
      {"modern list", "", "tools/list", modern},
      {"garbage first", "garbage\n[]\n{\"no\":\"method\"}\n", "initialize",
       R"({"protocolVersion":"2025-06-18"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.what));
    // A session opens only once, so each row needs a new one.
    start();
    peer_->send(row.before);
    auto answer = ask(1, row.method, row.params);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    if (row.method == "server/discover") {
      EXPECT_EQ(answer["result"]["supportedVersions"].size(), mcp::supported_versions.size());
      EXPECT_EQ(answer["result"]["ttlMs"], 0);
      EXPECT_EQ(answer["result"]["cacheScope"], "private");
      EXPECT_EQ(answer["result"]["resultType"], "complete");
      EXPECT_EQ(answer["result"]["capabilities"], (json::Value{{"tools", json::Value::object()}}));
    }
    if (row.method == "tools/list") {
      // Just the gateway's own four, as no daemon names any servers.
      EXPECT_EQ(answer["result"]["tools"].size(), 4u);
      EXPECT_EQ(answer["result"]["resultType"], "complete");
      EXPECT_TRUE(answer["result"].contains("ttlMs"));
    }
    EXPECT_TRUE(end());
  }
}

TEST_F(Session, StdinEndingBeforeAnyMessageIsTheStdioError) {
  // None of these counts as a message: nothing at all, a line that is not JSON, and an object with
  // an id but no method.
  for (std::string_view sent : {"", "garbage\n", "{\"id\":1}\n"}) {
    SCOPED_TRACE(std::string(sent));
    start();
    peer_->send(sent);
    auto ended = end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), GatewayError::Kind::Stdio);
    // Only the start is compared, because the cause follows the colon.
    EXPECT_TRUE(
        ended.error().message().starts_with("the gateway could not speak MCP on its stdio: "));
  }
}

TEST_F(Session, RequestsGetTheirAnswersOrTheirErrors) {
  start();
  // The answer is not checked, but reading it keeps the later answers in step with their requests.
  ask(1, "initialize", R"({"protocolVersion":"2025-06-18"})");
  // A notification gets no answer; if one came, the first row would read it in place of its own.
  peer_->send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  const struct {
    std::string_view method;
    std::string params;
    int code;         // 0: a result
    std::string text; // the message, or the first content text of a tool result
    bool is_error;
  } rows[] = {
      {"ping", "{}", 0, "", false},
      {"prompts/list", "{}", -32601, "prompts/list", false},
      {"resources/read", "{}", -32601, "resources/read", false},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}})",
       -32022, "Unsupported protocol version", false},
      {"tools/call", R"({"name":"nothing"})", 0, "Corvane has no tool nothing", true},
      {"tools/call", R"({"name":"fs__read","arguments":{}})", 0, "The MCP server fs is not running",
       true},
      {"tools/call", R"({"name":"remember"})", 0, "Corvane is not running on this machine: ", true},
  };
  // Id 1 went to initialize, so the rows start at 2.
  int id = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.method, row.params));
    auto answer = ask(++id, row.method, row.params);
    EXPECT_EQ(answer["id"], id);
    if (row.code != 0) {
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(answer["error"]["code"], row.code);
      EXPECT_EQ(answer["error"]["message"], row.text);
      continue;
    }
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // The ping row has no text to compare: having a result is enough.
    if (row.text.empty())
      continue;
    EXPECT_EQ(answer["result"]["isError"], row.is_error);
    // A prefix is enough, since the row for remember ends in a colon with the cause after it.
    EXPECT_TRUE(answer["result"]["content"][0]["text"].get<std::string>().starts_with(row.text))
        << answer.dump();
  }
  EXPECT_TRUE(end());
}

} // namespace
} // namespace corvane::gateway
