// Driving a child to its end: script children stand in for the engines, and a scripted outlet
// answers the liveness question.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "home/home.hpp"
#include "outlet_double.hpp"
#include "process/async.hpp"
#include "run/child.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::run::child {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view session = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";

// A liveness deadline that comes soon, whatever time it is asked for.
class SoonDeadline final : public DeadlineClock {
public:
  explicit SoonDeadline(std::chrono::milliseconds after) : at_(Clock::now() + after) {}
  bool passed(Clock::time_point) override { return Clock::now() >= at_; }
  asio::awaitable<void> until(Clock::time_point) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at_);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

private:
  Clock::time_point at_;
};

bool has(const json::Value& line, const char* key) {
  return line.is_object() && line.contains(key);
}

struct Row {
  std::string name = {};
  std::string script = {};
  std::optional<std::string> stdin_text = {};
  bool with_began = false;
  // How many times `silent` answers true before it answers false; -1: always true.
  int silent_for = 0;
  bool stop_first = false;
  // The deadline comes this soon (none: the real 30 s).
  std::optional<std::chrono::milliseconds> deadline_after = {};
  // What the result must be.
  std::optional<RunError::Kind> error = {};
  std::string error_text = {};
  bool success = false;
  bool stopped = false;
  std::string tail = {};
  std::vector<std::string> lines = {}; // the lines the handler got, as compact JSON
  std::vector<std::string> logged = {};
};

struct Driving : ::testing::Test {
  corvane::testing::Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "runner").value();

  void SetUp() override { std::filesystem::create_directories(home.path()); }

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    testing::Told told;
    int silent_left = row.silent_for;
    told.on_silent = [&](const std::string&, std::uint32_t) {
      if (silent_left < 0)
        return true;
      return silent_left-- > 0;
    };
    timing::Timing timing;
    Runs runs;
    auto stop = *runs.opened(std::string(session), io.get_executor());
    if (row.stop_first)
      stop->wake();
    ChildPlan plan{
        row.stdin_text,
        30s,
        "sh",
        std::string(session),
        scratch.path(),
        home,
        told,
        stop,
        timing,
        [](const json::Value& l) { return has(l, "act"); },
        row.with_began ? Judge([](const json::Value& l) { return has(l, "began"); }) : Judge(),
        RunPermission::Ask,
        row.deadline_after ? std::make_shared<SoonDeadline>(*row.deadline_after) : nullptr};
    std::vector<std::string> seen;
    std::optional<std::expected<Exit, RunError>> got;
    auto command = process::async_command("/bin/sh");
    command.command().args({"-c", row.script});
    const auto began = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await drive(std::move(command), plan,
                               [&](const json::Value& line) { seen.push_back(line.dump()); });
        },
        asio::detached);
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    ASSERT_TRUE(got);
    if (row.error) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind(), *row.error);
      EXPECT_NE(got->error().message().find(row.error_text), std::string::npos)
          << got->error().message();
    } else {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ((*got)->success, row.success);
      EXPECT_EQ((*got)->stopped, row.stopped);
      EXPECT_EQ((*got)->tail, row.tail);
    }
    EXPECT_EQ(seen, row.lines);
    auto ops = told.ops();
    if (row.error != RunError::Kind::Start) {
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(ops.front(), "started");
      EXPECT_EQ(ops.back(), "ended");
    }
    const auto log = corvane::testing::log_lines(home.path());
    for (const auto& want : row.logged) {
      bool found = false;
      for (const auto& line : log)
        found = found || line.find(want) != std::string::npos;
      EXPECT_TRUE(found) << "no log line holds: " << want;
    }
  }
};

