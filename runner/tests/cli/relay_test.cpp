/*
 * Checks the hook relay through tables of cases: what is printed for an answer, how long a reply
 * is waited for, what is answered when the runner cannot be reached or falls silent, and what is
 * accepted as a payload. Most tests walk a list of rows, call one function per row and compare the
 * result with the row's expected value, under a trace that names the row. Printed output is
 * compared as compact JSON text, so key order and spelling count as well as meaning. The payload
 * tests go through a real file, because the reader takes a descriptor. The last test holds the
 * relay's own event table to the contract's table.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/hook.hpp"
#include "engine/events.hpp"
#include "text/text.hpp"

namespace corvane::cli::hook {
namespace {

using engine::Engine;
using moment::Moment;

// An absent output becomes the empty string, which lets a row write "" for silence. The two cannot
// be confused, because the compact form of any JSON value has at least one character.
std::string printed(const std::optional<json::Value>& output) {
  return output ? json::compact(*output) : std::string();
}

// The defaults let a row give only the parts it is about. An absent context and an empty one are
// different inputs here: answer(N) has none, while answer(N, "r", "") carries an empty one, and
// the table expects silence for both.
Answer answer(Decision decision, std::optional<std::string> reason = std::nullopt,
              std::optional<std::string> context = std::nullopt) {
  return {decision, std::move(reason), std::move(context)};
}

// The expected strings list their keys in alphabetical order, so additionalContext stands before
// hookEventName. A new row must follow that order, or the text comparison fails although the JSON
// means the same.
TEST(VendorOutput, EachEngineFormForEachMomentAndDecision) {
  struct Row {
    Moment moment;
    Engine engine;
    // The event name handed in with the call. It reaches the output only where that engine fires
    // it for that moment: PostToolUseFailure is kept for Claude Code after a tool, but becomes
    // PostToolUse for Codex.
    std::optional<std::string> event;
    Answer given;
    std::string output; // empty: nothing printed
  };
  const auto A = Decision::Allow, D = Decision::Deny, N = Decision::None;
  const auto claude = Engine::ClaudeCode, codex = Engine::Codex;
  // The engines part ways on an allow before a tool. Claude Code gets a permissionDecision of
  // allow, with "" for a missing reason, while Codex gets no decision at all: answer(A, "fine")
  // prints nothing, and with context "c" only the context is printed. A missing reason on a deny
  // is "" for a tool or a permission, but a blocked prompt falls back to a stock sentence, as it
  // does when the reason is only white space.
  const std::vector<Row> rows = {
      // before-tool
      {Moment::BeforeTool,
       claude,
       {},
       answer(D, "no"),
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})"},
      {Moment::BeforeTool,
       codex,
       {},
       answer(D, std::nullopt, "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":""}})"},
      {Moment::BeforeTool,
       claude,
       {},
       answer(A, "fine", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})"},
      {Moment::BeforeTool,
       claude,
       {},
       answer(A),
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":""}})"},
      {Moment::BeforeTool, codex, {}, answer(A, "fine"), ""},
      {Moment::BeforeTool,
       codex,
       {},
       answer(A, "fine", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PreToolUse"}})"},
      {Moment::BeforeTool,
       claude,
       {},
       answer(N, "r", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PreToolUse"}})"},
      {Moment::BeforeTool, claude, {}, answer(N, "r", ""), ""},
      {Moment::BeforeTool, codex, {}, answer(N), ""},
      // A foreign event name gives the moment's firing event.
      {Moment::BeforeTool, claude, "PostToolUseFailure", answer(D, "no"),
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})"},
      // permission: the context is never sent
      {Moment::Permission,
       claude,
       {},
       answer(A, "r", "c"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"},
      {Moment::Permission,
       codex,
       {},
       answer(D, "no", "c"),
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no"},"hookEventName":"PermissionRequest"}})"},
      {Moment::Permission,
       claude,
       {},
       answer(D),
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":""},"hookEventName":"PermissionRequest"}})"},
      {Moment::Permission, codex, {}, answer(N, "r", "c"), ""},
      // prompt and turn-end block at the top level
      {Moment::Prompt,
       claude,
       {},
       answer(D, "  held back\n"),
       R"({"decision":"block","reason":"held back"})"},
      {Moment::Prompt,
       codex,
       {},
       answer(D, " \t\n"),
       R"({"decision":"block","reason":"A Corvane hook blocked this without a reason."})"},
      {Moment::Prompt,
       claude,
       {},
       answer(D, "\u00a0\u3000 x \u2028"),
       R"({"decision":"block","reason":"x"})"},
      {Moment::Prompt,
       claude,
       {},
       answer(D, std::nullopt, "c"),
       R"({"decision":"block","reason":"A Corvane hook blocked this without a reason."})"},
      {Moment::Prompt,
       codex,
       {},
       answer(A, "r", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"UserPromptSubmit"}})"},
      {Moment::Prompt, claude, {}, answer(N), ""},
      {Moment::TurnEnd, codex, {}, answer(D, "again"), R"({"decision":"block","reason":"again"})"},
      {Moment::TurnEnd, claude, "StopFailure", answer(D, "again"),
       R"({"decision":"block","reason":"again"})"},
      {Moment::TurnEnd, claude, {}, answer(A, "r", "c"), ""},
      {Moment::TurnEnd, codex, {}, answer(N, "r", "c"), ""},
      // session-start and after-tool only ever add context
      {Moment::SessionStart,
       claude,
       {},
       answer(D, "r", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"SessionStart"}})"},
      {Moment::SessionStart, codex, {}, answer(A, "r"), ""},
      {Moment::AfterTool, claude, {}, answer(D, "r"), ""},
      {Moment::AfterTool, claude, "PostToolUseFailure", answer(N, std::nullopt, "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PostToolUseFailure"}})"},
      {Moment::AfterTool, codex, "PostToolUseFailure", answer(N, std::nullopt, "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PostToolUse"}})"},
      {Moment::AfterTool, claude, "SessionStart", answer(D, "r", "c"),
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PostToolUse"}})"},
      // the moments that never print
      {Moment::Agent, claude, {}, answer(D, "r", "c"), ""},
      {Moment::Compact, codex, "PostCompact", answer(D, "r", "c"), ""},
      {Moment::SessionEnd, claude, {}, answer(A, "r", "c"), ""},
      {Moment::Notify, claude, {}, answer(D, "r", "c"), ""},
      {Moment::Other, claude, "Setup", answer(D, "r", "c"), ""},
      // only the two engines have hooks
      {Moment::BeforeTool, Engine::Corvane, {}, answer(D, "r"), ""},
  };
  for (const auto& row : rows) {
    // The rows have no names, so the trace gives moment, engine and event, with "-" for no event.
    // Several rows can share all three, and then the expected text in the failure tells them
    // apart.
    SCOPED_TRACE(testing::Message()
                 << moment::to_word(row.moment) << " " << engine::to_word(row.engine) << " "
                 << row.event.value_or("-"));
    EXPECT_EQ(printed(vendor_output(row.moment, row.engine, row.event, row.given)), row.output);
  }
}

// A reason made only of overlong or surrogate forms of white space is a reason, not blank: the
// engine shows it (repaired), never the stock text.
TEST(VendorOutput, BlockReasonTrimmedByTheStrictDecoder) {
  // In the last reason the outer plain spaces are ordinary white space, while the byte pairs
  // around the word must survive the trimming.
  for (std::string reason :
       {"\xC0\xA0", "\xE0\x80\xA0", "\xF0\x83\x80\x80", "\xED\xA0\x80", " \xC0\xA0held\xC0\xA0 "}) {
    SCOPED_TRACE(testing::PrintToString(reason));
    auto got =
        vendor_output(Moment::Prompt, Engine::ClaudeCode, {}, answer(Decision::Deny, reason));
    ASSERT_TRUE(got);
    // The expected reason is computed with text::trimmed, so the relay is held to that same
    // trimmer. Both sides pass through json::compact, which treats the malformed bytes alike on
    // each. Had the relay taken such a reason for blank, its stock sentence would differ from this
    // value.
    EXPECT_EQ(printed(got),
              json::compact(json::Value{{"decision", "block"},
                                        {"reason", std::string(corvane::text::trimmed(reason))}}));
  }
}

// Nanoseconds are the common unit because 900ms cannot be held in whole seconds, and the
// conversions from seconds and milliseconds lose nothing. The two moments that decide about a tool
// wait longest, 7240 seconds, which is two hours and forty seconds. The loop walks these rows and
// not moment::all_moments, so a new moment is checked only once it has a row here.
TEST(Relay, ReadTimeoutPerMoment) {
  using namespace std::chrono_literals;
  const std::pair<Moment, std::chrono::nanoseconds> rows[] = {
      {Moment::SessionStart, 15s}, {Moment::Prompt, 30s},       {Moment::BeforeTool, 7240s},
      {Moment::AfterTool, 15s},    {Moment::Permission, 7240s}, {Moment::TurnEnd, 80s},
      {Moment::Agent, 15s},        {Moment::Compact, 15s},      {Moment::SessionEnd, 900ms},
      {Moment::Notify, 15s},       {Moment::Other, 15s},
  };
  for (const auto& [m, wait] : rows) {
    SCOPED_TRACE(std::string(moment::to_word(m)));
    EXPECT_EQ(read_timeout(m), wait);
  }
}

// A tool or a permission is denied at both extremes tried, with no flag and no hold as well as
// with everything set. A prompt is denied only when the call is guarded and the holds name the
// prompt. A turn end needs both of these too, and in addition stop must be false.
TEST(Unreached, FailsClosedOnlyWhereTheOwnerAskedForAMissingOrASilentRunner) {
  // The three sentences share their opening words up to "on this machine". The check of the silent
  // runner further down swaps exactly that opening, so a change to it must be made in all of them.
  const std::string tool =
      "Corvane is not running on this machine, so its laws cannot be checked: the tool is denied.";
  const std::string prompt = "Corvane is not running on this machine, so the laws that watch a "
                             "prompt cannot be checked: the prompt is held back.";
  const std::string turn = "Corvane is not running on this machine, so the laws this turn must "
                           "meet cannot be judged: check your work against them once more before "
                           "you stop.";
  const std::vector<Moment> both = {Moment::Prompt, Moment::TurnEnd};
  const std::vector<Moment> none;
  struct Row {
    Moment moment;
    bool guarded;
    bool stop;
    // A reference to one of the vectors declared above, which must therefore outlive the rows.
    // Putting a temporary in a row would leave it dangling.
    const std::vector<Moment>& holds;
    std::optional<std::string> denied; // the reason of a deny; none for a silent pass
  };
  // Rows come in near pairs that differ in one input. The prompt is denied with stop false and
  // with stop true, so stop has no say there, while the same change turns the turn end from a deny
  // into a pass.
  const std::vector<Row> rows = {
      {Moment::BeforeTool, false, false, none, tool},
      {Moment::Permission, true, true, both, tool},
      {Moment::Prompt, true, false, both, prompt},
      {Moment::Prompt, true, true, both, prompt},
      {Moment::Prompt, false, false, both, std::nullopt},
      {Moment::Prompt, true, false, none, std::nullopt},
      {Moment::TurnEnd, true, false, both, turn},
      {Moment::TurnEnd, true, true, both, std::nullopt},
      {Moment::TurnEnd, false, false, both, std::nullopt},
      {Moment::TurnEnd, true, false, none, std::nullopt},
      {Moment::SessionStart, true, false, both, std::nullopt},
      {Moment::AfterTool, true, false, both, std::nullopt},
      {Moment::SessionEnd, true, false, both, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << moment::to_word(row.moment) << " guarded=" << row.guarded
                                    << " stop=" << row.stop << " holds=" << row.holds.size());
    auto got = unreached(row.moment, row.guarded, row.stop, row.holds);
    EXPECT_EQ(got.decision, row.denied ? Decision::Deny : Decision::None);
    EXPECT_EQ(got.reason, row.denied);
    EXPECT_EQ(got.context, std::nullopt);
    // A runner that took the call and fell silent fails closed the same way, saying so.
    auto silent = stopped(row.moment, row.guarded, row.stop, row.holds);
    // The reason expected from a silent runner is derived from the row's text: the 38 characters
    // of the old opening are cut off and the new opening is put before the rest, giving "Corvane
    // stopped answering on this machine, so its laws...". A silent pass stays without a reason.
    std::optional<std::string> told = row.denied;
    if (told) {
      const std::string_view was = "Corvane is not running on this machine";
      // Checked before the cut, since substr drops a fixed number of characters whatever they are.
      ASSERT_TRUE(told->starts_with(was));
      told = "Corvane stopped answering on this machine" + told->substr(was.size());
    }
    EXPECT_EQ(silent.decision, got.decision);
    EXPECT_EQ(silent.reason, told);
    EXPECT_EQ(silent.context, std::nullopt);
  }
  // A hold on a moment that is not a prompt or a turn end changes nothing.
  const std::vector<Moment> odd = {Moment::SessionStart, Moment::AfterTool};
  EXPECT_EQ(unreached(Moment::SessionStart, true, false, odd).decision, Decision::None);
}

class Payload : public testing::Test {
protected:
  // Hands the bytes to read_payload through a temporary file and returns what it made of them. The
  // descriptor is closed and the file removed before the result goes back, so each call starts
  // afresh.
  std::optional<json::Value> read_from(const std::string& bytes) {
    // The process id keeps test processes that run side by side from writing to the same file.
    auto path =
        std::filesystem::temp_directory_path() / ("corvane-payload-" + std::to_string(::getpid()));
    {
      // The stream lives in its own block so that it is flushed and closed before the file is
      // opened for reading. Without the block the bytes could still sit in the buffer and the
      // reader would see an empty file.
      std::ofstream out(path, std::ios::binary);
      out << bytes;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto payload = read_payload(fd);
    ::close(fd);
    std::filesystem::remove(path);
    return payload;
  }
};

TEST_F(Payload, ReadsOneJsonValueUpToTheLimit) {
  EXPECT_EQ(read_from(" {\"tool_name\":\"Bash\"}\n"), json::Value({{"tool_name", "Bash"}}));
  EXPECT_EQ(read_from("[1,2]"), json::Value::array({1, 2}));
  // Besides empty, blank and malformed text, a second value after the first is refused, and so is
  // an object that repeats a key, instead of one of the two values winning.
  for (const char* unreadable : {"", "  \n", "not json", "{\"a\":1} {}", "{\"a\":1,\"a\":2}"})
    EXPECT_FALSE(read_from(unreadable)) << unreadable;

  // The two quotes count towards the limit, so payload_limit - 2 letters make a text of exactly
  // the largest size allowed.
  std::string full = "\"" + std::string(payload_limit - 2, 'a') + "\"";
  ASSERT_EQ(full.size(), payload_limit);
  EXPECT_TRUE(read_from(full));
  // A trailing space is harmless in a short payload, as the first case shows. Here it is the one
  // byte over the limit, which proves that the limit counts raw bytes and that an overlong payload
  // is refused, not cut.
  EXPECT_FALSE(read_from(full + " "));
}

// Reading from descriptor -1 fails at once, and the failure must come back as an empty optional,
// the same as unreadable text.
TEST_F(Payload, AnUnreadableDescriptorReadsAsNothing) {
  EXPECT_FALSE(read_payload(-1));
}

// A member of the wrong type counts as absent and is not converted: "true" and 1 do not turn
// stop_hook_active on. A payload that is no object is accepted too and has no members, even when
// it contains the member's name as a string.
TEST(PayloadMembers, ReadOnlyWhenOfTheirType) {
  EXPECT_EQ(event_name(json::Value({{"hook_event_name", "Stop"}})), "Stop");
  EXPECT_EQ(event_name(json::Value({{"hook_event_name", 3}})), std::nullopt);
  EXPECT_EQ(event_name(json::Value::array({"hook_event_name"})), std::nullopt);
  EXPECT_TRUE(stop_hook_active(json::Value({{"stop_hook_active", true}})));
  EXPECT_FALSE(stop_hook_active(json::Value({{"stop_hook_active", "true"}})));
  EXPECT_FALSE(stop_hook_active(json::Value({{"stop_hook_active", 1}})));
  EXPECT_FALSE(stop_hook_active(json::Value("stop_hook_active")));
}

// The relay's compiled table must say what the contract's table says.
TEST(RelayEvents, AgreeWithTheContractTable) {
  for (auto engine : {Engine::ClaudeCode, Engine::Codex}) {
    auto contract = engine::events::of(engine);
    ASSERT_TRUE(contract) << contract.error().message();
    for (auto moment : moment::all_moments) {
      if (moment == Moment::Other)
        continue; // never printed, so not compiled in
      SCOPED_TRACE(testing::Message() << engine::to_word(engine) << " " << moment::to_word(moment));
      auto ours = events(engine, moment);
      ASSERT_TRUE(ours);
      EXPECT_EQ(ours->fires, (*contract)->fires(moment));
      const auto& narrows = (*contract)->moments.at(moment).narrows;
      // The compiled entries are copied into strings to compare them with the contract's list.
      // Vector equality includes order and length, so both tables must list them in the same
      // sequence.
      EXPECT_EQ(std::vector<std::string>(ours->narrows.begin(), ours->narrows.end()), narrows);
    }
  }
  EXPECT_FALSE(events(Engine::Corvane, Moment::BeforeTool));
}

} // namespace
} // namespace corvane::cli::hook
