#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/gate.hpp"
#include "scratch.hpp"

namespace corvane::gateway::gate {
namespace {

json::Value parsed(std::string_view text) {
  return json::Value::parse(text);
}

std::string canonical_of(const json::Value& value) {
  std::string out;
  canonical(value, out);
  return out;
}

TEST(Canonical, WritesOneTextPerValue) {
  const struct {
    json::Value value;
    std::string_view text;
  } rows[] = {
      {parsed(R"({"b":1,"a":[true,null,"s"]})"), R"({"a":[true,null,"s"],"b":1})"},
      {parsed(R"({"z":{"y":1,"x":2}})"), R"({"z":{"x":2,"y":1}})"},
      {parsed("3.0"), "3"},
      {parsed("3"), "3"},
      {parsed("-0.0"), "0"},
      {parsed("2.5"), "2.5"},
      {parsed("-7"), "-7"},
      {parsed("1e20"), "100000000000000000000"},
      {json::Value(std::string("q\"b\\/\b\f\n\r\t\x01\xc3\xa9")),
       "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\xc3\xa9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(canonical_of(row.value), row.text);
  }
}

// The digest a pin keeps is the one `sha256sum` gives for the canonical text.
TEST(Canonical, DigestsAgreeWithSha256sum) {
  corvane::testing::Scratch scratch;
  for (auto tool :
       {R"({"name":"t","inputSchema":{"type":"object"},"title":"T"})",
        R"({"name":"é","description":"line\nbreak","annotations":{"readOnlyHint":true}})"}) {
    SCOPED_TRACE(tool);
    auto definition = definition_of(parsed(tool));
    ASSERT_TRUE(definition);
    const auto file = scratch / "text";
    std::ofstream(file, std::ios::binary) << canonical_of(*definition);
    std::string command = "sha256sum " + file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[65] = {};
    ASSERT_EQ(std::fread(out, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_EQ(digest_of(*definition), std::string(out, 64));
  }
}

TEST(Definitions, WhatCountsTowardADefinition) {
  auto digest = [](std::string_view tool) { return digest_of(*definition_of(parsed(tool))); };
  const std::string base = digest(R"({"name":"t","inputSchema":{"type":"object"}})");
  EXPECT_EQ(digest(R"({"name":"t","title":null,"inputSchema":{"type":"object"}})"), base);
  EXPECT_EQ(digest(R"({"inputSchema":{"type":"object"},"name":"t","extra":1})"), base);
  EXPECT_NE(digest(R"({"name":"t"})"), digest(R"({"name":"t","inputSchema":null})"));
  EXPECT_NE(digest(R"({"name":"t","inputSchema":{"type":"object"},"description":"d"})"), base);
  EXPECT_FALSE(definition_of(parsed(R"({"title":"no name"})")));
}

json::Value listing(int id, std::string_view tools) {
  return parsed(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"tools":{}}}}})", id, tools));
}

TEST(Learn, AnsweredListingsTeachHintsAndDefinitions) {
  Seen seen;
  seen.asked_to_list(parsed(R"({"id":1,"method":"tools/list"})"));
  auto pairs =
      learn(listing(1, R"([{"name":"r","annotations":{"readOnlyHint":true,"destructiveHint":false}},
                                   {"name":"w","annotations":{"readOnlyHint":"true"}},
                                   {"title":"nameless"}])"),
            seen);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "r");
  EXPECT_EQ(pairs[0].second, (guard::tools::Hints{true, false, true}));
  EXPECT_EQ(pairs[1].second, (guard::tools::Hints{false, true, true}));
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("r").state));
  EXPECT_EQ(seen.definitions.of("ghost"), Defined{Defined::Unlisted{}});
  // The same id answered again teaches nothing; a later listing that changes a tool varies it.
  EXPECT_TRUE(learn(listing(1, R"([{"name":"x"}])"), seen).empty());
  seen.asked_to_list(parsed(R"({"id":"2","method":"tools/list"})"));
  EXPECT_TRUE(learn(listing(2, R"([{"name":"x"}])"), seen).empty()); // "2" is not 2
  seen.asked_to_list(parsed(R"({"id":3,"method":"tools/list"})"));
  pairs = learn(
      listing(
          3,
          R"([{"name":"r","annotations":{"readOnlyHint":false}},{"name":"w","annotations":{"readOnlyHint":"true"}}])"),
      seen);
  EXPECT_EQ(pairs[0].second.read_only, false); // once not read-only, not read-only from then on
  EXPECT_EQ(pairs[0].second.destructive, true);
  EXPECT_EQ(seen.definitions.of("r"), Defined{Defined::Varied{}});
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("w").state));
}

TEST(Learn, BoundsOfWhatIsKept) {
  Seen seen;
  for (int id = 0; id < 17; ++id)
    seen.asked_to_list(parsed(fmt::format(R"({{"id":{},"method":"tools/list"}})", id)));
  EXPECT_EQ(seen.asked.size(), asked_lists);
  EXPECT_TRUE(learn(listing(16, R"([{"name":"late"}])"), seen).empty());
  // A version in any result is kept, even where nothing else is learned.
  (void)learn(parsed(R"({"id":99,"result":{"protocolVersion":"2025-06-18"}})"), seen);
  EXPECT_EQ(seen.version, "2025-06-18");
  // "tools" that is no list uses the id up.
  EXPECT_TRUE(learn(listing(0, R"("none")"), seen).empty());
  EXPECT_EQ(seen.asked.count("0"), 0u);

  json::Value many = json::Value::array();
  for (std::size_t i = 0; i <= learned_tools; ++i)
    many.push_back({{"name", fmt::format("t{}", i)}});
  (void)learn(listing(1, json::compact(many)), seen);
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("t0").state));
  EXPECT_EQ(seen.definitions.of(fmt::format("t{}", learned_tools)), Defined{Defined::Unrecorded{}});
  EXPECT_EQ(seen.definitions.of("never"), Defined{Defined::Unrecorded{}});
}

} // namespace
} // namespace corvane::gateway::gate
