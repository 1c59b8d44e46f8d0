/*
 * Pins how a list of JSON resources becomes a harness and when that harness carries a standing
 * verdict that denies every tool. Harness::admit drops and caps resources, standing() judges what
 * was kept, and readers such as refused_folders() and readable_laws() draw on the same kept list.
 * Limits are counted per scope, which is either the account itself or one workspace, told apart by
 * the compact JSON of its id. The revision test stands apart and covers the parsing of decimal
 * text.
 */
#include "harness/harness.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace corvane::harness {
namespace {

// The number goes into the name, so a test can tell which resources were kept and in what order.
json::Value skill(int n) {
  return {{"kind", "skill"}, {"name", "s" + std::to_string(n)}};
}

// The id is taken as JSON and not as text, since the text "7" and the number 7 make different
// scopes.
json::Value in_workspace(json::Value resource, json::Value id) {
  resource["workspace"] = {{"id", std::move(id)}, {"folders", json::Value::array()}};
  return resource;
}

// A null id leaves the skills in the account's own scope. Numbering starts at 0, so the last of
// 502 skills is s501.
std::vector<json::Value> skills(int count, const json::Value* id = nullptr) {
  std::vector<json::Value> out;
  for (int i = 0; i < count; ++i)
    out.push_back(id ? in_workspace(skill(i), *id) : skill(i));
  return out;
}

constexpr std::string_view count_message =
    "Corvane received more harness resources than an account may hold, so every tool is denied "
    "until the harness is back within its limit.";

// The counts of 500, 501 and 502 in the tests below are written against this value and have to
// change with it.
TEST(Harness, LimitIsTheBuiltInConstant) {
  EXPECT_EQ(resources_max(), 500u);
}

TEST(Harness, EmptyHarness) {
  auto harness = Harness::admit({});
  EXPECT_TRUE(harness.resources().empty());
  EXPECT_EQ(json::compact(harness.to_json()), R"({"resources":[]})");
  EXPECT_FALSE(harness.standing());
}

TEST(Harness, OneOverTheLimitIsKeptSoTheVerdictSeesIt) {
  auto harness = Harness::admit(skills(501));
  EXPECT_EQ(harness.resources().size(), 501u);
  // The resource is empty because the verdict is about the count and not about one law.
  EXPECT_EQ(harness.standing(), (Standing{"", std::string(count_message)}));

  // Of 502 skills, s0 to s500 are kept and s501 is dropped: one past the limit is enough for
  // standing() to notice, however many were sent.
  auto more = Harness::admit(skills(502));
  EXPECT_EQ(more.resources().size(), 501u);
  EXPECT_EQ(more.resources().back(), skill(500));
}

// 500 of the account's own and 500 in one workspace pass together, as each scope has its own
// count; the total of 1000 breaks no limit.
TEST(Harness, LimitHoldsPerScope) {
  json::Value id = "w1";
  auto resources = skills(500);
  for (auto& r : skills(500, &id))
    resources.push_back(std::move(r));
  auto harness = Harness::admit(std::move(resources));
  EXPECT_EQ(harness.resources().size(), 1000u);
  EXPECT_FALSE(harness.standing());
}

TEST(Harness, ScopesCompareByCompactJson) {
  EXPECT_EQ(scope_of(skill(1)), std::nullopt);
  EXPECT_EQ(scope_of(in_workspace(skill(1), "7")), "\"7\"");
  EXPECT_EQ(scope_of(in_workspace(skill(1), 7)), "7");
  json::Value no_id = skill(1);
  no_id["workspace"] = {{"folders", json::Value::array()}};
  // A workspace without an id, or one that is no object, gets the empty text. That differs from
  // nullopt, the scope of a resource with no workspace, and no JSON value is written as empty
  // text, so a real id cannot share it.
  EXPECT_EQ(scope_of(no_id), "");
  json::Value not_object = skill(1);
  not_object["workspace"] = 7;
  EXPECT_EQ(scope_of(not_object), "");

  // 300 under the text "7" and 300 under the number 7 are two scopes within their limits.
  json::Value text = "7", number = 7;
  auto resources = skills(300, &text);
  for (auto& r : skills(300, &number))
    resources.push_back(std::move(r));
  auto harness = Harness::admit(std::move(resources));
  EXPECT_EQ(harness.resources().size(), 600u);
  EXPECT_FALSE(harness.standing());
}

TEST(Harness, AtMostFiftyWorkspaces) {
  std::vector<json::Value> resources;
  // Workspaces 0 to 49 take the fifty places, so the resources of 50 and 51 are left out, and so
  // is the later one for 50. What stays is 50, plus one more for workspace 0, plus the account's
  // own: 52. Unlike too many resources in one scope, too many workspaces bring no verdict.
  for (int w = 0; w < 52; ++w)
    resources.push_back(in_workspace(skill(w), w));
  resources.push_back(in_workspace(skill(100), 0));  // a known workspace
  resources.push_back(in_workspace(skill(101), 50)); // the 51st again
  resources.push_back(skill(102));                   // the account's own
  auto harness = Harness::admit(std::move(resources));
  ASSERT_EQ(harness.resources().size(), 52u);
  EXPECT_EQ(harness.resources()[49], in_workspace(skill(49), 49));
  EXPECT_EQ(harness.resources()[50], in_workspace(skill(100), 0));
  EXPECT_EQ(harness.resources()[51], skill(102));
  EXPECT_FALSE(harness.standing());
}

TEST(Harness, PlainTextAtAdmissionAndInTheVerdict) {
  json::Value hook = {
      {"kind", "hook"}, {"moment", "before-tool"}, {"command", "x"}, {"matcher", "Ba\u200bsh"}};
  json::Value law = {
      {"kind", "law"}, {"resourceId", "rsc_1"}, {"spec", {{"a", 1}}}, {"name", "Ba\u200bsh"}};
  json::Value agent = {{"kind", "agent"}, {"name", "a"}, {"body", "\x01\x02"}};
  // The hook and the law hold the same zero-width space, yet the hook is dropped at admission
  // while the law is kept, so that standing() can deny because of it; a law dropped in silence
  // would simply stop applying. The agent stays despite its control characters, and values that
  // are no objects stay too.
  auto harness = Harness::admit({hook, law, agent, json::Value(3), json::Value::array()});
  EXPECT_EQ(harness.resources(),
            (std::vector<json::Value>{law, agent, json::Value(3), json::Value::array()}));
  EXPECT_EQ(harness.standing(),
            (Standing{"rsc_1", "A Corvane law holds characters this machine cannot show "
                               "plainly, so every tool is denied until the law is fixed."}));
}

TEST(Harness, LawWithoutARule) {
  const std::string message = "A Corvane law carries no rule this machine can read, so every "
                              "tool is denied until the law is fixed.";
  struct Case {
    const char* name;
    json::Value law;
    std::string id;
  };
  // The verdict names `resourceId` if it is text, then `id`, then nothing: the number 4 is passed
  // over in favour of "x". A spec that is a string counts the same as no spec.
  const Case cases[] = {
      {"resourceId",
       {{"kind", "law"}, {"resourceId", "rsc_1"}, {"id", "x"}, {"spec", "s"}},
       "rsc_1"},
      {"id", {{"kind", "law"}, {"resourceId", 4}, {"id", "x"}, {"spec", "s"}}, "x"},
      {"neither", {{"kind", "law"}, {"spec", "s"}}, ""},
      {"no spec", {{"kind", "law"}, {"id", "y"}}, "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Harness::admit({c.law}).standing(), (Standing{c.id, message}));
  }
}

TEST(Harness, UnusableDeniesEveryTool) {
  auto harness = Harness::unusable("bad bytes");
  EXPECT_TRUE(harness.resources().empty());
  // The fault is kept for the caller to read but stays out of the verdict, whose message is fixed.
  EXPECT_EQ(harness.fault(), "bad bytes");
  auto standing = harness.standing();
  ASSERT_TRUE(standing);
  EXPECT_EQ(standing->resource, "");
  EXPECT_EQ(standing->message, "Corvane cannot read the harness it keeps on this machine, so "
                               "every tool is denied until a good harness replaces it.");
  EXPECT_TRUE(harness.of<Mcp>("mcp-server").empty());
}

TEST(Harness, RefusedFolders) {
  testing::Scratch root;
  auto home = root / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(root / "work");
  json::Value bound = skill(1);
  bound["workspace"] = {{"id", "w1"},
                        {"folders",
                         {"~", "/", (root / "work").string(), "~/src",
                          (root / "work/../etc").string(), root.path().string()}}};
  json::Value again = skill(2);
  again["workspace"] = {{"id", "w2"}, {"folders", {"/"}}};
  // A number as workspace id does not read, so the `/` of this resource is missing from the result
  // below.
  json::Value unreadable = skill(3);
  unreadable["workspace"] = {{"id", 3}, {"folders", {"/"}}};
  auto harness = Harness::admit({bound, again, unreadable});
  using Pair = std::pair<std::string, std::string>;
  // Pairs come in the order of admission, with each folder as it was written and `/` repeated for
  // the second workspace. Refused are the home itself, the root, a path with `..` in it and the
  // folder that holds the home; `work` beside the home and `~/src` below it pass.
  EXPECT_EQ(harness.refused_folders(home),
            (std::vector<Pair>{{"w1", "~"},
                               {"w1", "/"},
                               {"w1", (root / "work/../etc").string()},
                               {"w1", root.path().string()},
                               {"w2", "/"}}));
}

TEST(Harness, ReadableLaws) {
  json::Value on = {{"kind", "law"}, {"spec", json::Value::object()}};
  json::Value off = {{"kind", "law"}, {"on", false}, {"spec", json::Value::object()}};
  json::Value odd = {{"kind", "law"}, {"on", "no"}, {"spec", json::Value::object()}};
  json::Value hidden = {{"kind", "law"}, {"name", "\u200b"}};
  auto harness = Harness::admit({on, off, skill(1), odd, hidden});
  // Just the boolean false switches a law off here: the text "no" leaves it on. The last law is
  // left out, having a hidden character in its name and no spec.
  EXPECT_EQ(harness.readable_laws(), (std::vector<json::Value>{on, odd}));
}

TEST(Revision, ReadsOnlyPositiveDecimalText) {
  EXPECT_EQ(Revision::from_json("42")->number, 42u);
  EXPECT_EQ(Revision::from_json("42")->text(), "42");
  // Nineteen digits are accepted, but the twenty of 12345678901234567890 below are refused
  // although that value would still fit in 64 unsigned bits, so the cut comes before overflow.
  EXPECT_EQ(Revision::from_json("9999999999999999999")->number, 9999999999999999999ull);
  for (const char* bad : {"042", "0", "+42", "-1", "4 2", "", "12345678901234567890", "4a"}) {
    SCOPED_TRACE(bad);
    auto read = Revision::from_json(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "a harness revision is a positive whole number in decimal");
  }
  // A JSON number is refused for its type, even where the same digits as text would be valid.
  auto number = Revision::from_json(42);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind(), json::JsonError::Kind::Type);
}

} // namespace
} // namespace corvane::harness
