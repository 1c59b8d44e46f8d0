// The lines a connection writes are the JSON writer's compact bytes and one newline, whatever
// writes them: escapes, letters beyond ASCII, numbers at their edges, a large answer, and text
// that is not UTF-8, which the JSON writer writes as U+FFFD.

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gateway/mcp.hpp"

namespace corvane::gateway::mcp {
namespace {

TEST(Wire, ALineIsTheJsonWritersBytes) {
  std::string large;
  while (large.size() < 200'000)
    large += "for (auto& [name, value] : items) { out += \"\\\"\" + name; }\n";
  const std::vector<std::pair<std::string, json::Value>> rows = {
      {"escapes and letters beyond ASCII",
       json::Value::parse(R"({"id":1,"result":{"text":"q\" b\\ \n\t\u0001\u001f\u007f é 😀 /"}})")},
      {"numbers at their edges",
       json::Value::parse(R"({"id":-9223372036854775808,"result":[18446744073709551615,1.5,0.1,)"
                          R"(1e100,-0.0,true,null,{},[]]})")},
      {"a large answer", json::Value{{"id", 7}, {"result", {{"content", large}}}}},
      {"text that is not UTF-8", json::Value{{"id", "a"}, {"result", std::string("a\xff b")}}},
  };
  for (const auto& [name, message] : rows) {
    SCOPED_TRACE(name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    {
      auto connection = std::make_shared<Connection>(context.get_executor(), fds[1], fds[1]);
      connection->send(message);
      const std::string expected = json::compact(message) + "\n";
      std::string got;
      while (got.size() < expected.size()) {
        char chunk[65536];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) {
          ADD_FAILURE() << "the line ended early";
          break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got, expected);
      connection->close();
    }
    work.reset();
    runner.join();
    ::close(fds[0]);
  }
}

} // namespace
} // namespace corvane::gateway::mcp
