// Claude Code's stream read into events: the streams recorded from Claude Code 2.1.358 against
// the fake model API (record.sh: a tool turn, a subagent, a hook's deny, an API error), then
// the cases the recordings do not hold, one table or line each.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "run/claude/lines.hpp"
#include "run/claude/stream.hpp"

namespace corvane::run::claude::stream {
namespace {

using event::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

const fs::path streams = fs::path(CORVANE_TEST_DATA) / "claude/streams";
constexpr std::string_view recorded_session = "3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00";

json::Value line(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// One event as a short line: its kind, then what it carries.
std::string shown(const Event& e) {
  std::string out(to_word(e.kind));
  if (e.status)
    out += " " + std::string(to_word(*e.status));
  if (e.agent)
    out += fmt::format(" [{} {} {}]", e.agent->id, e.agent->name, e.agent->label);
  if (e.tool)
    out += fmt::format(" {} ({}) {} -> {}", e.tool->name, to_word(e.tool->kind),
                       json::compact(e.tool->input), e.tool->output.value_or("(none)"));
  if (e.usage)
    out += fmt::format(" {}/{}/{}", e.usage->input, e.usage->output, e.usage->cache_read);
  if (e.text)
    out += ": " + e.text->substr(0, 40);
  return out;
}

// What a turn reports of a recorded stream, as the adapter feeds it.
struct Replayed {
  std::vector<std::string> events;
  std::vector<std::string> deltas;
  std::size_t windows = 0;
  std::optional<std::size_t> began_at, first_act_at;
  std::optional<std::string> session;
  std::vector<Event> all;
};

Replayed replay(const std::string& name, bool success, bool stopped = false) {
  Stream stream;
  Replayed out;
  std::ifstream in(streams / (name + ".jsonl"));
  EXPECT_TRUE(in) << name;
  std::size_t n = 0;
  for (std::string text; std::getline(in, text); ++n) {
    auto parsed = json::parse(text);
    if (!parsed)
      continue;
    if (session_began(*parsed) && !out.began_at)
      out.began_at = n;
    if (acts(*parsed) && !out.first_act_at)
      out.first_act_at = n;
    if (auto d = stream.delta(*parsed))
      out.deltas.push_back(fmt::format("{}{}: {}", to_word(d->kind),
                                       d->agent ? " [" + d->agent->id + "]" : "", d->text));
    if (stream.rated(*parsed))
      ++out.windows;
    for (auto& e : stream.take(*parsed)) {
      out.events.push_back(shown(e));
      out.all.push_back(std::move(e));
    }
  }
  for (auto& e : stream.finish(success, stopped)) {
    out.events.push_back(shown(e));
    out.all.push_back(std::move(e));
  }
  out.session = stream.session();
  return out;
}

TEST(ClaudeStream, RecordedToolTurn) {
  auto r = replay("tool", true);
  EXPECT_THAT(r.events,
              ElementsAre("note: loaded",
                          R"(tool Bash (run) {"command":"echo hi","description":"Print hi"} -> hi)",
                          "reply: It printed hi.", "usage 20/10/0", "status done"));
  EXPECT_THAT(r.deltas, ElementsAre("reply-delta: It printed hi."));
  EXPECT_EQ(r.session, recorded_session);
  // The session-start hook shows before the engine's first act.
  ASSERT_TRUE(r.began_at && r.first_act_at);
  EXPECT_LT(*r.began_at, *r.first_act_at);
  for (const auto& e : r.all) {
    EXPECT_EQ(e.engine, event::Engine::ClaudeCode);
    EXPECT_EQ(e.source, event::Source::Stream);
  }
  const auto& loaded = r.all.front().loaded;
  ASSERT_TRUE(loaded);
  for (const char* key : {"agents", "mcpServers", "plugins", "skills"})
    EXPECT_TRUE((*loaded)[key].is_array()) << key;
  EXPECT_EQ(loaded->size(), 4u);
}

TEST(ClaudeStream, RecordedBackgroundSubagent) {
  auto r = replay("subagent", true);
  const std::string agent = "[toolu_fake_1 general-purpose Look around]";
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events[0], "note: loaded");
  EXPECT_EQ(r.events[1], "status running " + agent);
  // The launch's tool result leaves the background subagent running; its reply is its own,
  // and its task notification ends it. A second init line yields nothing.
  EXPECT_TRUE(r.events[2].starts_with("tool Task (agent) ")) << r.events[2];
  EXPECT_THAT(std::vector(r.events.begin() + 3, r.events.end()),
              ElementsAre("reply " + agent + ": The folder is empty.", "status done " + agent,
                          "reply: The subagent says the folder is empty.", "usage 20/10/0",
                          "reply: The subagent says the folder is empty.", "usage 10/5/0",
                          "status done"));
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "note: loaded"), 1);
}

