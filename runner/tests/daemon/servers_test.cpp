// The daemon's gate for the MCP servers it starts for driven runs: each held call judged by the
// approval that still holds, the tool's setting, its definition against its pin, and the Inbox.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../gateway/peer.hpp"
#include "../gateway/unboxed.hpp"
#include "daemon/daemon.hpp"
#include "daemon/servers.hpp"
#include "fake_cloud.hpp"
#include "gateway/pins.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"
#include "sealing.hpp"
#include "trust/executable.hpp"
#include "trust/store.hpp"

namespace corvane::daemon::servers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace gate = gateway::gate;

// Both fixtures remember this session in their daemon before a gate or the socket uses it. The
// gate looks the session up by this id, so a gate built with an id the table lacks declines a call
// that needs an ask without sending one.
constexpr std::string_view session = "agt_0123456789abcdefghjkmnpqrs";

// One tool for each of the settings on, ask and off; a tool called `other` is left out on purpose,
// so that the tests can call a name the settings lack. The text is both admitted here, to seal a
// grant, and written as the daemon's harness. The two must stay the same, or the grant would not
// fit the server the daemon loads.
const std::string files_harness =
    R"([{"kind":"mcp-server","name":"files","command":"node","args":["s.js"],"tools":[)"
    R"({"name":"read","permission":"on"},{"name":"write","permission":"ask"},)"
    R"({"name":"drop","permission":"off"}]}])";

// Sixty-four copies of one letter: two letters give two definitions, and the same letter gives the
// same definition again.
std::string digest(char c) {
  return std::string(64, c);
}

// Runs `Gate::admit` in-process, with no socket and no server started. The tests steer the Inbox
// through `cloud_->approve` and read back what it was asked through `asks()`.
class Admission : public ::testing::Test {
protected:
  // The order matters: the grant has to be on disk before the daemon is built, since nothing here
  // refreshes the grants afterwards.
  void SetUp() override {
    auto harness =
        harness::Harness::admit(json::parse(files_harness).value().get<std::vector<json::Value>>());
    files_ = harness.stdio_servers().front();
    // `scratch_daemon` ensures the home too, but later; sealing the record and writing
    // `grants.json` need the folder now.
    fs::create_directories(home());
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(
        testing::sealed_record(home(), trust::grants::Grant::of(trust::Executable(files_)), 1));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is built.
    std::ofstream(home() / "grants.json") << *grants.text();
    Seams seams;
    seams.cloud = cloud_;
    daemon_ = testing::scratch_daemon(scratch_, io_.get_executor(), pool_, files_harness, {},
                                      scratch_ / "user", std::move(seams));
    // The `false` marks the session as one that was not started by hand.
    daemon_->with_sessions([](sessions::Sessions& sessions) {
      sessions.remember(std::string(session), engine::Engine::ClaudeCode, false,
                        "0f8fad5b-d9cb-469f-a165-70867728950e");
    });
    // Checks that the daemon accepted the sealed grant. If it did not, this fatal failure keeps
    // the test body from running and from reporting refusals that have nothing to do with its
    // subject.
    ASSERT_EQ(offered(*daemon_).size(), 1U);
  }
  void TearDown() override { pool_.join(); }

  // Runs one admission to its end on the calling thread. Nothing in the result means the call may
  // go to the server; a string is the text the engine is given in its place.
  std::optional<std::string> admitted(Gate& gate, std::string tool, gate::Defined definition) {
    gate::HeldCall call{std::move(tool), std::move(definition), json::Value{{"path", "a"}},
                        guard::tools::Hints{}};
    auto future = asio::co_spawn(io_, gate.admit(std::move(call)), asio::use_future);
    // A context whose `run` has returned stays stopped. Without the restart, the second admission
    // of a test would not be run and `future.get()` would wait forever.
    io_.restart();
    io_.run();
    return future.get();
  }
  // The reasons the Inbox was asked with, in order.
  std::vector<std::string> asks() {
    std::vector<std::string> out;
    // A request without a reason is listed as "?", so an unexpected one still makes the comparison
    // fail.
    for (const auto& request : cloud_->requests)
      out.push_back(request.value("reason", std::string("?")));
    return out;
  }
  // Reads the pins from the home at each call, so the tests judge what the gate stored on disk and
  // not what it holds in memory.
  gate::Pins pins() { return gate::Pins::read(*home::Home::resolve(home())); }
  fs::path home() const { return scratch_ / "home"; }

