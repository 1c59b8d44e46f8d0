// The adapter's first steps over `claude` programs of the tests' own: a missing program, a version
// too old or unreadable, each ending the turn before anything is packaged, lapped or started.

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../outlet_double.hpp"
#include "room.hpp"
#include "run/adapter.hpp"
#include "run/claude/claude.hpp"

namespace corvane::run::claude {
namespace {

namespace asio = boost::asio;
using testing::Room;
namespace fs = std::filesystem;

// `failure` is set only when the turn ended with an error. `laps` and `events` keep the order in
// which the seam was called, so an empty list means the turn never got as far as that callback.
struct Ran {
  std::optional<RunError> failure;
  std::vector<std::string> laps;
  std::vector<event::Event> events;
};

// Runs one turn to its end on a local loop, with one worker thread beside it. Only `lap`,
// `continuation` and `event` are filled in below; the other callbacks stay empty, so this helper
// suits only turns that stop before a session home, images or a drive are asked for. A turn that
// goes further needs `road`.
Ran turn(Room& room) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto home = room.home();
  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  order.folder = room.project;
  order.prompt = "go";
  trust::grants::Grants grants;
  package::Writes writes;
  sandbox::NoBox box("no box here");
  Ran out;
  Seam seam{order, home, room.places, grants, writes, box, pool.get_executor(), {}, {}, {}, {},
            {},    {},   {},          {},     {},     {}};
  seam.lap = [&](timing::Step step) { out.laps.emplace_back(timing::name_of(step)); };
  // A default continuation stands for a fresh session, so the turn has no earlier one to find.
  seam.continuation = [] { return std::expected<Continuation, RunError>(Continuation{}); };
  seam.event = [&](event::Event e) { out.events.push_back(std::move(e)); };
  // Two layers: the outer optional says whether the coroutine finished without throwing, the inner
  // expected says how the turn ended.
  std::optional<std::expected<void, RunError>> result;
  // On a throw, Asio hands over a default-made value beside the exception, and a default
  // `expected<void, ...>` counts as success. Storing it would turn a throw into a passed turn, so
  // `result` stays empty instead.
  asio::co_spawn(io, run(seam), [&](std::exception_ptr thrown, auto got) {
    if (!thrown)
      result = std::move(got);
  });
  // Returns once the coroutine and its handler are done. The handler runs on this thread, so
  // `result` can be read afterwards without a lock; the join then waits for the worker before the
  // locals it may use go away.
  io.run();
  pool.join();
  EXPECT_TRUE(result);
  // The first test looks at the optional, the second at the turn's own result. With no result at
  // all `failure` stays empty, and the check above has already reported why.
  if (result && !*result)
    out.failure = result->error();
  return out;
}

TEST(ClaudeTurn, EndsBeforePackagingWhenTheProgramWillNotDo) {
  struct Row {
    const char* printed; // none: no program at all
    RunError::Kind kind;
    const char* message;
  } rows[] = {
      {nullptr, RunError::Kind::Missing, "claude is not installed on this machine"},
      {"2.1.226 (Claude Code)", RunError::Kind::TooOld,
       "Claude Code 2.1.226 cannot keep a tool from Corvane here; update to 2.1.227 or later"},
      {"Claude Code", RunError::Kind::TooOld,
       "Claude Code of an unreadable version cannot keep a tool from Corvane here; update to "
       "2.1.227 or later"},
  };
  // Each row gets a room of its own, so a program written for one row cannot be found by the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Room room;
    const auto program = room.scratch / "bin/claude";
    // The path is registered even when no file is put there, so the first row is a known path that
    // leads to nothing rather than an engine with no entry.
    room.places.programs[engine::Engine::ClaudeCode] = program;
    if (row.printed) {
      fs::create_directories(program.parent_path());
      // The script prints the row's text whatever its arguments are. The stream is a temporary,
      // closed at the end of this statement, so the file is whole and no longer open for writing
      // when it is run.
      std::ofstream(program) << "#!/bin/sh\necho '" << row.printed << "'\n";
      // A file made by a stream has no execute bit; without this the script could not be started
      // and the version rows would not test the version.
      fs::permissions(program, fs::perms::owner_all);
    }
    auto ran = turn(room);
    // An assertion, not an expectation, because the lines below read through the optional.
    ASSERT_TRUE(ran.failure);
    EXPECT_EQ(ran.failure->kind(), row.kind);
    EXPECT_EQ(ran.failure->message(), row.message);
    // A whole turn laps "guard" first, so an empty list shows that this one ended even before
    // that.
    EXPECT_TRUE(ran.laps.empty());
    EXPECT_TRUE(ran.events.empty());
  }
}

} // namespace
} // namespace corvane::run::claude

