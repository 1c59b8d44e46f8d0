// The turn runner's parts that need no engine: the run registry, admission, the errors'
// texts, the recording outlet, timing, the skill rewrite and the order the engine sees.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "home/home.hpp"
#include "outlet_double.hpp"
#include "package/error.hpp"
#include "package/writes.hpp"
#include "places/places.hpp"
#include "run/adapter.hpp"
#include "run/admission.hpp"
#include "run/checkpoint/error.hpp"
#include "run/error.hpp"
#include "run/kept.hpp"
#include "run/recording.hpp"
#include "run/runs.hpp"
#include "run/skill.hpp"
#include "run/timing.hpp"
#include "sandbox/sandbox.hpp"
#include "scratch.hpp"
#include "trust/grants.hpp"

namespace corvane::run {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using admission::AdmissionError;
using cloud::protocol::RunMode;
using cloud::protocol::RunOrder;
using engine::Engine;
using Kind = AdmissionError::Kind;

// An id of the shape admission accepts. The table in RefusesInOrderAndNamesTheCode changes one
// digit of it to get an id that is refused.
constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

// Writes n as three base-32 digits and a closing 0. For n = 33 the digits are 0, 1 and 1, so the
// id ends in 0110. The alphabet ascends in byte order, so a larger n gives a larger string; ids
// repeat from n = 32768 on.
std::string id(int n) {
  // Public ids differing in their last characters, in byte order of n.
  std::string out = "agt_0000000000000000000000";
  static constexpr std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  out += alphabet[(n / 1024) % 32];
  out += alphabet[(n / 32) % 32];
  out += alphabet[n % 32];
  out += '0';
  return out;
}

// --- the run registry --------------------------------------------------------------------

TEST(Runs, OpenedIsRefusedWhileUpdatingOrDraining) {
  // Here the context just lends its executor to the signals; nothing runs on it.
  asio::io_context io;
  Runs runs;
  // Closing an idle registry marks it as updating. Draining it as well puts both reasons in force,
  // so the error shows which is checked first.
  ASSERT_TRUE(runs.close_if_idle());
  runs.drain();
  auto opened = runs.opened(std::string(session), io.get_executor());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), RunError::Kind::Updating) << "updating goes before draining";

  Runs draining;
  draining.drain();
  auto refused = draining.opened(std::string(session), io.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RunError::Kind::Draining);
}

TEST(Runs, SignalsStopOnceAndReleaseByIdentity) {
  asio::io_context io;
  Runs runs;
  const std::string s(session);
  EXPECT_FALSE(runs.stop(s)) << "nothing is open yet";
  auto signal = runs.opened(s, io.get_executor());
  ASSERT_TRUE(signal);
  // A stop for a session without an open signal returns false and is not remembered. Once a signal
  // is open the stop is kept, as the wait further down shows.
  EXPECT_FALSE((*signal)->woken()) << "a stop before opened has no effect on the later turn";
  auto again = runs.opened(s, io.get_executor());
  ASSERT_TRUE(again);
  EXPECT_EQ(signal->get(), again->get()) << "a registered signal is handed out again";

  // A stop sent before anybody waits is remembered: the first wait completes at once.
  EXPECT_TRUE(runs.stop(s));
  // The second stop still returns true: the answer says that the session has an open signal, not
  // that this call was the first.
  EXPECT_TRUE(runs.stop(s));
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await (*signal)->waited();
        woke = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woke);

  // Release compares the signal itself and not just the session id. A turn that ends late
  // therefore cannot take away the signal of a later turn of the same session.
  auto other = std::make_shared<StopSignal>(io.get_executor());
  runs.release(s, other);
  EXPECT_EQ(runs.running(), 1u) << "a release with another signal leaves the entry";
  runs.release(s, *signal);
  EXPECT_EQ(runs.running(), 0u);
  EXPECT_FALSE(runs.stop(s));
}

// The ids are opened from 99 down to 0, so a list in order of opening would begin with id(99).
// Expecting id(0) to id(63) shows that the registry sorts before it cuts at 64.
TEST(Runs, SessionsAreTheSmallestIdsInByteOrder) {
  asio::io_context io;
  Runs runs;
  std::vector<std::shared_ptr<StopSignal>> kept;
  for (int n = 99; n >= 0; --n)
    kept.push_back(*runs.opened(id(n), io.get_executor()));
  auto ids = runs.sessions(64);
  ASSERT_EQ(ids.size(), 64u);
  for (int n = 0; n < 64; ++n)
    EXPECT_EQ(ids[n], id(n));
  // Stopping is not cut at the number of sessions listed: all 100 signals are woken, including the
  // 36 left out above.
  EXPECT_EQ(runs.stop_all(), 100u);
  for (const auto& signal : kept)
    EXPECT_TRUE(signal->woken());
}

