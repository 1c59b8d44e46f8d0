// Codex's `--json` lines read into the thread id, the acting flag and session events: a table of
// single lines, and streams recorded from Codex 0.177.3 against the fake model.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/codex/codex.hpp"
#include "run/codex/stream.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;
// Checks how Codex's output lines become session events, first one line at a time and then as
// whole recorded streams from this folder, whose path the build supplies as a macro. The stream
// functions judge a single parsed line, while Reading takes a stream line by line and reports to
// an Outlet, here a double that writes each call down as text. Events are compared as compact
// JSON, so a changed field or value shows up as a text difference. The last test covers closing(),
// which decides whether the runner adds a status of its own after the process exits.
const fs::path streams = fs::path(CORVANE_CODEX_STREAMS);

// An event without its time, compact.
std::string shown(const event::Event& made) {
  // The time differs from run to run, so it is removed before the text is compared.
  auto written = made.to_json();
  written.erase("at");
  return written.dump();
}

std::vector<std::string> shown_events(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& made : stream::events(json::Value::parse(line)))
    out.push_back(shown(made));
  return out;
}

struct Row {
  std::string_view line;
  // Independent of the events: a completed reasoning item acts but gives no event, while
  // turn.completed gives two events and does not act.
  bool acts;
  std::vector<std::string> events;
};

TEST(CodexStream, EachLineGivesItsEventsAndWhetherItActs) {
  // Malformed fields must give fixed fallbacks, not failures. Token counts of -5 and 12.5 both
  // become 0, while 7 is kept. For the failure text, error.message wins over the top-level
  // message, which serves when there is no error object; an error.message of 42 gives "Codex
  // failed" and does not fall back to "top". An item event still acts when its item is missing or
  // has a type of 7, but not when the item's type is "error".
  const Row rows[] = {
      {R"({"type":"turn.completed"})",
       false,
       {R"({"kind":"usage","engine":"codex","source":"stream","usage":{"input":0,"output":0,"cacheRead":0}})",
        R"({"kind":"status","engine":"codex","source":"stream","status":"done"})"}},
      {R"({"type":"turn.completed","usage":{"input_tokens":-5,"output_tokens":12.5,"cached_input_tokens":7}})",
       false,
       {R"({"kind":"usage","engine":"codex","source":"stream","usage":{"input":0,"output":0,"cacheRead":7}})",
        R"({"kind":"status","engine":"codex","source":"stream","status":"done"})"}},
      {R"({"type":"error","error":{"message":42},"message":"top"})",
       false,
       {R"({"kind":"status","engine":"codex","source":"stream","text":"Codex failed","status":"failed"})"}},
      {R"({"type":"error","error":{"message":"inner"},"message":"top"})",
       false,
       {R"({"kind":"status","engine":"codex","source":"stream","text":"inner","status":"failed"})"}},
      {R"({"type":"turn.failed","message":"only top"})",
       false,
       {R"({"kind":"status","engine":"codex","source":"stream","text":"only top","status":"failed"})"}},
      {R"({"type":"turn.failed"})",
       false,
       {R"({"kind":"status","engine":"codex","source":"stream","text":"Codex failed","status":"failed"})"}},
      {R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})", true, {}},
      {R"({"type":"item.started","item":{"type":"whatever"}})", true, {}},
      {R"({"type":"item.updated","item":{"type":"todo_list"}})", true, {}},
      {R"({"type":"item.completed"})", true, {}},
      {R"({"type":"item.completed","item":{"type":7}})", true, {}},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":3}})",
       true,
       {R"({"kind":"reply","engine":"codex","source":"stream","text":""})"}},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"db","tool":"query","arguments":{"q":1}}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"mcp__db__query","kind":"mcp","input":{"q":1}}})"}},
      {R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"db","tool":"query","result":{"content":[{"type":"text","text":"row"}]}}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"mcp__db__query","kind":"mcp","input":null,"output":"row"}})"}},
      {R"({"type":"item.completed","item":{"type":"command_execution","command":"ls"}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"exec_command","kind":"run","input":{"command":"ls"},"output":""}})"}},
      {R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"/p/a","kind":"add"}]}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"apply_patch","kind":"write","input":{"changes":[{"kind":"add","path":"/p/a"}]}}})"}},
      {R"({"type":"item.completed","item":{"type":"file_change"}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"apply_patch","kind":"write","input":{"changes":null}}})"}},
      {R"({"type":"item.completed","item":{"type":"web_search","query":"weather"}})",
       true,
       {R"({"kind":"tool","engine":"codex","source":"stream","tool":{"name":"web_search","kind":"fetch","input":{"query":"weather"}}})"}},
      // A notice Codex prints before its hooks run is no act, and no event.
      {R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"clamping Interrupt hook timeout to 3s"}})",
       false,
       {}},
      {R"({"type":"item.started","item":{"type":"error"}})", false, {}},
      {R"({"type":"turn.started"})", false, {}},
      {R"({"kind":"item.completed"})", false, {}},
      {R"({"type":5})", false, {}},
      {R"([1,2])", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto line = json::Value::parse(row.line);
    EXPECT_EQ(stream::acts(line), row.acts);
    // The whole list is compared, so an extra event, a missing one or a swapped order fails as
    // well.
    EXPECT_EQ(shown_events(row.line), row.events);
  }
}

