// The cloud's harness answer fetched from the fake cloud's GET "/machine/harness": its forms,
// statuses and unreadable bodies, what of it applies on this machine, and each kind's view as
// the harness model reads it back.

#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "cloud/harness/harness.hpp"
#include "cloud/harness/hook.hpp"
#include "cloud/harness/mcp.hpp"
#include "fake_cloud.hpp"
#include "harness/agent.hpp"
#include "harness/hook_gate.hpp"
#include "harness/mcp.hpp"
#include "harness/skill.hpp"

namespace corvane::cloud::harness {
namespace {

using json::Value;
using testing::ran;

constexpr std::string_view unreadable = "the cloud sent a harness this runner cannot read: ";

class Fetch : public ::testing::Test {
protected:
  std::expected<Fetched, HarnessFetchError> fetched(fakes::Scripted scripted) {
    fake_.script("GET", "/machine/harness", std::move(scripted));
    return ran(fetch(home::Credential{"mch_x", "c-credential", fake_.url()}, pool_.get_executor()));
  }
  std::expected<Fetched, HarnessFetchError> fetched(const Value& body) {
    return fetched(fakes::reply(200, json::compact(body)));
  }
  // The views of an answer at revision 7 holding `resources`.
  std::vector<Value> views_of(const Value& resources, Value workspaces = Value()) {
    Value body = {{"revision", "7"}, {"resources", resources}};
    if (!workspaces.is_null())
      body["workspaces"] = std::move(workspaces);
    auto got = fetched(body);
    EXPECT_TRUE(got) << got.error().message();
    return got ? got->views : std::vector<Value>{};
  }
  // The one view of a resource, or null when it gives none.
  Value view_of(const Value& resource) {
    auto views = views_of(Value::array({resource}));
    return views.empty() ? Value() : views.front();
  }

  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  boost::asio::thread_pool pool_{1};
};

Value law(std::string id, Value spec = Value::object()) {
  return {{"resourceId", std::move(id)}, {"name", "No rm"}, {"kind", "law"}, {"spec", spec}};
}

Value hook(Value spec) {
  return {{"resourceId", "res_h"}, {"name", "Lint"}, {"kind", "hook"}, {"spec", std::move(spec)}};
}

Value command_hook(Value action_extra = Value::object(), Value spec_extra = Value::object()) {
  Value action = {{"type", "command"}, {"command", "npm test"}};
  if (action_extra.is_object())
    action.update(action_extra);
  Value spec = {{"moment", "before-tool"}, {"action", action}};
  if (spec_extra.is_object())
    spec.update(spec_extra);
  return hook(spec);
}

TEST_F(Fetch, TheAnswerReadsAsAnObjectOrAnArrayAndNothingElse) {
  const Value one = Value::array({law("res_1")});
  struct Row {
    std::string name;
    std::string body;
    unsigned status;
    std::string error; // empty when the fetch succeeds
  };
  const std::vector<Row> rows = {
      {"object", json::compact(Value{{"revision", "7"}, {"resources", one}, {"other", 1}}), 200,
       ""},
      {"two-element array", json::compact(Value::array({"7", one})), 200, ""},
      {"three-element array", json::compact(Value::array({"7", one, Value::array()})), 200, ""},
      {"201", json::compact(Value{{"revision", "7"}, {"resources", one}}), 201, ""},
      {"one-element array", json::compact(Value::array({"7"})), 200,
       "invalid length 1, expected struct Answer with 2 or 3 elements"},
      {"four-element array", json::compact(Value::array({"7", one, Value::array(), 1})), 200,
       "invalid length 4, expected struct Answer with 2 or 3 elements"},
      {"null workspaces",
       json::compact(Value{{"revision", "7"}, {"resources", one}, {"workspaces", nullptr}}), 200,
       std::string(unreadable)},
      {"null resources", json::compact(Value{{"revision", "7"}, {"resources", nullptr}}), 200,
       std::string(unreadable)},
      {"no resources", json::compact(Value{{"revision", "7"}}), 200,
       std::string(unreadable) + "missing field `resources`"},
      {"revision 0", json::compact(Value{{"revision", "0"}, {"resources", one}}), 200,
       std::string(unreadable) + "a harness revision is a positive whole number in decimal"},
      {"revision 042", json::compact(Value{{"revision", "042"}, {"resources", one}}), 200,
       std::string(unreadable) + "a harness revision is a positive whole number in decimal"},
      {"twenty digits",
       json::compact(Value{{"revision", std::string(20, '1')}, {"resources", one}}), 200,
       std::string(unreadable) + "a harness revision is a positive whole number in decimal"},
      {"revision as a number", json::compact(Value{{"revision", 7}, {"resources", one}}), 200,
       std::string(unreadable)},
      {"empty body", "", 200, std::string(unreadable) + "invalid type: null"},
      {"a text", "not json", 200, std::string(unreadable) + "invalid type: string"},
      {"a number", "7", 200, std::string(unreadable) + "invalid type"},
      {"500", "{}", 500, "the cloud answered HTTP 500"},
      {"404", "{}", 404, "the cloud answered HTTP 404"},
      {"302", "{}", 302, "the cloud answered HTTP 302"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = fetched(fakes::reply(row.status, row.body));
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->revision.number, 7U);
      ASSERT_EQ(got->views.size(), 1U);
      EXPECT_EQ(got->views[0]["resourceId"], "res_1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(row.error), std::string::npos) << got.error().message();
    }
  }
  // The answer's own rows name what they expect.
  auto not_answer = fetched(fakes::reply(200, "7"));
  ASSERT_FALSE(not_answer);
  EXPECT_NE(not_answer.error().message().find("struct Answer"), std::string::npos);
}

TEST_F(Fetch, ACutBodyOrASilentCloudFailsTheWholeFetch) {
  const std::string body = json::compact(Value{{"revision", "7"}, {"resources", Value::array()}});
  auto cut = fetched(fakes::reply(200, body).cut(5));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), HarnessFetchError::Kind::Cloud);
  auto silent = fetched(fakes::reply(200, body).silent());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), HarnessFetchError::Kind::Cloud);
}

