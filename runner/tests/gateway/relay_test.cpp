/*
 * Runs a gateway between an engine's end held by the test and MCP servers scripted on threads, and
 * checks what comes back through it. A request goes over a socket pair to serve_on, which asks an
 * in-process daemon for its servers and then has it serve one; the daemon hands that connection's
 * descriptor to a script thread. Answers return the same way. The fixture finishes the handshake
 * before a test body starts, and takes the parts down from the engine's end inward. What other
 * threads write, the cancellations and the count of serves, is read under a mutex.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../local/local_fixture.hpp"
#include "gateway/gateway.hpp"
#include "peer.hpp"

namespace corvane::gateway {
namespace {

using namespace local::protocol;
using local::testing::Server;
namespace asio = boost::asio;

// The cancellations the scripted servers heard.
std::mutex cancels_mutex;
// Shared by every script thread and kept from test to test, so a test that counts entries must
// clear it first.
std::vector<json::Value> cancels;

// A scripted MCP server: answers the handshake, lists three tools, and answers each call as its
// tool's name says.
void script(int fd) {
  // The peer owns the descriptor and closes it on each way out of this function.
  testing::LinePeer peer(fd);
  for (;;) {
    std::optional<json::Value> line;
    try {
      // Silence for 30 seconds throws, and so does a line that is not JSON. An exception leaving a
      // thread's function would end the whole test program, so the script just stops.
      line = peer.next_or_end(30'000);
    } catch (...) {
      return;
    }
    if (!line)
      return;
    const auto& m = *line;
    // A cancellation has no id, so it must be picked out before the check below, which skips
    // whatever expects no answer.
    if (m.value("method", "") == "notifications/cancelled") {
      std::lock_guard lock(cancels_mutex);
      // Kept as a JSON value, not as text, so that a test can check the id's type as well.
      cancels.push_back(m["params"]["requestId"]);
      continue;
    }
    if (!m.contains("id") || !m.contains("method"))
      continue;
    const std::string method = m["method"];
    json::Value answer{{"jsonrpc", "2.0"}, {"id", m["id"]}};
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", {{"tools", json::Value::object()}}},
                          {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      // Sent ahead of the answer on purpose: the gateway must pass over a notification while it
      // waits for the listing.
      peer.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n");
      // Eight entries, of which six are distinct named tools: read comes twice with different
      // titles, and one has no name.
      answer["result"] = json::Value::parse(
          R"({"tools":[{"name":"read","title":"Read","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object"}},
                      {"name":"wild","inputSchema":{"type":"object"}},
                      {"name":"off_tool","inputSchema":{"type":"object"}},
                      {"name":"err","annotations":{"readOnlyHint":true}},
                      {"name":"bad","annotations":{"readOnlyHint":true}},
                      {"name":"read","title":"Read again"},
                      {"title":"nameless"},
                      {"name":"slow","annotations":{"readOnlyHint":true}}]})");
    } else if (method == "tools/call") {
      const std::string tool = m["params"]["name"];
      // Indexed without a check, so the script counts on _meta being in each call it gets, even
      // when the engine gave no token.
      const auto& meta = m["params"]["_meta"];
      // The progress line goes out before any answer, also for slow, so a test that has read it
      // knows the call arrived.
      if (meta.contains("progressToken"))
        peer.send(json::compact(json::Value{
                      {"jsonrpc", "2.0"},
                      {"method", "notifications/progress"},
                      {"params", {{"progressToken", meta["progressToken"]}, {"progress", 1}}}}) +
                  "\n");
      if (tool == "slow")
        continue; // answers never: only a cancel ends it
      // The result exactly as the call's "raw" argument spells it.
      // Read without indexing: a call may come with no arguments at all.
      if (const auto arguments = m["params"].value("arguments", json::Value::object());
          arguments.is_object() && arguments.contains("raw")) {
        // The text is pasted in unparsed, so spellings such as 1.50 or \/ reach the gateway
        // intact. Putting result before jsonrpc and id also shows that the gateway does not depend
        // on member order.
        peer.send(R"({"result":)" + arguments["raw"].get<std::string>() +
                  R"(,"jsonrpc":"2.0","id":)" + json::compact(m["id"]) + "}\n");
        continue;
      }
      if (tool == "err")
        answer["error"] = {{"code", -32000}, {"message", "boom"}};
      else if (tool == "bad")
        answer["result"] = {{"content", "no list"}};
      else
        answer["result"] = {
            {"content",
             {{{"type", "text"},
               {"text",
                tool + ":" + json::compact(m["params"].value("arguments", json::Value()))}}}},
            {"isError", tool == "wild"}};
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    peer.send(json::compact(answer) + "\n");
  }
}

// Reads are allowed automatically and off_tool is Off. The command is never run here, because the
// fixture's daemon starts a script thread instead.
harness::Mcp entry(std::string name) {
  harness::Mcp out;
  out.name = std::move(name);
  out.command = "scripted";
  out.tools = {harness::AutoAllow::Reads, {{"off_tool", harness::Permission::Off}}};
  return out;
}

// A daemon that drives the asking gateway's run: it names its servers and serves them itself.
class Relayed : public local::testing::TempHome {
protected:
  // The daemon must be up before the gateway starts, and the answer to initialize is read here, so
  // the first line a test reads belongs to its own request.
  void SetUp() override {
    TempHome::SetUp();
    // One usable server and three that are not relayed: a second fs that differs only in its
    // arguments, a name ending in an underscore, and a name containing the separator itself.
    servers_.servers = {
        {entry("fs"), {{harness::AutoAllow::Everything, {}}}},
        {[] {
           auto doubled = entry("fs");
           doubled.args = {"another"};
           return doubled;
         }(),
         {}},
        {entry("a_"), {{harness::AutoAllow::Everything, {}}}},
        {entry("x__y"), {{harness::AutoAllow::Everything, {}}}},
    };
    servers_.boxed = true;
    // Handles one request per connection. A request for the servers gets the list, a request to
    // serve turns the connection into a stream for a script, and anything else gets a tool error.
    daemon_.emplace(home(), local::Endpoint::Runner,
                    [this](local::Connection c, int) -> asio::awaitable<void> {
                      auto request = co_await c.request<Request>();
                      if (!request)
                        co_return;
                      if (std::holds_alternative<ServersRequest>(request->op)) {
                        (void)co_await c.answer(servers_);
                        co_return;
                      }
                      const auto* serve = std::get_if<ServeRequest>(&request->op);
                      if (!serve) {
                        ToolAnswer cloud{local::protocol::tool_error("cloud")};
                        (void)co_await c.answer(std::move(cloud));
                        co_return;
                      }
                      // Named first: GCC 12 destroys a temporary inside co_await twice.
                      ServedAnswer accepted{serve->server};
                      auto carried = co_await c.into_served(std::move(accepted));
                      if (!carried)
                        co_return;
                      // Ownership of the descriptor passes to the script's peer; without the
                      // release it would be closed twice.
                      const int fd = carried->stream.release();
                      // This runs on the daemon's side while the test's thread may be reading
                      // serves_.
                      std::lock_guard lock(mutex_);
                      ++serves_;
                      scripts_.emplace_back(script, fd);
                    });
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    int fds[2];
    // The gateway reads and writes the same end. Shutting down the engine's writing half then ends
    // the gateway's input while answers can still come back.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    engine_.emplace(fds[0]);
    places::Places places;
    places.home = base();
    // Home and places are copied because the thread outlives this function. The async policy is
    // needed: a deferred call would not run until get, and the handshake below would time out.
    ended_ = std::async(std::launch::async, [home = home(), places, fd = fds[1]] {
      return serve_on(home, places, engine::Engine::ClaudeCode, fd, fd);
    });
    send(0, "initialize", R"({"protocolVersion":"2025-06-18"})");
    (void)engine_->next();
  }
  // The order matters. Ending the engine's input lets serve_on return, and with the gateway gone
  // the scripts' streams end, so the joins finish. Only then do the daemon and the home it uses go
  // away.
  void TearDown() override {
    engine_->close_writing();
    (void)ended_.get();
    for (auto& t : scripts_)
      t.join();
    daemon_.reset();
    TempHome::TearDown();
  }
  void send(int id, std::string_view method, std::string_view params) {
    engine_->send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id,
                              method, params) +
                  "\n");
  }
  // Takes the very next line as the answer, so it suits only calls without a progress token. The
  // extra text is pasted after the arguments and must start with a comma.
  json::Value call(int id, std::string_view tool, std::string_view extra = "") {
    send(id, "tools/call", fmt::format(R"({{"name":"{}","arguments":{{"k":1}}{}}})", tool, extra));
    auto answer = engine_->next();
    EXPECT_EQ(answer["id"], id) << answer.dump();
    return answer;
  }

  ServersAnswer servers_;
  std::optional<Server> daemon_;
  std::optional<testing::LinePeer> engine_;
  std::future<std::expected<void, GatewayError>> ended_;
  // Guards serves_ and scripts_, which the daemon's handler changes.
  std::mutex mutex_;
  int serves_ = 0;
  std::vector<std::thread> scripts_;
};

std::string first_text(const json::Value& answer) {
  return answer["result"]["content"][0]["text"].get<std::string>();
}

TEST_F(Relayed, ListsTheServedToolsMinusOffOnce) {
  send(1, "tools/list", "{}");
  auto listed = engine_->next();
  std::vector<std::string> names;
  for (const auto& tool : listed["result"]["tools"])
    names.push_back(tool["name"]);
  // The gateway's own four tools come first, then those of fs in the server's order, without
  // off_tool, the second read and the nameless one.
  EXPECT_EQ(names,
            (std::vector<std::string>{"remember", "recall", "knowledge_search", "open_extension",
                                      "fs__read", "fs__wild", "fs__err", "fs__bad", "fs__slow"}));
  // Index 4 is fs__read; its title shows that the first of the two entries won.
  EXPECT_EQ(listed["result"]["tools"][4]["title"], "Read");
  send(2, "tools/list", "{}");
  EXPECT_EQ(engine_->next()["result"]["tools"].size(), names.size());
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(serves_, 1); // started once, kept for the second listing
  }
  const auto log = log_text();
  // Six counts the distinct named tools, so off_tool is included although it is not listed.
  EXPECT_NE(log.find("gateway started fs with 6 tools"), std::string::npos) << log;
  EXPECT_NE(log.find("the gateway lists the tool read of fs once"), std::string::npos);
  EXPECT_NE(log.find("the gateway leaves out a tool of fs that has no name"), std::string::npos);
  EXPECT_NE(log.find("the gateway relays only the first server named fs"), std::string::npos);
  EXPECT_NE(log.find("the gateway does not relay a_: its name ends in _"), std::string::npos);
  // The server with the separator in its name is left out without a word in the log.
  EXPECT_EQ(log.find("x__y"), std::string::npos);
}

TEST_F(Relayed, CallsComeBackAsTheServerAnsweredOrSayWhy) {
  // No listing is asked for first, so the first call to fs has to start the server by itself. The
  // last row shows how names are split: a___t divides at the first double underscore into server a
  // and tool _t.
  const struct {
    std::string_view tool;
    std::string text;
    bool is_error;
  } rows[] = {
      {"fs__read", "read:{\"k\":1}", false},
      {"fs__wild", "wild:{\"k\":1}", true}, // Ask passes when the daemon's gate asks
      {"fs__off_tool", "The tool off_tool of fs is Off in Corvane, so it was not called.", true},
      {"fs__err", "fs failed: Mcp error: -32000: boom", true},
      {"fs__bad", "fs failed: Unexpected response type", true},
      {"other__x", "The MCP server other is not running", true},
      {"a___t", "The MCP server a is not running", true},
  };
  int id = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tool));
    auto answer = call(++id, row.tool);
    EXPECT_EQ(first_text(answer), row.text);
    // A success may leave isError out, so a missing one is read as false.
    EXPECT_EQ(answer["result"].value("isError", false), row.is_error);
  }
}

// Whichever way a result goes on (as the server's text or through a tree), the engine gets
// the bytes the JSON writer writes for the server's value.
TEST_F(Relayed, AResultReachesTheEngineAsTheWriterWritesIt) {
  // An empty failed means the result must come through. The first row mixes escapes, stray blanks,
  // -0 and raw UTF-8, and 18446744073709551616 is one more than an unsigned 64-bit integer holds.
  // Structured content alone is a valid result, while neither an array nor an object with just
  // isError is.
  const struct {
    std::string_view raw;
    std::string_view failed; // the text of the tool error given instead
  } rows[] = {
      {R"({"structuredContent":{"b":"\u00e9\/\u001F","a":[1,-0,{}]},)"
       R"( "content":[{"type":"text","text":"x\"y\n)" "\xf0\x9f\x98\x80" R"("}]})",
       ""},
      {R"({"content":[{"type":"text","text":"t"}],"_meta":{"f":1.50,"e":1E2}})", ""},
      {R"({"structuredContent":{"k":18446744073709551616}})", ""},
      {R"({"structuredContent":{"k":null}})", ""},
      {R"({"content":[],"isError":true})", ""},
      {R"([{"content":[]}])", "fs failed: Unexpected response type"},
      {R"({"isError":false})", "fs failed: Unexpected response type"},
      {R"({"content":{"type":"text"}})", "fs failed: Unexpected response type"},
  };
  int id = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.raw));
    ++id;
    send(id, "tools/call",
         json::compact(
             json::Value{{"name", "fs__read"}, {"arguments", {{"raw", std::string(row.raw)}}}}));
    // Read as bytes, because parsing would hide the differences in spelling that this test is
    // about.
    auto line = engine_->text_or_end();
    ASSERT_TRUE(line);
    const json::Value result =
        row.failed.empty() ? json::Value::parse(row.raw) : failure(row.failed);
    // The members come in the order id, jsonrpc, result, though the script sent result first.
    EXPECT_EQ(*line,
              fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, json::compact(result)));
  }
}

TEST_F(Relayed, ProgressReachesTheEngineUnderItsOwnToken) {
  send(3, "tools/call", R"({"name":"fs__read","_meta":{"progressToken":"engine-7"}})");
  auto progress = engine_->next();
  EXPECT_EQ(progress["method"], "notifications/progress");
  EXPECT_EQ(progress["params"]["progressToken"], "engine-7");
  EXPECT_EQ(progress["params"]["progress"], 1);
  auto answer = engine_->next();
  EXPECT_EQ(answer["id"], 3);
  EXPECT_EQ(first_text(answer), "read:null"); // no arguments given, none sent
  // Without a token of the engine's, no progress reaches it.
  auto plain = call(4, "fs__read");
  // Had a progress line come through, call would have taken it for the answer and failed on its
  // id.
  EXPECT_EQ(first_text(plain), "read:{\"k\":1}");
}

TEST_F(Relayed, AnEngineCancelReachesTheServerOnceAndIsAnsweredAsCancelled) {
  {
    std::lock_guard lock(cancels_mutex);
    cancels.clear();
  }
  send(30, "tools/call", R"({"name":"fs__slow","_meta":{"progressToken":9}})");
  // Waiting for this line keeps the cancellation from overtaking the call.
  auto progress = engine_->next(); // the call reached the server
  EXPECT_EQ(progress["params"]["progressToken"], 9);
  engine_->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":30}})"
                "\n");
  // Waits up to two seconds, 200 rounds of 10 ms. The lock is let go before each sleep so that the
  // script can add its entry.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(cancels_mutex);
      if (!cancels.empty())
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cancelled = engine_->next();
  EXPECT_EQ(cancelled["id"], 30) << cancelled.dump();
  EXPECT_EQ(cancelled["result"]["isError"], true) << cancelled.dump();
  EXPECT_EQ(first_text(cancelled), "fs was cancelled");
  // Nothing more of the cancelled call comes.
  send(31, "ping", "{}");
  // A late second line for call 30 would be read here, ahead of the ping's answer, and fail the
  // check.
  EXPECT_EQ(engine_->next()["id"], 31);
  std::lock_guard lock(cancels_mutex);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_TRUE(cancels.front().is_number());
}

} // namespace
} // namespace corvane::gateway
