/*
 * Pins how raw JSON resources turn into the typed views a harness offers: hook gates, MCP servers,
 * tool settings, agents, skills and instructions. Many tests hand a JSON text to a from_json
 * reader and check the fields it yields or that it refuses. Others admit a list of resources into
 * a Harness and check which ones a query such as hooks, stdio_servers or context::of hands back,
 * and in what order. A resource whose reader refuses it is missing from those answers but does not
 * spoil the rest. The tests share the parsed helper and no state.
 */
#include <gtest/gtest.h>

#include "harness/agent.hpp"
#include "harness/context.hpp"
#include "harness/harness.hpp"
#include "harness/skill.hpp"
#include "harness/tools.hpp"

namespace corvane::harness {
namespace {

using moment::Moment;

// A function that returns a value cannot use an ASSERT macro, so a bad literal is reported through
// EXPECT with its text, and the caller goes on with a default Value instead of dereferencing an
// empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(HookGates, ReadingAGate) {
  // Besides kind, only a moment and a handler are given; the checks below pin what absent keys
  // fall back to, such as Continue for onFailure and no value for timeoutMs.
  auto gate =
      HookGate::from_json(parsed(R"({"kind":"hook","moment":"before-tool","command":"x"})"));
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->id, "");
  EXPECT_EQ(gate->name, "");
  EXPECT_EQ(gate->moment, Moment::BeforeTool);
  EXPECT_EQ(gate->handler, (HookHandler{HookHandler::Kind::Command, "x"}));
  EXPECT_EQ(gate->on_failure, HookFailure::Continue);
  EXPECT_EQ(gate->timeout_ms, std::nullopt);
  EXPECT_FALSE(gate->async);
  EXPECT_EQ(gate->workspace, std::nullopt);

