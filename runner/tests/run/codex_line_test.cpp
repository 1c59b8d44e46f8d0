// Codex's argument list, its configuration overrides (each read back as TOML the way `-c`
// reads it), the developer instructions it keeps, and the environment of its box.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "run/codex/line.hpp"
#include "scratch.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;
using cloud::protocol::RunOrder;
using cloud::protocol::RunTool;
using sandbox::session::SessionHome;

// Calls the functions that build Codex's command line, overrides and environment and checks their
// results without starting Codex. The fixture sets up a user folder, a runner home and a session
// home in a scratch folder, and the tests write config.toml files there for the functions to read.
// Where the exact text matters it is compared as a string. Where Codex's reading of it matters,
// as_codex_reads turns the override back into a table first.
constexpr std::string_view session_id = "agt_01h2xcejqtf2nbrexx3vqjhp41";

// Truncates an existing file, so a test can call this again on one path to try the next content.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// An override as `-c` reads it: the key split at every dot, the value parsed as TOML.
toml::table as_codex_reads(const std::string& item) {
  // Only the first equals sign divides key from value, as the value can hold more of them:
  // hooks.state={"k"={trusted_hash="h"}} has the key hooks.state and all the rest as its value.
  auto equals = item.find('=');
  std::string key = item.substr(0, equals);
  std::string document = "value = " + item.substr(equals + 1);
  auto parsed = toml::parse(document);
  toml::table root;
  toml::table* at = &root;
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    // Quotes get no special treatment: a."b.c" falls into the three parts a, "b and c". After the
    // last dot the position is npos, and the oversized length makes substr take whatever remains.
    auto dot = key.find('.', from);
    parts.push_back(key.substr(from, dot - from));
    if (dot == std::string::npos)
      break;
    from = dot + 1;
  }
  // Makes and enters a table for each part but the last, which then receives the value. For
  // permissions.corvane that is one table, permissions, with the entry corvane in it.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    at = at->emplace(parts[i], toml::table{}).first->second.as_table();
  at->insert_or_assign(parts.back(), *parsed["value"].node());
  return root;
}

class Line : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
    fs::create_directories(places.codex);
    fs::create_directories(runner.path());
    session = *SessionHome::for_engine(runner, engine::Engine::Codex, session_id, scratch / "w");
  }
  // Has to come before the runner's home, which is resolved from this folder while the members are
  // being built.
  testing::Scratch scratch;
  home::Home runner = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  SessionHome session;
};

// The prompt starts with a dash on purpose: only the "--" before it keeps it from being read as
// options. The overrides, folder and model stand before resume or fork, and the image after the
// session's id.
TEST_F(Line, TheArgumentsComeInTheirOrder) {
  RunOrder order;
  order.folder = "/w/proj";
  order.prompt = "-rf everything";
  order.model = "gpt-x";
  std::vector<images::Image> kept{{"/own/images/image-1.png", "", images::Media::Png}};
  auto words = args(order, Continuation{Continuation::Kind::Resume, "abc"}, {"a=1", "b=2"}, kept);
  EXPECT_EQ(words, (std::vector<std::string>{
                       "exec", "--json", "--skip-git-repo-check", "--ignore-rules", "--enable",
                       "hooks", "-c", "a=1", "-c", "b=2", "-C", "/w/proj", "-m", "gpt-x", "resume",
                       "abc", "--image=/own/images/image-1.png", "--", "-rf everything"}));
  // Without a model both "-m" and its value must go, as a lone "-m" would take the next word for
  // its value.
  order.model.reset();
  EXPECT_EQ(args(order, Continuation{Continuation::Kind::Fork, "f1"}, {}, {}),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--ignore-rules",
                                      "--enable", "hooks", "-C", "/w/proj", "fork", "f1", "--",
                                      "-rf everything"}));
  // A new turn has no subcommand: six fixed words, "-C" with the folder, then "--" and the prompt
  // make ten.
  EXPECT_EQ(args(order, Continuation{}, {}, {}).size(), 10u);
}