  // Members are destroyed in reverse order. The daemon is given the executor of `io_` and a
  // reference to `pool_`, so it is declared after them, and the scratch folder goes last.
  testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
  std::shared_ptr<Daemon> daemon_;
  harness::Mcp files_;
};

gate::Defined at(char c) {
  return gate::Defined{gate::Defined::Digest{digest(c)}};
}

// Follows one tool that is on through its pin: "a" is pinned unasked and passes again, "b" is
// asked about and declined twice over, and once approved "b" becomes the new pin.
TEST_F(Admission, AFirstRunPinsAndAChangedDefinitionAsksAgain) {
  Gate gate(std::string(session), files_, daemon_);
  EXPECT_EQ(admitted(gate, "read", at('a')), std::nullopt);
  EXPECT_FALSE(pins().changed("files", "read", at('a')));
  EXPECT_EQ(admitted(gate, "read", at('a')), std::nullopt);
  EXPECT_TRUE(asks().empty());

  const auto redefined = gate::redefined("read", "files");
  const auto declined =
      "The tool read of files was not approved in the Corvane Inbox, so it was not called.";
  // A decline must leave the pin alone. If it stored "b", the approved call further down would
  // pass unasked and the list of asks would be one short.
  EXPECT_EQ(admitted(gate, "read", at('b')), declined);
  // A definition that varied has no digest to compare, and is asked about with the same reason as
  // a changed one.
  EXPECT_EQ(admitted(gate, "read", gate::Defined{gate::Defined::Varied{}}), declined);
  cloud_->approve = true;
  EXPECT_EQ(admitted(gate, "read", at('b')), std::nullopt);
  EXPECT_FALSE(pins().changed("files", "read", at('b')));
  EXPECT_EQ(asks(), (std::vector<std::string>{redefined, redefined, redefined}));
}

