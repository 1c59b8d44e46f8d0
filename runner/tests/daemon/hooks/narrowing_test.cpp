/*
 * Checks which gates fire for a given hook call. A gate has to pass its event, its matcher and its
 * condition, and most cases drive all of these through at_its_event by way of the small helpers
 * gate, payload and fires. The later tests call the pieces directly: listed and unreadable for
 * matchers, glob and matches_words for the patterns inside conditions. Where a pattern or a
 * command cannot be understood, the expected result is that the gate fires, so a gate is not
 * skipped silently.
 */
#include "daemon/hooks/narrowing.hpp"

#include <gtest/gtest.h>

namespace corvane::daemon::hooks {
namespace {

using moment::Moment;
using namespace narrowing;

// Leaves out whatever a case does not set: an absent matcher, condition or event puts no narrowing
// of that sort on the gate. The moment alone is required.
harness::HookGate gate(Moment moment, std::optional<std::string> matcher = {},
                       std::optional<std::string> condition = {},
                       std::optional<std::string> event = {}) {
  harness::HookGate g;
  g.id = "hook_1";
  g.name = "a gate";
  g.moment = moment;
  g.matcher = std::move(matcher);
  g.condition = std::move(condition);
  g.event = std::move(event);
  return g;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value payload(std::string_view text) {
  return *json::parse(text);
}

// Runs a single gate through the real filter and reports whether it survived. The parsed body is a
// named local so that it stays alive until the filter has finished, whether or not the call refers
// back to it.
bool fires(const harness::HookGate& g, Moment moment, std::string_view body) {
  auto p = payload(body);
  return !at_its_event({g}, engine::hook::Call::of(engine::Engine::ClaudeCode, moment, p)).empty();
}

// A gate without an event name stands for its moment's main event, here PostToolUse for AfterTool.
// The narrower PostToolUseFailure belongs to the same moment but needs a gate that names it.
TEST(HookEvents, TheCallsEventMustBeTheGatesEvent) {
  struct Row {
    const char* what;
    Moment gate_moment;
    std::optional<std::string> gate_event;
    Moment call_moment;
    const char* payload;
    bool fires;
  };
  // Equal names are not enough: a gate on Stop under AfterTool stays silent even when the call
  // says Stop, because that event is not one of the moment's. An event name in the payload that is
  // empty or not a string is treated as missing, so the call falls back to the moment's main
  // event. Moment::Other has no main event to fall back on, so its gate must name one.
  const Row rows[] = {
      {"no event name: the moment's own", Moment::AfterTool, {}, Moment::AfterTool, "{}", true},
      {"the firing event",
       Moment::AfterTool,
       {},
       Moment::AfterTool,
       R"({"hook_event_name":"PostToolUse"})",
       true},
      {"a narrower event does not fire a plain gate",
       Moment::AfterTool,
       {},
       Moment::AfterTool,
       R"({"hook_event_name":"PostToolUseFailure"})",
       false},
      {"a gate on the narrower event", Moment::AfterTool, "PostToolUseFailure", Moment::AfterTool,
       R"({"hook_event_name":"PostToolUseFailure"})", true},
      {"that gate not on the plain event", Moment::AfterTool, "PostToolUseFailure",
       Moment::AfterTool, R"({"hook_event_name":"PostToolUse"})", false},
      {"an event foreign to the moment fires nothing",
       Moment::AfterTool,
       {},
       Moment::AfterTool,
       R"({"hook_event_name":"PreToolUse"})",
       false},
      {"an empty name counts as absent",
       Moment::AfterTool,
       {},
       Moment::AfterTool,
       R"({"hook_event_name":""})",
       true},
      {"a name of another type counts as absent",
       Moment::AfterTool,
       {},
       Moment::AfterTool,
       R"({"hook_event_name":7})",
       true},
      {"other fires only through a narrowing event", Moment::Other, {}, Moment::Other, "{}", false},
      {"other with its event", Moment::Other, "CwdChanged", Moment::Other,
       R"({"hook_event_name":"CwdChanged"})", true},
      {"a gate event not of its moment never fires", Moment::AfterTool, "Stop", Moment::AfterTool,
       R"({"hook_event_name":"Stop"})", false},
      {"event text is case-sensitive", Moment::AfterTool, "posttoolusefailure", Moment::AfterTool,
       R"({"hook_event_name":"PostToolUseFailure"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(fires(gate(row.gate_moment, {}, {}, row.gate_event), row.call_moment, row.payload),
              row.fires);
  }
}

// Gates are dropped in place without reordering. The middle one names Write while the call is
// Bash, so a and c must come out in that order.
TEST(HookEvents, KeepsTheGivenOrder) {
  auto first = gate(Moment::BeforeTool);
  first.id = "a";
  auto dropped = gate(Moment::BeforeTool, "Write");
  dropped.id = "b";
  auto last = gate(Moment::BeforeTool, "Bash");
  last.id = "c";
  auto p = payload(R"({"tool_name":"Bash"})");
  auto out = at_its_event({first, dropped, last}, engine::hook::Call::of(engine::Engine::ClaudeCode,
                                                                         Moment::BeforeTool, p));
  // ASSERT stops the test here on a wrong size, since the lines below index both elements.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[1].id, "c");
}

// Matchers come in two forms. A plain list is split at bars or commas, trimmed and compared as
// whole, case-sensitive names; anything else is a regular expression searched for anywhere in the
// name.
TEST(HookMatchers, NameTheCallsTheyList) {
  struct Row {
    const char* matcher;
    Moment moment;
    const char* payload;
    bool fires;
  };
  // So Read does not name ReadFile but Read.* does, and mcp__.* is found inside x_mcp__files_read.
  // The empty item in "Edit|" matches nothing, while a wholly empty matcher matches all calls.
  // Bash( does not compile and therefore fires even for Write. At Compact the trigger is compared,
  // unless a tool name is present, which then takes its place. A call with nothing to compare,
  // such as a session start or a tool call without a name, fires.
  const Row rows[] = {
      {"Edit|Write", Moment::BeforeTool, R"({"tool_name":"Write"})", true},
      {"Edit,Write", Moment::BeforeTool, R"({"tool_name":"Edit"})", true},
      {"Edit | Write", Moment::BeforeTool, R"({"tool_name":"Write"})", true},
      {"Edit|", Moment::BeforeTool, R"({"tool_name":"Edit"})", true},
      {"Edit|", Moment::BeforeTool, R"({"tool_name":"Write"})", false},
      {"Read", Moment::BeforeTool, R"({"tool_name":"ReadFile"})", false},
      {"Read.*", Moment::BeforeTool, R"({"tool_name":"ReadFile"})", true},
      {"mcp__.*", Moment::BeforeTool, R"({"tool_name":"x_mcp__files_read"})", true},
      {"mcp__.*", Moment::BeforeTool, R"({"tool_name":"Bash"})", false},
      {"bash", Moment::BeforeTool, R"({"tool_name":"Bash"})", false},
      {"*", Moment::BeforeTool, R"({"tool_name":"Bash"})", true},
      {"", Moment::BeforeTool, R"({"tool_name":"Bash"})", true},
      {"Bash(", Moment::BeforeTool, R"({"tool_name":"Write"})", true},
      {"Write", Moment::SessionStart, R"({"source":"startup"})", true},
      {"manual", Moment::Compact, R"({"trigger":"manual"})", true},
      {"manual", Moment::Compact, R"({"trigger":"auto"})", false},
      {"manual", Moment::Compact, R"({"trigger":"manual","tool_name":"Bash"})", false},
      {"manual", Moment::BeforeTool, R"({"trigger":"auto"})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.matcher) + " " + row.payload);
    EXPECT_EQ(fires(gate(row.moment, row.matcher), row.moment, row.payload), row.fires);
  }
}

// A lone star counts as plain, but a star after other text makes an expression. So does a letter
// outside ASCII.
TEST(HookMatchers, ListedOrExpression) {
  for (const char* plain : {"", "*", "Edit|Write", "a_b-c, d", "mcp__x"})
    EXPECT_TRUE(listed(plain)) << plain;
  for (const char* expression : {"Read.*", "a*", "Bash(", "é", "[ab]"})
    EXPECT_FALSE(listed(expression)) << expression;
}

// The message quotes the matcher with its inner double quote escaped, so the prefix must hold a
// backslash there. A gate with no matcher, a list or a valid expression gives no message.
TEST(HookMatchers, AnUncompilableMatcherIsReportedQuoted) {
  auto bad = gate(Moment::BeforeTool, "Bash(\"x");
  auto why = unreadable(bad);
  ASSERT_TRUE(why);
  const std::string prefix = "its matcher \"Bash(\\\"x\" does not compile on this machine, so it "
                             "could not tell which calls it names: ";
  EXPECT_EQ(why->substr(0, prefix.size()), prefix);
  // What follows the prefix is the regular expression library's own wording, so just a fragment of
  // it is checked.
  EXPECT_NE(why->substr(prefix.size()).find("missing )"), std::string::npos) << *why;
  // The list type is spelled out because nullopt and string literals share no type the loop could
  // deduce.
  for (std::optional<std::string> fine :
       std::initializer_list<std::optional<std::string>>{std::nullopt, "Edit|Write", "Read.*"})
    EXPECT_FALSE(unreadable(gate(Moment::BeforeTool, fine)));
  // A condition needs a tool name, so at session-start it stops the gate.
  EXPECT_FALSE(fires(gate(Moment::SessionStart, "x", "Write"), Moment::SessionStart, "{}"));
}

// A condition is a tool name, which may hold a star, with an optional pattern in parentheses for
// the tool's input. Empty parentheses equal none, and surrounding spaces are trimmed. A call
// without a tool name fails any of these conditions.
TEST(HookConditions, NameToolsAndTheirInput) {
  struct Row {
    const char* condition;
    const char* payload;
    bool fires;
  };
  const Row rows[] = {
      {"Write", R"({"tool_name":"Write","tool_input":{"file_path":"/a"}})", true},
      {"Write()", R"({"tool_name":"Write","tool_input":"text"})", true},
      {"  Write  ", R"({"tool_name":"Write"})", true},
      {"Write", R"({"tool_name":"Edit"})", false},
      {"Write", R"({"tool_input":{}})", false},
      {"mcp__*", R"({"tool_name":"mcp__files__read"})", true},
      {"Edit(*.rs)", R"({"tool_name":"Edit","tool_input":{"file_path":"/repo/src/main.rs"}})",
       true},
      {"Edit(src/*.rs)", R"({"tool_name":"Edit","tool_input":{"file_path":"/repo/src/main.rs"}})",
       false},
      {"Edit(**/src/*.rs)",
       R"({"tool_name":"Edit","tool_input":{"file_path":"/repo/src/main.rs"}})", true},
      {"Edit(**/src/*.rs)", R"({"tool_name":"Edit","tool_input":{"file_path":"src/main.rs"}})",
       true},
      {"Edit(/repo/*.rs)", R"({"tool_name":"Edit","tool_input":{"file_path":"/repo/a/b.rs"}})",
       false},
      {"Read(*.md)", R"({"tool_name":"Read","tool_input":{"notebook_path":"/x/README.md"}})", true},
      {"WebFetch(https://example.com/*)",
       R"({"tool_name":"WebFetch","tool_input":{"url":"https://example.com/a/b"}})", true},
      {"WebFetch(https://example.com/*)",
       R"({"tool_name":"WebFetch","tool_input":{"url":"https://other.com/"}})", false},
      {"Grep(fix*)", R"({"tool_name":"Grep","tool_input":{"pattern":"fixme later"}})", true},
      {"Grep(fix*)", R"({"tool_name":"Grep","tool_input":{"pattern":"a fix"}})", false},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":{"command":"git push"}})", true},
      {"Bash(git push *)",
       R"({"tool_name":"Bash","tool_input":{"command":"git push origin main"}})", true},
      {"Bash(git push *)",
       R"({"tool_name":"Bash","tool_input":{"command":"git fetch && git push --force"}})", true},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":{"command":"git pull"}})", false},
      {"Bash(git commit -m feat*)",
       R"({"tool_name":"Bash","tool_input":{"command":"git commit -m featx"}})", true},
      {"Bash(git commit -m feat*)",
       R"({"tool_name":"Bash","tool_input":{"command":"git commit -m feat two"}})", false},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":{"command":"git push 'a"}})", true},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":{"command":"$(x) push"}})", true},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":{"description":"x"}})", false},
      {"Bash(git push *)", R"({"tool_name":"Bash","tool_input":"git push"})", false},
      {"Bash(git push *)", R"({"tool_name":"Bash"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.condition) + " " + row.payload);
    // No matcher is set, so the condition alone decides the result.
    EXPECT_EQ(fires(gate(Moment::BeforeTool, {}, row.condition), Moment::BeforeTool, row.payload),
              row.fires);
  }
}

TEST(HookGlobs, StarsByMode) {
  struct Row {
    const char* glob;
    GlobMode mode;
    const char* text;
    bool matches;
  };
  const Row rows[] = {
      {"*.rs", GlobMode::Path, "main.rs", true},     {"*.rs", GlobMode::Path, "src/main.rs", false},
      {"*.rs", GlobMode::Word, "src/main.rs", true}, {"**/x", GlobMode::Path, "x", true},
      {"**/x", GlobMode::Path, "a/b/x", true},       {"**/x", GlobMode::Word, "x", false},
      {"a**", GlobMode::Path, "a/b/c", true},        {"a.b", GlobMode::Word, "axb", false},
      {"a(b)+", GlobMode::Word, "a(b)+", true},      {"*", GlobMode::Word, "line\nbreak", true},
      {"fix", GlobMode::Word, "fixme", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.glob);
    auto re = glob(row.glob, row.mode);
    // Guards the dereference below, since a glob that gave no expression would have nothing to
    // match with.
    ASSERT_TRUE(re);
    EXPECT_EQ(re2::RE2::FullMatch(row.text, *re), row.matches) << row.text;
  }
}

// A lone star takes any number of words, including none: a * c matches both "a b b c" and "a c".
// Both lists must be used up, so a trailing d fails. A star inside a word, as in a*, stays within
// that word.
TEST(HookGlobs, WordListsPairFromTheLeft) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(matches_words({}, {}));
  EXPECT_FALSE(matches_words({}, {"a"}));
  EXPECT_TRUE(matches_words({"*"}, {}));
  EXPECT_TRUE(matches_words({"a", "*", "c"}, W{"a", "b", "b", "c"}));
  EXPECT_TRUE(matches_words({"a", "*", "c"}, W{"a", "c"}));
  EXPECT_FALSE(matches_words({"a", "*", "c"}, W{"a", "c", "d"}));
  EXPECT_FALSE(matches_words({"a", "b"}, W{"a"}));
  EXPECT_TRUE(matches_words({"a*", "b"}, W{"ax", "b"}));
}

} // namespace
} // namespace corvane::daemon::hooks
