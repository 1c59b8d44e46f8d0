/*
 * Follows a hook's answer from raw output to final effect. Output is first read into a SaidList of
 * blocks, stops, asks, allows and context, where the moment decides which of these mean anything.
 * The said lists of several runs are then folded by settled into one answer and ruling, and
 * event_of turns a single run into a recorded event. The last test covers the time limits a
 * handler gets.
 */
#include <gtest/gtest.h>

#include "daemon/hooks/commands.hpp"

namespace corvane::daemon::hooks::commands {
namespace {

using moment::Moment;
using K = Said::Kind;
// Held as strings so the tables can place the default sentences directly in a Said and compare
// them.
const std::string B(block_default);
const std::string A(ask_default);

// Dereferences the parse result unchecked, so it takes valid JSON only; subject_of is given raw
// text instead, which is how it can be tried with text that does not parse.
json::Value j(std::string_view text) {
  return *json::parse(text);
}

// The same answer gives different results at different moments. A block stops a tool call before
// it runs, turns into context once the tool has run, and means nothing at session start.
TEST(HookOutput, ReadByMoment) {
  struct Row {
    const char* answer;
    Moment moment;
    SaidList said;
  };
  // Block reasons are trimmed and a blank one is replaced by the default, whereas an allow without
  // a reason keeps an empty text. Context is dropped when blank but otherwise kept with its
  // spaces, as " x " shows. Words and types must match exactly: "Block" and the string "false"
  // have no effect. When the top-level decision and the nested one are both present, both are
  // kept, the top-level one first.
  const Row rows[] = {
      {R"({"decision":"block","reason":"  "})", Moment::BeforeTool, {{K::Block, B}}},
      {R"({"decision":"block","reason":"  "})", Moment::AfterTool, {{K::Context, B}}},
      {R"({"decision":"block","reason":"no"})", Moment::SessionStart, {}},
      {R"({"decision":"block","reason":" why "})", Moment::TurnEnd, {{K::Block, "why"}}},
      {R"({"decision":"Block"})", Moment::BeforeTool, {}},
      {R"({"continue":false})", Moment::TurnEnd, {}},
      {R"({"continue":false,"stopReason":" done "})", Moment::AfterTool, {{K::Stop, "done"}}},
      {R"({"continue":"false"})", Moment::AfterTool, {}},
      {R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", Moment::Permission, {}},
      {R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", Moment::BeforeTool, {{K::Ask, A}}},
      {R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"m"}}})",
       Moment::Permission,
       {{K::Block, "m"}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})",
       Moment::BeforeTool,
       {{K::Allow, ""}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", Moment::AfterTool, {}},
      {R"({"hookSpecificOutput":{"permissionDecision":"maybe"}})", Moment::BeforeTool, {}},
      {R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow",
           "permissionDecisionReason":" ok "}})",
       Moment::BeforeTool,
       {{K::Block, B}, {K::Allow, "ok"}}},
      {R"({"hookSpecificOutput":{"additionalContext":"  "}})", Moment::Prompt, {}},
      {R"({"hookSpecificOutput":{"additionalContext":" x "}})",
       Moment::Prompt,
       {{K::Context, " x "}}},
      {R"({"hookSpecificOutput":{"additionalContext":"x"}})", Moment::BeforeTool, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(moment::to_word(row.moment)) + " " + row.answer);
    EXPECT_EQ(said_in_output(row.moment, j(row.answer)), row.said);
  }
}

// What was said, or the failure's sentence.
std::expected<SaidList, std::string> told(std::expected<SaidList, HookError> said) {
  if (!said)
    return std::unexpected(said.error().message());
  return std::move(*said);
}

