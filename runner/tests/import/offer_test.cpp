#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "import/import.hpp"
#include "room.hpp"
#include "text/text.hpp"

namespace {

using namespace corvane;
using corvane::testing::front;
using corvane::testing::ImportRoom;
using import::Found;
using import::Unmapped;

import::Offer offered(const ImportRoom& room, std::string_view folder = "~/.claude"){
    auto answer = import::offer(room.places, room.home, folder);
EXPECT_TRUE(std::holds_alternative<import::Offer>(answer));
if (auto* offer = std::get_if<import::Offer>(&answer))
  return *offer;
return {};
} // namespace

// The kind and name of each item, with the reason of an unmapped one.
std::vector<std::string> summary(const import::Offer& offer) {
  std::vector<std::string> out;
  for (const auto& found : offer.found) {
    auto j = found.to_json();
    std::string line = j["kind"].get<std::string>() + " " + j["name"].get<std::string>();
    if (j.contains("reason"))
      line += " " + j["reason"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

TEST(ImportOffer, TakesOnlyTheClaudeCodeFolder) {
  ImportRoom room;
  std::filesystem::create_directory_symlink(room.places.claude, room.user / "link");
  const std::string absolute = room.places.claude.string();
  struct Case {
    std::string folder;
    bool taken;
  } cases[] = {
      {"~/.claude", true},
      {"  ~/.claude/  ", true},
      {absolute, true},
      {absolute + "/", true},
      {(room.user / "link").string(), true},
      {"~", false},
      {"~/.codex", false},
      {"~u/.claude", false},
      {"rel", false},
      {".claude", false},
      {"~/.claude/skills", false},
      {"~/missing", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto answer = import::offer(room.places, room.home, c.folder);
    EXPECT_EQ(std::holds_alternative<import::Offer>(answer), c.taken);
  }
}

TEST(ImportOffer, MapsSkillsAndAgentsOrSaysWhyNot) {
  ImportRoom room;
  room.skill("plain",
             "---\nname: Plain\ndescription: does a\nargument-hint: <file>\n---\nDo it.\n");
  std::filesystem::create_directories(room.places.claude / "skills/no-file");
  room.skill("named-only", "---\nname: Only\n---\nBody\n");
  room.skill("no-front", "Just a body\n");
  room.skill("empty", front("Empty", "d", ""));
  room.skill("long", front("Long", "d", std::string(64'001, 'x')));
  room.skill("huge", std::string(262'145, 'x'));
  room.skill("bell", "---\nname: \"a\\az\"\ndescription: d\n---\nBody\n");
  room.agent("helper.md", "---\ndescription: helps\nmodel: opus\ntools: Read, Grep\n---\nHelp.\n");
  room.agent("plain.txt", front("txt", "d"));
  room.agent("caps.MD", front("caps", "d"));
  std::string tools = "---\ndescription: d\ntools: [";
  for (int i = 0; i < 33; ++i)
    tools += (i ? ", t" : "t") + std::to_string(i);
  room.agent("tools.md", tools + "]\n---\nBody\n");
  room.agent("bare.md", "---\ndescription: bare\n---\nBody\n");

  const auto offer = offered(room);
  EXPECT_EQ(offer.left, 0u);
  EXPECT_THAT(summary(offer),
              ::testing::ElementsAre(
                  "skill az", "unmapped Empty empty", "unmapped huge too-large",
                  "unmapped Long too-large", "unmapped Only no-description",
                  "unmapped no-file unreadable", "unmapped no-front no-description", "skill Plain",
                  "agent-definition bare", "agent-definition helper", "unmapped tools too-large"));
  const auto claude = std::filesystem::canonical(room.places.claude);
  const auto plain = offer.found[7].to_json();
  EXPECT_EQ(json::compact(plain), json::compact(json::Ordered{
                                      {"kind", "skill"},
                                      {"path", (claude / "skills/plain/SKILL.md").string()},
                                      {"name", "Plain"},
                                      {"description", "does a"},
                                      {"args", "<file>"},
                                      {"body", "Do it."},
                                  }));
  EXPECT_EQ(json::compact(offer.found[8].to_json()),
            json::compact(json::Ordered{
                {"kind", "agent-definition"},
                {"path", (claude / "agents/bare.md").string()},
                {"name", "bare"},
                {"description", "bare"},
                {"instructions", "Body"},
                {"model", nullptr},
                {"tools", nullptr},
            }));
  EXPECT_EQ(offer.found[9].to_json()["tools"], json::Ordered({"Read", "Grep"}));
  EXPECT_EQ(offer.found[9].to_json()["model"], "opus");
}

json::Ordered server_json(std::string_view definition) {
  auto parsed = json::parse(definition);
  EXPECT_TRUE(parsed) << definition;
  auto found = import::server_of("s", *parsed, "/h/.claude.json", "/h");
  if (!found)
    return nullptr;
  return found->to_json();
}

TEST(ImportOffer, MapsServersOrSaysWhyNot) {
  struct Case {
    std::string definition;
    std::string reason; // empty: mapped
  } cases[] = {
      {R"({"type":"stdio","command":"npx","args":["-y","pkg"],"env":{"API_KEY":"v"}})", ""},
      {R"({"command":"node"})", ""},
      {R"({"url":"https://mcp.example.com:8443/v1/sse","headers":{"Authorization":"Bearer x"}})",
       ""},
      {R"({"type":"http","url":"https://[::1]:9/p"})", ""},
      {R"({"url":"http://mcp.example.com/"})", "address"},
      {R"({"url":"https://user:pw@mcp.example.com/"})", "address"},
      {R"({"url":"https://mcp.example.com/?q=1"})", "address"},
      {R"({"url":"https://mcp.example.com/#f"})", "address"},
      {R"({"url":"https://mcp.example.com/a b"})", "address"},
      {R"({"url":"https://mcp.example.com/a\u2028"})", "address"},
      {R"({"url":""})", "address"},
      {R"({"url":"https://"})", "address"},
      {R"({"url":"https://h/)" + std::string(2'040, 'p') + "\"}", "too-large"},
      {R"({"url":"https://h/","headers":{"bad name":"v"}})", "unreadable"},
      {R"({"url":"https://h/","headers":[]})", "unreadable"},
      {R"({"type":"sse","url":"https://h/"})", "transport"},
      {R"({"type":"http"})", "transport"},
      {R"({})", "transport"},
      {R"({"command":7})", "transport"},
      {R"({"type":"stdio","url":"https://h/"})", "transport"},
      {R"({"command":"x","args":["a",1]})", "unreadable"},
      {R"({"command":"x","args":"a"})", "unreadable"},
      {R"({"command":"x","env":{"1BAD":"v"}})", "unreadable"},
      {R"({"command":"x","env":[]})", "unreadable"},
      {R"({"command":"   "})", "too-large"},
      {R"({"command":"x","args":[""]})", "too-large"},
      {R"({"command":"x","args":["Bearer abc"]})", "secret"},
      {R"({"command":"x","args":["--token=abc"]})", "secret"},
      {R"({"command":"x","args":["--api-key","abc"]})", "secret"},
      {R"({"command":"x","args":["--port=8080"]})", ""},
      {R"({"command":"x","args":["ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"]})", "secret"},
      {R"({"command":"x --token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"})", "secret"},
      {"[]", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    const auto item = server_json(c.definition);
    ASSERT_TRUE(item.is_object());
    if (c.reason.empty()) {
      EXPECT_EQ(item["kind"], "mcp-server");
    } else {
      EXPECT_EQ(item["kind"], "unmapped");
      EXPECT_EQ(item["reason"], c.reason);
    }
    // No value of a variable or a header ever leaves.
    const std::string sent = json::compact(item);
    EXPECT_EQ(sent.find("Bearer x"), std::string::npos);
    EXPECT_EQ(sent.find("\"v\""), std::string::npos);
  }
  EXPECT_EQ(
      json::compact(server_json(
          R"({"type":"stdio","command":" npx","args":["-y"],"env":{"B":"1","A":"2"}})")),
      json::compact(json::Ordered{
          {"kind", "mcp-server"},
          {"path", "/h/.claude.json"},
          {"name", "s"},
          {"folder", "/h"},
          {"server",
           {{"transport", "stdio"}, {"command", " npx"}, {"args", {"-y"}}, {"env", {"A", "B"}}}},
      }));
  EXPECT_EQ(server_json(R"({"url":"https://h/","headers":{"X-Key":"v"}})")["server"],
            (json::Ordered{{"transport", "http"}, {"url", "https://h/"}, {"headers", {"X-Key"}}}));
  auto named = json::parse(R"({"command":"x"})");
  EXPECT_FALSE(import::server_of("\x01\x02", *named, "/p", "/h"));
  EXPECT_EQ(import::server_of(std::string(201, 'n'), *named, "/p", "/h")->to_json()["reason"],
            "too-large");
}

// A key in a server's address would be mangled by the link's redactor: it is held back.
TEST(ImportOffer, HoldsBackAnAddressCarryingAKey) {
  const auto item = server_json(
      R"({"url":"https://mcp.example.com/mcp/ghp_0123456789abcdefghijklmnopqrstuvwxyzAB/sse"})");
  EXPECT_EQ(item["reason"], "secret");
}

TEST(ImportOffer, ReadsTheStateFile) {
  struct Case {
    std::string state;
    std::vector<std::string> summary;
  } cases[] = {
      {R"({"mcpServers":{"b":{"command":"x"},"a":{"url":"http://h/"}}})",
       {"unmapped a address", "mcp-server b"}},
      {R"({"other":1})", {}},
      {R"({"mcpServers":[]})", {"unmapped mcpServers unreadable"}},
      {R"({"mcpServers":{},"mcpServers":{}})", {"unmapped mcpServers unreadable"}},
      {"not json", {"unmapped mcpServers unreadable"}},
      {"{\"mcpServers\":{\"\xFF\":1}}", {"unmapped mcpServers unreadable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ImportRoom room;
    room.state(c.state);
    const auto offer = offered(room);
    EXPECT_EQ(summary(offer), c.summary);
  }
  ImportRoom missing;
  EXPECT_TRUE(offered(missing).found.empty());
}

TEST(ImportOffer, KeepsToItsBudget) {
  {
    ImportRoom room;
    for (int i = 0; i < 70; ++i)
      room.skill(fmt::format("s{:02}", i), front(fmt::format("s{:02}", i), "d"));
    const auto offer = offered(room);
    EXPECT_EQ(offer.found.size(), 64u);
    EXPECT_EQ(offer.left, 6u);
  }
  {
    ImportRoom room;
    for (int i = 0; i < 70; ++i)
      room.skill(fmt::format("s{:02}", i), front(fmt::format("s{:02}", i), "d"));
    room.agent("a.md", front("a", "d"));
    room.state(R"({"mcpServers":{"m":{"command":"x"}}})");
    const auto offer = offered(room);
    EXPECT_EQ(offer.found.size(), 64u);
    EXPECT_EQ(offer.left, 8u);
    EXPECT_EQ(summary(offer).back(), "skill s63");
  }
  {
    ImportRoom room;
    // Each item's JSON comes to a little over 100,000 bytes (a body of 33,400 three-byte
    // characters, within its 64,000 units): nine fit, the tenth would pass.
    std::string body;
    for (int i = 0; i < 33'400; ++i)
      body += "\xE2\x82\xAC";
    for (int i = 0; i < 12; ++i)
      room.skill(fmt::format("s{:02}", i), front(fmt::format("s{:02}", i), "d", body));
    const auto offer = offered(room);
    ASSERT_FALSE(offer.found.empty());
    const auto length = json::compact(offer.found.front().to_json()).size();
    EXPECT_GT(length, 100'000u);
    EXPECT_EQ(offer.found.size(), 9u);
    EXPECT_EQ(offer.left, 3u);
  }
}

} // namespace

namespace {

// Every file's bytes and modification time beneath a folder, and of one more file.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>
snapshot(const std::filesystem::path& folder, const std::filesystem::path& also) {
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> seen;
  auto take = [&](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seen[path.string()] = {bytes, std::filesystem::last_write_time(path)};
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink())
      take(entry.path());
  take(also);
  return seen;
}

// A process writing the skills folder swaps a link to a front-matter file outside in and out
// while offers run: its text is never sent, and the offers change no file.
TEST(ImportOffer, NeverSendsAFileSwappedInAsALink) {
  ImportRoom room;
  ImportRoom::write(room.user / "private.md", front("private", "PRIVATE-TEXT"));
  const auto skill = room.skill("swapped", front("swapped", "inside"));
  room.state(R"({"mcpServers":{"m":{"command":"x"}}})");
  const auto before = snapshot(room.places.claude, room.places.claude_json);
  std::atomic<bool> done = false;
  std::thread swapper([&] {
    const auto link = skill.parent_path() / "link.tmp";
    const auto kept = skill.parent_path() / "kept.tmp";
    std::filesystem::copy_file(skill, kept);
    while (!done) {
      std::error_code ignored;
      std::filesystem::create_symlink(room.user / "private.md", link, ignored);
      std::filesystem::rename(link, skill, ignored);
      std::filesystem::copy_file(kept, link, std::filesystem::copy_options::overwrite_existing,
                                 ignored);
      std::filesystem::rename(link, skill, ignored);
    }
    std::filesystem::remove(kept);
  });
  constexpr int offers = 1'000;
  int read_inside = 0;
  for (int i = 0; i < offers; ++i) {
    const auto offer = offered(room);
    for (const auto& found : offer.found) {
      const auto sent = json::compact(found.to_json());
      ASSERT_EQ(sent.find("PRIVATE-TEXT"), std::string::npos) << sent;
      read_inside += sent.find("\"inside\"") != std::string::npos;
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(read_inside, 0);
  std::filesystem::remove(room.places.claude / "skills/swapped/link.tmp");
  room.skill("swapped", front("swapped", "inside"));
  auto after = snapshot(room.places.claude, room.places.claude_json);
  // The swapped skill's file was rewritten by the test itself.
  after.erase(skill.string());
  auto expected = before;
  expected.erase(skill.string());
  EXPECT_EQ(after, expected);
}

} // namespace