TEST(ClaudeStream, RecordedHookDeny) {
  auto r = replay("deny", true);
  EXPECT_THAT(
      r.events,
      ElementsAre(
          "note: loaded",
          R"(tool Bash (run) {"command":"rm -rf build","description":"Remove build"} -> PreToolUse:Bash hook error: No rm in this workspace.)",
          "reply: The hook refused.", "usage 20/10/0", "status done"));
}

TEST(ClaudeStream, RecordedApiError) {
  // Claude Code exits 1 and its result says "is_error": the turn fails either way.
  for (bool success : {false, true}) {
    auto r = replay("error", success);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0], "note: loaded");
    EXPECT_TRUE(r.events[1].starts_with("reply: API Error: 500 boom.")) << r.events[1];
    EXPECT_TRUE(r.events[2].starts_with("usage ")) << r.events[2];
    EXPECT_EQ(r.events[3], "status failed");
  }
  EXPECT_EQ(replay("error", false, true).events.back(), "status stopped");
}

std::vector<std::string> taken(Stream& stream, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& e : stream.take(line(text)))
    out.push_back(shown(e));
  return out;
}

TEST(ClaudeStream, InitOnceWithServersAndTheirTools) {
  Stream stream;
  auto first = stream.take(line(R"({"type":"system","subtype":"init","session_id":"s-1",
      "mcp_servers":[{"name":"my.db","status":"connected"},{"name":""},"odd"],
      "tools":["Bash","mcp__my_db__query","mcp__my_db__","mcp__other__x",3],
      "plugins":[{"name":"corvane"}]})"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(stream.session(), "s-1");
  EXPECT_EQ(*first[0].loaded, line(R"({"agents":[],"plugins":[{"name":"corvane"}],"skills":[],
      "mcpServers":[{"name":"my.db","status":"connected","tools":[{"name":"query","risk":null}]},
                    {"name":""},"odd"]})"));
  EXPECT_THAT(taken(stream, R"({"type":"system","subtype":"init","session_id":"s-2"})"), IsEmpty());
  EXPECT_EQ(stream.session(), "s-1");

  Stream unnamed;
  (void)unnamed.take(line(R"({"type":"system","subtype":"init","session_id":""})"));
  EXPECT_EQ(unnamed.session(), std::nullopt);
  EXPECT_EQ(tool_prefix_of("a.b c-d_é"), "mcp__a_b_c-d___"
                                         "__");
}

