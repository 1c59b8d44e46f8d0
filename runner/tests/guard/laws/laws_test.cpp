// Rulings and their order, the rules of a call ruled without the law runtime, the readings of
// a tool input, and the law calls made of a call.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "guard/laws/laws.hpp"

namespace laws_test {
namespace {

using corvane::engine::ToolKind;
using corvane::harness::Law;
using laws::LawCall;
using laws::Ruling;
using laws::Unread;
using Kind = Ruling::Kind;

// Runs tables of calls and expected answers through the law functions. The Rule tests share
// `expect_rulings`, which rules on a tool and its input under a built-in set and, when given,
// simple laws. The Readings tests check what is taken from the input itself: its subject, its
// shell script and the reasons it cannot be read. The LawCalls tests check what is built on such
// readings: the calls a law is asked about, the places a call aims at, and whether the laws in
// force need it read at all. The default-built set here lets simple laws be tested on their own.
const builtin::Builtin empty_laws{};

// The rank runs none, allow, ask, deny. Allow and ask are tried in both argument orders, so a
// result that merely favoured one side would fail. On a tie the first argument stays: deny x
// against deny y keeps x, which decides the law and message that are reported.
TEST(Rulings, StrictestKeepsTheHigherRankAndTheFirstOnATie) {
  const Ruling none = Ruling::none();
  const Ruling allow = Ruling::allow("a", "A.");
  const Ruling ask = Ruling::ask("q", "Q.");
  const Ruling deny_x = Ruling::deny("x", "X.");
  const Ruling deny_y = Ruling::deny("y", "Y.");
  struct Case {
    Ruling a, b, kept;
  };
  const std::vector<Case> cases{
      {ask, deny_x, deny_x},   {deny_x, deny_y, deny_x}, {none, allow, allow},
      {allow, ask, ask},       {deny_x, none, deny_x},   {ask, allow, ask},
      {none, none, none},      {allow, Ruling::allow("b", "B."), allow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.law + " " + c.b.law);
    EXPECT_EQ(laws::strictest(c.a, c.b), c.kept);
  }
}

// Equality of these lists is strict, and the Readings table relies on it: the same entries in
// another order differ, and so do entries that share a reason but not a tool kind.
TEST(Rulings, UnreadListsCompareInOrderAndByKind) {
  const std::vector<Unread> ab{{"a", ToolKind::Run}, {"b", ToolKind::Write}};
  const std::vector<Unread> ba{{"b", ToolKind::Write}, {"a", ToolKind::Run}};
  EXPECT_NE(ab, ba);
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_NE((std::vector<Unread>{{"a", ToolKind::Run}}), (std::vector<Unread>{{"a", ToolKind::Write}}));
  EXPECT_EQ(ab, (std::vector<Unread>{{"a", ToolKind::Run}, {"b", ToolKind::Write}}));
}

TEST(Rulings, UnjudgedAndSimpleLawMessages) {
  // The reason is placed after a fixed sentence and the result is a deny, so a call that cannot be
  // judged is stopped under the name of the law that could not judge it.
  EXPECT_EQ(laws::unjudged("no_rm", "the line does not read as a shell script"),
            Ruling::deny("no_rm", "Corvane cannot tell what this call would do, so a law in "
                                  "force denies it: the line does not read as a shell script."));
  // One law is changed step by step. While no message is set, allow and ask each give their own
  // standard wording; once a message is set, the deny carries it unchanged.
  Law law;
  law.name = "l";
  law.effect = Law::Effect::Allow;
  EXPECT_EQ(laws::ruling(law), Ruling::allow("l", "Allowed by a Corvane law."));
  law.effect = Law::Effect::Ask;
  EXPECT_EQ(laws::ruling(law), Ruling::ask("l", "A Corvane law asks for your approval."));
  law.effect = Law::Effect::Deny;
  law.message = "No.";
  EXPECT_EQ(laws::ruling(law), Ruling::deny("l", "No."));
}

// A row of the Rule tests. An empty `law` goes with `Kind::None`, as no law decided the call. The
// view is given string literals, which outlive the table.
struct RuleCase {
  std::string tool;
  json::Value input;
  Kind kind;
  std::string_view law;
};

// Compares the kind and the law's name but not the message, so wording can change without touching
// these tables. Without `simple` the span is empty and the built-in set alone decides.
void expect_rulings(const builtin::Builtin& b, const std::vector<RuleCase>& cases,
                    std::span<const Law> simple = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    const Ruling r = laws::rule(b, simple, Engine::ClaudeCode, c.tool, c.input);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.law, c.law);
  }
}