TEST(Runs, CloseIfIdleCountsRunningTurnsAndClosesOnlyWhenIdle) {
  asio::io_context io;
  Runs runs;
  auto signal = runs.opened(std::string(session), io.get_executor());
  ASSERT_TRUE(signal);
  auto busy = runs.close_if_idle();
  ASSERT_FALSE(busy);
  // The error value is the number of running turns that kept the registry open, one here. The
  // failed attempt changes nothing, so updating stays false and turns can still open.
  EXPECT_EQ(busy.error(), 1u);
  EXPECT_FALSE(runs.updating());
  EXPECT_TRUE(runs.opened(id(1), io.get_executor())) << "new turns are still admitted";
  runs.release(std::string(session), *signal);
  // opened hands out the signal already registered for id(1), so this release passes the right
  // one. A newly made signal would leave the entry, and the registry would not be idle.
  runs.release(id(1), *runs.opened(id(1), io.get_executor()));
  EXPECT_TRUE(runs.close_if_idle());
  EXPECT_TRUE(runs.updating());
  // drain returns the number of turns still running, none after both releases.
  EXPECT_EQ(runs.drain(), 0u);
}

TEST(Runs, IdleEntriesArePrunedAtTheBound) {
  asio::io_context io;
  Runs runs;
  std::shared_ptr<StopSignal> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Each lock is dropped as soon as it is taken, which frees the session but leaves its
        // entry in the registry.
        for (int n = 0; n < 4096; ++n)
          (void)co_await runs.turn_lock(id(n));
        EXPECT_EQ(runs.locks_held(), 4096u);
        auto lock = co_await runs.turn_lock(std::string(session));
        // The registry holds 4096 idle entries when the next session asks. It then drops the ones
        // nobody uses before it adds the new one, so the count falls to 1 and does not rise to
        // 4097.
        EXPECT_EQ(runs.locks_held(), 1u) << "only the new lock stays";
      },
      asio::detached);
  io.run();
  io.restart();

  // Signals held by a running turn stay; the ones only the map holds go.
  Runs signals;
  // Keeping the pointer marks id(0) as in use. The signals opened in the loop are dropped at once,
  // so the map holds the last reference to them.
  held = *signals.opened(id(0), io.get_executor());
  for (int n = 1; n < 4096; ++n)
    (void)signals.opened(id(n), io.get_executor());
  EXPECT_EQ(signals.running(), 4096u);
  (void)signals.opened(std::string(session), io.get_executor());
  // Two are left: the one held above and the one just opened, whose arrival set off the pruning.
  EXPECT_EQ(signals.running(), 2u);
  EXPECT_EQ(signals.sessions(8), (std::vector<std::string>{id(0), std::string(session)}));
}

// A Waiting is a place in the queue, given back when the object is destroyed. The vector keeps
// places taken, and popping or clearing it returns them.
TEST(Runs, OrdersWaitingForTheirTurnAreBoundedPerSessionAndInAll) {
  Runs runs;
  std::vector<Waiting> places;
  for (std::size_t i = 0; i < runs_waiting_per_session; ++i)
    places.push_back(runs.waiting(id(0)).value());
  auto refused = runs.waiting(id(0));
  ASSERT_FALSE(refused);
  // The second argument picks the wording: true speaks of this session's runs, false of the whole
  // machine's. Comparing the texts thus also checks which of the two bounds refused.
  EXPECT_EQ(refused.error().message(), RunError::crowded(runs_waiting_per_session, true).message());
  // Another session still has its places, and a place given back is taken again.
  EXPECT_TRUE(runs.waiting(id(1)));
  // Gives one place back, so exactly one more order fits before the session is full again.
  places.pop_back();
  places.push_back(runs.waiting(id(0)).value());
  EXPECT_FALSE(runs.waiting(id(0)));

  // Fills the registry up to the bound for all sessions together, with no session going past its
  // own. The places of id(0) are already in the vector and count towards the total.
  for (int session = 1; places.size() < runs_waiting_in_all; ++session)
    for (std::size_t i = 0; i < runs_waiting_per_session && places.size() < runs_waiting_in_all;
         ++i)
      places.push_back(runs.waiting(id(session)).value());
  // This session holds no place itself, so its own bound cannot be what refuses it.
  auto past_all = runs.waiting(id(999));
  ASSERT_FALSE(past_all);
  EXPECT_EQ(past_all.error().message(), RunError::crowded(runs_waiting_in_all, false).message());
  places.clear();
  for (std::size_t i = 0; i < runs_waiting_per_session; ++i)
    EXPECT_TRUE(runs.waiting(id(999))) << i;
}

