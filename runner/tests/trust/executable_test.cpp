/*
 * Checks how a resource that can run code is turned into a canonical JSON form, how that form is
 * hashed into a pin, and how the resource is described to the person approving it. The first tests
 * compare forms and pins with stored fixtures, then show which settings move a pin and that
 * members come in byte order. The next ones take a whole harness and check which resources are
 * listed, in what order, and which held-back ids may be named. The last compares the approval text
 * of each kind with literals. A changed canonical form changes pins, so approvals stored under the
 * old pins would no longer match.
 */
#include "trust/executable.hpp"

#include <gtest/gtest.h>

#include <map>

#include "digest/digest.hpp"
#include "support.hpp"

namespace corvane::trust {
namespace {

using namespace testing;

// CORVANE_TEST_DATA is a macro that the build has to define as the path of the test data folder.
const std::filesystem::path fixtures = std::filesystem::path(CORVANE_TEST_DATA) / "fixtures";

// Zero or fewer times gives an empty string. repeated("ab", 32) gives 64 characters, the length of
// a SHA-256 digest in hex.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// name -> digest, as sha256sum wrote them.
std::map<std::string, std::string> fixture_sums() {
  std::map<std::string, std::string> sums;
  // Reading with >> splits at white space, which copes with the two blanks sha256sum puts between
  // digest and name but means that a fixture's name must hold no blank.
  std::istringstream lines(file_bytes(fixtures / "SHA256SUMS"));
  std::string sum, name;
  // A name listed twice keeps its last digest, so the map would come out smaller than the number
  // of lines.
  while (lines >> sum >> name)
    sums[name] = sum;
  return sums;
}

// Two things are fixed for each row: the exact bytes of the canonical form, and that the pin is
// the SHA-256 of those same bytes, since the expected sum was taken over the fixture file.
TEST(Pins, CanonicalFormsMatchTheFixturesByteForByte) {
  const auto sums = fixture_sums();
  // The inputs are deliberately untidy: members out of order, env names unsorted, control
  // characters, escapes, a non-ASCII letter and settings left out. The fixtures thus also fix the
  // sorting, the escaping and the treatment of absent members.
  const struct {
    std::string fixture;
    Executable executable;
  } rows[] = {
      {"hook-command.json",
       hook(R"({"kind":"hook","id":"rsc_x","name":"Lint","moment":"before-tool","matcher":"Bash",
               "command":"echo \"hi\"\tthere\u0001\u000b\u007f/\u00e9\\","onFailure":"block",
               "timeoutMs":0,"async":false})")},
      {"hook-prompt.json",
       hook(R"j({"workspace":{"id":"wsp_1","folders":["~/src","/work"]},"prompt":"Check it",
               "kind":"hook","moment":"turn-end","event":"Stop","condition":"Bash(git *)",
               "onFailure":"continue","async":true})j")},
      {"hook-url.json",
       hook(R"({"kind":"hook","moment":"session-start","url":"https://hooks.example/x?a=1",
               "timeoutMs":1500,"workspace":{"id":"wsp_2","folders":["/w"]}})")},
      {"mcp-server.json",
       server(R"({"kind":"mcp-server","name":"gh","transport":"stdio","command":"npx",
                 "args":["-y","srv"],"env":{"ZED":"1","AB":"x y"},"reads":["/etc/x"],
                 "connects":["/run/x.sock"],"autoAllow":"reads",
                 "tools":[{"name":"push","permission":"ask"},{"name":"fetch","permission":"on"}]})")},
      {"mcp-server-bare.json", server(R"({"kind":"mcp-server","name":"bare","command":"srv"})")},
      {"codex-layer.json", Layer{"/w/p/.codex", repeated("ab", 32)}},
      {"agent.json", agent(R"({"kind":"agent","name":"fixer","description":"Fixes",
                              "body":"Do it.\n","permissionMode":"auto","effort":"high"})")},
      {"agent-no-mode.json", agent(R"({"kind":"agent","name":"plain"})")},
      {"remembered-rule.json",
       rule(R"({"ruleId":"r1","folder":"/w","tool":{"name":"Bash","kind":"run",
               "input":{"command":"ls -la","B":{"y":1,"a":[2.5,null]}}}})")},
      {"remembered-pattern.json", rule(R"({"ruleId":"r2","sessionId":"ses_1","pattern":"git status",
               "tool":{"name":"Bash","kind":"run","input":{"command":"git status"}}})")},
  };
  // Together with the contains() check below, equal counts tie the rows to the list of sums, so a
  // fixture added to SHA256SUMS without a row here fails.
  ASSERT_EQ(sums.size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture);
    // The form is compared before the digest because a difference in JSON can be read, while two
    // unlike digests say nothing about the cause.
    EXPECT_EQ(json::compact(row.executable.pinned()), file_bytes(fixtures / row.fixture));
    ASSERT_TRUE(sums.contains(row.fixture));
    // at() throws on a name it does not know, which is why the line above has to end the test
    // first.
    EXPECT_EQ(row.executable.pin(), sums.at(row.fixture));
  }
}