TEST(ClaudeStream, SubagentsAndTheirEnds) {
  Stream stream;
  EXPECT_THAT(taken(stream, R"({"type":"assistant","message":{"content":[
      {"type":"tool_use","id":"t1","name":"Task","input":{"description":"d1"}},
      {"type":"tool_use","id":"t2","name":"Agent","input":{"subagent_type":"Explore","description":"d2"}},
      {"type":"tool_use","id":"t3","name":"Agent","input":{}},
      {"type":"thinking","thinking":"hm"},{"type":"text","text":"  \n"}]}})"),
              ElementsAre("status running [t1 general-purpose d1]",
                          "status running [t2 Explore d2]",
                          "status running [t3 general-purpose ]"));
  (void)stream.take(line(
      R"({"type":"system","subtype":"task_started","tool_use_id":"t2","is_backgrounded":true})"));
  // A user line in a subagent made only of text is that subagent's prompt.
  EXPECT_THAT(taken(stream, R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[
      {"type":"text","text":"first"},{"type":"text","text":""},{"type":"text","text":"second"}]}})"),
              ElementsAre("prompt [t1 general-purpose d1]: first\nsecond"));
  // A subagent's tool call is attributed to it; a result for a tool in it is a tool result.
  (void)stream.take(line(R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[
      {"type":"tool_use","id":"t9","name":"Read","input":{"file_path":"/a"}}]}})"));
  EXPECT_THAT(taken(stream, R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[
      {"type":"tool_result","tool_use_id":"t9","content":[{"type":"text","text":"A"}]}]}})"),
              ElementsAre(R"(tool [t1 general-purpose d1] Read (read) {"file_path":"/a"} -> A)"));
  EXPECT_THAT(
      taken(stream, R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true},
      {"type":"tool_result","tool_use_id":"t2","content":"launched"},
      {"type":"tool_result","tool_use_id":"unknown","content":"x"}]}})"),
      ElementsAre(
          R"(tool Task (agent) {"description":"d1"} -> ok)",
          "status failed [t1 general-purpose d1]",
          R"(tool Agent (agent) {"description":"d2","subagent_type":"Explore"} -> launched)"));
  EXPECT_THAT(
      taken(
          stream,
          R"({"type":"system","subtype":"task_notification","tool_use_id":"t2","status":"killed"})"),
      ElementsAre("status stopped [t2 Explore d2]"));
  EXPECT_THAT(
      taken(
          stream,
          R"({"type":"system","subtype":"task_notification","tool_use_id":"t2","status":"completed"})"),
      IsEmpty());
  auto closing = stream.finish(true, true);
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(shown(closing[0]), "status stopped [t3 general-purpose ]");
  EXPECT_EQ(shown(closing[1]), "status stopped");
  EXPECT_EQ(stream.agents(), 0u);
}

TEST(ClaudeStream, TaskNotificationStatuses) {
  struct Row {
    const char* status;
    const char* shown;
  } rows[] = {{R"("completed")", "status done [a x ]"},
              {R"("failed")", "status failed [a x ]"},
              {R"("stopped")", "status stopped [a x ]"},
              {"7", "status stopped [a x ]"}};
  for (const auto& row : rows) {
    Stream stream;
    (void)stream.take(line(R"({"type":"assistant","message":{"content":[
        {"type":"tool_use","id":"a","name":"Task","input":{"subagent_type":"x"}}]}})"));
    EXPECT_THAT(taken(stream, fmt::format(R"({{"type":"system","subtype":"task_notification",
        "tool_use_id":"a","status":{}}})",
                                          row.status)),
                ElementsAre(row.shown))
        << row.status;
  }
}

TEST(ClaudeStream, FinalStatus) {
  struct Row {
    const char* line; // fed before the end, when not empty
    bool success, stopped;
    const char* status;
  } rows[] = {
      {"", true, false, "status done"},
      {"", false, false, "status failed"},
      {"", false, true, "status stopped"},
      {R"({"type":"result","is_error":true})", true, false, "status failed"},
      {R"({"type":"result","is_error":"yes"})", true, false, "status done"},
      {R"({"type":"result","is_error":true})", true, true, "status stopped"},
      // The prompt was not kept: no event, but the turn fails.
      {R"({"type":"system","subtype":"informational","prompt_submit_outcome":{"prompt_kept":false}})",
       true, false, "status failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Stream stream;
    if (*row.line)
      (void)stream.take(line(row.line));
    auto closing = stream.finish(row.success, row.stopped);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(shown(closing[0]), row.status);
  }
}

TEST(ClaudeStream, InformationalNotesAndUsage) {
  struct Row {
    const char* line;
    std::vector<std::string> events;
  } rows[] = {
      {R"({"type":"system","subtype":"informational","prompt_submit_outcome":{"prompt_kept":false,"reason":"blocked"},"content":"c"})",
       {"note: blocked"}},
      {R"({"type":"system","subtype":"informational","prompt_submit_outcome":{"reason":""},"content":"c"})",
       {"note: c"}},
      {R"({"type":"system","subtype":"informational","content":"no outcome"})", {}},
      {R"({"type":"system","subtype":"status","status":"requesting"})", {}},
      {R"({"type":"result","usage":{"input_tokens":3,"cache_creation_input_tokens":4,"output_tokens":5,"cache_read_input_tokens":6}})",
       {"usage 7/5/6"}},
      {R"({"type":"result","usage":{"input_tokens":-3,"output_tokens":1.5,"cache_read_input_tokens":"6"}})",
       {"usage 0/0/0"}},
      {R"({"type":"result"})", {"usage 0/0/0"}},
      {R"({"type":"unknown"})", {}},
      {R"([1])", {}},
  };
  for (const auto& row : rows) {
    Stream stream;
    EXPECT_EQ(taken(stream, row.line), row.events) << row.line;
  }
}

TEST(ClaudeStream, Deltas) {
  Stream stream;
  (void)stream.take(line(R"({"type":"assistant","message":{"content":[
      {"type":"tool_use","id":"a","name":"Task","input":{}}]}})"));
  struct Row {
    const char* line;
    const char* delta; // empty: none
  } rows[] = {
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
       "reply-delta: Hel"},
      {R"({"type":"stream_event","parent_tool_use_id":"a","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
       "thinking-delta [a]: hm"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})",
       ""},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", ""},
  };
  for (const auto& row : rows) {
    auto d = stream.delta(line(row.line));
    std::string got;
    if (d)
      got = fmt::format("{}{}: {}", to_word(d->kind), d->agent ? " [" + d->agent->id + "]" : "",
                        d->text);
    EXPECT_EQ(got, row.delta) << row.line;
  }
}