namespace corvane::run::claude {
namespace {

// A launcher that boxes nothing: the command runs the program as it is.
class Unboxed final : public sandbox::Sandbox {
public:
  // Keeps a copy of what it is handed, then builds a command from the program and arguments alone.
  // The variables are recorded but not put on the command.
  [[nodiscard]] std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy& policy, std::string program, std::vector<std::string> args,
          sandbox::Variables variables) const override {
    seen_policy = policy;
    seen_args = args;
    seen_variables = variables;
    auto command = process::async_command(std::move(program));
    command.command().args(args);
    return command;
  }
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, sandbox::SandboxError> ready() const override { return {}; }

  // These are mutable because `command` is const. Each call overwrites them, so they show the last
  // command asked for, and empty arguments after a turn mean the box was not asked.
  mutable std::optional<sandbox::Policy> seen_policy;
  mutable std::vector<std::string> seen_args;
  mutable sandbox::Variables seen_variables;
};

// What one turn down the whole road showed: its result, laps, reports and what the box got.
struct Road {
  // Empty when the turn threw, otherwise the turn's own success or error, as in `turn`.
  std::optional<std::expected<void, RunError>> result;
  std::vector<std::string> laps, shown, natives;
  // Stays empty until the drive is called, which tells a turn that never reached its drive from
  // one that fed an empty line.
  std::optional<std::string> fed;
  bool laid = false, linked = false;
  std::vector<std::string> args;
  sandbox::Variables variables;
};

// A turn whose drive replays the recorded API-error stream into the handler, as the child
// would print it, then exits failed, or fails itself with `drive_fails`.
Road road(const std::optional<RunError>& drive_fails, std::string_view user_settings = "{}") {
  Room room;
  const auto program = room.scratch / "bin/claude";
  fs::create_directories(program.parent_path());
  // Newer than 2.1.227, the least version the adapter accepts, so the turn passes the version
  // check and goes on.
  std::ofstream(program) << "#!/bin/sh\necho '2.1.358 (Claude Code)'\n";
  fs::permissions(program, fs::perms::owner_all);
  room.places.programs[engine::Engine::ClaudeCode] = program;
  room.places.own_program = fs::path(CORVANE_BIN);
  // Written before the turn starts, since the turn judges this file on its way; the default `{}`
  // holds nothing to object to.
  std::ofstream(room.user / ".claude/settings.json") << user_settings;

  asio::io_context io;
  asio::thread_pool pool(1);
  const auto home = room.home();
  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  order.folder = room.project;
  order.prompt = "go";
  trust::grants::Grants grants;
  package::Writes writes;
  Unboxed box;
  Road out;
  Seam seam{order, home, room.places, grants, writes, box, pool.get_executor(), {}, {}, {}, {},
            {},    {},   {},          {},     {},     {}};
  seam.lap = [&](timing::Step step) { out.laps.emplace_back(timing::name_of(step)); };
  seam.continuation = [] { return std::expected<Continuation, RunError>(Continuation{}); };
  seam.session_home =
      [&](const Continuation&) -> std::expected<sandbox::session::SessionHome, RunError> {
    // Set before the home is made, so it records that the turn asked for a home even if making it
    // fails.
    out.laid = true;
    auto made = sandbox::session::SessionHome::claude(home, order.session_id, order.folder);
    if (!made)
      return std::unexpected(RunError::home("no session home"));
    return *made;
  };
  seam.linked_back = [&](const sandbox::session::SessionHome&) { out.linked = true; };
  // No pictures, so the line fed to the program is the plain text form that `said("go", {})`
  // gives.
  seam.images = [](const sandbox::session::SessionHome&)
      -> asio::awaitable<
          std::expected<std::vector<std::pair<std::string, std::string>>, RunError>> {
    co_return std::vector<std::pair<std::string, std::string>>{};
  };
  // The command is taken and dropped, so no process starts here: the events come from the recorded
  // file, and the laps of a real start do not appear.
  seam.drive = [&](process::AsyncCommand,
                   Drive drive) -> asio::awaitable<std::expected<child::Exit, RunError>> {
    out.fed = drive.input;
    std::ifstream in(fs::path(CORVANE_TEST_DATA) / "claude/streams/error.jsonl");
    // Runs the handler once for each line that parses, in file order, before the drive returns. A
    // line that is not JSON is passed over.
    for (std::string text; std::getline(in, text);)
      if (auto line = json::parse(text))
        drive.handler(*line);
    // Fails only after the replay, so the events of the stream have already been reported when the
    // turn learns of the failure.
    if (drive_fails)
      co_return std::unexpected(*drive_fails);
    co_return child::Exit{"boom on stderr", false, false};
  };
  seam.event = [&](event::Event e) {
    // Cuts the text to 30 characters, which is why the expected lines below stop mid-word, as in
    // "stopped with an err". Shorter text stays whole, and an event without text is shown by its
    // kind alone, as "usage" is.
    out.shown.push_back(std::string(to_word(e.kind)) +
                        (e.text ? ": " + e.text->substr(0, 30) : ""));
  };
  seam.delta = [](event::Delta) {};
  seam.native = [&](std::string id) { out.natives.push_back(std::move(id)); };
  seam.rated = [](const places::Path&, cloud::protocol::Windows) {};

  asio::co_spawn(io, run(seam), [&](std::exception_ptr thrown, auto got) {
    if (!thrown)
      out.result = std::move(got);
  });
  io.run();
  pool.join();
  out.args = box.seen_args;
  out.variables = box.seen_variables;
  return out;
}

TEST(ClaudeTurn, ReportsARecordedTurnThroughTheSeam) {
  auto r = road(std::nullopt);
  ASSERT_TRUE(r.result);
  ASSERT_TRUE(*r.result) << r.result->error().message();
  // "spawn" and "first line" are not here because the drive above starts nothing; the test that
  // runs the real drive sees them after these four.
  EXPECT_EQ(r.laps, (std::vector<std::string>{"guard", "hooks reach", "policy", "box wrap"}));
  EXPECT_EQ(r.fed, said("go", {}));
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.natives, (std::vector<std::string>{"3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00"}));
  // The first three come from the replayed stream. The status is added once the drive has returned
  // its exit, and it is the one a failed drive leaves out.
  EXPECT_EQ(r.shown,
            (std::vector<std::string>{"note: loaded", "reply: API Error: 500 boom. This is a",
                                      "usage", "status: the engine stopped with an err"}));
  ASSERT_FALSE(r.args.empty());
  EXPECT_EQ(r.args.front(), "-p");
  // Asserted before the entries are indexed.
  ASSERT_EQ(r.variables.size(), 3u);
  EXPECT_EQ(r.variables[0].first, "PATH");
}