TEST(Pins, WhatChangesAPinAndWhatDoesNot) {
  // The object is left open on purpose: pin_of adds further members and then the closing brace.
  // Whatever is passed must therefore be empty or begin with a comma.
  const std::string base =
      R"({"kind":"hook","id":"rsc_a","name":"A","moment":"before-tool","command":"x",
          "onFailure":"block","timeoutMs":0,"async":false)";
  const auto pin_of = [&](std::string_view rest) {
    return Executable(hook(base + std::string(rest) + "}")).pin();
  };
  // The reference keeps the returned string alive to the end of the test. It is the pin of the
  // base hook with nothing added, which the rows are measured against.
  const auto& same = pin_of("");
  // The flag says whether the row's pin must differ from the base pin. Leaving a setting out can
  // count as a change: timeoutMs of 0 and no timeoutMs give two pins, and so do onFailure "block"
  // and no onFailure. A null matcher is the same as none, but an empty string is a value of its
  // own.
  const struct {
    std::string name;
    std::string pin;
    bool changed;
  } rows[] = {
      {"another id and name",
       Executable(hook(R"({"kind":"hook","id":"rsc_b","name":"B",
          "moment":"before-tool","command":"x","onFailure":"block","timeoutMs":0,"async":false})"))
           .pin(),
       false},
      {"moment",
       Executable(hook(R"({"kind":"hook","moment":"after-tool","command":"x",
          "onFailure":"block","timeoutMs":0})"))
           .pin(),
       true},
      {"handler kind",
       Executable(hook(R"({"kind":"hook","moment":"before-tool","prompt":"x",
          "onFailure":"block","timeoutMs":0})"))
           .pin(),
       true},
      {"on failure",
       Executable(hook(R"({"kind":"hook","moment":"before-tool","command":"x",
          "timeoutMs":0})"))
           .pin(),
       true},
      {"no timeout",
       Executable(hook(R"({"kind":"hook","moment":"before-tool","command":"x",
          "onFailure":"block"})"))
           .pin(),
       true},
      {"handler text",
       Executable(hook(R"({"kind":"hook","moment":"before-tool","command":"y",
          "onFailure":"block","timeoutMs":0})"))
           .pin(),
       true},
      {"an empty matcher is not no matcher", pin_of(R"(,"matcher":"")"), true},
      {"a null matcher is no matcher", pin_of(R"(,"matcher":null)"), false},
      {"async",
       Executable(hook(R"({"kind":"hook","moment":"before-tool","command":"x",
          "onFailure":"block","timeoutMs":0,"async":true})"))
           .pin(),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing the inequality with the flag checks both directions at once: a pin that should
    // move and does not fails just as one that moves and should not.
    EXPECT_EQ(row.pin != same, row.changed);
  }
  // A display name and the rule id are never pinned either.
  EXPECT_EQ(
      Executable(rule(R"({"ruleId":"r1","tool":{"name":"Read","kind":"read","input":{}}})")).pin(),
      Executable(rule(R"({"ruleId":"r9","tool":{"name":"Read","kind":"read","input":{}}})")).pin());
  // A transport left out is read as stdio, so what parts these two servers is the reads list. A
  // server that gains a path to read therefore needs a new approval.
  EXPECT_NE(Executable(server(R"({"name":"s","command":"c","transport":"stdio"})")).pin(),
            Executable(server(R"({"name":"s","command":"c","reads":["/x"]})")).pin());
}