TEST_F(Fetch, TheAccountComesFirstThenTheFirstFiftyWorkspacesWithFolders) {
  Value workspaces = Value::array();
  // The first has no folders and still counts towards the fifty.
  workspaces.push_back({{"workspaceId", "ws_0"},
                        {"folders", Value::array()},
                        {"resources", Value::array({law("res_ws0")})}});
  for (int i = 1; i < 51; ++i)
    workspaces.push_back(
        {{"workspaceId", fmt::format("ws_{}", i)},
         {"folders", Value::array({fmt::format("/work/{}", i)})},
         {"resources", Value::array({law(fmt::format("res_ws{}", i)),
                                     {{"resourceId", "res_skill"},
                                      {"name", "Skill"},
                                      {"kind", "skill"},
                                      {"spec", {{"trigger", "t"}, {"body", "b"}}}}})}});
  // An array form of a workspace reads too.
  workspaces[1] = Value::array({"ws_1", Value::array({"/work/1"}), Value::array({law("res_ws1")})});
  auto views = views_of(Value::array({law("res_a"), law("res_a")}), workspaces);
  ASSERT_EQ(views.size(), 2U + 49U);
  EXPECT_EQ(views[0]["resourceId"], "res_a");
  EXPECT_EQ(views[1]["resourceId"], "res_a");
  EXPECT_FALSE(views[0].contains("workspace"));
  EXPECT_EQ(views[2]["resourceId"], "res_ws1");
  EXPECT_EQ(views[2]["workspace"], (Value{{"folders", {"/work/1"}}, {"id", "ws_1"}}));
  EXPECT_EQ(json::compact(views[2]["workspace"]), R"({"folders":["/work/1"],"id":"ws_1"})");
  EXPECT_EQ(views.back()["resourceId"], "res_ws49");
  for (const auto& view : views)
    EXPECT_EQ(view["kind"], "law");
  // A workspace that does not read fails the whole answer.
  auto bad = fetched(Value{{"revision", "7"},
                           {"resources", Value::array()},
                           {"workspaces", Value::array({Value::array({"ws", Value::array()})})}});
  ASSERT_FALSE(bad);
}

TEST_F(Fetch, OnlyResourcesThatFitGiveViews) {
  struct Row {
    std::string name;
    Value resource;
  };
  const std::vector<Row> dropped = {
      {"instruction", {{"resourceId", "r"}, {"name", "n"}, {"kind", "instruction"}, {"spec", {}}}},
      {"law with a text spec",
       {{"resourceId", "r"}, {"name", "n"}, {"kind", "law"}, {"spec", "x"}}},
      {"no id", {{"name", "n"}, {"kind", "law"}, {"spec", Value::object()}}},
      {"numeric name",
       {{"resourceId", "r"}, {"name", 1}, {"kind", "law"}, {"spec", Value::object()}}},
      {"no kind", {{"resourceId", "r"}, {"name", "n"}, {"spec", Value::object()}}},
      {"not an object", "law"},
  };
  for (const auto& row : dropped) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(view_of(row.resource).is_null()) << view_of(row.resource);
  }
  Value spec = {{"events", {"before-tool"}}, {"enforcement", "block"}, {"extra", {{"a", 1}}}};
  auto kept = view_of(
      {{"resourceId", "res_l"}, {"name", "L"}, {"kind", "law"}, {"spec", spec}, {"ignored", true}});
  EXPECT_EQ(kept, (Value{{"resourceId", "res_l"}, {"kind", "law"}, {"name", "L"}, {"spec", spec}}));
}

