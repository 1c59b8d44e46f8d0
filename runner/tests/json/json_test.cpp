/*
 * Checks how JSON text is parsed, read into records and enumerations, and written back. Parsing is
 * tested first, with its refusals of repeated members, raw NUL bytes and deep nesting. Sample then
 * shows the pair of functions a record supplies, from_json for reading through Fields and to_json
 * for writing through Writer, and Color and Shade do the same for enumerations through word
 * tables. Failures come back as error values, so most cases compare exact messages.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace json = corvane::json;

namespace {

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  json::Value extra;

  // The first member that fails decides the error, so {} reports the missing name. Fields::of
  // refuses anything but an object and uses the given words in its message. Members not asked for
  // are ignored, and an absent extra becomes an empty object.
  static json::Result<Sample> from_json(const json::Value& v) {
    CORVANE_TRY(f, json::Fields::of(v, "struct Sample"));
    CORVANE_TRY(name, f.required<std::string>("name"));
    CORVANE_TRY(count, f.optional<std::uint32_t>("count"));
    CORVANE_TRY(extra, f.or_default<json::Value>("extra", json::Value::object()));
    return Sample{std::move(name), count, std::move(extra)};
  }
  // An empty count is left out instead of being written as null.
  json::Ordered to_json() const {
    return json::Writer{}.field("name", name).optional("count", count).field("extra", extra).done();
  }
};

TEST(Json, ReadingRefusesWhatIsNotStrict) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":{"b":2},"b":3}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    // Must stop here on success, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), json::JsonError::Kind::Duplicate);
    EXPECT_EQ(v.error().message(), c.message);
  }
  // The same name in sibling objects is no duplicate.
  EXPECT_TRUE(json::parse(R"([{"k":1},{"k":2}])"));
  // The last text is a string holding a byte that is not UTF-8, which counts as a syntax error
  // too.
  for (const char* bad : {"", "{", "1 2", "{\"a\":}", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto v = json::parse(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), json::JsonError::Kind::Syntax);
  }
}

TEST(Json, EachRepeatsReadingCountsARepeatedMemberWhereItSays) {
  using json::Repeats;
  struct Case {
    const char* text;
    Repeats repeats;
    const char* got; // the value read again, or the refusal
  } cases[] = {
      {R"({"a":1,"a":2})", Repeats::LastWins, R"({"a":2})"},
      {R"({"a":1,"a":2})", Repeats::LastWinsAtTop, R"({"a":2})"},
      {R"({"x":{"b":1,"b":2}})", Repeats::LastWins, R"({"x":{"b":2}})"},
      {R"({"x":{"b":1,"b":2}})", Repeats::LastWinsAtTop, "duplicate field `b`"},
      {R"({"x":[{"b":1,"b":2}]})", Repeats::LastWinsAtTop, "duplicate field `b`"},
      {R"([{"b":1,"b":2}])", Repeats::LastWinsAtTop, "duplicate field `b`"},
      {R"({"a":[1],"x":{"b":1},"a":{"b":2,"c":3}})", Repeats::LastWinsAtTop,
       R"({"a":{"b":2,"c":3},"x":{"b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text, c.repeats);
    EXPECT_EQ(v ? json::compact(*v) : v.error().message(), c.got);
  }
}

TEST(Json, RawNulAndByteOrderMarkAreRefused) {
  using namespace std::string_literals;
  struct Case {
    // These texts hold NUL bytes, so they need std::string and the s suffix; a plain C string
    // would end at the first one.
    std::string text;
    std::string message;
  } cases[] = {
      {"{}\0{}"s, "a raw NUL byte at index 2; inside a string it is written \\u0000"},
      {"{\"a\":1}\0 garbage \xff"s,
       "a raw NUL byte at index 7; inside a string it is written \\u0000"},
      {"\"a\0b\""s, "a raw NUL byte at index 2; inside a string it is written \\u0000"},
      {"\0"s, "a raw NUL byte at index 0; inside a string it is written \\u0000"},
      {"\xEF\xBB\xBF{}"s, "a byte-order mark opens the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), json::JsonError::Kind::Syntax);
    EXPECT_EQ(v.error().message(), c.message);
  }
  // Written as an escape, NUL is text like any other.
  auto escaped = json::parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped);
  // Three characters, the middle one NUL.
  EXPECT_EQ(escaped->get<std::string>(), "a\0b"s);
}

TEST(Json, DeepNestingIsRefusedNotRecursedInto) {
  // A parser that called itself for each bracket could run out of stack here, so the depth must be
  // checked on the way down.
  std::string deep(100'000, '[');
  auto v = json::parse(deep + std::string(100'000, ']'));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded");
  // One level below the limit still parses, so the refusal does not come too early.
  std::string ok(json::depth_limit - 1, '[');
  EXPECT_TRUE(json::parse(ok + std::string(json::depth_limit - 1, ']')));
}

TEST(Json, RecordsReadStrictlyAndWriteInDeclaredOrder) {
  auto s = json::read<Sample>(
      *json::parse(R"({"extra":{"zeta":1,"Alpha":2,"beta":[]},"name":"n","other":1})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->count);
  // Declared order for the record, byte order (upper case first) for the generic member.
  EXPECT_EQ(json::compact(s->to_json()), R"({"name":"n","extra":{"Alpha":2,"beta":[],"zeta":1}})");

  // An explicit null reads the same as an absent optional member.
  auto null_count = json::read<Sample>(*json::parse(R"({"name":"n","count":null})"));
  ASSERT_TRUE(null_count);
  EXPECT_FALSE(null_count->count);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"n","count":-1})", "invalid type: integer `-1`, expected u32"},
      {R"({"name":"n","count":4294967296})", "invalid type: integer `4294967296`, expected u32"},
      {R"([])", "invalid type: sequence, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<Sample>(*json::parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Json, NumbersKeepTheirIdentityAndBadUtf8NeverThrows) {
  // Integers and fractions stay apart, so 1.0 keeps its point and 1.5e3 becomes 1500.0, while -0
  // loses its sign. The last number is the largest unsigned 64-bit integer and must not turn into
  // a rounded fraction.
  EXPECT_EQ(json::compact(*json::parse("[1,1.0,-0,1.5e3,18446744073709551615]")),
            "[1,1.0,0,1500.0,18446744073709551615]");
  EXPECT_NE(json::compact(*json::parse("1")), json::compact(*json::parse("1.0")));
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  json::Value bad = std::string("a\xff"
                                "b");
  // The bad byte is written as U+FFFD, the three bytes EF BF BD, and the text around it stays.
  EXPECT_EQ(json::compact(bad), "\"a\xef\xbf\xbd"
                                "b\"");
}

enum class Color : std::uint8_t { Red, Blue };
constexpr corvane::text::Word<Color> color_words[] = {{"red", Color::Red}, {"blue", Color::Blue}};
// The argument's value is unused; its type picks the overload. The function stands in the same
// namespace as the enumeration so that argument-dependent lookup can find it.
constexpr corvane::text::Words<Color> enum_words(Color) noexcept {
  return {color_words};
}

enum class Shade : std::uint8_t { Light, Dark };
constexpr corvane::text::Word<Shade> shade_words[] = {{"light", Shade::Light},
                                                      {"dark", Shade::Dark}};
constexpr corvane::text::Words<Shade> enum_words(Shade) noexcept {
  // This form also accepts an object with one member named by the word, if its value is null or an
  // empty object. Color's table does not ask for it and refuses such an object.
  return {shade_words, corvane::text::UnitForm::NullOrEmpty};
}

// One table serves reading, writing, nlohmann values and fmt.
TEST(Json, EnumerationWordsFromTheirOneTable) {
  // The lookup must also work at compile time.
  static_assert(corvane::text::to_word(Color::Blue) == "blue");
  // Blue is padded to five columns, so one of the two blanks comes from the format and one from
  // the padding.
  EXPECT_EQ(fmt::format("{} {:>5}", Color::Red, Color::Blue), "red  blue");
  EXPECT_EQ(json::compact(json::Value{{"c", Color::Blue}}), R"({"c":"blue"})");
  EXPECT_EQ(json::compact(json::write(std::vector<Color>{Color::Red})), R"(["red"])");
  EXPECT_EQ(json::compact(json::Writer{}.field("s", Shade::Dark).done()), R"({"s":"dark"})");

  struct Row {
    const char* text;
    std::string color; // the value's word, or the error's message
    std::string shade;
  } rows[] = {
      {R"("blue")", "blue", "unknown variant `blue`, expected one of `light` or `dark`"},
      {R"("dark")", "unknown variant `dark`, expected one of `red` or `blue`", "dark"},
      {R"("Blue")", "unknown variant `Blue`, expected one of `red` or `blue`",
       "unknown variant `Blue`, expected one of `light` or `dark`"},
      {R"({"red":null})", "invalid type: map, expected a string",
       "unknown variant `red`, "
       "expected one of `light` or `dark`"},
      {R"({"light":null})", "invalid type: map, expected a string", "light"},
      {R"({"light":{}})", "invalid type: map, expected a string", "light"},
      {R"({"light":1})", "invalid type: map, expected a string",
       "invalid type: map, expected variant identifier"},
      {R"(2)", "invalid type: integer `2`, expected a string",
       "invalid type: integer `2`, expected variant identifier"},
  };
  // Turns either outcome into one string, so that a single column can hold a word or an error
  // message.
  auto shown = [](const auto& r) {
    return r ? std::string(corvane::text::to_word(*r)) : r.error().message();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto v = *json::parse(row.text);
    EXPECT_EQ(shown(json::read<Color>(v)), row.color);
    EXPECT_EQ(shown(json::read<Shade>(v)), row.shade);
  }
}

} // namespace