  // Here moment and onFailure are one-key objects holding null, which read as TurnEnd and Block.
  // An explicit null condition gives no value, and a url without a command makes the handler Http.
  auto full = HookGate::from_json(parsed(R"({"kind":"hook","id":"h1","name":"Gate",
    "moment":{"turn-end":null},"event":"Stop","matcher":"Bash|Edit","condition":null,
    "onFailure":{"block":null},"timeoutMs":1500,"async":true,"url":"http://127.0.0.1:1/x",
    "workspace":{"id":"w","folders":["~/a"]}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "h1");
  EXPECT_EQ(full->moment, Moment::TurnEnd);
  EXPECT_EQ(full->event, "Stop");
  EXPECT_EQ(full->matcher, "Bash|Edit");
  EXPECT_EQ(full->condition, std::nullopt);
  EXPECT_EQ(full->on_failure, HookFailure::Block);
  EXPECT_EQ(full->timeout_ms, 1500u);
  EXPECT_TRUE(full->async);
  EXPECT_EQ(full->handler, (HookHandler{HookHandler::Kind::Http, "http://127.0.0.1:1/x"}));
  EXPECT_EQ(full->workspace, (Within{"w", {"~/a"}}));
}

TEST(HookGates, HandlerShapesAndRefusals) {
  struct Case {
    const char* text;
    std::optional<HookHandler> handler; // none: not a gate
  };
  using K = HookHandler::Kind;
  // The rows pin three rules. Handlers have an order: command wins over url and source over
  // prompt, while a command that is no string is passed over, so {"command":3,"prompt":"p"} is a
  // Prompt gate. Null stands for absence in timeoutMs and workspace, but refuses the gate in
  // onFailure, async and id. A timeout must be written as a non-negative integer, so 1e3 is
  // refused although it equals 1000. No row has a kind, because from_json does not ask for one.
  const Case cases[] = {
      {R"({"moment":"prompt","command":"c","url":"u"})", HookHandler{K::Command, "c"}},
      {R"({"moment":"prompt","command":3,"prompt":"p"})", HookHandler{K::Prompt, "p"}},
      {R"({"moment":"prompt","source":"s","prompt":"p"})", HookHandler{K::Code, "s"}},
      {R"({"moment":"prompt","command":null})", std::nullopt},
      {R"({"moment":"prompt"})", std::nullopt},
      {R"({"command":"c"})", std::nullopt},
      {R"({"moment":"Prompt","command":"c"})", std::nullopt},
      {R"({"moment":"prompt","command":"c","timeoutMs":-1})", std::nullopt},
      {R"({"moment":"prompt","command":"c","timeoutMs":1.5})", std::nullopt},
      {R"({"moment":"prompt","command":"c","timeoutMs":1e3})", std::nullopt},
      {R"({"moment":"prompt","command":"c","timeoutMs":null})", HookHandler{K::Command, "c"}},
      {R"({"moment":"prompt","command":"c","onFailure":null})", std::nullopt},
      {R"({"moment":"prompt","command":"c","onFailure":"stop"})", std::nullopt},
      {R"({"moment":"prompt","command":"c","async":null})", std::nullopt},
      {R"({"moment":"prompt","command":"c","id":null})", std::nullopt},
      {R"({"moment":"prompt","command":"c","event":4})", std::nullopt},
      {R"({"moment":"prompt","command":"c","workspace":null})", HookHandler{K::Command, "c"}},
      {R"({"moment":"prompt","command":"c","workspace":{"id":"w"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto gate = HookGate::from_json(parsed(c.text));
    EXPECT_EQ(gate.has_value(), c.handler.has_value());
    // A gate wrongly read or wrongly refused has already failed the line above; this guard only
    // keeps the comparison from dereferencing an empty optional.
    if (gate && c.handler) {
      EXPECT_EQ(gate->handler, *c.handler);
    }
  }
}

TEST(HookGates, HooksOfAMoment) {
  // c has no moment, so it is no readable gate, and d has the keys of a gate but the kind law.
  // That leaves a, b and e: three hooks in all, two of them at Prompt, in the order they were
  // admitted.
  auto harness = Harness::admit({
      parsed(R"({"kind":"hook","id":"a","moment":"prompt","command":"x"})"),
      parsed(R"({"kind":"hook","id":"b","moment":"before-tool","command":"x"})"),
      parsed(R"({"kind":"hook","id":"c","command":"x"})"),
      parsed(R"({"kind":"law","id":"d","moment":"prompt","command":"x"})"),
      parsed(R"({"kind":"hook","id":"e","moment":"prompt","prompt":"x"})"),
  });
  auto prompt = harness.hooks(Moment::Prompt);
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0].id, "a");
  EXPECT_EQ(prompt[1].id, "e");
  EXPECT_EQ(harness.of<HookGate>("hook").size(), 3u);
  EXPECT_TRUE(harness.hooks(Moment::Compact).empty());
}