// The pin is a hash of text, so the order of members is part of it. Two equal resources whose
// members came out in different orders would get two pins.
TEST(Pins, MembersComeInByteOrder) {
  const auto keys = [](const Executable& e) {
    std::vector<std::string> out;
    // The form is held in a local so that it outlives the loop over items(). A temporary inside
    // the range expression could be gone before the first step.
    const auto form = e.pinned();
    for (const auto& [key, value] : form.items())
      out.push_back(key);
    return out;
  };
  auto command = hook(R"({"kind":"hook","moment":"prompt","command":"x",
                          "workspace":{"id":"w","folders":[]}})");
  // Settings the hook does not give, such as matcher and condition, still appear as members. The
  // workspace is different: it shows up here because this hook has one, and is missing from the
  // prompt hook's list below.
  EXPECT_EQ(keys(command),
            (std::vector<std::string>{"async", "command", "condition", "event", "handler", "kind",
                                      "matcher", "moment", "onFailure", "timeoutMs", "workspace"}));
  auto prompt = hook(R"({"kind":"hook","moment":"prompt","prompt":"x"})");
  // The handler's text sits under a member named after its kind, so its place moves: "command"
  // comes second, while "prompt" comes after "onFailure".
  EXPECT_EQ(keys(prompt),
            (std::vector<std::string>{"async", "condition", "event", "handler", "kind", "matcher",
                                      "moment", "onFailure", "prompt", "timeoutMs"}));
  auto code = hook(R"({"kind":"hook","moment":"prompt","source":"x"})");
  // Counting from 0, async, condition, event, handler, kind, matcher, moment and onFailure take
  // places 0 to 7, so "source" lands at 8, just before timeoutMs.
  EXPECT_EQ(keys(code)[8], "source");
  // Inside a remembered call's input too, capitals before small letters.
  auto remembered = rule(R"({"ruleId":"r","tool":{"name":"Bash","kind":"run",
                               "input":{"b":1,"a":{"z":1,"Z":2},"B":3}}})");
  // Byte order puts B (0x42) before a (0x61), and Z before z in the nested object. The check is on
  // the rule's stored call, not on pinned(), so the order already holds there and the approval
  // text shows it too.
  EXPECT_EQ(json::compact(remembered.tool().input), R"({"B":3,"a":{"Z":2,"z":1},"b":1})");
}

// The resources are admitted in a mixed order, and the result must be grouped: hooks, then
// servers, then agents.
TEST(HarnessExecutables, ListedInOrderAndOnlyThoseThatRunCode) {
  // The agent with this name of 65 characters is like "early" in all but its name, so its absence
  // from the list shows that the name is too long.
  std::string long_name(65, 'a');
  // Among the hooks, session-start comes out before turn-end although it was given later. Left out
  // are the remote server, the agents with mode plan or no mode, the agents whose names hold a
  // blank or are too long, and the skill.
  auto harness = harness::Harness::admit({
      parsed(R"({"kind":"agent","id":"rsc_1","name":"early","permissionMode":"auto"})"),
      parsed(R"({"kind":"hook","id":"h1","moment":"turn-end","command":"late"})"),
      parsed(R"({"kind":"mcp-server","name":"remote","transport":"remote","command":"x"})"),
      parsed(R"({"kind":"hook","id":"h2","moment":"session-start","command":"first"})"),
      parsed(R"({"kind":"mcp-server","name":"local","command":"x"})"),
      parsed(R"({"kind":"agent","name":"planner","permissionMode":"plan"})"),
      parsed(R"({"kind":"agent","name":"modeless"})"),
      parsed(R"({"kind":"agent","name":"has space","permissionMode":"auto"})"),
      parsed(R"({"kind":"agent","name":")" + long_name + R"(","permissionMode":"auto"})"),
      parsed(R"({"kind":"agent","name":"editor","permissionMode":"accept-edits"})"),
      parsed(R"({"kind":"skill","name":"s"})"),
  });
  std::vector<std::string> listed;
  // The display is cut at its first colon, which leaves the kind, the name and, for an agent, its
  // mode and short prompt digest. Text after the colon is covered by the display test, so changes
  // there do not disturb this one.
  for (const auto& e : executables(harness))
    listed.push_back(e.display().substr(0, e.display().find(':')));
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "hook at session-start runs",
                        "hook at turn-end runs",
                        "MCP server local runs",
                        "agent early runs in Claude Code sessions at permission mode auto (prompt "
                        "e3b0c44298fc)",
                        "agent editor runs in Claude Code sessions at permission mode acceptEdits "
                        "(prompt e3b0c44298fc)",
                    }));
}

