// The runner socket as the processes of a driven run, of a hand session and of neither reach
// it: the cloud's tools tied to the caller's session, the approved servers and whether the
// caller is boxed, and a remembered rule the owner approved answering a driven run's call.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../fakes/cloud/fake_machine.hpp"
#include "caller_tree.hpp"
#include "daemon/daemon.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"
#include "sealing.hpp"
#include "trust/executable.hpp"
#include "trust/store.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Tree = testing::CallerTree;
using namespace std::chrono_literals;

constexpr std::string_view driven_session = "agt_0123456789abcdefghjkmnpqrs";
constexpr std::string_view hand_session = "agt_abcdefghjkmnpqrs0123456789";
// Compact and with its keys in the order the daemon writes them, because the relayed answer is
// compared byte for byte.
constexpr std::string_view kept = R"({"content":[{"text":"kept","type":"text"}]})";

// A cloud that keeps every request and answers tool calls with `kept`; asks find it closed.
class ToolCloud final : public cloud::Cloud {
public:
  // Answers at once, whatever time limit it is given. A request is recorded before it is answered,
  // so a test that has its answer can count on finding the request in the list.
  asio::awaitable<std::expected<json::Value, cloud::LinkError>>
  request(corvane::cloud::protocol::Envelope envelope, std::chrono::seconds) override {
    auto sent = corvane::cloud::protocol::value(envelope);
    const bool tool = sent.value("type", "") == "tool.call";
    {
      // Requests arrive on the context's threads while the test reads the list from its own. The
      // block ends the lock before the coroutine returns.
      std::lock_guard hold(lock_);
      requests_.push_back(std::move(sent));
    }
    // An ask therefore gets no decision from a person, and the hook that waits on it is answered
    // with a deny.
    if (!tool)
      co_return std::unexpected(cloud::LinkError(cloud::LinkError::Kind::Closed));
    co_return json::Value{{"result", json::parse(kept).value()}};
  }
  // Returns a copy made under the lock, which the caller may filter or move from freely.
  [[nodiscard]] std::vector<json::Value> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

private:
  std::mutex lock_;
  std::vector<json::Value> requests_;
};

// Unlike a fixture that starts its daemon in `SetUp`, this one leaves it to the test to call
// `serve`, after it has put into the home what the daemon should find there. The caller trees come
// after that, since they need `socket_`, and `drive` or `hand` then tells the daemon whose they
// are.
class Callers : public ::testing::Test {
protected:
  // The daemon over a harness of `resources`, serving its runner socket on four threads.
  void serve(const std::string& resources = "[]") {
    Seams seams;
    seams.cloud = cloud_;
    daemon_ = testing::scratch_daemon(scratch_, io_.get_executor(), pool_, resources, {},
                                      scratch_ / "user", std::move(seams));
    std::optional<std::expected<local::unix_socket::Listener, local::LocalError>> bound;
    auto future = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          bound.emplace(
              co_await local::unix_socket::bind(daemon_->home(), local::Endpoint::Runner));
        },
        asio::use_future);
    // Runs the bind to its end on this thread; `get` then rethrows whatever the coroutine threw.
    io_.run();
    future.get();
    // A fatal failure leaves this function but not the test that called it, which is why the tests
    // wrap `serve` in `ASSERT_NO_FATAL_FAILURE`.
    ASSERT_TRUE(bound && *bound) << (bound ? bound->error().message() : "unbound");
    listener_.emplace(std::move(**bound));
    socket_ = listener_->path();
    auto& serving = daemon_->services().serving;
    asio::co_spawn(io_, serving.listen(*listener_, serving.requests()), asio::detached);
    // The bind left the context stopped. It must be restarted before the threads start, or their
    // `run` would return at once.
    io_.restart();
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // The listener is still waiting, so the context is stopped and not left to run dry. The threads
  // are joined before the pool and before the members they use are destroyed.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
    pool_.join();
  }
  // The tree's parent as the engine of a turn the daemon drives.
  void drive(const Tree& tree) {
    // All three steps run in one visit to the table: the session is remembered as not started by
    // hand, tied to the parent's pid, and given its permission.
    daemon_->with_sessions([&](sessions::Sessions& sessions) {
      const std::string session(driven_session);
      sessions.remember(session, engine::Engine::ClaudeCode, false,
                        "0f8fad5b-d9cb-469f-a165-70867728950e");
      sessions.spawned(static_cast<std::uint32_t>(tree.parent()), session, scratch_.path());
      sessions.permit(session, sessions::RunPermission::Ask);
    });
  }
  // The tree's parent as an engine the user started, bound to its hand session.
  void hand(const Tree& tree) {
    daemon_->with_sessions([&](sessions::Sessions& sessions) {
      const std::string session(hand_session);
      sessions.remember(session, engine::Engine::ClaudeCode, true,
                        "7c9e6679-7425-40de-944b-e07fc1f90ae7");
      // A binding counts while its process lives, so the tree has to outlive the requests made
      // through it.
      sessions.bind_cli(static_cast<std::uint32_t>(tree.parent()), session);
    });
  }
  std::vector<json::Value> tool_calls() {
    std::vector<json::Value> calls;
    // The loop walks a copy of the list, so moving requests out of it leaves the cloud's own
    // record whole.
    for (auto& request : cloud_->requests())
      if (request.value("type", "") == "tool.call")
        calls.push_back(std::move(request));
    return calls;
  }
  fs::path home() const { return scratch_ / "home"; }

  testing::Scratch scratch_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<ToolCloud> cloud_ = std::make_shared<ToolCloud>();
  std::shared_ptr<Daemon> daemon_;
  std::optional<local::unix_socket::Listener> listener_;
  fs::path socket_;
};