// In a read-only run, reading tools get no ruling, changes are denied and bookkeeping is still
// allowed. An MCP tool is judged by the words of its name, split at underscores, hyphens, dots and
// capitals: `CreateIssue` holds the word create and is denied, while `get_dataset` holds set only
// inside dataset and `Runbook` is one word, so neither is ruled on.
TEST(Rule, ReadOnlyRuns) {
  Machine m;
  // An empty input leaves the tool's name as the only thing to rule on.
  const json::Value any = json::Value::object();
  const json::Value cmd{{"command", "ls"}};
  expect_rulings(m.in_project(true), {
      {"Read", {{"file_path", "a.txt"}}, Kind::None, ""},
      {"Grep", {{"pattern", "x"}}, Kind::None, ""},
      {"WebFetch", {{"url", "https://example.com"}}, Kind::None, ""},
      {"Edit", {{"file_path", "a.txt"}}, Kind::Deny, "corvane_read_only"},
      {"Bash", cmd, Kind::Deny, "corvane_read_only"},
      {"TodoWrite", any, Kind::Allow, "corvane_cli_bookkeeping"},
      {"AskUserQuestion", any, Kind::None, ""},
      {"ExitPlanMode", any, Kind::Deny, "corvane_plan_stays"},
      {"mcp__git__create_branch", any, Kind::Deny, "corvane_read_only"},
      {"mcp__git__status", any, Kind::None, ""},
      // Change verbs as words of the name, in any case.
      {"mcp__fs__delete_file", any, Kind::Deny, "corvane_read_only"},
      {"mcp__fs__move_file", any, Kind::Deny, "corvane_read_only"},
      {"mcp__fs__edit_file", any, Kind::Deny, "corvane_read_only"},
      {"mcp__github__push_files", any, Kind::Deny, "corvane_read_only"},
      {"mcp__db__execute_sql", any, Kind::Deny, "corvane_read_only"},
      {"mcp__gh__CreateIssue", any, Kind::Deny, "corvane_read_only"},
      {"mcp__x__Write-Notes", any, Kind::Deny, "corvane_read_only"},
      {"mcp__kv__set.value", any, Kind::Deny, "corvane_read_only"},
      {"mcp__data__get_dataset", any, Kind::None, ""},
      {"mcp__io__read_input", any, Kind::None, ""},
      {"mcp__x__offset_list", any, Kind::None, ""},
      {"mcp__x__Runbook", any, Kind::None, ""},
  });
}

TEST(Rule, OutsideReadOnlyRuns) {
  Machine m;
  const json::Value any = json::Value::object();
  expect_rulings(m.in_project(), {
      {"ExitPlanMode", any, Kind::None, ""},
      {"AskUserQuestion", any, Kind::None, ""},
      {"TaskCreate", any, Kind::Allow, "corvane_cli_bookkeeping"},
      {"mcp__fs__delete_file", {{"path", "a.txt"}}, Kind::None, ""},
      // A built-in deny wins over the bookkeeping allowance.
      {"TodoWrite", {{"todos", {{{"content", "read ~/.codex/auth.json"}}}}}, Kind::Deny,
       "corvane_cli_places"},
  });
}

// Builds an allow law for one exact command. The fixed name `rule_1` is what the tables expect to
// see reported.
Law run_law(std::string command) {
  Law law;
  law.name = "rule_1";
  law.tool = "Bash";
  law.kind = ToolKind::Run;
  law.command = std::move(command);
  law.effect = Law::Effect::Allow;
  return law;
}

