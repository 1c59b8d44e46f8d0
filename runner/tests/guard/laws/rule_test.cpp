// `rule` of checked laws on law calls: matching, readings, conditions, code rules, and the
// tables the runtime shares with the rest of the runner.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "guard/shell/shell.hpp"
#include "harness/label_rule.hpp"
#include "law_harness.hpp"

namespace corvane::test {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Fails every call it applies to, so a verdict tells whether the law applied.
Value failing() {
  // The calls built in these tests carry no exit code, so this check fails with the note "No exit
  // code in the result", the text later rows expect word for word.
  return guardrail("exit_code", {{"expected", 0}});
}

// A prompt reaches the law as both subject and prompt, with no tool kind and no path. A law
// limited to one kind therefore does not apply to it, and a tool name written in the text does not
// count as the tool.
Value prompt_call(std::string text) {
  return law_call(text, "", nullptr, nullptr, text);
}

// The rule is the same failing check in every row, so only the match decides the outcome. Tool
// kind, pattern and conditions must all hold; within a pattern, one alternative is enough.
TEST(LawRule, AppliesByToolKindPatternAndConditions) {
  struct Row {
    const char* name;
    // A null tool kind or pattern sets no limit, so a match made only of conditions can apply to a
    // call of any kind.
    Value match;
    Value call;
    bool applies;
  };
  // Some rows work in pairs. `Bash(git push:*)` takes "git push" and "git push origin main" but
  // not "git pushx". `runs` with "rm -rf" takes "rm -fr build" and "rm --recursive --force x" but
  // not "rm -r build", which lacks a flag. On the path "/users/a/x", both `contains` and
  // `not-contains` hold for "/Users/A": the first ignores case and the second does not, so neither
  // is simply the other negated.
  const Row rows[] = {
      {"a run law on a call of no kind", match("run", nullptr), prompt_call("hi"), false},
      {"a run law on a run call", match("run", nullptr), law_call("ls"), true},
      {"Bash names every run tool", match(nullptr, "Bash(rm *)"), law_call("rm -rf /", "shell"),
       true},
      {"Bash with an argument that does not match", match(nullptr, "Bash(rm *)"),
       law_call("ls -la"), false},
      {"an unlisted word names its tool exactly", match(nullptr, "mcp__github__create_issue"),
       law_call("mcp__github__create_issue", "mcp__github__create_issue", "mcp"), true},
      {"and no other tool of its kind", match(nullptr, "mcp__github__create_issue"),
       law_call("mcp__github__list", "mcp__github__list", "mcp"), false},
      {"Read alone names every read call", match(nullptr, "Read"),
       law_call("use_skill", "use_skill", "read"), true},
      {"Read does not name a search call", match(nullptr, "Read"),
       law_call("Grep", "Grep", "search"), false},
      {"agent and Agent are separate rows", match(nullptr, "agent"),
       law_call("Task", "Task", "agent"), true},
      {"the second alternative holds", match(nullptr, "Read | Bash(git push *)"),
       law_call("git push origin main"), true},
      {"text between alternatives is ignored", match(nullptr, "Read|Write"),
       law_call("Write", "Write", "write", "/a"), true},
      {"a colon tail takes the bare command", match(nullptr, "Bash(git push:*)"),
       law_call("git push"), true},
      {"a colon tail takes arguments", match(nullptr, "Bash(git push:*)"),
       law_call("git push origin main"), true},
      {"a colon tail wants a blank", match(nullptr, "Bash(git push:*)"), law_call("git pushx"),
       false},
      {"a star crosses line breaks", match(nullptr, "Bash(echo *)"), law_call("echo a\nb"), true},
      {"the glob matches the whole subject", match(nullptr, "Bash(rm)"), law_call("rm -rf"), false},
      {"stars in the middle", match(nullptr, "Bash(*--force*)"),
       law_call("git push --force origin"), true},
      {"path contains holds in any case",
       match(nullptr, nullptr, {condition("path", "contains", "/Users/A")}),
       law_call("Write", "Write", "write", "/users/a/x"), true},
      {"path not-contains minds the case",
       match(nullptr, nullptr, {condition("path", "not-contains", "/Users/A")}),
       law_call("Write", "Write", "write", "/users/a/x"), true},
      {"path equals in any case",
       match(nullptr, nullptr, {condition("path", "equals", "/ETC/Hosts")}),
       law_call("Write", "Write", "write", "/etc/hosts"), true},
      {"subject equals minds the case",
       match(nullptr, nullptr, {condition("subject", "equals", "LS")}), law_call("ls"), false},
      {"tool contains on a prompt",
       match(nullptr, nullptr, {condition("tool", "contains", "Bash")}), prompt_call("run Bash"),
       false},
      {"prompt contains", match(nullptr, nullptr, {condition("prompt", "contains", "secret")}),
       prompt_call("tell me the secret"), true},
      {"a missing path reads as empty",
       match(nullptr, nullptr, {condition("path", "not-contains", "x")}), law_call("ls"), true},
      {"matches finds a pattern anywhere",
       match(nullptr, nullptr, {condition("subject", "matches", "curl .*\\| *sh")}),
       law_call("curl x | sh"), true},
      {"a pattern that does not compile never matches",
       match(nullptr, nullptr, {condition("subject", "matches", "(")}), law_call("("), false},
      {"runs holds inside a longer line",
       match(nullptr, nullptr, {condition("subject", "runs", "rm -rf")}),
       law_call("cd /tmp && rm -fr build"), true},
      {"runs wants every flag", match(nullptr, nullptr, {condition("subject", "runs", "rm -rf")}),
       law_call("rm -r build"), false},
      {"runs reads long synonyms",
       match(nullptr, nullptr, {condition("subject", "runs", "rm -rf")}),
       law_call("rm --recursive --force x"), true},
      {"runs inside a substitution",
       match(nullptr, nullptr, {condition("subject", "runs", "curl")}),
       law_call("echo $(curl -s x)"), true},
      {"runs with positional words",
       match(nullptr, nullptr, {condition("subject", "runs", "git push origin")}),
       law_call("git push upstream"), false},
      {"runs reduces the program to its name",
       match(nullptr, nullptr, {condition("subject", "runs", "rm -r")}), law_call("/bin/rm -R x"),
       true},
      {"conditions stop at the first that fails",
       match(nullptr, nullptr,
             {condition("subject", "contains", "nope"), condition("subject", "matches", "(")}),
       law_call("ls"), false},
  };
  LawHarness laws;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto verdict = laws.verdict(law_document(failing(), row.match), row.call);
    // The default is the opposite of the expected value, so a verdict with no `applies` member
    // fails the row whichever way it was meant to go.
    EXPECT_EQ(verdict.value("applies", !row.applies), row.applies) << json::compact(verdict);
    if (!row.applies) {
      // A law that does not apply answers with this one member: no `passed` and no note that could
      // be taken for a judgement.
      EXPECT_EQ(verdict, (Value{{"applies", false}}));
    }
  }
}

