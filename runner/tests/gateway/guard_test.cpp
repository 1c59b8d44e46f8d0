/*
 * Runs the gate for real between a socket pair, which stands for the gateway, and two pipes, which
 * stand for the server's standard input and output. The gate's coroutine runs on its own thread
 * while the test thread writes lines, reads what comes out and decides held calls through
 * HandAdmit; HandTicks replaces the clock so that waiting takes no real time. Both hand a wake-up
 * across threads through a channel of capacity one. Tests first wait with asked() or read a line
 * that proves the gate got that far, then decide. The gate must be ended before its thread is
 * joined.
 */
#include "gateway/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peer.hpp"

namespace corvane::gateway::gate {
namespace {

using namespace std::chrono_literals;
using Decision = std::optional<std::string>;
using Wait =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Decision)>;

// An admission the test decides call by call, or at once for the tools it names.
class HandAdmit final : public Admit {
public:
  explicit HandAdmit(std::map<std::string, Decision> at_once = {}) : at_once_(std::move(at_once)) {}

  // The call is recorded before it is decided, so calls() also shows those answered at once. A
  // tool named in at_once_ returns without a channel; another suspends until decide() reaches its
  // channel.
  asio::awaitable<Decision> admit(HeldCall call) override {
    std::shared_ptr<Wait> wait;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (auto found = at_once_.find(call.tool); found != at_once_.end())
        co_return found->second;
      // Capacity one keeps a decision sent before the receive below has started, so it is not
      // lost. Asking for the executor does not suspend the coroutine, so the mutex is not held
      // across a wait.
      wait = std::make_shared<Wait>(co_await asio::this_coro::executor, 1);
      waits_.push_back(wait);
    }
    // The lock is already released here; otherwise decide() could not take the mutex to wake this
    // call.
    co_return co_await wait->async_receive(asio::use_awaitable);
  }
  void saw(std::span<const std::pair<std::string, guard::tools::Hints>> tools) override {
    std::lock_guard lock(mutex_);
    seen_.insert(seen_.end(), tools.begin(), tools.end());
  }

  // Waits until `count` calls were asked about.
  void asked(std::size_t count) {
    // Polls up to 1000 times with 5 ms between, about five seconds. The call and its channel are
    // added under one lock, so once a waiting call is counted, decide() finds its channel.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (calls_.size() >= count)
          return;
      }
      std::this_thread::sleep_for(5ms);
    }
    // FAIL returns from this helper alone; the calling test goes on.
    FAIL() << "the gate asked about fewer calls";
  }
  // The index counts calls that had to wait, in the order they were asked, starting at 0. Calls
  // answered at once do not count, and decided ones keep their place. An index not yet reached
  // makes at() throw.
  void decide(std::size_t waiting, Decision decision) {
    std::lock_guard lock(mutex_);
    (void)waits_.at(waiting)->try_send(boost::system::error_code{}, std::move(decision));
  }
  std::vector<HeldCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::pair<std::string, guard::tools::Hints>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  std::mutex mutex_;
  std::map<std::string, Decision> at_once_;
  std::vector<HeldCall> calls_;
  // Grows and never shrinks, which keeps the indexes given to decide() stable.
  std::vector<std::shared_ptr<Wait>> waits_;
  std::vector<std::pair<std::string, guard::tools::Hints>> seen_;
};

// A clock the test moves.
class HandTicks final : public Ticks {
public:
  Time now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns at once when the time has already come. This matters after a large advance(): a
  // sleeper that wakes and asks for a moment already passed does not hang.
  asio::awaitable<void> until(Time at) override {
    std::shared_ptr<Wait> wait;
    {
      std::lock_guard lock(mutex_);
      if (at <= now_)
        co_return;
      wait = std::make_shared<Wait>(co_await asio::this_coro::executor, 1);
      sleepers_.emplace_back(at, wait);
    }
    (void)co_await wait->async_receive(asio::use_awaitable);
  }
  // Moves the time first and then wakes those now due, each once, since a woken sleeper is erased.
  // A sleeper due exactly at the new time wakes too.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::erase_if(sleepers_, [&](auto& sleeper) {
      if (sleeper.first > now_)
        return false;
      (void)sleeper.second->try_send(boost::system::error_code{}, Decision{});
      return true;
    });
  }

private:
  std::mutex mutex_;
  Time now_{};
  std::vector<std::pair<Time, std::shared_ptr<Wait>>> sleepers_;
};

