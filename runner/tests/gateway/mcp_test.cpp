/*
 * Checks the gateway's message layer, first its pure functions and then a live connection. The
 * functions for versions, errors and canonical text are run over tables of inputs and expected
 * results. The live tests run a Connection on an io_context thread, joined by a socket pair to a
 * peer that the test thread plays with raw lines. With Served the peer asks and the echo handler
 * answers; with Asking the connection sends requests and the peer scripts the answers. Closing the
 * peer's end is what lets the connection, and then its thread, finish.
 */
#include "gateway/mcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "local/line.hpp"
#include "peer.hpp"

namespace corvane::gateway::mcp {
namespace {

// The four versions of the handshake era are echoed back. Whatever else is asked, be it a later
// date, no date or nothing, gets the newest of them, 2025-11-25.
TEST(Versions, AgreedAnswersTheHandshakeEraOnly) {
  const struct {
    std::string_view asked;
    std::string_view agreed;
  } rows[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"not a date", "2025-11-25"}, {"", "2025-11-25"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.asked));
    EXPECT_EQ(agreed(row.asked), row.agreed);
  }
}

// The rows fit a plain text comparison of the first ten bytes with 2026-07-28. "2026-07-28x" is
// cut to an equal text and counts, "2026-07-2" is a shorter prefix and sorts before it, and "2027"
// is already greater at its fourth byte. No version at all is not typed.
TEST(Versions, TypedFromTheLaterEraByItsFirstTenBytes) {
  const struct {
    std::optional<std::string_view> version;
    bool typed;
  } rows[] = {
      {std::nullopt, false}, {"2025-06-18", false}, {"2025-11-25", false},
      {"2026-07-28", true},  {"2026-07-28x", true}, {"2026-07-2", false},
      {"2027", true},        {"2026-07-27", false}, {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.version.value_or("(none)")));
    EXPECT_EQ(typed(row.version), row.typed);
  }
}