TEST(McpServers, ReadingAndWriting) {
  // No transport is given, so the server falls back to Stdio. The env names are deliberately out
  // of order, and autoAllow and tools sit beside the server's own keys although they are read
  // together into one ToolPermissions.
  auto server = Mcp::from_json(parsed(R"({"kind":"mcp-server","name":"files","command":"node",
    "args":["s.js"],"env":{"b":"2","B":"1","a":"0"},"tools":[{"name":"read","permission":"on"}],
    "autoAllow":"reads","extra":true})"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->transport, Transport::Stdio);
  EXPECT_EQ(server->tools,
            (ToolPermissions{AutoAllow::Reads, {ToolSetting{"read", Permission::On}}}));
  // The compact text fixes the order of the keys too. Defaults such as reads and connects are
  // written out, the unknown key extra is dropped, and env comes out in byte order, where "B"
  // precedes "a".
  EXPECT_EQ(json::compact(server->to_json()),
            R"({"name":"files","transport":"stdio","command":"node","args":["s.js"],)"
            R"("env":{"B":"1","a":"0","b":"2"},"reads":[],"connects":[],"autoAllow":"reads",)"
            R"("tools":[{"name":"read","permission":"on"}]})");
  // Writing then reading must lose nothing the view holds, so the result is compared as a whole
  // with the first server.
  auto back = Mcp::from_json(json::parse(json::compact(server->to_json())).value());
  EXPECT_EQ(back.value(), *server);

  auto environment = server->environment();
  ASSERT_TRUE(environment);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(*environment, (std::vector<Pair>{{"B", "1"}, {"a", "0"}, {"b", "2"}}));

  auto plain = Mcp::from_json(parsed(R"({"name":"p","command":"c"})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tools, ToolPermissions{});
  EXPECT_TRUE(plain->environment()->empty());
  EXPECT_EQ(json::compact(plain->to_json()),
            R"({"name":"p","transport":"stdio","command":"c","args":[],"env":{},"reads":[],)"
            R"("connects":[],"autoAllow":"nothing","tools":[]})");
}

TEST(McpServers, RefusedResources) {
  // Name and command are both required, the command even for a remote transport. Other keys may be
  // left out but not set to null: a missing args gives an empty list, while "args":null refuses
  // the server. One bad element, such as a number in reads or a tool without a permission, refuses
  // the whole resource.
  const char* refused[] = {
      R"({"name":"p","command":"c","args":null})",
      R"({"name":"p","command":"c","env":{"A":1}})",
      R"({"name":"p","command":"c","transport":null})",
      R"({"name":"p","command":"c","reads":[1]})",
      R"({"name":"p","transport":"remote"})",
      R"({"command":"c"})",
      R"({"name":"p","command":"c","tools":[{"name":"t"}]})",
      R"({"name":"p","command":"c","autoAllow":"all"})",
      R"({"name":"p","command":"c","autoAllow":null})",
      R"({"name":"p","command":"c","tools":null})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Mcp::from_json(parsed(text)));
  }
}

TEST(McpServers, StdioServersAndTransports) {
  // b shows that the word http reads as Remote, and c that {"stdio":null} reads as Stdio. d has no
  // command and so is no server at all, which leaves a, b and c in the view and a and c among the
  // stdio servers.
  auto harness = Harness::admit({
      parsed(R"({"kind":"mcp-server","name":"a","command":"c"})"),
      parsed(R"({"kind":"mcp-server","name":"b","command":"c","transport":"http"})"),
      parsed(R"({"kind":"mcp-server","name":"c","command":"c","transport":{"stdio":null}})"),
      parsed(R"({"kind":"mcp-server","name":"d","transport":"remote"})"),
  });
  auto all = harness.of<Mcp>("mcp-server");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].transport, Transport::Remote);
  auto stdio = harness.stdio_servers();
  ASSERT_EQ(stdio.size(), 2u);
  EXPECT_EQ(stdio[0].name, "a");
  EXPECT_EQ(stdio[1].name, "c");
}

TEST(McpServers, EnvironmentRefusesTheFirstBadName) {
  Mcp server;
  server.name = "files";
  // Two names are bad, 1X for its leading digit and A-B for its dash, but the error names only 1X.
  // The whole environment is refused; OK is not handed out by itself.
  server.env = {{"1X", "a"}, {"A-B", "b"}, {"OK", "c"}};
  auto environment = server.environment();
  ASSERT_FALSE(environment);
  EXPECT_EQ(environment.error().message(),
            "the server files is not started: `1X` is no variable name a program can be given: a "
            "name is letters, digits and _, and does not start with a digit");
}