TEST(Runs, BetweenTurnsWaitsForTheRunningTurn) {
  asio::io_context io;
  Runs runs;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // This coroutine is spawned first and takes the lock first. Its 50 ms pause gives the
        // second one time to ask while the lock is held, so a step that did not wait would be
        // listed before the turn.
        auto held = co_await runs.turn_lock(std::string(session));
        asio::steady_timer wait(io, std::chrono::milliseconds(50));
        co_await wait.async_wait(asio::use_awaitable);
        order.push_back("turn");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The step is a plain function that runs once the session's turn is over, and its return
        // value comes back through the await.
        int got = co_await runs.between_turns(std::string(session), [&] {
          order.push_back("step");
          return 7;
        });
        EXPECT_EQ(got, 7);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"turn", "step"}));
}

// --- admission ---------------------------------------------------------------------------

struct Admitting : ::testing::Test {
  corvane::testing::Scratch scratch;
  fs::path root = scratch / "root";
  trust::grants::Grants grants;

  void SetUp() override {
    fs::create_directories(root / "project/sub");
    fs::create_directories(scratch / "elsewhere");
    std::ofstream(root / "file.txt") << "x";
    // The link lies outside the root but points into it, so a folder named through it is accepted
    // or refused by where it leads, not by how it is written.
    fs::create_symlink(root / "project", scratch / "link");
    grants.roots.insert(root);
  }
  RunOrder order() const {
    RunOrder o;
    o.session_id = std::string(session);
    o.engine = Engine::ClaudeCode;
    o.folder = root / "project";
    o.prompt = "do it";
    return o;
  }
};

TEST_F(Admitting, RefusesInOrderAndNamesTheCode) {
  // One change to a well-formed order and the refusal it must cause; an empty refused means that
  // the order is admitted. Rows that break two rules at once fix which check goes first.
  struct Row {
    std::string name;
    std::function<void(RunOrder&)> change;
    std::optional<Kind> refused;
  };
  // White space beyond the size limit breaks two rules. It must count as no prompt, so the check
  // for white space comes before the one for size.
  const std::string big_white(2 * 1024 * 1024, ' ');
  // Limits are tested on both sides: a prompt of 1,048,576 bytes passes and one byte more does
  // not. The white prompt holds U+3000, an ideographic space outside ASCII, so testing for ASCII
  // blanks alone would let it through.
  const std::vector<Row> rows{
      {"a well-formed order", [](RunOrder&) {}, std::nullopt},
      {"a session of another shape",
       [](RunOrder& o) { o.session_id = "agt_81hz3k4m5n6p7q8r9s0t1v2w3x"; }, Kind::NotPublic},
      {"the runner's own engine", [](RunOrder& o) { o.engine = Engine::Corvane; }, Kind::Engine},
      {"a relative folder", [](RunOrder& o) { o.folder = "project"; }, Kind::Folder},
      {"a file for a folder", [&](RunOrder& o) { o.folder = root / "file.txt"; }, Kind::Folder},
      {"a missing folder", [&](RunOrder& o) { o.folder = root / "gone"; }, Kind::Folder},
      {"a white prompt", [](RunOrder& o) { o.prompt = " \t\n\u3000"; }, Kind::NoPrompt},
      {"2 MiB of white space", [&](RunOrder& o) { o.prompt = big_white; }, Kind::NoPrompt},
      {"a prompt at the limit", [](RunOrder& o) { o.prompt = std::string(1'048'576, 'p'); },
       std::nullopt},
      {"a prompt past the limit", [](RunOrder& o) { o.prompt = std::string(1'048'577, 'p'); },
       Kind::PromptTooLarge},
      {"a model of every allowed byte", [](RunOrder& o) { o.model = "claude-opus.5:x_1"; },
       std::nullopt},
      {"a model with a leading hyphen", [](RunOrder& o) { o.model = "-m"; }, Kind::Model},
      {"a model of 129 bytes", [](RunOrder& o) { o.model = std::string(129, 'm'); }, Kind::Model},
      {"a model with a space", [](RunOrder& o) { o.model = "gpt 5"; }, Kind::Model},
      {"a native id with a leading hyphen", [](RunOrder& o) { o.native_id = "-abc"; },
       Kind::Native},
      {"a well-formed native id", [](RunOrder& o) { o.native_id = "0f1e-2d_3c"; }, std::nullopt},
      {"a tool like an option",
       [](RunOrder& o) {
         // A name with a leading hyphen could be read as an option by a command line, and is
         // refused whatever permission it carries, even Off.
         o.tools = {{"-x", harness::Permission::Off}};
       },
       Kind::Tool},
      {"a tool with a blank",
       [](RunOrder& o) {
         o.tools = {{"a b", harness::Permission::On}};
       },
       Kind::Tool},
      {"a tool with a comma",
       [](RunOrder& o) {
         // In a list joined by commas this one name would become two, so the comma is refused like
         // the blank above.
         o.tools = {{"a,b", harness::Permission::On}};
       },
       Kind::Tool},
      {"a tool rule",
       [](RunOrder& o) {
         // A tool must be a bare name. A rule with a pattern in brackets is refused even though it
         // begins with the name of a tool.
         o.tools = {{"Edit(//**)", harness::Permission::Ask}};
       },
       Kind::Tool},
      {"a tool with a control byte",
       [](RunOrder& o) {
         o.tools = {{"Read\x01", harness::Permission::On}};
       },
       Kind::Tool},
      {"a tool of 129 bytes",
       [](RunOrder& o) {
         o.tools = {{std::string(129, 't'), harness::Permission::On}};
       },
       Kind::Tool},
      {"an MCP tool and a plain one",
       [](RunOrder& o) {
         // Underscores, doubled ones included, are part of ordinary names, so both kinds of tool
         // pass.
         o.tools = {{"mcp__my_db__query", harness::Permission::On},
                    {"web_search", harness::Permission::Off}};
       },
       std::nullopt},
      {"a tool check after the native check",
       [](RunOrder& o) {
         // Both the native id and the tool are bad, and the native id is the one reported.
         o.native_id = "-n";
         o.tools = {{"-x", harness::Permission::Off}};
       },
       Kind::Native},
      {"a folder under no root", [&](RunOrder& o) { o.folder = scratch / "elsewhere"; },
       Kind::Unrooted},
      {"a bad tool before the root check",
       [&](RunOrder& o) {
         // The folder has no root and the tool is bad, and the tool is the one reported: the
         // grants are consulted after the order's own fields.
         o.folder = scratch / "elsewhere";
         o.tools = {{"a b", harness::Permission::On}};
       },
       Kind::Tool},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh order, so a change cannot leak into the next row.
    RunOrder o = order();
    row.change(o);
    auto got = admission::admit(o, grants);
    if (!row.refused) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *row.refused);
  }
}