TEST_F(Line, TomlStringsEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(toml_string(""), R"("")");
  EXPECT_EQ(toml_string(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(toml_string("a\nb\x1b\x7f"), R"("a\u000Ab\u001B\u007F")");
  // The bytes C2 85 are U+0085, a control character outside ASCII, and are escaped. C2 A0 is the
  // no-break space U+00A0, which is no control character and stays as it is.
  EXPECT_EQ(toml_string("\xC2\x85 \xC2\xA0 é"), "\"\\u0085 \xC2\xA0 é\"");
  for (std::string_view text : {"a\"b\\c\nd\te", "\xC2\x9F\x01 ünï", "plain"}) {
    auto parsed = toml::parse("v = " + toml_string(text));
    EXPECT_EQ(parsed["v"].value<std::string>(), std::string(text));
  }
}

TEST_F(Line, TheInnerBoxNamesTheProfileCodexReadsAndDeniesOnlyHeldPaths) {
  fs::create_directories(scratch / "has");
  // Only the folder `has` is created, not the odd path in it, and that path is denied all the
  // same. The path under `none`, whose folder is missing, and "/" are left out, so one entry of
  // three remains.
  auto odd = scratch / "has" / "a \"q\" \\ b\nc";
  auto items = inner_box({odd, scratch / "none" / "x", "/"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], R"(approval_policy="never")");
  EXPECT_EQ(items[1], R"(default_permissions="corvane")");
  EXPECT_TRUE(items[2].starts_with("permissions.corvane={"));
  // A basic TOML string cannot hold a raw newline, so an unescaped one in a path would make the
  // whole override invalid.
  EXPECT_NE(items[2].find("\\u000A"), std::string::npos);
  // Codex splits the key at its dots without reading quotes: the profile is `corvane` itself.
  auto read = as_codex_reads(items[2]);
  auto* profile = read["permissions"]["corvane"].as_table();
  ASSERT_NE(profile, nullptr) << items[2];
  EXPECT_EQ((*profile)["extends"].value<std::string>(), ":workspace");
  auto* filesystem = (*profile)["filesystem"].as_table();
  ASSERT_NE(filesystem, nullptr);
  EXPECT_EQ(filesystem->size(), 1u);
  EXPECT_EQ((*filesystem)[odd.string()].value<std::string>(), "deny");
  EXPECT_EQ(as_codex_reads(items[1])["default_permissions"].value<std::string>(), "corvane");
  // With no path to deny, the profile is still written with an empty filesystem table, so the name
  // given in default_permissions still refers to something.
  EXPECT_TRUE(inner_box({scratch / "none" / "x"})[2].ends_with("filesystem={}}"));
}

TEST_F(Line, DrivenOverridesDenyTheSecretPlacesAndTheSocketAndCarryHookTrust) {
  fs::create_directories(places.home / ".ssh");
  TrustedHooks trusted{{(places.codex / "hooks.json").string() + ":pre_tool_use:0:0", "sha256:1"}};
  auto items = driven(places, runner, session, trusted);
  // The three items of the inner box come first, then sqlite_home and hooks.state, so the indexes
  // below depend on this order.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3], "sqlite_home=" + toml_string((session.own / "state").string()));
  EXPECT_EQ(items[4],
            "hooks.state={" +
                toml_string((session.home / "hooks.json").string() + ":pre_tool_use:0:0") +
                "={trusted_hash=\"sha256:1\"}}");
  auto profile = as_codex_reads(items[2]);
  auto denied = profile["permissions"]["corvane"]["filesystem"];
  // The socket has the lock's path with the extension sock. It is looked for only if its folder
  // exists, since the profile leaves out a path whose folder is missing.
  auto socket = fs::path(runner.runner_lock()).replace_extension("sock");
  if (fs::is_directory(socket.parent_path())) {
    EXPECT_TRUE(denied[socket.string()]) << items[2];
  }
  EXPECT_TRUE(denied[(places.home / ".ssh").string()]) << items[2];
  // The hook's key has a dot in hooks.json, but it stands after the equals sign, inside the
  // braces, where the splitting at dots does not reach it.
  auto state = as_codex_reads(items[4]);
  EXPECT_EQ(state["hooks"]["state"][(session.home / "hooks.json").string() + ":pre_tool_use:0:0"]
                 ["trusted_hash"]
                     .value<std::string>(),
            "sha256:1");
}

TEST_F(Line, HookTrustMovesOnlyForKeysInTheUsersCodexFolder) {
  // The second hash contains a quote, which shows that hashes are escaped like keys. The first key
  // lies outside the user's Codex folder and is dropped.
  TrustedHooks trusted{{"/elsewhere/hooks.json:pre_tool_use:0:0", "sha256:1"},
                       {(places.codex / "hooks.json").string() + ":stop:0:0", "sha256:\"2"}};
  EXPECT_EQ(hooks_state(places, session, trusted),
            "hooks.state={" + toml_string((session.home / "hooks.json").string() + ":stop:0:0") +
                "={trusted_hash=\"sha256:\\\"2\"}}");
  // When no key can be moved there is no override at all, not one with an empty table, which is
  // why driven gives four items below instead of five.
  EXPECT_FALSE(hooks_state(places, session, {trusted[0]}));
  EXPECT_FALSE(hooks_state(places, session, {}));
  EXPECT_EQ(driven(places, runner, session, {trusted[0]}).size(), 4u);
}

TEST_F(Line, WebSearchIsDisabledWhenTheOrderOrALawWatchesIt) {
  auto none = harness::Harness::admit({});
  // With no law, web search is left alone if the order does not name it or has it on. Ask disables
  // it just as off does.
  EXPECT_FALSE(web_search({}, none));
  EXPECT_FALSE(web_search({RunTool{"web_search", harness::Permission::On}}, none));
  EXPECT_EQ(web_search({RunTool{"web_search", harness::Permission::Ask}}, none),
            R"(web_search="disabled")");
  EXPECT_EQ(web_search({RunTool{"web_search", harness::Permission::Off}}, none),
            R"(web_search="disabled")");
  // Another tool being off has no effect on web search.
  EXPECT_FALSE(web_search({RunTool{"Bash", harness::Permission::Off}}, none));
  // This law looks at tools of the kind fetch before they run. That is enough to disable web
  // search even though the order below has it on.
  auto watching = harness::Harness::admit({json::Value::parse(R"({"kind":"law",
    "resourceId":"rsc_f","spec":{"layer":"you","events":["before-tool"],"enforcement":"block",
    "message":"No fetching.","match":{"toolKind":"fetch","pattern":null,"conditions":[]},
    "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["x"]},
    "timeoutS":5},"runtime":null,"learnedFrom":null,"cases":[]}})")});
  EXPECT_EQ(web_search({RunTool{"web_search", harness::Permission::On}}, watching),
            R"(web_search="disabled")");
}

TEST_F(Line, TheFirstInstructionsFoundWinEvenWhenBlank) {
  // The nearest file that has the key decides: the one in sub goes before the one in proj, and
  // both go before the user's Codex folder.
  auto work = places.home / "proj" / "sub";
  fs::create_directories(work);
  write(places.codex / "config.toml", "developer_instructions = \"Be brief.\"\n");
  EXPECT_EQ(their_instructions(places, work), "Be brief.");
  // A blank text counts as found. It hides "Be brief." from the user's folder and gives no
  // instructions, whereas the file without the key further down is passed over.
  write(places.home / "proj" / ".codex" / "config.toml", "developer_instructions = \"  \"\n");
  EXPECT_FALSE(their_instructions(places, work));
  write(places.home / "proj" / ".codex" / "config.toml", "model = \"x\"\n");
  EXPECT_EQ(their_instructions(places, work), "Be brief.");
  // The text is returned as written, with its leading spaces and final newline, so blanks matter
  // only when there is nothing else.
  write(places.home / "proj" / "sub" / ".codex" / "config.toml",
        "developer_instructions = \"  Near.\\n\"\n");
  EXPECT_EQ(their_instructions(places, work), "  Near.\n");
}

TEST_F(Line, InstructionsAreReadOnlyFromAStringKeyOfValidToml) {
  const auto file = scratch / "c.toml";
  // A number, a key inside another table, broken TOML, a byte that is not UTF-8 and an empty file
  // all give std::nullopt, the same answer as a missing file.
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"developer_instructions = \"hi\"", "hi"},
      {"developer_instructions = 3", std::nullopt},
      {"[x]\ndeveloper_instructions = \"nested\"", std::nullopt},
      {"developer_instructions = \"unterminated", std::nullopt},
      {"developer_instructions = \"\xff\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, expected] : rows) {
    SCOPED_TRACE(content);
    write(file, content);
    EXPECT_EQ(developer_instructions_in(file), expected);
  }
  EXPECT_FALSE(developer_instructions_in(scratch / "missing.toml"));
}

TEST_F(Line, EveryMcpServerButTheGatewayIsTurnedOffByItsOwnTransport) {
  auto work = places.home / "proj" / "sub";
  fs::create_directories(work);
  // Having no configuration file is no error: there is nothing to turn off, so the list is empty.
  EXPECT_EQ(servers_off(places, work), std::vector<std::string>{});
  // The server partial has neither command nor url here. Its transport comes from the project's
  // file below, which also gives db a second, different one.
  write(places.codex / "config.toml",
        "[mcp_servers.corvane]\ncommand = \"/usr/bin/corvane\"\n"
        "[mcp_servers.db]\ncommand = \"db-mcp\"\nargs = [\"--rw\"]\n"
        "[mcp_servers.web-1]\nurl = \"https://mcp.example/\"\n"
        "[mcp_servers.partial]\nenabled = true\n");
  write(places.home / "proj" / ".codex" / "config.toml",
        "[mcp_servers.db]\nurl = \"https://other.example/\"\n"
        "[mcp_servers.partial]\ncommand = \"p\"\n[mcp_servers.near]\ncommand = \"n \\\"x\\\"\"\n");
  auto off = servers_off(places, work);
  ASSERT_TRUE(off) << off.error();
  // The user's file is read first, so db keeps its command and the project's url for it is not
  // used. Servers are listed under the file that gave their transport, which puts partial after
  // near, and args are not repeated.
  EXPECT_EQ(*off, (std::vector<std::string>{
                      R"(mcp_servers.db={command="db-mcp",enabled=false})",
                      R"(mcp_servers.web-1={url="https://mcp.example/",enabled=false})",
                      R"(mcp_servers.near={command="n \"x\"",enabled=false})",
                      R"(mcp_servers.partial={command="p",enabled=false})",
                  }));
  // Each reads back, as `-c` reads it, as a server Codex can hold and keeps off.
  for (const auto& item : *off) {
    auto read = as_codex_reads(item);
    // An override names one server, so the first entry under mcp_servers is the one it turns off.
    const auto& server = *read["mcp_servers"].as_table()->begin()->second.as_table();
    EXPECT_EQ(server["enabled"].value<bool>(), false) << item;
    EXPECT_TRUE(server["command"] || server["url"]) << item;
  }
}