TEST_F(Driving, EdgeCases) {
  const std::string long_line = "head -c 16777216 /dev/zero | tr '\\0' a; echo; ";
  const std::vector<Row> rows{
      {.name = "the prompt is fed only once the hook was seen and heard",
       .script = R"(echo '{"began":1}'; read x; echo "{\"got\":\"$x\"}"; echo '{"act":1}')",
       .stdin_text = "hello\n",
       .with_began = true,
       .silent_for = 3,
       .success = true,
       .lines = {R"({"began":1})", R"({"got":"hello"})", R"({"act":1})"}},
      {.name = "a hook never heard stops the run at the deadline, the prompt unwritten",
       .script = R"(echo '{"began":1}'; read x; echo "{\"got\":\"$x\"}")",
       .stdin_text = "hello\n",
       .with_began = true,
       .silent_for = -1,
       .deadline_after = 300ms,
       .error = RunError::Kind::Unheard,
       .error_text = "inside its box within 30 s of its start,",
       .lines = {R"({"began":1})"},
       .logged = {"run agt_01hz3k4m5n6p7q8r9s0t1v2w3x: stopped, its hooks were not heard within 30 "
                  "s of its start"}},
      {.name = "a hook stream that never shows the start is stopped at the deadline",
       .script = R"(read x; echo "{\"got\":\"$x\"}")",
       .stdin_text = "hello\n",
       .with_began = true,
       .silent_for = 0,
       .deadline_after = 300ms,
       .error = RunError::Kind::Unheard,
       .error_text = "within 30 s of its start"},
      {.name = "an engine that acts before it was heard is stopped",
       .script = R"(echo '{"act":1}'; exec sleep 20)",
       .silent_for = -1,
       .error = RunError::Kind::Unheard,
       .error_text = "before the engine acted"},
      {.name = "an engine heard before it acts runs on",
       .script = R"(echo '{"act":1}'; echo 'not json'; echo '{"act":2}')",
       .silent_for = 0,
       .success = true,
       .lines = {R"({"act":1})", R"({"act":2})"}},
      {.name = "an over-long line is dropped and the next one read",
       .script = long_line + R"(echo '{"after":1}')",
       .success = true,
       .lines = {R"({"after":1})"},
       .logged = {"run agt_01hz3k4m5n6p7q8r9s0t1v2w3x: a sh line over 16777216 bytes was "
                  "dropped"}},
      {.name = "a line one byte short of the limit is kept",
       .script = "printf '\"'; head -c 16777213 /dev/zero | tr '\\0' a; printf '\"\\n'",
       .success = true,
       .lines = {"\"" + std::string(16'777'213, 'a') + "\""}},
      {.name = "a silent child that exits 1 gives its tail",
       .script = "echo first >&2; echo 'second  ' >&2; exit 1",
       .success = false,
       .tail = "first\nsecond",
       .logged = {"sh stderr: first", "run agt_01hz3k4m5n6p7q8r9s0t1v2w3x: sh exited 1"}},
      {.name = "a stop before any line ends the child at once",
       .script = "exec sleep 20",
       .stop_first = true,
       .stopped = true,
       .logged = {"run agt_01hz3k4m5n6p7q8r9s0t1v2w3x: stop asked", "sh exited by signal 15"}},
      {.name = "output that ends before any act sets no reason",
       .script = R"(echo '{"x":1}')",
       .silent_for = -1,
       .success = true,
       .lines = {R"({"x":1})"}},
  };
  for (const auto& row : rows)
    check(row);
}

TEST_F(Driving, ACommandThatCannotStartIsAStartError) {
  // The plan names sh, but the program run is one that does not exist.
  asio::io_context io;
  testing::Told told;
  timing::Timing timing;
  ChildPlan plan{std::nullopt, 30s, "sh", std::string(session), scratch.path(), home, told, nullptr,
                 timing,       {},  {},   RunPermission::Ask,   nullptr};
  std::optional<std::expected<Exit, RunError>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await drive(process::async_command(scratch / "ghost"), plan, {});
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind(), RunError::Kind::Start);
  EXPECT_TRUE(told.ops().empty());
}

TEST_F(Driving, ADroppedDriveLeavesNoProcess) {
  std::optional<std::uint32_t> pid;
  {
    asio::io_context io;
    testing::Told told;
    told.on_silent = [](const std::string&, std::uint32_t) { return false; };
    timing::Timing timing;
    ChildPlan plan{
        std::nullopt, 30s, "sh", std::string(session), scratch.path(), home, told, nullptr,
        timing,       {},  {},   RunPermission::Ask,   nullptr};
    auto command = process::async_command("/bin/sh");
    command.command().args({"-c", "exec sleep 30"});
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await drive(std::move(command), plan, {}); },
        asio::detached);
    io.run_for(300ms);
    auto calls = told.calls();
    ASSERT_FALSE(calls.empty());
    pid = static_cast<std::uint32_t>(std::stoul(calls.front().a));
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  } // the io_context goes, and the drive's frame with it
  EXPECT_TRUE(corvane::testing::eventually(
      [&] { return ::kill(static_cast<pid_t>(*pid), 0) == -1 && errno == ESRCH; }, 5s));
}

TEST(Tail, KeepsTheNewestLinesWithin2000Bytes) {
  std::string tail;
  keep_tail(tail, "one");
  keep_tail(tail, "two");
  EXPECT_EQ(tail, "one\ntwo");
  keep_tail(tail, std::string(1995, 'x'));
  EXPECT_EQ(tail, "two\n" + std::string(1995, 'x')) << "the oldest line goes first";
  std::string single;
  keep_tail(single, "é" + std::string(2000, 'y'));
  EXPECT_EQ(single, std::string(2000, 'y'));
  std::string cut;
  keep_tail(cut, std::string(1999, 'z') + "é");
  EXPECT_EQ(cut.size(), 2000u) << "a cut starts at a character boundary";
}

TEST(Explaining, TheTailExplainsAFailedStatusWithoutText) {
  Exit exit{" boom \n", false, false};
  auto failed = event::Event::status_event(engine::Engine::Codex, event::Source::Stream,
                                           event::Status::Failed);
  EXPECT_EQ(exit.explaining(failed).text, "the engine stopped with an error: boom");
  auto with_text = event::Event::status_event(engine::Engine::Codex, event::Source::Stream,
                                              event::Status::Failed)
                       .with_text("said");
  EXPECT_EQ(exit.explaining(with_text).text, "said");
  auto done =
      event::Event::status_event(engine::Engine::Codex, event::Source::Stream, event::Status::Done);
  EXPECT_FALSE(exit.explaining(done).text);
  EXPECT_FALSE((Exit{"  ", false, false}.explaining(failed).text));
}

} // namespace
} // namespace corvane::run::child