TEST_F(Admitting, GivesTheCanonicalFolder) {
  RunOrder through_link = order();
  // The link leads to root/project, and sub/.. comes back to it, so the canonical folder is
  // root/project although the order never writes that path.
  through_link.folder = scratch / "link/sub/..";
  grants.roots.insert(scratch / "link"); // a root named through a link still resolves
  auto got = admission::admit(through_link, grants);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, root / "project");
}

TEST_F(Admitting, FileOrdersAreForTheRunnersOwnEngine) {
  cloud::protocol::FileOrder files;
  files.session_id = std::string(session);
  files.engine = Engine::Corvane;
  files.folder = root / "project";
  EXPECT_TRUE(admission::admit_files(files, grants));
  // The reverse of the rule for runs: admit refuses the runner's own engine, while admit_files
  // accepts no other.
  files.engine = Engine::Codex;
  EXPECT_EQ(admission::admit_files(files, grants).error().kind(), Kind::NotOwnEngine);
  files.engine = Engine::Corvane;
  files.folder = "rel";
  EXPECT_EQ(admission::admit_files(files, grants).error().kind(), Kind::Folder);
  files.folder = scratch / "elsewhere";
  EXPECT_EQ(admission::admit_files(files, grants).error().kind(), Kind::Unrooted);
  // The folder from the step before is still under no root, yet the session is what gets reported,
  // so its shape is checked before the folder.
  files.session_id = "s";
  EXPECT_EQ(admission::admit_files(files, grants).error().kind(), Kind::NotPublic);
}

