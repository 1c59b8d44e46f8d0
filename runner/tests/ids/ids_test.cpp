#include "ids/ids.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace ids = corvane::ids;

namespace {

TEST(Ids, ShortIdsAreFreshBase32) {
  std::set<std::string> seen;
  bool seventh_past_h = false;
  for (int i = 0; i < 500; ++i) {
    const std::string id = ids::short_id("ask");
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_EQ(id.substr(0, 4), "ask_") << id;
    ASSERT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 4), std::string::npos) << id;
    // The version nibble of the UUID keeps the seventh letter within a to p.
    ASSERT_GE(id[4 + 6], 'a') << id;
    ASSERT_LE(id[4 + 6], 'p') << id;
    seventh_past_h = seventh_past_h || id[4 + 6] > 'h';
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_TRUE(seventh_past_h);
  EXPECT_EQ(ids::short_id("").size(), 13u);
}

TEST(Ids, UuidsAreVersionFour) {
  const auto bytes = ids::uuid();
  EXPECT_EQ(bytes[6] >> 4, 4);
  EXPECT_EQ(bytes[8] >> 6, 2);
  const std::string text = ids::uuid_text();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_NE(std::string_view("0123456789abcdef").find(text[i]), std::string_view::npos);
    }
  }
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(ids::uuid_text(), text);
}

TEST(Ids, ChecksPublicIds) {
  const std::string good = "agt_01abcdefghjkmnpqrstvwxyz23";
  ASSERT_EQ(good.size(), 30u);
  // The good id with one byte changed, so only that byte can fail it.
  const auto with = [&](std::size_t at, char c) {
    std::string id = good;
    id[at] = c;
    return id;
  };
  std::string upper = good;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  upper.replace(0, 3, "agt");
  struct Case {
    std::string prefix;
    std::string id;
    bool accepted;
  } cases[] = {
      {"agt", good, true},
      {"agt", "agt_7zzzzzzzzzzzzzzzzzzzzzzzzz", true},
      {"rsc", "rsc_00000000000000000000000000", true},
      {"agt", upper, false},
      {"agt", with(28, 'Z'), false},
      {"agt", with(10, 'i'), false},
      {"agt", with(10, 'l'), false},
      {"agt", with(10, 'o'), false},
      {"agt", with(10, 'u'), false},
      {"agt", with(4, '8'), false}, // first past 7
      {"agt", with(4, 'a'), false},
      {"agt", with(3, '-'), false},
      {"agt", with(29, '\0'), false},
      {"agt", good.substr(0, 29), false}, // 25 after the underscore
      {"agt", good + "a", false},         // 27
      {"rsc", good, false},
      {"agt", "agt", false},
      {"agt", "agt_", false},
      {"agt", "", false},
      {"agt", "ag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + testing::PrintToString(c.id));
    EXPECT_EQ(ids::is_public(c.prefix, c.id), c.accepted);
  }
}

TEST(Ids, ChecksNativeIds) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-abc", false},
      {"_abc", true},
      {"a-b_C9", true},
      {"0c4f6a1e-8d2b-4f3a-9e1c-5b7d2a0f8e61", true},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"a\tb", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {"--help", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.id));
    EXPECT_EQ(ids::is_native(c.id), c.accepted);
  }
}

} // namespace