TEST_F(Fetch, HookViewsReadBackAsGates) {
  struct Row {
    std::string name;
    Value resource;
    std::string key; // the handler key, empty when there is no view
    Value handler;   // its value
  };
  const std::vector<Row> rows = {
      {"quoted arguments", command_hook({{"args", {"--watch", "it's"}}}), "command",
       R"(npm test '--watch' 'it'\''s')"},
      {"empty argument", command_hook({{"args", {""}}}), "command", "npm test ''"},
      {"args a text", command_hook({{"args", "--watch"}}), "command", "npm test"},
      {"args with a number", command_hook({{"args", {1}}}), "", nullptr},
      {"command where sandbox", command_hook({}, {{"where", "sandbox"}}), "", nullptr},
      {"command where elsewhere", command_hook({}, {{"where", "machine"}}), "command", "npm test"},
      {"command not text", command_hook({{"command", 5}}), "", nullptr},
      {"type Command",
       hook({{"moment", "before-tool"}, {"action", {{"type", "Command"}, {"command", "x"}}}}), "",
       nullptr},
      {"no action", hook({{"moment", "before-tool"}}), "", nullptr},
      {"action without type", hook({{"moment", "before-tool"}, {"action", {{"command", "x"}}}}), "",
       nullptr},
      {"unknown type", hook({{"moment", "before-tool"}, {"action", {{"type", "mail"}}}}), "",
       nullptr},
      {"prompt where sandbox",
       hook({{"moment", "prompt"},
             {"where", "sandbox"},
             {"action", {{"type", "prompt"}, {"prompt", "Is it safe?"}}}}),
       "prompt", "Is it safe?"},
      {"code",
       hook({{"moment", "after-tool"}, {"action", {{"type", "code"}, {"source", "return 1"}}}}),
       "source", "return 1"},
      {"code not text",
       hook({{"moment", "after-tool"}, {"action", {{"type", "code"}, {"source", 1}}}}), "",
       nullptr},
      {"url in capitals",
       hook({{"moment", "before-tool"},
             {"where", "sandbox"},
             {"action", {{"type", "http"}, {"url", "HTTPS://HOOKS.Example.COM/Check"}}}}),
       "url", "https://hooks.example.com/Check"},
      {"bare host",
       hook({{"moment", "before-tool"},
             {"action", {{"type", "http"}, {"url", "https://hooks.example.com"}}}}),
       "url", "https://hooks.example.com/"},
      {"plain http",
       hook({{"moment", "before-tool"},
             {"action", {{"type", "http"}, {"url", "http://hooks.example.com/"}}}}),
       "", nullptr},
      {"no url",
       hook({{"moment", "before-tool"},
             {"action", {{"type", "http"}, {"url", "hooks.example.com"}}}}),
       "", nullptr},
      {"no host",
       hook({{"moment", "before-tool"}, {"action", {{"type", "http"}, {"url", "https:"}}}}), "",
       nullptr},
      {"no moment", hook({{"action", {{"type", "prompt"}, {"prompt", "p"}}}}), "", nullptr},
      {"moment not text", hook({{"moment", 3}, {"action", {{"type", "prompt"}, {"prompt", "p"}}}}),
       "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = view_of(row.resource);
    if (row.key.empty()) {
      EXPECT_TRUE(view.is_null()) << view;
      continue;
    }
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view[row.key], row.handler);
    std::size_t handlers = 0;
    for (const char* key : {"command", "prompt", "url", "source"})
      handlers += view.contains(key);
    EXPECT_EQ(handlers, 1U) << view;
    auto gate = corvane::harness::HookGate::from_json(view);
    ASSERT_TRUE(gate) << gate.error().message() << "\n" << view;
    EXPECT_EQ(gate->handler.text, row.handler.get<std::string>());
    EXPECT_EQ(gate->id, "res_h");
    EXPECT_EQ(gate->name, view["name"]);
  }
}