// JSON bodies and command output follow different rules. A body must be an object or blank, so
// null and [1] are errors, while a command may print plain text.
TEST(HookOutput, BodiesAndExitCodes) {
  EXPECT_EQ(said_in_json(Moment::BeforeTool, " \n\t "), SaidList{});
  EXPECT_EQ(said_in_json(Moment::BeforeTool, "null").error().message(),
            "a 2xx answer carries JSON or nothing");
  EXPECT_EQ(said_in_json(Moment::BeforeTool, "[1]").error().kind(), HookError::Kind::NoOutput);
  EXPECT_EQ(said_in_json(Moment::BeforeTool, R"({"decision":"block"})").value(),
            (SaidList{{K::Block, B}}));

  struct Row {
    Moment moment;
    Heard heard;
    std::expected<SaidList, std::string> said;
  };
  // With exit code 0, plain output becomes trimmed context at Prompt and SessionStart and is
  // ignored before a tool; an array counts as plain text too. With exit code 2, stdout is ignored
  // and stderr gives the reason, or the default when blank, and the moment decides whether that
  // blocks, adds context or does nothing. Other codes, and no code at all, are failures.
  const Row rows[] = {
      {Moment::Prompt, {"  plain line \n", "", 0}, SaidList{{K::Context, "plain line"}}},
      {Moment::SessionStart, {"plain", "", 0}, SaidList{{K::Context, "plain"}}},
      {Moment::BeforeTool, {"plain", "", 0}, SaidList{}},
      {Moment::BeforeTool, {"", "err", 0}, SaidList{}},
      {Moment::BeforeTool, {"[\"a\"]", "", 0}, SaidList{}},
      {Moment::Prompt, {"[\"a\"]", "", 0}, SaidList{{K::Context, "[\"a\"]"}}},
      {Moment::BeforeTool, {" {\"decision\":\"block\"}", "", 0}, SaidList{{K::Block, B}}},
      {Moment::Permission, {"out", " ", 2}, SaidList{{K::Block, B}}},
      {Moment::BeforeTool, {"", " no push ", 2}, SaidList{{K::Block, "no push"}}},
      {Moment::AfterTool, {"", "seen", 2}, SaidList{{K::Context, "seen"}}},
      {Moment::Prompt, {"", "held", 2}, SaidList{{K::Block, "held"}}},
      {Moment::Notify, {"", "x", 2}, SaidList{}},
      {Moment::BeforeTool, {"", "", 1}, std::unexpected("it exited with 1")},
      {Moment::AfterTool, {"", "", 1}, std::unexpected("it exited with 1")},
      {Moment::BeforeTool, {"", "", std::nullopt}, std::unexpected("it was stopped by a signal")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(moment::to_word(row.moment)) + " " + row.heard.stdout_text);
    EXPECT_EQ(told(said_of(row.moment, row.heard)), row.said);
  }
  // An opening brace marks the output as meant to be JSON, so a parse error here is reported and
  // the text is not taken as plain.
  auto broken = said_of(Moment::BeforeTool, {"{not json", "", 0});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), HookError::Kind::NotJson);
  // rfind with position 0 can only match at the very start, making this a prefix test that leaves
  // the parser's own wording open.
  EXPECT_EQ(broken.error().message().rfind("its answer is not JSON: ", 0), 0u);
}