TEST(CodexStream, OnlyANonEmptyStringThreadIdIsTaken) {
  EXPECT_EQ(
      stream::thread_started(json::Value::parse(R"({"type":"thread.started","thread_id":"t1"})")),
      "t1");
  // An empty id, a number and a missing id are refused, and so is a good id on a line of another
  // type.
  for (auto line :
       {R"({"type":"thread.started","thread_id":""})", R"({"type":"thread.started","thread_id":7})",
        R"({"type":"thread.started"})", R"({"type":"turn.started","thread_id":"t1"})"})
    EXPECT_FALSE(stream::thread_started(json::Value::parse(line))) << line;
}

TEST(CodexStream, OnlyAPlainThreadIdBecomesTheNativeId) {
  // The accepted ids set the limits: 128 characters is the longest allowed, and underscores and
  // inner hyphens pass. The refused ones below are one character too long, start with a hyphen,
  // are empty, or hold a space, a slash or a non-ASCII letter.
  EXPECT_TRUE(usable_thread("01a2b99c-98ac-7e71-9398-5a923f987b6d"));
  EXPECT_TRUE(usable_thread(std::string(128, 'a')));
  EXPECT_TRUE(usable_thread("a_b"));
  for (const auto& id : {std::string(129, 'a'), std::string("-abc"), std::string(""),
                         std::string("a b"), std::string("a/b"), std::string("é")})
    EXPECT_FALSE(usable_thread(id)) << id;
}

// The outlet as a list of what it was told.
class Told : public Outlet {
public:
  void event(const std::string& session, event::Event made) override {
    // Events and native ids go into one list with the session in front, so the order between the
    // two kinds of call is checked as well.
    said.push_back(session + " " + shown(made));
  }
  void native(const std::string& session, engine::Engine, const std::string& id) override {
    said.push_back(session + " native " + id);
  }
  // This call and the other empty ones record nothing, so a stream that caused one of them would
  // not fail the comparison.
  void delta(const std::string&, event::Delta) override {}
  void resumed(const std::string&, engine::Engine, const std::string&) override {}
  void carried(const std::string&, engine::Engine, const std::string&,
               const std::string&) override {}
  void started(const std::string&, std::uint32_t, const std::filesystem::path&,
               RunPermission) override {}
  void ended(const std::string&, std::uint32_t) override {}
  bool silent(const std::string&, std::uint32_t) override { return false; }
  void rated(const std::filesystem::path&, cloud::protocol::Windows) override {}
  std::vector<std::string> said;
};

std::vector<json::Value> recorded(const std::string& name) {
  // A file that cannot be opened gives no lines and no error here; the caller's check for an empty
  // list is what catches a wrong path.
  std::ifstream in(streams / name);
  std::vector<json::Value> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(json::Value::parse(line));
  return lines;
}

struct Recorded {
  std::string file;
  std::size_t first_act; // the line the liveness watch judges; lines.size() when none acts
  std::vector<std::string> said;
};