// A held-back resource may be reported by its id, but an id that does not have the public form
// must not be passed on.
TEST(HarnessExecutables, HeldBackNamesOnlyPublicIds) {
  const std::string id = "rsc_0123456789abcdefghjkmnpqrs";
  // The first four hooks differ in their ids alone. As an id is not part of a pin, the four share
  // one pin and are all held. The fifth has another command, so it is not held although its id
  // begins with rsc_.
  const std::vector<json::Value> resources = {
      parsed(R"({"kind":"hook","id":")" + id + R"(","moment":"prompt","command":"x"})"),
      parsed(R"({"kind":"hook","moment":"prompt","command":"x"})"),
      parsed(R"({"kind":"hook","id":7,"moment":"prompt","command":"x"})"),
      parsed(R"({"kind":"hook","id":"law_0123456789abcdefghjkmnpqrs","moment":"prompt",
                 "command":"x"})"),
      parsed(R"({"kind":"hook","id":"rsc_0123456789abcdefghjkmnpqrt","moment":"prompt",
                 "command":"other"})"),
  };
  // Computed from a hook without any id, which works because the pin covers what the hook does and
  // not what it is called.
  const auto held = Executable(hook(R"({"kind":"hook","moment":"prompt","command":"x"})")).pin();
  // Of the four held hooks one is named. The others have no id, a number as id, or an id that
  // begins with law_, and they are passed over without an error.
  EXPECT_EQ(held_back(resources, {held}), std::vector<std::string>{id});
  EXPECT_TRUE(held_back(resources, {}).empty());
}