// The gateway's end and the server's two pipes around one running gate.
class Gate : public ::testing::Test {
protected:
  // pair[0] is the test's end of the socket and pair[1] the gate's. A failed ASSERT here returns
  // from start() only, not from the test that called it.
  void start(std::shared_ptr<Admit> admit, std::string ahead = {}) {
    // A side the gate closed fails a write instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int to_gate[2];   // the server's standard output
    int from_gate[2]; // the server's standard input
    ASSERT_EQ(::pipe2(to_gate, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_gate, O_CLOEXEC), 0);
    client_ = std::make_unique<testing::LinePeer>(pair[0]);
    server_out_ = to_gate[1];
    server_in_ = std::make_unique<testing::LinePeer>(from_gate[0]);
    auto executor = context_.get_executor();
    Stream client_in(executor, pair[1]);
    // The gate reads and writes the same socket through two streams, so the second gets a
    // duplicate descriptor of its own. The client sees the end of the stream once both are closed.
    Stream client_out(executor, ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0));
    Stream server_out(executor, to_gate[0]);
    Stream server_in(executor, from_gate[1]);
    // Spawned before the thread starts, because run() returns as soon as the context has no work.
    asio::co_spawn(context_,
                   guard(std::move(admit), std::move(client_in), std::move(client_out),
                         std::move(server_out), std::move(server_in), std::move(ahead), ticks_),
                   [this](std::exception_ptr) { ended_ = true; });
    runner_ = std::thread([this] { context_.run(); });
  }
  // The ends are closed before the join: the server's end closing is what stops a gate that is
  // still running, and joining first would wait for it without end.
  void TearDown() override {
    if (server_out_ >= 0)
      ::close(server_out_);
    client_.reset();
    if (runner_.joinable())
      runner_.join();
  }

  // Whether the gate took every byte.
  bool server_says(std::string_view bytes) {
    // A pipe write may take part of the bytes, so the rest is sent until none are left. A gate
    // that has closed its end gives an error and so false, as start() ignores SIGPIPE.
    while (!bytes.empty()) {
      const ssize_t n = ::write(server_out_, bytes.data(), bytes.size());
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void server_exits() {
    ::close(server_out_);
    // Marks the descriptor as closed, so TearDown does not close the number again after it may
    // have been given to something else.
    server_out_ = -1;
  }
  static bool quiet(testing::LinePeer& peer) { return peer.quiet(150); }
  bool ended_soon() {
    // Up to 400 pauses of 5 ms, about two seconds. The final read of the flag also counts an end
    // during the last pause.
    for (int i = 0; i < 400 && !ended_; ++i)
      std::this_thread::sleep_for(5ms);
    return ended_;
  }

  // Declared first and so destroyed last: the channels kept in ticks_ are built on its executor.
  asio::io_context context_;
  std::thread runner_;
  // Atomic because the gate's thread sets it while the test thread polls it.
  std::atomic<bool> ended_{false};
  std::unique_ptr<testing::LinePeer> client_;
  std::unique_ptr<testing::LinePeer> server_in_;
  int server_out_ = -1;
  std::shared_ptr<HandTicks> ticks_ = std::make_shared<HandTicks>();
};

json::Value parsed(std::string_view text) {
  return json::Value::parse(text);
}

// The id is put in as raw JSON, so "1" makes the number 1. The extra text goes right after the
// tool's name inside params and must bring its own leading comma, as in ,"arguments":{"a":1}.
// Doubled braces are fmt's way to write one.
std::string call(std::string_view id, std::string_view tool, std::string_view extra = "") {
  return fmt::format(
             R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}"{}}}}})", id,
             tool, extra) +
         "\n";
}

TEST_F(Gate, PassesLinesSortedToTheServerAndAsTheyCameToTheClient) {
  start(std::make_shared<HandAdmit>());
  // An empty line, text that is not JSON and a batch are all dropped without an answer. The ping
  // being the first line at the server, and its result the first at the client, proves it.
  client_->send("\n");
  client_->send("not json\n");
  client_->send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
                "\n");
  client_->send(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
                "\n");
  EXPECT_EQ(server_in_->next(), parsed(R"({"id":1,"jsonrpc":"2.0","method":"ping"})"));
  ASSERT_TRUE(server_says(R"({ "result": {}, "jsonrpc": "2.0", "id": 1 })"
                          "\n"));
  EXPECT_EQ(client_->next(), parsed(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  // A process of the box that is no gateway asks for what no gateway sends.
  client_->send(R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{}})"
                "\n");
  EXPECT_EQ(client_->next(), parsed(R"({"error":{"code":-32601,"message":"resources/read"},)"
                                    R"("id":9,"jsonrpc":"2.0"})"));
  client_->send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})"
                "\n");
  // The gate answers this itself; the server sends nothing here.
  EXPECT_EQ(client_->next()["error"]["code"], -32602);
  // A last line without its newline still goes.
  client_->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  client_->close_writing();
  EXPECT_EQ(server_in_->next(),
            parsed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_TRUE(ended_soon());
}

