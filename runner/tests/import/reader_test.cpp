#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "guard/builtin/builtin.hpp"
#include "import/import.hpp"
#include "room.hpp"
#include "text/text.hpp"

namespace {

using namespace corvane;
using corvane::testing::ImportRoom;
using import::Failed;
using Read = std::variant<std::string, Failed>;
using ::testing::ElementsAre;

std::string astral(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += "\xF0\x9F\x98\x80";
  return out;
}

TEST(FrontMatter, SplitsTheFrontMatterFromTheBody) {
  struct Case {
    std::string name;
    std::string text;
    bool found;
    std::vector<std::string> keys;
    std::string body;
  } cases[] = {
      {"plain", "---\nname: a\ndescription: b\n---\nBody\n", true, {"description", "name"}, "Body"},
      {"crlf",
       "---\r\nname: a\r\ndescription: b\r\n---\r\nBody\r\n",
       true,
       {"description", "name"},
       "Body"},
      {"closing line last", "---\nname: a\n---", true, {"name"}, ""},
      {"bom", "\xEF\xBB\xBF---\nname: a\n---\nBody", true, {"name"}, "Body"},
      {"body trimmed", "---\nname: a\n---\n\n  Body  \n\n", true, {"name"}, "Body"},
      {"no leading line", "name: a\n---\nBody", false, {}, ""},
      {"too short", "---", false, {}, ""},
      {"unclosed", "---\nname: a\nBody\n", false, {}, ""},
      {"empty front matter not recognised", "---\n---\nBody\n", false, {}, ""},
      {"empty front matter at the end", "---\n\n---", true, {}, ""},
      {"a list", "---\n- a\n- b\n---\nBody", false, {}, ""},
      {"a scalar", "---\njust text\n---\nBody", false, {}, ""},
      {"only a comment", "---\n# nothing\n---\nBody", true, {}, "Body"},
      {"non-string keys dropped", "---\n1: a\ntrue: b\nname: c\n---\nBody", true, {"name"}, "Body"},
      {"a key named twice", "---\nname: a\nname: b\n---\nBody", false, {}, ""},
      {"a parse error", "---\nname: [a\n---\nBody", false, {}, ""},
      {"python tag", "---\nname: !!python/object:os.system a\n---\nBody", true, {"name"}, "Body"},
      // A NUL passes the parser; `named` drops it later.
      {"nul", std::string("---\nname: a\0b\n---\nBody", 22), true, {"name"}, "Body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto definition = import::definition_of(c.text);
    ASSERT_EQ(definition.has_value(), c.found);
    if (!definition)
      continue;
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : definition->keys)
      keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(definition->body, c.body);
  }
}

// The carriage return of the last front-matter line stays in it, and YAML reads it as a break.
TEST(FrontMatter, KeepsTheLastCarriageReturnInTheFrontMatter) {
  auto definition = import::definition_of("---\r\nname: a\r\n---\r\nBody");
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->line("name"), "a");
}

