// The mirror's act records and live-text items: what is mirrored, the cuts by UTF-16 units and
// bytes, the inventory, the shrinking, and NULs, which leave before the redactor looks.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/mirror/record.hpp"
#include "redact/names.hpp"
#include "redact/spelling.hpp"
#include "text/text.hpp"

namespace corvane::cloud::mirror::record {
namespace {

using event::Engine;
using event::Event;
using event::Kind;
using event::Source;
using json::Value;

// The one secret the scrubber below is given by value, so a test can search a finished record for
// it.
const std::string planted = "Zq8vR2mX9kLw4TnB";

// Built at the first call and then shared by the tests in this file, which is sound because they
// use it through a const reference.
const redact::Redactor& scrubber() {
  static const redact::Redactor made =
      redact::Redactor::of_secrets(std::vector<std::string>{planted}, {},
                                   redact::spelling::scrub_rules(), redact::names::names());
  return made;
}

Event of(Kind kind) {
  return Event::make(kind, Engine::ClaudeCode, Source::Hook);
}

Event tool_event(std::string name, Value input, std::optional<std::string> output = std::nullopt) {
  return of(Kind::Tool)
      .with_tool(
          event::ToolAct::make(Engine::ClaudeCode, name, std::move(input), std::move(output)));
}

// n counts pieces, not bytes or units: units_of(3, "é") is 6 bytes but 3 UTF-16 units.
std::string units_of(std::size_t n, std::string_view piece = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// A prompt, reply or note is recorded even without text. The other recorded kinds need their own
// part: a tool act, a status, a usage, or a law or hook with an id, and a law needs its tool as
// well.
TEST(MirrorRecord, OnlyTheKindsThatCarryWhatTheyNeedAreMirrored) {
  Event law = of(Kind::Law);
  law.law = event::LawAct{"law_1", event::LawDecision::Block};
  Event law_with_tool = tool_event("Bash", Value::object());
  law_with_tool.kind = Kind::Law;
  law_with_tool.law = event::LawAct{"law_1", event::LawDecision::Block};
  Event unnamed_law = law_with_tool;
  // Without an id the cloud could not tell which law decided, so the record is left out whole.
  unnamed_law.law->id = "";
  Event status = of(Kind::Status);
  status.status = event::Status::Done;
  Event usage = of(Kind::Usage);
  usage.usage = event::Usage{1, 2, 3};
  Event hook = of(Kind::Hook);
  hook.hook = event::HookAct{"hk_1",
                             "gate",
                             moment::Moment::BeforeTool,
                             "command",
                             event::HookVerdict::Allow,
                             event::HookOutcome::Answered,
                             3,
                             std::nullopt};
  Event unnamed_hook = hook;
  unnamed_hook.hook->id = "";
  struct Row {
    const char* what;
    Event event;
    bool recorded;
  };
  const std::vector<Row> rows = {
      {"prompt", of(Kind::Prompt), true},
      {"reply", of(Kind::Reply), true},
      {"note", of(Kind::Note), true},
      {"tool without act", of(Kind::Tool), false},
      {"tool", tool_event("Bash", Value::object()), true},
      {"law without tool", law, false},
      {"law", law_with_tool, true},
      {"law with empty id", unnamed_law, false},
      {"status without status", of(Kind::Status), false},
      {"status", status, true},
      {"usage without usage", of(Kind::Usage), false},
      {"usage", usage, true},
      {"hook", hook, true},
      {"hook with empty id", unnamed_hook, false},
      {"tool-result", of(Kind::ToolResult), false},
      {"checkpoint", of(Kind::Checkpoint), false},
      {"ask", of(Kind::Ask), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(act_of(row.event, scrubber()).has_value(), row.recorded) << row.what;
}

TEST(MirrorRecord, TextsAreCutByUtf16UnitsAndHookTextsShorter) {
  // A reply without text still has the member, as an empty string; the hook below leaves its empty
  // text out.
  EXPECT_EQ((*act_of(of(Kind::Reply), scrubber()))["text"], "");
  auto exact = of(Kind::Prompt).with_text(units_of(65'536));
  EXPECT_EQ((*act_of(exact, scrubber()))["text"], units_of(65'536));
  auto over = of(Kind::Prompt).with_text(units_of(65'537));
  // The ellipsis counts towards the limit: 65,535 letters and one unit for "…" make 65,536.
  EXPECT_EQ((*act_of(over, scrubber()))["text"], units_of(65'535) + "…");
  // A character above U+FFFF that would straddle the cut is left out whole.
  EXPECT_EQ(clipped("abc\U0001F600", 4), "abc…");
  // The emoji takes two units, so this text is exactly 4 and stays whole. The next one is 5 units
  // and keeps 3 before the ellipsis: "a" and the emoji.
  EXPECT_EQ(clipped("ab\U0001F600", 4), "ab\U0001F600");
  EXPECT_EQ(clipped("a\U0001F600bc", 4), "a\U0001F600…");

  Event hook = of(Kind::Hook);
  hook.hook = event::HookAct{"hk_1",
                             "gate",
                             moment::Moment::BeforeTool,
                             "command",
                             event::HookVerdict::Allow,
                             event::HookOutcome::Answered,
                             3,
                             std::string("")};
  // The subject is present but empty, and it is left out just like a missing one.
  auto silent = *act_of(hook, scrubber());
  EXPECT_FALSE(silent.contains("text"));
  EXPECT_FALSE(silent["hook"].contains("subject"));
  // A hook's text has a limit of 500 units, ellipsis included.
  auto long_hook = *act_of(Event(hook).with_text(units_of(600)), scrubber());
  EXPECT_EQ(long_hook["text"], units_of(499) + "…");

  // Both fields are one past their limits, 128 units for the id and 200 for the name.
  Event agent = of(Kind::Reply).with_agent(event::Agent{units_of(129), units_of(201), "x"});
  auto clipped_agent = *act_of(agent, scrubber());
  EXPECT_EQ(text::utf16_length(clipped_agent["agent"]["id"].get<std::string>()), 128U);
  EXPECT_EQ(text::utf16_length(clipped_agent["agent"]["name"].get<std::string>()), 200U);
}

TEST(MirrorRecord, ToolNamesInputsAndOutputsAreFitted) {
  EXPECT_TRUE(act_of(tool_event(units_of(200), Value::object()), scrubber()));
  // A tool name is not cut like other texts. One that is too long, empty or holds a space, the
  // no-break space included, refuses the whole act.
  EXPECT_FALSE(act_of(tool_event(units_of(201), Value::object()), scrubber()));
  EXPECT_FALSE(act_of(tool_event("", Value::object()), scrubber()));
  EXPECT_FALSE(act_of(tool_event("run cmd", Value::object()), scrubber()));
  EXPECT_FALSE(act_of(tool_event("run\u00a0cmd", Value::object()), scrubber()));

  Value wide = Value::object();
  for (int i = 0; i < 70; ++i)
    wide[fmt::format("k{:02}", i)] = i;
  // This key has 129 letters and is dropped without using up a place: k00 to k63 fill all 64.
  wide[std::string("a") + units_of(128)] = "long key";
  auto fitted = (*act_of(tool_event("Bash", wide), scrubber()))["tool"]["input"];
  EXPECT_EQ(fitted.size(), 64U);
  EXPECT_TRUE(fitted.contains("k63"));
  EXPECT_FALSE(fitted.contains("k64"));

  // Seven wrappings put "leaf" deeper than an input may nest. The loop below goes down five of
  // them from "top", and the sixth "d" holds the remaining object as its compact JSON text.
  Value deep = "leaf";
  for (int i = 0; i < 7; ++i)
    deep = Value{{"d", deep}};
  auto bounded_input = (*act_of(tool_event("Bash", Value{{"top", deep}}), scrubber()))["tool"];
  Value level = bounded_input["input"]["top"];
  for (int i = 0; i < 5; ++i)
    level = level["d"];
  ASSERT_TRUE(level["d"].is_string());
  EXPECT_EQ(level["d"], json::compact(Value{{"d", "leaf"}}));

  EXPECT_FALSE((*act_of(tool_event("Bash", "a string"), scrubber()))["tool"].contains("input"));

  auto out2048 = (*act_of(tool_event("Bash", nullptr, units_of(2048)), scrubber()))["tool"];
  EXPECT_EQ(out2048["output"], units_of(2048));
  EXPECT_FALSE(out2048.contains("outputBytes"));
  auto out2049 = (*act_of(tool_event("Bash", nullptr, units_of(2049)), scrubber()))["tool"];
  // The limit is 2,048 bytes and "…" takes three of them in UTF-8, so 2,045 letters remain. The
  // full size is added just when something was cut.
  EXPECT_EQ(out2049["output"], units_of(2045) + "…");
  EXPECT_EQ(out2049["outputBytes"], 2049);
  // Byte 2045 inside a two-byte character: the cut moves back to its start.
  auto split =
      (*act_of(tool_event("Bash", nullptr, units_of(2044) + units_of(3, "é")), scrubber()))["tool"];
  EXPECT_EQ(split["output"], units_of(2044) + "…");
}

TEST(MirrorRecord, TheInventoryIsRebuiltWithItsFourLists) {
  Event loaded = of(Kind::Note);
  loaded.loaded = *json::parse(R"({
    "plugins": [{"name": "p", "version": 3, "source": "s"}, {"version": "1"}],
    "skills": ["a", 3, "b"],
    "mcpServers": [{"name": "m", "status": "ok", "tools": [
      {"name": "t1", "risk": "medium"}, {"name": "t2"}, {"name": "t3", "risk": "high"}]}],
    "agents": "not a list"})");
  auto inventory = (*act_of(loaded, scrubber()))["loaded"];
  // The numeric version is dropped but its plugin stays, while the entry without a name is dropped
  // whole.
  EXPECT_EQ(inventory["plugins"], Value::array({Value{{"name", "p"}, {"source", "s"}}}));
  EXPECT_EQ(inventory["skills"], Value::array({"a", "b"}));
  // A list of the wrong type becomes an empty one, so readers find all four lists.
  EXPECT_EQ(inventory["agents"], Value::array());
  // The tool of medium risk is left out, and one that states no risk is kept with null.
  EXPECT_EQ(inventory["mcpServers"][0]["tools"],
            Value::array({Value{{"name", "t2"}, {"risk", nullptr}},
                          Value{{"name", "t3"}, {"risk", "high"}}}));
}

TEST(MirrorRecord, ALargeRecordShrinksAndOneWithoutTextStaysOver) {
  Value big = Value::object();
  // JSON writes a quote as two characters, so 64 values of 3,999 quotes come to over 511,000
  // bytes. Each value is within its own limit, so just the size of the whole record makes the
  // input go.
  for (int i = 0; i < 64; ++i)
    big[fmt::format("k{:02}", i)] = units_of(3999, "\"");
  auto shrunk = *act_of(tool_event("Bash", big), scrubber());
  EXPECT_FALSE(shrunk["tool"].contains("input"));
  EXPECT_LE(measure(shrunk), act_limit);

  // The backslashes double in the same way, to 131,072 bytes. There is no tool input to give up
  // here, so the text is shortened until the record fits beside the inventory.
  Event noted = of(Kind::Note).with_text(units_of(65'536, "\\"));
  noted.loaded = Value{{"plugins", Value::array()}};
  for (int i = 0; i < 500; ++i)
    noted.loaded->operator[]("plugins").push_back(Value{{"name", units_of(20, "\"")}});
  auto halved = *act_of(noted, scrubber());
  EXPECT_LE(measure(halved), act_limit);
  EXPECT_LT(halved["text"].get<std::string>().size(), 65'536U);

  // With neither text nor tool input there is nothing to shrink. act_of still returns the record
  // over the limit, so a caller cannot take the limit as kept.
  Event textless = of(Kind::Status);
  textless.status = event::Status::Done;
  textless.loaded = Value{{"skills", Value::array()}};
  for (int i = 0; i < 500; ++i)
    textless.loaded->operator[]("skills").push_back(units_of(200, "\""));
  auto over = *act_of(textless, scrubber());
  EXPECT_GT(measure(over), act_limit);
}

TEST(MirrorRecord, NulsLeaveBeforeTheRedactorLooks) {
  // A secret with NULs between its letters, as UTF-16 output spells it, and a value under a
  // credential name spelled with a NUL.
  std::string utf16;
  // A redactor that saw this spelling would find no match, and removing the NULs afterwards would
  // then put the plain secret together.
  for (char c : planted) {
    utf16 += c;
    utf16 += '\0';
  }
  auto output = *act_of(tool_event("Bash", Value{{std::string("pass\0word", 9), "hunter2hunter2"}},
                                   "before " + utf16 + " after"),
                        scrubber());
  // Searching the whole written record catches a leak in any field, not just in the output.
  const std::string written = json::compact(output);
  EXPECT_EQ(written.find(planted), std::string::npos);
  EXPECT_EQ(written.find("hunter2"), std::string::npos);
  // The value is no listed secret. It is scrubbed for its key, which reads "password" once the NUL
  // is gone.
  EXPECT_EQ(output["tool"]["input"]["password"], redact::replacement_text);
  EXPECT_NE(written.find(redact::replacement_text), std::string::npos);

  // A key of a, NUL and b replaces the member "ab".
  Value keys = Value{{"ab", 1}, {std::string("a\0b", 3), 2}};
  without_nul(keys);
  EXPECT_EQ(keys, (Value{{"ab", 2}}));
  // The output's byte count is the event's own output.
  auto counted =
      *act_of(tool_event("Bash", nullptr, units_of(3000, std::string_view("a\0", 2))), scrubber());
  // 3,000 pieces of two bytes make 6,000. The count is taken before the NULs leave, though the
  // output itself is cut from what remains.
  EXPECT_EQ(counted["tool"]["outputBytes"], 6000);
}

// Unlike the texts of acts, live text is split and not cut, so no character is lost and no
// ellipsis is added.
TEST(MirrorRecord, DeltasArePiecesOfAtMost4000Units) {
  auto items = deltas_of(event::Delta::make(event::DeltaKind::ReplyDelta, Engine::ClaudeCode,
                                            std::nullopt, units_of(8001)),
                         scrubber());
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0]["text"].get<std::string>().size(), 4000U);
  EXPECT_EQ(items[1]["text"].get<std::string>().size(), 4000U);
  EXPECT_EQ(items[2]["text"], "a");
  EXPECT_TRUE(deltas_of(event::Delta::make(event::DeltaKind::ReplyDelta, Engine::ClaudeCode,
                                           std::nullopt, ""),
                        scrubber())
                  .empty());
  // A piece never splits a character above U+FFFF.
  auto wide = deltas_of(event::Delta::make(event::DeltaKind::ThinkingDelta, Engine::Codex,
                                           std::nullopt, units_of(3999) + "\U0001F600"),
                        scrubber());
  // 3,999 letters and a two-unit character make 4,001 units. A cut at 4,000 would halve the
  // character, so the first piece ends one unit early.
  ASSERT_EQ(wide.size(), 2U);
  EXPECT_EQ(wide[1]["text"], "\U0001F600");
}

} // namespace
} // namespace corvane::cloud::mirror::record