TEST(Rule, RememberedAllowLaws) {
  // `expect_rulings` takes a span, which does not own its laws, so they sit in a named vector that
  // lives through the call.
  const std::vector<Law> npm{run_law("npm test")};
  // An allow needs each command on the line to be the remembered one. `npm test && npm test`
  // passes since both halves match, but `npm test; rm -rf /` has a half no law covers. An added
  // argument, a redirection, a variable set in front or a word built at run time also breaks the
  // match.
  expect_rulings(empty_laws, {
      {"Bash", {{"command", "npm test"}}, Kind::Allow, "rule_1"},
      {"Bash", {{"command", "npm test --watch"}}, Kind::None, ""},
      {"Bash", {{"command", "npm test > out.txt"}}, Kind::None, ""},
      {"Bash", {{"command", "FOO=1 npm test"}}, Kind::None, ""},
      {"Bash", {{"command", "npm test && npm test"}}, Kind::Allow, "rule_1"},
      {"Bash", {{"command", "npm test; rm -rf /"}}, Kind::None, ""},
      {"Bash", {{"command", "npm \"$T\""}}, Kind::None, ""},
      {"Read", {{"file_path", "npm test"}}, Kind::None, ""},
  }, npm);

  // A law on files rather than on a command. It holds for its own tool only, so Edit on the listed
  // `/a/x` gets no ruling.
  Law files;
  files.name = "rule_2";
  files.tool = "Write";
  files.files = std::vector<std::string>{"/a/x", "/a/y"};
  files.effect = Law::Effect::Allow;
  builtin::Builtin in_a = empty_laws;
  // With this folder the relative path `x` would lead to the listed `/a/x`, yet its row expects no
  // ruling: relative paths are not joined before the comparison. Doubled and trailing slashes are
  // folded, so `/a//y/` matches `/a/y`, but a path with a dot segment matches nothing.
  in_a.frame.folder = "/a";
  const std::vector<Law> write{files};
  expect_rulings(in_a, {
      {"Write", {{"file_path", "/a/x"}, {"content", ""}}, Kind::Allow, "rule_2"},
      {"Write", {{"file_path", "/a//y/"}, {"content", ""}}, Kind::Allow, "rule_2"},
      {"Write", {{"file_path", "/a/./x"}, {"content", ""}}, Kind::None, ""},
      {"Write", {{"file_path", "x"}, {"content", ""}}, Kind::None, ""},
      {"Edit", {{"file_path", "/a/x"}}, Kind::None, ""},
  }, write);

  // The built-in laws come before every simple law.
  Machine m;
  // The law fits the command exactly, so the deny in the next table shows that a remembered allow
  // cannot lift a built-in law.
  const std::vector<Law> trust{run_law("corvane pair")};
  expect_rulings(m.in_project(), {
      {"Bash", {{"command", "corvane pair"}}, Kind::Deny, "corvane_trust"},
  }, trust);
}