// spoken trims a string or joins the strings of a list with spaces, skipping other types, so the 1
// between git and status disappears. Blank text and bare numbers give nothing.
TEST(HookOutput, SpokenAndSubjects) {
  EXPECT_EQ(spoken(j(R"(" a ")")), "a");
  EXPECT_EQ(spoken(j(R"(["git", 1, "status"])")), "git status");
  EXPECT_EQ(spoken(j(R"(" ")")), std::nullopt);
  EXPECT_EQ(spoken(j("3")), std::nullopt);
  struct Row {
    const char* payload;
    std::optional<std::string> subject;
  };
  // The subject is the most telling value found. Tool input comes before the tool's name, and url
  // before path; input that is no object leaves just the name. A blank tool name is passed over in
  // favour of the prompt, and text that does not parse gives nothing.
  const Row rows[] = {
      {R"({"tool_name":"Bash","tool_input":{"command":["git","status"]}})", "git status"},
      {R"({"tool_name":"Read","tool_input":{"file_path":"/a/b"}})", "/a/b"},
      {R"({"tool_name":"Read","tool_input":{"path":"/p","url":"https://x"}})", "https://x"},
      {R"({"tool_name":" ","prompt":"fix it"})", "fix it"},
      {R"({"trigger":"manual"})", "manual"},
      {R"({"source":"startup"})", "startup"},
      {R"({"tool_input":"x","tool_name":"Bash"})", "Bash"},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(subject_of(row.payload), row.subject);
  }
}

// The name is built from r.id because id has already been moved from. Making it differ from the id
// lets the ruling checks show that a ruling carries the id. The fixed time gives event_of a known
// value to copy.
Ran ran_of(std::string id, SaidList said) {
  Ran r;
  r.id = std::move(id);
  r.name = "n-" + r.id;
  r.at = "2026-12-27T04:00:00.000Z";
  r.said = std::move(said);
  r.handler = "command";
  return r;
}

// Each block folds a few runs for one moment. Denials go into the answer, while asks and allows go
// into the separate ruling, so an ask leaves the answer's decision at None.
TEST(HookFold, StopsAndBlocksDenyAsksBeatAllows) {
  using guard::laws::Ruling;
  using local::protocol::HookDecision;
  {
    // Stop reasons are placed ahead of block reasons whatever the order of the runs, hence "stop"
    // first although b ran second. A stop also sets ends, which a block alone does not call for.
    auto s = settled(Moment::Prompt,
                     {ran_of("a", {{K::Block, "held"}}), ran_of("b", {{K::Stop, "stop"}})});
    EXPECT_EQ(s.answer.decision, HookDecision::Deny);
    EXPECT_EQ(s.answer.reason, "stop\nheld");
    EXPECT_TRUE(s.ends);
    EXPECT_EQ(s.ruling, Ruling::none());
  }
  {
    auto s = settled(Moment::AfterTool, {ran_of("a", {{K::Stop, std::string(B)}})});
    EXPECT_EQ(s.answer.decision, HookDecision::Deny);
    EXPECT_EQ(s.answer.reason, B);
    EXPECT_TRUE(s.ends);
  }
  {
    // A block where it means nothing does not deny.
    auto s = settled(Moment::SessionStart, {ran_of("a", {{K::Block, "x"}})});
    EXPECT_EQ(s.answer.decision, HookDecision::None);
  }
  {
    // An ask outranks an allow even when the allow came first, and among several asks the
    // earliest, from b, supplies the ruling.
    auto s = settled(Moment::BeforeTool,
                     {ran_of("a", {{K::Allow, "fine"}}), ran_of("b", {{K::Ask, "sure?"}}),
                      ran_of("c", {{K::Ask, "later"}})});
    EXPECT_EQ(s.ruling, Ruling::ask("b", "sure?"));
    EXPECT_EQ(s.answer.decision, HookDecision::None);
    EXPECT_FALSE(s.answer.reason);
    EXPECT_FALSE(s.ends);
  }
  {
    // A block wins over an allow from the same run.
    auto s = settled(Moment::BeforeTool, {ran_of("a", {{K::Block, "no"}, {K::Allow, ""}})});
    EXPECT_EQ(s.answer.decision, HookDecision::Deny);
  }
  {
    // Context from different runs is joined by a blank line, and b's allow still reaches the
    // ruling beside it.
    auto s = settled(Moment::AfterTool, {ran_of("a", {{K::Context, "one"}}),
                                         ran_of("b", {{K::Allow, "ok"}, {K::Context, "two"}})});
    EXPECT_EQ(s.answer.context, "one\n\ntwo");
    EXPECT_EQ(s.ruling, Ruling::allow("b", "ok"));
  }
  // Context has no place before a tool call, so the answer's field stays unset, just as it does
  // with no runs at all.
  EXPECT_FALSE(settled(Moment::BeforeTool, {ran_of("a", {{K::Context, "x"}})}).answer.context);
  EXPECT_FALSE(settled(Moment::BeforeTool, {}).answer.context);
}

// An event holds one verdict, so the strongest thing said that has a meaning at the moment is
// chosen, and its text goes along with it.
TEST(HookFold, EventsOfRuns) {
  using event::HookVerdict;
  struct Row {
    Moment moment;
    SaidList said;
    std::optional<std::string> failure;
    HookVerdict decision;
    std::optional<std::string> text;
  };
  // A stop beats a block, and a block beats an allow or context. At TurnEnd a block means the work
  // goes on, so the verdict is KeepGoing. At Compact a block has no effect, which lets the allow
  // through. The failure's sentence is used as text only when nothing said supplies one: the
  // TurnEnd row keeps its block text, the last row falls back to the failure.
  const Row rows[] = {
      {Moment::BeforeTool, {{K::Allow, "a"}, {K::Block, "b"}}, {}, HookVerdict::Deny, "b"},
      {Moment::BeforeTool, {{K::Block, "b"}, {K::Stop, "s"}}, {}, HookVerdict::End, "s"},
      {Moment::BeforeTool, {{K::Context, "c"}}, {}, HookVerdict::None, std::nullopt},
      {Moment::AfterTool, {{K::Context, "c"}}, {}, HookVerdict::AddContext, "c"},
      {Moment::Prompt, {{K::Context, "c"}, {K::Block, "b"}}, {}, HookVerdict::Deny, "b"},
      {Moment::TurnEnd,
       {{K::Block, "The hook g: could not answer"}},
       "it ran past 15s",
       HookVerdict::KeepGoing,
       "The hook g: could not answer"},
      {Moment::Compact, {{K::Block, "b"}, {K::Allow, "a"}}, {}, HookVerdict::Allow, "a"},
      {Moment::AfterTool, {}, "it exited with 1", HookVerdict::None, "it exited with 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(moment::to_word(row.moment));
    auto r = ran_of("g", row.said);
    r.failure = row.failure;
    r.subject = "git status";
    r.ms = 12;
    auto e = event_of(r, row.moment, engine::Engine::Codex);
    EXPECT_EQ(e.kind, event::Kind::Hook);
    EXPECT_EQ(e.source, event::Source::Hook);
    EXPECT_EQ(e.engine, engine::Engine::Codex);
    EXPECT_EQ(e.at, r.at);
    // The hook details are optional, so they must be present before the checks below dereference
    // them.
    ASSERT_TRUE(e.hook);
    EXPECT_EQ(e.hook->decision, row.decision);
    EXPECT_EQ(e.text, row.text);
    EXPECT_EQ(e.hook->subject, "git status");
    EXPECT_EQ(e.hook->ms, 12u);
  }
}

// A gate's own timeout, or its handler kind's default, is cut down to the moment's cap. The guard
// is a longer outer limit derived from that result.
TEST(HookTimeouts, OwnDefaultsCappedByTheMoment) {
  using namespace std::chrono_literals;
  using HK = harness::HookHandler::Kind;
  struct Row {
    HK kind;
    std::optional<std::uint64_t> ms;
    Moment moment;
    std::chrono::milliseconds effective;
    std::chrono::milliseconds guard;
  };
  // A command asking for 60,000 ms before a tool gets 15 s and a guard of 16 s; 2500 ms at Prompt
  // is under the cap and stays, with a guard of 3500 ms. An unset prompt handler gets 15 s at
  // TurnEnd but 10 s at Prompt, where the cap is lower. SessionEnd allows no waiting: the result
  // is 0 even when 60,000 is asked for, and the guard is 100 ms instead of a second more.
  const Row rows[] = {
      {HK::Command, 60000, Moment::BeforeTool, 15s, 16s},
      {HK::Command, 2500, Moment::Prompt, 2500ms, 3500ms},
      {HK::Command, {}, Moment::AfterTool, 5s, 6s},
      {HK::Command, {}, Moment::TurnEnd, 5s, 6s},
      {HK::Http, {}, Moment::Prompt, 10s, 11s},
      {HK::Http, {}, Moment::Permission, 10s, 11s},
      {HK::Code, {}, Moment::Notify, 5s, 6s},
      {HK::Prompt, {}, Moment::Prompt, 10s, 11s},
      {HK::Prompt, {}, Moment::TurnEnd, 15s, 16s},
      {HK::Prompt, 20000, Moment::Agent, 10s, 11s},
      {HK::Command, {}, Moment::SessionEnd, 0s, 100ms},
      {HK::Prompt, 60000, Moment::SessionEnd, 0s, 100ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(kind_name(row.kind)) + " " + std::string(moment::to_word(row.moment)));
    harness::HookGate g;
    g.handler.kind = row.kind;
    g.timeout_ms = row.ms;
    auto effective = effective_timeout(g, row.moment);
    EXPECT_EQ(effective, row.effective);
    // The guard is computed from the capped value, not from the gate's own setting.
    EXPECT_EQ(guard_of(effective, row.moment), row.guard);
  }
}

} // namespace
} // namespace corvane::daemon::hooks::commands
