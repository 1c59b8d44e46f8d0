// `read` of law documents: closed objects, dropped members, bounds in UTF-16 code units and the
// rules across fields.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "law_harness.hpp"

namespace corvane::test {
namespace {

using json::Value;

// Feeds law documents to `read` in the real engine and checks which are accepted and what the
// accepted ones look like afterwards. The helpers build one rule of each kind, and `law_document`
// wraps a rule into a whole document that reads, or that `judged` adjusts until it does. The first
// test edits such a document one way per row and looks only at whether it still reads. The second
// compares members of the checked law, to show what is trimmed or dropped.
Value guard_rule() {
  return guardrail("denylist", {{"words", {"rm -rf"}}});
}

// The blanks around the name and rubric and the `extra` member are there on purpose: the document
// must read despite them, and the second test checks that they are gone afterwards.
Value evaluator_rule() {
  return {{"kind", "evaluator"},
          {"name", " Judge "},
          {"rubric", "  Was it kind?  "},
          {"template", nullptr},
          {"judgeModelId", "mdl_01h2xcejqtf2nbrexx3vqjhp41"},
          {"scale", "pass_fail"},
          {"threshold", 0.5},
          {"sampleN", 1},
          {"examples", 0},
          {"orderSwap", false},
          {"extra", "dropped"}};
}

// `other` is a setting a code rule does not know; it is dropped, not refused. `law_document` sees
// the kind `code` and fills in the runtime such a law needs.
Value code_rule() {
  return {{"kind", "code"},
          {"name", "code"},
          {"config", {{"source", "export default () => true"}, {"other", 1}}},
          {"timeoutS", 2}};
}

// A judged law that reads: turn-end only, log.
Value judged() {
  Value d = law_document(evaluator_rule());
  // Replaces the before-tool event that `law_document` writes, which rule 1 refuses for a judged
  // law. The braces make a list of one event.
  d["events"] = {"turn-end"};
  d["enforcement"] = "log";
  return d;
}

// A well-formed case used to fill up the list, so that a document padded with it is refused for
// the number of cases and not for their content.
Value a_case() {
  return {{"toolKind", nullptr},
          {"subject", "x"},
          {"path", nullptr},
          {"expect", "failed"},
          {"note", "n"}};
}

// Each row starts from the same guardrail document, so its outcome comes from its own edit. Many
// limits are tried from both sides, such as a message of 500 and of 501.
TEST(LawRead, AcceptsAndRefusesTheSchemaCases) {
  using Edit = std::function<void(Value&)>;
  // `edit` changes the document in place and may replace it whole, as the judged and code rows do.
  // `name` is shown when the row fails.
  struct Row {
    const char* name;
    Edit edit;
    bool reads;
  };
  // Tells the unit of length apart: this text is 250 characters, 1000 bytes in UTF-8 and 500 code
  // units in UTF-16. It reads at the limit of 500, and one more character makes 502 and is
  // refused, so neither bytes nor characters are what is counted.
  const std::string astral_250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i)
      s += "\xF0\x9F\x98\x80"; // two code units each
    return s;
  }();
  const Row rows[] = {
      {"the base document", [](Value&) {}, true},
      {"severity is dropped", [](Value& d) { d["severity"] = "high"; }, true},
      {"scope is dropped",
       [](Value& d) {
         // The inner braces make this an object with one member. A `scope` does not stop the
         // document from reading, while the unknown `priority` in the next row does.
         d["scope"] = {{"any", 1}};
       },
       true},
      {"an unknown member", [](Value& d) { d["priority"] = 1; }, false},
      {"handler absent", [](Value& d) { d.erase("handler"); }, true},
      {"cases missing", [](Value& d) { d.erase("cases"); }, false},
      {"learnedFrom missing", [](Value& d) { d.erase("learnedFrom"); }, false},
      {"runtime missing", [](Value& d) { d.erase("runtime"); }, false},
      {"not an object", [](Value& d) { d = Value::array(); }, false},
      {"layer unknown", [](Value& d) { d["layer"] = "team"; }, false},
      {"no events", [](Value& d) { d["events"] = Value::array(); }, false},
      {"five events",
       [](Value& d) {
         d["events"] = {"prompt", "before-tool", "permission", "before-tool", "prompt"};
       },
       false},
      {"an event twice",
       [](Value& d) {
         // Two strings in braces make a JSON list, not a member with a value, so this is the same
         // event listed twice.
         d["events"] = {"before-tool", "before-tool"};
       },
       false},
      {"an unknown event", [](Value& d) { d["events"] = {"after-tool"}; }, false},
      {"enforcement unknown", [](Value& d) { d["enforcement"] = "severe"; }, false},
      {"empty message", [](Value& d) { d["message"] = ""; }, false},
      {"message of 500", [](Value& d) { d["message"] = std::string(500, 'm'); }, true},
      {"message of 501", [](Value& d) { d["message"] = std::string(501, 'm'); }, false},
      {"250 astral characters are 500 code units", [&](Value& d) { d["message"] = astral_250; },
       true},
      {"251 astral characters are 502 code units",
       [&](Value& d) { d["message"] = astral_250 + "\xF0\x9F\x98\x80"; }, false},
      {"match with an extra member", [](Value& d) { d["match"]["severity"] = 1; }, false},
      {"match without conditions", [](Value& d) { d["match"].erase("conditions"); }, false},
      {"tool kind unknown", [](Value& d) { d["match"]["toolKind"] = "everything"; }, false},
      {"tool kind mcp", [](Value& d) { d["match"]["toolKind"] = "mcp"; }, true},
      {"pattern alternatives",
       [](Value& d) { d["match"]["pattern"] = "Bash(rm *) | Read|mcp__x__y"; }, true},
      {"pattern with a colon tail", [](Value& d) { d["match"]["pattern"] = "Bash(git push:*)"; },
       true},
      {"pattern empty", [](Value& d) { d["match"]["pattern"] = ""; }, false},
      {"pattern with a parenthesis inside", [](Value& d) { d["match"]["pattern"] = "Bash(a(b))"; },
       false},
      {"pattern with a hyphen", [](Value& d) { d["match"]["pattern"] = "my-tool"; }, false},
      {"pattern with a zero-width space",
       [](Value& d) { d["match"]["pattern"] = "Bash(rm\u200b *)"; }, false},
      {"pattern with a tab inside", [](Value& d) { d["match"]["pattern"] = "Bash(rm\t*)"; }, false},
      {"pattern of 501", [](Value& d) { d["match"]["pattern"] = std::string(501, 'a'); }, false},
      {"33 conditions",
       [](Value& d) {
         // Each condition is valid by itself and the base document has none, so the count of 33 is
         // what refuses it.
         for (int i = 0; i < 33; ++i)
           d["match"]["conditions"].push_back(
               {{"field", "tool"}, {"op", "contains"}, {"value", "x"}});
       },
       false},
      {"a condition with an unknown op",
       [](Value& d) {
         d["match"]["conditions"].push_back({{"field", "tool"}, {"op", "starts"}, {"value", "x"}});
       },
       false},
      {"a condition with an extra member",
       [](Value& d) {
         // A condition is a closed object: an added member refuses the document, whereas a rule
         // just drops members it does not know.
         d["match"]["conditions"].push_back(
             {{"field", "tool"}, {"op", "runs"}, {"value", "x"}, {"flags", "i"}});
       },
       false},
      {"a condition with an empty value",
       [](Value& d) {
         d["match"]["conditions"].push_back({{"field", "path"}, {"op", "equals"}, {"value", ""}});
       },
       false},
      {"a rule drops members it does not know", [](Value& d) { d["rule"]["extra"] = true; }, true},
      {"a rule of an unknown kind", [](Value& d) { d["rule"]["kind"] = "script"; }, false},
      {"a name of blanks", [](Value& d) { d["rule"]["name"] = "   "; }, false},
      {"a name of 120 inside blanks",
       [](Value& d) { d["rule"]["name"] = "  " + std::string(120, 'n') + " "; }, true},
      {"an unknown check", [](Value& d) { d["rule"]["check"] = "spellcheck"; }, false},
      {"41 settings",
       [](Value& d) {
         for (int i = 0; i < 41; ++i)
           d["rule"]["config"]["k" + std::to_string(i)] = i;
       },
       false},
      {"a setting key starting with a digit", [](Value& d) { d["rule"]["config"]["1x"] = 1; },
       false},
      {"a setting key of 65", [](Value& d) { d["rule"]["config"][std::string(65, 'k')] = 1; },
       false},
      {"a setting of null", [](Value& d) { d["rule"]["config"]["x"] = nullptr; }, false},
      {"a setting that is an object",
       [](Value& d) {
         // A setting may not be an object, and null is refused in the row above.
         d["rule"]["config"]["x"] = {{"a", 1}};
       },
       false},
      {"a list with a number",
       [](Value& d) {
         // Lists in settings hold text only, so one number among the words refuses the whole
         // document.
         d["rule"]["config"]["words"] = {"a", 1};
       },
       false},
      {"a list of 201",
       [](Value& d) { d["rule"]["config"]["words"] = Value(std::vector<std::string>(201, "w")); },
       false},
      {"a text setting of 10,001",
       [](Value& d) { d["rule"]["config"]["x"] = std::string(10001, 'x'); }, false},
      {"timeoutS 0", [](Value& d) { d["rule"]["timeoutS"] = 0; }, false},
      {"timeoutS 900", [](Value& d) { d["rule"]["timeoutS"] = 900; }, true},
      {"timeoutS 1.5", [](Value& d) { d["rule"]["timeoutS"] = 1.5; }, false},
      {"a judged law on turn-end", [](Value& d) { d = judged(); }, true},
      {"rule 1: a judged law on before-tool",
       [](Value& d) {
         d = judged();
         // Having turn-end in the list is not enough: the added before-tool event alone makes a
         // judged law unreadable.
         d["events"] = {"turn-end", "before-tool"};
       },
       false},
      {"a judged law with a handler",
       [](Value& d) {
         d = judged();
         // A handler is accepted on a judged law, while the rule 3 row below refuses one on a
         // guardrail law.
         d["handler"] = "agent";
       },
       true},
      {"a judged law with a bad model id",
       [](Value& d) {
         d = judged();
         // Differs from the id that reads in one character, the first after the prefix, which is 8
         // instead of 0. The id's form is checked, not just its prefix and length.
         d["rule"]["judgeModelId"] = "mdl_81h2xcejqtf2nbrexx3vqjhp41";
       },
       false},
      {"a judged law with threshold 1.5",
       [](Value& d) {
         d = judged();
         d["rule"]["threshold"] = 1.5;
       },
       false},
      {"a judged law with sampleN 8",
       [](Value& d) {
         d = judged();
         d["rule"]["sampleN"] = 8;
       },
       false},
      {"rule 2: a code law with a runtime", [](Value& d) { d = law_document(code_rule()); }, true},
      {"rule 2: a code law without a runtime",
       [](Value& d) {
         d = law_document(code_rule());
         // Takes away the runtime that `law_document` filled in. Rule 2 works both ways: a code
         // law must name a runtime, and the guardrail law in the next row must not.
         d["runtime"] = nullptr;
       },
       false},
      {"rule 2: a guardrail law with a runtime", [](Value& d) { d["runtime"] = "wasm"; }, false},
      {"a code law with an empty source",
       [](Value& d) {
         d = law_document(code_rule());
         d["rule"]["config"]["source"] = "";
       },
       false},
      {"rule 3: a handler on a guardrail law", [](Value& d) { d["handler"] = "prompt"; }, false},
      {"rule 4: an asking law on a prompt",
       [](Value& d) {
         d["enforcement"] = "ask";
         // The same enforcement reads in the next row with tool events, so the prompt event is
         // what refuses it here.
         d["events"] = {"prompt"};
       },
       false},
      {"rule 4: an asking law on tool calls",
       [](Value& d) {
         d["enforcement"] = "ask";
         d["events"] = {"before-tool", "permission"};
       },
       true},
      {"rule 5: a blocking law without a failing case",
       [](Value& d) { d["cases"][0]["expect"] = "passed"; }, false},
      {"rule 5: an asking law without cases",
       [](Value& d) {
         d["enforcement"] = "ask";
         // The failing case required of a blocking law is required of an asking law too. The
         // warning law below reads with the same empty list.
         d["cases"] = Value::array();
       },
       false},
      {"a warning law without cases",
       [](Value& d) {
         d["enforcement"] = "warn";
         d["cases"] = Value::array();
       },
       true},
      {"33 cases",
       [](Value& d) {
         // The base document already has one case, so 32 more make 33.
         for (int i = 0; i < 32; ++i)
           d["cases"].push_back(a_case());
       },
       false},
      {"a case with an extra member", [](Value& d) { d["cases"][0]["id"] = 1; }, false},
      {"a case with an empty path", [](Value& d) { d["cases"][0]["path"] = ""; }, false},
      {"a case with an unknown outcome", [](Value& d) { d["cases"][0]["expect"] = "maybe"; },
       false},
      {"learned from a session",
       [](Value& d) {
         // The reference for the next rows: an `agt_` session id and a time ending in Z, here with
         // milliseconds.
         d["learnedFrom"] = {{"sessionId", "agt_01h2xcejqtf2nbrexx3vqjhp41"},
                             {"at", "2026-12-27T03:04:05.123Z"},
                             {"said", "never again"}};
       },
       true},
      {"learned from a session of another prefix",
       [](Value& d) {
         d["learnedFrom"] = {{"sessionId", "ses_01h2xcejqtf2nbrexx3vqjhp41"},
                             {"at", "2026-12-27T03:04:05Z"},
                             {"said", "never again"}};
       },
       false},
      {"learned at a time without Z",
       [](Value& d) {
         // An offset is refused even though it is a valid way to write a time; the time must be
         // given in UTC with a Z.
         d["learnedFrom"] = {{"sessionId", "agt_01h2xcejqtf2nbrexx3vqjhp41"},
                             {"at", "2026-12-27T03:04:05+01:00"},
                             {"said", "never again"}};
       },
       false},
      {"learned with an extra member",
       [](Value& d) {
         // The three members are valid here, so `by` is the one that refuses the document.
         d["learnedFrom"] = {{"sessionId", "agt_01h2xcejqtf2nbrexx3vqjhp41"},
                             {"at", "2026-12-27T03:04:05Z"},
                             {"said", "x"},
                             {"by", "me"}};
       },
       false},
  };
  // One engine serves all rows, so the law script is evaluated once and not for each document.
  LawHarness laws;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row because the edit changes it; a shared document would carry one row's
    // change into the next.
    Value d = law_document(guard_rule());
    row.edit(d);
    // `read` gives none when the script throws, whatever the reason, so a row shows that a
    // document is refused but not by which rule. The document is printed on a mismatch.
    EXPECT_EQ(laws.read(d).has_value(), row.reads) << json::compact(d);
  }
}

// Checks the form that `rule` is later given, which is the checked law and not the document as
// written.
TEST(LawRead, TheCheckedLawIsTrimmedAndHasItsHandler) {
  LawHarness laws;
  Value d = judged();
  d["severity"] = "low";
  auto law = laws.read(d);
  // The lines below read through the optional, so the test has to end here if the document was
  // refused.
  ASSERT_TRUE(law);
  EXPECT_EQ((*law)["rule"]["name"], "Judge");
  EXPECT_EQ((*law)["rule"]["rubric"], "Was it kind?");
  // Members a rule does not know are dropped without an error, and so is `severity` at the top of
  // the document.
  EXPECT_FALSE((*law)["rule"].contains("extra"));
  EXPECT_TRUE((*law)["handler"].is_null());
  EXPECT_FALSE(law->contains("severity"));
  auto code = laws.read(law_document(code_rule()));
  ASSERT_TRUE(code);
  // Compares the whole config, so a kept `other` would fail the test. The parentheses guard the
  // comma inside the braces from the macro.
  EXPECT_EQ((*code)["rule"]["config"], (Value{{"source", "export default () => true"}}));
}

} // namespace
} // namespace corvane::test
