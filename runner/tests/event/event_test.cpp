/*
 * Checks the event record and its JSON form, together with the helpers that draw texts out of an
 * engine's JSON. Events are built with `make` or `status_event`, filled in by the `with_` calls or
 * by setting fields, and written by `to_json`, which leaves out what was not set. Key order is
 * part of what is checked, so written events are compared as compact text or as key lists. The
 * checkpoint test covers how long lists are cut to a budget without losing count of what was
 * dropped.
 */
#include "event/event.hpp"

#include <gtest/gtest.h>

namespace corvane::event {
namespace {

// Lists the keys in the order the object holds them, which is how a misplaced member shows up.
std::vector<std::string> keys(const json::Ordered& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items())
    out.push_back(key);
  return out;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"
bool is_timestamp(const std::string& at) {
  // The length is 10 for the date, 1 for `T`, 8 for the time, 1 for the dot, 3 for the
  // milliseconds and 1 for `Z`, 24 in all. Only the shape is tested, not the digits.
  return at.size() == 24 && at[10] == 'T' && at[19] == '.' && at.back() == 'Z';
}

TEST(Event, MembersInDeclaredOrderAndAbsentOnesLeftOut) {
  auto prompt = Event::make(Kind::Prompt, Engine::ClaudeCode, Source::Hook).with_text("hi");
  auto written = prompt.to_json();
  EXPECT_EQ(keys(written), (std::vector<std::string>{"kind", "at", "engine", "source", "text"}));
  EXPECT_TRUE(is_timestamp(prompt.at)) << prompt.at;
  EXPECT_EQ(json::compact(written), R"({"kind":"prompt","at":")" + prompt.at +
                                        R"(","engine":"claude-code","source":"hook","text":"hi"})");

  // An empty text is still a text and gets written; only a text that was not set leaves the key
  // out.
  auto empty = Event::make(Kind::Reply, Engine::Codex, Source::Stream).with_text("");
  EXPECT_EQ(empty.to_json().at("text"), "");
  EXPECT_FALSE(Event::make(Kind::Reply, Engine::Codex, Source::Stream).to_json().contains("text"));

  Event full = Event::status_event(Engine::Corvane, Source::Cloud, Status::Failed)
                   .with_text("t")
                   .with_tool(ToolAct::make(Engine::Codex, "apply_patch",
                                            json::Value::parse(R"({"b":1,"a":2})"), std::nullopt))
                   .with_agent(Agent{"a1", "explore", "Look around"})
                   .with_checkpoint(CheckpointAct{3, {}, {}, {}, {}, {}});
  full.law = LawAct{"law_1", LawDecision::Ask};
  full.usage = Usage{1, 2, 3};
  // JSON null is a value here, so `loaded` must appear as null and not be dropped like an unset
  // member.
  full.loaded = json::Value(nullptr);
  full.hook = HookAct{
      "h", "n",         Moment::TurnEnd, "command", HookVerdict::KeepGoing, HookOutcome::TimedOut,
      12,  std::nullopt};
  auto all = full.to_json();
  EXPECT_EQ(keys(all),
            (std::vector<std::string>{"kind", "at", "engine", "source", "text", "tool", "law",
                                      "usage", "status", "agent", "loaded", "checkpoint", "hook"}));
  // The input's keys come out sorted, `a` before `b`, although the event's own keys keep their
  // declared order. The kind `write` was worked out from the tool's name, and the missing output
  // adds no key.
  EXPECT_EQ(json::compact(all["tool"]),
            R"({"name":"apply_patch","kind":"write","input":{"a":2,"b":1}})");
  EXPECT_EQ(json::compact(all["usage"]), R"({"input":1,"output":2,"cacheRead":3})");
  EXPECT_EQ(json::compact(all["status"]), R"("failed")");
  EXPECT_TRUE(all["loaded"].is_null());
  EXPECT_EQ(json::compact(all["checkpoint"]), R"({"turn":3})");
  EXPECT_EQ(json::compact(all["hook"]), R"({"id":"h","name":"n","moment":"turn-end",)"
                                        R"("handler":"command","decision":"keep_going",)"
                                        R"("outcome":"timed_out","ms":12})");

  auto delta = Delta::make(DeltaKind::ThinkingDelta, Engine::Codex, std::nullopt, "x");
  EXPECT_EQ(keys(delta.to_json()), (std::vector<std::string>{"kind", "at", "engine", "text"}));
  EXPECT_EQ(delta.to_json()["kind"], "thinking-delta");
}