TEST(AdmissionError, EveryTextAndCode) {
  // The byte 0xff cannot occur in UTF-8. The message must show U+FFFD in its place, so that text
  // built from any folder name stays valid.
  const fs::path odd = std::string("/w/\xff");
  const std::vector<std::pair<AdmissionError, std::string>> rows{
      {AdmissionError(Kind::NotPublic), "the run names no Corvane session of the contract's shape"},
      {AdmissionError(Kind::Engine), "Corvane runs only claude-code and codex"},
      {AdmissionError(Kind::NotOwnEngine),
       "Corvane serves a machine's folder only to its own engine"},
      {AdmissionError(Kind::Folder, odd),
       "the run's folder /w/\uFFFD is not an absolute folder on this machine"},
      {AdmissionError(Kind::NoPrompt), "the run has no prompt"},
      {AdmissionError(Kind::PromptTooLarge), "the run's prompt is larger than 1048576 bytes"},
      {AdmissionError(Kind::Model), "the run names a model Corvane will not pass to a CLI"},
      {AdmissionError(Kind::Native),
       "the run names a native session id Corvane will not pass to a CLI"},
      {AdmissionError(Kind::Unrooted, "/w/p"), "the run's folder /w/p is under no root the user "
                                               "registered on this machine (`corvane roots add`)"},
      {AdmissionError(Kind::Tool), "the run names a tool Corvane will not pass to a CLI"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].second);
    EXPECT_EQ(rows[i].first.message(), rows[i].second);
    // The code is the row's place in the table, from 0 for NotPublic to 9 for Tool. The rows must
    // therefore stay in this order, and a new kind goes at the end if the existing codes are to
    // keep their numbers.
    EXPECT_EQ(rows[i].first.code(), static_cast<int>(i));
  }
}

TEST(RunError, EveryText) {
  // The expected texts are written out in full, so changing a message means changing it here too.
  // Admission, sandbox, layer, checkpoint and image errors pass on the text they were given, while
  // start, process, home and interrupted put their own words in front of it.
  const std::vector<std::pair<RunError, std::string>> rows{
      {RunError::admission(AdmissionError(Kind::Engine)),
       "Corvane runs only claude-code and codex"},
      {RunError::missing(Engine::Codex), "codex is not installed on this machine"},
      {RunError::missing(Engine::ClaudeCode), "claude is not installed on this machine"},
      {RunError::too_old("2.1.0", "2.1.227"),
       "Claude Code 2.1.0 cannot keep a tool from Corvane here; update to 2.1.227 or later"},
      {RunError::no_native(Engine::ClaudeCode),
       "cannot resume or fork: Corvane has no claude-code session id for this session"},
      {RunError::untrusted(), "Corvane's Codex hooks are not trusted yet, so its laws would not "
                              "run: trust them once in Codex (`/hooks`) and start the run again"},
      {RunError::unreachable("no hooks"),
       "Corvane's Claude Code hooks would not reach this machine's runner (no hooks), so its laws "
       "would not run: open Corvane again and start the run again"},
      {RunError::start("claude", std::make_error_code(std::errc::no_such_file_or_directory)),
       "cannot start claude: No such file or directory"},
      {RunError::process(std::make_error_code(std::errc::broken_pipe)),
       "the run's process failed: Broken pipe"},
      {RunError::interrupted("the blocking job was dropped before it finished"),
       "the run was interrupted inside the runner: the blocking job was dropped before it "
       "finished"},
      {RunError::sandbox(sandbox::SandboxError::unprepared("no runtime").message()),
       sandbox::SandboxError::unprepared("no runtime").message()},
      {RunError::unheard("within 30 s of its start"),
       "Corvane stopped the run because its hooks did not reach the runner from inside its box "
       "within 30 s of its start, so no law could check its calls: open Corvane again and start "
       "the run again"},
      {RunError::unboxable("bwrap is missing"),
       "Corvane starts no run where the CLI cannot box its own tools, and bwrap is missing"},
      {RunError::unapproved("/p/.codex"),
       "the Codex project layer /p/.codex is not approved on this machine: read it, then run "
       "`corvane approve --layer /p/.codex` in your own terminal"},
      {RunError::layer("the layer error"), "the layer error"},
      {RunError::checkpoint(checkpoint::CheckpointError::session()),
       checkpoint::CheckpointError::session().message()},
      {RunError::image("the image error"), "the image error"},
      {RunError::home("No space left on device"),
       "Corvane cannot lay out this session's own home: No space left on device"},
      {RunError::updating(),
       "the Corvane runner is stopping to install an update: start the run again once it is back"},
      {RunError::draining(), "the Corvane runner is stopping and lets its running sessions end "
                             "first: start the run again once it is back"},
      {RunError::crowded(16, true), "16 runs of this session already wait for their turn: start "
                                    "the run again once one has ended"},
      {RunError::crowded(256, false), "256 runs on this machine already wait for their turn: "
                                      "start the run again once one has ended"},
  };
  for (const auto& [error, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.message(), text);
  }
  // The texts alone would not show the kind, so the last row is checked for it as well.
  EXPECT_EQ(rows.back().first.kind(), RunError::Kind::Crowded);
}