TEST(ToolSettings, ReadingAndWriting) {
  // An empty object is a full set of permissions: nothing is allowed automatically and no tool has
  // its own setting. Both keys are still written back.
  auto empty = ToolPermissions::from_json(json::Value::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ToolPermissions{});
  EXPECT_EQ(json::compact(empty->to_json()), R"({"autoAllow":"nothing","tools":[]})");

  auto setting = ToolSetting::from_json(parsed(R"({"permission":"off","name":"rm","x":1})"));
  ASSERT_TRUE(setting);
  EXPECT_EQ(json::compact(setting->to_json()), R"({"name":"rm","permission":"off"})");

  struct Case {
    const char* text;
    const char* error;
  };
  // The messages are compared whole, so the list of accepted words and the integer quoted from the
  // input are part of what is pinned. OFF is refused because the words are matched by case.
  const Case cases[] = {
      {R"({"name":"rm"})", "missing field `permission`"},
      {R"({"name":"rm","permission":"OFF"})",
       "unknown variant `OFF`, expected one of `on`, `ask` or `off`"},
      {R"({"name":"rm","permission":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"(["rm","off"])", "invalid type: sequence, expected struct ToolSetting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = ToolSetting::from_json(parsed(c.text));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
  EXPECT_EQ(ToolPermissions::from_json(parsed(R"({"autoAllow":"some"})")).error().message(),
            "unknown variant `some`, expected one of `nothing`, `reads`, `low-risk` or "
            "`everything`");
  // A permission may also be a one-key object, and the value under the key may be null or an empty
  // object.
  EXPECT_EQ(json::read<Permission>(parsed(R"({"ask":null})")), Permission::Ask);
  EXPECT_EQ(json::read<Permission>(parsed(R"({"ask":{}})")), Permission::Ask);
  EXPECT_LT(Permission::On, Permission::Off);
}

// Equality of setting lists is by position, so the same two settings in another order make a
// different list.
TEST(ToolSettings, ListsCompareInOrder) {
  std::vector<ToolSetting> a{{"x", Permission::On}, {"y", Permission::Off}};
  std::vector<ToolSetting> b{{"y", Permission::Off}, {"x", Permission::On}};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a);
}

TEST(ToolPolicies, SpellingPerEngine) {
  using engine::Engine;
  using tools::ToolPolicy;
  // One setting named shell answers for four tool names under Codex. The match is by case, and the
  // grouping belongs to the engine: Shell finds nothing, nor does Bash under Claude Code.
  auto shell = ToolPolicy::of({{"shell", Permission::Ask}});
  for (const char* name : {"Bash", "shell", "local_shell", "exec_command"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shell.chosen(Engine::Codex, name), Permission::Ask);
  }
  EXPECT_EQ(shell.chosen(Engine::Codex, "Shell"), std::nullopt);
  EXPECT_EQ(shell.chosen(Engine::ClaudeCode, "Bash"), std::nullopt);

  // Under Claude Code a setting for Agent also covers Task, and one for Edit also covers
  // MultiEdit. No value means the policy has no say on that tool, which differs from Off.
  auto agent = ToolPolicy::of({{"Agent", Permission::Off}, {"Edit", Permission::On}});
  EXPECT_EQ(agent.chosen(Engine::ClaudeCode, "Task"), Permission::Off);
  EXPECT_EQ(agent.chosen(Engine::ClaudeCode, "MultiEdit"), Permission::On);
  EXPECT_EQ(agent.chosen(Engine::Codex, "Task"), std::nullopt);
  EXPECT_EQ(agent.chosen(Engine::Corvane, "Task"), std::nullopt);

  EXPECT_EQ(ToolPolicy{}.chosen(Engine::ClaudeCode, "Read"), std::nullopt);
  // When a name is set twice the later entry counts: Edit goes from On to Off, and named lists it
  // once under Off.
  auto last = ToolPolicy::of(
      {{"Edit", Permission::On}, {"Read", Permission::Ask}, {"Edit", Permission::Off}});
  EXPECT_EQ(last.chosen(Engine::ClaudeCode, "Edit"), Permission::Off);
  EXPECT_EQ(last.named(Permission::Off), (std::vector<std::string>{"Edit"}));
}

TEST(Agents, Reading) {
  // maxTurns is the largest 32-bit unsigned value, 4294967295; one more is refused below. A
  // missing description reads as empty text.
  auto agent = agent::Agent::from_json(parsed(R"({"kind":"agent","name":"rev","body":"Look.",
    "permissionMode":"dont-ask","effort":{"high":null},"maxTurns":4294967295,"skills":["a"],
    "tools":["Read","Grep"]})"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->description, "");
  EXPECT_EQ(agent->effort, agent::Effort::High);
  EXPECT_EQ(agent->max_turns, 4294967295u);
  EXPECT_EQ(agent->tools, (agent::Tools{agent::Tools::Kind::Named, {"Read", "Grep"}}));
  EXPECT_EQ(agent->claude_mode(), "dontAsk");

  // A missing description is accepted, yet a null one refuses the agent, as does a null
  // background. The last two rows lack a name and hold a skill that is no string.
  const char* refused[] = {
      R"({"name":"a","effort":"extreme"})",    R"({"name":"a","maxTurns":-1})",
      R"({"name":"a","maxTurns":4294967296})", R"({"name":"a","background":null})",
      R"({"name":"a","description":null})",    R"({"description":"d"})",
      R"({"name":"a","skills":[1]})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(agent::Agent::from_json(parsed(text)));
  }

  using agent::Tools;
  // Tools that cannot be read do not refuse the agent. They are kept as Unreadable, apart from
  // All, so a misspelt "All" or a list with a number in it is not taken for leave to use
  // everything. An empty list is Named with no names, which is also not All.
  const std::pair<const char*, Tools::Kind> tools[] = {
      {R"({"name":"a"})", Tools::Kind::All},
      {R"({"name":"a","tools":"all"})", Tools::Kind::All},
      {R"({"name":"a","tools":"All"})", Tools::Kind::Unreadable},
      {R"({"name":"a","tools":3})", Tools::Kind::Unreadable},
      {R"({"name":"a","tools":null})", Tools::Kind::Unreadable},
      {R"({"name":"a","tools":["x",1]})", Tools::Kind::Unreadable},
      {R"({"name":"a","tools":[]})", Tools::Kind::Named},
  };
  for (const auto& [text, kind] : tools) {
    SCOPED_TRACE(text);
    auto read = agent::Agent::from_json(parsed(text));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tools.kind, kind);
    EXPECT_EQ(read->max_turns, std::nullopt);
  }
}

