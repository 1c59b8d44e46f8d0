/*
 * Runs shell-command gates and checks the record each run leaves: what was said, why it failed and
 * how it ended. Each case builds a gate and a call, hands both with a box to ran(), waits for the
 * result through run() and compares the fields. What the shell did beyond its output is seen
 * through files its line writes under the fixture's scratch folder, which the test reads back
 * afterwards.
 */
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "text/text.hpp"

namespace corvane::daemon::hooks::commands {
namespace {

using moment::Moment;
using K = Said::Kind;
using HK = harness::HookHandler::Kind;
using event::HookOutcome;
using namespace hooks::testing;

// A file that cannot be opened gives an empty string, as the stream buffer is then at its end from
// the start. gone() leans on this when a process vanishes between its two steps.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gone, or left only as a zombie for its new parent to collect.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still passes, so
  // its state has to come from /proc.
  if (::kill(pid, 0) != 0)
    return true;
  auto stat = read("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // sought. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  auto close = stat.rfind(')');
  // Empty text, from a process that has just gone, gives false here; the caller polls again and
  // the signal check then settles it.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class CommandGates : public ::testing::Test, public Gates {};

TEST_F(CommandGates, ExitCodesByMoment) {
  struct Row {
    const char* line;
    Moment moment;
    SaidList said;
    std::optional<std::string> failure;
  };
  // The same line can mean different things by moment. Plain output says nothing before a tool but
  // is context at the prompt; exit 2 blocks before a tool, yet is mere context after it, when the
  // tool has already run. Without anything on stderr, exit 2 falls back to block_default. Exit 1
  // and a signal are failures and say nothing.
  const Row rows[] = {
      {"exit 0", Moment::BeforeTool, {}, {}},
      {"echo hello", Moment::BeforeTool, {}, {}},
      {"echo hello", Moment::Prompt, {{K::Context, "hello"}}, {}},
      {"echo '{\"decision\":\"block\",\"reason\":\"json\"}'",
       Moment::BeforeTool,
       {{K::Block, "json"}},
       {}},
      {"exit 1", Moment::BeforeTool, {}, "it exited with 1"},
      {"exit 1", Moment::AfterTool, {}, "it exited with 1"},
      {"exit 1", Moment::Prompt, {}, "it exited with 1"},
      {"echo no >&2; exit 2", Moment::BeforeTool, {{K::Block, "no"}}, {}},
      {"exit 2", Moment::BeforeTool, {{K::Block, std::string(block_default)}}, {}},
      {"echo seen >&2; exit 2", Moment::AfterTool, {{K::Context, "seen"}}, {}},
      {"echo held >&2; exit 2", Moment::Prompt, {{K::Block, "held"}}, {}},
      {"kill -9 $$", Moment::BeforeTool, {}, "it was stopped by a signal"},
  };
  auto boxed = this->boxed();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.line) + " at " + std::string(moment::to_word(row.moment)));
    auto record = run(ran(gate_of(HK::Command, row.line, row.moment), call_at(row.moment), boxed));
    EXPECT_EQ(record.said, row.said);
    EXPECT_EQ(record.failure, row.failure);
    // A block counts as Answered: the outcome turns on whether a failure is recorded, not on what
    // the gate decided.
    EXPECT_EQ(record.outcome, row.failure ? HookOutcome::Failed : HookOutcome::Answered);
    EXPECT_EQ(record.handler, "command");
    EXPECT_EQ(record.subject, "Bash");
  }
}

