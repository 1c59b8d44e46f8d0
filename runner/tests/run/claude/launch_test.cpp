// The argument list and settings text Claude Code gets, against golden files (the room's folder
// written "<root>", the runner socket "<socket>"; CORVANE_UPDATE_GOLDEN=1 writes them afresh),
// the two tool lists, the widening check, and the standard-input line and environment.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "guard/builtin/builtin.hpp"
#include "room.hpp"
#include "sandbox/policy/plan.hpp"

namespace corvane::run::claude {
namespace {

using cloud::protocol::RunPermission;
using harness::Permission;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Room;
namespace fs = std::filesystem;

const fs::path golden_folder = fs::path(CORVANE_TEST_DATA) / "claude/golden";

// With the variable's first character `1` the file is written and nothing is compared, so such a
// run passes whatever the text is. Any other value, or none, compares. The assertion inside leaves
// only this function, so the calling test goes on after an absent file.
void golden(const std::string& name, const std::string& text) {
  const auto file = golden_folder / name;
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(file) << text;
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no golden file at " << file;
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(text, kept.str()) << name;
}

// Takes the list by value so that a test can write its settings as a braced list.
ToolPolicy policy_of_tools(std::vector<std::pair<std::string, Permission>> tools) {
  return ToolPolicy::of(tools);
}

// One word to a line, with a newline after the last too, so a changed argument shows as one
// changed line in the golden file.
std::string lines(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words)
    out += w + "\n";
  return out;
}

TEST(ClaudeArguments, MatchTheGoldenListForEachContinuation) {
  Room room;
  const auto home = room.home();
  const auto settings = inner_box(room.places, home);
  const auto denied = denied_tools(room.places, home);
  // Holds all three settings at once: one tool off, two on and one of the defaults set to ask, so
  // the golden file shows what each does to the two lists.
  const auto tools = policy_of_tools({{"Edit", Permission::Off},
                                      {"WebFetch", Permission::On},
                                      {"Grep", Permission::Ask},
                                      {"Write", Permission::On}});
  const auto plugin = home.claude_plugin();

  // A fixed id, not one from `native_for`, which makes a new one on each call and would never
  // match a golden file.
  const SessionArg fresh{SessionArg::Kind::Fresh, "3f0c8a52-6f0e-4c2b-9d51-7a4e2b9c1d00"};
  auto fresh_args = args(plugin, std::nullopt, fresh, std::nullopt, settings, denied, tools);
  // `shown` replaces the room's own folder, which would otherwise make the text differ from one
  // room to the next.
  golden("args-new.txt", room.shown(lines(fresh_args)));

  const fs::path agents = room.runner / "packages/claude/agents.json";
  const SessionArg fork{SessionArg::Kind::Fork, "5b2d"};
  // The opposite case to the fresh list: an agents file, a named model and no tool settings.
  auto fork_args = args(plugin, agents, fork, "sonnet", settings, denied, {});
  golden("args-fork.txt", room.shown(lines(fork_args)));

  // The fork's three words stand between the settings and the model; no agents pair without a
  // packaged list, and the rest keeps its order.
  auto at = std::find(fork_args.begin(), fork_args.end(), "--resume");
  ASSERT_NE(at, fork_args.end());
  // The word before `--resume` is the settings text, which fixes where the session words go.
  // Stepping back relies on the assertion above and on the list not starting with `--resume`.
  EXPECT_EQ(*(at - 1), settings);
  EXPECT_THAT(std::vector(at, at + 5),
              ElementsAre("--resume", "5b2d", "--fork-session", "--model", "sonnet"));
  EXPECT_EQ(std::count(fresh_args.begin(), fresh_args.end(), "--agents"), 0);
  // No model was passed for the fresh list, so this is the default.
  EXPECT_EQ(*(std::find(fresh_args.begin(), fresh_args.end(), "--model") + 1), "haiku");
  // An `off` tool follows the denied entries, one argument of its own.
  EXPECT_EQ(fresh_args.back(), "Edit");
  // The word before the last is the final denied entry, so nothing stands between the fixed list
  // and the tools turned off.
  EXPECT_EQ(*(fresh_args.end() - 2), denied.back());
}

TEST(ClaudeArguments, SettingsTextMatchesItsGoldenFile) {
  Room room;
  const auto text = inner_box(room.places, room.home());
  // The settings text has no newline of its own; one is added so that the golden file ends in one.
  golden("settings.json", room.shown(text) + "\n");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  // One line, keys sorted at every level, the socket last among the denied places.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Parsing and printing again must give the same bytes, which catches stray spaces or a different
  // key order that a comparison of values would let through.
  EXPECT_EQ(json::compact(*parsed), text);
  const auto& denied = (*parsed)["sandbox"]["filesystem"]["denyRead"];
  EXPECT_EQ(denied.back(), runner_socket(room.home()).string());
  EXPECT_EQ(denied, (*parsed)["sandbox"]["filesystem"]["denyWrite"]);
  // The one extra entry is the runner's socket. A place added to the settings but not to
  // `unreachable`, or the other way round, breaks the count.
  EXPECT_EQ(denied.size(), sandbox::policy::unreachable(room.places, room.home()).size() + 1);
}

TEST(ClaudeArguments, DeniedEntriesCoverEveryPlaceAndProtectedName) {
  Room room;
  const auto home = room.home();
  const auto denied = denied_tools(room.places, home);
  const auto unreachable = sandbox::policy::unreachable(room.places, home);
  for (const auto& place : unreachable) {
    const auto rule = rule_path(place);
    EXPECT_NE(std::find(denied.begin(), denied.end(), "Read(" + rule + ")"), denied.end()) << rule;
    EXPECT_NE(std::find(denied.begin(), denied.end(), "Read(" + rule + "/**)"), denied.end());
  }
  // Built by hand, not through `rule_path`: the extra slash before an absolute path gives the same
  // leading `//`.
  for (const auto& folder : {room.runner, room.user / ".codex", room.user / ".claude"})
    EXPECT_NE(std::find(denied.begin(), denied.end(), "Edit(/" + folder.string() + "/**)"),
              denied.end())
        << folder;
  EXPECT_NE(std::find(denied.begin(), denied.end(),
                      "Edit(/" + (room.user / ".claude.json").string() + ")"),
            denied.end());
  // The protected names close the list, three entries each, ".git" first.
  ASSERT_GE(denied.size(), 60u);
  // The 60 entries are 20 names at three each, and the first three belong to `.git`. Adding or
  // removing a protected name moves this start, so both numbers and the size check above must
  // change with it.
  EXPECT_THAT(std::vector(denied.end() - 60, denied.end() - 57),
              ElementsAre("Edit(**/.git/**)", "Edit(//**/.git/**)", "Edit(~/.git/**)"));
  EXPECT_THAT(
      std::vector(denied.end() - 3, denied.end()),
      ElementsAre("Edit(**/.bash_aliases)", "Edit(//**/.bash_aliases)", "Edit(~/.bash_aliases)"));
}

// The names Claude Code's "Edit" is denied on are those the built-in laws keep: a write to
// each, in the project, is denied by both, the shell's alias file among them.
TEST(ClaudeArguments, EditDeniesNameWhatTheBuiltinLawsKeep) {
  Room room;
  const auto home = room.home();
  const auto denied = denied_tools(room.places, home);
  const auto laws = guard::builtin::Builtin::of(room.places, home);
  std::vector<std::string> names;
  for (const auto& [name, folder] : protected_names) {
    names.emplace_back(name);
    const std::string named = folder ? fmt::format("{}/**", name) : std::string(name);
    SCOPED_TRACE(named);
    // Every name must be denied under all three leads; one lead left out fails here and is named
    // in the output.
    for (const char* lead : {"**/", "//**/", "~/"})
      EXPECT_NE(std::find(denied.begin(), denied.end(), fmt::format("Edit({}{})", lead, named)),
                denied.end())
          << lead;
    const fs::path file = folder ? room.project / name / "x" : room.project / name;
    const json::Value input = {{"file_path", file.string()}, {"content", "x"}};
    const auto ruling = laws.rule(engine::ToolKind::Write, "Write", input, nullptr);
    ASSERT_TRUE(ruling);
    // A denial by some other law would not do: the ruling must come from the law that guards these
    // files.
    EXPECT_EQ(ruling->law, guard::laws::own::guard_files);
  }
  // The loop checks only names that are still in the list, so it would pass if this one were
  // removed. This line keeps it there.
  EXPECT_THAT(names, Contains(".bash_aliases"));
}

// An absolute path gains a second slash and a relative one gets a single slash. A drive letter is
// lowered and loses its colon, with backslashes turned, so `C:\Users\a` becomes `//c/Users/a`. A
// byte that is not UTF-8 becomes the three-byte replacement character. The literals are split
// before `b`, since that letter would otherwise be read as part of the hex escape.
TEST(ClaudeArguments, RulePaths) {
  struct Row {
    std::string path, rule;
  } rows[] = {
      {"/Users/a", "//Users/a"},
      {"C:\\Users\\a", "//c/Users/a"},
      {"d:/x", "//d/x"},
      {"relative/x", "/relative/x"},
      {std::string("/a\xff") + "b", "//a\xef\xbf\xbd"
                                    "b"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(rule_path(row.path), row.rule) << row.path;
}

TEST(ClaudeTools, AllowedValueFollowsThePolicy) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Permission>> tools;
    std::string allowed;
    std::vector<std::string> off;
  } rows[] = {
      {"no policy", {}, "Read Edit(./**) Glob Grep Task Agent mcp__corvane", {}},
      {"grep asks",
       {{"Grep", Permission::Ask}},
       "Read Edit(./**) Glob Task Agent mcp__corvane",
       {}},
      {"edit off", {{"Edit", Permission::Off}}, "Read Glob Grep Task Agent mcp__corvane", {"Edit"}},
      {"webfetch and write on",
       {{"WebFetch", Permission::On}, {"Write", Permission::On}},
       "Read Edit(./**) Glob Grep Task Agent mcp__corvane WebFetch Write(./**)",
       {}},
      {"a default named on adds nothing",
       {{"Read", Permission::On}, {"NotebookEdit", Permission::On}},
       "Read Edit(./**) Glob Grep Task Agent mcp__corvane NotebookEdit(./**)",
       {}},
      // The policy names Claude Code's Task as Agent: one setting drops both words.
      {"agent off",
       {{"Agent", Permission::Off}},
       "Read Edit(./**) Glob Grep mcp__corvane",
       {"Agent"}},
      {"gateway asks",
       {{"mcp__corvane", Permission::Ask}},
       "Read Edit(./**) Glob Grep Task Agent",
       {}},
      {"mcp tools on and off",
       {{"mcp__my_db__query", Permission::On}, {"web_search", Permission::Off}},
       "Read Edit(./**) Glob Grep Task Agent mcp__corvane mcp__my_db__query",
       {"web_search"}},
  };
  Room room;
  const auto denied = denied_tools(room.places, room.home());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto policy = policy_of_tools(row.tools);
    EXPECT_EQ(allowed_tools(policy), row.allowed);
    const auto list = args("/p", std::nullopt, {SessionArg::Kind::Fresh, "id"}, std::nullopt, "{}",
                           denied, policy);
    // Steps past the flag to its first value. The fixed denied entries come first, so what is left
    // after `denied.size()` words is exactly the tools turned off; this works because `args` puts
    // nothing after them.
    const auto start = std::find(list.begin(), list.end(), "--disallowedTools") + 1;
    std::vector<std::string> after(start + static_cast<std::ptrdiff_t>(denied.size()), list.end());
    EXPECT_EQ(after, row.off);
  }
}