// Unlike the developer instructions, which are simply absent when a file is broken, an unreadable
// server list is an error, since a server in it could not be turned off.
TEST_F(Line, AServerThatCannotBeTurnedOffRefusesTheTurn) {
  const auto config = places.codex / "config.toml";
  // The key my.db would be split at its dot by `-c` and so reach another table. Messages are
  // compared by their beginning, which leaves the TOML parser's own wording out of the test.
  const std::pair<std::string_view, std::string> rows[] = {
      {"[mcp_servers.\"my.db\"]\ncommand = \"x\"\n",
       "the Codex MCP server \"my.db\" in " + config.string() +
           " cannot be turned off on Codex's command line, and a driven turn starts no server "
           "but Corvane's: name it with letters, digits, \"-\" and \"_\" only"},
      {"[mcp_servers.\"a b\"]\nurl = \"https://x/\"\n", "the Codex MCP server \"a b\" in"},
      {"[mcp_servers.\"\"]\ncommand = \"x\"\n", "the Codex MCP server \"\" in"},
      {"[mcp_servers\ncommand = 1\n",
       "the Codex configuration " + config.string() + " is not valid TOML ("},
      {"x = \"\xff\"\n", "the Codex configuration " + config.string() +
                               " is not valid TOML (it is not UTF-8), so its MCP servers cannot "
                               "be turned off for the turn"},
  };
  for (const auto& [content, message] : rows) {
    SCOPED_TRACE(content);
    write(config, content);
    auto off = servers_off(places, places.home);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with(message)) << off.error();
  }
  // A pipe in a file's place is read as what it holds now, never waited on.
  fs::remove(config);
  // No one has the pipe open for writing, so it holds nothing and counts as an empty
  // configuration.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(servers_off(places, places.home), std::vector<std::string>{});
  // The pipe has to go before the next write, because opening a pipe for writing waits until
  // someone reads from it.
  fs::remove(config);
  // The limit is 8 * 1024 * 1024 = 8388608 bytes, and this file is one byte longer. Made of "#"
  // alone it is a valid TOML comment, so its size is the only reason to refuse it.
  write(config, std::string(8 * 1024 * 1024 + 1, '#'));
  auto large = servers_off(places, places.home);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "the Codex configuration " + config.string() +
                               " is larger than 8388608 bytes, so its MCP servers cannot be "
                               "turned off for the turn");
}

