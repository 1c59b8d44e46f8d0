/*
 * Checks how hook calls are turned into events, and how the ledger keeps a subagent's start and
 * end from being reported twice. A payload is parsed, read into a hook call and passed to `events`
 * together with the ledger, which remembers the subagents seen so far. Results depend on what the
 * ledger already holds, so the order of calls within a test matters, and the tests pass it in
 * explicitly. Time stamps are replaced before comparison.
 */
#include "event/mirror.hpp"

#include <gtest/gtest.h>

namespace corvane::event::mirror {
namespace {

// Each event written compactly with its stamp replaced, so whole sequences compare as text.
std::vector<std::string> written(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto object = e.to_json();
    // Checked for all events that pass through here, so the tests need not repeat it.
    EXPECT_EQ(object["source"], "hook");
    // Assigning to a key that exists keeps its place, so the stamp stays second in the expected
    // texts.
    object["at"] = "T";
    out.push_back(json::compact(object));
  }
  return out;
}

// The events of a hook call whose payload is the JSON text.
std::vector<Event> hooked(Engine engine, Moment moment, const char* payload, AgentLedger& ledger) {
  // The call refers to the payload without copying it, so the parsed value is held in a local
  // while `events` runs.
  const auto parsed = json::Value::parse(payload);
  return events(engine::hook::Call::of(engine, moment, parsed), ledger);
}

std::vector<std::string> mirror(Engine engine, Moment moment, const char* payload,
                                AgentLedger& ledger) {
  return written(hooked(engine, moment, payload, ledger));
}

// The expected texts go on from here with the quoted kind.
const char* const head = R"({"kind":)";

TEST(Mirror, AgentToolRunToItsEnd) {
  AgentLedger ledger;
  auto out = mirror(Engine::ClaudeCode, Moment::AfterTool, R"({
      "tool_name": "Task",
      "tool_input": {"subagent_type": "explore", "prompt": "look"},
      "tool_response": {"agentId": "ag1", "content": [{"type": "text", "text": "found it"}]}})",
                    ledger);
  // The name and the label are both taken from `subagent_type`, as the payload offers nothing else
  // to call the agent by.
  const std::string agent = R"("agent":{"id":"ag1","name":"explore","label":"explore"})";
  // The subagent's whole run, from running through its reply to done, comes before the tool event
  // that started it. That last event has no agent, since the call itself was not made from inside
  // a subagent.
  EXPECT_EQ(out, (std::vector<std::string>{
                     std::string(head) + R"("status","at":"T","engine":"claude-code",)" +
                         R"("source":"hook","status":"running",)" + agent + "}",
                     std::string(head) + R"("reply","at":"T","engine":"claude-code",)" +
                         R"("source":"hook","text":"found it",)" + agent + "}",
                     std::string(head) + R"("status","at":"T","engine":"claude-code",)" +
                         R"("source":"hook","status":"done",)" + agent + "}",
                     std::string(head) + R"("tool","at":"T","engine":"claude-code",)" +
                         R"("source":"hook","tool":{"name":"Task","kind":"agent",)" +
                         R"("input":{"prompt":"look","subagent_type":"explore"},)" +
                         R"("output":"found it"}})",
                 }));
  // An ended subagent stays in the ledger; that is how a later report of the same end can be
  // recognised.
  EXPECT_EQ(ledger.size(), 1u);
}

