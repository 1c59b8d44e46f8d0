/*
 * Pins the descriptors of the hook events and tools that each engine adapter declares. The tests
 * ask for a descriptor by engine, turn it into JSON and compare counts, order and chosen entries
 * with literals. Adding, dropping or moving an event or a tool in the tables therefore means
 * changing the numbers here. Corvane's own engine is the case that must fail with a message.
 */
#include "engine/adapter.hpp"

#include <gtest/gtest.h>

namespace corvane::engine::adapter {
namespace {

// Through text and back, so the tests see what a reader of the written descriptor would.
json::Value written(const Descriptor& d) {
  return json::Value::parse(json::compact(d.to_json()));
}

TEST(Adapter, ClaudeCodeDescriptor) {
  auto d = descriptor(Engine::ClaudeCode);
  ASSERT_TRUE(d) << d.error().message();
  auto text = json::compact(d->to_json());
  // Matched on the raw text, which also fixes the order of the keys.
  EXPECT_TRUE(text.starts_with(R"({"adapter":"claude-code","capabilities":["detect","package",)"
                               R"("start","parse","moments","usage"],"moments":[{"vendorEvent":)"
                               R"("SessionStart","moment":"session-start"},)"))
      << text;
  auto doc = written(*d);
  const auto& moments = doc["moments"];
  ASSERT_EQ(moments.size(), 33u);
  // Stays false if PostToolUse is missing or comes last, so the loop cannot pass without having
  // compared its neighbour.
  bool after = false;
  for (std::size_t i = 0; i + 1 < moments.size(); ++i)
    if (moments[i]["vendorEvent"] == "PostToolUse") {
      EXPECT_EQ(
          moments[i + 1],
          json::Value::parse(R"({"vendorEvent":"PostToolUseFailure","moment":"after-tool"})"));
      after = true;
    }
  EXPECT_TRUE(after);
  EXPECT_EQ(moments.back(),
            json::Value::parse(R"({"vendorEvent":"ElicitationResult","moment":"other"})"));
  ASSERT_EQ(doc["tools"].size(), 13u);
  EXPECT_EQ(json::compact(d->tools.front().to_json()), R"({"vendorName":"Bash","kind":"run"})");
  EXPECT_EQ(doc["tools"].back(), json::Value::parse(R"({"vendorName":"Task","kind":"agent"})"));
}

TEST(Adapter, CodexDescriptor) {
  auto d = descriptor(Engine::Codex);
  ASSERT_TRUE(d) << d.error().message();
  auto doc = written(*d);
  EXPECT_EQ(doc["capabilities"],
            json::Value::parse(R"(["detect","package","start","parse","moments","usage"])"));
  ASSERT_EQ(doc["moments"].size(), 14u);
  std::vector<std::string> other;
  for (const auto& m : doc["moments"]) {
    EXPECT_NE(m["moment"], "notify");
    if (m["moment"] == "other")
      other.push_back(m["vendorEvent"]);
  }
  // Exactly these events fall back to "other", in this order; one newly left without a moment of
  // its own would lengthen the list.
  EXPECT_EQ(other, (std::vector<std::string>{"PreModelRequest", "PostModelRequest", "Interrupt"}));
  ASSERT_EQ(doc["tools"].size(), 8u);
  EXPECT_EQ(doc["tools"].back(),
            json::Value::parse(R"({"vendorName":"mcp_tool_call","kind":"mcp"})"));
  EXPECT_EQ(doc["tools"][4], json::Value::parse(R"({"vendorName":"apply_patch","kind":"write"})"));
}

TEST(Adapter, CorvaneHasNoDescriptorAndLocalOnesComeInOrder) {
  auto d = descriptor(Engine::Corvane);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "the contract names no hook events for corvane");
  auto local = local_descriptors();
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[0].adapter, Engine::ClaudeCode);
  EXPECT_EQ((*local)[1].adapter, Engine::Codex);
}

} // namespace
} // namespace corvane::engine::adapter
