/*
 * Follows a remembered rule from its JSON form, through the check that admits it, to the calls it
 * answers later. Told is the unchecked form; Remembered::try_from() either refuses it with a
 * reason or gives a rule, whose answers() is then asked about new calls. Both take a RuleReading,
 * which knows about commands, files and folders, and for a rule with a pattern try_from() has it
 * judge an allow law made from that rule. Some tests use FakeReading to see that law and count the
 * questions, others use the guard's own Reading to pin the outcome of both together.
 */
#include "harness/remembered.hpp"

#include <gtest/gtest.h>

#include "guard/laws/reading.hpp"

namespace corvane::harness {
namespace {

using engine::Engine;
using engine::ToolKind;

// A small stand-in for the guard's reading: a command is plain when it holds none of the
// shell's operators; exact paths are absolute without patterns; files are named by patch
// headers.
class FakeReading : public RuleReading {
public:
  // `$` and the backtick are on the list, so a command with an expansion is not plain either, and
  // an empty pattern is no command at all.
  bool one_command(std::string_view pattern) const override {
    return !pattern.empty() && pattern.find_first_of(";&|<>`$()\n") == std::string_view::npos;
  }
  std::optional<std::vector<std::string>>
  remembered_files(std::string_view pattern) const override {
    std::vector<std::string> files;
    std::size_t start = 0;
    // The bound is `<=` so that an empty last piece is still looked at. For "/a\n" the start goes
    // from 0 to 3, which is the size; the piece there is empty, lacks the leading slash and
    // refuses the pattern. With `<` the trailing newline would slip through.
    while (start <= pattern.size()) {
      // The last piece has no newline after it, so find() gives npos and min() turns that into the
      // end of the pattern; the next start then lies past the size and ends the loop.
      auto end = std::min(pattern.find('\n', start), pattern.size());
      auto piece = pattern.substr(start, end - start);
      // One bad piece refuses the whole pattern, so a caller never gets a partial list of files.
      if (!piece.starts_with('/') || piece.find('*') != std::string_view::npos)
        return std::nullopt;
      files.emplace_back(piece);
      start = end + 1;
    }
    return files;
  }
  bool within(const std::optional<std::string>& call, std::string_view rule) const override {
    // Trailing slashes are cut so that `/work/app/` and `/work/app` mean the same folder; the size
    // check keeps a lone `/` from becoming empty.
    while (rule.size() > 1 && rule.ends_with('/'))
      rule.remove_suffix(1);
    // The slash is added back before comparing prefixes, or `/work/apple` would count as within
    // `/work/app`. A call without a folder is within nothing.
    return call && (*call == rule || call->starts_with(std::string(rule) + "/"));
  }
  // Without a `command` that is text, the whole input in compact JSON stands in, so there is still
  // something to compare.
  std::string subject(const json::Value& input) const override {
    auto command = input.find("command");
    return command != input.end() && command->is_string() ? command->get<std::string>()
                                                          : json::compact(input);
  }
  bool one_simple_command(const json::Value& input) const override {
    auto command = input.find("command");
    return command != input.end() && command->is_string() &&
           one_command(command->get_ref<const std::string&>());
  }
  // Tool and kind can only rule a call out, and are skipped when the law leaves them unset. After
  // that a command decides alone, and files matter only in a law without one. A law with neither
  // allows nothing.
  bool allowed(const Law& law, Engine engine, std::string_view tool,
               const json::Value& input) const override {
    ++laws_asked;
    last_law = law;
    if (law.tool && *law.tool != tool)
      return false;
    // The kind is looked up from the engine and the tool name, so a law with a kind that this
    // engine does not give the tool matches no call.
    if (law.kind && *law.kind != engine::tool_kind(engine, tool))
      return false;
    if (law.command)
      return subject(input) == *law.command;
    if (!law.files)
      return false;
    std::vector<std::string> named;
    std::string patch = input.value("patch", "");
    // Lines that open with one of the two headers name a file, and the rest are skipped. For "***
    // Update File: /w/a\n" the newline is at 21, the header takes 17 characters and leaves "/w/a",
    // and the next start of 22 is the size, which ends the loop.
    for (std::size_t at = 0; at < patch.size();) {
      auto end = std::min(patch.find('\n', at), patch.size());
      std::string_view line(patch.data() + at, end - at);
      for (std::string_view head : {"*** Update File: ", "*** Add File: "})
        if (line.starts_with(head))
          named.emplace_back(line.substr(head.size()));
      at = end + 1;
    }
    // Needed before the loop below, which would run zero times for a patch naming no file and so
    // allow it.
    if (named.empty())
      return false;
    // Each file the patch names has to be on the list, while files on the list that the patch
    // leaves alone do no harm.
    for (const auto& file : named)
      if (std::find(law.files->begin(), law.files->end(), file) == law.files->end())
        return false;
    return true;
  }