TEST(Versions, ARequestNamingAnUnknownVersionIsRefused) {
  // A request that names no version is accepted; only a named, unsupported one is refused.
  EXPECT_TRUE(speaks(std::nullopt));
  for (auto version : supported_versions)
    EXPECT_TRUE(speaks(std::string(version))) << version;
  auto refused = speaks(std::string("1999-01-01"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, unsupported_version);
  EXPECT_EQ(version_of(json::Value::parse(
                R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})")),
            "2026-07-28");
  // A version that is not a string reads as none, so it does not raise an error here.
  EXPECT_EQ(
      version_of(json::Value::parse(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})")),
      std::nullopt);
}

// A typed request gets resultType in its result, and server/discover gets it in either era. The
// two cache members are added for server/discover and for a typed tools/list, but not for
// tools/call or ping, whose results are not to be kept.
TEST(Versions, FittedResultsFollowTheirEra) {
  const json::Value plain = json::Value{{"tools", json::Value::array()}};
  const struct {
    std::string_view method;
    bool typed;
    bool complete;
    bool kept;
  } rows[] = {
      {"tools/list", true, true, true},      {"tools/call", true, true, false},
      {"tools/list", false, false, false},   {"server/discover", false, true, true},
      {"server/discover", true, true, true}, {"ping", true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} typed={}", row.method, row.typed));
    auto out = fitted(plain, row.method, row.typed);
    EXPECT_EQ(out.contains("resultType"), row.complete);
    if (row.complete) {
      EXPECT_EQ(out["resultType"], "complete");
    }
    EXPECT_EQ(out.contains("ttlMs"), row.kept);
    EXPECT_EQ(out.contains("cacheScope"), row.kept);
  }
}

// Data, where there is some, follows the message as compact JSON in brackets; without it the text
// ends at the message.
TEST(Errors, TextNamesCodeMessageAndData) {
  EXPECT_EQ((Error{-32601, "Method not found", std::nullopt}.text()),
            "Mcp error: -32601: Method not found");
  EXPECT_EQ((Error{-32602, "bad", json::Value{{"x", 1}}}.text()),
            "Mcp error: -32602: bad ({\"x\":1})");
  // Data may be any JSON value: the string "d" is kept as a string and not parsed further.
  auto read = Error::of(json::Value::parse(R"({"code":-32000,"message":"m","data":"d"})"));
  EXPECT_EQ(read, (Error{-32000, "m", json::Value("d")}));
}

// The text of a value is what the library writes for what it reads, or none where the strict
// reader must decide (or refuses).
TEST(Canonical, WritesWhatTheLibraryWritesOfWhatItReads) {
  // Nesting of 128 levels is the deepest that still gets a text; one level more gives none.
  const std::string deep_enough = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const struct {
    std::string text;
    bool plain; // false: none, whatever the library makes of it
  } rows[] = {
      // members in byte order of their names, at every level, white space dropped
      {R"({"b":1,"a":[true,false,null],"":{}})", true},
      {" { \"z\" : { \"y\" : 2 ,\n\t\"x\" : -3 } , \"a\" : \"\" , \"B\" : [ ] }\r\n", true},
      {R"([{"type":"text","text":"t"},{"text":"u","type":"text"}])", true},
      {R"({"é":1,"e":2,"z":3,"~":4})", true},
      // names ordered by what their escapes stand for
      {R"({"\u0062":1,"a":2,"a\"":3,"a\\":4})", true},
      // integers as the reader keeps them
      {"[0,-0,7,-12,18446744073709551615,-9223372036854775808]", true},
      {"42", true},
      {"-0", true},
      // escapes the writer writes alike, and those it writes its own way
      {R"(["a\"b\\c\n\t\r\b\f"])", true},
      {R"(["\/","a\/b"])", true},
      {R"(["\u00e9\u0041\u001f\u0000\u007f\u000a\u0022\u005C"])", true},
      {R"(["\u001F\u00E9"])", true},
      {R"(["\uD83D\uDE00","\ud83d\ude00"])", true},
      {"[\"h\xc3\xa9llo \xf0\x9f\x98\x80 \x7f\"]", true},
      {R"({"k\u0000":"\u2028"})", true},
      {deep_enough, true},
      // what the strict reader decides: fractions, exponents, integers past 64 bits, depth
      {"[1.5]", false},
      {"[1.0]", false},
      {"[1e3]", false},
      {"[-1E-3]", false},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {too_deep, false},
      // a member named twice, as it stands or through an escape, at any level
      {R"({"a":1,"a":2})", false},
      {R"({"b":1,"a":2,"b":3})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"([{"x":1,"y":2,"x":3}])", false},
      // no JSON
      {"", false},
      {" ", false},
      {R"({"a":1,})", false},
      {"[1 2]", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"("unterminated)", false},
      {"01", false},
      {"[-]", false},
      {"-", false},
      {"tru", false},
      {"nul", false},
      {R"({"a":1} x)", false},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {R"(["\uDC00"])", false},
      {R"(["\uD800"])", false},
      {R"(["\uD800\u0041"])", false},
      {"[\"a\tb\"]", false},
      {"[\"\xff\"]", false},
      {"[\"\xc3\"]", false},
      {"[\"\xed\xa0\x80\"]", false},
  };
  for (const auto& row : rows) {
    // The two nesting rows are over 250 characters long, so the trace is cut to stay readable.
    SCOPED_TRACE(row.text.substr(0, 80));
    const auto got = canonical(row.text);
    if (!row.plain) {
      // The streamed text is evaluated only when the check fails, that is when there is a value to
      // print.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    const auto library = nlohmann::json::parse(row.text);
    // The library keeps object members sorted by name, and these arguments write without
    // indentation, leave non-ASCII characters unescaped and throw on broken UTF-8. So
    // {"b":1,"a":[true,false,null],"":{}} must come out as {"":{},"a":[true,false,null],"b":1},
    // and -0 as 0.
    EXPECT_EQ(*got, library.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    // The text it gives is its own canonical text.
    EXPECT_EQ(canonical(*got), got);
  }
}

// A connection served on a thread of its own, with the peer's end of a socket pair.
class Served : public ::testing::Test {
protected:
  // Handler and coroutine are set up before the thread starts, so nothing can be read from the
  // socket while the connection has no handler.
  void start(Connection::Requested handler) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_.emplace(fds[0]);
    // The one socket is given twice, for reading and for writing.
    connection_ = std::make_shared<Connection>(context_.get_executor(), fds[1], fds[1]);
    connection_->on_request(std::move(handler));
    // Once the connection is let go, its socket closes and the peer reads the end.
    asio::co_spawn(context_, connection_->run(), [this](std::exception_ptr) {
      // This runs on the context's thread, and the reset drops the fixture's own reference, so a
      // test may use connection_ only while the connection is still being served.
      ended_ = true;
      connection_.reset();
    });
    // run() returns once the connection has ended and no other work is left, so the thread needs
    // no stop call.
    thread_ = std::thread([this] { context_.run(); });
  }
  // The peer goes first: its closed socket is the end the connection waits for. Joining before
  // that would hang. The thread is not joinable if start() was not called or failed early.
  void TearDown() override {
    peer_.reset();
    if (thread_.joinable())
      thread_.join();
  }

  // Declared before the connection so that it is destroyed after it: the connection works on this
  // context's executor.
  asio::io_context context_;
  std::shared_ptr<Connection> connection_;
  std::optional<testing::LinePeer> peer_;
  std::thread thread_;
  // Set on the context's thread and polled by the test thread, hence atomic.
  std::atomic<bool> ended_{false};
};

// Answers with the method and params it was given. The method "wait" sits on a 30 second timer to
// keep a request in flight; cancelling it makes the await throw, so the reply below is not
// reached.
asio::awaitable<Reply> echo(std::shared_ptr<Connection>, Incoming incoming) {
  if (incoming.method == "wait") {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return json::Value{{"method", incoming.method}, {"params", incoming.params}};
}

// Text that is no JSON, an empty line and an array are passed over without an answer or an end.
// Ids come back in the type they were sent in, "a" as a string and 2 as a number.
TEST_F(Served, RepliesByIdAndSkipsWhatIsNoMessage) {
  start(echo);
  peer_->send("not json at all\n");
  peer_->send("\n");
  peer_->send("[1,2]\n");
  peer_->send(R"({"jsonrpc":"2.0","id":"a","method":"one"})"
              "\n");
  peer_->send(R"({"jsonrpc":"2.0","id":2,"method":"two","params":{"k":true}})"
              "\n");
  auto first = peer_->next();
  auto second = peer_->next();
  // The two replies may arrive in either order, so they are sorted by id before the checks.
  if (first["id"] == 2)
    std::swap(first, second);
  EXPECT_EQ(first["id"], "a");
  EXPECT_EQ(first["result"]["method"], "one");
  EXPECT_EQ(second["id"], 2);
  EXPECT_EQ(second["result"]["params"]["k"], true);
}

TEST_F(Served, ALineOverTheLimitIsDroppedToItsNewline) {
  start(echo);
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"big","params":{"pad":")";
  const std::string tail = "\"}}\n";
  // Exactly at the limit, its newline included, the line is read; one byte more and it is not.
  std::string exact =
      head + std::string(local::line::limit - head.size() - tail.size(), 'x') + tail;
  // Guards the arithmetic above: the padding fills what head and tail leave, so the whole line is
  // limit bytes long.
  ASSERT_EQ(exact.size(), local::line::limit);
  std::string over = exact;
  // One more byte of padding makes the line limit + 1 long. The id replacement below swaps six
  // bytes for six and leaves that length alone.
  over.insert(head.size(), "y");
  over.replace(over.find("\"id\":1"), 6, "\"id\":9");
  // Were this line answered, the next reply would carry id 9 and not 2. Were it dropped without
  // its newline being found, the request behind it would be lost.
  peer_->send(over);
  peer_->send(R"({"jsonrpc":"2.0","id":2,"method":"after"})"
              "\n");
  auto after = peer_->next();
  EXPECT_EQ(after["id"], 2);
  peer_->send(exact);
  auto big = peer_->next();
  EXPECT_EQ(big["id"], 1);
  EXPECT_EQ(big["result"]["method"], "big");
}

TEST_F(Served, ARelayedServersOverlongLineEndsItsConnection) {
  start(echo);
  // With this set, the overlong line that was skipped in the test before now ends the connection.
  connection_->ending_on_overflow();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"big","params":{"pad":")";
  const std::string tail = "\"}}\n";
  peer_->send(head + std::string(local::line::limit + 1 - head.size() - tail.size(), 'x') + tail);
  peer_->send(R"({"jsonrpc":"2.0","id":2,"method":"after"})"
              "\n");
  // The short request behind the long line gets no answer either; the peer reads just the end.
  EXPECT_FALSE(peer_->next_or_end());
}

// SIGPIPE is ignored because a write to the closed socket would otherwise kill the test process;
// with it ignored, the failed send surfaces as the exception caught below.
TEST_F(Served, APeerThatSendsAndNeverReadsEndsTheConnection) {
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> passed{false};
  start(echo);
  // The bound is 1 << 16, or 65536, and an echo carries 16384 characters of padding, so a few
  // unwritten answers exceed it once the socket takes no more.
  connection_->bounding_outbox(1 << 16, [&passed] { passed = true; });
  // Each answer echoes its request: what waits to be written grows with every line sent.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"pad":")" +
                           std::string(16384, 'x') + "\"}}\n";
  try {
    // The count is a ceiling, about 64 MiB of requests, so that the loop stops even if the
    // connection does not end.
    for (int i = 0; i < 4096 && !ended_; ++i)
      peer_->send(line);
  } catch (const std::exception&) {
    // The connection ended and closed its end.
  }
  // The end is noted on the other thread, so it gets up to two seconds (400 times 5 ms) to show.
  for (int i = 0; i < 400 && !ended_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(passed);
}

TEST_F(Served, ACancelledRequestIsNotAnswered) {
  start(echo);
  peer_->send(R"({"jsonrpc":"2.0","id":5,"method":"wait"})"
              "\n");
  // Gives the handler time to reach its timer, so that the cancellation meets a request in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer_->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"5"}})"
              "\n");
  peer_->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})"
              "\n");
  // An answer to a request sent after the cancellations shows that the connection goes on, and its
  // id shows that nothing for 5 came before it.
  peer_->send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
              "\n");
  auto answer = peer_->next();
  EXPECT_EQ(answer["id"], 6);
  peer_->close_writing();
  EXPECT_FALSE(peer_->next_or_end()); // nothing for id 5, then the end
}