// With off first and on second the answer is on, so a repeated name is settled by position and not
// by the stricter setting.
TEST(ClaudeTools, LaterEntryOfOneNameWins) {
  const auto policy = tool_policy({{"Grep", Permission::Off}, {"Grep", Permission::On}});
  EXPECT_EQ(policy.chosen(engine::Engine::ClaudeCode, "Grep"), Permission::On);
}

// Only plan and dontAsk become words on the command line; the other four modes add none, so
// nothing in the arguments tells them apart.
TEST(ClaudeArguments, PermissionModesAndAppendedPrompt) {
  struct Row {
    RunPermission mode;
    std::vector<std::string> words;
  } rows[] = {
      {RunPermission::Plan, {"--permission-mode", "plan"}},
      {RunPermission::DontAsk, {"--permission-mode", "dontAsk"}},
      {RunPermission::Ask, {}},
      {RunPermission::AcceptEdits, {}},
      {RunPermission::Auto, {}},
      {RunPermission::Bypass, {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(permission_args(row.mode), row.words) << static_cast<int>(row.mode);
  // An empty prompt still gives the flag and an empty value; only an absent one leaves both out.
  EXPECT_THAT(appended_prompt(std::string()), ElementsAre("--append-system-prompt", ""));
  EXPECT_THAT(appended_prompt("be brief"), ElementsAre("--append-system-prompt", "be brief"));
  EXPECT_THAT(appended_prompt(std::nullopt), IsEmpty());
}

TEST(ClaudeArguments, SessionArgumentOfEachContinuation) {
  const auto fresh = native_for(Continuation{});
  EXPECT_EQ(fresh.kind, SessionArg::Kind::Fresh);
  // A version 4 UUID as text has 36 characters, and its version digit stands after 8 + 1 + 4 + 1
  // characters, at index 14. The size is asserted first because the next line indexes into the id.
  ASSERT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.id[14], '4');
  EXPECT_NE(native_for(Continuation{}).id, fresh.id);
  // Resume and fork carry the given id through unchanged; only a fresh session makes its own.
  EXPECT_EQ(native_for({Continuation::Kind::Resume, "abc"}),
            (SessionArg{SessionArg::Kind::Resume, "abc"}));
  EXPECT_EQ(native_for({Continuation::Kind::Fork, "abc"}),
            (SessionArg{SessionArg::Kind::Fork, "abc"}));
}

TEST(ClaudeInput, SaidLine) {
  // Without pictures the content is a plain string. Quotes in the prompt are escaped, and the
  // closing newline ends the one line the program reads.
  EXPECT_EQ(
      said("hi \"there\"", {}),
      "{\"message\":{\"content\":\"hi \\\"there\\\"\",\"role\":\"user\"},\"type\":\"user\"}\n");
  // With pictures the content becomes a list, pictures first in their given order and the text
  // last. The four bytes of the first encode to `iVBORw==` with padding, the six of the second to
  // `R0lGODlh` without, so both endings of base64 are covered.
  const Picture two[] = {{"image/png", "\x89PNG"}, {"image/gif", "GIF89a"}};
  auto line = said("look", two);
  ASSERT_TRUE(line.ends_with("\n"));
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed);
  const auto& content = (*parsed)["message"]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0], json::parse(R"({"type":"image","source":{"type":"base64",
      "media_type":"image/png","data":"iVBORw=="}})")
                            .value());
  EXPECT_EQ(content[1]["source"]["data"], "R0lGODlh");
  EXPECT_EQ(content[2], json::parse(R"({"type":"text","text":"look"})").value());
}