TEST_F(Fetch, HookViewsFillTheirDefaults) {
  auto plain = view_of(command_hook());
  EXPECT_EQ(plain, (Value{{"id", "res_h"},
                          {"kind", "hook"},
                          {"name", "Lint"},
                          {"moment", "before-tool"},
                          {"event", nullptr},
                          {"matcher", nullptr},
                          {"condition", nullptr},
                          {"onFailure", "continue"},
                          {"timeoutMs", nullptr},
                          {"async", false},
                          {"command", "npm test"}}));
  struct Row {
    std::string name;
    std::string spec; // merged into the spec, as JSON text so the numbers keep their form
    std::string key;
    Value expected;
  };
  const std::vector<Row> rows = {
      {"timeout with a fraction", R"({"timeoutMs":1500.5})", "timeoutMs", nullptr},
      {"negative timeout", R"({"timeoutMs":-1})", "timeoutMs", nullptr},
      {"timeout written with a point", R"({"timeoutMs":1500.0})", "timeoutMs", nullptr},
      {"timeout as text", R"({"timeoutMs":"1500"})", "timeoutMs", nullptr},
      {"zero timeout", R"({"timeoutMs":0})", "timeoutMs", 0},
      {"timeout", R"({"timeoutMs":1500})", "timeoutMs", 1500},
      {"numeric onFailure", R"({"onFailure":3})", "onFailure", "continue"},
      {"block", R"({"onFailure":"block"})", "onFailure", "block"},
      {"async text", R"({"async":"yes"})", "async", false},
      {"async", R"({"async":true})", "async", true},
      {"event any value", R"({"event":{"a":[1]}})", "event", Value{{"a", {1}}}},
      {"matcher", R"({"matcher":"Bash"})", "matcher", "Bash"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto extra = json::parse(row.spec);
    ASSERT_TRUE(extra);
    // Written as JSON text on its way, so 1500.0 reaches the reader as the cloud wrote it.
    auto spec =
        json::parse(R"({"moment":"before-tool","action":{"type":"command","command":"npm test"}})");
    spec->update(*extra);
    auto got = fetched(Value{{"revision", "7"}, {"resources", Value::array({hook(*spec)})}});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->views.size(), 1U);
    EXPECT_EQ(got->views[0][row.key], row.expected);
    EXPECT_FALSE(got->views[0][row.key].is_number_float());
  }
  // A moment that names no moment still gives a view, which the hook reader then refuses.
  auto unknown =
      view_of(hook({{"moment", "someday"}, {"action", {{"type", "prompt"}, {"prompt", "p"}}}}));
  ASSERT_TRUE(unknown.is_object());
  EXPECT_FALSE(corvane::harness::HookGate::from_json(unknown));
}

TEST(CommandLine, QuotesEachArgumentForTheShell) {
  Value args = {"--watch", "it's"};
  EXPECT_EQ(hook::command_line("npm test", &args), R"(npm test '--watch' 'it'\''s')");
  EXPECT_EQ(hook::command_line("ls | wc -l", nullptr), "ls | wc -l");
  Value odd = {"a", true};
  EXPECT_EQ(hook::command_line("x", &odd), std::nullopt);
}

Value server(Value spec) {
  return {{"resourceId", "res_m"}, {"name", "files"}, {"kind", "mcp-server"}, {"spec", spec}};
}

TEST_F(Fetch, ServerViewsComeFromTheirPlaceOnThisMachine) {
  auto bare = view_of(server({{"place", {{"type", "machine"}, {"command", "node"}}}}));
  EXPECT_EQ(bare, (Value{{"id", "res_m"},
                         {"kind", "mcp-server"},
                         {"name", "files"},
                         {"transport", "stdio"},
                         {"command", "node"},
                         {"args", Value::array()},
                         {"env", Value::object()},
                         {"reads", Value::array()},
                         {"connects", Value::array()},
                         {"autoAllow", "nothing"},
                         {"tools", Value::array()}}));
  auto read = corvane::harness::Mcp::from_json(bare);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->command, "node");

  Value env = Value::array({{{"type", "plain"}, {"key", "A"}, {"value", "1"}},
                            {{"type", "secret"}, {"key", "B"}, {"value", "s"}},
                            {{"type", "plain"}, {"key", "A"}, {"value", "2"}},
                            {{"type", "plain"}, {"key", "C"}, {"value", 1}},
                            {{"type", "Plain"}, {"key", "D"}, {"value", "d"}}});
  auto full = view_of(server({{"place",
                               {{"type", "machine"},
                                {"command", "node"},
                                {"args", {"server.js"}},
                                {"reads", {"/data/db"}},
                                {"connects", {"/run/s.sock"}},
                                {"env", env}}},
                              {"autoAllow", "reads"},
                              {"tools", {{{"name", "write"}, {"permission", "off"}}}}}));
  EXPECT_EQ(full["env"], (Value{{"A", "2"}}));
  auto full_read = corvane::harness::Mcp::from_json(full);
  ASSERT_TRUE(full_read) << full_read.error().message() << full;
  EXPECT_EQ(full_read->args, std::vector<std::string>{"server.js"});
  EXPECT_EQ(full_read->reads, std::vector<std::string>{"/data/db"});
  EXPECT_EQ(full_read->env.at("A"), "2");

  for (const auto& place : {Value{{"type", "cloud"}, {"command", "node"}},
                            Value{{"type", "Machine"}, {"command", "node"}},
                            Value{{"type", "machine"}, {"command", 3}}, Value("machine")}) {
    SCOPED_TRACE(json::compact(place));
    EXPECT_TRUE(view_of(server({{"place", place}})).is_null());
  }
  Value not_list = 3;
  EXPECT_EQ(mcp::plain_env(&not_list), Value::object());
}