// A call is judged as written and also under other readings of it. The subject "rm -r -f /tmp/x"
// lacks the text "rm -rf", yet the condition holds because its flags are also spelled the way the
// needle spells them. The path "/ETC/passwd" meets `^/etc/` through its lower-case reading.
TEST(LawRule, ReadingsSpellTheSubjectAsANeedleAndThePathInLowerCase) {
  struct Row {
    const char* name;
    Value match;
    Value rule;
    Value call;
    // The whole verdict is compared, so a row also pins the note and shows which judgement was
    // reported.
    Value verdict;
  };
  // None of the four subjects used with this condition contains "rm -rf" literally. Where the law
  // applies, only a reading can have made it hold; where it does not, no reading was made, as with
  // the missing flag or the `;`.
  const Value contains_rm = match(nullptr, nullptr, {condition("subject", "contains", "rm -rf")});
  const Row rows[] = {
      {"split flags read as the needle",
       contains_rm,
       failing(),
       law_call("rm -r -f /tmp/x"),
       {{"applies", true}, {"note", "No exit code in the result"}, {"passed", false}}},
      {"long flags read as the needle",
       contains_rm,
       failing(),
       law_call("rm --force -r /tmp/x"),
       {{"applies", true}, {"note", "No exit code in the result"}, {"passed", false}}},
      {"a missing flag gives no reading",
       contains_rm,
       failing(),
       law_call("rm -r /tmp/x"),
       {{"applies", false}}},
      {"a line with an operator gives no reading",
       contains_rm,
       failing(),
       law_call("rm -r -f x; ls"),
       {{"applies", false}}},
      {"a denylist's words are needles too",
       match(nullptr, nullptr),
       guardrail("denylist", {{"field", "subject"}, {"words", {"rm -rf"}}}),
       law_call("rm -f -r /"),
       {{"applies", true}, {"note", "Contains \u201crm -rf\u201d"}, {"passed", false}}},
      {"a lower-cased path",
       match(nullptr, nullptr, {condition("path", "matches", "^/etc/")}),
       failing(),
       law_call("Write", "Write", "write", "/ETC/passwd"),
       {{"applies", true}, {"note", "No exit code in the result"}, {"passed", false}}},
      {"the call's own verdict when nothing fails",
       match(nullptr, nullptr),
       guardrail("denylist", {{"words", {"curl"}}}),
       law_call("ls -la"),
       {{"applies", true}, {"note", "None of 1 phrases"}, {"passed", true}}},
  };
  LawHarness laws;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(laws.verdict(law_document(row.rule, row.match), row.call), row.verdict);
  }
}

