/*
 * Checks, without any pipes or sockets, how one client message is sorted into a class and how the
 * lines the gate writes itself look, byte for byte. The first two tests parse a message, hand it
 * to read_line with the connection's protocol version, and compare the returned Line as a value or
 * take the request id out of it. The last test compares whole strings, because those builders
 * return finished lines with their newline. The tests share no state, so they can run in any
 * order.
 */
#include "gateway/gate.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::gateway::gate {
namespace {

using L = Line;

json::Value parsed(std::string_view text) {
  return json::Value::parse(text);
}

// A null id is treated as no usable id: a tools/call that carries one is dropped, while the same
// call with id 3 and no valid tool name becomes Malformed and keeps the id for its answer. Missing
// arguments become an empty object, but arguments of another shape, such as [1], are kept as they
// came.
TEST(GateLines, EachClientMessageIsReadAsItsClass) {
  const struct {
    std::string_view message;
    // A version inside the message's own _meta wins over this one: the row with id 6 has a
    // connection at 2025-06-18 and a message at 2026-07-28, and its last Call field is true as for
    // id 5.
    std::optional<std::string_view> version; // the connection's
    Line line;
  } rows[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt, L{L::Dropped{}}},
      {R"("text")", std::nullopt, L{L::Dropped{}}},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt, L{L::Passed{}}},
      {R"({"id":1,"method":7})", std::nullopt, L{L::Passed{}}},
      {R"({"id":1,"method":"initialize","params":{}})", std::nullopt, L{L::Passed{}}},
      {R"({"method":"notifications/initialized"})", std::nullopt, L{L::Passed{}}},
      {R"({"id":"p","method":"ping"})", std::nullopt, L{L::Passed{}}},
      {R"({"id":2,"method":"tools/list"})", std::nullopt, L{L::Passed{}}},
      {R"({"method":"notifications/cancelled","params":{"requestId":7}})", std::nullopt,
       L{L::Cancelled{7}}},
      {R"({"method":"notifications/cancelled","params":{"requestId":"7"}})", std::nullopt,
       L{L::Cancelled{"7"}}},
      {R"({"method":"notifications/cancelled","params":{"requestId":null}})", std::nullopt,
       L{L::Passed{}}},
      {R"({"id":null,"method":"tools/call","params":{"name":"t"}})", std::nullopt, L{L::Dropped{}}},
      {R"({"id":3,"method":"tools/call"})", std::nullopt, L{L::Malformed{3}}},
      {R"({"id":3,"method":"tools/call","params":{"name":5}})", std::nullopt, L{L::Malformed{3}}},
      {R"({"id":4,"method":"tools/call","params":{"name":"t"}})", std::nullopt,
       L{L::Call{4, "t", json::Value::object(), std::nullopt, false}}},
      {R"({"id":"c","method":"tools/call","params":{"name":"t","arguments":[1],"_meta":{"progressToken":"k"}}})",
       "2025-06-18", L{L::Call{"c", "t", json::Value::array({1}), json::Value("k"), false}}},
      {R"({"id":5,"method":"tools/call","params":{"name":"t"}})", "2026-07-28",
       L{L::Call{5, "t", json::Value::object(), std::nullopt, true}}},
      {R"({"id":6,"method":"tools/call","params":{"name":"t","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "2025-06-18", L{L::Call{6, "t", json::Value::object(), std::nullopt, true}}},
      // A process of the box that is no gateway reaches nothing a gateway does not send.
      {R"({"id":8,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})", std::nullopt,
       L{L::Unsent{8, "resources/read"}}},
      {R"({"id":9,"method":"prompts/get"})", std::nullopt, L{L::Unsent{9, "prompts/get"}}},
      {R"({"id":null,"method":"prompts/get"})", std::nullopt, L{L::Dropped{}}},
      {R"({"method":"notifications/roots/list_changed"})", std::nullopt, L{L::Dropped{}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.message));
    EXPECT_EQ(read_line(parsed(row.message), row.version), row.line);
  }
}

TEST(GateLines, AStringIdIsNotTheNumber) {
  const auto as_text =
      read_line(parsed(R"({"method":"notifications/cancelled","params":{"requestId":"7"}})"), {});
  const auto as_number =
      read_line(parsed(R"({"id":7,"method":"tools/call","params":{"name":"t"}})"), {});
  // std::get throws if the line was read as another class, so a wrong classification fails here
  // and not in the comparison below.
  const auto& cancelled = std::get<L::Cancelled>(as_text.kind).request;
  const auto& held = std::get<L::Call>(as_number.kind).id;
  // Compact JSON keeps the quotes of a string, so the two ids are written "7" and 7 and differ.
  // Comparing bare text would let a cancellation of one call hit the other.
  EXPECT_NE(json::compact(cancelled), json::compact(held));
}

TEST(GateLines, TheGatesOwnLinesAreSortedCompactJson) {
  // The input has spaces and starts with jsonrpc; the output has neither, which shows that the
  // line is rebuilt from the parsed value and not copied.
  EXPECT_EQ(line_of(parsed(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})")),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
  EXPECT_EQ(refusal(7, "no", false),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"no\",\"type\":"
            "\"text\"}],\"isError\":true}}\n");
  // The id keeps its type, here a string, and the true flag adds resultType. A refusal is a result
  // with isError, not a JSON-RPC error.
  EXPECT_EQ(refusal("7", "no", true),
            "{\"id\":\"7\",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"no\",\"type\":"
            "\"text\"}],\"isError\":true,\"resultType\":\"complete\"}}\n");
  // The code -32602 is JSON-RPC's "invalid params"; the unsent method below gets -32601, "method
  // not found", with the bare method name as its message.
  EXPECT_EQ(malformed(3), "{\"error\":{\"code\":-32602,\"message\":\"A tool call names the tool "
                          "it calls\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(progressed("k", 2),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"message\":"
            "\"Waiting for your answer in Corvane\",\"progress\":2,\"progressToken\":\"k\"}}\n");
  EXPECT_EQ(unsent(8, "resources/read"),
            "{\"error\":{\"code\":-32601,\"message\":\"resources/read\"},\"id\":8,\"jsonrpc\":"
            "\"2.0\"}\n");
}

} // namespace
} // namespace corvane::gateway::gate