TEST(ClaudeEnvironment, ThreeEntriesInOrderAndNoRunnerHome) {
  Room room;
  const auto home = room.home();
  auto session =
      sandbox::session::SessionHome::claude(home, "agt_01hz3k4m5n6p7q8r9s0t1v2w3x", room.project);
  ASSERT_TRUE(session);
  const command::HookProgram program{room.runner / "bin/corvane"};
  auto env = environment(program, std::string("/usr/bin:/bin"), *session);
  ASSERT_TRUE(env) << env.error().message();
  ASSERT_EQ(env->size(), 3u);
  EXPECT_EQ((*env)[0].first, "PATH");
  // The folder of the hook program leads the search path and the given path follows it unchanged,
  // so a program of the same name elsewhere is not found first.
  EXPECT_EQ((*env)[0].second, (room.runner / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ((*env)[1],
            (std::pair<std::string, std::string>{
                "CLAUDE_CONFIG_DIR",
                (room.runner / "session-homes/agt_01hz3k4m5n6p7q8r9s0t1v2w3x/claude-code/home")
                    .string()}));
  EXPECT_EQ((*env)[2],
            (std::pair<std::string, std::string>{"CLAUDE_SECURESTORAGE_CONFIG_DIR", ""}));
  // A program with no folder cannot lead the search path.
  EXPECT_FALSE(environment({"corvane"}, std::nullopt, *session));
}

TEST(ClaudeEnvironment, PackagedAgentsOnlyWhenTheFileExists) {
  Room room;
  const auto home = room.home();
  EXPECT_EQ(packaged_agents(home), std::nullopt);
  // Makes `packages/claude` on the way, which the stream below would not do. The folder it ends in
  // has a name close to the wanted file's.
  fs::create_directories(room.runner / "packages/claude/agents.json.d");
  std::ofstream(room.runner / "packages/claude/agents.json") << "{}";
  EXPECT_EQ(packaged_agents(home), room.runner / "packages/claude/agents.json");
}

TEST(ClaudeSettings, NonUtf8PlacesAreNamedAsUnnameable) {
  Room room;
  EXPECT_EQ(unnameable(room.places, room.home()), std::nullopt);
  // The byte 0xff never occurs in UTF-8, so this path cannot be written as JSON text. What is
  // reported names it with the replacement character in that byte's place.
  room.places.codex = room.user / "\xff-codex";
  auto found = unnameable(room.places, room.home());
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("\xef\xbf\xbd-codex"), std::string::npos);
}

} // namespace
} // namespace corvane::run::claude