// All rows share one daemon and one pins file. They also share the definition "c", so an ask that
// does come is put down to the tool's setting and not to a changed definition.
TEST_F(Admission, EachSettingAndApprovalHasItsAnswer) {
  const auto declined = [](std::string_view tool) {
    return fmt::format(
        "The tool {} of files was not approved in the Corvane Inbox, so it was not called.", tool);
  };
  // Same name and command, but `other.js` where the grant was sealed for `s.js`. The row calls
  // `read`, which is on, with an Inbox that would approve, so the refusal can come from the server
  // alone.
  auto moved = files_;
  moved.args = {"other.js"};
  const struct {
    const char* name;
    harness::Mcp server;
    std::string session;
    std::string tool;
    bool approve;
    std::optional<std::string> answer;
    std::vector<std::string> asked;
  } rows[] = {
      {"an Ask tool waits for the person",
       files_,
       std::string(session),
       "write",
       true,
       std::nullopt,
       {"A tool of files is set to Ask in Corvane."}},
      {"a declined ask refuses",
       files_,
       std::string(session),
       "write",
       false,
       declined("write"),
       {"A tool of files is set to Ask in Corvane."}},
      {"an Off tool is refused unasked",
       files_,
       std::string(session),
       "drop",
       true,
       "The tool drop of files is Off in Corvane, so it was not called.",
       {}},
      {"a tool the settings do not name asks",
       files_,
       std::string(session),
       "other",
       true,
       std::nullopt,
       {"A tool of files is set to Ask in Corvane."}},
      {"a server that runs otherwise than approved",
       moved,
       std::string(session),
       "read",
       true,
       guard::tools::no_longer_approved("files", "read"),
       {}},
      {"a session that left the table is not asked for",
       files_,
       "agt_gone0000000000000000000",
       "write",
       true,
       declined("write"),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake cloud lives as long as the fixture; clearing it leaves `asks()` with this row's
    // requests.
    cloud_->requests.clear();
    cloud_->approve = row.approve;
    Gate gate(row.session, row.server, daemon_);
    EXPECT_EQ(admitted(gate, row.tool, at('c')), row.answer);
    EXPECT_EQ(asks(), row.asked);
  }
}

// Broken pins must not pass for a first run. `read` is on and would be pinned unasked if the file
// were absent, yet here it is asked about, with the reason used for a changed definition.
TEST_F(Admission, UnreadablePinsAskAndTheFirstAllowedCallStartsThemAnew) {
  std::ofstream(home() / std::string(gate::pins_file)) << "not json";
  Gate gate(std::string(session), files_, daemon_);
  EXPECT_EQ(admitted(gate, "read", at('a')),
            "The tool read of files was not approved in the Corvane Inbox, so it was not called.");
  EXPECT_EQ(asks(), std::vector<std::string>{gate::redefined("read", "files")});
  // The first allowed call starts the pins anew.
  cloud_->approve = true;
  EXPECT_EQ(admitted(gate, "read", at('a')), std::nullopt);
  EXPECT_FALSE(pins().changed("files", "read", at('a')));
}

TEST_F(Admission, SawRecordsTheToolsForTheSession) {
  Gate gate(std::string(session), files_, daemon_);
  guard::tools::Hints reading{true, false, false};
  const std::vector<std::pair<std::string, guard::tools::Hints>> listed = {{"read", reading}};
  gate.saw(listed);
  // The answer is copied out as an optional inside the callback, so the pointer into the table is
  // not used after `with_sessions` returns. The tool is looked up as the server's name, two
  // underscores and its own name: `files__read`.
  auto hints = daemon_->with_sessions([](sessions::Sessions& sessions) {
    const auto* sighted = sessions.sighted_of(std::string(session));
    return sighted ? sighted->hints("files__read") : std::nullopt;
  });
  EXPECT_EQ(hints, reading);
}

// The runner socket of a daemon that drives the run this test process belongs to; its one server is
// `cat`, which hands every line the gate passes back to the gateway.
class Serve : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string echoing =
        R"([{"kind":"mcp-server","name":"files","command":"cat","tools":[)"
        R"({"name":"read","permission":"on"},{"name":"drop","permission":"off"}]}])";
    auto harness =
        harness::Harness::admit(json::parse(echoing).value().get<std::vector<json::Value>>());
    fs::create_directories(scratch_ / "home");
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(testing::sealed_record(
        scratch_ / "home",
        trust::grants::Grant::of(trust::Executable(harness.stdio_servers().front())), 1));
    std::ofstream(scratch_ / "home" / "grants.json") << *grants.text();
    Seams seams;
    seams.cloud = std::make_shared<fakes::FakeCloud>();
    seams.box = std::make_shared<gateway::testing::Unboxed>();
    daemon_ = testing::scratch_daemon(scratch_, io_.get_executor(), pool_, echoing, {},
                                      scratch_ / "user", std::move(seams));
    // The caller on the socket is this process, so the engine's pid has to be one of its ancestors
    // for the daemon to tie the connection to the session.
    daemon_->with_sessions([this](sessions::Sessions& sessions) {
      sessions.remember(std::string(session), engine::Engine::ClaudeCode, false,
                        "0f8fad5b-d9cb-469f-a165-70867728950e");
      // The run's engine stands above the gateway: here, above this test.
      sessions.spawned(static_cast<std::uint32_t>(::getppid()), std::string(session),
                       scratch_.path());
    });
    std::optional<std::expected<local::unix_socket::Listener, local::LocalError>> bound;
    auto future = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          bound.emplace(
              co_await local::unix_socket::bind(daemon_->home(), local::Endpoint::Runner));
        },
        asio::use_future);
    // Binds on this thread before any other runs the context. The coroutine writes to `bound` by
    // reference, which is sound because `run` and `get` finish first.
    io_.run();
    future.get();
    ASSERT_TRUE(bound && *bound) << (bound ? bound->error().message() : "unbound");
    listener_.emplace(std::move(**bound));
    auto& serving = daemon_->services().serving;
    asio::co_spawn(io_, serving.listen(*listener_, serving.requests()), asio::detached);
    io_.restart();
    // Keeps `run` from returning while the context is idle. The threads are needed because the
    // tests block on the socket in the main thread.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping is needed as well as dropping the guard, since the listener still waits for
  // connections. The threads are joined before the pool, and this also holds after a failed
  // `SetUp`, when there are no threads yet.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
    pool_.join();
  }
  // A connection that asked to serve `server`, with the first line it got.
  std::pair<std::unique_ptr<gateway::testing::LinePeer>, json::Value> served(std::string server) {
    // The daemon starts `cat` from this same process. Close-on-exec keeps the child from
    // inheriting this end, which would hold the connection open after the peer is reset.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the field holds into a zeroed address, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, listener_->path().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto peer = std::make_unique<gateway::testing::LinePeer>(fd);
    peer->send(fmt::format(R"({{"op":"serve","server":"{}"}})", server) + "\n");
    auto first = peer->next();
    return {std::move(peer), std::move(first)};
  }
  // Whether every permit is free, once the relays ended.
  bool permits_back() {
    // A relay ends some time after its connection does, so this polls: 400 tries with 5 ms between
    // them, about two seconds at most.
    for (int i = 0; i < 400; ++i) {
      std::vector<Slots::Permit> held;
      while (auto permit = daemon_->server_slots()->taken())
        held.push_back(std::move(*permit));
      if (held.size() == server_permits)
        return true;
      // Gives the permits back before sleeping, so that the check itself does not keep them from
      // others.
      held.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testing::Scratch scratch_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<Daemon> daemon_;
  std::optional<local::unix_socket::Listener> listener_;
};

TEST_F(Serve, ADrivenRunsServerIsRelayedThroughTheGateUntilItsConnectionEnds) {
  auto [peer, first] = served("files");
  ASSERT_EQ(first, json::Value({{"served", "files"}}));
  peer->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read"}})"
             "\n");
  // `cat` hands the admitted call back as it reached it.
  const auto passed = peer->next();
  EXPECT_EQ(passed["method"], "tools/call");
  EXPECT_EQ(passed["id"], 1);
  peer->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"drop"}})"
             "\n");
  // The next line is the gate's refusal with id 2 and not an echo, which shows that the call never
  // reached `cat`.
  EXPECT_EQ(peer->next(),
            json::Value::parse(gateway::gate::refusal(
                2, "The tool drop of files is Off in Corvane, so it was not called.", false)));
  peer.reset();
  EXPECT_TRUE(permits_back());
}

TEST_F(Serve, RefusalsComeBeforeAnyStartAndHoldNoPermit) {
  EXPECT_EQ(served("other").second,
            json::Value({{"error", "other is not a server approved on this machine"}}));
  std::vector<Slots::Permit> held;
  while (auto permit = daemon_->server_slots()->taken())
    held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), server_permits);
  // `files` is approved, so what refuses it here is the lack of a permit. Freeing a single one
  // below is enough to have it served.
  EXPECT_EQ(served("files").second,
            json::Value({{"error", "Corvane serves at most 32 servers at once"}}));
  held.pop_back();
  auto [peer, first] = served("files");
  EXPECT_EQ(first, json::Value({{"served", "files"}}));
  peer.reset();
  // The test's own permits must go back first, because `permits_back` waits until it can take the
  // full number.
  held.clear();
  EXPECT_TRUE(permits_back());
}

} // namespace
} // namespace corvane::daemon::servers