TEST(Mirror, AfterToolCases) {
  struct Row {
    const char* what;
    const char* payload;
    std::vector<std::string> kinds; // kind and agent id of each event
  };
  // An async launch returns while the subagent is still at work, so no end may be reported yet. An
  // `agentId` counts only in the response of an agent tool, and not when empty. In the last row
  // `s` made the call and `n` was run by it: `s` is opened first, `n` runs and ends without a
  // reply because it has no content, and the tool event belongs to `s`.
  const Row rows[] = {
      {"async launch",
       R"({"tool_name":"Agent","tool_response":{"agentId":"a","status":"async_launched"}})",
       {"tool"}},
      {"no agent id", R"({"tool_name":"Agent","tool_response":{"agentId":""}})", {"tool"}},
      {"not an agent tool", R"({"tool_name":"Bash","tool_response":{"agentId":"a"}})", {"tool"}},
      {"hook subagent",
       R"({"agent_id":"s","agent_type":"t","tool_name":"Read"})",
       {"status s", "tool s"}},
      {"hook subagent and a nested one",
       R"({"agent_id":"s","agent_type":"t","tool_name":"Agent","tool_response":{"agentId":"n"}})",
       {"status s", "status n", "status n", "tool s"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The ledger must be new for each row. With a shared one, `s` would already be open in the
    // last row and its first status would be missing.
    AgentLedger ledger;
    auto out = hooked(Engine::ClaudeCode, Moment::AfterTool, row.payload, ledger);
    std::vector<std::string> kinds;
    for (const auto& e : out)
      kinds.push_back(std::string(to_word(e.kind)) + (e.agent ? " " + e.agent->id : ""));
    EXPECT_EQ(kinds, row.kinds);
  }

  AgentLedger ledger;
  auto read = mirror(Engine::Codex, Moment::AfterTool,
                     R"({"tool_name":"Read","tool_input":{"p":1}})", ledger);
  EXPECT_EQ(read, (std::vector<std::string>{
                      R"({"kind":"tool","at":"T","engine":"codex","source":"hook","tool":)"
                      R"({"name":"Read","kind":"read","input":{"p":1},"output":""}})"}));
  // An empty payload still gives a tool event: the name is empty, an unknown name counts as `run`,
  // the input is null and the output is empty.
  auto bare = mirror(Engine::Codex, Moment::AfterTool, "{}", ledger);
  EXPECT_EQ(bare, (std::vector<std::string>{
                      R"({"kind":"tool","at":"T","engine":"codex","source":"hook","tool":)"
                      R"({"name":"","kind":"run","input":null,"output":""}})"}));
}

TEST(Mirror, SimpleMoments) {
  AgentLedger ledger;
  const std::string base = R"("at":"T","engine":"codex","source":"hook",)";
  struct Row {
    Moment moment;
    const char* payload;
    std::vector<std::string> out;
  };
  // A prompt that is no string becomes an empty text and the event is still sent. The end of a
  // turn gives a plain reply even when the payload names an agent. Moments with an empty list
  // produce nothing, so a tool call is mirrored after it ran and not before.
  const Row rows[] = {
      {Moment::SessionStart, "{}", {R"({"kind":"status",)" + base + R"("status":"running"})"}},
      {Moment::Prompt, R"({"prompt":"go"})", {R"({"kind":"prompt",)" + base + R"("text":"go"})"}},
      {Moment::Prompt, R"({"prompt":5})", {R"({"kind":"prompt",)" + base + R"("text":""})"}},
      {Moment::TurnEnd,
       R"({"last_assistant_message":"ok","agent_id":"a","agent_type":"t"})",
       {R"({"kind":"reply",)" + base + R"("text":"ok"})"}},
      {Moment::SessionEnd, "{}", {R"({"kind":"status",)" + base + R"("status":"done"})"}},
      {Moment::BeforeTool, R"({"tool_name":"Read"})", {}},
      {Moment::Permission, "{}", {}},
      {Moment::Compact, "{}", {}},
      {Moment::Notify, "{}", {}},
      {Moment::Other, "{}", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.moment, row.payload));
    EXPECT_EQ(mirror(Engine::Codex, row.moment, row.payload, ledger), row.out);
  }
  // The rows share one ledger, so this also shows that the agent named at the end of a turn was
  // not recorded.
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(Mirror, SubagentStartAndStopReportOnce) {
  AgentLedger ledger;
  // Reduces an event to its kind, the agent's label, and its text or else its status, as in `reply
  // plan done it` and `status plan done`.
  auto agent_call = [&](Engine engine, const char* payload) {
    std::vector<std::string> kinds;
    for (const auto& e : hooked(engine, Moment::Agent, payload, ledger))
      kinds.push_back(
          fmt::format("{} {} {}", to_word(e.kind), e.agent ? e.agent->label : "-",
                      e.text.value_or(e.status ? std::string(to_word(*e.status)) : "")));
    return kinds;
  };
  using Lines = std::vector<std::string>;
  // A stop for an id never seen passes through its start; the record first seen stays.
  EXPECT_EQ(agent_call(Engine::ClaudeCode, R"({"hook_event_name":"SubagentStop","agent_id":"a",
              "agent_type":"plan","last_assistant_message":"done it"})"),
            (Lines{"status plan running", "reply plan done it", "status plan done"}));
  // `a` has already ended, so a second stop is silent, whatever type it names.
  EXPECT_EQ(agent_call(Engine::ClaudeCode, R"({"hook_event_name":"SubagentStop","agent_id":"a",
              "agent_type":"other"})"),
            Lines{});
  EXPECT_EQ(agent_call(Engine::Codex, R"({"hook_event_name":"SubagentStart","agent_id":"b",
              "agent_type":"t"})"),
            Lines{"status t running"});
  // `b` is still running, so a repeated start adds nothing.
  EXPECT_EQ(agent_call(Engine::Codex, R"({"hook_event_name":"SubagentStart","agent_id":"b",
              "agent_type":"t"})"),
            Lines{});
  // The label is still `t`, from the record made at the start, not `renamed`. An empty last
  // message gives no reply, only the end.
  EXPECT_EQ(agent_call(Engine::Codex, R"({"hook_event_name":"SubagentStop","agent_id":"b",
              "agent_type":"renamed","last_assistant_message":""})"),
            Lines{"status t done"});
  // To count, a payload needs one of the two subagent events in its exact case, and an agent type
  // that is not empty.
  for (const char* payload : {
           R"({"hook_event_name":"PostToolUse","agent_id":"c","agent_type":"t"})",
           R"({"hook_event_name":"subagentstart","agent_id":"c","agent_type":"t"})",
           R"({"hook_event_name":"SubagentStart","agent_id":"c"})",
           R"({"hook_event_name":"SubagentStart","agent_id":"c","agent_type":""})",
           R"({"agent_id":"c","agent_type":"t"})",
       }) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(agent_call(Engine::ClaudeCode, payload), Lines{});
  }
  // The same payload that opens a subagent for Codex gives nothing for Corvane.
  EXPECT_EQ(agent_call(Engine::Corvane, R"({"hook_event_name":"SubagentStart","agent_id":"c",
              "agent_type":"t"})"),
            Lines{});
  // Only `a` and `b` were recorded; the payloads turned away left no trace of `c`.
  EXPECT_EQ(ledger.size(), 2u);
}

TEST(Mirror, LedgerHoldsAtMost512Subagents) {
  AgentLedger ledger;
  std::vector<Event> out;
  for (std::size_t i = 0; i < AgentLedger::capacity; ++i)
    ledger.open(Agent{fmt::format("a{}", i), "t", "t"}, Engine::Codex, out);
  // One running event per subagent, which also ties the capacity to 512.
  ASSERT_EQ(out.size(), 512u);
  out.clear();
  // A full ledger takes no newcomer. Its end is silent too, although a stop for an unknown id
  // would otherwise report start, reply and end; without that, a subagent that cannot be
  // remembered could be reported again and again.
  ledger.open(Agent{"new", "t", "t"}, Engine::Codex, out);
  ledger.close(Agent{"new", "t", "t"}, "text", Engine::Codex, out);
  EXPECT_TRUE(out.empty());
  // Those already in it still end once.
  ledger.close(Agent{"a0", "t", "t"}, "", Engine::Codex, out);
  // The empty text adds no reply, so the end is the only event.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].status, Status::Done);
  // Ending a subagent frees no place, so the limit is on subagents seen by this ledger, not on
  // those running at once.
  EXPECT_EQ(ledger.size(), 512u);
}

} // namespace
} // namespace corvane::event::mirror