TEST(CodexStream, RecordedStreamsGiveTheTurnsEvents) {
  // In the second row the same failed status is expected twice, so Reading passes on each failure
  // line and does not merge equal ones. Its text is in ordinary literals because the \xE2\x80\x99
  // escapes, the UTF-8 bytes of a curly apostrophe, would not be translated inside a raw string.
  const Recorded rows[] = {
      {"tool_turn.jsonl",
       2,
       {"s native 01a2b99c-98ac-7e71-9398-5a923f987b6d",
        R"(s {"kind":"tool","engine":"codex","source":"stream","tool":{"name":"exec_command","kind":"run","input":{"command":"/bin/bash -lc 'echo hi'"},"output":"hi\n"}})",
        R"(s {"kind":"reply","engine":"codex","source":"stream","text":"Done: the command printed hi."})",
        R"(s {"kind":"usage","engine":"codex","source":"stream","usage":{"input":40,"output":20,"cacheRead":0}})",
        R"(s {"kind":"status","engine":"codex","source":"stream","status":"done"})"}},
      {"api_error.jsonl",
       4,
       {"s native 01a2b99d-fb04-7ce0-945a-77fb17d24542",
        "s "
        "{\"kind\":\"status\",\"engine\":\"codex\",\"source\":\"stream\",\"text\":"
        "\"We\xE2\x80\x99re "
        "currently experiencing high demand, which may cause temporary "
        "errors.\",\"status\":\"failed\"}",
        "s "
        "{\"kind\":\"status\",\"engine\":\"codex\",\"source\":\"stream\",\"text\":"
        "\"We\xE2\x80\x99re "
        "currently experiencing high demand, which may cause temporary "
        "errors.\",\"status\":\"failed\"}"}},
      // The clamping notice comes before Codex's session-start hook: the first act is the reply.
      {"interrupt_notice.jsonl",
       3,
       {"s native 01a2b99d-d4b4-7ef1-8f0f-b940321d66f6",
        R"(s {"kind":"reply","engine":"codex","source":"stream","text":"Hello."})",
        R"(s {"kind":"usage","engine":"codex","source":"stream","usage":{"input":20,"output":10,"cacheRead":0}})",
        R"(s {"kind":"status","engine":"codex","source":"stream","status":"done"})"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto lines = recorded(row.file);
    ASSERT_FALSE(lines.empty());
    // The line count stands for "none found" and also keeps the loop going; the first acting line
    // replaces it and ends the search. Positions count from 0, so a 2 means the third line.
    std::size_t first = lines.size();
    for (std::size_t at = 0; at < lines.size() && first == lines.size(); ++at)
      if (stream::acts(lines[at]))
        first = at;
    EXPECT_EQ(first, row.first_act);
    Told told;
    // One Reading takes the whole stream in order, because status_seen() at the end must answer
    // for all the lines together.
    Reading reading(told, "s");
    for (const auto& line : lines)
      reading(line);
    EXPECT_EQ(told.said, row.said);
    // This answer has the same meaning as the second argument of closing() in the next test.
    EXPECT_TRUE(reading.status_seen());
  }
}

TEST(CodexStream, TheRunnerClosesWithAStatusOnlyWhenCodexGaveNoneOrWasStopped) {
  // The fields are the error text, whether the exit was clean, and whether the turn was stopped.
  child::Exit clean{"", true, false};
  child::Exit failed{"  boom\n", false, false};
  child::Exit stopped{"", true, true};
  // Codex already gave a status and the exit was clean, so the runner adds nothing.
  EXPECT_FALSE(closing(clean, true));
  EXPECT_EQ(closing(clean, false)->status, event::Status::Done);
  auto explained = closing(failed, false);
  EXPECT_EQ(explained->status, event::Status::Failed);
  // The spaces and the newline around "  boom\n" are trimmed before the text is put into the
  // message.
  EXPECT_EQ(explained->text, "the engine stopped with an error: boom");
  // With no error text, the status carries no text at all, not a message with an empty ending.
  EXPECT_FALSE(closing(child::Exit{"", false, false}, false)->text);
  // A stop overrides both a clean exit and a status Codex already gave.
  EXPECT_EQ(closing(stopped, true)->status, event::Status::Stopped);
  // For a stopped turn the error text is dropped, so "tail" does not appear as an explanation.
  EXPECT_FALSE(closing(child::Exit{"tail", false, true}, true)->text);
}

} // namespace
} // namespace corvane::run::codex