TEST(ClaudeStream, RateWindows) {
  struct Row {
    const char* info;
    std::optional<int> five, weekly;
    std::optional<std::string> five_resets;
  } rows[] = {
      {R"({"unifiedWindows":{"five_hour":{"utilization":0.125,"resetsAt":1700000000},"seven_day":{"utilization":1.2}}})",
       13, 100, "2023-11-14T22:13:20.000Z"},
      {R"({"unifiedWindows":{"five_hour":{"utilization":-0.2,"resetsAt":1700000000.5}}})", 0,
       std::nullopt, std::nullopt},
      {R"({"rateLimitType":"seven_day","utilization":0.5})", std::nullopt, 50, std::nullopt},
      {R"({"rateLimitType":"five_hour","utilization":"0.5"})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"unifiedWindows":{"five_hour":{}},"rateLimitType":"five_hour","utilization":0.004})", 0,
       std::nullopt, std::nullopt},
  };
  Stream stream;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.info);
    auto windows = stream.rated(
        line(fmt::format(R"({{"type":"rate_limit_event","rate_limit_info":{}}})", row.info)));
    if (!row.five && !row.weekly) {
      EXPECT_EQ(windows, std::nullopt);
      continue;
    }
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->five_hour ? std::optional<int>(windows->five_hour->used_percent)
                                 : std::nullopt,
              row.five);
    EXPECT_EQ(windows->weekly ? std::optional<int>(windows->weekly->used_percent) : std::nullopt,
              row.weekly);
    if (windows->five_hour) {
      EXPECT_EQ(windows->five_hour->resets_at, row.five_resets);
    }
  }
  EXPECT_EQ(stream.rated(line(R"({"type":"rate_limit_event"})")), std::nullopt);
  EXPECT_EQ(
      stream.rated(line(
          R"({"type":"other","rate_limit_info":{"rateLimitType":"five_hour","utilization":1}})")),
      std::nullopt);
}

TEST(ClaudeStream, LivenessSigns) {
  EXPECT_TRUE(session_began(line(
      R"({"type":"system","subtype":"hook_response","hook_event":"SessionStart","outcome":"success"})")));
  for (
      const char* no :
      {R"({"type":"system","subtype":"hook_response","hook_event":"SessionStart","outcome":"error"})",
       R"({"type":"system","subtype":"hook_started","hook_event":"SessionStart"})",
       R"({"type":"system","subtype":"hook_response","hook_event":"PreToolUse","outcome":"success"})"})
    EXPECT_FALSE(session_began(line(no))) << no;
  for (const char* yes :
       {R"({"type":"user"})", R"({"type":"assistant"})", R"({"type":"stream_event"})"})
    EXPECT_TRUE(acts(line(yes)));
  for (const char* no : {R"({"type":"system"})", R"({"type":"result"})", R"({"type":1})", "3"})
    EXPECT_FALSE(acts(line(no)));
}