TEST(Agents, ClaudeModes) {
  // claude_mode gives no value both when no mode is set and when the word is unknown, so a caller
  // cannot tell Ask or bypass from an absent mode by this result.
  const std::pair<std::optional<std::string>, std::optional<std::string_view>> cases[] = {
      {std::nullopt, std::nullopt},
      {"ask", "default"},
      {"plan", "plan"},
      {"auto", "auto"},
      {"dont-ask", "dontAsk"},
      {"accept-edits", "acceptEdits"},
      {"Ask", std::nullopt},
      {"bypass", std::nullopt},
  };
  for (const auto& [mode, claude] : cases) {
    SCOPED_TRACE(mode.value_or("none"));
    agent::Agent agent;
    agent.permission_mode = mode;
    EXPECT_EQ(agent.claude_mode(), claude);
  }
}

TEST(Skills, Reading) {
  // Name is the only key given a value here: the activation falls back to Model, and null args
  // count as absent.
  auto skill = skill::Skill::from_json(parsed(R"({"name":"my skill","args":null})"));
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->activation, skill::Activation::Model);
  EXPECT_EQ(skill->args, std::nullopt);
  auto files =
      skill::Skill::from_json(parsed(R"({"name":"s","activation":"files","globs":["*.md"]})"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->activation, skill::Activation::Files);
  EXPECT_EQ(files->globs, (std::vector<std::string>{"*.md"}));
  EXPECT_EQ(
      skill::Skill::from_json(parsed(R"({"name":"s","activation":{"named":null}})"))->activation,
      skill::Activation::Named);
  EXPECT_FALSE(skill::Skill::from_json(parsed(R"({"name":"s","activation":"Named"})")));
  EXPECT_FALSE(skill::Skill::from_json(parsed(R"({"body":"b"})")));
}

TEST(Instructions, ContextText) {
  // The second instruction has both body and text and the third has neither, so neither adds
  // anything to the context. The skill is passed over for its kind, though it has a body.
  auto harness = Harness::admit({
      parsed(R"({"kind":"instruction","body":"A"})"),
      parsed(R"({"kind":"instruction","body":"x","text":"y"})"),
      parsed(R"({"kind":"instruction"})"),
      parsed(R"({"kind":"skill","name":"s","body":"not this"})"),
      parsed(R"({"kind":"instruction","text":"B"})"),
  });
  EXPECT_EQ(context::of(harness), "Corvane instructions:\nA\n\nB");
  EXPECT_EQ(context::of(Harness{}), "");
  // An instruction with an empty body still counts, so the heading appears alone, whereas a
  // harness without instructions gives empty text.
  EXPECT_EQ(context::of(Harness::admit({parsed(R"({"kind":"instruction","body":""})")})),
            "Corvane instructions:\n");
  // body and text are two spellings of one field, which is why giving both is reported as a
  // duplicate of body.
  EXPECT_EQ(Instruction::from_json(parsed(R"({"body":"x","text":"y"})")).error().message(),
            "duplicate field `body`");
}

} // namespace
} // namespace corvane::harness