  // Mutable because allowed() is const in the interface. Tests read these afterwards to learn
  // whether a law was asked about, and which one came last.
  mutable int laws_asked = 0;
  mutable Law last_law;
};

// Session and folder stay unset, so the rule is bound to neither; a test that needs them sets the
// fields on the result.
Told told(std::string tool, ToolKind kind, json::Value input,
          std::optional<std::string> pattern = std::nullopt) {
  return Told{"rul_1", std::nullopt, std::nullopt,
              RememberedCall{std::move(tool), kind, std::move(input)}, std::move(pattern)};
}

TEST(Remembered, ReadingTold) {
  // The unknown member `more` inside the tool is passed over, whereas `extra` at the top level is
  // refused in the cases below. The missing `folder` is no error.
  auto read = Told::from_json(json::parse(R"({"ruleId":"r","sessionId":null,"tool":
    {"name":"Bash","kind":"run","input":{"command":"ls"},"more":1},"pattern":"ls"})")
                                  .value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rule_id, "r");
  EXPECT_EQ(read->session_id, std::nullopt);
  EXPECT_EQ(read->tool.name, "Bash");
  EXPECT_EQ(read->pattern, "ls");

  // The array form goes by position and needs all five elements, with null for an absent one. The
  // kind may be plain text or an object with the kind as its single member.
  auto array = Told::from_json(
      json::parse(R"(["r",null,"/w",["Read",{"read":null},{"file_path":"/w/a"}],null])").value());
  ASSERT_TRUE(array);
  EXPECT_EQ(array->folder, "/w");
  EXPECT_EQ(array->tool.kind, ToolKind::Read);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ruleId":"r","tool":["Bash","run",{}],"extra":1})",
       "unknown field `extra`, expected one of `ruleId`, `sessionId`, `folder`, `tool`, "
       "`pattern`"},
      {R"({"tool":["Bash","run",{}]})", "missing field `ruleId`"},
      {R"({"ruleId":"r"})", "missing field `tool`"},
      {R"({"ruleId":"r","tool":{"name":"Bash","kind":"run"}})", "missing field `input`"},
      {R"({"ruleId":"r","tool":["Bash","run",[]]})", "invalid type: sequence, expected a map"},
      {R"({"ruleId":"r","tool":["Bash","run"]})",
       "invalid length 2, expected struct RememberedCall with 3 elements"},
      {R"(["r",null,null,["Bash","run",{}]])",
       "invalid length 4, expected struct Told with 5 elements"},
      {R"("r")", "invalid type: string \"r\", expected struct Told"},
      {R"({"ruleId":"r","tool":7})", "invalid type: integer `7`, expected struct RememberedCall"},
      {R"({"ruleId":"r","folder":3,"tool":["Bash","run",{}]})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = Told::from_json(json::parse(c.text).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(Remembered, Refusals) {
  const corvane::guard::laws::Reading reading;
  const std::string no_tool = "it names no tool this machine can show plainly";
  const std::string not_covering = "its pattern does not cover the call it was remembered from";
  const std::string too_large =
      "its call is larger than the 16384 bytes a remembered call may hold";
  json::Value ls = {{"command", "ls -la"}};
  json::Value patch = {{"patch", "*** Update File: /w/a\n"}};
  struct Case {
    const char* name;
    Told rule;
    // The exact message expected, or nullopt where the rule has to be accepted.
    std::optional<std::string> refusal;
  };
  // A pattern has to cover the very call it was remembered from, by the whole line: "ls -l" does
  // not cover "ls -la". For files, the call must name an absolute path that the pattern lists,
  // while the pattern may list more, as "/w/b" shows. Search and fetch calls are refused once they
  // carry a pattern, and the mcp call passes without one.
  const Case cases[] = {
      {"empty tool name", told("", ToolKind::Run, ls), no_tool},
      {"hidden tool name", told("Ba\u200bsh", ToolKind::Run, ls), no_tool},
      {"tab in tool name", told("Ba\tsh", ToolKind::Run, ls), no_tool},
      {"exact run pattern", told("Bash", ToolKind::Run, ls, "ls -la"), std::nullopt},
      {"run pattern one character off", told("Bash", ToolKind::Run, ls, "ls -l"), not_covering},
      {"two commands", told("Bash", ToolKind::Run, {{"command", "ls; rm"}}, "ls; rm"),
       not_covering},
      {"kind the engines never give", told("Bash", ToolKind::Read, patch, "/w/a"), not_covering},
      {"codex names the kind", told("apply_patch", ToolKind::Write, patch, "/w/a\n/w/b"),
       std::nullopt},
      {"a file path the pattern lists", told("Edit", ToolKind::Write, {{"file_path", "/w/a"}}, "/w/a"),
       std::nullopt},
      {"a file path the pattern does not list",
       told("Edit", ToolKind::Write, {{"file_path", "/w/c"}}, "/w/a"), not_covering},
      {"no path at all", told("Edit", ToolKind::Write, {{"content", "/w/a"}}, "/w/a"), not_covering},
      {"a relative file path", told("Edit", ToolKind::Write, {{"file_path", "a"}}, "/w/a"),
       not_covering},
      {"a pattern ending in a newline", told("apply_patch", ToolKind::Write, patch, "/w/a\n"),
       not_covering},
      {"a run pattern with a redirect",
       told("Bash", ToolKind::Run, {{"command", "ls > x"}}, "ls > x"), not_covering},
      {"a run pattern named by a variable",
       told("Bash", ToolKind::Run, {{"command", "$X ls"}}, "$X ls"), not_covering},
      {"a trust command", told("Bash", ToolKind::Run, {{"command", "corvane pair"}}, "corvane pair"),
       not_covering},
      {"search with a pattern", told("Grep", ToolKind::Search, ls, "ls -la"), not_covering},
      {"fetch with a pattern", told("WebFetch", ToolKind::Fetch, ls, "x"), not_covering},
      {"mcp without a pattern", told("mcp__s__t", ToolKind::Mcp, ls), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = Remembered::try_from(c.rule, reading);
    if (c.refusal) {
      ASSERT_FALSE(rule);
      EXPECT_EQ(rule.error().message(), *c.refusal);
    } else {
      EXPECT_TRUE(rule);
    }
  }
}

TEST(Remembered, SizeLimitIsExact) {
  FakeReading reading;
  // {"name":"Bash","kind":"run","input":{"command":"…"}} around the command text.
  const std::size_t frame =
      json::compact(RememberedCall{"Bash", ToolKind::Run, {{"command", ""}}}.to_json()).size();
  // The letter `a` needs no escaping in JSON, so each one adds exactly one byte: this call has
  // remembered_call_max bytes in all, and the next has one more and is refused.
  json::Value fits = {{"command", std::string(remembered_call_max - frame, 'a')}};
  json::Value over = {{"command", std::string(remembered_call_max - frame + 1, 'a')}};
  EXPECT_TRUE(Remembered::try_from(told("Bash", ToolKind::Run, fits), reading));
  auto refused = Remembered::try_from(told("Bash", ToolKind::Run, over), reading);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RefusedRule::Kind::TooLarge);
}

TEST(Remembered, PatternMakesOneAllowLaw) {
  FakeReading reading;
  auto rule =
      Remembered::try_from(told("Bash", ToolKind::Run, {{"command", "make"}}, "make"), reading);
  ASSERT_TRUE(rule);
  // The whole law is compared, which shows that for a run rule the pattern becomes the command,
  // next to the rule's own id, tool and kind, and that the effect is Allow.
  EXPECT_EQ(reading.last_law, (Law{"rul_1", "Bash", "make", std::nullopt, false, ToolKind::Run,
                                   std::nullopt, Law::Effect::Allow}));
  auto files = Remembered::try_from(
      told("Edit", ToolKind::Write, {{"patch", "*** Update File: /w/a\n"}}, "/w/a\n/w/b"), reading);
  ASSERT_TRUE(files);
  // For a write rule the pattern is split at the newline into files instead, and the command stays
  // unset.
  EXPECT_EQ(reading.last_law.files, (std::vector<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(reading.last_law.command, std::nullopt);
}

TEST(Remembered, Answers) {
  const corvane::guard::laws::Reading reading;
  Told base = told("Edit", ToolKind::Write, {{"patch", "*** Update File: /w/a\n"}}, "/w/a\n/w/b");
  // Written with a trailing slash, to show that calls from `/work/app` itself and from below it
  // are still within the folder.
  base.folder = "/work/app/";
  base.session_id = "agt_1";
  auto rule = Remembered::try_from(base, reading).value();
  auto call = [&](std::string_view session, std::string_view tool, std::string patch,
                  std::optional<std::string> folder, Engine engine = Engine::ClaudeCode) {
    return rule.answers(reading, session, tool, {{"patch", std::move(patch)}}, folder, engine);
  };
  // The remembered call touched `/w/a` alone, but the pattern lists `/w/b` too, and the pattern is
  // what counts.
  EXPECT_TRUE(call("agt_1", "Edit", "*** Update File: /w/b\n", "/work/app/web"));
  EXPECT_TRUE(call("agt_1", "Edit", "*** Update File: /w/a\n", "/work/app"));
  // One file off the list is enough to refuse the patch, although `/w/a` is on it.
  EXPECT_FALSE(call("agt_1", "Edit", "*** Update File: /w/a\n*** Add File: /w/c\n", "/work/app"));
  EXPECT_FALSE(call("agt_1", "Edit", "*** Update File: /w/a\n", "/work/apple"));
  // A rule with a folder does not answer a call whose folder is unknown.
  EXPECT_FALSE(call("agt_1", "Edit", "*** Update File: /w/a\n", std::nullopt));
  EXPECT_FALSE(call("agt_2", "Edit", "*** Update File: /w/a\n", "/work/app"));
  // The tool has to match by its exact name: `Write` fails with the same input, and `edit` fails
  // by letter case alone.
  EXPECT_FALSE(call("agt_1", "Write", "*** Update File: /w/a\n", "/work/app"));
  EXPECT_FALSE(call("agt_1", "edit", "*** Update File: /w/a\n", "/work/app"));
}

TEST(Remembered, RunRuleAnswersOnlyItsOwnLine) {
  const corvane::guard::laws::Reading reading;
  auto rule = Remembered::try_from(told("Bash", ToolKind::Run, {{"command", "npm test"}}, "npm test"),
                                   reading)
                  .value();
  struct Case {
    const char* line;
    bool answers;
  };
  // The line is compared as written, so an extra flag, a redirect, a leading assignment, a doubled
  // space or a second command each makes it another line.
  const Case cases[] = {{"npm test", true},
                        {"npm test --watch", false},
                        {"npm test > out.txt", false},
                        {"FOO=1 npm test", false},
                        {"npm  test", false},
                        {"npm test; ls", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rule.answers(reading, "s", "Bash", {{"command", c.line}}, std::nullopt,
                           Engine::ClaudeCode),
              c.answers);
  }
  // From here on the guard's reading is asked directly, about the same points FakeReading
  // imitates: folder borders, lists of files and plain commands.
  EXPECT_TRUE(reading.within(std::string("/a/b"), "/a/b/"));
  EXPECT_TRUE(reading.within(std::string("/a/b/c"), "/a/b"));
  EXPECT_FALSE(reading.within(std::string("/a/bc"), "/a/b"));
  EXPECT_FALSE(reading.within(std::nullopt, "/a/b"));
  // The path would lead to `/b` once resolved, but with `..` in it the call does not count as
  // within that folder.
  EXPECT_FALSE(reading.within(std::string("/a/../b"), "/b"));
  EXPECT_EQ(reading.remembered_files("/a\n/b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(reading.remembered_files("/a\n"), std::nullopt);
  EXPECT_EQ(reading.remembered_files("a"), std::nullopt);
  EXPECT_TRUE(reading.one_command("git status"));
  // Besides operators and variables, an unclosed quote also keeps a line from being one command.
  for (const char* line : {"ls | wc", "a && b", "ls > x", "$X status", "echo 'x"})
    EXPECT_FALSE(reading.one_command(line)) << line;
}

TEST(Remembered, WithoutAPatternOnlyTheSameInputAnswers) {
  FakeReading reading;
  json::Value input = json::parse(R"({"query":"x","limit":5})").value();
  auto rule = Remembered::try_from(told("WebSearch", ToolKind::Fetch, input), reading).value();
  auto answers = [&](std::string_view text) {
    return rule.answers(reading, "any", "WebSearch", json::parse(text).value(), std::nullopt,
                        Engine::ClaudeCode);
  };
  // Inputs are compared as JSON values, so the order of members does not matter.
  EXPECT_TRUE(answers(R"({"limit":5,"query":"x"})"));
  // 5.0 equals 5 as a number and is refused all the same, so a comparison by numeric value alone
  // would be too loose.
  EXPECT_FALSE(answers(R"({"limit":5.0,"query":"x"})"));
  EXPECT_FALSE(answers(R"({"limit":6,"query":"x"})"));
  // An added member makes a different input even when it is null.
  EXPECT_FALSE(answers(R"({"limit":5,"query":"x","more":null})"));
  EXPECT_FALSE(answers(R"({"query":"x"})"));
  EXPECT_FALSE(answers(R"([5])"));
  // Neither admitting the rule nor answering asked about a law: without a pattern, comparing the
  // inputs decides alone.
  EXPECT_EQ(reading.laws_asked, 0);
}

TEST(Remembered, WrittenWithEveryMember) {
  FakeReading reading;
  auto rule =
      Remembered::try_from(told("Bash", ToolKind::Run, {{"command", "ls"}, {"b", 1}}), reading)
          .value();
  // Absent session, folder and pattern are written as null and not left out. The members of the
  // input come out sorted, `b` before `command`, although they were given the other way round.
  EXPECT_EQ(
      json::compact(rule.to_json()),
      R"({"ruleId":"rul_1","sessionId":null,"folder":null,)"
      R"("tool":{"name":"Bash","kind":"run","input":{"b":1,"command":"ls"}},"pattern":null})");
}

} // namespace
} // namespace corvane::harness