TEST(Event, CheckpointKeepingCutsListsIntoOmitted) {
  CheckpointAct act{7,
                    {{"a", Change::Added}, {"b", Change::Modified}, {"c", Change::Removed}},
                    {"s1", "s2"},
                    std::nullopt,
                    std::nullopt,
                    Rewound{Restore::Both, Restored{4, 1, {"k1", "k2"}}, "p"}};
  struct Row {
    std::size_t budget;
    std::optional<std::uint64_t> old_omitted;
    std::size_t changes, skipped, kept;
    std::optional<std::uint64_t> omitted;
  };
  // The budget is spent on changes first, then skipped, then kept. The lists hold 3, 2 and 2
  // entries, so a budget of 4 keeps 3, 1 and 0 and omits 3. What was omitted earlier is added:
  // budget 0 with 2 already omitted gives 7 + 2 = 9. A total of zero is written as no count at
  // all.
  const Row rows[] = {
      {0, std::nullopt, 0, 0, 0, 7},  {0, 2, 0, 0, 0, 9},
      {4, std::nullopt, 3, 1, 0, 3},  {6, std::nullopt, 3, 2, 1, 1},
      {7, std::nullopt, 3, 2, 2, {}}, {100, 0, 3, 2, 2, {}},
      {100, 5, 3, 2, 2, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.budget);
    act.omitted = row.old_omitted;
    // The cut is made on a copy. `act` keeps its full lists, which the next row relies on.
    auto kept = act.keeping(row.budget);
    EXPECT_EQ(kept.changes.size(), row.changes);
    EXPECT_EQ(kept.skipped.size(), row.skipped);
    EXPECT_EQ(kept.rewound->files->kept.size(), row.kept);
    EXPECT_EQ(kept.omitted, row.omitted);
    EXPECT_EQ(kept.turn, 7u);
    EXPECT_EQ(kept.rewound->prompt, "p");
    EXPECT_EQ(kept.rewound->files->written, 4u);
  }

  CheckpointAct lists{
      1, {{"a", Change::Added}, {"b", Change::Added}, {"c", Change::Added}}, {"x", "y"}, {}, {},
      {}};
  EXPECT_EQ(json::compact(lists.keeping(0).to_json()), R"({"turn":1,"omitted":5})");
  // `act` still carries the 5 omitted in the last row, so a budget of 1 drops 6 entries and
  // reports 11. The emptied `skipped` leaves no key, whereas `kept` is written even when empty.
  EXPECT_EQ(
      json::compact(act.keeping(1).to_json()),
      R"({"turn":7,"changes":[{"path":"a","change":"added"}],"omitted":11,)"
      R"("rewound":{"restore":"both","files":{"written":4,"removed":1,"kept":[]},"prompt":"p"}})");
}

TEST(Event, ReadsBackChangedAndRestore) {
  auto changed =
      json::read<Changed>(json::Value::parse(R"({"change":"removed","path":"p","x":1})"));
  // Members may come in any order and unknown ones such as `x` are skipped, but both the path and
  // a known change word are needed.
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Changed{"p", Change::Removed}));
  EXPECT_FALSE(json::read<Changed>(json::Value::parse(R"({"path":"p"})")));
  EXPECT_FALSE(json::read<Changed>(json::Value::parse(R"({"path":"p","change":"deleted"})")));
  for (const auto& [word, restore] : restore_words) {
    SCOPED_TRACE(std::string(word));
    EXPECT_EQ(json::read<Restore>(json::Value(std::string(word))), restore);
  }
  auto wrong = json::read<Restore>(json::Value("summarize"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("unknown variant `summarize`"), std::string::npos);
}

TEST(Event, TextsOutOfEngineJson) {
  // List parts are joined by line breaks; the image has no text and adds nothing, while an empty
  // text still takes its line, giving `\nb`. For output streams an empty one is left out, break
  // included. Once `stderr` is there, `content` is not looked at, even if the stream is null.
  // Objects with none of these members fall back to compact JSON, and null gives an empty text.
  const std::pair<const char*, const char*> rows[] = {
      {R"([{"type":"text","text":"a"},{"type":"image"},"b"])", "a\nb"},
      {R"([{"text":""},"b"])", "\nb"},
      {R"({"stdout":"","stderr":"err"})", "err"},
      {R"({"stdout":"out","stderr":"err"})", "out\nerr"},
      {R"({"stdout":5})", ""},
      {R"({"stderr":null,"content":"ignored"})", ""},
      {R"({"content":{"content":"x"}})", "x"},
      {R"({"content":[{"text":"t"}]})", "t"},
      {R"({"x":1})", R"({"x":1})"},
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {"3", "3"},
      {"false", "false"},
      {"null", ""},
      {R"("plain")", "plain"},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(content_text(json::Value::parse(value)), text);
  }
  auto status = json::Value::parse(R"({"status":"","name":"n","n":1})");
  // `present_text` treats an empty string as no text, while `text_of` gives an empty string for
  // empty, mistyped and missing members alike.
  EXPECT_EQ(present_text(status, "status"), std::nullopt);
  EXPECT_EQ(text_of(status, "status"), "");
  EXPECT_EQ(present_text(status, "name"), "n");
  EXPECT_EQ(text_of(status, "n"), "");
  EXPECT_EQ(present_text(json::Value("x"), "status"), std::nullopt);
  EXPECT_EQ(text_of(json::Value::array(), "status"), "");
}

} // namespace
} // namespace corvane::event
