/*
 * Checks that the words for moments, their JSON forms and the order of all_moments agree with one
 * another. Each moment goes out through to_word or json::write and comes back through parse_moment
 * or json::read, so both directions are tested as a pair. A word that is off by case, a space or a
 * hyphen must fail, and the error must carry the text it was given.
 */
#include "moment/moment.hpp"

#include <map>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace corvane::moment {
namespace {

TEST(Moment, EveryWordRoundTripsInDeclarationOrder) {
  ASSERT_EQ(std::size(moment_words), all_moments.size());
  for (std::size_t i = 0; i < all_moments.size(); ++i) {
    Moment m = all_moments[i];
    SCOPED_TRACE(std::string(to_word(m)));
    // The enum's number doubles as its index in all_moments, so reordering either one alone fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(m), i);
    EXPECT_EQ(parse_moment(to_word(m)), m);
    json::Value written = json::Value::parse(json::compact(json::write(m)));
    EXPECT_EQ(written, to_word(m));
    EXPECT_EQ(json::read<Moment>(written), m);
    // An object whose single key is the word and whose value is null reads as that moment too.
    EXPECT_EQ(json::read<Moment>(json::Value{{std::string(to_word(m)), nullptr}}), m);
    EXPECT_EQ(fmt::format("{}", m), to_word(m));
  }
}

TEST(Moment, UnknownWordsKeepTheirTextUnchanged) {
  for (std::string_view word : {"Turn-End", "turn_end", " turn-end", "turnend", ""}) {
    SCOPED_TRACE(word);
    auto parsed = parse_moment(word);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), word);
    EXPECT_EQ(parsed.error().message(), fmt::format("Corvane knows no moment named {}", word));
  }
  EXPECT_TRUE(parse_moment("turn-end"));
}

TEST(Moment, JsonRefusesOtherFormsAndNamesTheText) {
  auto wrong = json::read<Moment>(json::Value("Prompt"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), json::JsonError::Kind::Variant);
  EXPECT_NE(wrong.error().message().find("`Prompt`"), std::string::npos);
  EXPECT_NE(wrong.error().message().find("`session-start`"), std::string::npos);
  EXPECT_NE(wrong.error().message().find("`other`"), std::string::npos);
  for (const char* text : {R"({"prompt":1})", R"({"prompt":null,"other":null})", "3", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::read<Moment>(json::Value::parse(text)));
  }
}

TEST(Moment, KeyedObjectsReadIntoMomentOrder) {
  auto doc = json::Value::parse(R"({"session-end":1,"compact":2})");
  std::map<Moment, int> read;
  for (const auto& [key, value] : doc.items()) {
    auto m = parse_moment(key);
    ASSERT_TRUE(m);
    read.emplace(*m, value.get<int>());
  }
  ASSERT_EQ(read.size(), 2u);
  // The map sorts by the enum's number, so Compact comes first although session-end stands first
  // in the text.
  EXPECT_EQ(read.begin()->first, Moment::Compact);
}

} // namespace
} // namespace corvane::moment