// --- the recording outlet ----------------------------------------------------------------

event::Event reply(std::string text) {
  return event::Event::make(event::Kind::Reply, Engine::ClaudeCode, event::Source::Stream)
      .with_text(std::move(text));
}

// A Recording sits between a turn and the real outlet: it gathers the replies into an answer and,
// when its flag is true, holds back most of what it hears.
TEST(Recording, CollectsOnlyTheMainAgentsRepliesAndKeepsQuiet) {
  testing::Told told;
  Recording loud(told, false);
  loud.event(std::string(session), reply("one"));
  loud.event(std::string(session), reply("  \n"));
  loud.event(std::string(session), reply("two").with_agent({"a1", "Explore", "look"}));
  loud.event(std::string(session), reply("three "));
  loud.event(std::string(session), reply("four"));
  // The blank reply and the one from another agent are left out. The other three are joined with
  // an empty line between them and are not trimmed, so the space after three stays.
  EXPECT_EQ(loud.answer(), "one\n\nthree \n\nfour");
  EXPECT_EQ(told.ops().size(), 5u) << "every event is forwarded";

  testing::Told hidden;
  Recording quiet(hidden, true);
  // Without any reply there is no answer at all, which is different from an empty one.
  EXPECT_FALSE(quiet.answer());
  quiet.event(std::string(session), reply("summary"));
  quiet.delta(std::string(session),
              event::Delta::make(event::DeltaKind::ReplyDelta, Engine::ClaudeCode, {}, "s"));
  quiet.native(std::string(session), Engine::ClaudeCode, "n1");
  quiet.resumed(std::string(session), Engine::ClaudeCode, "n1");
  quiet.carried(std::string(session), Engine::ClaudeCode, "n0", "n1");
  quiet.started(std::string(session), 42, "/w", RunPermission::Ask);
  EXPECT_TRUE(quiet.silent(std::string(session), 42));
  quiet.ended(std::string(session), 42);
  quiet.rated("/w", {});
  // Of the calls above, events, deltas and the three about native ids are held back. The start and
  // end of the process and the rates still pass, so the outlet goes on knowing which processes
  // run.
  EXPECT_EQ(hidden.ops(), (std::vector<std::string>{"started", "ended", "rated"}));
  // The question whether a process is silent also reaches the outlet; the double counts it apart
  // from ops.
  EXPECT_EQ(hidden.asked_silent.load(), 1);
  EXPECT_TRUE(quiet.was_started());
  EXPECT_EQ(quiet.answer(), "summary");
}

TEST(Recording, TurnsAFreshSessionIntoACarriedOne) {
  testing::Told told;
  // The third argument is the native id the session had before. The same id coming back is passed
  // on as it is, while a different one means that the session went on under a new id, so it is
  // told as carried from A to B.
  Recording carrying(told, false, "A");
  carrying.native(std::string(session), Engine::Codex, "A");
  carrying.native(std::string(session), Engine::Codex, "B");
  auto calls = told.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "native");
  EXPECT_EQ(calls[0].b, "A");
  EXPECT_EQ(calls[1].op, "carried");
  EXPECT_EQ(calls[1].b, "A");
  EXPECT_EQ(calls[1].c, "B");
}

TEST(Recording, CutsALongAnswerAtACharacterBoundary) {
  testing::Told told;
  Recording recording(told, false);
  // The two bytes of é sit at offsets 8191 and 8192, right across the limit. A cut at 8192 bytes
  // would keep half a character, so the cut moves back to 8191 and the ellipsis follows.
  std::string text = std::string(8191, 'x') + "é" + std::string(1806, 'y'); // 10,000 bytes
  recording.event(std::string(session), reply(text));
  EXPECT_EQ(recording.answer(), std::string(8191, 'x') + "…");
  // A text of exactly the limit is returned whole, without an ellipsis.
  EXPECT_EQ(cut_text(std::string(8192, 'z'), 8192), std::string(8192, 'z'));
}

// --- timing ------------------------------------------------------------------------------