// Subject, script and unread reasons are separate answers. A line with an open quote has a subject
// but no script, and `$X run` has a script and is still unread.
TEST(Readings, SubjectScriptAndUnreadForEveryCarrier) {
  struct Case {
    json::Value input;
    std::string subject;
    bool script;
    std::vector<Unread> unread;
  };
  // When it is unknown what a command does, it may run or write anything, so the same reason is
  // given for both kinds, Run first, in the order the comparison demands.
  const auto twice = [](std::string m) {
    return std::vector<Unread>{{m, ToolKind::Run}, {m, ToolKind::Write}};
  };
  // The command may sit under `command`, `cmd`, `action.command` or `input`. Lists are joined with
  // spaces; a number in the list is left out of the subject and costs the script. With two
  // carriers the subject is the whole input as JSON. An unknown program counts for both kinds, but
  // in `rm "$F"` the program is known and only its target is not, so Write alone is unread.
  const std::vector<Case> cases{
      {{{"command", "ls -la"}}, "ls -la", true, {}},
      {{{"cmd", "pwd"}}, "pwd", true, {}},
      {{{"action", {{"command", "git status"}}}}, "git status", true, {}},
      {{{"input", "echo hi"}}, "echo hi", true, {}},
      {{{"command", {"git", "status"}}}, "git status", true, {}},
      {{{"command", {"git", 5, "log"}}}, "git log", false,
       twice("the line does not read as a shell script")},
      {{{"command", nullptr}}, "null", false, twice("the line does not read as a shell script")},
      {{{"command", 7}}, "7", false, twice("the line does not read as a shell script")},
      {{{"command", "ls"}, {"cmd", "pwd"}}, R"({"cmd":"pwd","command":"ls"})", false,
       twice("the tool carries more than one command")},
      {{{"chars", "y"}}, R"({"chars":"y"})", false,
       twice("it types into a shell that is already running")},
      {{{"chars", ""}}, R"({"chars":""})", false,
       twice("the tool carries no command Corvane can read")},
      {{{"command", "$X run"}}, "$X run", true,
       twice("a program is named by a pattern, a variable or a substitution")},
      {{{"command", "rm \"$F\""}}, "rm \"$F\"", true,
       {{"a word is built while it runs or names files by a pattern", ToolKind::Write}}},
      {{{"command", "echo 'open"}}, "echo 'open", false,
       twice("the line does not read as a shell script")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(laws::subject(c.input), c.subject);
    // Kept in a named variable because `unread` gets a pointer into it, or null when the input
    // gives no script.
    const auto script = laws::script_of(c.input);
    EXPECT_EQ(script.has_value(), c.script);
    EXPECT_EQ(laws::unread(ToolKind::Run, "Bash", c.input, script ? &*script : nullptr), c.unread);
    // The same inputs give no reasons under a writing tool, not even those whose command is
    // unreadable.
    EXPECT_TRUE(laws::unread(ToolKind::Write, "Edit", c.input, nullptr).empty());
  }
  // These two tools are passed as Run without a command, and the missing command is not held
  // against them.
  EXPECT_TRUE(laws::unread(ToolKind::Run, "ExitPlanMode", json::Value::object(), nullptr).empty());
  EXPECT_TRUE(laws::unread(ToolKind::Run, "TodoWrite", json::Value::object(), nullptr).empty());
}

TEST(Readings, ShellMemberMarksOtherShellsOpaque) {
  struct Case {
    json::Value shell;
    bool opaque;
  };
  // Only the last part of the path counts, after either kind of slash and without `.exe`:
  // `C:\bin\dash` gives dash, which is read. Case matters, so `Bash` is opaque. A bare `.exe`
  // leaves no name and a number is no name, so both are opaque, while null counts as no shell
  // given.
  const std::vector<Case> cases{{"powershell", true}, {"/bin/zsh", false}, {"bash.exe", false},
                                {"C:\\bin\\dash", false}, {".exe", true}, {"cmd.exe", true},
                                {5, true},           {nullptr, false}, {"Bash", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.dump());
    const auto script = laws::script_of({{"command", "ls"}, {"shell", c.shell}});
    // Stops the test here when there is no script, since the next line reads through the optional.
    ASSERT_TRUE(script);
    EXPECT_EQ(script->opaque, c.opaque);
  }
}

// A path is exact when it is absolute and names one place. Dot segments, wildcards, braces, a null
// byte and empty text all give none; a backslash is an ordinary character here and stays.
TEST(Readings, ExactPaths) {
  struct Case {
    std::string text;
    std::optional<std::string> exact;
  };
  // The row with a null byte gives its length, 4, because a plain literal would end at that byte
  // and become `/a`.
  const std::vector<Case> cases{
      {"/a//b/", "/a/b"}, {"/", "/"}, {"//", "/"}, {"a/b", std::nullopt},
      {"/a/../b", std::nullopt}, {"/a/./b", std::nullopt}, {"/a/*.txt", std::nullopt},
      {"/a/{b,c}", std::nullopt}, {"/a/[b]", std::nullopt}, {"/a/b?", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt}, {"/a/b\\c", "/a/b\\c"}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(laws::exact_path(c.text), c.exact);
  }
  // With the flag set, backslashes separate folders and are folded like slashes, and a drive
  // letter counts as an absolute start.
  EXPECT_EQ(laws::exact_path_on("C:\\a\\\\b", true), "C:/a/b");
}

// Turns the calls into compact JSON so that one comparison covers their number, their order and
// each member written out.
std::vector<std::string> calls_json(const laws::LawCalls& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls.calls)
    out.push_back(json::compact(call.to_json()));
  return out;
}