TEST_F(Fetch, AgentAndSkillViewsCarryWhatTheSpecHolds) {
  auto agent = view_of({{"resourceId", "res_a"},
                        {"name", "reviewer"},
                        {"kind", "agent-definition"},
                        {"spec",
                         {{"role", "Reviews"},
                          {"instructions", "Read it all."},
                          {"permissionMode", "plan"},
                          {"model", nullptr},
                          {"effort", "high"},
                          {"maxTurns", 4},
                          {"skills", {"lint"}}}}});
  EXPECT_EQ(agent, (Value{{"id", "res_a"},
                          {"kind", "agent"},
                          {"name", "reviewer"},
                          {"description", "Reviews"},
                          {"body", "Read it all."},
                          {"permissionMode", "plan"},
                          {"model", nullptr},
                          {"effort", "high"},
                          {"maxTurns", 4},
                          {"skills", {"lint"}}}));
  auto read_agent = corvane::harness::agent::Agent::from_json(agent);
  ASSERT_TRUE(read_agent) << read_agent.error().message();
  EXPECT_EQ(read_agent->permission_mode, "plan");
  EXPECT_EQ(read_agent->max_turns, 4U);

  auto numeric_mode =
      view_of({{"resourceId", "res_a"},
               {"name", "r"},
               {"kind", "agent-definition"},
               {"spec", {{"role", "R"}, {"instructions", "I"}, {"permissionMode", 5}}}});
  EXPECT_FALSE(numeric_mode.contains("permissionMode"));
  EXPECT_FALSE(numeric_mode.contains("model"));
  EXPECT_TRUE(view_of({{"resourceId", "res_a"},
                       {"name", "r"},
                       {"kind", "agent-definition"},
                       {"spec", {{"role", "R"}}}})
                  .is_null());
  // Only the exact kind counts.
  EXPECT_TRUE(view_of({{"resourceId", "res_a"},
                       {"name", "r"},
                       {"kind", "agent"},
                       {"spec", {{"role", "R"}, {"instructions", "I"}}}})
                  .is_null());

  auto skill = view_of({{"resourceId", "res_s"},
                        {"name", "lint"},
                        {"kind", "skill"},
                        {"spec",
                         {{"trigger", "When linting"},
                          {"body", "Run the linter."},
                          {"activation", "files"},
                          {"globs", {"*.ts"}},
                          {"other", 1}}}});
  EXPECT_EQ(skill, (Value{{"id", "res_s"},
                          {"kind", "skill"},
                          {"name", "lint"},
                          {"description", "When linting"},
                          {"body", "Run the linter."},
                          {"activation", "files"},
                          {"globs", {"*.ts"}}}));
  auto read_skill = corvane::harness::skill::Skill::from_json(skill);
  ASSERT_TRUE(read_skill) << read_skill.error().message();
  EXPECT_EQ(read_skill->globs, std::vector<std::string>{"*.ts"});
  EXPECT_TRUE(view_of({{"resourceId", "res_s"},
                       {"name", "lint"},
                       {"kind", "skill"},
                       {"spec", {{"body", "Run the linter."}}}})
                  .is_null());
}

TEST(Carried, CopiesOnlyTheKeysTheSpecHoldsWhateverTheirType) {
  constexpr std::array<std::string_view, 3> keys = {"a", "b", "c"};
  Value view = {{"a", 1}, {"kind", "x"}};
  auto out = carried(view, Value{{"a", nullptr}, {"c", {1, 2}}, {"d", 4}}, keys);
  EXPECT_EQ(out, (Value{{"a", nullptr}, {"c", {1, 2}}, {"kind", "x"}}));
}

} // namespace
} // namespace corvane::cloud::harness