// The end of input cancels both waiting handlers. If they were waited for, the peer would see the
// end only after their 30 seconds, and behind two answers.
TEST_F(Served, RequestsInFlightAtTheEndAreCancelledUnanswered) {
  start(echo);
  peer_->send(R"({"jsonrpc":"2.0","id":1,"method":"wait"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"wait"})"
              "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peer_->close_writing();
  EXPECT_FALSE(peer_->next_or_end());
}

// The end of input completes a line just as a newline would. Only the peer's writing half is
// closed, so the answer can still reach it.
TEST_F(Served, ALastLineWithoutItsNewlineCounts) {
  start(echo);
  peer_->send(R"({"jsonrpc":"2.0","id":3,"method":"last"})");
  peer_->close_writing();
  auto answer = peer_->next();
  EXPECT_EQ(answer["id"], 3);
}

// This side asking: the peer plays a scripted server.
class Asking : public Served {
protected:
  // Starts the request on the connection's thread; the future holds its reply.
  std::future<Reply> ask(std::string method, asio::cancellation_slot slot = {}) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // The coroutine holds its own reference, so the connection outlives the reset that follows the
    // end of its run.
    auto connection = connection_;
    // Spawned on the connection's executor, so the request runs on the context's thread and not on
    // the test's. The default slot is connected to no signal, which leaves such a request
    // uncancellable from outside.
    asio::co_spawn(
        connection->executor(),
        [connection, method, promise]() -> asio::awaitable<void> {
          try {
            promise->set_value(co_await connection->request(method, json::Value::object()));
          } catch (...) {
            // A cancelled request throws. Passing that on lets get() rethrow it; otherwise the
            // promise would die unset and the caller would see a broken promise instead.
            promise->set_exception(std::current_exception());
          }
        },
        asio::bind_cancellation_slot(slot, asio::detached));
    return future;
  }
};