TEST_F(Line, OrderInstructionsFollowTheUsersAfterABlankLine) {
  EXPECT_EQ(developer_instructions("A", "B"), R"(developer_instructions="A\u000A\u000AB")");
  EXPECT_EQ(developer_instructions(std::nullopt, "B"), R"(developer_instructions="B")");
  EXPECT_FALSE(developer_instructions("A", std::nullopt));
}

TEST_F(Line, TheBoxGetsTheHomesAndAPathLedByTheHookProgram) {
  command::HookProgram program{scratch / "bin" / "corvane"};
  auto variables = handed(places, runner, program, session);
  ASSERT_TRUE(variables);
  // The pairs are checked by position, so a variable added before PATH would shift the indexes
  // below.
  ASSERT_EQ(variables->size(), 4u);
  EXPECT_EQ((*variables)[0], (std::pair<std::string, std::string>{"HOME", places.home.string()}));
  EXPECT_EQ((*variables)[1],
            (std::pair<std::string, std::string>{"CODEX_HOME", session.home.string()}));
  EXPECT_EQ((*variables)[2],
            (std::pair<std::string, std::string>{"CORVANE_HOME", runner.path().string()}));
  EXPECT_EQ((*variables)[3].first, "PATH");
  EXPECT_TRUE((*variables)[3].second.starts_with((scratch / "bin").string() + ":"));
  // A bare program name has no folder to lead PATH with, and the colon in "/a:b" would split it
  // into the two entries "/a" and "b". Either way no variables are given at all.
  EXPECT_FALSE(handed(places, runner, command::HookProgram{"corvane"}, session));
  EXPECT_FALSE(handed(places, runner, command::HookProgram{"/a:b/corvane"}, session));
}

} // namespace
} // namespace corvane::run::codex
