/*
 * Exercises what Home keeps on disk, against a real scratch folder: tests store a harness or write
 * raw bytes in its place, read it back through Home, and compare the result with the bytes of the
 * file and with runner.log. The fixture makes a new home for each test, so the cache and the log
 * start out missing and the log can be compared whole. Damage shows in two places at once, as a
 * standing verdict on the harness that was read and as a line in the log.
 */
#include <algorithm>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "harness/remembered.hpp"
#include "home/home.hpp"
#include "scratch.hpp"

namespace corvane::harness {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string instead of a failure, so a log that was never
// written reads as empty. Binary mode keeps the bytes exact for the comparisons.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so the bytes are flushed and the file is closed before the caller
// reads it back. Earlier content is truncated.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Never consulted: the rules stored here carry no pattern.
class NoReading : public RuleReading {
public:
  bool one_command(std::string_view) const override { return false; }
  std::optional<std::vector<std::string>> remembered_files(std::string_view) const override {
    return std::nullopt;
  }
  bool within(const std::optional<std::string>&, std::string_view) const override { return false; }
  std::string subject(const json::Value&) const override { return {}; }
  bool one_simple_command(const json::Value&) const override { return false; }
  bool allowed(const Law&, engine::Engine, std::string_view, const json::Value&) const override {
    return false;
  }
};

class HarnessCache : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder is made and narrowed to its owner before resolve() looks at it.
    fs::create_directories(folder / "home");
    ::chmod((folder / "home").c_str(), 0700);
    home.emplace(home::Home::resolve(folder / "home").value());
  }

  fs::path cache() const { return folder / "home/harness.json"; }
  std::string log() const { return slurp(folder / "home/runner.log"); }

  testing::Scratch folder;
  // Optional because it can be resolved only once SetUp has made the folder. Declared after the
  // scratch folder, so it is destroyed first, while that folder still stands.
  std::optional<home::Home> home;
};

// Its spec is an object, so a harness holding just this law has no standing verdict and can serve
// as the good one.
json::Value law() {
  return json::parse(R"({"kind":"law","resourceId":"rsc_1","spec":{"tool":"Bash"}})").value();
}

// A missing cache is an ordinary state, not damage: no verdict and no log line, unlike a file that
// is there but cannot be read.
TEST_F(HarnessCache, MissingCacheIsTheEmptyHarness) {
  auto harness = home->harness();
  EXPECT_TRUE(harness.resources().empty());
  EXPECT_FALSE(harness.standing());
  EXPECT_FALSE(fs::exists(folder / "home/runner.log"));
}

