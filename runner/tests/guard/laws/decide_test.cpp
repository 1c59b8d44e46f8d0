// Who decides a call once the laws have ruled, the account's laws read from a harness, and the
// permissions of MCP tools.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/authority/authority.hpp"
#include "guard/laws/account.hpp"
#include "guard/tools/tools.hpp"
#include "json/json.hpp"

namespace {

namespace authority = corvane::guard::authority;
namespace laws = corvane::guard::laws;
namespace tools = corvane::guard::tools;
namespace json = corvane::json;
using authority::Decider;
using authority::Settled;
using corvane::harness::AutoAllow;
using corvane::harness::Permission;
using corvane::harness::ToolPermissions;
using corvane::moment::Moment;
using laws::Ruling;

const Ruling none = Ruling::none();
const Ruling ask_x = Ruling::ask("x", "X asks.");
const Ruling ask_y = Ruling::ask("y", "Y asks.");
const Ruling deny_x = Ruling::deny("x", "X denies.");
const Ruling allow_b = Ruling::allow("corvane_cli_bookkeeping", "Books.");

TEST(Authority, Settle) {
  struct Case {
    std::string name;
    Ruling a, b;
    authority::Rule rule;
    Settled settled;
  };
  const std::vector<Case> cases{
      {"B's ask, driven run", none, ask_x, authority::before_tool(false, true), {ask_x, Decider::person}},
      {"deny over ask", deny_x, ask_y, authority::before_tool(false, true), {deny_x, Decider::denied}},
      {"first ask on a tie", ask_x, ask_y, authority::before_tool(false, true), {ask_x, Decider::person}},
      {"unruled run call", none, none, authority::before_tool(false, true), {none, Decider::person}},
      {"unruled read call", none, none, authority::before_tool(false, false), {none, Decider::engine}},
      {"ask, engine's session", ask_x, ask_x, authority::before_tool(true, true),
       {ask_x, Decider::person_then_engine}},
      {"bookkeeping, engine's session", allow_b, allow_b, authority::before_tool(true, true),
       {allow_b, Decider::engine}},
      {"bookkeeping, driven run", allow_b, allow_b, authority::before_tool(false, true),
       {allow_b, Decider::allowed}},
      {"unruled permission request", none, none, authority::permission_request(false),
       {none, Decider::person}},
      {"permission request, engine's session", ask_x, ask_x, authority::permission_request(true),
       {ask_x, Decider::engine}},
      {"allowed permission request", allow_b, allow_b, authority::permission_request(false),
       {allow_b, Decider::allowed}},
      {"unruled code action", none, none, authority::code_action(), {none, Decider::person}},
      {"allowed code action", allow_b, allow_b, authority::code_action(), {allow_b, Decider::allowed}},
      {"held prompt", ask_x, ask_x, authority::decide_prompt(), {ask_x, Decider::denied}},
      {"free prompt", none, none, authority::decide_prompt(), {none, Decider::engine}},
      // A's person stands although B's stricter ruling alone would deny.
      {"A to a person, B allows", none, allow_b, authority::code_action(), {allow_b, Decider::person}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authority::settle({c.a, c.b}, c.rule), c.settled);
  }
}

TEST(Authority, ChosenAndUnattended) {
  const Ruling tool_asks = Ruling::ask(
      "corvane_tool_asks", "Your Tools settings ask before this tool: answer it in the session.");
  const Ruling off = Ruling::deny(
      "corvane_tool_off", "Bash is Off in your Tools settings, so Corvane does not run it: carry "
                          "on without it, or say what it needed.");
  struct Case {
    std::string name;
    Permission setting;
    Settled in, out;
  };
  const std::vector<Case> cases{
      {"off over an allowance", Permission::Off, {allow_b, Decider::allowed}, {off, Decider::denied}},
      {"off keeps a law's deny", Permission::Off, {deny_x, Decider::denied}, {deny_x, Decider::denied}},
      {"ask over an allowance", Permission::Ask, {allow_b, Decider::allowed}, {tool_asks, Decider::person}},
      {"ask over the engine", Permission::Ask, {none, Decider::engine}, {tool_asks, Decider::person}},
      {"ask keeps a waiting call", Permission::Ask, {ask_x, Decider::person}, {ask_x, Decider::person}},
      {"ask keeps a law's ask", Permission::Ask, {ask_x, Decider::engine}, {ask_x, Decider::person}},
      {"on runs an unruled call", Permission::On, {none, Decider::person}, {none, Decider::allowed}},
      {"on leaves a law's ask", Permission::On, {ask_x, Decider::person}, {ask_x, Decider::person}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authority::chosen(c.setting, "Bash", c.in), c.out);
  }

  const std::string unattended =
      "This run is unattended, so nobody can approve this call and Corvane denies it: carry on "
      "without it, or say what it needed.";
  EXPECT_EQ(authority::unattended({ask_x, Decider::person}),
            (Settled{Ruling::deny("x", unattended), Decider::denied}));
  EXPECT_EQ(authority::unattended({none, Decider::person}),
            (Settled{Ruling::deny("corvane_unattended", unattended), Decider::denied}));
  EXPECT_EQ(authority::unattended({allow_b, Decider::allowed}), (Settled{allow_b, Decider::allowed}));
  EXPECT_EQ(authority::unattended({ask_x, Decider::person_then_engine}),
            (Settled{ask_x, Decider::person_then_engine}));
}

json::Value law(json::Value spec, json::Value extra = json::Value::object()) {
  json::Value r{{"kind", "law"}, {"resourceId", "law_1"}, {"spec", std::move(spec)}};
  for (auto it = extra.begin(); it != extra.end(); ++it)
    r[it.key()] = *it;
  return r;
}

TEST(AccountLaws, SpecAndTurnEndLaws) {
  struct Case {
    std::string name;
    json::Value resource;
    std::optional<std::vector<Moment>> moments; // none: no spec law
    laws::Enforcement enforcement = laws::Enforcement::Block;
  };
  const json::Value before = json::Value::array({"before-tool"});
  const std::vector<Case> cases{
      {"off", law({{"events", before}}, {{"on", false}}), std::nullopt},
      {"on no", law({{"events", before}}, {{"on", "no"}}), std::vector{Moment::BeforeTool}},
      {"turn end only", law({{"events", {"turn-end"}}}), std::nullopt},
      {"after-tool dropped", law({{"events", {"before-tool", "after-tool"}}}),
       std::vector{Moment::BeforeTool}},
      {"number dropped", law({{"events", {42, "prompt"}}}), std::vector{Moment::Prompt}},
      {"object moment", law({{"events", {{{"permission", nullptr}}}}}), std::vector{Moment::Permission}},
      {"severe", law({{"events", before}, {"enforcement", "severe"}}), std::vector{Moment::BeforeTool}},
      {"warn object", law({{"events", before}, {"enforcement", {{"warn", nullptr}}}}),
       std::vector{Moment::BeforeTool}, laws::Enforcement::Warn},
      {"not a law", json::Value{{"kind", "hook"}, {"spec", {{"events", before}}}}, std::nullopt},
      {"spec not an object", law("x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<json::Value> resources{c.resource};
    const auto got = laws::spec_laws(resources);
    if (!c.moments) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].moments, *c.moments);
    EXPECT_EQ(got[0].enforcement, c.enforcement);
    EXPECT_EQ(got[0].message, "Blocked by a Corvane law.");
    EXPECT_EQ(got[0].resource_id, "law_1");
  }

  const std::vector<json::Value> kinds{
      law({{"events", before}, {"match", {{"toolKind", nullptr}}}}),
      law({{"events", before}, {"match", {{"toolKind", "everything"}}}}),
      law({{"events", before}, {"match", {{"toolKind", "write"}}}, {"message", "No."}})};
  const auto read = laws::spec_laws(kinds);
  ASSERT_EQ(read.size(), 3U);
  EXPECT_FALSE(read[0].tool_kind);
  EXPECT_FALSE(read[1].tool_kind);
  EXPECT_EQ(read[2].tool_kind, corvane::engine::ToolKind::Write);
  EXPECT_EQ(read[2].message, "No.");

  const auto judged = [](json::Value rule) {
    return law({{"events", {"turn-end"}}, {"rule", std::move(rule)}});
  };
  const std::vector<json::Value> ends{judged({{"kind", "evaluator"}, {"name", "   "}}),
                                      judged({{"kind", "evaluator"}, {"name", " Tidy"}}),
                                      judged({{"kind", "pattern"}})};
  const auto turn_end = laws::turn_end_laws(ends);
  ASSERT_EQ(turn_end.size(), 2U);
  EXPECT_EQ(turn_end[0].name, "law_1");
  EXPECT_EQ(turn_end[1].name, " Tidy");
}

TEST(AccountLaws, WatchAndHoldBack) {
  using corvane::engine::ToolKind;
  using corvane::harness::Harness;
  const Harness logs = Harness::admit({law({{"events", {"before-tool"}}, {"enforcement", "log"}})});
  EXPECT_TRUE(laws::laws_watch(logs, ToolKind::Fetch));
  const Harness prompts = Harness::admit({law({{"events", {"prompt"}}})});
  EXPECT_FALSE(laws::laws_watch(prompts, ToolKind::Fetch));
  EXPECT_TRUE(laws::can_hold_back(prompts, Moment::Prompt));
  EXPECT_FALSE(laws::can_hold_back(prompts, Moment::BeforeTool));
  const Harness warn_end = Harness::admit(
      {law({{"events", {"turn-end"}}, {"enforcement", "warn"}, {"rule", {{"kind", "evaluator"}}}})});
  EXPECT_FALSE(laws::can_hold_back(warn_end, Moment::TurnEnd));
  const Harness unusable = Harness::unusable("too many");
  EXPECT_TRUE(laws::can_hold_back(unusable, Moment::Prompt));
  EXPECT_TRUE(laws::laws_watch(unusable, ToolKind::Read));
}

ToolPermissions settings(AutoAllow level, std::vector<corvane::harness::ToolSetting> named = {}) {
  ToolPermissions p;
  p.auto_allow = level;
  p.tools = std::move(named);
  return p;
}

TEST(ToolPermissions, PermissionOfAndWithin) {
  const tools::Hints plain{false, false, false}, destructive{false, true, false},
      everything{true, true, true};
  const auto low = settings(AutoAllow::LowRisk);
  EXPECT_EQ(tools::permission_of(low, "t", plain), Permission::On);
  EXPECT_EQ(tools::permission_of(low, "t", destructive), Permission::Ask);
  EXPECT_EQ(tools::permission_of(low, "t", everything), Permission::On);
  EXPECT_EQ(tools::permission_of(settings(AutoAllow::Nothing), "t", everything), Permission::Ask);

  const auto harness_off = settings(AutoAllow::Everything, {{"t", Permission::Off}, {"t", Permission::On}});
  const std::vector<ToolPermissions> all{settings(AutoAllow::Everything)};
  EXPECT_EQ(tools::permission_within(harness_off, all, "t", plain), Permission::Off);
  EXPECT_EQ(tools::off_refusal("fs", "t", tools::permission_of(harness_off, "t", plain)),
            "The tool t of fs is Off in Corvane, so it was not called.");

  const std::vector<ToolPermissions> reads{settings(AutoAllow::Reads)};
  EXPECT_EQ(tools::permission_within(settings(AutoAllow::Everything), reads, "t", plain), Permission::Ask);
  EXPECT_EQ(tools::permission_within(settings(AutoAllow::Everything), reads, "t", {true, true, true}),
            Permission::On);

  EXPECT_EQ(tools::permission_within(settings(AutoAllow::Everything), {}, "t", everything), Permission::Off);
  EXPECT_EQ(tools::off_refusal("fs", "t", Permission::On),
            "The tool t was not called: fs changed since it was approved on this machine, and "
            "waits to be approved again.");
  EXPECT_EQ(tools::no_longer_approved("fs", "t"), tools::off_refusal("fs", "t", Permission::Ask));
  EXPECT_EQ(tools::ceiling(reads, "t", plain, Permission::On), Permission::Ask);
  EXPECT_EQ(tools::ceiling(reads, "t", plain, Permission::Off), Permission::Off);
}

TEST(ToolPermissions, LoosensAndTightens) {
  struct Case {
    std::string name;
    ToolPermissions next;
    std::vector<ToolPermissions> approved;
    bool loosens, tightens;
  };
  const std::vector<Case> cases{
      {"reads to low-risk", settings(AutoAllow::LowRisk), {settings(AutoAllow::Reads)}, true, false},
      {"everything to nothing", settings(AutoAllow::Nothing), {settings(AutoAllow::Everything)}, false, true},
      {"a tool set to ask under an approval that runs it",
       settings(AutoAllow::Everything, {{"t", Permission::Ask}}), {settings(AutoAllow::Everything)}, false, true},
      {"a tool set to on under an approval that asks",
       settings(AutoAllow::Nothing, {{"t", Permission::On}}), {settings(AutoAllow::Nothing)}, true, false},
      {"the same settings", settings(AutoAllow::Reads, {{"t", Permission::Off}}),
       {settings(AutoAllow::Reads, {{"t", Permission::Off}})}, false, false},
      {"no approval", settings(AutoAllow::Nothing), {}, true, false},
      {"no approval, a tool off", settings(AutoAllow::Nothing, {{"t", Permission::Off}}), {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::loosens(c.next, c.approved), c.loosens);
    EXPECT_EQ(tools::tightens(c.next, c.approved), c.tightens);
  }
  const std::vector<ToolPermissions> two{settings(AutoAllow::Nothing, {{"b", Permission::On}}),
                                         settings(AutoAllow::Nothing, {{"a", Permission::On}})};
  EXPECT_EQ(tools::anywhere(settings(AutoAllow::Nothing, {{"a", Permission::Ask}}), two),
            (std::vector<std::string>{"a", "b", "a"}));
}

TEST(ToolPermissions, SightedHints) {
  tools::Sighted sighted;
  sighted.saw("t", {true, false, false});
  sighted.saw("t", {false, false, false});
  sighted.saw("t", {true, false, false});
  EXPECT_EQ(sighted.hints("t"), (tools::Hints{false, false, false}));
  sighted.saw("d", {false, true, false});
  sighted.saw("d", {false, false, false});
  EXPECT_EQ(sighted.hints("d"), (tools::Hints{false, true, false}));
  EXPECT_FALSE(sighted.hints("none"));
  for (std::size_t i = 2; i < tools::Sighted::limit; ++i)
    sighted.saw("n" + std::to_string(i), {});
  sighted.saw("over", {});
  EXPECT_FALSE(sighted.hints("over"));
  sighted.saw("t", {false, false, true});
  EXPECT_EQ(sighted.hints("t"), (tools::Hints{false, false, true}));
  const auto every = tools::Hints::every();
  EXPECT_EQ(every[0], (tools::Hints{false, false, false}));
  EXPECT_EQ(every[5], (tools::Hints{true, false, true}));
}

} // namespace
