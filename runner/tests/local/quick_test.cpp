#include "local/quick.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "local/line.hpp"

namespace corvane::local::quick {
namespace {

// Same value, and the same kind of number at every place.
bool identical(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type())
    return false;
  if (a.is_object()) {
    if (a.size() != b.size())
      return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !identical(ia.value(), ib.value()))
        return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i]))
        return false;
    return true;
  }
  return a == b;
}

TEST(QuickJson, ReadsAsTheStrictReaderOrDeclines) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string_view rows[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
      R"(  {"n":0,"m":-0,"big":18446744073709551615,"neg":-9223372036854775808} )",
      R"({"over":18446744073709551616,"under":-9223372036854775809})",
      R"([1.5,-2e3,1E+2,0.0,1e400])",
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \ud83d\ude00")",
      R"("raw é 😀 ü")",
      "\"\xc3\x28\"",         // a broken sequence
      "\"\xed\xa0\x80\"",     // an encoded surrogate
      "\"\xe0\x80\xaf\"",     // an overlong form
      "\"\xf4\x90\x80\x80\"", // past U+10FFFF
      R"("\ud83d")",          // a lone surrogate
      R"("\ude00x")",
      "\"tab\there\"", // a raw control character
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":1}})",
      R"([01])",
      R"([1.])",
      R"([.5])",
      R"([-])",
      R"([1e])",
      R"([+1])",
      R"({"a" 1})",
      R"({"a":1,})",
      R"([1,])",
      R"(tru)",
      R"(nulll)",
      R"({} {})",
      "",
      "  ",
      deep_ok,
      too_deep,
  };
  for (std::string_view text : rows) {
    SCOPED_TRACE(text.substr(0, 60));
    auto strict = json::parse(text);
    auto fast = parsed(text);
    if (fast) {
      ASSERT_TRUE(strict) << "read what the strict reader refuses: " << strict.error().message();
      EXPECT_TRUE(identical(*fast, *strict)) << json::compact(*fast);
    }
    // Through the line layer the answer is always the strict reader's.
    auto line = line::read(text);
    ASSERT_EQ(line.has_value(), strict.has_value());
    if (line)
      EXPECT_TRUE(identical(*line, *strict));
    else
      EXPECT_EQ(line.error().message(), strict.error().message());
  }
  EXPECT_TRUE(parsed(R"({"b":1,"a":"x"})")); // the common case does take the quick path
}

TEST(QuickJson, WritesAsTheStrictWriter) {
  json::Ordered value = json::Ordered::parse(
      R"({"z":1,"a":[-3,18446744073709551615,1.5,0.1,1e100,true,null],"s":"q\" b\\ \n\t\u0001\u001f\u007f é 😀 /"})");
  value["nested"] = json::Ordered(json::Value::parse(R"({"y":{},"x":[]})"));
  std::string out;
  ASSERT_TRUE(written(value, out));
  EXPECT_EQ(out, json::compact(value));

  std::string broken;
  EXPECT_FALSE(written(json::Ordered(std::string("a\xff")), broken));
  auto encoded = line::encoded(json::Ordered(std::string("a\xff")));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(),
            "a local message is not the contract's JSON: invalid UTF-8 byte at index 1: 0xFF");
}

TEST(QuickJson, Utf8) {
  EXPECT_TRUE(is_utf8("plain ascii text, longer than a word"));
  EXPECT_TRUE(is_utf8("mixed é and 😀 after sixteen bytes of ascii"));
  EXPECT_FALSE(is_utf8("sixteen ascii by\xff"));
  EXPECT_FALSE(is_utf8("\xe2\x82"));
  EXPECT_FALSE(is_utf8("\xc0\x80"));
}

} // namespace
} // namespace corvane::local::quick