TEST(Timing, LapsAddUpInTheirFirstPlace) {
  using timing::Step;
  using Clock = timing::Timing::Clock;
  // Laps are given fixed times on a made-up clock, so the sums are exact and do not depend on the
  // speed of the machine.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  timing::Timing empty(t0);
  EXPECT_EQ(empty.display(), "0.0ms");

  timing::Timing t(t0);
  t.lap_at(Step::Admission, t0 + std::chrono::microseconds(300));
  t.lap_at(Step::SkillRewrite, t0 + std::chrono::microseconds(1500));
  t.lap_at(Step::Admission, t0 + std::chrono::microseconds(2000));
  // A lap lasts from the one before it. Admission gets 0.3 ms and later 2.0 - 1.5 = 0.5 ms, in all
  // 0.8; skill rewrite gets 1.5 - 0.3 = 1.2. The second admission lap adds to the first entry and
  // does not open a new one.
  EXPECT_EQ(t.display(), "2.0ms, admission 0.8ms, skill rewrite 1.2ms");

  timing::Timing lines(t0);
  for (int n = 1; n <= 100; ++n)
    lines.first_at(Step::FirstLine, t0 + std::chrono::milliseconds(n));
  // first_at keeps the first of many calls, so it can be called for each line of output: 100 calls
  // leave one lap of 1 ms.
  ASSERT_EQ(lines.laps().size(), 1u);
  EXPECT_EQ(lines.laps()[0].second, std::chrono::milliseconds(1));

  std::vector<std::string> names;
  // Walks the enum by number from 0 to FirstLine, so FirstLine must stay the last step and the
  // list below must follow the order of the enum.
  for (int s = 0; s <= static_cast<int>(Step::FirstLine); ++s)
    names.emplace_back(timing::name_of(static_cast<Step>(s)));
  EXPECT_EQ(names, (std::vector<std::string>{"admission", "skill rewrite", "sandbox ready",
                                             "checkpoint", "layers", "guard", "hooks reach",
                                             "policy", "box wrap", "spawn", "first line"}));
  // 812,449,999 ns is 812.449999 ms, just under the half, so one decimal gives 812.4 and not
  // 812.5.
  EXPECT_EQ(timing::millis(std::chrono::nanoseconds(812'449'999)), "812.4ms");
}

// --- the skill rewrite -------------------------------------------------------------------

TEST(Skill, RewritesALeadingSkillNameIntoTheEnginesSpelling) {
  // Names are compared whole and with their case: /reviewer and /Review stay as written although
  // review is in the list.
  const std::vector<std::string> names{"review", "ship"};
  struct Row {
    Engine engine;
    std::string prompt;
    std::string expected;
  };
  // A name ends at white space or at the end of the prompt, and U+2003 counts as white space. What
  // follows is kept byte for byte. A name later in the prompt is left alone, and so is any prompt
  // for an engine without a spelling of its own.
  const std::vector<Row> rows{
      {Engine::ClaudeCode, "/review src/a.cpp", "/corvane:review src/a.cpp"},
      {Engine::Codex, "/review src/a.cpp", "$review src/a.cpp"},
      {Engine::Corvane, "/review src/a.cpp", "/review src/a.cpp"},
      {Engine::ClaudeCode, "/reviewer src/a.cpp", "/reviewer src/a.cpp"},
      {Engine::ClaudeCode, "/ship", "/corvane:ship"},
      {Engine::Codex, "/ship\u2003now", "$ship\u2003now"},
      {Engine::ClaudeCode, "/", "/"},
      {Engine::ClaudeCode, "", ""},
      {Engine::ClaudeCode, "review /review", "review /review"},
      {Engine::ClaudeCode, "/Review x", "/Review x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prompt);
    EXPECT_EQ(skill::invoked(row.engine, row.prompt, names), row.expected);
  }
}

// --- the order the engine sees, and how its session opens ---------------------------------

TEST(Driven, FoldsTheCarryAndTheRecordIntoThePrompt) {
  RunOrder order;
  order.session_id = std::string(session);
  order.prompt = "now this";
  order.record = "we said things";
  order.native_id = "n1";

  // For a new session the record is put in front of the message and the field is cleared, so it
  // cannot be added a second time. The native id is left as ordered.
  auto fresh = driven(order, std::nullopt);
  EXPECT_EQ(fresh.prompt, "we said things\n\nThe user's message now:\n\nnow this");
  EXPECT_FALSE(fresh.record);
  EXPECT_EQ(fresh.native_id, "n1");

  order.mode = RunMode::Resume;
  auto resumed = driven(order, std::nullopt);
  EXPECT_EQ(resumed.prompt, "now this") << "a resumed session has its record already";
  EXPECT_FALSE(resumed.record);

  checkpoint::Carry carry;
  carry.said.push_back({checkpoint::Said::Exchange{"first", std::string("answer")}});
  auto carried = driven(order, carry);
  // The order still says Resume, but a carry opens a fresh session in place of the old one: the
  // mode goes back to Start and the native id is dropped.
  EXPECT_EQ(carried.mode, RunMode::Start);
  EXPECT_FALSE(carried.native_id);
  // The two foldings nest. The carry wraps the new message first, and the record goes in front of
  // the result, which a plain resume would have left out.
  EXPECT_EQ(carried.prompt,
            "we said things\n\nThe user's message now:\n\n" + carry.opening("now this"));
}

struct Turning : ::testing::Test {
  corvane::testing::Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  package::Writes writes;
  trust::grants::Grants grants;
  testing::Told told;
  timing::Timing timing;
  Loads loads;

  // Builds a Turn straight from the fixture's members, without the lock, the admission and the
  // registry. The tests below check decisions the turn makes before any process starts, so the two
  // pointers can be null.
  Turn turn(RunOrder order, std::optional<std::string> native = std::nullopt) {
    return Turn{std::move(native), std::move(order), writes, home, places, grants, nullptr, told,
                nullptr,           timing,           loads,  {}};
  }
  static RunOrder order(RunMode mode, std::optional<std::string> native_id) {
    RunOrder o;
    o.session_id = std::string(session);
    o.mode = mode;
    o.native_id = std::move(native_id);
    return o;
  }
};

TEST_F(Turning, ContinuationFallsBackToTheKnownNativeId) {
  using C = Continuation;
  // A start continues nothing, even when both the order and the runner have a native id to offer.
  EXPECT_EQ(turn(order(RunMode::Start, "n1"), "k").continuation(Engine::ClaudeCode), C{});
  EXPECT_EQ(turn(order(RunMode::Resume, "n1"), "k").continuation(Engine::ClaudeCode),
            (C{C::Kind::Resume, "n1"}));
  // The order names no id, so the known one is used. In the case before, the order's n1 went ahead
  // of the known k.
  EXPECT_EQ(turn(order(RunMode::Resume, std::nullopt), "k").continuation(Engine::ClaudeCode),
            (C{C::Kind::Resume, "k"}));
  EXPECT_EQ(turn(order(RunMode::Fork, std::nullopt), "k").continuation(Engine::Codex),
            (C{C::Kind::Fork, "k"}));
  auto none = turn(order(RunMode::Fork, std::nullopt)).continuation(Engine::Codex);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "cannot resume or fork: Corvane has no codex session id for this session");
  // A known id with a leading hyphen is treated as if there were none. It did not come with the
  // order, so admission has not checked it, and the turn must do so before the id can reach a
  // command line.
  auto odd = turn(order(RunMode::Resume, std::nullopt), "-k").continuation(Engine::ClaudeCode);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), RunError::Kind::NoNative);
}

