// The hook call read from its payload: which members count, what an empty, missing or mistyped
// member reads as, and that both engines' payloads read alike.

#include "engine/hook.hpp"

#include <gtest/gtest.h>

namespace corvane::engine::hook {
namespace {

using moment::Moment;
using Text = std::optional<std::string>;

// The tool input in a row is JSON text and is compared after parsing, so spacing and key order do
// not matter. An empty `Text` in a row means the member must read as absent, which is different
// from an empty string.
TEST(HookCall, ReadsEachMemberOnceAsTheReadersNeedIt) {
  struct Row {
    const char* what;
    Engine engine;
    Moment moment;
    const char* payload;
    Text session, tool, folder, event;
    const char* input; // the JSON of the tool input read
  };
  // The four texts count only when they are strings: a `session_id` of 7 or a null `cwd` reads as
  // absent. The tool input has no such condition and is handed on in whatever type it came, so the
  // string `"rm -rf /"` stays a string.
  const Row rows[] = {
      {"a Claude Code tool call", Engine::ClaudeCode, Moment::BeforeTool,
       R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"ls"},"cwd":"/w",)"
       R"("hook_event_name":"PreToolUse","permission_mode":"default"})",
       "s-1", "Bash", "/w", "PreToolUse", R"({"command":"ls"})"},
      {"a Codex tool call", Engine::Codex, Moment::BeforeTool,
       R"({"session_id":"019a","turn_id":"t","tool_name":"shell","cwd":"/w",)"
       R"("tool_input":{"command":["bash","-lc","ls"]},"hook_event_name":"PreToolUse"})",
       "019a", "shell", "/w", "PreToolUse", R"({"command":["bash","-lc","ls"]})"},
      // A condition on the tool tells an empty name from none, so empty stays empty.
      {"empty texts stay texts", Engine::ClaudeCode, Moment::AfterTool,
       R"({"session_id":"","tool_name":"","cwd":"","hook_event_name":""})", "", "", "", "", "null"},
      {"members of other types count as absent",
       Engine::ClaudeCode,
       Moment::BeforeTool,
       R"({"session_id":7,"tool_name":["Bash"],"cwd":null,"hook_event_name":{"n":1},)"
       R"("tool_input":"rm -rf /"})",
       {},
       {},
       {},
       {},
       R"("rm -rf /")"},
      {"a null input is null",
       Engine::Codex,
       Moment::Permission,
       R"({"tool_input":null})",
       {},
       {},
       {},
       {},
       "null"},
      {"a prompt has no tool",
       Engine::ClaudeCode,
       Moment::Prompt,
       R"({"session_id":"s-2","prompt":"hi","cwd":"/w","hook_event_name":"UserPromptSubmit"})",
       "s-2",
       {},
       "/w",
       "UserPromptSubmit",
       "null"},
      {"a payload that is no object has none",
       Engine::Codex,
       Moment::Other,
       R"(["tool_name"])",
       {},
       {},
       {},
       {},
       "null"},
      {"nor has a text",
       Engine::ClaudeCode,
       Moment::Notify,
       R"("tool_name")",
       {},
       {},
       {},
       {},
       "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The payload needs a name of its own because the call refers to it and does not copy it, so
    // it has to live as long as the call is used.
    const json::Value payload = json::Value::parse(row.payload);
    const Call call = Call::of(row.engine, row.moment, payload);
    EXPECT_EQ(call.engine, row.engine);
    EXPECT_EQ(call.moment, row.moment);
    EXPECT_EQ(call.session, row.session);
    EXPECT_EQ(call.tool, row.tool);
    EXPECT_EQ(call.folder, row.folder);
    EXPECT_EQ(call.event, row.event);
    // An absent `tool_input`, a null one and a payload that is no object all give JSON null, so
    // callers need not tell them apart.
    EXPECT_EQ(call.input(), json::Value::parse(row.input));
    // What is handed on whole is the payload itself, not a copy.
    EXPECT_EQ(&call.payload(), &payload);
  }
}

TEST(HookCall, TheSubjectReadsListsAndSkipsBlankMembers) {
  struct Row {
    const char* payload;
    Text subject;
  };
  // The command comes before the tool name, so the first row gives no `Bash`. List members are
  // joined with one space: `git` and ` status ` become `git  status`, where the inner blank stays
  // as a second space and the outer one is dropped. Blank members are passed over until one has
  // text, which is how `trigger` and `source` are reached. A number or a payload that is no object
  // gives no subject.
  const Row rows[] = {
      {R"({"tool_name":"Bash","tool_input":{"command":["git"," status "]}})", "git  status"},
      {R"({"tool_name":["Bash","run"]})", "Bash run"},
      {R"({"tool_name":" ","tool_input":{"command":""},"trigger":"auto"})", "auto"},
      {R"({"tool_input":null,"source":"resume"})", "resume"},
      {R"(["Bash"])", {}},
      {R"({"tool_name":3})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(subject_of(json::Value::parse(row.payload)), row.subject);
  }
}

} // namespace
} // namespace corvane::engine::hook