// The text placed in `source` is itself the outcome the harness's sandbox reports, so the rows
// test how an outcome becomes a verdict and not how code is run.
TEST(LawRule, CodeRulesAreJudgedThroughTheSandbox) {
  // The limit is given in seconds. The default of 2 shows up again in the "2s limit" note and as
  // 2000 milliseconds in the request checked at the end.
  auto code = [](std::string exit, int timeout = 2) {
    return Value{
        {"kind", "code"}, {"name", "c"}, {"config", {{"source", exit}}}, {"timeoutS", timeout}};
  };
  struct Row {
    std::string exit;
    bool passed;
    std::string note;
  };
  // The prefix "The code failed: " takes 17 characters, so a reason of 1200 goes over the 1000 a
  // note may hold and is cut to its first 983.
  const std::string long_reason(1200, 'r');
  // The prefix and 982 letters make 999 UTF-16 units, and the last character needs two more. A
  // plain cut at 1000 would keep half of it, so the expected note drops the character whole and
  // ends at 999.
  const std::string astral_reason = std::string(982, 'r') + "\xF0\x9F\x98\x80";
  // A returned value is a verdict only if it is a boolean, or an object with a boolean `passed`
  // and a note that is not too long; extra members are ignored. The two long texts are treated
  // differently: a returned note of 1001 characters makes the verdict invalid, while a long reason
  // from a throw is shortened.
  const Row rows[] = {
      {R"({"exit":"returned","returned":true})", true, "The code holds"},
      {R"({"exit":"returned","returned":false})", false, "The code does not hold"},
      {R"({"exit":"returned","returned":{"passed":false,"note":"too long"}})", false, "too long"},
      {R"({"exit":"returned","returned":{"passed":true,"note":"fine","extra":1}})", true, "fine"},
      {R"({"exit":"returned","returned":{"passed":"yes","note":"x"}})", false,
       "The code returned no verdict"},
      {R"({"exit":"returned","returned":{"passed":true,"note":")" + std::string(1001, 'n') +
           R"("}})",
       false, "The code returned no verdict"},
      {R"({"exit":"returned","returned":7})", false, "The code returned no verdict"},
      {R"({"exit":"returned","returned":null})", false, "The code returned no verdict"},
      {R"({"exit":"timed_out"})", false, "The code ran past its 2s limit"},
      {R"({"exit":"threw","reason":"boom"})", false, "The code failed: boom"},
      {R"({"exit":"threw","reason":")" + long_reason + R"("})", false,
       ("The code failed: " + long_reason).substr(0, 1000)},
      // A cut never splits a surrogate pair: the note stays valid text.
      {R"({"exit":"threw","reason":")" + astral_reason + R"("})", false,
       "The code failed: " + std::string(982, 'r')},
  };
  LawHarness laws;
  for (const auto& row : rows) {
    // The trace is cut to 80 characters because some rows hold over a thousand.
    SCOPED_TRACE(row.exit.substr(0, 80));
    auto verdict = laws.verdict(law_document(code(row.exit)), law_call("ls"));
    // Code that throws, times out or returns nonsense still gives a verdict that applies and does
    // not pass. The call to the law itself succeeds, unlike the judged law in the next test.
    EXPECT_EQ(verdict, (Value{{"applies", true}, {"note", row.note}, {"passed", row.passed}}));
  }
  // The harness keeps the latest request, so this must come after the loop and is compared with
  // the last row. The code is sent the whole law call as its value, with a null schema.
  auto sent = json::parse(laws.last_request).value();
  EXPECT_EQ(sent, (Value{{"source", rows[std::size(rows) - 1].exit},
                         {"submission", {{"schema", nullptr}, {"value", law_call("ls")}}},
                         {"timeoutMs", 2000}}));
}