// The input is pasted in as raw JSON, which lets a case send a list or a number where an object or
// a string belongs. The name is not escaped either.
std::string tool_line(std::string_view name, std::string_view input) {
  return fmt::format(R"({{"op":"tool.call","name":"{}","input":{}}})", name, input);
}

// The text goes in unescaped, so it must hold no quote, backslash or line break.
std::string error_answer(std::string_view text) {
  return fmt::format(R"({{"result":{{"content":[{{"text":"{}","type":"text"}}],"isError":true}}}})",
                     text) +
         "\n";
}

// Built as a value and then written out, so a line break in the text is escaped and the answer
// stays on one line. The recall of several memories needs this.
std::string text_answer(std::string_view text) {
  json::Value item = {{"type", "text"}, {"text", text}};
  json::Value answer = {{"result", {{"content", json::Value::array({item})}}}};
  return json::compact(answer) + "\n";
}

// Three tools are relayed to the cloud and `recall` is answered by the daemon. A caller without a
// session may still search knowledge, with a null session id, but is refused the tools that belong
// to a session.
TEST_F(Callers, ToolCallsCarryTheCallersSessionToTheCloud) {
  ASSERT_NO_FATAL_FAILURE(serve());
  // `plain` is told to the daemon by neither `drive` nor `hand`, which makes it the unknown
  // caller.
  Tree driven("runner", socket_), handed("claude", socket_), plain("editor", socket_);
  drive(driven);
  hand(handed);
  const std::string relayed = fmt::format(R"({{"result":{}}})", kept) + "\n";
  const std::string unknown = error_answer("This session is not known to Corvane yet.");
  const std::string no_memory =
      text_answer("Corvane remembers nothing about that for this session.");
  const std::string no_query = error_answer("Name what to recall.");
  struct Case {
    const char* name;
    Tree& caller;
    std::string line;
    std::string answer;
    std::optional<json::Value> session; // the sessionId the cloud got; none: nothing sent
  };
  // These are JSON values because the expected id can also be JSON null. That differs from an
  // empty optional: null means a request went out without a session, empty means none went out.
  const json::Value driven_id = std::string(driven_session);
  const json::Value hand_id = std::string(hand_session);
  const Case cases[] = {
      {"driven remember", driven, tool_line("remember", R"({"text":"x"})"), relayed, driven_id},
      {"driven open_extension", driven, tool_line("open_extension", R"({"id":"e"})"), relayed,
       driven_id},
      {"driven knowledge_search", driven, tool_line("knowledge_search", R"({"q":"x"})"), relayed,
       driven_id},
      {"hand remember", handed, tool_line("remember", R"({"text":"x"})"), relayed, hand_id},
      {"unknown knowledge_search", plain, tool_line("knowledge_search", R"({"q":"x"})"), relayed,
       json::Value(nullptr)},
      {"unknown remember", plain, tool_line("remember", R"({"text":"x"})"), unknown, std::nullopt},
      {"unknown open_extension", plain, tool_line("open_extension", "{}"), unknown, std::nullopt},
      {"unknown recall", plain, tool_line("recall", R"({"query":"x"})"), unknown, std::nullopt},
      {"driven recall", driven, tool_line("recall", R"({"query":"x"})"), no_memory, std::nullopt},
      {"driven recall of nothing", driven, tool_line("recall", R"({"query":""})"), no_memory,
       std::nullopt},
      {"hand recall", handed, tool_line("recall", R"({"query":"x"})"), no_memory, std::nullopt},
      {"recall of a number", driven, tool_line("recall", R"({"query":3})"), no_query, std::nullopt},
      {"recall of no query", driven, tool_line("recall", "[]"), no_query, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cloud keeps the requests of earlier rows, so a row is judged by how many it adds.
    const auto before = tool_calls().size();
    EXPECT_EQ(c.caller.asked(c.line), c.answer);
    const auto calls = tool_calls();
    if (!c.session) {
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    // Fatal, so that the checks on `back()` below look at this row's request and not at an older
    // one or an empty list.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()["sessionId"], *c.session);
    // The name and the input must reach the cloud as the caller sent them; the session id is what
    // the daemon adds.
    EXPECT_EQ(calls.back()["name"], json::parse(c.line).value()["name"]);
    EXPECT_EQ(calls.back()["input"], json::parse(c.line).value()["input"]);
  }
}

// A known session's recall with the cloud out of reach: the memories the stored index chooses
// for its query, as the context text, and the text for none.
TEST_F(Callers, AKnownSessionsRecallAnswersFromTheKeptIndex) {
  fs::create_directories(home());
  fs::permissions(home(), fs::perms::owner_all);
  // Written before `serve`, so the index is in the home when the daemon is built.
  std::ofstream(home() / "memory-index.json")
      << R"({"budgetTokens":1000,"k":5,"memories":[{"id":"m1","text":"Prefers tabs"},)"
         R"({"id":"m2","text":"Lives near the sea"}],"modes":{"claude-code":"inject",)"
         R"("codex":"off","corvane":"off"},"recall":true,"workspacesOff":[]})";
  ASSERT_NO_FATAL_FAILURE(serve());
  Tree driven("runner", socket_), handed("claude", socket_), plain("editor", socket_);
  drive(driven);
  hand(handed);
  struct Case {
    const char* name;
    Tree& caller;
    std::string query;
    std::string answer;
  };
  // Two memories are listed in the order of the index, one to a line, under a single heading.
  const std::string both =
      "What Corvane remembers about the user:\n- Prefers tabs\n- Lives near the sea";
  // "  TABS please " finds "Prefers tabs" in spite of its case, its blanks and its second word,
  // and leaves out the sea. "ok" counts as no words at all and brings both memories, while
  // "mountains" is a word that matches none and brings the text for nothing found.
  const Case cases[] = {
      {"driven, matching", driven, R"({"query":"  TABS please "})",
       text_answer("What Corvane remembers about the user:\n- Prefers tabs")},
      {"hand, every memory for no words", handed, R"({"query":"ok"})", text_answer(both)},
      {"driven, nothing matches", driven, R"({"query":"mountains"})",
       text_answer("Corvane remembers nothing about that for this session.")},
      {"unknown caller", plain, R"({"query":"tabs"})",
       error_answer("This session is not known to Corvane yet.")},
      {"not a string", driven, R"({"query":["tabs"]})", error_answer("Name what to recall.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.caller.asked(tool_line("recall", c.query)), c.answer);
  }
  // `ToolCloud` would have answered a tool call, so this shows that the memories came from the
  // stored index alone.
  EXPECT_TRUE(tool_calls().empty());
}

// Three servers: "files" approved with its tool settings, "other" not approved, "far" remote.
const std::string servers_harness =
    R"([{"kind":"mcp-server","name":"files","command":"node","args":["s.js"],)"
    R"("autoAllow":"reads","tools":[{"name":"read","permission":"on"}]},)"
    R"({"kind":"mcp-server","name":"other","command":"node"},)"
    R"({"kind":"mcp-server","name":"far","transport":"http","url":"https://mcp.example.com"}])";

TEST_F(Callers, EveryCallerGetsTheApprovedServersAndOnlyADrivenOneIsBoxed) {
  auto harness =
      harness::Harness::admit(json::parse(servers_harness).value().get<std::vector<json::Value>>());
  const auto stdio = harness.stdio_servers();
  // `far` is reached over http and so is not among the stdio servers; `files` and `other` are.
  ASSERT_EQ(stdio.size(), 2U);
  const auto& files = stdio.front();
  ASSERT_EQ(files.name, "files");
  fs::create_directories(home());
  // One grant, for `files` alone. It is sealed from the same harness text that `serve` is given
  // below, and written first so that the daemon starts with it.
  trust::store::SealedFile grants;
  grants.epoch = 1;
  grants.records.push_back(
      testing::sealed_record(home(), trust::grants::Grant::of(trust::Executable(files)), 1));
  std::ofstream(home() / "grants.json") << *grants.text();
  ASSERT_NO_FATAL_FAILURE(serve(servers_harness));
  Tree driven("runner", socket_), handed("claude", socket_), plain("editor", socket_);
  drive(driven);
  hand(handed);

  // The answer pairs the server with its tool settings. `other` has no grant and `far` is no stdio
  // server, so neither is listed for any of the three callers.
  const std::vector<trust::grants::Served> approved = {{files, {files.tools}}};
  // The machine running the test may have a runtime or none, so the expected values are taken from
  // the daemon's own boundary.
  const auto runtime = daemon_->boundary().runtime();
  // A driven run's server starts in a box: without a runtime, the box says why it cannot.
  const auto ready = daemon_->boundary().box()->ready();
  // Empty when the box is ready. The cases below hold a view of this string, so it has to outlive
  // them.
  const std::string unboxed = ready ? "" : ready.error().message();
  struct Case {
    const char* name;
    Tree& caller;
    bool boxed;
    std::string_view serve_refusal;
  };
  const Case cases[] = {
      {"driven", driven, true, unboxed},
      {"hand", handed, false, "only the gateway of a run Corvane drives asks it to start a server"},
      {"neither", plain, false,
       "only the gateway of a run Corvane drives asks it to start a server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto said = json::parse(c.caller.asked(R"({"op":"servers"})"));
    ASSERT_TRUE(said);
    auto answer = local::protocol::ServersAnswer::from_json(*said);
    ASSERT_TRUE(answer) << json::compact(*said);
    EXPECT_EQ(answer->servers, approved) << json::compact(*said);
    EXPECT_EQ(answer->boxed, c.boxed);
    EXPECT_EQ(answer->runtime, runtime ? std::optional(runtime->string()) : std::nullopt);
    // With a ready box the driven caller would not be refused but would have a server started, so
    // that request is left out. The other two callers are refused on any machine.
    if (!c.serve_refusal.empty()) {
      EXPECT_EQ(c.caller.asked(R"({"op":"serve","server":"files"})"),
                fmt::format(R"({{"error":"{}"}})", c.serve_refusal) + "\n");
    }
  }
}

// A rule synced from the cloud is listed after the harness's executables; once the owner
// approved its pin it answers the driven run's call without asking the Inbox.
TEST_F(Callers, ARememberedRuleTheOwnerApprovedAnswersADrivenCallUnasked) {
  // The hook gives the harness one executable of its own that waits for approval, so the order of
  // the list can be checked and one item is left over at the end.
  ASSERT_NO_FATAL_FAILURE(
      serve(R"([{"kind":"hook","moment":"before-tool","command":"lint one"}])"));
  json::Value synced = {
      {"type", "rules"},
      {"rules", json::Value::array({corvane::fakes::told_rule("rul_st", "git status")})}};
  ASSERT_TRUE(daemon_->rules().take(synced, rules::Clock::now()));
  auto& granting = daemon_->services().granting;
  auto listed = granting.grant({local::protocol::GrantRequest::Pending{}}, std::nullopt, true);
  // Points into `listed`, so it has to be fetched again after `listed` is assigned a new answer
  // further down.
  auto* pending = std::get_if<local::protocol::GrantAnswer::Pending>(&listed.outcome);
  ASSERT_NE(pending, nullptr);
  ASSERT_EQ(pending->items.size(), 2U);
  EXPECT_TRUE(pending->items[0].text.starts_with("hook at before-tool")) << pending->items[0].text;
  // The pin is worked out from the rule the daemon holds, in the same way as for a harness
  // executable, and must equal the one offered to the owner.
  const auto rule = trust::Executable(daemon_->rules().held().front());
  EXPECT_EQ(pending->items[1].pin, rule.pin());
  EXPECT_EQ(pending->items[1].text, rule.display());
  // The pin is the approve request's to choose: without the owner's terminal, nothing is asked.
  auto unasked =
      granting.grant({local::protocol::GrantRequest::Approve{rule.pin()}}, std::nullopt, true);
  auto* refused = std::get_if<local::protocol::GrantAnswer::Refused>(&unasked.outcome);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->reason.find("a grant is confirmed by typing in your own terminal"),
            std::string::npos)
      << refused->reason;

  Tree driven("runner", socket_);
  drive(driven);
  // The command is the one the rule names, and the `session_id` is the native id that `drive`
  // remembered for the driven session.
  const std::string call =
      json::compact(json::Value{{"op", "hook"},
                                {"moment", "before-tool"},
                                {"engine", "claude-code"},
                                {"payload",
                                 {{"hook_event_name", "PreToolUse"},
                                  {"tool_name", "Bash"},
                                  {"tool_input", {{"command", "git status"}}},
                                  {"cwd", scratch_.path().string()},
                                  {"session_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}}});
  // Counts asks alone, since the cloud keeps requests of other types in the same list.
  auto asks = [&] {
    auto all = cloud_->requests();
    return std::count_if(all.begin(), all.end(),
                         [](const json::Value& r) { return r.value("type", "") == "ask"; });
  };
  // The rule is held but not approved, so it does not answer: the ask goes out, the cloud reports
  // itself closed, and the call is denied.
  const std::string waits = driven.asked(call);
  EXPECT_TRUE(waits.starts_with(R"({"decision":"deny")")) << waits;
  EXPECT_EQ(asks(), 1) << "the unapproved rule leaves the call to the Inbox";

  // The grant the typed ceremony writes, sealed here.
  trust::store::SealedFile grants;
  grants.epoch = 1;
  grants.records.push_back(testing::sealed_record(home(), trust::grants::Grant::of(rule), 1));
  std::ofstream(home() / "grants.json") << *grants.text();
  // The daemon is already running, so it has to be told to read the new grant. Tests that write
  // `grants.json` before `serve` do not need this.
  granting.refresh();
  EXPECT_EQ(
      driven.asked(call),
      R"({"decision":"allow","reason":"Allowed by a rule you remembered in the Corvane Inbox."})"
      "\n");
  // Still the one ask from before the approval: the same call was now answered by the rule, with
  // nothing sent to the Inbox.
  EXPECT_EQ(asks(), 1);
  listed = granting.grant({local::protocol::GrantRequest::Pending{}}, std::nullopt, true);
  pending = std::get_if<local::protocol::GrantAnswer::Pending>(&listed.outcome);
  ASSERT_NE(pending, nullptr);
  // The list went from two items to one because the grant file names the rule's pin and not the
  // hook's.
  EXPECT_EQ(pending->items.size(), 1U) << "only the hook still waits";
}

} // namespace
} // namespace corvane::daemon