// This text is what a person bases an approval on, so anything that could hide or reshape part of
// it has to be visible in it.
TEST(Displays, EachKindReadsAsTheOwnerApprovesIt) {
  // Seven times ten digits makes 70 characters, and the layer row takes the first 64 to get a
  // digest of full length.
  const std::string digest = repeated("0123456789", 7);
  const struct {
    std::string name;
    Executable executable;
    std::string text;
  } rows[] = {
      {"bare command hook", hook(R"({"kind":"hook","moment":"before-tool","command":"make lint"})"),
       "hook at before-tool runs: make lint; while its moment waits, for at most its moment's "
       "time, and lets the moment go on when it fails"},
      {"full hook", hook(R"j({"kind":"hook","moment":"turn-end","event":"Stop","matcher":"Bash",
               "condition":"Bash(rm *)","url":"https://x.example/\u001b[2J","onFailure":"block",
               "timeoutMs":250,"async":true,"workspace":{"id":"ws 1","folders":["~/a b","/c"]}})j"),
       "hook at turn-end (Stop) for Bash if Bash(rm *) posts to: https://x.example/\\u{001b}[2J; "
       "in the background, for at most 250 ms, and blocks when it fails\n    shared by workspace "
       "\"ws 1\", only under \"~/a b\", /c"},
      {"code hook", hook(R"({"kind":"hook","moment":"prompt","source":"1"})"),
       "hook at prompt runs the code: 1; while its moment waits, for at most its moment's time, "
       "and lets the moment go on when it fails"},
      {"prompt hook", hook(R"({"kind":"hook","moment":"prompt","prompt":"be nice"})"),
       "hook at prompt asks the model: be nice; while its moment waits, for at most its "
       "moment's time, and lets the moment go on when it fails"},
      {"server", server(R"({"name":"gh\u200b","command":"/bin/my srv","args":["--x","a b"],
                 "env":{"Z":"1","A":"two words"},"reads":["/r"],"connects":["/s.sock"],
                 "autoAllow":"low-risk","tools":[{"name":"push","permission":"off"},
                 {"name":"get","permission":"on"},{"name":"pr","permission":"ask"}]})"),
       "MCP server gh\\u{200b} runs: \"/bin/my srv\" --x \"a b\"\n    with A=\"two words\"\n    "
       "with Z=1\n    reads /r\n    connects to /s.sock\n    runs the tools it marks read-only, "
       "or additive and closed, and asks before the rest\n    tool push is Off: never runs\n    "
       "tool get is On: runs without asking\n    tool pr is Ask: waits for the Inbox"},
      {"server asking", server(R"({"name":"s","command":"c"})"),
       "MCP server s runs: c\n    asks before every tool not named below"},
      {"server reads", server(R"({"name":"s","command":"c","autoAllow":"reads"})"),
       "MCP server s runs: c\n    runs the tools it marks read-only and asks before the rest"},
      {"server everything", server(R"({"name":"s","command":"c","autoAllow":"everything"})"),
       "MCP server s runs: c\n    runs every tool not named below without asking"},
      {"layer", Layer{"/w/my p/.codex", digest.substr(0, 64)},
       "Codex project layer \"/w/my p/.codex\" (contents 012345678901): its config and hooks "
       "load in driven Codex runs, its rules never do"},
      {"layer with a short digest", Layer{"/w/.codex", "0123456789"},
       "Codex project layer /w/.codex (contents 0123456789): its config and hooks load in driven "
       "Codex runs, its rules never do"},
      {"layer digest cut inside a character", Layer{"/w/.codex", "01234567890\u00e9xyz"},
       "Codex project layer /w/.codex (contents 01234567890\u00e9xyz): its config and hooks load "
       "in driven Codex runs, its rules never do"},
      {"agent", agent(R"({"name":"fix\u202e","description":"Fixes\tthings","body":"abc",
                "permissionMode":"accept-edits"})"),
       "agent fix\\u{202e} runs in Claude Code sessions at permission mode acceptEdits (prompt " +
           digest::sha256("abc").substr(0, 12) + "): Fixes\\u{0009}things"},
      {"agent without a mode", agent(R"({"name":"a"})"),
       "agent a runs in Claude Code sessions at permission mode default (prompt e3b0c44298fc): "},
      {"exact rule",
       rule(R"({"ruleId":"r","tool":{"name":"Bash","kind":"run","input":{"z":1,"command":"ls"}}})"),
       "rule remembered in the Inbox lets driven runs call Bash (run) without asking: exactly "
       "the call {\"command\":\"ls\",\"z\":1}"},
      {"run rule", rule(R"({"ruleId":"r","folder":"/w","sessionId":"s 1","pattern":"git log *",
               "tool":{"name":"Bash","kind":"run","input":{"command":"git log *"}}})"),
       "rule remembered in the Inbox lets driven runs call Bash (run) without asking: the "
       "command \"git log *\"\n    remembered from the call {\"command\":\"git log *\"}\n    "
       "only under /w\n    only in session \"s 1\""},
      {"file rule", rule(R"({"ruleId":"r","pattern":"/w/a","tool":{"name":"Read","kind":"read",
               "input":{"file_path":"/w/a"}}})"),
       "rule remembered in the Inbox lets driven runs call Read (read) without asking: any call "
       "on the file /w/a\n    remembered from the call {\"file_path\":\"/w/a\"}"},
  };
  // The texts are long and several begin alike, so the trace uses the row's name instead of the
  // text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.executable.display(), row.text);
  }
}

} // namespace
} // namespace corvane::trust