TEST(ClaudeTurn, AFailedDriveSendsNoClosingEvents) {
  // The replay is the same as in the test above and only the drive's return differs, so the
  // missing status line comes from the failure alone.
  auto r = road(RunError::unheard("(no hook call within 30 s)"));
  ASSERT_TRUE(r.result);
  ASSERT_FALSE(*r.result);
  EXPECT_EQ(r.result->error().kind(), RunError::Kind::Unheard);
  // The transcripts are linked back whatever the drive's outcome.
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.shown, (std::vector<std::string>{"note: loaded",
                                               "reply: API Error: 500 boom. This is a", "usage"}));
}

TEST(ClaudeTurn, AWideningSettingsFileEndsTheTurnBeforeItsHomeIsLaid) {
  auto r = road(std::nullopt, R"({"sandbox":{"excludedCommands":["docker"]}})");
  ASSERT_TRUE(r.result);
  ASSERT_FALSE(*r.result);
  EXPECT_EQ(r.result->error().kind(), RunError::Kind::Unboxable);
  EXPECT_TRUE(r.result->error().message().starts_with(
      "Corvane starts no run where the CLI cannot box its own tools, and "))
      << r.result->error().message();
  EXPECT_NE(r.result->error().message().find("sandbox.excludedCommands"), std::string::npos);
  // The turn stops between "hooks reach" and "policy". No home was asked for and the box was given
  // no arguments, so a refused settings file leaves nothing laid out.
  EXPECT_EQ(r.laps, (std::vector<std::string>{"guard", "hooks reach"}));
  EXPECT_FALSE(r.laid);
  EXPECT_TRUE(r.args.empty());
}