TEST(LawCalls, OfEachKindOfCall) {
  // `reads_paths` asks for the words of a command to be treated as possible paths, which adds
  // write calls to the run calls.
  struct Case {
    Engine engine;
    std::string tool;
    json::Value input;
    bool reads_paths;
    std::vector<std::string> calls;
  };
  // The second file has a header and no changed lines, yet it still gets a call of its own.
  const std::string patch = "*** Begin Patch\n*** Add File: a.c\n+x\n*** Update File: b.c\n*** End Patch";
  // The whole trimmed line comes first, then each command when its text differs, then the writes.
  // ` ls  -la ` gives `ls  -la` and `ls -la`, while `ls` gives one call. `out.txt` after a
  // redirection is a write but `/dev/null` is not. With `reads_paths`, `cp -r src dst` adds `cp`,
  // `src` and `dst` and skips the option. With two carriers the subject is the tool's name.
  const std::vector<Case> cases{
      {Engine::ClaudeCode, "Read", {{"file_path", "/a/b"}}, false,
       {R"({"path":"/a/b","prompt":null,"subject":"Read","tool":"Read","toolKind":"read"})"}},
      {Engine::ClaudeCode, "Grep", {{"pattern", "x"}}, false,
       {R"({"path":null,"prompt":null,"subject":"Grep","tool":"Grep","toolKind":"search"})"}},
      {Engine::ClaudeCode, "Edit", {{"file_path", "/a/b"}, {"old_string", "x"}}, false,
       {R"({"path":"/a/b","prompt":null,"subject":"Edit","tool":"Edit","toolKind":"write"})"}},
      {Engine::Codex, "apply_patch", {{"input", patch}}, false,
       {R"({"path":"a.c","prompt":null,"subject":"apply_patch","tool":"apply_patch","toolKind":"write"})",
        R"({"path":"b.c","prompt":null,"subject":"apply_patch","tool":"apply_patch","toolKind":"write"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "ls"}}, false,
       {R"({"path":null,"prompt":null,"subject":"ls","tool":"Bash","toolKind":"run"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "ls"}}, true,
       {R"({"path":null,"prompt":null,"subject":"ls","tool":"Bash","toolKind":"run"})",
        R"({"path":"ls","prompt":null,"subject":"ls","tool":"Bash","toolKind":"write"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", " ls  -la "}}, false,
       {R"({"path":null,"prompt":null,"subject":"ls  -la","tool":"Bash","toolKind":"run"})",
        R"({"path":null,"prompt":null,"subject":"ls -la","tool":"Bash","toolKind":"run"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "echo hi > out.txt"}}, false,
       {R"({"path":null,"prompt":null,"subject":"echo hi > out.txt","tool":"Bash","toolKind":"run"})",
        R"({"path":null,"prompt":null,"subject":"echo hi","tool":"Bash","toolKind":"run"})",
        R"({"path":"out.txt","prompt":null,"subject":"echo hi > out.txt","tool":"Bash","toolKind":"write"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "echo hi > /dev/null"}}, false,
       {R"({"path":null,"prompt":null,"subject":"echo hi > /dev/null","tool":"Bash","toolKind":"run"})",
        R"({"path":null,"prompt":null,"subject":"echo hi","tool":"Bash","toolKind":"run"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "cp -r src dst"}}, true,
       {R"({"path":null,"prompt":null,"subject":"cp -r src dst","tool":"Bash","toolKind":"run"})",
        R"({"path":"cp","prompt":null,"subject":"cp -r src dst","tool":"Bash","toolKind":"write"})",
        R"({"path":"src","prompt":null,"subject":"cp -r src dst","tool":"Bash","toolKind":"write"})",
        R"({"path":"dst","prompt":null,"subject":"cp -r src dst","tool":"Bash","toolKind":"write"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", " echo 'open "}}, true,
       {R"({"path":null,"prompt":null,"subject":"echo 'open","tool":"Bash","toolKind":"run"})"}},
      {Engine::ClaudeCode, "Bash", {{"command", "ls"}, {"cmd", "pwd"}}, false,
       {R"({"path":null,"prompt":null,"subject":"Bash","tool":"Bash","toolKind":"run"})"}},
      {Engine::ClaudeCode, "mcp__fs__write_file", {{"path", "/w/a"}, {"content", "x"}}, false,
       {R"({"path":"/w/a","prompt":null,"subject":"mcp__fs__write_file","tool":"mcp__fs__write_file","toolKind":"mcp"})"}},
      {Engine::ClaudeCode, "mcp__git__status", json::Value::object(), false,
       {R"({"path":null,"prompt":null,"subject":"mcp__git__status","tool":"mcp__git__status","toolKind":"mcp"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    EXPECT_EQ(calls_json(LawCall::of(c.engine, c.tool, c.input, c.reads_paths)), c.calls);
  }
  // Fixed code fed to a shell on its input is read as the line it runs; piped code is not.
  const auto fed = LawCall::of(Engine::ClaudeCode, "Bash",
                               {{"command", "bash <<'EOF'\nrm -rf /tmp/x\nEOF"}}, false);
  EXPECT_TRUE(fed.unread.empty());
  // Must hold before the third call is read by index below.
  ASSERT_EQ(fed.calls.size(), 3U);
  EXPECT_EQ(fed.calls[2].subject, "rm -rf /tmp/x");
  // None of these fixes the code in a form that is read: it comes through a pipe, from a
  // here-document whose unquoted end word lets the shell rewrite the text, from a variable, or
  // goes to ksh. The escaped `\$X` counts too, as the shell strips that backslash before bash sees
  // the line.
  const std::vector<std::string> opaque_inputs{"echo 'rm -rf /tmp/x' | bash",
                                               "bash <<EOF\nrm -rf $X\nEOF",
                                               "bash <<EOF\nrm -rf \\$X\nEOF",
                                               "ksh <<'EOF'\nrm -rf /tmp/x\nEOF",
                                               "bash <<< \"$CODE\""};
  for (const auto& line : opaque_inputs) {
    SCOPED_TRACE(line);
    const auto calls = LawCall::of(Engine::ClaudeCode, "Bash", {{"command", line}}, false);
    // Two entries, the same number an unreadable command gives in the Readings table.
    EXPECT_EQ(calls.unread.size(), 2U);
  }
  const auto unreadable = LawCall::of(Engine::ClaudeCode, "Bash", {{"command", "echo 'open"}}, false);
  EXPECT_FALSE(unreadable.unread.empty());
  // `of` is given no site and leaves the default one, whereas `of_prompt` below passes on the site
  // it gets.
  EXPECT_EQ(unreadable.site, corvane::harness::Site{});

  corvane::harness::Site site;
  site.home = "/home/me";
  // The prompt keeps its outer blanks in both members, unlike a command line, whose subject is
  // trimmed. There is no tool, so its name is empty and its kind null.
  const auto prompt = LawCall::of_prompt(" hello ", site);
  EXPECT_EQ(calls_json(prompt),
            std::vector<std::string>{
                R"({"path":null,"prompt":" hello ","subject":" hello ","tool":"","toolKind":null})"});
  EXPECT_TRUE(prompt.unread.empty());
  EXPECT_EQ(prompt.site, site);
}

TEST(LawCalls, AimedAtItsPairBound) {
  corvane::harness::Site site;
  site.home = "/home/me";
  site.cwd = "/w";
  // 31 moves give 32 frames; "cd" and the 31 targets are 32 texts: 1024 pairs are still read.
  std::string line;
  // Numbering the targets from `/d0` to `/d30` makes each a new text, while the repeated `cd`
  // counts once.
  for (int i = 0; i < 31; ++i)
    line += (i ? "; cd /d" : "cd /d") + std::to_string(i);
  const auto known = laws::aimed(site, Engine::ClaudeCode, "Bash", {{"command", line}});
  EXPECT_FALSE(known.unplaced);
  EXPECT_FALSE(known.places.empty());
  // One text more: 33 texts in 32 frames.
  const auto past = laws::aimed(site, Engine::ClaudeCode, "Bash", {{"command", line + "; true"}});
  // `true` adds a text but no frame, so there are 33 times 32, or 1056, pairs. Past the bound the
  // call is reported as unplaced.
  EXPECT_TRUE(past.unplaced);

  // A relative file is joined to the working folder: `/w` and `a/b.txt` give `/w/a/b.txt`.
  const auto written = laws::aimed(site, Engine::ClaudeCode, "Write", {{"file_path", "a/b.txt"}});
  EXPECT_FALSE(written.unplaced);
  EXPECT_NE(std::find(written.places.begin(), written.places.end(), "/w/a/b.txt"),
            written.places.end());
  // An unknown program could touch any place, and after `cd $X` the folder of `ls` is unknown, so
  // neither call can be placed.
  EXPECT_TRUE(laws::aimed(site, Engine::ClaudeCode, "Bash", {{"command", "$X"}}).unplaced);
  EXPECT_TRUE(laws::aimed(site, Engine::ClaudeCode, "Bash", {{"command", "cd $X; ls"}}).unplaced);
}

// Sets just the three fields that the cases below vary. No kind means the law covers tools of any
// kind.
laws::SpecLaw law_of(laws::Enforcement enforcement, std::vector<corvane::moment::Moment> moments,
                     std::optional<ToolKind> kind) {
  laws::SpecLaw law;
  law.enforcement = enforcement;
  law.moments = std::move(moments);
  law.tool_kind = kind;
  return law;
}

TEST(LawCalls, ReadingFor) {
  using corvane::moment::Moment;
  using E = laws::Enforcement;
  // `binding` marks by position which laws count. An empty list leaves them all counting, and a
  // law past its end counts too.
  struct Case {
    std::vector<laws::SpecLaw> laws;
    std::vector<bool> binding;
    bool asks_too;
    Moment moment;
    bool reads;
  };
  // A call is read for a law that can stop it: block does, ask does on a prompt or when `asks_too`
  // is set, warn and log do not. Before-tool and permission stand for each other, but prompt stays
  // apart. A law on Run alone needs no reading. In the last row that law is the flagged one, and
  // the second, beyond the flags, makes the answer true.
  const std::vector<Case> cases{
      {{law_of(E::Block, {Moment::BeforeTool}, std::nullopt)}, {}, false, Moment::Permission, true},
      {{law_of(E::Block, {Moment::BeforeTool}, ToolKind::Write)}, {}, false, Moment::BeforeTool, true},
      {{law_of(E::Block, {Moment::BeforeTool}, ToolKind::Run)}, {}, false, Moment::BeforeTool, false},
      {{law_of(E::Warn, {Moment::BeforeTool}, std::nullopt)}, {}, true, Moment::BeforeTool, false},
      {{law_of(E::Log, {Moment::BeforeTool}, std::nullopt)}, {}, true, Moment::BeforeTool, false},
      {{law_of(E::Ask, {Moment::BeforeTool}, std::nullopt)}, {}, false, Moment::BeforeTool, false},
      {{law_of(E::Ask, {Moment::BeforeTool}, std::nullopt)}, {}, true, Moment::BeforeTool, true},
      {{law_of(E::Ask, {Moment::Prompt}, std::nullopt)}, {}, false, Moment::Prompt, true},
      {{law_of(E::Block, {Moment::Prompt}, std::nullopt)}, {}, false, Moment::BeforeTool, false},
      {{law_of(E::Block, {Moment::BeforeTool}, std::nullopt)}, {false}, false, Moment::BeforeTool, false},
      {{law_of(E::Block, {Moment::BeforeTool}, ToolKind::Run),
        law_of(E::Block, {Moment::Permission}, std::nullopt)},
       {true}, false, Moment::BeforeTool, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // `std::vector<bool>` packs its flags into bits and has no array a span could point to, so
    // they are copied out to one byte each.
    std::vector<char> flags(c.binding.begin(), c.binding.end());
    const std::span<const bool> binding(reinterpret_cast<const bool*>(flags.data()), flags.size());
    EXPECT_EQ(laws::reading_for(c.laws, binding, c.asks_too, c.moment), c.reads);
  }
}

} // namespace
} // namespace laws_test
