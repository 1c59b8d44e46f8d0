// The fold of the law runtime's verdicts into rulings A and B and the law notes, the binding
// flags, and the early ruling of a call that cannot be read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/laws/evaluator/fold.hpp"
#include "guard/laws/laws.hpp"
#include "guard/laws/rulings.hpp"

namespace {

namespace laws = corvane::guard::laws;
namespace evaluator = laws::evaluator;
namespace json = corvane::json;
using corvane::engine::ToolKind;
using corvane::moment::Moment;
using evaluator::Verdict;
using laws::Enforcement;
using laws::Ruling;
using laws::SpecLaw;

// Builds a law whose texts all follow from its id, so an expected ruling or note can be written
// from the id alone: "ask" has the message "Message of ask." and the rule name "Name of ask".
// Unless told otherwise it is tied to no tool kind and watches only before-tool.
SpecLaw law(std::string id, Enforcement enforcement, std::optional<ToolKind> kind = std::nullopt,
            std::vector<Moment> moments = {Moment::BeforeTool}) {
  SpecLaw out;
  out.resource_id = id;
  out.message = "Message of " + id + ".";
  out.moments = std::move(moments);
  out.spec = json::Value{{"rule", {{"name", "Name of " + id}}}};
  out.enforcement = enforcement;
  out.tool_kind = kind;
  return out;
}

// The fields are applies, passed and note, in that order.
const Verdict pass{true, true, ""};
const Verdict fail{true, false, "no"};
// `passed` is false here too, so `applies` alone keeps this verdict from counting as a failure.
const Verdict aside{false, false, "not mine"};

evaluator::Loaded loaded(std::vector<SpecLaw> laws, std::vector<bool> readable = {}) {
  // An empty list stands for "all readable". It is filled before `laws` is moved away below,
  // because the size of a moved-from vector cannot be relied on.
  if (readable.empty())
    readable.assign(laws.size(), true);
  return {std::make_shared<const std::vector<SpecLaw>>(std::move(laws)), std::move(readable)};
}

// Must give the same text as the message set in `law()`, since whole rulings are compared.
std::string denied(const std::string& id) {
  return "Message of " + id + ".";
}

TEST(Fold, RulingsATakeAsksOfChangingKindsOnlyWhenAskedAndBTakeEveryAsk) {
  struct Case {
    const char* name;
    std::vector<SpecLaw> laws;
    // Goes by position in `laws`; empty means that every law could be read.
    std::vector<bool> readable;
    // Also by position, but a list that is too short binds the laws past its end, so an empty one
    // binds them all.
    std::vector<bool> binding;
    // One row for each call and one column for each law: {{fail, pass}, {pass, pass}, {pass,
    // fail}} is three calls judged by two laws.
    evaluator::Table table;
    // The ask flag. It bears on `a` only; `b` counts ask laws either way.
    bool asks;
    Moment moment;
    Ruling a, b;
  };
  const Ruling none = Ruling::none();
  // The first three cases set the order of precedence. Block goes before ask, even if the ask law
  // failed on an earlier call. Among block laws the earlier call decides, so {{pass, fail}, {fail,
  // fail}} names the second law. Only a tie on one call, {{fail, fail}}, falls back to the order
  // of the laws. Laws that cannot be read or were left without a verdict deny with a fixed text in
  // place of their own message.
  const std::vector<Case> cases{
      {"a block law failing on the third call outranks an ask law failing on the first",
       {law("ask", Enforcement::Ask), law("block", Enforcement::Block)},
       {},
       {},
       {{fail, pass}, {pass, pass}, {pass, fail}},
       true,
       Moment::BeforeTool,
       Ruling::deny("block", denied("block")),
       Ruling::deny("block", denied("block"))},
      {"of two failing block laws, the first call where one failed names it",
       {law("first", Enforcement::Block), law("second", Enforcement::Block)},
       {},
       {},
       {{pass, fail}, {fail, fail}},
       false,
       Moment::BeforeTool,
       Ruling::deny("second", denied("second")),
       Ruling::deny("second", denied("second"))},
      {"two block laws failing on one call: the first in law order",
       {law("first", Enforcement::Block), law("second", Enforcement::Block)},
       {},
       {},
       {{fail, fail}},
       false,
       Moment::BeforeTool,
       Ruling::deny("first", denied("first")),
       Ruling::deny("first", denied("first"))},
      {"an ask law on run calls counts for A only with the ask flag",
       {law("run", Enforcement::Ask, ToolKind::Run)},
       {},
       {},
       {{fail}},
       false,
       Moment::BeforeTool,
       none,
       Ruling::ask("run", denied("run"))},
      {"with the ask flag B is A",
       {law("run", Enforcement::Ask, ToolKind::Run)},
       {},
       {},
       {{fail}},
       true,
       Moment::BeforeTool,
       Ruling::ask("run", denied("run")),
       Ruling::ask("run", denied("run"))},
      {"an ask law on fetch calls counts for A without the flag",
       {law("fetch", Enforcement::Ask, ToolKind::Fetch)},
       {},
       {},
       {{fail}},
       false,
       Moment::BeforeTool,
       Ruling::ask("fetch", denied("fetch")),
       Ruling::ask("fetch", denied("fetch"))},
      {"at a prompt every ask law counts for A",
       {law("write", Enforcement::Ask, ToolKind::Write, {Moment::Prompt})},
       {},
       {},
       {{fail}},
       false,
       Moment::Prompt,
       Ruling::ask("write", denied("write")),
       Ruling::ask("write", denied("write"))},
      {"a block law watching only before-tool counts at permission",
       {law("block", Enforcement::Block)},
       {},
       {},
       {{fail}},
       false,
       Moment::Permission,
       Ruling::deny("block", denied("block")),
       Ruling::deny("block", denied("block"))},
      {"a law watching only prompts does not count at before-tool",
       {law("prompt", Enforcement::Block, std::nullopt, {Moment::Prompt})},
       {},
       {},
       {{fail}},
       false,
       Moment::BeforeTool,
       none,
       none},
      {"an unreadable ask law denies in B, and in A only with the flag",
       {law("ask", Enforcement::Ask)},
       {false},
       {},
       {{{true, false, "unreadable"}}},
       false,
       Moment::BeforeTool,
       none,
       Ruling::deny("ask", std::string(laws::unreadable_law_denial))},
      {"an unreadable ask law with the flag denies in A too",
       {law("ask", Enforcement::Ask)},
       {false},
       {},
       {{{true, false, "unreadable"}}},
       true,
       Moment::BeforeTool,
       Ruling::deny("ask", std::string(laws::unreadable_law_denial)),
       Ruling::deny("ask", std::string(laws::unreadable_law_denial))},
      {"a short row leaves the third law unjudged, which denies",
       {law("one", Enforcement::Block), law("two", Enforcement::Block),
        law("three", Enforcement::Block)},
       {},
       {},
       {{pass, pass}},
       false,
       Moment::BeforeTool,
       Ruling::deny("three", std::string(laws::unjudged_law_denial)),
       Ruling::deny("three", std::string(laws::unjudged_law_denial))},
      {"a verdict that does not apply never fails, whatever its passed",
       {law("block", Enforcement::Block)},
       {},
       {},
       {{aside}},
       false,
       Moment::BeforeTool,
       none,
       none},
      {"a law that does not bind the site is left out; flags past the end bind",
       {law("elsewhere", Enforcement::Block), law("here", Enforcement::Block)},
       {},
       {false},
       {{fail, fail}},
       false,
       Moment::BeforeTool,
       Ruling::deny("here", denied("here")),
       Ruling::deny("here", denied("here"))},
      {"warn and log laws never rule",
       {law("warn", Enforcement::Warn), law("log", Enforcement::Log)},
       {},
       {},
       {{fail, fail}},
       true,
       Moment::BeforeTool,
       none,
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = loaded(c.laws, c.readable);
    // Both rulings come from one fold over the same table. With an ask law on run calls and
    // {{fail}}, the flag off gives none for A and an ask for B, and the flag on gives the ask for
    // both.
    auto out = held.rulings(c.table, c.binding, c.asks, c.moment);
    EXPECT_EQ(out.a, c.a);
    EXPECT_EQ(out.b, c.b);
  }
}

TEST(Fold, NotesTellEachWarnOrLogLawThatBrokeOrCouldNotBeRead) {
  struct Case {
    const char* name;
    std::vector<bool> readable;
    evaluator::Table table;
    // A law gives at most one note however many calls it broke on, so one optional text is enough
    // for a case.
    std::optional<std::string> message; // none: no note
  };
  const std::string own = "Message of warn.";
  const std::string unread(laws::unreadable_law_note);
  // Being unreadable outweighs the verdict: such a law is noted with the fixed text whether it
  // passed or failed. In {{pass}, {}} the second call has no verdict for the law, and that gap
  // alone turns the note into the unreadable one.
  const std::vector<Case> cases{
      {"broke on no call", {true}, {{pass}, {pass}}, std::nullopt},
      {"broke on the second call", {true}, {{pass}, {fail}}, own},
      {"unreadable and broke on none", {false}, {{pass}}, unread},
      {"unreadable and broke", {false}, {{fail}}, unread},
      {"a short row reads as unreadable", {true}, {{pass}, {}}, unread},
      {"does not apply", {true}, {{aside}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = loaded({law("warn", Enforcement::Warn)}, c.readable);
    auto notes = held.notes(c.table, {}, Moment::BeforeTool);
    if (!c.message) {
      EXPECT_TRUE(notes.empty());
      // Ends the case here, as `c.message` is empty and must not be dereferenced below.
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    // Compares the whole note. The name comes from the rule inside the law's spec and not from its
    // id.
    EXPECT_EQ(notes[0], (laws::LawNote{"warn", "Name of warn", *c.message, Enforcement::Warn}));
  }
  // All four laws fail one call at permission. The log law is noted, and so is the warn law on
  // write calls, because notes pay no heed to the kind. The block law rules and gives no note, and
  // the last law watches only prompts. The two that watch before-tool count at permission as well,
  // which leaves "log" and then "warn".
  auto held = loaded({law("log", Enforcement::Log), law("block", Enforcement::Block),
                      law("warn", Enforcement::Warn, ToolKind::Write),
                      law("away", Enforcement::Warn, std::nullopt, {Moment::Prompt})});
  auto notes = held.notes({{fail, fail, fail, fail}}, {}, Moment::Permission);
  ASSERT_EQ(notes.size(), 2u) << "one per warn or log law that watches, kind aside, in law order";
  EXPECT_EQ(notes[0].resource_id, "log");
  EXPECT_EQ(notes[0].enforcement, Enforcement::Log);
  EXPECT_EQ(notes[1].resource_id, "warn");
}

TEST(Fold, VerdictsReadAsObjectsOrArrays) {
  struct Case {
    const char* text;
    std::optional<Verdict> verdict;
  };
  // `applies` has to be present and a boolean, or there is no verdict. A missing `passed` reads as
  // false, so an incomplete answer counts as broken and not as passed; a missing note is empty and
  // extra keys are ignored. The array form takes one to three items in the same order, so both []
  // and a list of four are refused.
  const std::vector<Case> cases{
      {R"({"applies":true,"passed":true,"note":"n","extra":1})", Verdict{true, true, "n"}},
      {R"({"applies":true})", Verdict{true, false, ""}},
      {R"({"passed":true})", std::nullopt},
      {R"({"applies":"yes"})", std::nullopt},
      {R"([true,false,"x"])", Verdict{true, false, "x"}},
      {R"([false])", Verdict{false, false, ""}},
      {R"([])", std::nullopt},
      {R"([true,true,"x",1])", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Verdict::from_json(json::parse(c.text).value());
    // Has to hold before the values are compared: after it, a verdict that was read means an
    // expected one is there to dereference.
    ASSERT_EQ(read.has_value(), c.verdict.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.verdict);
    }
  }
}

TEST(Fold, UnjudgedByDeniesForTheFirstLawThatWouldJudgeAnUnreadCall) {
  // The two reasons differ only in their kind, and the kind decides which laws would have judged
  // the call.
  const laws::Unread run{"a word is built while it runs", ToolKind::Run};
  const laws::Unread write{"a word is built while it runs", ToolKind::Write};
  struct Case {
    const char* name;
    std::vector<SpecLaw> laws;
    std::vector<laws::Unread> unread;
    bool asks;
    Moment moment;
    Ruling expected;
  };
  // A law without a kind answers for any unread reason, and a law with one needs a reason of that
  // kind: a block law on read calls stays silent for `run`, while one on write calls is found
  // through the second of {run, write}. An ask law on write calls denies only with the flag, and a
  // warn law does not even then.
  const std::vector<Case> cases{
      {"no unread reasons",
       {law("block", Enforcement::Block)},
       {},
       false,
       Moment::BeforeTool,
       Ruling::none()},
      {"no laws", {}, {run}, false, Moment::BeforeTool, Ruling::none()},
      {"a block law on write calls, the reason carrying write too",
       {law("write", Enforcement::Block, ToolKind::Write)},
       {run, write},
       false,
       Moment::BeforeTool,
       laws::unjudged("write", write.message)},
      {"a block law of no kind",
       {law("any", Enforcement::Block)},
       {run},
       false,
       Moment::Permission,
       laws::unjudged("any", run.message)},
      {"a block law of another kind",
       {law("read", Enforcement::Block, ToolKind::Read)},
       {run},
       false,
       Moment::BeforeTool,
       Ruling::none()},
      {"an ask law on write calls without the flag",
       {law("ask", Enforcement::Ask, ToolKind::Write)},
       {write},
       false,
       Moment::BeforeTool,
       Ruling::none()},
      {"an ask law on write calls with the flag",
       {law("ask", Enforcement::Ask, ToolKind::Write)},
       {write},
       true,
       Moment::BeforeTool,
       laws::unjudged("ask", write.message)},
      {"a warn law never",
       {law("warn", Enforcement::Warn)},
       {run},
       true,
       Moment::BeforeTool,
       Ruling::none()},
      {"a law not watching the moment",
       {law("prompt", Enforcement::Block, std::nullopt, {Moment::Prompt})},
       {run},
       false,
       Moment::BeforeTool,
       Ruling::none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty second argument binds all the laws, so the outcome turns on enforcement, kind,
    // flag and moment alone.
    EXPECT_EQ(laws::unjudged_by(c.laws, {}, c.unread, c.asks, c.moment), c.expected);
  }
  const std::vector<SpecLaw> one{law("block", Enforcement::Block)};
  const std::vector<laws::Unread> reasons{run};
  // A block law without a kind would deny for this reason, as in the cases above. The single false
  // flag takes it out, even with the ask flag on.
  EXPECT_EQ(laws::unjudged_by(one, {false}, reasons, true, Moment::BeforeTool), Ruling::none())
      << "a law that does not bind";
}

} // namespace