TEST_F(Asking, AnswersComeBackByIdPastNotifications) {
  std::vector<std::string> heard;
  start(echo);
  connection_->on_notification(
      [&heard](std::string_view method, const json::Value&) { heard.emplace_back(method); });
  auto first = ask("tools/list");
  auto second = ask("ping");
  auto a = peer_->next();
  auto b = peer_->next();
  EXPECT_NE(a["id"], b["id"]);
  // Which request reaches the peer first is left open, so the two are told apart by method.
  if (a["method"] != "tools/list")
    std::swap(a, b);
  peer_->send(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
              "\n");
  // The later request is answered first, with an error, so matching by order of arrival would give
  // the wrong replies.
  peer_->send(
      json::compact(json::Value{{"jsonrpc", "2.0"},
                                {"id", b["id"]},
                                {"error", {{"code", -32601}, {"message", "Method not found"}}}}) +
      "\n");
  peer_->send(json::compact(json::Value{{"jsonrpc", "2.0"},
                                        {"id", a["id"]},
                                        {"result", {{"tools", json::Value::array()}}}}) +
              "\n");
  auto listed = first.get();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (json::Value{{"tools", json::Value::array()}}));
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Mcp error: -32601: Method not found");
  // The notification was sent ahead of both answers on the same stream, so it has been heard by
  // the time both futures are ready.
  EXPECT_EQ(heard, (std::vector<std::string>{"notifications/tools/list_changed"}));
}

