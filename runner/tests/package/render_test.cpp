// The rendered hook lines, hooks files, plugin files, skills and agents, byte for byte, and the
// fail-closed guard run by /bin/sh.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "moment/waits.hpp"
#include "package/render/agent.hpp"
#include "package/render/guard.hpp"
#include "package/render/render.hpp"
#include "package/render/skill.hpp"
#include "scratch.hpp"

namespace corvane::package::render {
namespace {

namespace fs = std::filesystem;
using moment::Moment;

json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

places::Places places_at(const fs::path& home) {
  places::Places p;
  p.home = home;
  p.codex = home / ".codex";
  p.agents = home / ".agents";
  return p;
}

TEST(Render, ShellWordsAndJsonStrings) {
  EXPECT_EQ(shell_word("/usr/local/bin/corvane"), "'/usr/local/bin/corvane'");
  EXPECT_EQ(shell_word("/a/b'c"), "'/a/b'\\''c'");
  EXPECT_EQ(quoted("a\"b\\c\b\t\n\f\r\x01\x1f\u00e9"),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\u00e9\"");
  EXPECT_EQ(pretty(parsed(R"({"b":[],"a":{}})")), "{\n  \"a\": {},\n  \"b\": []\n}\n");
}

TEST(Render, TheCodexPromptLineAsWritten) {
  places::Places places = places_at("/Users/me");
  std::string line =
      guard::hook_command("/usr/local/bin/corvane", guard::codex_removal_hint(places),
                          Moment::Prompt, guard::codex_engine_words);
  EXPECT_EQ(
      line,
      R"(exec /bin/sh -c 'm=$0 f=$1; shift; [ -x "$1" ] || { printf "%s\n" "$m" >&2; exit 2; }; "$@"; s=$?; [ $s -eq 0 ] || [ $s -eq 2 ] && exit $s; printf "%s (it ended with %s)\n" "$f" "$s" >&2; exit 2' 'Corvane stopped this call: its program '\''/usr/local/bin/corvane'\'' cannot be seen from here, so its laws cannot check the call. The program was removed, or it sits in a folder the sandbox does not show: install Corvane in /usr/local/bin and start the run again, or remove its hooks with: rm -f '\''/Users/me/.codex/hooks.json'\''' 'Corvane stopped this call: its program '\''/usr/local/bin/corvane'\'' did not finish its check, so its laws cannot check the call. A place it loads may be hidden from this run, or the program is broken: run `corvane doctor` and start the run again, or remove its hooks with: rm -f '\''/Users/me/.codex/hooks.json'\''' '/usr/local/bin/corvane' hook --guarded prompt --engine codex)");
  EXPECT_EQ(guard::guard_script.size(), 177u);
  EXPECT_EQ(guard::plain_wrapper.size(), 35u);

  auto home = *home::Home::resolve("/Users/me/.corvane");
  EXPECT_EQ(guard::hook_command("/usr/local/bin/corvane", "", Moment::AfterTool,
                                guard::codex_engine_words),
            "'/usr/local/bin/corvane' hook after-tool --engine codex");
  EXPECT_EQ(guard::hook_command("/usr/local/bin/corvane", "", Moment::TurnEnd,
                                guard::claude_engine_words(home)),
            "'/usr/local/bin/corvane' hook --guarded turn-end --engine claude-code --home "
            "'/Users/me/.corvane'");
  EXPECT_EQ(guard::hook_command("/p/corvane", "", Moment::SessionStart, "--engine codex"),
            "exec /bin/sh -c '\"$@\"; exit $?' sh '/p/corvane' hook session-start --engine codex");
  EXPECT_EQ(codex_hook_tail(Moment::Prompt), " hook prompt --engine codex");
  EXPECT_FALSE(line.ends_with(codex_hook_tail(Moment::Prompt)));
}

struct Hooked {
  std::string event;
  Moment moment;
};

// Every entry: its moment's wrapper, its time-out above the relay's wait above the daemon's
// deadline, and `onFailure` for Claude Code's closed guards alone.
void check_entries(const json::Value& file, const std::vector<Hooked>& wanted,
                   engine::Engine engine) {
  ASSERT_EQ(file["description"], hooks_description);
  const auto& hooks = file["hooks"];
  ASSERT_EQ(hooks.size(), wanted.size());
  for (const auto& [event, m] : wanted) {
    SCOPED_TRACE(event);
    ASSERT_TRUE(hooks.contains(event));
    const auto& group = hooks[event];
    ASSERT_EQ(group.size(), 1u);
    ASSERT_EQ(group[0].size(), 1u);
    const auto& entry = group[0]["hooks"][0];
    const auto& waits = moment::waits_of(m, text::to_word(engine), event);
    EXPECT_EQ(entry["timeout"], waits.written.count());
    EXPECT_GT(std::chrono::milliseconds(waits.written), waits.relay);
    EXPECT_GT(waits.relay, waits.daemon);
    bool closed = m == Moment::Prompt || m == Moment::BeforeTool || m == Moment::Permission;
    EXPECT_EQ(entry.contains("onFailure"), closed && engine == engine::Engine::ClaudeCode);
    std::string command = entry["command"];
    EXPECT_EQ(command.starts_with("exec /bin/sh -c 'm=$0"), closed);
    EXPECT_EQ(command.find("--home") != std::string::npos, engine == engine::Engine::ClaudeCode);
    EXPECT_NE(
        command.find(fmt::format(" hook {}{} --engine {}",
                                 m == Moment::Prompt || m == Moment::TurnEnd ? "--guarded " : "",
                                 moment::to_word(m), text::to_word(engine))),
        std::string::npos);
  }
}

TEST(Render, TheHooksFilesOfBothEngines) {
  auto home = *home::Home::resolve("/h/.corvane");
  auto claude = guard::claude_hooks_json("/p/corvane", home, harness::Harness());
  ASSERT_TRUE(claude);
  check_entries(parsed(guard::hooks_file(*claude)),
                {{"SessionStart", Moment::SessionStart},
                 {"UserPromptSubmit", Moment::Prompt},
                 {"PreToolUse", Moment::BeforeTool},
                 {"PostToolUse", Moment::AfterTool},
                 {"PermissionRequest", Moment::Permission},
                 {"Stop", Moment::TurnEnd},
                 {"SubagentStart", Moment::Agent},
                 {"SubagentStop", Moment::Agent},
                 {"PreCompact", Moment::Compact},
                 {"SessionEnd", Moment::SessionEnd},
                 {"Notification", Moment::Notify}},
                engine::Engine::ClaudeCode);

  auto codex = guard::codex_hooks_json("/p/corvane", places_at("/h"));
  ASSERT_TRUE(codex);
  check_entries(parsed(guard::hooks_file(*codex)),
                {{"SessionStart", Moment::SessionStart},
                 {"UserPromptSubmit", Moment::Prompt},
                 {"PreToolUse", Moment::BeforeTool},
                 {"PostToolUse", Moment::AfterTool},
                 {"PermissionRequest", Moment::Permission},
                 {"Stop", Moment::TurnEnd},
                 {"SubagentStart", Moment::Agent},
                 {"SubagentStop", Moment::Agent},
                 {"PreCompact", Moment::Compact},
                 {"PostCompact", Moment::Compact},
                 {"SessionEnd", Moment::SessionEnd},
                 {"PreModelRequest", Moment::Other},
                 {"PostModelRequest", Moment::Other},
                 {"Interrupt", Moment::Other}},
                engine::Engine::Codex);
  // Codex clamps an Interrupt hook to 3 s and says so on every stream: it is written as 3.
  EXPECT_EQ(parsed(guard::hooks_file(*codex))["hooks"]["Interrupt"][0]["hooks"][0]["timeout"], 3);
}

TEST(Render, HookGatesAddTheirEvents) {
  auto home = *home::Home::resolve("/h/.corvane");
  auto gate = [](std::string_view moment, std::optional<std::string_view> event) {
    json::Value v = {{"kind", "hook"},
                     {"id", "g"},
                     {"name", "g"},
                     {"moment", std::string(moment)},
                     {"command", "true"}};
    if (event)
      v["event"] = std::string(*event);
    return v;
  };
  struct Case {
    const char* name;
    json::Value gate;
    std::optional<std::string> added;
  };
  std::vector<Case> cases = {
      {"a narrower after-tool event", gate("after-tool", "PostToolUseFailure"),
       "PostToolUseFailure"},
      {"another moment's event", gate("after-tool", "StopFailure"), std::nullopt},
      {"other without an event", gate("other", std::nullopt), std::nullopt},
      {"an event of other", gate("other", "ConfigChange"), "ConfigChange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto harness = harness::Harness::admit({c.gate});
    ASSERT_EQ(harness.left_out(), std::vector<std::string>{});
    auto hooks = guard::claude_hooks_json("/p/corvane", home, harness);
    ASSERT_TRUE(hooks);
    EXPECT_EQ(hooks->size(), c.added ? 12u : 11u);
    if (c.added) {
      ASSERT_TRUE(hooks->contains(*c.added));
      const auto& entry = hooks->at(*c.added)[0]["hooks"][0];
      EXPECT_EQ(entry["timeout"], 20);
      EXPECT_FALSE(entry.contains("onFailure"));
    }
  }
}

// Runs the line under /bin/sh -c and gives its status and standard error.
std::pair<int, std::string> run(const std::string& line) {
  std::array<int, 2> pipe_fds{};
  EXPECT_EQ(::pipe(pipe_fds.data()), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string err;
  std::array<char, 4096> buffer{};
  ssize_t got = 0;
  while ((got = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0)
    err.append(buffer.data(), static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(Render, TheClosedGuardBlocksWhatCannotBeChecked) {
  testing::Scratch scratch;
  fs::path program = scratch / "it's" / "corvane";
  fs::create_directories(program.parent_path());
  auto line = [&] {
    return guard::hook_command(program, "remove it", Moment::BeforeTool, "--engine codex");
  };
  std::string word = shell_word(program);
  {
    SCOPED_TRACE("missing");
    auto [status, err] = run(line());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, fmt::format("Corvane stopped this call: its program {} cannot be seen from "
                               "here, so its laws cannot check the call. The program was "
                               "removed, or it sits in a folder the sandbox does not show: "
                               "install Corvane in /usr/local/bin and start the run again, or "
                               "remove it\n",
                               word));
  }
  for (int code : {0, 1, 2, 3}) {
    SCOPED_TRACE(code);
    std::ofstream(program) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(program.c_str(), 0755);
    auto [status, err] = run(line());
    if (code == 0 || code == 2) {
      EXPECT_EQ(status, code);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(err.ends_with(fmt::format("or remove it (it ended with {})\n", code))) << err;
      EXPECT_TRUE(err.starts_with(
          fmt::format("Corvane stopped this call: its program {} did not finish", word)));
    }
  }
  // The session-start wrapper passes the status on.
  auto [status, err] = run(guard::hook_command(program, "", Moment::SessionStart, "x"));
  EXPECT_EQ(status, 3);
}

TEST(Render, ThePluginFiles) {
  auto home = *home::Home::resolve("/h/.corvane");
  places::Places places = places_at("/h");
  auto guards = guard::guards(home, places, "/p/corvane", engine::Engine::ClaudeCode,
                              harness::Harness(), trust::grants::Grants());
  ASSERT_TRUE(guards);
  ASSERT_EQ(guards->size(), 4u);
  auto paths = guard::guard_paths(home, places, engine::Engine::ClaudeCode);
  ASSERT_EQ(paths.size(), 5u);
  for (std::size_t i = 0; i < guards->size(); ++i)
    EXPECT_EQ((*guards)[i].path, paths[i]);
  EXPECT_EQ((*guards)[0].content, R"({
  "author": {
    "name": "Corvane"
  },
  "description": "Corvane on this machine: laws, memory, the harness's skills and agents, and the cloud tools.",
  "name": "corvane",
  "version": ")" CORVANE_VERSION R"("
}
)");
  EXPECT_EQ((*guards)[1].content, R"({
  "description": "Corvane's plugin for this machine, written by `corvane package`.",
  "name": "corvane",
  "owner": {
    "name": "Corvane"
  },
  "plugins": [
    {
      "description": "Corvane on this machine.",
      "name": "corvane",
      "source": "./corvane"
    }
  ]
}
)");
  EXPECT_EQ((*guards)[3].content, R"({
  "mcpServers": {
    "corvane": {
      "args": [
        "mcp",
        "--engine",
        "claude-code",
        "--home",
        "/h/.corvane"
      ],
      "command": "/p/corvane"
    }
  }
}
)");
  EXPECT_EQ(registration("/proj", home).content, R"({
  "enabledPlugins": {
    "corvane@corvane": true
  },
  "extraKnownMarketplaces": {
    "corvane": {
      "source": {
        "path": "/h/.corvane/packages/claude",
        "source": "directory"
      }
    }
  }
}
)");
  EXPECT_EQ(registration("/proj", home).path, "/proj/.claude/settings.local.json");

  auto codex = guard::guards(home, places, "/p/corvane", engine::Engine::Codex, harness::Harness(),
                             trust::grants::Grants());
  ASSERT_TRUE(codex);
  ASSERT_EQ(codex->size(), 1u);
  EXPECT_EQ((*codex)[0].path, "/h/.codex/hooks.json");
  EXPECT_TRUE(guard::guards(home, places, "/p/corvane", engine::Engine::Corvane, harness::Harness(),
                            trust::grants::Grants())
                  ->empty());
}

TEST(Render, TheHoldList) {
  auto home = *home::Home::resolve("/h/.corvane");
  EXPECT_EQ(holds(home, harness::Harness()).content, "{\n  \"moments\": []\n}\n");
  EXPECT_EQ(holds(home, harness::Harness::unusable("x")).content,
            "{\n  \"moments\": [\n    \"prompt\"\n  ]\n}\n");
  EXPECT_EQ(holds(home, harness::Harness()).path, "/h/.corvane/packages/holds.json");
}

TEST(Render, SkillsAndAgents) {
  auto harness = harness::Harness::admit({
      parsed(R"({"kind":"skill","name":"deploy","description":"Ship it","body":"Go.\n\n\n",
                 "args":"[env]","activation":"named"})"),
      parsed(R"({"kind":"skill","name":"lint","description":"a \"b\"\nc","body":"  \n",
                 "activation":"files","globs":["src/**","docs/*"]})"),
      parsed(R"({"kind":"skill","name":"con","body":"x"})"),
      parsed(R"({"kind":"agent","name":"rev","description":"Reviews","body":"Look.\u007f\n "})"),
      parsed(R"({"kind":"agent","name":"edit","description":"Edits","body":"Edit.",
                 "permissionMode":"accept-edits"})"),
      parsed(R"({"kind":"agent","name":"plan","body":"Plan.","permissionMode":"dont-ask"})"),
      parsed(R"({"kind":"agent","name":"a b","body":"x"})"),
  });
  auto skills = skill::claude("/plugin", harness);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].path, "/plugin/skills/deploy/SKILL.md");
  EXPECT_EQ(skills[0].content, "---\nname: deploy\ndescription: \"Ship it\"\n"
                               "argument-hint: \"[env]\"\ndisable-model-invocation: true\n---\n"
                               "<!-- Written by Corvane \u00b7 do not edit -->\n\nGo.\n");
  EXPECT_EQ(skills[1].content, "---\nname: lint\ndescription: \"a \\\"b\\\"\\nc\"\n"
                               "paths: \"src/**, docs/*\"\n---\n"
                               "<!-- Written by Corvane \u00b7 do not edit -->\n\n\n");
  auto codex_skills = skill::codex(places_at("/h"), harness);
  ASSERT_EQ(codex_skills.size(), 2u);
  EXPECT_EQ(codex_skills[0].path, "/h/.agents/skills/deploy/SKILL.md");
  EXPECT_EQ(codex_skills[0].content, "---\nname: deploy\ndescription: \"Ship it\"\n---\n"
                                     "<!-- Written by Corvane \u00b7 do not edit -->\n\nGo.\n");

  auto agents = agent::claude("/plugin", harness);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].path, "/plugin/agents/rev.md");

  auto codex_agents = agent::codex(places_at("/h"), harness);
  ASSERT_EQ(codex_agents.size(), 3u);
  EXPECT_EQ(codex_agents[0].path, "/h/.codex/agents/rev.toml");
  EXPECT_EQ(codex_agents[0].content,
            "# Written by Corvane \u00b7 do not edit\nname = \"rev\"\n"
            "description = \"Reviews\"\ndeveloper_instructions = \"Look.\\u007f\"\n");
  // TOML refuses a raw DEL, so an agent that held one would be dropped by Codex.
  toml::table read;
  ASSERT_NO_THROW(read = toml::parse(codex_agents[0].content));
  EXPECT_EQ(read["developer_instructions"].value<std::string>(), "Look.\x7f");

  auto records = agent::session(harness, trust::grants::Grants());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["edit"]["permissionMode"], "default");
  EXPECT_EQ(records["plan"]["permissionMode"], "dontAsk");
  EXPECT_EQ(records["plan"]["prompt"], "Plan.");
}

} // namespace
} // namespace corvane::package::render