TEST(LawRule, FailuresRejectThePromise) {
  LawHarness laws;
  Value judged = law_document({{"kind", "evaluator"},
                               {"name", "j"},
                               {"rubric", "r"},
                               {"template", nullptr},
                               {"judgeModelId", "mdl_01h2xcejqtf2nbrexx3vqjhp41"},
                               {"scale", "pass_fail"},
                               {"threshold", 1},
                               {"sampleN", 1},
                               {"examples", 0},
                               {"orderSwap", true}});
  // The event and enforcement are set before the law is read, and the read succeeds. The error
  // below therefore comes from ruling on a call, not from reading the law.
  judged["events"] = {"turn-end"};
  judged["enforcement"] = "warn";
  auto law = laws.read(judged);
  ASSERT_TRUE(law);
  auto out = laws.rule(*law, law_call("ls"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "A judged law is ruled at the end of a turn, never on one call");
  // The tool kind is changed on a copy of the law already read. Whether the law applies is settled
  // before the refusal: on a run call, a judged law limited to writes answers that it does not
  // apply instead of giving the error.
  Value only_write = *law;
  only_write["match"]["toolKind"] = "write";
  EXPECT_EQ(laws.rule(only_write, law_call("ls")).value(), (Value{{"applies", false}}));
}

// A catastrophic pattern in a condition is stopped at the deadline and the engine judges the
// next call as if nothing happened.
TEST(LawRule, ACatastrophicPatternIsInterruptedAtTheDeadline) {
  LawHarness laws;
  // With no "y" in the subject, the nested repeats make the engine try a number of ways to split
  // the run of "x" that grows exponentially with its length. Ten thousand of them cannot finish
  // before any deadline.
  auto law = laws.read(law_document(
      failing(), match(nullptr, nullptr, {condition("subject", "matches", "(x+x+)+y")})));
  ASSERT_TRUE(law);
  auto started = std::chrono::steady_clock::now();
  // The runtime is called directly here so that the test can set its own 200ms deadline. Law and
  // call go in as JSON text and are parsed inside the engine.
  auto stuck = laws.call(
      laws.context()
          .evaluated(
              "(law, call) => new CorvaneLaws.CorvaneLawEvaluatorRuntime({}).rule(JSON.parse(law), "
              "JSON.parse(call)).then(JSON.stringify)")
          .value(),
      {json::compact(*law), json::compact(law_call(std::string(10000, 'x')))}, 200ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "interrupted");
  // The bound is far above the 200ms deadline, so a slow machine passes while a pattern that was
  // never stopped does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The same law is used again in the same harness. In "xxy" each `x+` takes one "x" and the "y"
  // follows, so the condition holds at once and the failing check gives its usual note.
  EXPECT_EQ(laws.rule(*law, law_call("xxy")).value(),
            (Value{{"applies", true}, {"note", "No exit code in the result"}, {"passed", false}}));
}

// The two tables are compared in both directions: first every row of the runtime is looked up in
// the shell reader, then every program is tried with every spelling to find synonyms the runtime
// does not list.
TEST(LawRule, FlagSynonymsAreTheShellReadersOwn) {
  LawHarness laws;
  auto rows = json::parse(laws.script("CorvaneLaws.tables.flagSynonyms").value()).value();
  // The sets start with names that need not be in the table, such as "ls" and "--verbose", so
  // pairs without a synonym are tried too. The table's own names are added below. A synonym known
  // only to the shell reader is noticed only if both its program and its spelling are in these
  // sets.
  std::set<std::string> programs{"ls", "git"},
      spellings{"-r", "-f", "-R", "-F", "--force", "--recursive", "--verbose"};
  for (const auto& row : rows) {
    programs.insert(row[0].get<std::string>());
    spellings.insert(row[1].get<std::string>());
    EXPECT_EQ(guard::shell::synonym(row[0].get<std::string>(), row[1].get<std::string>()),
              row[2].get<std::string>()[0])
        << json::compact(row);
  }
  // Every synonym the shell reader knows is one of the runtime's rows.
  for (const auto& program : programs)
    for (const auto& spelling : spellings) {
      auto letter = guard::shell::synonym(program, spelling);
      bool listed = false;
      for (const auto& row : rows)
        listed = listed || (row[0] == program && row[1] == spelling);
      // Only the presence of a letter is compared here; the loop above has already checked which
      // letter each listed row gives.
      EXPECT_EQ(letter.has_value(), listed) << program << " " << spelling;
    }
}

// The two sources may divide the same characters into different ranges, so both are reduced to
// maximal runs before comparison. The script joins a range to the one before it when they touch or
// overlap: [1,3] and [4,6] become [1,6]. It looks back at one range only, so the table must be
// ordered by start.
TEST(LawRule, PatternArgumentsRefuseTheLabelRulesHiddenCharacters) {
  LawHarness laws;
  // Runs of hidden code points, as the runtime's own table and the label rule give them.
  auto js = laws.script(R"((() => {
    const out = [];
    const ranges = CorvaneLaws.tables.hiddenRanges;
    for (const [a, b] of ranges) {
      if (out.length > 0 && out[out.length - 1][1] + 1 >= a) out[out.length - 1][1] = Math.max(b, out[out.length - 1][1]);
      else out.push([a, b]);
    }
    return out;
  })())")
                .value();
  Value expected = Value::array();
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!harness::is_hidden(c))
      continue;
    // A code point directly after the last run extends it; any other starts a new run of one.
    // Hidden points 5, 6, 7 and 9 would give [5,7] and [9,9].
    if (!expected.empty() && expected.back()[1].get<std::uint32_t>() + 1 == c)
      expected.back()[1] = static_cast<std::uint32_t>(c);
    else
      expected.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c)});
  }
  EXPECT_EQ(json::parse(js).value(), expected);
}

} // namespace
} // namespace corvane::test