TEST_F(Turning, TheRunnersOwnEngineIsNotRunAndAMissingAdapterRefuses) {
  asio::io_context io;
  RunOrder o = order(RunMode::Start, std::nullopt);
  o.engine = Engine::Corvane;
  Turn own = turn(o);
  bool called = false;
  // The slots are claude and then codex. Codex is left empty, which is how a runner without that
  // adapter looks.
  Adapters adapters{[&](Turn&) -> asio::awaitable<std::expected<void, RunError>> {
                      called = true;
                      co_return std::expected<void, RunError>{};
                    },
                    {}};
  // The optional tells a coroutine that never finished, which leaves it empty, from one that
  // finished with an error.
  std::optional<std::expected<void, RunError>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await engine_turn(own, adapters); },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "Corvane runs only claude-code and codex");
  // The refusal has to come from engine_turn itself, before it picks an adapter.
  EXPECT_FALSE(called);

  io.restart();
  o.engine = Engine::Codex;
  Turn codex = turn(o);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await engine_turn(codex, adapters); },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && !*got);
  // An empty slot is found before it is called and becomes an ordinary error, since calling an
  // empty std::function would throw.
  EXPECT_EQ(got->error().message(),
            "the run was interrupted inside the runner: this runner carries no codex adapter yet");

  io.restart();
  o.engine = Engine::ClaudeCode;
  Turn claude = turn(o);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await engine_turn(claude, adapters); },
      asio::detached);
  io.run();
  EXPECT_TRUE(got && *got);
  EXPECT_TRUE(called);
}

TEST_F(Turning, TheRunnersOwnEngineKeepsNoSessionHome) {
  RunOrder o = order(RunMode::Start, std::nullopt);
  // Only the external engines get a home laid out per session, so asking for one for the runner's
  // own engine is an error and not an empty home.
  auto laid = turn(o).session_home(Engine::Corvane, {});
  ASSERT_FALSE(laid);
  EXPECT_EQ(laid.error().message(),
            "Corvane cannot lay out this session's own home: corvane keeps no session home");
}

} // namespace
} // namespace corvane::run