namespace corvane::run::claude {
namespace {

TEST(ClaudeLaunch, GathersEverythingTheBoxIsHanded) {
  Room room;
  const auto home = room.home();
  auto session =
      sandbox::session::SessionHome::claude(home, "agt_01hz3k4m5n6p7q8r9s0t1v2w3x", room.project);
  ASSERT_TRUE(session);
  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  order.folder = room.project;
  order.prompt = "plan it";
  order.permission_mode = RunPermission::Plan;
  order.instructions = "be brief";
  order.tools = {{"Bash", Permission::Off}};
  const command::HookProgram program{room.runner / "bin/corvane"};
  // The test changes `order` and `room.places` further down and expects the next `launch_of` to
  // follow, so this refers to them and does not hold copies. Both must outlive it.
  Gathered gathered{order,
                    room.places,
                    home,
                    *session,
                    program,
                    {SessionArg::Kind::Resume, "abc"},
                    {},
                    std::string("/usr/bin"),
                    std::string("https://api.example.com/v1")};
  auto launch = launch_of(gathered);
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->input,
            "{\"message\":{\"content\":\"plan it\",\"role\":\"user\"},\"type\":\"user\"}\n");
  // The tail of the list in order: the tool turned off, the permission mode, the appended prompt.
  // Words added at the end of the launch move these five.
  EXPECT_THAT(
      std::vector(launch->args.end() - 5, launch->args.end()),
      ElementsAre("Bash", "--permission-mode", "plan", "--append-system-prompt", "be brief"));
  auto variables = variables_of(gathered);
  ASSERT_TRUE(variables);
  ASSERT_EQ(variables->size(), 3u);
  EXPECT_EQ(variables->at(0).first, "PATH");
  EXPECT_EQ(variables->at(0).second, (room.runner / "bin").string() + ":/usr/bin");
  // The API's host is reached, and a plan run writes nothing in its folder.
  EXPECT_NE(std::find(launch->policy.hosts.begin(), launch->policy.hosts.end(), "api.example.com"),
            launch->policy.hosts.end());
  for (const auto& written : launch->policy.writes)
    EXPECT_FALSE(written == room.project) << written;

  // The same gathered input with two changes: a mode that may edit, and no base URL. The project
  // folder now has to be among the writes, which the plan run above must not have.
  order.permission_mode = RunPermission::AcceptEdits;
  gathered.base_url.reset();
  auto editing = launch_of(gathered);
  ASSERT_TRUE(editing);
  EXPECT_NE(std::find(editing->policy.writes.begin(), editing->policy.writes.end(), room.project),
            editing->policy.writes.end());
  EXPECT_EQ(editing->args.back(), "be brief");
  // This mode adds no words, so the tail shrinks to `Bash`, the flag and the prompt, and `Bash`
  // stands third from the end.
  EXPECT_EQ(*(editing->args.end() - 3), "Bash");

  // One place that cannot be named is enough to refuse the whole launch, since a settings text
  // that left it out would not deny it.
  room.places.codex = room.user / "\xff";
  auto refused = launch_of(gathered);
  // Asserted before `error()` is read, which may be done only on a failed result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LaunchError::Kind::Unboxable);
  EXPECT_EQ(refused.error().message(),
            fmt::format("the place {}/\xef\xbf\xbd cannot be named in its settings, as it is not "
                        "UTF-8",
                        room.user.string()));
}

} // namespace
} // namespace corvane::run::claude
