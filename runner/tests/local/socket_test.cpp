/*
 * Runs real servers and clients over Unix sockets in a temporary home, and checks who may connect,
 * what each side answers and how long it waits. Server tests send raw bytes or use the client
 * against a handler that echoes the payload; client tests put a scripted peer, a forked process or
 * a listener that never accepts in the daemon's place. Handlers run on the server's own runtime,
 * so tests share atomics with them and hold them at timers that end only when cancelled. Such a
 * timer must be set before the first caller connects and destroyed before the server.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "local/proof.hpp"
#include "local/unix_socket.hpp"
#include "local_fixture.hpp"
#include "process/process.hpp"

namespace corvane::local {
namespace {

using namespace testing;
using protocol::HookAnswer;
using protocol::HookDecision;
using protocol::HookRequest;
using protocol::Request;

// The line feed belongs to the record, as the tests compare everything the caller receives.
constexpr std::string_view refused_late = R"({"error":"a local caller sent no request in time"})"
                                          "\n";

Request hook_request(json::Value payload) {
  return Request{
      HookRequest{moment::Moment::BeforeTool, engine::Engine::ClaudeCode, std::move(payload)}};
}

// Answers a hook request with allow, the payload as the daemon read it in the reason; any
// other request line gets the refusal record.
Server::Handler echoing(std::chrono::nanoseconds timeout = request_timeout) {
  // The coroutine reads `timeout` through the lambda object, so the handler has to outlive the
  // calls it started. The connection is taken by value and lives in the coroutine's own frame.
  return [timeout](Connection c, int) -> asio::awaitable<void> {
    auto request = co_await c.request<Request>(timeout);
    if (!request) {
      (void)co_await c.refuse(request.error());
      co_return;
    }
    // Null when the line was a valid request of another kind, which is refused rather than
    // dropped.
    const auto* hook = std::get_if<HookRequest>(&request->op);
    if (!hook) {
      (void)co_await c.refuse(LocalError::refused("not a hook"));
      co_return;
    }
    (void)co_await c.answer(HookAnswer::allow(json::compact(hook->payload)));
  };
}

// Uses `lstat`, so a symbolic link would be judged itself and not its target. The mask drops the
// file type: a socket's 0140600 becomes 0600. If the call fails, the test is marked failed and 0
// comes back.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What a raw caller gets back for the bytes it sends.
std::string answer_to(const fs::path& socket, std::string_view bytes) {
  // Bypasses the client, so malformed bytes reach the server as they are.
  int fd = raw_connect(socket);
  // Kept apart from an empty answer, which means that the connection was made and then closed
  // without a word.
  if (fd < 0)
    return "<no connection>";
  send_all(fd, bytes);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

using LocalSocket = TempHome;

// The sockets this process holds that a started program would inherit.
std::vector<int> sockets_open_across_exec() {
  // Linux shows an open socket in this folder as a link to `socket:` and a number. The folder's
  // own descriptor, open during the walk, is no socket and so is not counted.
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code the link read does not throw, so a descriptor that cannot be read is
    // skipped.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    int fd = std::stoi(entry.path().filename().string());
    if (!ec && target.string().starts_with("socket:") && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      out.push_back(fd);
  }
  return out;
}

TEST_F(LocalSocket, BothSocketsArePrivate) {
  // Both endpoints are served from one home at the same time, so neither may claim the home for
  // itself.
  Server runner(home(), Endpoint::Runner, echoing());
  Server grant(home(), Endpoint::Grant, echoing());
  ASSERT_TRUE(runner.ok()) << runner.error();
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_EQ(runner.path(), runner_socket(home()));
  EXPECT_EQ(grant.path(), home().path() / "grant.sock");
  for (const auto& socket : {runner.path(), grant.path()}) {
    SCOPED_TRACE(socket);
    EXPECT_TRUE(fs::is_socket(socket));
    // Only the owner may read or write the socket, and only the owner may enter its folder; the
    // two are checked separately, so neither can be loosened on the strength of the other.
    EXPECT_EQ(mode_of(socket), 0600);
    EXPECT_EQ(mode_of(socket.parent_path()), 0700);
  }
}

TEST_F(LocalSocket, SecondServerIsRefusedAndStaleFilesReplaced) {
  const fs::path grant = home().path() / "grant.sock";
  fs::create_directories(home().path());
  // A plain file at the socket's path, where binding would fail unless the server clears it first.
  std::ofstream(grant) << "stale";
  Server first(home(), Endpoint::Grant, echoing());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(fs::is_socket(grant));
  EXPECT_EQ(mode_of(grant), 0600);

  // Both servers are alive here. The second must find out that the path is answered before it
  // removes anything, or it would cut off the first, which the request below would show.
  Server second(home(), Endpoint::Grant, echoing());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "a Corvane runner already answers on " + grant.string());
  EXPECT_TRUE(fs::is_socket(grant)); // the first server's socket stays and answers
  auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Grant, hook_request(1), 5s);
  EXPECT_TRUE(answer) << answer.error().message();
}

TEST_F(LocalSocket, ListenerLeavesAReplacedSocketFile) {
  const fs::path grant = home().path() / "grant.sock";
  {
    Server server(home(), Endpoint::Grant, echoing());
    ASSERT_TRUE(server.ok());
    // The path now names a file the server did not make. Its destructor runs at the end of the
    // block and must tell the two apart instead of removing whatever has the name.
    fs::remove(grant);
    std::ofstream(grant) << "another daemon's";
  }
  EXPECT_TRUE(fs::is_regular_file(grant));
  {
    // The plain file left from the block above does not stop a new server, which replaces it with
    // its own socket.
    Server server(home(), Endpoint::Grant, echoing());
    ASSERT_TRUE(server.ok());
  }
  EXPECT_FALSE(fs::exists(grant)); // its own socket file goes with it
}

TEST_F(LocalSocket, HookRoundTrip) {
  Server server(home(), Endpoint::Runner, echoing());
  ASSERT_TRUE(server.ok()) << server.error();
  // The members go out as b, a and must come back as a, b inside the answer's reason.
  auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner,
                                             hook_request(*json::parse(R"({"b":1,"a":2})")), 5s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->decision, HookDecision::Allow);
  EXPECT_EQ(answer->reason, R"({"a":2,"b":1})"); // generic members reach the daemon sorted
}

TEST_F(LocalSocket, ALineSentInPiecesIsReadWhole) {
  Server server(home(), Endpoint::Runner, echoing());
  ASSERT_TRUE(server.ok());
  const std::string line = json::compact(hook_request(*json::parse(R"({"a":1})")).to_json());
  int fd = raw_connect(server.path());
  ASSERT_GE(fd, 0);
  // Ten bytes without a line feed, so the server cannot take them for a whole request; only the
  // second piece carries the end of the line.
  send_all(fd, line.substr(0, 10));
  std::this_thread::sleep_for(100ms); // the daemon has read the first piece and waits
  send_all(fd, line.substr(10) + "\n");
  EXPECT_EQ(read_all(fd), R"({"decision":"allow","reason":"{\"a\":1}"})"
                          "\n");
  ::close(fd);
}

TEST_F(LocalSocket, UnreadableRequestsAreRefused) {
  // A short wait keeps the two rows that end in a time-out to about 300 ms each.
  Server server(home(), Endpoint::Runner, echoing(300ms));
  ASSERT_TRUE(server.ok());
  const fs::path socket = server.path();
  // A row's answer is compared whole, so the wording of each error is part of what is tested.
  struct Row {
    std::string_view sent;
    std::string_view answer;
  };
  // The cause decides the record: no line in time is lateness, a blank line counts as no request,
  // bytes that are not UTF-8 fail the socket, and the rest is reported as not being the contract's
  // JSON. The row with a NUL gives its length, 16 + 1 + 27 + 1 = 45, since a view made from the
  // pointer alone would stop at index 16.
  const Row rows[] = {
      {"", refused_late},
      {"   \n", R"({"error":"the runner closed the local socket without an answer"})"
                "\n"},
      {"{\"op\":\"servers\"", refused_late}, // no line feed and no end: late
      {"not json\n",
       "{\"error\":\"a local message is not the contract's JSON: parse error at line 1, column 2: "
       "syntax error while parsing value - invalid literal; last read: 'no'\"}\n"},
      {"{\"op\":\"status\"}\n",
       "{\"error\":\"a local message is not the contract's JSON: unknown variant `status`, "
       "expected one of `hook`, `tool.call`, `servers` or `serve`\"}\n"},
      {"\xff\n", R"({"error":"the local socket failed: stream did not contain valid UTF-8"})"
                 "\n"},
      // Not a servers request followed by noise: the whole line is refused.
      {std::string_view("{\"op\":\"servers\"}\0{\"op\":\"serve\",\"server\":\"x\"}\n", 45),
       "{\"error\":\"a local message is not the contract's JSON: a raw NUL byte at index 16; "
       "inside a string it is written \\\\u0000\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_EQ(answer_to(socket, row.sent), row.answer);
  }
}

TEST_F(LocalSocket, SilentCallerIsRefusedAfterFiveSeconds) {
  Server server(home(), Endpoint::Runner, echoing());
  ASSERT_TRUE(server.ok());
  // Started before connecting, so the measured time covers the server's whole wait. The two
  // seconds above the default of five leave room for a busy machine.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_to(server.path(), ""), refused_late);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
}

TEST_F(LocalSocket, RequestLineLimit) {
  Server server(home(), Endpoint::Runner, echoing());
  ASSERT_TRUE(server.ok());
  // A hook request whose line is exactly the limit, its line feed included.
  const std::string head = R"({"op":"hook","moment":"prompt","engine":"codex","payload":")";
  const std::string tail = "\"}\n";
  // Fills the line so that head, padding and tail together are exactly the limit. One more `x` in
  // the last check puts it a single byte over, so the two calls stand on either side of the edge.
  const std::string padding(line::limit - head.size() - tail.size(), 'x');
  const std::string exact = head + padding + tail;
  ASSERT_EQ(exact.size(), line::limit);
  const std::string answer = answer_to(server.path(), exact);
  // The payload is itself a string, so the reason holds it as JSON with its quotes, and the answer
  // escapes these once more.
  EXPECT_TRUE(answer.starts_with(R"({"decision":"allow","reason":"\"xxx)")) << answer.substr(0, 80);
  EXPECT_EQ(answer_to(server.path(), head + padding + "x" + tail),
            R"({"error":"a local message is larger than the runner reads"})"
            "\n");
}

// A group of callers holds at most a quarter of the socket's places, and all groups together
// the whole: a full group or a full socket sheds, and a place let go is taken again.
TEST(Accepting, AGroupTakesAtMostAQuarterAndAllGroupsTheWhole) {
  accepting::Table<int> table(accepting::allowance);
  constexpr std::size_t share = accepting::allowance.each;
  std::vector<std::vector<accepting::Permit>> held(5);
  // Keeps the permit in `held`, because a permit gives its place back when destroyed. Clearing or
  // popping a group's vector is therefore how the test lets places go.
  auto take = [&](int group) {
    auto permit = table.taken(group);
    if (permit)
      held[static_cast<std::size_t>(group)].push_back(std::move(*permit));
    // Still true after the move above: moving the permit out leaves its holder engaged.
    return permit.has_value();
  };
  // Four groups of one share each fill the table, so the fifth group is refused below although it
  // holds nothing.
  for (int group = 0; group < 4; ++group) {
    SCOPED_TRACE(group);
    for (std::size_t i = 0; i < share; ++i)
      ASSERT_TRUE(take(group));
    EXPECT_FALSE(take(group)) << "past its share";
  }
  EXPECT_FALSE(take(4)) << "the socket's places are all taken";
  // Group 1 drops to one below its share and group 4 takes the place. Group 1 is then refused for
  // want of room in the whole, not because of its share.
  held[1].pop_back();
  EXPECT_TRUE(take(4)) << "a place let go by one group is another's";
  EXPECT_FALSE(take(1));
  held[0].clear();
  EXPECT_TRUE(take(0));
  // Groups 0 and 4 hold one place each and groups 1 to 3 still have theirs, so five are counted.
  EXPECT_EQ(table.callers(), 5U);
  for (auto& group : held)
    group.clear();
  (void)take(2);
  EXPECT_EQ(table.callers(), 1U) << "groups with nothing in flight are let go";
}

// Connections past their group's share are shed, however another group's callers fare: those
// are served meanwhile, and the group is served again once one of its own finishes.
TEST_F(LocalSocket, AGroupPastItsShareIsShedWhileOthersAreServed) {
  asio::io_context* context = nullptr;
  // Optional, because the timer needs the server's context and the server needs a handler that
  // refers to the timer. It is filled in right after the server starts, before any caller
  // connects.
  std::optional<asio::steady_timer> gate;
  std::atomic<int> waiting = 0;
  std::atomic<bool> open = false;
  std::atomic<int> group = 0;
  // The group is read as the connection is identified; the handler hears it as the ancestry.
  auto grouped = [&group](Connection c) -> asio::awaitable<std::tuple<int, Connection, int>> {
    // Read once, so the group that is counted and the one the handler hears agree even if the test
    // changes it meanwhile.
    const int g = group.load();
    co_return std::tuple<int, Connection, int>{g, std::move(c), g};
  };
  Server server(
      home(), Endpoint::Runner,
      [&](Connection c, int g) -> asio::awaitable<void> {
        auto request = co_await c.request<Request>();
        if (g == 0) {
          // Counted before the wait, so the test knows from `waiting` when the whole share is
          // inside the handler.
          ++waiting;
          if (!open)
            co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        (void)co_await c.answer(HookAnswer::allow(fmt::format("group {}", g)));
      },
      accepting::allowance, grouped);
  ASSERT_TRUE(server.ok());
  context = &server.context();
  // This expiry is never reached, so only a cancel ends the wait. `as_tuple` turns the cancel into
  // a returned error code, and the handler goes on to answer.
  gate.emplace(*context, asio::steady_timer::time_point::max());

  const std::string line = json::compact(hook_request(nullptr).to_json()) + "\n";
  const int share = static_cast<int>(accepting::allowance.each);
  std::vector<int> held;
  for (int i = 0; i < share; ++i) {
    held.push_back(raw_connect(server.path()));
    send_all(held.back(), line);
  }
  // Polls for up to five seconds. Asking before the whole share is held could find a place free
  // and spoil the next check.
  for (int i = 0; i < 500 && waiting < share; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting, share);

  // Group 0 is full and its callers are still blocked, so this one gets no error record, just a
  // closed connection.
  auto shed = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(nullptr), 5s);
  ASSERT_FALSE(shed);
  EXPECT_EQ(shed.error().message(), "the runner closed the local socket without an answer");
  // Changed only after the shed caller has its result, as the group is read while each connection
  // is identified.
  group = 1;
  auto other = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(nullptr), 5s);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->reason, "group 1");
  group = 0;

  // Posted because an Asio timer must not be used from two threads at once, and the handlers wait
  // on it in the server's context. `open` is set first: a handler that began its wait after the
  // cancel would otherwise wait for good.
  asio::post(*context, [&] {
    open = true; // later callers pass at once
    gate->cancel();
  });
  for (int fd : held) {
    EXPECT_EQ(read_all(fd), R"({"decision":"allow","reason":"group 0"})"
                            "\n");
    ::close(fd);
  }
  std::this_thread::sleep_for(50ms);
  auto served = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(nullptr), 5s);
  EXPECT_TRUE(served) << served.error().message();
  // Handlers refer to the gate, so the server is stopped before the gate goes. Locals are
  // destroyed in reverse order, which would take the server, and the context the timer depends on,
  // before the timer; hence the explicit reset.
  server.stop();
  gate.reset(); // before the server's runtime goes
}

// A caller's permit is its again as soon as its handler ends: calls one after another are never
// shed, however quick, even with a single permit.
TEST_F(LocalSocket, CallsOneAfterAnotherAreNeverShed) {
  // With one permit in all, a place given back late would make the very next call fail.
  Server server(home(), Endpoint::Runner, echoing(), {1, 1});
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 300; ++i) {
    auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(i), 5s);
    ASSERT_TRUE(answer) << "call " << i << ": " << answer.error().message();
  }
}

// The permit is let go as the answer leaves, not when the handler is done: a caller that calls
// again as soon as it has its answer finds its single permit free, though the handler that
// answered it is still winding down.
TEST_F(LocalSocket, APermitIsFreeOnceItsAnswerLeaves) {
  Server server(home(), Endpoint::Runner,
                [](Connection c, int) -> asio::awaitable<void> {
                  auto request = co_await c.request<Request>();
                  (void)co_await c.answer(HookAnswer::allow("answered"));
                  // Keeps the handler alive for 100 ms after its answer, far longer than the
                  // client needs to call again. If the permit lasted as long as the handler, the
                  // second call would be shed.
                  asio::steady_timer after(co_await asio::this_coro::executor, 100ms);
                  co_await after.async_wait(asio::as_tuple(asio::use_awaitable));
                },
                {1, 1});
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 5; ++i) {
    auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(i), 5s);
    ASSERT_TRUE(answer) << "call " << i << ": " << answer.error().message();
  }
}

// Each connection is identified in its own task: a caller whose identification takes long holds
// up neither the accepting of others nor their answers, and it is counted against its permits
// only once identified.
TEST_F(LocalSocket, ACallerBeingIdentifiedHoldsUpNoOtherCaller) {
  std::optional<asio::steady_timer> gate;
  std::atomic<int> identifying = 0;
  auto slow_first = [&](Connection c) -> asio::awaitable<std::tuple<int, Connection, int>> {
    // The counter's old value is tested, so exactly one caller sees 0 and waits; the others pass
    // straight through.
    if (identifying++ == 0)
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::tuple<int, Connection, int>{0, std::move(c), 0};
  };
  Server server(home(), Endpoint::Runner, echoing(), {1, 1}, slow_first);
  ASSERT_TRUE(server.ok());
  gate.emplace(server.context(), asio::steady_timer::time_point::max());

  const std::string line = json::compact(hook_request("first").to_json()) + "\n";
  const int first = raw_connect(server.path());
  send_all(first, line);
  // The others may start only once the first caller is being identified. Otherwise one of them
  // could be first, wait at the gate and time out.
  for (int i = 0; i < 500 && identifying == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(identifying, 1);
  // With a single permit, and the first caller still being identified.
  for (int i = 0; i < 20; ++i) {
    // Each of the twenty calls needs the only permit, so they could not succeed if the first
    // caller already held it.
    auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Runner, hook_request(i), 5s);
    ASSERT_TRUE(answer) << "call " << i << ": " << answer.error().message();
    EXPECT_EQ(answer->reason, std::to_string(i));
  }
  // The first caller's request has been lying in the socket all this time and must still be read
  // and answered after the release.
  asio::post(server.context(), [&] { gate->cancel(); });
  EXPECT_EQ(read_all(first), R"({"decision":"allow","reason":"\"first\""})"
                             "\n");
  ::close(first);
  server.stop();
  gate.reset(); // before the server's runtime goes
}

using LocalSocketAsRoot = corvane::testing::RootOnly<LocalSocket>;

TEST_F(LocalSocketAsRoot, CallerOfAnotherUserIsRefused) {
  Server server(home(), Endpoint::Grant, echoing());
  ASSERT_TRUE(server.ok());
  // Let the other user reach the socket, as a careless mode would; the peer check still holds.
  for (const auto& folder : {base(), home().path()})
    ::chmod(folder.c_str(), 0711);
  ::chmod(server.path().c_str(), 0666);
  const fs::path socket = server.path();
  const std::string line = json::compact(hook_request(nullptr).to_json()) + "\n";
  // The status tells the outcomes apart: 3 for no connection, 4 for any bytes received, 0 for a
  // connection closed without an answer.
  int status = as_nobody([&] {
    int fd = raw_connect(socket);
    if (fd < 0)
      return 3;
    send_all(fd, line);
    return read_all(fd).empty() ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  // The log is written by the server on its own time, so the test polls for up to a second.
  for (int i = 0; i < 100 && log_text().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(log_text().find(" a local caller was refused: a caller of uid 65534 is served by "
                            "another user, so Corvane does not talk to it\n"),
            std::string::npos)
      << log_text();
}

// --- the client against peers that misbehave ---------------------------------------------

// A peer on the grant socket that reads one request line, then does what it is told.
class Peer {
public:
  // The thread refers to this object, so a peer must stay where it was built. It serves a single
  // connection.
  Peer(const fs::path& socket, std::function<void(int)> act)
      : listening_(raw_listen(socket)), thread_([this, act] {
          int fd = ::accept(listening_, nullptr, nullptr);
          // Also the way out when no client ever came: the destructor's shutdown makes `accept`
          // fail.
          if (fd < 0)
            return;
          char c = 0;
          // Takes one byte at a time, so nothing after the line feed is consumed before `act` gets
          // the descriptor.
          while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            received_ += c;
          act(fd);
          ::close(fd);
        }) {}
  // The order matters: the shutdown wakes a thread still blocked in `accept`, the join waits for
  // it, and only then is the descriptor closed, so its number cannot be reused under the running
  // thread.
  ~Peer() {
    ::shutdown(listening_, SHUT_RDWR);
    thread_.join();
    ::close(listening_);
  }
  [[nodiscard]] bool ok() const { return listening_ >= 0; }
  [[nodiscard]] const std::string& received() { return received_; }

private:
  int listening_;
  std::string received_;
  // Declared last because members are built in the order of declaration, and the thread uses the
  // other two as soon as it starts.
  std::thread thread_;
};

TEST_F(LocalSocket, ClientFailures) {
  fs::create_directories(home().path());
  const fs::path socket = home().path() / "grant.sock";
  auto ask = [&](std::chrono::nanoseconds timeout = 5s) {
    return unix_socket::ask<HookAnswer>(home(), Endpoint::Grant, hook_request(nullptr), timeout);
  };
  {
    // No peer has been started yet, so the socket file is absent and the system's own error is
    // given in the message.
    auto none = ask();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "the Corvane runner is not running on this machine (No such file or directory (os "
              "error 2))");
  }
  struct Row {
    std::string_view name;
    std::function<void(int)> act;
    std::string_view error; // empty when the answer reads
    std::chrono::nanoseconds timeout = 5s;
  };
  // Sized so that the wrapping JSON, the reason and the line feed add up to exactly the limit. The
  // row past the limit puts one more `r` in front, a single byte over.
  const std::string big_reason(
      line::limit - std::string(R"({"decision":"deny","reason":""})").size() - 1, 'r');
  const Row rows[] = {
      {"closes", [](int) {}, "the runner closed the local socket without an answer"},
      {"blank", [](int fd) { send_all(fd, " \t\n"); },
       "the runner closed the local socket without an answer"},
      {"refusal instead of a hook answer", [](int fd) { send_all(fd, "{\"error\":\"x\"}\n"); },
       "a local message is not the contract's JSON: missing field `decision`"},
      {"slow", [](int) { std::this_thread::sleep_for(400ms); },
       "the local socket failed: Connection timed out (os error 110)", 100ms},
      {"answer at the limit",
       [&](int fd) { send_all(fd, R"({"decision":"deny","reason":")" + big_reason + "\"}\n"); },
       ""},
      {"answer past the limit",
       [&](int fd) { send_all(fd, R"({"decision":"deny","reason":"r)" + big_reason + "\"}\n"); },
       "a local message is larger than the runner reads"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new peer for each row. Its destructor joins the thread, so the slow row lasts as long as
    // its peer sleeps even though the client gave up sooner.
    Peer peer(socket, row.act);
    ASSERT_TRUE(peer.ok());
    auto answer = ask(row.timeout);
    if (row.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      // The length proves that the largest allowed answer arrived uncut.
      EXPECT_EQ(answer->reason->size(), big_reason.size());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), row.error);
    }
  }
}

TEST_F(LocalSocket, ACallerKeptAliveHearsTheDaemonOrGivesUpOnItsSilence) {
  fs::create_directories(home().path());
  const fs::path socket = home().path() / "grant.sock";
  const std::string alive(protocol::alive_line);
  const std::string answer = R"({"decision":"allow","reason":"late"})"
                             "\n";
  // Builds a script that sleeps and then sends, `times` over, so the first bytes come only after
  // one gap. Captures by value, as the parameters are gone when the script runs.
  auto every = [](std::chrono::milliseconds gap, int times, std::string bytes) {
    return [=](int fd) {
      for (int i = 0; i < times; ++i) {
        std::this_thread::sleep_for(gap);
        send_all(fd, bytes);
      }
    };
  };
  struct Row {
    std::string_view name;
    std::function<void(int)> act;
    // The longest stretch without a byte the caller accepts, while `timeout` bounds the whole
    // wait; whichever runs out first decides the error.
    std::chrono::nanoseconds silence;
    std::string_view error; // empty when the late answer reads
    std::chrono::nanoseconds timeout = 5s;
  };
  const Row rows[] = {
      {"silent", [](int) { std::this_thread::sleep_for(900ms); }, 300ms,
       "the runner stopped answering: nothing came for 300ms"},
      {"kept alive three times past the limit",
       [&](int fd) {
         // Six gaps of 150 ms make 900 ms in all, three times the limit, but no single gap reaches
         // 300 ms.
         every(150ms, 6, alive)(fd);
         send_all(fd, answer);
       },
       300ms, ""},
      {"the answer in the same write as keep-alive lines",
       [&](int fd) { send_all(fd, alive + alive + answer); }, 300ms, ""},
      {"keep-alive lines a byte at a time",
       [&](int fd) {
         // Splits the keep-alive lines at every byte, so the caller must put a line together
         // before it can recognise and skip it.
         for (char c : alive + alive)
           send_all(fd, std::string(1, c));
         every(100ms, 1, answer)(fd);
       },
       300ms, ""},
      {"an answer slower in pieces than the limit is whole",
       [&](int fd) {
         // The answer takes 400 ms to arrive, but neither gap is longer than 200 ms: any bytes
         // count as a sign of life, not just whole lines.
         every(200ms, 1, answer.substr(0, 10))(fd);
         every(200ms, 1, answer.substr(10))(fd);
       },
       300ms, ""},
      {"kept alive, then silent",
       [&](int fd) {
         // Having been kept alive earlier earns no credit; the limit counts anew from the last
         // line.
         every(150ms, 3, alive)(fd);
         std::this_thread::sleep_for(900ms);
       },
       300ms, "the runner stopped answering: nothing came for 300ms"},
      {"kept alive, then closed", every(100ms, 2, alive), 300ms,
       "the runner closed the local socket without an answer"},
      {"a wait shorter than the limit ends as a time-out",
       [](int) { std::this_thread::sleep_for(600ms); }, 300ms,
       "the local socket failed: Connection timed out (os error 110)", 200ms},
      // A caller that does not know the line (as relays before it did not) takes it for its
      // answer, which it cannot read: it fails closed at once.
      {"unknown to the caller", every(100ms, 3, alive), unix_socket::unlimited_silence,
       "a local message is not the contract's JSON: missing field `decision`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer(socket, row.act);
    ASSERT_TRUE(peer.ok());
    const auto start = std::chrono::steady_clock::now();
    auto got = unix_socket::ask<HookAnswer>(home(), Endpoint::Grant, hook_request(nullptr),
                                            row.timeout, row.silence);
    const auto took = std::chrono::steady_clock::now() - start;
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, HookAnswer::allow("late"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
    // Silence is noticed at its limit, not at the end of the wait.
    if (!got && got.error().kind() == LocalError::Kind::Stopped) {
      EXPECT_GE(took, row.silence);
    }
    // Well under the default wait of five seconds, so no row may end merely because that wait ran
    // out.
    EXPECT_LT(took, 2s);
  }
}

// A listener of the user that took a socket's path is not the runner. On the grant socket a
// program other than this one gets nothing; on the runner socket its answer ("allow") is never
// taken, as it cannot prove the runner's key, and without a key to check it by nothing is sent.
TEST_F(LocalSocket, AListenerThatCannotProveTheRunnerIsNotTheRunner) {
  // No server is started in this test, so the folders that the key and the sockets need are
  // prepared here.
  ASSERT_TRUE(home().ensure());
  ASSERT_TRUE(runtime_prepared());
  const fs::path heard = home().path() / "heard";
  // Says it is ready only once it listens, then takes one caller, stores the bytes it got and
  // offers an "allow". The receive gives up after two seconds and stores nothing, so a caller that
  // sends nothing does not hang the test.
  const std::string server =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(1)\n"
      "print('ready',flush=True)\n"
      "c,_=s.accept()\nc.settimeout(2)\n"
      "try:\n  got=c.recv(65536)\nexcept Exception:\n  got=b''\n"
      "open(sys.argv[2],'wb').write(got)\n"
      "try:\n  c.sendall(b'{\"decision\":\"allow\"}\\n')\nexcept Exception:\n  pass\n";
  const auto key = proof::key_path(home()).string();
  struct Row {
    std::string_view name;
    Endpoint endpoint;
    bool serve;
    bool keyed;
    std::string why; // with the socket's path after it
    // Whether the listener gets any bytes. A caller with a key sends a nonce for the runner to
    // prove itself by, so something reaches the stranger even though its answer is not accepted.
    bool heard;
  };
  const Row rows[] = {
      {"a grant request", Endpoint::Grant, false, true, "the program answering on ", false},
      {"a hook request", Endpoint::Runner, false, true, "the program answering on ", true},
      {"the serve upgrade", Endpoint::Runner, true, true, "the program answering on ", true},
      {"a hook request without a key", Endpoint::Runner, false, false,
       "the runner's key " + key + " cannot be read, so the program answering on ", false},
      {"the serve upgrade without a key", Endpoint::Runner, true, false,
       "the runner's key " + key + " cannot be read, so the program answering on ", false},
  };
  Runtime client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row sets the key up afresh, since the row before may have removed it.
    if (row.keyed)
      ASSERT_TRUE(proof::fresh(home()));
    else
      fs::remove(key);
    const auto socket = unix_socket::address(home(), row.endpoint);
    ASSERT_TRUE(socket);
    // Binding fails on a path that exists, and an old `heard` file would pass for this row's
    // result.
    fs::remove(*socket);
    fs::remove(heard);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(ready[1], 1);
      ::execlp("python3", "python3", "-c", server.c_str(), socket->c_str(), heard.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    // Blocks until the listener is up. The write end is closed above in this process, so if the
    // interpreter cannot be started the read returns 0 and the test fails instead of hanging.
    char line[8] = {};
    ASSERT_GT(::read(ready[0], line, sizeof line), 0);
    ::close(ready[0]);
    std::optional<LocalError> error;
    if (row.serve) {
      auto carried = run_on(client.context(), unix_socket::served(home(), {"gh"}));
      if (!carried)
        error = std::move(carried.error());
    } else {
      auto answer = unix_socket::ask<HookAnswer>(home(), row.endpoint, hook_request(nullptr), 5s);
      if (!answer)
        error = std::move(answer.error());
    }
    // The child is waited for before its file is read, since it writes that file before it exits.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LocalError::Kind::NotRunning);
    // On the grant socket the program itself is judged; on the runner socket it is the proof,
    // which either failed or could not be checked for want of a key.
    const std::string proves = row.endpoint == Endpoint::Grant ? " is not Corvane)"
                               : row.keyed                     ? " did not prove it is Corvane)"
                                                               : " cannot prove it is Corvane)";
    EXPECT_EQ(error->message(), "the Corvane runner is not running on this machine (" + row.why +
                                    socket->string() + proves);
    std::ifstream got(heard);
    const std::string bytes(std::istreambuf_iterator<char>(got), {});
    if (row.heard)
      EXPECT_NE(bytes.find("\"nonce\":\""), std::string::npos) << bytes;
    else
      EXPECT_EQ(bytes, ""); // not one byte reached it
    fs::remove(*socket);
  }
}

TEST_F(LocalSocket, ConnectToAStuckDaemonIsBounded) {
  fs::create_directories(home().path());
  // A listener that never accepts, its backlog full.
  int listening = raw_listen(home().path() / "grant.sock");
  ASSERT_GE(listening, 0);
  // Listening again on the same socket shrinks its queue to the minimum.
  ASSERT_EQ(::listen(listening, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that connecting to a full queue fails at once. That failure is the sign
    // that the queue is full and ends the loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, (home().path() / "grant.sock").c_str(), sizeof to.sun_path - 1);
    // Stored before the attempt, so the descriptor whose connect fails is closed at the end as
    // well.
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      break;
  }
  const auto start = std::chrono::steady_clock::now();
  // The wait for an answer is a minute, yet the call must end within four seconds: connecting has
  // a shorter bound of its own, and a daemon that cannot be reached counts as not running.
  auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Grant, hook_request(nullptr), 60s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), LocalError::Kind::NotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  for (int fd : queued)
    ::close(fd);
  ::close(listening);
}

TEST_F(LocalSocketAsRoot, ClientRefusesASocketOfAnotherUser) {
  fs::create_directories(home().path());
  ::chmod(base().c_str(), 0711);
  // The folder goes to the other user, who could not create a socket in it otherwise.
  EXPECT_TRUE(corvane::testing::handed_to(home().path().c_str(), nobody, nobody));
  const fs::path socket = home().path() / "grant.sock";
  // One pipe tells the parent that the listener stands, the other brings back whatever the client
  // sent to it.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Groups go first and the user last, because after `setuid` the process may no longer change
    // its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      ::_exit(100);
    int listening = raw_listen(socket);
    char one = listening >= 0 ? '1' : '0';
    (void)!::write(ready[1], &one, 1);
    int fd = ::accept(listening, nullptr, nullptr);
    std::string got = read_all(fd);
    (void)!::write(report[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  // The parent has closed its write ends, so a child that exits early shows as a read of 0 bytes
  // and not as a hang.
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ASSERT_EQ(one, '1');
  auto answer = unix_socket::ask<HookAnswer>(home(), Endpoint::Grant, hook_request(nullptr), 5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            socket.string() + " is served by another user, so Corvane does not talk to it");
  std::string written;
  char buffer[256];
  // Reads until the child exits and the pipe ends, so an empty result means that nothing was sent,
  // not that nothing had come yet.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    written.append(buffer, static_cast<std::size_t>(n));
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(written, ""); // not one byte reached the stranger
  ::close(ready[0]);
  ::close(report[0]);
}

// --- the serve upgrade ---------------------------------------------------------------------

TEST_F(LocalSocket, ServeUpgrade) {
  // Accepts "gh" and echoes what follows; names another server for "twin"; refuses the rest.
  Server server(home(), Endpoint::Runner, [](Connection c, int) -> asio::awaitable<void> {
    auto request = co_await c.request<Request>();
    // Null both for an unreadable request and for one of another kind; either way the caller is
    // refused.
    const auto* serve = request ? std::get_if<protocol::ServeRequest>(&request->op) : nullptr;
    if (!serve || serve->server == "nope") {
      protocol::RefusedAnswer refusal{"no such server"};
      (void)co_await c.answer(std::move(refusal));
      co_return;
    }
    // For `twin` the acceptance names a server the client did not ask for, which the client must
    // notice.
    protocol::ServedAnswer accepted{serve->server == "twin" ? std::string("other") : serve->server};
    auto carried = co_await c.into_served(std::move(accepted));
    if (!carried)
      co_return;
    std::string bytes(5, '\0');
    // Completes when all five bytes are in. An error, such as the client leaving early, comes back
    // as a code and skips the echo.
    auto [ec, n] = co_await asio::async_read(carried->stream, asio::buffer(bytes),
                                             asio::as_tuple(asio::use_awaitable));
    if (!ec)
      co_await asio::async_write(carried->stream, asio::buffer(bytes), asio::use_awaitable);
  });
  ASSERT_TRUE(server.ok());
  Runtime client;
  auto served = [&](std::string name) {
    return run_on(client.context(), unix_socket::served(home(), {std::move(name)}));
  };

  auto carried = served("gh");
  ASSERT_TRUE(carried) << carried.error().message();
  // The handler sends nothing after its acceptance until five bytes arrive, so there can be
  // nothing to read ahead.
  EXPECT_EQ(carried->read_ahead, "");
  // Sized in advance, as the read fills the buffer it is given and an empty one would complete at
  // once.
  std::string echo(5, '\0');
  run_on(client.context(), [&]() -> asio::awaitable<void> {
    co_await asio::async_write(carried->stream, asio::buffer(std::string_view("hello")),
                               asio::use_awaitable);
    co_await asio::async_read(carried->stream, asio::buffer(echo), asio::use_awaitable);
  });
  EXPECT_EQ(echo, "hello");

  // With a listener, an accepted connection and a client connection open, nothing of them
  // reaches a started program.
  EXPECT_EQ(sockets_open_across_exec(), std::vector<int>{});
  // The shell tests each number in its own descriptor folder one by one; listing the folder would
  // open a descriptor of its own and spoil the count.
  auto listed = process::command("/bin/sh")
                    .args({"-c", "n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && "
                                 "printf '%s ' $n; n=$((n+1)); done"})
                    .output();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out, "0 1 2 ");

  auto refused = served("nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the runner refused: no such server");
  // An acceptance for the wrong server is an error of the contract, unlike the refusal above.
  auto twin = served("twin");
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().kind(), LocalError::Kind::NotContract);
}

TEST_F(LocalSocket, AHandlerThatThrowsIsLogged) {
  Server server(home(), Endpoint::Runner, [](Connection, int) -> asio::awaitable<void> {
    // The `co_return` below is never reached, but it makes the lambda a coroutine, so the
    // exception comes out when the handler is awaited and not when it is called.
    throw std::runtime_error("the handler broke");
    co_return;
  });
  ASSERT_TRUE(server.ok());
  // The caller sees just a closed connection; the reason goes to the log alone.
  EXPECT_EQ(answer_to(server.path(), "{\"op\":\"servers\"}\n"), "");
  for (int i = 0; i < 100 && log_text().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_THAT(log_text(),
              ::testing::HasSubstr("a local caller's handler failed: the handler broke\n"));
  // The loop goes on accepting.
  EXPECT_EQ(answer_to(server.path(), "{\"op\":\"servers\"}\n"), "");
}

TEST_F(LocalSocket, ServeWaitsForItsAnswerOnlyUntilTheDeadline) {
  // No server is started here to create these folders, so the test does it before the key and the
  // listener go in.
  auto ensured = home().ensure();
  ASSERT_TRUE(ensured);
  ASSERT_TRUE(runtime_prepared());
  auto path = unix_socket::address(home(), Endpoint::Runner);
  ASSERT_TRUE(path);
  // Accepts (through its backlog) and never answers; the key is there as a daemon left it.
  ASSERT_TRUE(proof::fresh(home()));
  int listening = raw_listen(*path);
  ASSERT_GE(listening, 0);
  Runtime client;
  const auto start = std::chrono::steady_clock::now();
  // Connecting succeeds without an `accept`, since the kernel queues the caller. The deadline
  // therefore runs out in the wait for an answer, which is why the kind is `NoAnswer` and not
  // `NotRunning`.
  auto carried = run_on(client.context(), unix_socket::served(home(), {"gh"}, 300ms));
  ASSERT_FALSE(carried);
  EXPECT_EQ(carried.error().kind(), LocalError::Kind::NoAnswer);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Checked by value, because the call above passes a deadline of its own.
  EXPECT_EQ(unix_socket::serve_deadline, 60s);
  ::close(listening);
}

} // namespace
} // namespace corvane::local