TEST_F(HarnessCache, StoredAsPrettyJsonWithOneNewlineAndReadBack) {
  auto harness = Harness::admit({law(), json::parse(R"({"kind":"skill","name":"s"})").value()});
  ASSERT_TRUE(home->store_harness(harness));
  auto text = slurp(cache());
  EXPECT_EQ(text, json::pretty(harness.to_json(), 2) + "\n");
  // The comparison above would still pass if json::pretty changed its layout; this literal opening
  // pins the two-space indent.
  EXPECT_TRUE(text.starts_with("{\n  \"resources\": [\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, which leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(home->harness(), harness);
}

TEST_F(HarnessCache, GatesAndServersLeftOutAreLoggedOncePerRead) {
  // The misspelled `comand` leaves this gate without the command it needs, so it does not read.
  json::Value typo = {
      {"kind", "hook"}, {"id", "gate_1"}, {"moment", "before-tool"}, {"comand", "check"}};
  json::Value good = {{"kind", "hook"}, {"moment", "before-tool"}, {"command", "check"}};
  // A number is no transport, and with no id to show, the log line names the server without one.
  json::Value server = {{"kind", "mcp-server"}, {"transport", 3}};
  auto harness = Harness::admit({typo, good, server, law()});
  ASSERT_TRUE(home->store_harness(harness));
  auto read = home->harness();
  EXPECT_EQ(read.hooks(moment::Moment::BeforeTool).size(), 1u);
  auto lines = log();
  EXPECT_NE(lines.find("harness: the hook gate `gate_1` was left out because it does not read: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("harness: the MCP server was left out because it does not read: "),
            std::string::npos)
      << lines;
  // Asking the harness again reports nothing more.
  (void)read.hooks(moment::Moment::BeforeTool);
  (void)read.stdio_servers();
  // The log was copied after the first hooks() call, so equality shows that neither asking for
  // hooks again nor asking for servers writes to it.
  EXPECT_EQ(log(), lines);
  // One line for the gate and one for the server; the good hook and the law add none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

TEST_F(HarnessCache, UnchangedHarnessIsNotRewritten) {
  auto harness = Harness::admit({law()});
  ASSERT_TRUE(home->store_harness(harness));
  // The time is set back a day because two quick writes could share a timestamp and hide a
  // rewrite.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(cache(), old);
  struct stat before {};
  ASSERT_EQ(::stat(cache().c_str(), &before), 0);

  ASSERT_TRUE(home->store_harness(Harness::admit({law()})));
  struct stat after {};
  ASSERT_EQ(::stat(cache().c_str(), &after), 0);
  EXPECT_EQ(fs::last_write_time(cache()), old);
  // The same inode number also rules out a new file renamed over the old one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A harness with other content must still be written, so the skip above depends on what is
  // stored and not on a cache being there.
  ASSERT_TRUE(home->store_harness(Harness{}));
  EXPECT_NE(fs::last_write_time(cache()), old);
  EXPECT_EQ(slurp(cache()), "{\n  \"resources\": []\n}\n");
}

// No member, a null member and an empty list all read as the empty harness without a verdict, and
// a member with an unknown name is passed over.
TEST_F(HarnessCache, EmptyForms) {
  for (const char* text : {R"({"other":1})", R"({"resources":null})", R"({"resources":[]})"}) {
    SCOPED_TRACE(text);
    put(cache(), text);
    auto harness = home->harness();
    EXPECT_TRUE(harness.resources().empty());
    EXPECT_FALSE(harness.standing());
  }
}

TEST_F(HarnessCache, UnreadableCacheDeniesEveryToolAndSaysWhy) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;
  };
  // The damage sits at a different layer in each case: syntax, type of the member, type of the
  // whole, a repeated member, and a byte that occurs in no UTF-8 text. `why` is the fragment the
  // log line has to hold.
  const Case cases[] = {
      {"not JSON", "{\"resources\": [", "parse error"},
      {"resources is a number", R"({"resources": 5})", "expected a sequence"},
      {"not an object", R"([1, 2])", "expected struct StoredHarness"},
      {"resources twice", R"({"resources": [], "resources": []})", "duplicate field `resources`"},
      {"not UTF-8", "{\"resources\": [\"\xff\"]}", "invalid string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed so that the text checked below comes from this case alone.
    fs::remove(folder / "home/runner.log");
    put(cache(), c.bytes);
    auto harness = home->harness();
    EXPECT_TRUE(harness.resources().empty());
    auto standing = harness.standing();
    ASSERT_TRUE(standing);
    EXPECT_EQ(standing->message, "Corvane cannot read the harness it keeps on this machine, so "
                                 "every tool is denied until a good harness replaces it.");
    auto line = log();
    EXPECT_NE(line.find(" harness: cannot read " + cache().string() + " ("), std::string::npos)
        << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("so every tool is denied until a good harness replaces it\n"));

    // Storing what was read keeps the damaged cache rather than an empty harness in its place;
    // a good harness replaces it.
    ASSERT_TRUE(home->store_harness(harness));
    EXPECT_EQ(slurp(cache()), c.bytes);
    ASSERT_TRUE(home->store_harness(Harness::admit({law()})));
    EXPECT_FALSE(home->harness().standing());
  }
}

// The path exists but cannot be read as a file, so it counts as damage; taking it for a missing
// cache would leave no verdict.
TEST_F(HarnessCache, CacheThatIsAFolderIsUnreadable) {
  fs::create_directories(cache());
  EXPECT_TRUE(home->harness().standing());
  EXPECT_NE(log().find("harness: cannot read"), std::string::npos);
}

// Rules are written compactly with no newline at the end, and duplicates are kept: the same rule
// twice gives a list of two.
TEST_F(HarnessCache, RememberedRules) {
  ASSERT_TRUE(home->store_remembered({}));
  EXPECT_EQ(slurp(folder / "home/remembered.json"), "[]");

  NoReading reading;
  // By position: rule id, session, folder, call, pattern. The empty pattern at the end is what
  // leaves the reading unused.
  Told told{"rul_1", "agt_1", std::nullopt,
            RememberedCall{"WebSearch", engine::ToolKind::Fetch, {{"query", "x"}}}, std::nullopt};
  auto rule = Remembered::try_from(told, reading).value();
  ASSERT_TRUE(home->store_remembered({rule, rule}));
  auto one = json::compact(rule.to_json());
  EXPECT_EQ(slurp(folder / "home/remembered.json"), "[" + one + "," + one + "]");
}

// Resolving the link succeeds; it is each store that refuses, with the same kind of error.
TEST_F(HarnessCache, HomeThatIsALinkIsRefused) {
  fs::create_directory_symlink(folder / "home", folder / "link");
  auto linked = home::Home::resolve(folder / "link").value();
  auto stored = linked.store_harness(Harness{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), home::HomeError::Kind::Prepare);
  auto remembered = linked.store_remembered({});
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().kind(), home::HomeError::Kind::Prepare);
  // Looked up through the real folder, to show that nothing went through the link before the
  // refusal.
  EXPECT_FALSE(fs::exists(folder / "home/harness.json"));
}

} // namespace
} // namespace corvane::harness