TEST_F(CommandGates, ReadsItsCallAndVariablesInAFolderOfItsOwn) {
  auto record_file = scratch / "seen";
  auto call = call_at(Moment::Prompt, R"({"tool_name":"Bash","prompt":"hi"})");
  call.session = "ses_1";
  call.folder = "/work/here";
  // Standard output is the gate's answer, so it carries the variables, and at the prompt it comes
  // back as context. The input, folder and mode go to files instead, named by adding an ending to
  // record_file.
  auto line = fmt::format(
      "cat > {0}.in; pwd > {0}.pwd; stat -c %a . > {0}.mode; "
      "printf '%s|%s|%s|%s|%s' \"$CORVANE_ENGINE\" \"$CORVANE_MOMENT\" \"$CORVANE_SESSION\" "
      "\"$CORVANE_TOOL\" \"$CORVANE_FOLDER\"",
      record_file.string());
  auto record = run(ran(gate_of(HK::Command, line, Moment::Prompt), call, boxed()));
  EXPECT_EQ(record.said, (SaidList{{K::Context, "claude-code|prompt|ses_1|Bash|/work/here"}}));
  EXPECT_EQ(read(record_file.string() + ".in"), call.payload);
  EXPECT_EQ(read(record_file.string() + ".mode"), "700\n");
  auto folder = std::string(text::trimmed(read(record_file.string() + ".pwd")));
  EXPECT_NE(folder.find("corvane-hook-"), std::string::npos) << folder;
  // No polling is needed here, unlike after a time-out: a command that ends by itself has its
  // folder removed before run() returns.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(CommandGates, ItsScratchFolderGoesWithoutFollowingLinks) {
  auto kept = scratch / "kept";
  std::filesystem::create_directories(kept);
  std::ofstream(kept / "file") << "x";
  // One link lies at the top of the run's folder and one a level down. A removal that followed
  // either would delete the file in kept, outside that folder.
  auto line = fmt::format("ln -s {} inside; mkdir deep; ln -s {} deep/too", kept.string(),
                          (kept / "file").string());
  auto record = run(ran(gate_of(HK::Command, line), call_at(Moment::BeforeTool), boxed()));
  EXPECT_FALSE(record.failure);
  EXPECT_TRUE(std::filesystem::exists(kept / "file"));
}