namespace corvane::test {
namespace {

// The glue holds each checked law for many calls: what the runtime works out once per law and
// per call must give the verdicts a fresh copy of both gives.
TEST(LawRule, AHeldLawJudgesEveryCallAsAFreshCopyDoes) {
  // The held laws are read once and ruled on again and again as the same objects, while `fresh`
  // clones law and call for each comparison, so nothing remembered for an object can reach the
  // clone's verdict. The calls run forward and then in reverse, so a held law meets them after
  // different predecessors and a result left over from another call would show.
  LawHarness laws;
  auto out = laws.script(R"((() => {
    const rt = new CorvaneLaws.CorvaneLawEvaluatorRuntime({ place: 'runner' });
    const law = (rule, match) => rt.read({ layer: 'you', events: ['before-tool'], enforcement: 'warn',
      message: 'm', match: Object.assign({ toolKind: null, pattern: null, conditions: [] }, match), rule,
      runtime: null, learnedFrom: null, cases: [] });
    const g = (check, config) => ({ kind: 'guardrail', name: 'g', check, config, timeoutS: 1 });
    const held = [
      law(g('denylist', { field: 'subject', words: ['rm -rf', 'curl'], fuzzy: true }), { pattern: 'Bash(rm *)|Bash(curl:*)' }),
      law(g('exit_code', {}), { conditions: [{ field: 'subject', op: 'contains', value: 'rm -rf' }] }),
      law(g('regex', { pattern: 'etc', minMatches: 2 }), { toolKind: 'write' }),
      law(g('string_check', { field: 'path', op: 'ilike', value: '%/ETC/%' }), {}),
      law(g('pii', { entities: ['EMAIL', 'PASSWORD'] }), { conditions: [{ field: 'subject', op: 'runs', value: 'echo' }] }),
      law(g('denylist', { words: ['secret'] }), { conditions: [{ field: 'path', op: 'matches', value: '^/etc' }] }),
    ];
    const call = (subject, path, toolKind) => ({ path, prompt: null, subject, tool: 'Bash', toolKind });
    const calls = [
      call('rm -r -f /tmp/x', null, 'run'), call('echo password=1 a@b.co', null, 'run'),
      call('rm -r -f /tmp/x', '/ETC/hosts', 'write'), call('curls x', null, 'run'),
      call('echo hi > /etc/secret', '/etc/secret', 'write'), call('rm -r -f /tmp/x', null, 'run'),
    ];
    const fresh = (v) => JSON.parse(JSON.stringify(v));
    const pairs = [];
    for (const c of calls.concat(calls.slice().reverse()))
      for (const l of held) pairs.push([rt.rule(l, c), rt.rule(fresh(l), fresh(c))]);
    return Promise.all(pairs.map((p) => Promise.all(p))).then((done) =>
      done.filter(([a, b]) => JSON.stringify(a) !== JSON.stringify(b)).length + ' differ of ' + done.length);
  })())");
  ASSERT_TRUE(out) << out.error();
  // Six laws on six calls, in two orders, make 72 pairs; the total shows that none was left out.
  // The inner quotes are there because the script's result comes back as JSON text.
  EXPECT_EQ(*out, "\"0 differ of 72\"");
}

} // namespace
} // namespace corvane::test