TEST(GateBytes, AServerLineReachesTheClientByteForByte) {
  // Checked through the raw descriptor: a JSON reader would hide a changed space.
  asio::io_context context;
  int pair[2];
  int to_gate[2];
  int from_gate[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::pipe2(to_gate, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_gate, O_CLOEXEC), 0);
  auto executor = context.get_executor();
  asio::co_spawn(context,
                 guard(std::make_shared<HandAdmit>(), Stream(executor, pair[1]),
                       Stream(executor, ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0)),
                       Stream(executor, to_gate[0]), Stream(executor, from_gate[1])),
                 [](std::exception_ptr) {});
  std::thread runner([&] { context.run(); });
  // Holds what a rewrite would change: uneven spaces, keys out of order, a line that is not JSON
  // and a last line without a newline.
  const std::string said = "{ \"z\": 1,  \"a\" : [ 2 ] }\nnot json\n{\"last\":true}";
  ASSERT_EQ(::write(to_gate[1], said.data(), said.size()), static_cast<ssize_t>(said.size()));
  ::close(to_gate[1]);
  std::string got;
  char chunk[256];
  // The loop ends when the gate has closed its side of the socket, which it does after the
  // server's output ended. So got holds everything that was sent, not just a first part.
  for (ssize_t n; (n = ::read(pair[0], chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(got, said);
  ::close(pair[0]);
  ::close(from_gate[0]);
  runner.join();
}

TEST_F(Gate, HeldCallsPassOrAreRefusedByAdmission) {
  // An empty decision lets the call pass; a text refuses it and becomes the answer. Neither tool
  // needs decide().
  auto admit = std::make_shared<HandAdmit>(
      std::map<std::string, Decision>{{"go", std::nullopt}, {"no", std::string("not now")}});
  start(admit);
  // The listing teaches the held call its definition and hints, and the daemon hears of them.
  client_->send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"
                "\n");
  EXPECT_EQ(server_in_->next()["method"], "tools/list");
  ASSERT_TRUE(server_says(
      R"({"jsonrpc":"2.0","id":"l","result":{"tools":[{"name":"go","annotations":{"readOnlyHint":true}}]}})"
      "\n"));
  (void)client_->next();
  // Sent after the listing has been read at the client's end, so the gate has already seen the
  // definition of go.
  client_->send(call("1", "go", R"(,"arguments":{"a":1})"));
  const auto passed = server_in_->next();
  EXPECT_EQ(passed["id"], 1);
  EXPECT_EQ(passed["params"]["arguments"], parsed(R"({"a":1})"));
  // The version in _meta makes this refusal carry resultType; the same call without it, id 3
  // below, gets the older form.
  client_->send(
      call("2", "no", R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"));
  EXPECT_EQ(client_->next(), parsed(refusal(2, "not now", true)));
  client_->send(call("3", "no"));
  EXPECT_EQ(client_->next(), parsed(refusal(3, "not now", false)));
  EXPECT_TRUE(quiet(*server_in_));

  const auto calls = admit->calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].tool, "go");
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(calls[0].definition.state));
  EXPECT_TRUE(calls[0].hints.read_only);
  EXPECT_EQ(calls[0].arguments, parsed(R"({"a":1})"));
  // The tool "no" was not in the listing, so its definition is Unlisted and its hints are the
  // defaults. The call had no arguments, and an empty object is reported in their place.
  EXPECT_EQ(calls[1].definition, Defined{Defined::Unlisted{}});
  EXPECT_EQ(calls[1].arguments, json::Value::object());
  EXPECT_EQ(calls[1].hints, guard::tools::Hints{});
  ASSERT_EQ(admit->seen().size(), 1U);
  EXPECT_EQ(admit->seen()[0].first, "go");
}

TEST_F(Gate, SixteenCallsWaitAndTheSeventeenthIsRefused) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  for (int id = 1; id <= 16; ++id)
    client_->send(call(std::to_string(id), "t"));
  // All sixteen must be held before the next is sent, or it might find a free place.
  admit->asked(16);
  client_->send(call("17", "t"));
  EXPECT_EQ(client_->next(), parsed(refusal(17, too_many_held, false)));
  admit->decide(0, std::nullopt);
  // Seeing call 1 at the server shows that its place is free before call 18 is sent.
  EXPECT_EQ(server_in_->next()["id"], 1);
  client_->send(call("18", "t"));
  // Call 17 was refused without being asked about, so call 18 is the seventeenth question and has
  // index 16 below.
  admit->asked(17);
  admit->decide(16, std::string("no"));
  EXPECT_EQ(client_->next(), parsed(refusal(18, "no", false)));
}

