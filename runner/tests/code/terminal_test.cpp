// The terminal act in a real box of the pinned sandbox runtime: exit codes and signals, the kept
// last part of long output, standard output before standard error, broken characters, the
// time-out that stops the command's whole group, and a run dropped mid-way.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "code/terminal.hpp"
#include "ids/ids.hpp"
#include "process_scan.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane::code::terminal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::cloud::protocol::CodeOutcome;

const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

// Whether any process's command line holds the text.
bool running(const std::string& marker) {
  return !testing::running_with(marker, ::getpid()).empty();
}

// Whether the processes holding the text are all gone within the wait.
bool gone_within(const std::string& marker, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (running(marker)) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Terminal : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(CORVANE_SRT))
      CORVANE_WANTING() << "the sandbox runtime is not installed: run scripts/setup";
    fs::create_directories(scratch_ / "work");
    fs::create_directories(scratch_ / "user");
    ::setenv("HOME", (scratch_ / "user").c_str(), 1);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"})
      ::unsetenv(name);
    auto places = places::Places::resolve();
    ASSERT_TRUE(places);
    places_ = std::move(*places);
    ASSERT_TRUE(home_.ensure());
    auto srt = sandbox::Srt::at(CORVANE_SRT, home_);
    ASSERT_TRUE(srt) << srt.error().message();
    srt_ = std::move(*srt);
  }

  std::expected<CodeOutcome, CodeError> ran(const std::string& command,
                                            std::chrono::nanoseconds timeout = 60s) {
    asio::io_context io;
    const Box box{*srt_, places_, home_, timeout};
    // The run borrows its arguments: each lives until the run ends.
    const fs::path folder = scratch_ / "work";
    auto done =
        asio::co_spawn(asio::make_strand(io), run(box, folder, agt, command), asio::use_future);
    io.run();
    return done.get();
  }

  static CodeOutcome::Ran outcome(const std::expected<CodeOutcome, CodeError>& got) {
    EXPECT_TRUE(got) << got.error().message();
    if (!got)
      return {};
    return std::get<CodeOutcome::Ran>(got->outcome);
  }

  corvane::testing::Scratch scratch_{"/var/tmp"};
  home::Home home_ = *home::Home::resolve(scratch_ / "home");
  places::Places places_;
  std::shared_ptr<sandbox::Srt> srt_;
};

TEST_F(Terminal, ReportsExitsSignalsAndOutput) {
  std::string numbers;
  for (int i = 1; i <= 20000; ++i)
    numbers += std::to_string(i) + "\n";
  ASSERT_GT(numbers.size(), 100'000u);
  std::string accents;
  for (int i = 0; i < 32767; ++i)
    accents += "\xC3\xA9";
  const struct {
    std::string command;
    std::optional<std::int32_t> exit;
    std::string output;
    bool cut;
  } rows[] = {
      {"exit 3", 3, "", false},
      // The runtime outlives the shell it boxes and tells a signal as 128 and its number.
      {"kill -9 $$", 137, "", false},
      {"seq 1 20000", 0, numbers.substr(numbers.size() - output_limit), true},
      {"echo err >&2; sleep 0.2; echo out", 0, "out\nerr\n", false},
      {"printf 'a\\303'", 0, "a\xEF\xBF\xBD", false},
      // 65,537 bytes whose cut falls inside the first character: the output starts at the next.
      {"for i in $(seq 32768); do printf '\\303\\251'; done; printf y", 0, accents + "y", true},
      {"printf \"$CORVANE_SESSION $CORVANE_FOLDER\"", 0, agt + " " + (scratch_ / "work").string(),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const auto got = outcome(ran(row.command));
    EXPECT_EQ(got.exit, row.exit);
    EXPECT_EQ(got.cut, row.cut);
    EXPECT_EQ(got.output.size(), row.output.size());
    EXPECT_EQ(got.output, row.output);
    // What the box stood in for protected names is cleared by the time the act answers: a
    // commit right after must not find it.
    EXPECT_TRUE(fs::is_empty(scratch_ / "work"));
  }
}

TEST_F(Terminal, ACommandPastItsTimeOutIsStoppedWithItsGroup) {
  const std::string marker = "corvane-timeout-" + ids::uuid_text();
  const auto began = std::chrono::steady_clock::now();
  auto got = ran("sleep 300 & sleep 300; : " + marker, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CodeError::Kind::TimedOut);
  EXPECT_EQ(got.error().message(), "the command ran past 2 s and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(gone_within(marker, 5000ms)) << "nothing of its group lives on";
}

TEST_F(Terminal, ARunDroppedMidWayLeavesNoProcess) {
  const std::string marker = "corvane-dropped-" + ids::uuid_text();
  {
    asio::io_context io;
    const Box box{*srt_, places_, home_, 60s};
    const fs::path folder = scratch_ / "work";
    const std::string command = "sleep 300; : " + marker;
    asio::co_spawn(asio::make_strand(io), run(box, folder, agt, command), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!running(marker) && std::chrono::steady_clock::now() < until)
      io.run_for(50ms);
    ASSERT_TRUE(running(marker)) << "the command started";
    // Dropping the runtime drops the run's frame with the child it owns.
  }
  EXPECT_TRUE(gone_within(marker, 5000ms));
}

} // namespace
} // namespace corvane::code::terminal
