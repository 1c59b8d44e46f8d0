/*
 * Checks how a session hook works out how much instruction text it may add, which file a tool call
 * touches, and how the result is reported. The room cases write real configuration files under a
 * scratch directory and point places.codex at it, so Room::of runs its own lookup and parsing. The
 * remaining cases pass values straight to touched, noted and joined and need no files. The tests
 * share no state and can run in any order.
 */
#include "daemon/hooks/instructions.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::daemon::hooks::instructions::Room;
using corvane::engine::Engine;
using corvane::moment::Moment;
using corvane::testing::Scratch;
using Path = fs::path;
namespace hooked = corvane::daemon::hooks::instructions;

// Creates the parent directories first, since opening an ofstream does not. The temporary stream
// closes at the end of its statement, so the file is complete when this returns. Binary mode keeps
// the bytes exactly as given.
void write(const Path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Both arguments are spliced in without escaping. The command must therefore hold no double quote
// or backslash, while the limit lands as a bare JSON number, which lets a case pass -5 or a value
// as large as 64 bits allow.
std::string hooks_json(const std::string& command, const std::string& limit,
                       const std::string& event = "SessionStart") {
  return R"({"hooks":{")" + event + R"(":[{"hooks":[{"type":"command","command":")" + command +
         R"(","additionalContextLimit":)" + limit + "}]}]}}";
}

// Single quotes around the path let this sit inside a JSON string as it is.
constexpr const char* runner_start = "'/opt/corvane' hook session-start --engine codex";

