// The memory index's records, its stored form, the words of a text, the local choice of
// memories, their fitting into a budget and their context text.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "memory/index.hpp"
#include "scratch.hpp"

namespace corvane::memory::index {
namespace {

namespace fs = std::filesystem;
using engine::Engine;

// Binary mode keeps the bytes unchanged, which the byte-for-byte comparison of the stored form
// relies on.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opening truncates what was there, and the temporary stream closes at the end of the statement,
// so a load right after sees exactly these bytes.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

Remembered memory(std::string id, std::string text) {
  return {std::move(id), std::move(text)};
}

// Values go in by position: budget, k, memories, modes, recall, workspaces off. The defaults leave
// recall on with room to spare, so a test needs to change only the member it is about.
Index index_of(std::vector<Remembered> memories,
               Modes modes = {Mode::Inject, Mode::Inject, Mode::Inject}) {
  return Index{1000, 10, std::move(memories), modes, true, {}};
}

// Keeps the delivered order, so comparing the result checks the ranking as well as the choice.
std::vector<std::string> ids(const Delivered& delivered) {
  std::vector<std::string> out;
  for (const auto& m : delivered.memories)
    out.push_back(m.id);
  return out;
}

// Words come back lower-cased and as a set, so "TABS tabs Tabs" gives one entry. "Don't" splits
// into "don" and "t", and the "t" is dropped as too short; "x86_64" splits at the underscore and
// loses "64". Length counts characters, not bytes: the single numeral Ⅻ takes three bytes in UTF-8
// and is still left out.
TEST(Words, SplitAtWhatIsNotALetterOrNumberAndKeepThreeCharacters) {
  struct Row {
    std::string text;
    std::set<std::string> words;
  };
  const std::vector<Row> rows = {
      {"Don't use Tabs, prefer spaces!", {"don", "prefer", "spaces", "tabs", "use"}},
      {"été", {"été"}},
      {"ÉTÉ au café", {"café", "été"}},
      {"x86_64", {"x86"}},
      {"ok hi", {}},
      {"", {}},
      {"TABS tabs Tabs", {"tabs"}},
      // Letters of other scripts and numbers of other kinds count; Greek capitals lower fully.
      {"ΑΘΉΝΑ ٣٤٥ Ⅻ", {"αθήνα", "٣٤٥"}},
      {"über-straße", {"straße", "über"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(words(row.text), row.words);
  }
}

// The header takes 38 bytes and each memory adds a newline, a dash, a space and its text, so 3
// bytes more than the text. With room for 20, the text of 30 needs 33 and is passed over, the text
// of 10 takes 13 and leaves 7, and the text of 5 needs 8 and fails. With room for 8, that last one
// fits exactly.
TEST(Fitted, KeepsWhatFitsInOrderAndPassesOverWhatDoesNot) {
  const std::string thirty(30, 'a');
  const std::string ten(10, 'b');
  const std::string five(5, 'c');
  struct Row {
    std::string name;
    std::uint64_t budget;
    std::vector<Remembered> memories;
    std::vector<std::string> kept;
  };
  const std::vector<Row> rows = {
      {"below the header", 36, {memory("a", "x")}, {}},
      {"room of two", 40, {memory("a", "x")}, {}},
      {"exactly one", 38 + 4, {memory("a", "x")}, {"a"}},
      {"room 20 over 30, 10, 5",
       38 + 20,
       {memory("a", thirty), memory("b", ten), memory("c", five)},
       {"b"}},
      {"a later short one still fits", 38 + 8, {memory("a", thirty), memory("b", five)}, {"b"}},
      {"nothing", 0, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto kept = fitted(row.memories, row.budget);
    std::vector<std::string> got;
    for (const auto& m : kept)
      got.push_back(m.id);
    EXPECT_EQ(got, row.kept);
    if (!kept.empty()) {
      // Ties the arithmetic of fitted to the text really built, so changing the header or line
      // form in only one of the two shows up here.
      EXPECT_LE(context_of(kept).size(), row.budget);
    }
  }
}

TEST(ContextOf, IsTheHeaderThenOneLinePerMemory) {
  // Without memories there is no header either, so nothing is added for an empty choice.
  EXPECT_EQ(context_of({}), "");
  const auto one = context_of({memory("a", "likes tabs")});
  EXPECT_EQ(one, "What Corvane remembers about the user:\n- likes tabs");
  // 38 bytes of header plus 13 for the newline, dash, space and ten letters. The budgets in the
  // Fitted rows rest on this header length.
  EXPECT_EQ(one.size(), 51u);
  EXPECT_EQ(context_of({memory("a", "one"), memory("b", "two")}),
            "What Corvane remembers about the user:\n- one\n- two");
}

// The score is the number of words a memory shares with the query. For "rust tabs" the memory
// "both" scores 2 and comes first, while "tabs" and "rust" score 1 each and stay in index order. A
// query without usable words drops nothing, but once it has one, memories scoring 0 are left out.
TEST(Recalled, ChoosesByScoreModeAndWorkspace) {
  const std::vector<Remembered> memories = {
      memory("tabs", "Prefers tabs over spaces"),
      memory("rust", "Writes Rust at work"),
      memory("both", "Tabs in Rust files too"),
      memory("none", "Lives near the sea"),
  };
  struct Row {
    std::string name;
    Index index;
    Engine engine;
    std::optional<std::string> workspace;
    std::string query;
    Mode mode;
    std::vector<std::string> chosen;
  };
  // Builds a fresh index for each call, so one row's change cannot leak into another.
  auto with = [&](auto change) {
    Index index = index_of(memories);
    change(index);
    return index;
  };
  // An empty choice and Mode::Off are different results: k 0 or a tight budget keeps the engine's
  // mode, while recall off, a listed workspace or an engine set to off gives Off. Sync still
  // chooses memories for the two other engines, but for corvane it counts as Off. The largest
  // 64-bit budget must not wrap round to a small one, which would lose the "none" memory.
  const std::vector<Row> rows = {
      {"empty query keeps the index order",
       index_of(memories),
       Engine::ClaudeCode,
       {},
       "",
       Mode::Inject,
       {"tabs", "rust", "both", "none"}},
      {"short pieces are no words",
       index_of(memories),
       Engine::ClaudeCode,
       {},
       "ok hi",
       Mode::Inject,
       {"tabs", "rust", "both", "none"}},
      {"case does not matter",
       index_of(memories),
       Engine::ClaudeCode,
       {},
       "TABS",
       Mode::Inject,
       {"tabs", "both"}},
      {"two shared words rank first, ties keep order",
       index_of(memories),
       Engine::Codex,
       {},
       "rust tabs",
       Mode::Inject,
       {"both", "tabs", "rust"}},
      {"no shared word is never recalled",
       index_of(memories),
       Engine::Codex,
       {},
       "sea",
       Mode::Inject,
       {"none"}},
      {"k 0 keeps the mode, recalls nothing",
       with([](Index& i) { i.k = 0; }),
       Engine::Codex,
       {},
       "",
       Mode::Inject,
       {}},
      {"k 1", with([](Index& i) { i.k = 1; }), Engine::Codex, {}, "", Mode::Inject, {"tabs"}},
      {"budget 9 tokens fits nothing",
       with([](Index& i) { i.budget_tokens = 9; }),
       Engine::Codex,
       {},
       "",
       Mode::Inject,
       {}},
      {"budget 10 tokens fits nothing",
       with([](Index& i) { i.budget_tokens = 10; }),
       Engine::Codex,
       {},
       "",
       Mode::Inject,
       {}},
      {"a huge budget saturates",
       with([](Index& i) { i.budget_tokens = std::numeric_limits<std::uint64_t>::max(); }),
       Engine::Codex,
       {},
       "sea",
       Mode::Inject,
       {"none"}},
      {"recall off",
       with([](Index& i) { i.recall = false; }),
       Engine::Codex,
       {},
       "",
       Mode::Off,
       {}},
      {"workspace off even in inject",
       with([](Index& i) { i.workspaces_off = {"w1"}; }),
       Engine::Codex,
       "w1",
       "",
       Mode::Off,
       {}},
      {"another workspace is on",
       with([](Index& i) { i.workspaces_off = {"w1"}; }),
       Engine::Codex,
       "w2",
       "sea",
       Mode::Inject,
       {"none"}},
      {"mode off",
       with([](Index& i) { i.modes.codex = Mode::Off; }),
       Engine::Codex,
       {},
       "",
       Mode::Off,
       {}},
      {"claude-code in sync",
       with([](Index& i) { i.modes.claude_code = Mode::Sync; }),
       Engine::ClaudeCode,
       {},
       "sea",
       Mode::Sync,
       {"none"}},
      {"codex in sync",
       with([](Index& i) { i.modes.codex = Mode::Sync; }),
       Engine::Codex,
       {},
       "sea",
       Mode::Sync,
       {"none"}},
      {"corvane in sync is disabled",
       with([](Index& i) { i.modes.corvane = Mode::Sync; }),
       Engine::Corvane,
       {},
       "",
       Mode::Off,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = row.index.recalled(row.engine, row.workspace, row.query);
    EXPECT_EQ(got.mode, row.mode);
    EXPECT_EQ(ids(got), row.chosen);
    // The workspace is handed back as given, also when the mode comes out as Off.
    EXPECT_EQ(got.workspace_id, row.workspace);
  }
}

TEST(IndexRecord, ReadsStrictlyAndStoresCompactInDeclaredOrder) {
  // The adjacent raw strings join into one line without spaces. This text serves both as input and
  // as the exact bytes expected from store, so its member order matters.
  const std::string good =
      R"({"budgetTokens":100,"k":3,"memories":[{"id":"m1","text":"likes tabs"}],)"
      R"("modes":{"claude-code":"sync","codex":"inject","corvane":"off"},"recall":true,)"
      R"("workspacesOff":["w1"]})";
  struct Row {
    std::string name;
    std::string text;
    bool readable;
  };
  // Reading accepts members in another order and unknown ones at each level, here in the record,
  // the modes and a memory. It refuses repeated, missing or mistyped members, negative counts and
  // unknown mode names, giving no index at all rather than one with defaults filled in.
  const std::vector<Row> rows = {
      {"the stored form", good, true},
      {"members in another order, unknown ones",
       R"({"extra":{"x":1},"workspacesOff":[],"recall":false,"modes":{"corvane":"off",)"
       R"("codex":"off","claude-code":"off","future":"x"},"memories":[{"text":"t","id":"i","n":2}],)"
       R"("k":0,"budgetTokens":0})",
       true},
      {"a member twice",
       R"({"budgetTokens":1,"budgetTokens":2,"k":3,"memories":[],"modes":{"claude-code":"off",)"
       R"("codex":"off","corvane":"off"},"recall":true,"workspacesOff":[]})",
       false},
      {"a memory member twice",
       R"({"budgetTokens":1,"k":3,"memories":[{"id":"a","id":"b","text":"t"}],"modes":{)"
       R"("claude-code":"off","codex":"off","corvane":"off"},"recall":true,"workspacesOff":[]})",
       false},
      {"a mistyped member",
       R"({"budgetTokens":"1","k":3,"memories":[],"modes":{"claude-code":"off","codex":"off",)"
       R"("corvane":"off"},"recall":true,"workspacesOff":[]})",
       false},
      {"a negative count",
       R"({"budgetTokens":-1,"k":3,"memories":[],"modes":{"claude-code":"off","codex":"off",)"
       R"("corvane":"off"},"recall":true,"workspacesOff":[]})",
       false},
      {"an unknown mode",
       R"({"budgetTokens":1,"k":3,"memories":[],"modes":{"claude-code":"always","codex":"off",)"
       R"("corvane":"off"},"recall":true,"workspacesOff":[]})",
       false},
      {"a missing member",
       R"({"budgetTokens":1,"k":3,"memories":[],"modes":{"claude-code":"off","codex":"off",)"
       R"("corvane":"off"},"workspacesOff":[]})",
       false},
      {"a missing engine",
       R"({"budgetTokens":1,"k":3,"memories":[],"modes":{"claude-code":"off","codex":"off"},)"
       R"("recall":true,"workspacesOff":[]})",
       false},
      {"an array for the record", "[100,3,[],{},true,[]]", false},
      {"not JSON", "{", false},
      {"empty", "", false},
  };
  testing::Scratch scratch;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one path, each overwriting the text of the row before.
    const auto path = scratch / "memory-index.json";
    write(path, row.text);
    const auto loaded = Index::load(path);
    EXPECT_EQ(loaded.has_value(), row.readable);
  }
  // An absent file gives an empty result, the same answer as an unreadable one.
  EXPECT_FALSE(Index::load(scratch / "missing.json"));

  write(scratch / "in.json", good);
  const auto index = Index::load(scratch / "in.json");
  ASSERT_TRUE(index);
  // This path still holds the last row's file, so store is tested over an existing file and must
  // leave the new content with mode 0600, whatever mode the plain stream created it with.
  const auto out = scratch / "memory-index.json";
  ASSERT_TRUE(index->store(out));
  EXPECT_EQ(read(out), good);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading the stored file again must give an equal index, so nothing is lost on the way out and
  // back.
  EXPECT_EQ(Index::load(out), index);
}

// A workspace that is absent and one that is null both read as none, while one of the wrong type
// makes the whole record unreadable. A missing or unknown mode does the same, as does a value that
// is no object.
TEST(DeliveredRecord, ReadsAnOptionalWorkspace) {
  struct Row {
    std::string text;
    std::optional<Delivered> read;
  };
  const std::vector<Row> rows = {
      {R"({"mode":"inject","memories":[{"id":"a","text":"t"}],"workspaceId":"w"})",
       Delivered{Mode::Inject, {memory("a", "t")}, "w"}},
      {R"({"mode":"sync","memories":[]})", Delivered{Mode::Sync, {}, std::nullopt}},
      {R"({"mode":"off","memories":[],"workspaceId":null})", Delivered{Mode::Off, {}, {}}},
      {R"({"mode":"off","memories":[],"workspaceId":7})", std::nullopt},
      {R"({"mode":"loud","memories":[]})", std::nullopt},
      {R"({"memories":[]})", std::nullopt},
      {R"("inject")", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = json::parse(row.text);
    // Each row is valid JSON, so a refusal below comes from from_json and not from the parser.
    ASSERT_TRUE(parsed);
    auto got = Delivered::from_json(*parsed);
    // Stops the test on a mismatch, which makes it valid to dereference row.read below whenever
    // got has a value.
    ASSERT_EQ(got.has_value(), row.read.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.read);
    }
  }
}

} // namespace
} // namespace corvane::memory::index
