// What the gate learns from a server's listing is what the strict reader reads in it: a listing
// that names a member twice, anywhere, or that is not UTF-8, teaches nothing and reaches the
// client as it came; a plain one, escapes and letters beyond ASCII in it, teaches its tools.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gateway/guard.hpp"
#include "peer.hpp"

namespace corvane::gateway::gate {
namespace {

// Lets every call pass and keeps what it was told.
class Keeping final : public Admit {
public:
  asio::awaitable<std::optional<std::string>> admit(HeldCall call) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    co_return std::nullopt;
  }
  void saw(std::span<const std::pair<std::string, guard::tools::Hints>> tools) override {
    std::lock_guard lock(mutex_);
    for (const auto& [name, hints] : tools)
      seen_.push_back(name);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<HeldCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<HeldCall> calls_;
};

TEST(GateReading, AListingTeachesWhatTheStrictReaderReadsInIt) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Row {
    std::string name;
    std::string answer; // the server's answer to the listing, its newline left out
    bool teaches;
  };
  const std::vector<Row> rows = {
      {"plain", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read"}]}})", true},
      {"escapes and letters beyond ASCII",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read","description":"l\u00e6s \"it\" \\ æ ☃ 𝄞"}]}})",
       true},
      {"its tools named twice",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read"}],"tools":[{"name":"read"}]}})",
       false},
      {"a member named twice deep in a schema",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"read","inputSchema":{"type":"object","type":"string"}}]}})",
       false},
      {"text that is not UTF-8",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"read\",\"description\":"
       "\"\xff\"}]}}",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context context;
    int pair[2], to_gate[2], from_gate[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe2(to_gate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_gate, O_CLOEXEC), 0);
    auto admit = std::make_shared<Keeping>();
    auto executor = context.get_executor();
    asio::co_spawn(context,
                   guard(admit, Stream(executor, pair[1]),
                         Stream(executor, ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0)),
                         Stream(executor, to_gate[0]), Stream(executor, from_gate[1])),
                   [](std::exception_ptr) {});
    std::thread runner([&] { context.run(); });
    // However the row ends, the server's end closes and the gate's thread is joined.
    struct Ending {
      int server_out;
      std::thread& runner;
      ~Ending() {
        ::close(server_out);
        runner.join();
      }
    } ending{to_gate[1], runner};
    {
      testing::LinePeer client(pair[0]);
      testing::LinePeer server(from_gate[0]);
      client.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                  "\n");
      (void)server.next();
      const std::string said = row.answer + "\n";
      ASSERT_EQ(::write(to_gate[1], said.data(), said.size()), static_cast<ssize_t>(said.size()));
      // The line reaches the client as it came, read or not.
      std::string got;
      while (got.size() < said.size()) {
        char chunk[4096];
        const ssize_t n = ::read(pair[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        got.append(chunk, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got, said);
      client.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read"}})"
                  "\n");
      EXPECT_EQ(server.next()["id"], 2);
      EXPECT_EQ(admit->seen(),
                row.teaches ? std::vector<std::string>{"read"} : std::vector<std::string>{});
      const auto calls = admit->calls();
      ASSERT_EQ(calls.size(), 1U);
      const auto& state = calls[0].definition.state;
      EXPECT_EQ(std::holds_alternative<Defined::Digest>(state), row.teaches);
      EXPECT_EQ(std::holds_alternative<Defined::Unlisted>(state), !row.teaches);
      client.close_writing();
    }
  }
}

} // namespace
} // namespace corvane::gateway::gate
