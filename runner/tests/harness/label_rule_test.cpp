/*
 * Checks which characters count as plainly shown, from single code points up to whole JSON
 * resources, and then the rules for names. is_hidden() and misleads_in_label() judge one code
 * point, holds_hidden() judges UTF-8 text, and shows_plainly() judges the members of a resource,
 * with a leniency for line breaks that depends on where the text sits. The two name checks are
 * stricter and refuse the accented letters tried here.
 */
#include "harness/label_rule.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::harness {
namespace {

TEST(LabelRule, BuiltInRuleIsTheFullTable) {
  const auto& rule = label_rule::rule();
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->hidden.size(), 30u);
  EXPECT_EQ(rule->breaks, (std::vector<std::uint32_t>{8232, 8233}));
  EXPECT_EQ(rule->separators.size(), 17u);
  // The ranges are inclusive and the code points just outside them show plainly.
  for (const auto& [first, last] : rule->hidden) {
    SCOPED_TRACE(first);
    EXPECT_TRUE(is_hidden(first));
    EXPECT_TRUE(is_hidden(last));
    // 8233 is hidden as a line break in its own right, so a range starting right after it has a
    // hidden neighbour. Ranges starting at 160 or lower are left out of the neighbour check as
    // well.
    bool after_break = first - 1 == 8233;
    if (first > 160 && !after_break) {
      EXPECT_FALSE(is_hidden(first - 1));
    }
  }
  EXPECT_FALSE(is_hidden(0xE1000));
}

TEST(LabelRule, CodePoints) {
  struct Case {
    char32_t c;
    bool hidden;
    bool misleads;
  };
  // Misleading is the wider test: what is hidden here also misleads, while separators such as
  // 0x00B7 can be seen and still mislead. Accented letters, Chinese characters and emoji do
  // neither, and nor does the full stop.
  const Case cases[] = {
      {U'\t', true, true},   {U'\n', true, true},    {U'\r', true, true},
      {U'a', false, false},  {U'.', false, false},   {0x7F, true, true},
      {0x9F, true, true},    {0xA0, false, false},   {0xAD, true, true},
      {0x200B, true, true},  {0x2028, true, true},   {0x2029, true, true},
      {0x202E, true, true},  {0xFEFF, true, true},   {0xE0001, true, true},
      {0x00B7, false, true}, {0x30FB, false, true},  {0x10101, false, true},
      {U'é', false, false},  {0x4E2D, false, false}, {0x1F600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_hidden(c.c), c.hidden);
    EXPECT_EQ(misleads_in_label(c.c), c.misleads);
  }
}

TEST(LabelRule, HoldsHidden) {
  EXPECT_FALSE(holds_hidden("plain text"));
  EXPECT_TRUE(holds_hidden("two\nlines"));
  // The flag lets tab, line feed and carriage return through; the zero-width space on the next
  // line stays hidden even so.
  EXPECT_FALSE(holds_hidden("two\nlines\tand\r", true));
  EXPECT_TRUE(holds_hidden("zero\u200bwidth", true));
  EXPECT_TRUE(holds_hidden("\xff"));         // not UTF-8
  EXPECT_TRUE(holds_hidden("\xc0\xaf"));     // overlong
  EXPECT_TRUE(holds_hidden("\xed\xa0\x80")); // a surrogate
  EXPECT_FALSE(holds_hidden("caf\xc3\xa9"));
}

TEST(LabelRule, ShowsPlainly) {
  struct Case {
    const char* name;
    json::Value resource;
    bool plain;
  };
  // Kinds such as agent and skill are not examined, so they pass whatever they hold. In examined
  // kinds, line breaks and tabs are allowed in string values under the top-level `spec`, arrays
  // included, but not in member names there, nor under a `spec` nested deeper. A zero-width space
  // is refused even under `spec`.
  const Case cases[] = {
      {"plain hook", {{"kind", "hook"}, {"matcher", "Bash"}}, true},
      {"line feed in a matcher", {{"kind", "hook"}, {"matcher", "Ba\nsh"}}, false},
      {"line feed in spec", {{"kind", "hook"}, {"spec", {{"text", "a\nb\tc\r"}}}}, true},
      {"zero-width space in spec", {{"kind", "law"}, {"spec", {{"text", "a\u200bb"}}}}, false},
      {"tab in a member name under spec", {{"kind", "law"}, {"spec", {{"a\tb", 1}}}}, false},
      {"nested spec gets no leniency",
       {{"kind", "mcp-server"}, {"inner", {{"spec", "a\nb"}}}},
       false},
      {"array under spec", {{"kind", "law"}, {"spec", {{"lines", {"a\nb", "c"}}}}}, true},
      {"hidden in an array", {{"kind", "hook"}, {"args", {"ok", "\u202e"}}}, false},
      {"agent is not examined", {{"kind", "agent"}, {"body", "\x01\u200b"}}, true},
      {"skill is not examined", {{"kind", "skill"}, {"name", "a\nb"}}, true},
      {"kind not a string", {{"kind", 3}, {"name", "a\nb"}}, true},
      {"not an object", json::Value::array({"\u200b"}), true},
      {"numbers and null pass", {{"kind", "law"}, {"spec", {{"n", 1}, {"z", nullptr}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shows_plainly(c.resource), c.plain);
  }
}

TEST(LabelRule, SafeNames) {
  // A name has 1 to 64 ASCII letters, digits, `-` or `_`. Windows device names are refused in
  // either letter case, `com` and `lpt` only when a single digit follows: com7 fails, while com10,
  // comx and plain com pass.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"my-skill_2", true},
      {"my skill", false},
      {"my.skill", false},
      {"sk\xc3\xa9", false},
      {"../x", false},
      {"CON", false},
      {"Nul", false},
      {"com7", false},
      {"LPT0", false},
      {"aux", false},
      {"prn", false},
      {"com10", true},
      {"console", true},
      {"lpt", true},
      {"com", true},
      {"comx", true},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_safe_name(name), safe);
  }
}

TEST(LabelRule, VariableNames) {
  // Digits may follow but not lead, and letters outside ASCII are refused.
  const std::pair<std::string, bool> cases[] = {
      {"_X1", true},  {"PATH", true}, {"a", true},    {"1X", false},
      {"A-B", false}, {"", false},    {"A B", false}, {"\xc3\x89T\xc3\x89", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_variable_name(name), valid);
  }
}

} // namespace
} // namespace corvane::harness