TEST_F(CommandGates, PastItsTimeOutItDiesWithWhatItStarted) {
  auto pid_file = scratch / "pid";
  auto folder_file = scratch / "folder";
  // The shell notes its folder and the pid of sleep before it waits, so both can be read after the
  // kill. Killing the shell alone would leave sleep running for 30 seconds.
  auto line = fmt::format("pwd > {}; sleep 30 & echo $! > {}; wait", folder_file.string(),
                          pid_file.string());
  auto g = gate_of(HK::Command, line);
  g.timeout_ms = 400;
  auto began = std::chrono::steady_clock::now();
  auto record = run(ran(g, call_at(Moment::BeforeTool), boxed()));
  // Five seconds is far above the 400ms limit and far below the 30 of the sleep, so passing shows
  // that the run did not wait for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(record.outcome, HookOutcome::TimedOut);
  EXPECT_EQ(record.failure, "it ran past 400ms: the time-out ran out");
  EXPECT_TRUE(record.said.empty()); // its rule is to continue
  auto grandchild = std::stoi(read(pid_file));
  // The child's death is not in step with the return of run(), so up to 50 polls of 20ms allow it
  // one second.
  for (int i = 0; i < 50 && !gone(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(grandchild));
  auto folder = std::string(text::trimmed(read(folder_file)));
  EXPECT_NE(folder.find("corvane-hook-"), std::string::npos);
  // The killed shell is collected, and its folder removed, on the blocking pool.
  for (int i = 0; i < 250 && std::filesystem::exists(folder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_NE(log().find("the Corvane command hook hook_test could not answer at before-tool: it "
                       "ran past 400ms: the time-out ran out"),
            std::string::npos)
      << log();
}

TEST_F(CommandGates, KeepsTheFirst65536BytesAndFinishes) {
  // The shell writes 100000 bytes, 34464 past the cap. The surplus is dropped without making the
  // run a failure, and the x on stderr does not join the text.
  auto record = run(
      ran(gate_of(HK::Command, "head -c 100000 /dev/zero | tr '\\0' a; echo x >&2", Moment::Prompt),
          call_at(Moment::Prompt), boxed()));
  ASSERT_EQ(record.said.size(), 1u);
  EXPECT_EQ(record.said[0].text, std::string(65'536, 'a'));
  EXPECT_EQ(record.outcome, HookOutcome::Answered);

  // Cut at the cap, a JSON answer no longer reads.
  auto json_line = "printf '{\"a\":\"'; head -c 100000 /dev/zero | tr '\\0' a; printf '\"}'";
  // The opening takes 6 bytes, so the cap keeps 65530 letters and loses the closing quote and
  // brace.
  auto cut = run(ran(gate_of(HK::Command, json_line), call_at(Moment::BeforeTool), boxed()));
  ASSERT_TRUE(cut.failure);
  // Only the start is compared, since the parser's own words follow it.
  EXPECT_EQ(cut.failure->rfind("its answer is not JSON: ", 0), 0u);
}

TEST_F(CommandGates, AHookThatDoesNotReadItsInputAnswers) {
  // The payload is over 1 MiB, more than a pipe holds by default, while echo exits without reading
  // a byte. The unfinished write must not count as a failure of the gate.
  auto call =
      call_at(Moment::Prompt, fmt::format(R"({{"prompt":"{}"}})", std::string(1 << 20, 'p')));
  auto record = run(ran(gate_of(HK::Command, "echo fine", Moment::Prompt), call, boxed()));
  EXPECT_EQ(record.said, (SaidList{{K::Context, "fine"}}));
  EXPECT_FALSE(record.failure);
}

TEST_F(CommandGates, FailuresFollowTheGatesRule) {
  auto refusing = boxed(std::make_shared<sandbox::NoBox>("no sandbox runtime is usable here"));
  const std::string refused =
      "it did not start: Corvane runs nothing outside its box, and no sandbox runtime is usable "
      "here";
  struct Row {
    Moment moment;
    harness::HookFailure rule;
    bool blocks;
  };
  // After the tool there is nothing left to block, so the Block rule says nothing there, just as
  // Continue does.
  const Row rows[] = {
      {Moment::BeforeTool, harness::HookFailure::Block, true},
      {Moment::Prompt, harness::HookFailure::Block, true},
      {Moment::TurnEnd, harness::HookFailure::Block, true},
      {Moment::AfterTool, harness::HookFailure::Block, false},
      {Moment::BeforeTool, harness::HookFailure::Continue, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(moment::to_word(row.moment));
    auto g = gate_of(HK::Command, "echo never", row.moment);
    g.on_failure = row.rule;
    auto record = run(ran(g, call_at(row.moment), refusing));
    EXPECT_EQ(record.failure, refused);
    EXPECT_EQ(record.outcome, HookOutcome::Failed);
    if (row.blocks)
      EXPECT_EQ(record.said, (SaidList{{K::Block, "The hook Test gate: could not answer, and its "
                                                  "rule is to block when it fails."}}));
    else
      EXPECT_TRUE(record.said.empty());
  }
  // An empty name is replaced by a stock one in the message, so the sentence still names
  // something.
  auto nameless = gate_of(HK::Command, "echo never");
  nameless.name = "";
  nameless.on_failure = harness::HookFailure::Block;
  auto record = run(ran(nameless, call_at(Moment::BeforeTool), refusing));
  EXPECT_EQ(record.said[0].text,
            "The hook Corvane hook: could not answer, and its rule is to block when it fails.");
}

TEST_F(CommandGates, AnUnreadableMatcherFailsBeforeItRuns) {
  auto marker = scratch / "ran";
  // The unclosed group in "Bash(" is no valid pattern. The marker would exist had the shell been
  // started before the matcher was compiled.
  auto g = gate_of(HK::Command, "touch " + marker.string());
  g.matcher = "Bash(";
  auto record = run(ran(g, call_at(Moment::BeforeTool), boxed()));
  ASSERT_TRUE(record.failure);
  EXPECT_EQ(record.failure->rfind("its matcher \"Bash(\" does not compile", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandGates, AtSessionEndAGateHasNoTime) {
  // The test sets no time-out; the 0ns in the expected message comes with the moment.
  auto record = run(ran(gate_of(HK::Command, "sleep 5", Moment::SessionEnd),
                        call_at(Moment::SessionEnd), boxed()));
  EXPECT_EQ(record.outcome, HookOutcome::TimedOut);
  // With no time at all the gate's own timer and the guard behind it both fire at once; either
  // may tell it.
  ASSERT_TRUE(record.failure);
  EXPECT_TRUE(*record.failure == "it ran past 0ns: the time-out ran out" ||
              *record.failure == "it ran past 0ns")
      << *record.failure;
}

} // namespace
} // namespace corvane::daemon::hooks::commands