// A turn handed over by the turn core: the seam `seam_of` fills drives a scripted `claude` with
// the real child drive, which feeds the prompt only once the session-start hook showed and the
// hooks were heard, and the recorded tool turn reaches the turn's outlet and laps.
TEST(ClaudeTurn, TheTurnCoresSeamDrivesTheProgramToItsEnd) {
  Room room;
  const auto program = room.scratch / "bin/claude";
  const auto fed = room.scratch / "fed";
  fs::create_directories(program.parent_path());
  const auto stream = fs::path(CORVANE_TEST_DATA) / "claude/streams/tool.jsonl";
  // The script answers the version question and exits. Otherwise it prints the stream's first two
  // lines, waits for one line of input, saves it, then prints from the third line on. The split at
  // 2 and +3 neither repeats nor drops a line. `IFS=` and `-r` keep spaces and backslashes, so the
  // saved prompt is what was fed.
  std::ofstream(program)
      << "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo '2.1.358 (Claude Code)'; exit 0; fi\n"
         "head -n 2 '"
      << stream.string()
      << "'\n"
         "IFS= read -r line; printf '%s\\n' \"$line\" > '"
      << fed.string()
      << "'\n"
         "tail -n +3 '"
      << stream.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  room.places.programs[engine::Engine::ClaudeCode] = program;
  room.places.own_program = fs::path(CORVANE_BIN);
  std::ofstream(room.user / ".claude/settings.json") << "{}";

  asio::io_context io;
  asio::thread_pool pool(1);
  const auto home = room.home();
  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  // The helpers above call `run` directly; this turn goes through the core with the whole set of
  // adapters, so the order names its engine.
  order.engine = engine::Engine::ClaudeCode;
  order.folder = room.project;
  order.prompt = "go";
  trust::grants::Grants grants;
  package::Writes writes;
  run::testing::Told outlet;
  outlet.silent_answer = false;
  timing::Timing timing;
  Loads loads;
  Turn turn{std::nullopt,
            order,
            writes,
            home,
            room.places,
            grants,
            std::make_shared<Unboxed>(),
            outlet,
            std::make_shared<StopSignal>(io.get_executor()),
            timing,
            loads,
            pool.get_executor()};
  const auto adapters = run::engines(images::Seams::system());
  std::optional<std::expected<void, RunError>> result;
  asio::co_spawn(io, run::engine_turn(turn, adapters), [&](std::exception_ptr thrown, auto got) {
    if (!thrown)
      result = std::move(got);
  });
  io.run();
  pool.join();

  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().message();
  std::ifstream read(fed);
  std::string line;
  std::getline(read, line);
  // Looks for the prompt as a quoted JSON string only; the exact form of the line is held by the
  // `said` test.
  EXPECT_NE(line.find("\"go\""), std::string::npos) << line;
  std::vector<std::string> laps;
  // Only the names are compared, as the spans differ from run to run.
  for (const auto& [step, span] : timing.laps())
    laps.emplace_back(timing::name_of(step));
  EXPECT_EQ(laps, (std::vector<std::string>{"guard", "hooks reach", "policy", "box wrap", "spawn",
                                            "first line"}));
  std::vector<std::string> ops;
  bool done = false;
  // Folds a run of equal calls into one, so event, event, native becomes event, native. The order
  // of the phases is checked, not how many events each holds.
  for (const auto& call : outlet.calls()) {
    if (ops.empty() || ops.back() != call.op)
      ops.push_back(call.op);
    if (call.op == "event" && call.c == "done")
      done = true;
  }
  EXPECT_TRUE(done);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "started");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "native"), ops.end());
  // The closing status follows the process's end.
  EXPECT_EQ(ops, (std::vector<std::string>{"started", "event", "native", "event", "delta", "event",
                                           "ended", "event"}))
      << fmt::format("{}", fmt::join(ops, " "));
}

} // namespace
} // namespace corvane::run::claude