TEST(ClaudeStream, TrackingStopsAtItsLimit) {
  Stream stream;
  for (std::size_t i = 0; i < tracked_limit + 1; ++i)
    (void)stream.take(line(fmt::format(R"({{"type":"assistant","message":{{"content":[
        {{"type":"tool_use","id":"t{}","name":"Agent","input":{{}}}}]}}}})",
                                       i)));
  EXPECT_EQ(stream.pending(), tracked_limit);
  EXPECT_EQ(stream.agents(), tracked_limit);
  // The call past the limit was never recorded: its result yields nothing.
  EXPECT_THAT(taken(stream, fmt::format(R"({{"type":"user","message":{{"content":[
      {{"type":"tool_result","tool_use_id":"t{}","content":"x"}}]}}}})",
                                        tracked_limit)),
              IsEmpty());
}

TEST(ClaudeStream, AttributeMovesRelayedToolsToTheirServers) {
  guard::tools::Sighted hints;
  hints.saw("remember", {true, false, false});
  hints.saw("github__create_issue", {false, false, true});
  hints.saw("github__list", {false, false, false});
  auto loaded = line(R"({"mcpServers":[
      {"name":"github","status":"connected","tools":[{"name":"own","risk":null}]},
      {"name":"plugin:corvane:corvane","status":"connected","tools":[
        {"name":"remember","risk":null},{"name":"github__create_issue","risk":null},
        {"name":"github__list","risk":null},{"name":"con__x","risk":null},
        {"name":"bad name__x","risk":null},{"name":"trail__","risk":null},"text"]},
      {"name":"other","status":"failed"}]})");
  attribute(loaded, &hints);
  EXPECT_EQ(loaded, line(R"({"mcpServers":[
      {"name":"plugin:corvane:corvane","status":"connected","tools":[
        {"name":"remember","risk":"read"},{"name":"con__x","risk":null},
        {"name":"bad name__x","risk":null},{"name":"trail__","risk":null},"text"]},
      {"name":"other","status":"failed"},
      {"name":"github","status":"connected","tools":[
        {"name":"create_issue","risk":"high"},{"name":"list","risk":"low"}]}]})"));

  auto unhinted = line(R"({"mcpServers":[{"name":"corvane","tools":[{"name":"a__b"}]}]})");
  attribute(unhinted, nullptr);
  EXPECT_EQ(unhinted, line(R"({"mcpServers":[{"name":"corvane","tools":[]},
      {"name":"a","status":null,"tools":[{"name":"b","risk":null}]}]})"));
  auto untouched = line(R"({"mcpServers":{"name":"corvane"}})");
  attribute(untouched, nullptr);
  EXPECT_EQ(untouched, line(R"({"mcpServers":{"name":"corvane"}})"));
}

} // namespace
} // namespace corvane::run::claude::stream

namespace corvane::run::claude {
namespace {

TEST(ClaudeLines, ReportTheNativeIdOnceAndOnlyANativeOne) {
  Lines lines;
  auto none = lines.take(stream::line(R"({"type":"system","subtype":"status"})"));
  EXPECT_EQ(none.native, std::nullopt);
  auto init = lines.take(stream::line(
      R"({"type":"system","subtype":"init","session_id":"3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00"})"));
  EXPECT_EQ(init.native, "3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00");
  ASSERT_EQ(init.events.size(), 1u);
  auto later = lines.take(stream::line(
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})"));
  EXPECT_EQ(later.native, std::nullopt);
  ASSERT_TRUE(later.delta);
  EXPECT_EQ(later.delta->text, "x");

  Lines long_id;
  auto odd = long_id.take(stream::line(fmt::format(
      R"({{"type":"system","subtype":"init","session_id":"{}"}})", std::string(129, 'a'))));
  EXPECT_EQ(odd.native, std::nullopt);
  EXPECT_EQ(odd.events.size(), 1u);
  EXPECT_EQ(long_id.stream().session(), std::string(129, 'a'));
  auto windows = long_id.take(stream::line(
      R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","utilization":0.2}})"));
  ASSERT_TRUE(windows.windows);
  EXPECT_EQ(windows.windows->five_hour->used_percent, 20);
}

} // namespace
} // namespace corvane::run::claude