TEST_F(Gate, AWaitingCallHearsEveryThirtySecondsUnderItsToken) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  client_->send(call("1", "t", R"(,"_meta":{"progressToken":"k"})"));
  // Has no progress token, so it waits just as long and hears nothing; both lines read below
  // belong to k.
  client_->send(call("2", "t"));
  admit->asked(2);
  ticks_->advance(29s);
  EXPECT_TRUE(quiet(*client_));
  // The clock jumps from 29 s to 65 s, past the 30 s and the 60 s mark. Both notices must come,
  // numbered 1 and 2, and no third, since 90 s is not reached.
  ticks_->advance(36s); // 65 s in all
  EXPECT_EQ(client_->next(), parsed(progressed("k", 1)));
  EXPECT_EQ(client_->next(), parsed(progressed("k", 2)));
  EXPECT_TRUE(quiet(*client_));
  admit->decide(0, std::nullopt);
  EXPECT_EQ(server_in_->next()["id"], 1);
  // Now at 125 s, past further marks: a call that was let through hears no more, and call 2 still
  // has no token.
  ticks_->advance(60s);
  EXPECT_TRUE(quiet(*client_));
}

TEST_F(Gate, ACancelledHeldCallIsNeitherAnsweredNorSeen) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  client_->send(call("7", "t"));
  admit->asked(1);
  // The string "7" names another call: it goes on to the server.
  client_->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})"
                "\n");
  EXPECT_EQ(server_in_->next()["params"]["requestId"], "7");
  client_->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"
                "\n");
  // Lines are read in order: once the ping is through, the cancellation was read.
  client_->send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
                "\n");
  EXPECT_EQ(server_in_->next()["method"], "ping");
  // The decision comes after the cancellation and must have no effect, although it would let the
  // call pass.
  admit->decide(0, std::nullopt);
  EXPECT_TRUE(quiet(*server_in_));
  EXPECT_TRUE(quiet(*client_));
}

// Two calls share the id 5, and the later one owns it. Its refusal reaches the client; the pass
// given to the first afterwards finds no entry of its own and sends nothing to either side.
TEST_F(Gate, ALaterCallOfTheSameIdTakesTheEntry) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  client_->send(call("5", "first"));
  client_->send(call("5", "second"));
  admit->asked(2);
  admit->decide(1, std::string("second refused"));
  EXPECT_EQ(client_->next(), parsed(refusal(5, "second refused", false)));
  admit->decide(0, std::nullopt);
  EXPECT_TRUE(quiet(*server_in_));
  EXPECT_TRUE(quiet(*client_));
}

TEST_F(Gate, ALineOfTheLimitPassesAndALongerOneEndsTheGate) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  const std::string frame =
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"p":""}})";
  std::string full = frame;
  // The frame ends in a quote and two braces, so three from its end is just inside the empty
  // string. The filling brings the text to line_limit - 1 bytes and the newline adds the last one:
  // the limit includes the newline.
  full.insert(frame.size() - 3, std::string(line_limit - frame.size() - 1, 'x'));
  full += '\n';
  ASSERT_EQ(full.size(), line_limit);
  // Written from a second thread, because a line larger than the pipe's buffer blocks until the
  // gate reads, and the test thread has to go on meanwhile.
  std::thread writer([&] { EXPECT_TRUE(server_says(full)); });
  client_->send(call("1", "t"));
  admit->asked(1);
  writer.join();
  // The frame has no spaces, so dumping the parsed value gives back the same length, without the
  // newline.
  EXPECT_EQ(client_->next(30'000).dump().size(), line_limit - 1);
  // A space after the first brace makes the line one byte too long and keeps it valid JSON, so its
  // length alone ends the gate.
  std::string longer = full;
  longer.insert(1, " ");
  // The result is ignored: the gate may close its end before it has taken all the bytes.
  std::thread again([&] { (void)server_says(longer); });
  EXPECT_TRUE(ended_soon());
  again.join();
  // The held call went with the gate.
  admit->decide(0, std::nullopt);
  // The pass came too late: the server's input ends without the held call on it.
  EXPECT_FALSE(server_in_->next_or_end());
}

TEST_F(Gate, TheServersEndEndsTheGateAndHeldCallsGetNoAnswer) {
  auto admit = std::make_shared<HandAdmit>();
  start(admit);
  client_->send(call("1", "t"));
  admit->asked(1);
  server_exits();
  EXPECT_TRUE(ended_soon());
  // The test's own pointer keeps the admission and its channels alive after the gate is gone, so
  // deciding still works and just reaches nobody.
  admit->decide(0, std::nullopt);
  EXPECT_FALSE(client_->next_or_end());
}

} // namespace
} // namespace corvane::gateway::gate