// Each row lays down one configuration and compares the whole Room, both the sentence naming the
// limit and the size left. An engine without a limit, or a moment without an event, gives a
// default Room.
TEST(InstructionRoom, CodexRoomComesFromItsOwnHookEntry) {
  struct Row {
    const char* name;
    std::string hooks;  // hooks.json, none when empty
    std::string config; // config.toml, none when empty
    Engine engine;
    Moment moment;
    std::string given;
    Room room;
  };
  const std::string l2500 = "Codex's hook context limit of 2500 tokens";
  const std::string l1000 = "Codex's hook context limit of 1000 tokens";
  // The program path differs from the one in runner_start, yet the entry must still be taken as
  // the runner's own, so recognition cannot hang on one install path.
  const std::string toml = "[[hooks.SessionStart]]\n[[hooks.SessionStart.hooks]]\n"
                           "type = \"command\"\ncommand = \"'/x/corvane' hook session-start "
                           "--engine codex\"\nadditionalContextLimit = 300\n";
  // Room is the token limit times 4, less the given text and 2 for the blank line after it. A
  // limit of 1000 gives 4000, and 98 given characters leave 4000 - 100 = 3900. A limit of 1 gives
  // 4, which 10 + 2 exceeds, so the room stops at 0 instead of wrapping. Without a usable entry
  // the limit is 2500, hence 10,000.
  const std::vector<Row> rows = {
      {"Claude Code has no limit", hooks_json(runner_start, "1000"), "", Engine::ClaudeCode,
       Moment::SessionStart, "x", Room{}},
      {"no configuration at all", "", "", Engine::Codex, Moment::SessionStart, "", {l2500, 10'000}},
      {"the runner's entry sets 1000",
       hooks_json(runner_start, "1000"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       "",
       {l1000, 4'000}},
      {"the given text and its blank line make way",
       hooks_json(runner_start, "1000"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       std::string(98, 'g'),
       {l1000, 3'900}},
      {"a given text past the room leaves none",
       hooks_json(runner_start, "1"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       std::string(10, 'g'),
       {"Codex's hook context limit of 1 tokens", 0}},
      {"a foreign entry's limit is ignored",
       hooks_json("other-tool session-start", "1000"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       "",
       {l2500, 10'000}},
      {"another moment's entry is not this one's",
       hooks_json(runner_start, "1000", "PostToolUse"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       "",
       {l2500, 10'000}},
      {"a negative limit gives none",
       hooks_json(runner_start, "-5"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       "",
       {l2500, 10'000}},
      {"config.toml when hooks.json is missing",
       "",
       toml,
       Engine::Codex,
       Moment::SessionStart,
       "",
       {"Codex's hook context limit of 300 tokens", 1'200}},
      {"config.toml when hooks.json does not read",
       "{not json",
       toml,
       Engine::Codex,
       Moment::SessionStart,
       "",
       {"Codex's hook context limit of 300 tokens", 1'200}},
      {"an overflowing limit saturates",
       hooks_json(runner_start, "18446744073709551615"),
       "",
       Engine::Codex,
       Moment::SessionStart,
       "",
       {"Codex's hook context limit of 18446744073709551615 tokens",
        std::numeric_limits<std::size_t>::max()}},
      {"a moment Codex has no event for", "", "", Engine::Codex, Moment::Notify, "", Room{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made inside the loop so that a row without hooks.json does not find the one an earlier row
    // wrote.
    Scratch s;
    corvane::places::Places places;
    places.codex = s / "codex";
    // The directory exists even when a row writes nothing, so that case tests missing files and
    // not a missing directory.
    fs::create_directories(places.codex);
    if (!row.hooks.empty())
      write(places.codex / "hooks.json", row.hooks);
    if (!row.config.empty())
      write(places.codex / "config.toml", row.config);
    EXPECT_EQ(Room::of(row.engine, row.moment, places, row.given), row.room);
  }
}

// Both halves expect the default 10,000. A result of 4,000 would mean the padded file had been
// read after all.
TEST(InstructionRoom, AnOversizedOrIrregularHooksFileCountsAsUnreadable) {
  Scratch s;
  corvane::places::Places places;
  places.codex = s.path();
  // A valid document padded past the read limit.
  std::string big = hooks_json(runner_start, "1000");
  // Inserts 2 MiB of spaces just before the final brace, where JSON allows whitespace, so size is
  // the only reason to refuse the file.
  big.insert(big.size() - 1, std::string(2 << 20, ' '));
  write(s / "hooks.json", big);
  EXPECT_EQ(Room::of(Engine::Codex, Moment::SessionStart, places, "").room, 10'000U);
  fs::remove(s / "hooks.json");
  // A directory now holds the file's name, so the path exists but is not a regular file.
  fs::create_directory(s / "hooks.json");
  EXPECT_EQ(Room::of(Engine::Codex, Moment::SessionStart, places, "").room, 10'000U);
}

// A touched path comes from the tool's input, and only for tools that read or write a file: Grep
// and Bash give nothing even when their input names a path.
TEST(InstructionTouch, ReadAndWriteCallsTouchTheirFile) {
  using corvane::json::Value;
  struct Row {
    const char* name;
    Engine engine;
    Value payload;
    std::optional<Path> touched;
  };
  // The rows fix the lookup order: file_path, then notebook_path, then path, with an empty value
  // passed over. A relative path is joined to the payload's cwd, so sub/x.md under /w becomes
  // /w/sub/x.md; without cwd it gives nothing.
  const std::vector<Row> rows = {
      {"an absolute Read", Engine::ClaudeCode,
       Value{{"tool_name", "Read"}, {"tool_input", {{"file_path", "/w/a.md"}}}}, Path("/w/a.md")},
      {"a relative Read against cwd", Engine::ClaudeCode,
       Value{{"tool_name", "Read"}, {"cwd", "/w"}, {"tool_input", {{"file_path", "sub/x.md"}}}},
       Path("/w/sub/x.md")},
      {"a relative path without cwd", Engine::ClaudeCode,
       Value{{"tool_name", "Read"}, {"tool_input", {{"file_path", "x.md"}}}}, std::nullopt},
      {"an empty file_path falls back", Engine::ClaudeCode,
       Value{{"tool_name", "Read"}, {"tool_input", {{"file_path", ""}, {"path", "/w/p.md"}}}},
       Path("/w/p.md")},
      {"notebook_path before path", Engine::ClaudeCode,
       Value{{"tool_name", "NotebookEdit"},
             {"tool_input", {{"notebook_path", "/w/n.ipynb"}, {"path", "/w/p.md"}}}},
       Path("/w/n.ipynb")},
      {"a Write", Engine::ClaudeCode,
       Value{{"tool_name", "Write"}, {"tool_input", {{"file_path", "/w/b.md"}}}}, Path("/w/b.md")},
      {"a Grep touches nothing", Engine::ClaudeCode,
       Value{{"tool_name", "Grep"}, {"tool_input", {{"path", "/w"}}}}, std::nullopt},
      {"a Bash call touches nothing", Engine::ClaudeCode,
       Value{{"tool_name", "Bash"}, {"tool_input", {{"command", "cat /w/a.md"}}}}, std::nullopt},
      {"no tool name", Engine::ClaudeCode, Value{{"tool_input", {{"file_path", "/w/a.md"}}}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hooked::touched(row.engine, row.payload), row.touched);
  }
}

// The left-out part is the difference between the files found and those in Fitted. With A, B and C
// found and A and B fitted, C is reported as left out.
TEST(InstructionNote, SaysWhatWasReadCutAndLeftOut) {
  const std::vector<Path> files = {"/r/A.md", "/r/B.md", "/r/C.md"};
  using corvane::instructions::Fitted;
  struct Row {
    const char* name;
    std::optional<Fitted> fitted;
    std::string note;
  };
  // A cut file still counts as read, so B appears in both lists. The limit's wording shows up only
  // when nothing fitted.
  const std::vector<Row> rows = {
      {"all read", Fitted{"t", files, std::nullopt},
       "Read the folder's instructions: /r/A.md, /r/B.md, /r/C.md"},
      {"B cut, C left out", Fitted{"t", {"/r/A.md", "/r/B.md"}, Path("/r/B.md")},
       "Read the folder's instructions: /r/A.md, /r/B.md; cut /r/B.md to fit; left out /r/C.md"},
      {"the last cut, nothing left out", Fitted{"t", files, Path("/r/C.md")},
       "Read the folder's instructions: /r/A.md, /r/B.md, /r/C.md; cut /r/C.md to fit"},
      {"nothing fitted", std::nullopt,
       "The folder's instructions did not fit within the limit, so none were read: /r/A.md, "
       "/r/B.md, /r/C.md"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hooked::noted(files, row.fitted, "the limit"), row.note);
  }
}

// Empty parts are dropped before joining, so they leave no stray blank lines at the start, middle
// or end.
TEST(InstructionJoin, KeepsNonEmptyPartsWithABlankLineBetween) {
  EXPECT_EQ(hooked::joined({}), "");
  EXPECT_EQ(hooked::joined({"", ""}), "");
  EXPECT_EQ(hooked::joined({"a", "", "b", "c"}), "a\n\nb\n\nc");
}

} // namespace