TEST(FrontMatter, ReadsLinesListsAndNames) {
  struct Case {
    std::string yaml;
    std::optional<std::string> line;
    std::optional<std::vector<std::string>> list;
    std::string named;
  } cases[] = {
      {"description: 42", "42", std::nullopt, "fallback"},
      {"description: -7", "-7", std::nullopt, "fallback"},
      {"description: 0x1F", "31", std::nullopt, "fallback"},
      {"description: 1.50", "1.50", std::nullopt, "fallback"},
      {"description: 99999999999999999999", "99999999999999999999", std::nullopt, "fallback"},
      {"description: true", std::nullopt, std::nullopt, "fallback"},
      {"description: ~", std::nullopt, std::nullopt, "fallback"},
      {"description: \"   \"", std::nullopt, std::nullopt, "fallback"},
      {"description: '  b  '", "b", std::vector<std::string>{"b"}, "fallback"},
      {"description: [a]", std::nullopt, std::vector<std::string>{"a"}, "fallback"},
      {"description: {a: 1}", std::nullopt, std::nullopt, "fallback"},
      {"description: \"a, ,  b , \"", "a, ,  b ,", std::vector<std::string>{"a", "b"}, "fallback"},
      {"description: [Read, 3, \" \"]", std::nullopt, std::vector<std::string>{"Read"}, "fallback"},
      {"description: \"\"", std::nullopt, std::nullopt, "fallback"},
      {"description: !!python/object:x a", std::nullopt, std::nullopt, "fallback"},
      {"name: \"a\\ab\"", std::nullopt, std::nullopt, "ab"},
      {"name: \"\\a\\x01\\x7f\"", std::nullopt, std::nullopt, "fallback"},
      {"name: 12", std::nullopt, std::nullopt, "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto definition = import::definition_of("---\n" + c.yaml + "\n---\nBody");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->line("description"), c.line);
    EXPECT_EQ(definition->list("description"), c.list);
    EXPECT_EQ(definition->named("fallback"), c.named);
    EXPECT_EQ(definition->line("missing"), std::nullopt);
    EXPECT_EQ(definition->list("missing"), std::nullopt);
  }
}

// Hostile front matter ends quickly with none or a value, never a crash or a long walk.
TEST(FrontMatter, BoundsNestingAndAliases) {
  const std::string deep = "name: " + std::string(10'000, '[') + std::string(10'000, ']');
  std::string aliases = "a: &x [1, 2, 3, 4, 5, 6, 7, 8]\nb: [";
  for (int i = 0; i < 5'000; ++i)
    aliases += i == 0 ? "*x" : ", *x";
  aliases += "]\nc: *x";
  std::string mapping_deep;
  for (int i = 0; i < 10'000; ++i)
    mapping_deep += std::string(static_cast<std::size_t>(i % 40), ' ') + "k:\n";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(import::definition_of("---\n" + deep + "\n---\nBody"));
  auto aliased = import::definition_of("---\n" + aliases + "\n---\nBody");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->list("c"), std::nullopt); // numbers only
  EXPECT_EQ(aliased->keys.at("b").items.size(), 5'000u);
  (void)import::definition_of("---\n" + mapping_deep + "\n---\nBody");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ImportTexts, SpeaksShowsAndPlaces) {
  EXPECT_EQ(import::spoken("a\x07"
                           "b\r\n\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"
                           "c\x7F"),
            "abc");
  EXPECT_EQ(import::spoken("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  // Bytes around a character taken out never join into one that must be taken out too.
  for (std::string_view joined : {"\xC2\x0B\x85", "\xC2\xC2\x90\x90", "\xE2\x80\x01\xA8"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(joined)));
    const auto said = import::spoken(joined);
    EXPECT_FALSE(text::holds_unspeakable(said)) << said;
    EXPECT_TRUE(text::is_utf8(said));
    EXPECT_NE(said.find("\xEF\xBF\xBD"), std::string::npos);
  }
  EXPECT_EQ(import::spoken("a\xFF"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(import::shown(astral(150)), astral(100));
  EXPECT_EQ(import::shown("a" + astral(150)), "a" + astral(99));
  EXPECT_EQ(import::shown(std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_EQ(import::shown("\x01x\x02"), "x");

  struct Case {
    std::string path;
    std::optional<std::string> place;
  } cases[] = {
      {"/home/u/.claude/skills/a/SKILL.md", "/home/u/.claude/skills/a/SKILL.md"},
      {"C:\\Users\\u\\.claude", "C:\\Users\\u\\.claude"},
      {"z:\\x", "z:\\x"},
      {"rel/path", std::nullopt},
      {"C:/x", std::nullopt},
      {"", std::nullopt},
      {"/a\nb", std::nullopt},
      {"/a\xE2\x80\xA8"
       "b",
       std::nullopt},
      {"/bad\xFF", std::nullopt},
      {"/" + std::string(1'023, 'a'), "/" + std::string(1'023, 'a')},
      {"/" + std::string(1'024, 'a'), std::nullopt},
      {"/" + astral(511) + "a", "/" + astral(511) + "a"},
      {"/" + astral(512), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(import::place_of(c.path), c.place);
  }
}

struct ReaderRoom : ImportRoom {
  import::Reader reader{guard::builtin::Builtin::of(places, home),
                        std::filesystem::canonical(places.claude)};
  std::filesystem::path claude = reader.root;

  std::variant<std::string, Failed> read(const std::filesystem::path& path,
                                         std::size_t cap = import::definition_cap) const {
    return reader.read(path, reader.root, cap);
  }
};

TEST(ImportReader, ReadsUpToItsCapAndOnlyUtf8) {
  ReaderRoom room;
  const auto file = room.claude / "skills/a/SKILL.md";
  struct Case {
    std::string bytes;
    std::variant<std::string, Failed> read;
  } cases[] = {
      {std::string(262'144, 'x'), std::string(262'144, 'x')},
      {std::string(262'145, 'x'), Failed::TooLarge},
      {"bad \xFF utf-8", Failed::Unreadable},
      {"", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ImportRoom::write(file, c.bytes);
    EXPECT_TRUE(room.read(file) == c.read);
  }
  EXPECT_EQ(room.read(room.claude / "skills/missing/SKILL.md"), Read(Failed::Unreadable));
  EXPECT_EQ(room.read(room.claude / "skills"), Read(Failed::Unreadable));
}

TEST(ImportReader, RefusesLinksOutGuardedFilesSecondNamesAndPipes) {
  ReaderRoom room;
  ImportRoom::write(room.user / "outside.md", "---\nname: out\ndescription: d\n---\nBody");
  ImportRoom::write(room.claude / ".credentials.json", "{\"token\":\"t\"}");
  ImportRoom::write(room.claude / "kept.md", "kept");
  const auto skills = room.claude / "skills";
  std::filesystem::create_directories(skills / "out");
  std::filesystem::create_symlink(room.user / "outside.md", skills / "out/SKILL.md");
  std::filesystem::create_directories(skills / "secret");
  std::filesystem::create_symlink(room.claude / ".credentials.json", skills / "secret/SKILL.md");
  std::filesystem::create_directories(skills / "hard");
  std::filesystem::create_hard_link(room.claude / "kept.md", skills / "hard/SKILL.md");
  std::filesystem::create_directories(skills / "pipe");
  ASSERT_EQ(::mkfifo((skills / "pipe/SKILL.md").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(room.user, skills / "folder-out");
  std::filesystem::create_directories(skills / "inside");
  std::filesystem::create_symlink(room.claude / "kept.md", skills / "inside/SKILL.md");

  const auto started = std::chrono::steady_clock::now();
  for (const char* name : {"out", "secret", "hard", "pipe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(room.read(skills / name / "SKILL.md"), Read(Failed::Unreadable));
  }
  EXPECT_EQ(room.read(skills / "folder-out/outside.md"), Read(Failed::Unreadable));
  EXPECT_EQ(room.read(room.claude / ".credentials.json"), Read(Failed::Unreadable));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A link that stays inside the folder reads its target, which has one name.
  std::filesystem::remove(skills / "hard/SKILL.md");
  EXPECT_EQ(room.read(skills / "inside/SKILL.md"), Read(std::string("kept")));
}

TEST(ImportReader, ListsAtMostItsLimitAndNoHiddenEntry) {
  ReaderRoom room;
  const auto folder = room.claude / "many";
  std::filesystem::create_directories(folder);
  ImportRoom::write(folder / ".hidden", "x");
  for (int i = 0; i < 600; ++i)
    ImportRoom::write(folder / ("e" + std::to_string(i)), "x");
  ImportRoom::write(folder / "bad\xFF", "x");
  const auto listed = import::Reader::entries(folder);
  EXPECT_LE(listed.size(), 512u);
  EXPECT_GE(listed.size(), 509u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& path : listed) {
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_NE(path.filename(), ".hidden");
    EXPECT_TRUE(corvane::text::is_utf8(path.native()));
  }
  EXPECT_TRUE(import::Reader::entries(room.claude / "missing").empty());
}

} // namespace