// A request that takes its result as text gets it so where it can, with what the check of a
// tool result reads of it; anything else comes as it always did.
TEST_F(Asking, AResultGoesOnAsTextWhereItCan) {
  const struct {
    std::string answer; // the members past the id
    std::optional<std::string> passed;
    bool object, content, content_list, structured;
  } rows[] = {
      {R"("result":{"structuredContent":{"b":1,"a":2},"content":[{"type":"text","text":"x\ny"}]})",
       R"({"content":[{"text":"x\ny","type":"text"}],"structuredContent":{"a":2,"b":1}})",
       true, true, true, true},
      {R"("result":{"content":"no list"})", R"({"content":"no list"})", true, true, false, false},
      {R"("result":{"structuredContent":{}})", R"({"structuredContent":{}})", true, false, false,
       true},
      {R"("result":[1])", "[1]", false, false, false, false},
      {R"("result":{"content":[],"_meta":{"t":1.5}})", std::nullopt, false, false, false, false},
      {R"("error":{"code":-32000,"message":"boom"})", std::nullopt, false, false, false, false},
      {R"("method":1,"result":{"content":[]})", R"({"content":[]})", true, true, true, false},
  };
  start(echo);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    // The request gets a bare pointer to this, so the coroutine shares ownership to keep it alive
    // until the answer is in.
    auto passed = std::make_shared<Passed>();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto connection = connection_;
    asio::co_spawn(
        connection->executor(),
        [connection, passed, promise]() -> asio::awaitable<void> {
          promise->set_value(co_await connection->request("tools/call", json::Value::object(),
                                                          nullptr, passed.get()));
        },
        asio::detached);
    auto sent = peer_->next();
    // The id comes last in the line, so the result has to be handled before it is known which
    // request it answers.
    peer_->send(R"({"jsonrpc":"2.0",)" + row.answer + R"(,"id":)" + json::compact(sent["id"]) +
                "}\n");
    const auto reply = future.get();
    const auto tree = json::Value::parse("{" + row.answer + "}");
    if (row.passed) {
      ASSERT_TRUE(reply);
      // When the result goes on as text, the reply itself is a null value and the text is the only
      // place that holds the result.
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(passed->text, *row.passed);
      EXPECT_EQ(passed->text, json::compact(tree["result"]));
      // The flags follow the rows: {"content":"no list"} is an object with content that is not a
      // list, while [1] sets none of them.
      EXPECT_EQ(passed->object, row.object);
      EXPECT_EQ(passed->content, row.content);
      EXPECT_EQ(passed->content_list, row.content_list);
      EXPECT_EQ(passed->structured, row.structured);
    } else {
      // The fraction 1.5 has no canonical text, so that result comes back as a parsed value and
      // the text stays empty. An error also leaves it empty.
      EXPECT_TRUE(passed->text.empty());
      if (tree.contains("result")) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, tree["result"]);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "Mcp error: -32000: boom");
      }
    }
  }
}

// The peer reads the request before it closes, so the request is truly waiting. Its end arrives as
// an error reply, not as an exception.
TEST_F(Asking, TheEndOfThePeerFailsWhatWaits) {
  start(echo);
  auto waiting = ask("tools/call");
  (void)peer_->next();
  peer_->close_writing();
  auto reply = waiting.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, transport_closed);
}

TEST_F(Asking, ACancelledWaitTellsThePeerOnce) {
  start(echo);
  asio::cancellation_signal signal;
  auto waiting = ask("tools/call", signal.slot());
  auto sent = peer_->next();
  // The emit is posted because a cancellation signal must not be used from another thread while
  // the request runs. The signal is a local, and the get() below waits until it has done its work.
  asio::post(connection_->executor(), [&signal] { signal.emit(asio::cancellation_type::all); });
  auto cancelled = peer_->next();
  EXPECT_EQ(cancelled["method"], "notifications/cancelled");
  EXPECT_EQ(cancelled["params"]["requestId"], sent["id"]);
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  // A late answer to the cancelled request is dropped; the connection goes on.
  peer_->send(json::compact(json::Value{
                  {"jsonrpc", "2.0"}, {"id", sent["id"]}, {"result", json::Value::object()}}) +
              "\n");
  peer_->send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  // The next line read is the answer to "p", so there was neither a second cancellation notice nor
  // a reaction to the late answer.
  EXPECT_EQ(peer_->next()["id"], "p");
}

// The context is never run: a token needs a connection, but no traffic.
TEST(Tokens, EachIsFresh) {
  asio::io_context context;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto connection = std::make_shared<Connection>(context.get_executor(), fds[0], fds[0]);
  ::close(fds[1]);
  // Tokens are compared as compact JSON text; insert reports false for one already seen, which
  // fails the check.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(seen.insert(json::compact(connection->fresh_token())).second);
}

} // namespace
} // namespace corvane::gateway::mcp
