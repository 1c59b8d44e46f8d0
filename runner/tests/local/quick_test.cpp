/*
 * Holds the quick JSON reader and writer to the strict ones: whatever the quick reader accepts,
 * the strict reader must accept with an identical value, while declining is mostly allowed because
 * the line layer must still answer as the strict reader does. A fixed table covers chosen edge
 * cases. A seeded generator then feeds forty thousand more texts through the same comparison, and
 * the values read are written out again and compared byte for byte. The generator appends to one
 * string by recursion and may damage the result, so sound and broken input both come up.
 */
#include "local/quick.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "identical_json.hpp"
#include "local/line.hpp"

namespace corvane::local::quick {
namespace {

using corvane::testing::identical;

TEST(QuickJson, ReadsAsTheStrictReaderOrDeclines) {
  // The two texts are one level of nesting apart. Both pass through the same checks as the other
  // rows: the quick reader may decline either, but the line layer must give the strict reader's
  // verdict.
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
      // A raw NUL ends nothing: the bytes after it are still part of the text.
      std::string_view("{}\0{}", 5),
      std::string_view("{\"op\":\"servers\"}\0{\"op\":\"serve\",\"server\":\"x\"}", 44),
      std::string_view("\"a\0b\"", 5),
      "\xEF\xBB\xBF{}", // a byte-order mark
  };
  for (std::string_view text : rows) {
    // The longest row has 258 bytes, so the trace is cut to sixty; a shorter or empty row is shown
    // whole.
    SCOPED_TRACE(text.substr(0, 60));
    auto strict = json::parse(text);
    auto fast = parsed(text);
    if (fast) {
      // An ASSERT, since the next line dereferences `strict`, which holds no value after a
      // refusal.
      ASSERT_TRUE(strict) << "read what the strict reader refuses: " << strict.error().message();
      EXPECT_TRUE(identical(*fast, *strict)) << json::compact(*fast);
    }
    // Through the line layer the answer is always the strict reader's.
    auto line = line::read(text);
    // A mismatch has to end the test here, because the branches below read either both values or
    // both errors.
    ASSERT_EQ(line.has_value(), strict.has_value());
    if (line)
      EXPECT_TRUE(identical(*line, *strict));
    else
      EXPECT_EQ(line.error().message(), strict.error().message());
  }
  // The loop above would also pass with a quick reader that declined everything; this line rules
  // that out.
  EXPECT_TRUE(parsed(R"({"b":1,"a":"x"})")); // the common case does take the quick path
  // The explicit length matters: a view made from the pointer alone would end at the NUL and hold
  // just `{}`, which is good JSON.
  for (std::string_view refused :
       {std::string_view("{}\0{}", 5), std::string_view("\xEF\xBB\xBF{}")}) {
    SCOPED_TRACE(refused);
    // Here declining is demanded, not merely allowed as in the table.
    EXPECT_FALSE(parsed(refused));
    EXPECT_FALSE(line::read(refused));
  }
}

TEST(QuickJson, WritesAsTheStrictWriter) {
  json::Ordered value = json::Ordered::parse(
      R"({"z":1,"a":[-3,18446744073709551615,1.5,0.1,1e100,true,null],"s":"q\" b\\ \n\t\u0001\u001f\u007f é 😀 /"})");
  // Puts a generic value, with an empty object and an empty array in it, inside the ordered one,
  // so both kinds of container are also written with nothing between their brackets.
  value["nested"] = json::Ordered(json::Value::parse(R"({"y":{},"x":[]})"));
  std::string out;
  ASSERT_TRUE(written(value, out));
  EXPECT_EQ(out, json::compact(value));

  std::string broken;
  // The byte 0xFF occurs nowhere in UTF-8. The quick writer reports it only by returning false;
  // the reason comes from `encoded`, which counts bytes from zero: `a` is index 0, the broken byte
  // index 1.
  EXPECT_FALSE(written(json::Ordered(std::string("a\xff")), broken));
  auto encoded = line::encoded(json::Ordered(std::string("a\xff")));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(),
            "a local message is not the contract's JSON: invalid UTF-8 byte at index 1: 0xFF");
}

// Texts made from JSON's grammar with the awkward cases weighted up (numbers at the edges of
// 64 bits, escapes and surrogates, raw and broken UTF-8, keys repeated through escapes, nesting
// around the depth limit), then often damaged a few bytes at a time.
class Texts {
public:
  // The seed fixes the sequence of draws, so a failing text comes up again on the next run with
  // the same standard library. Adding or reordering a draw anywhere in the class changes every
  // text after it.
  explicit Texts(std::uint32_t seed) : random_(seed) {}

  // `value` writes the blanks before itself, so only the trailing ones are added here. Damage
  // comes last and can hit any byte, the byte-order mark included.
  std::string next() {
    std::string text;
    if (one_in(40))
      text += "\xef\xbb\xbf"; // a byte-order mark
    value(text, 0);
    space(text);
    if (one_in(3))
      damage(text);
    return text;
  }

private:
  // Gives 0 to n - 1. `n` must be at least 1: with 0 the upper bound wraps to the largest size,
  // and the result would be useless as an index.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }
  // The table's length is deduced, so entries can be added freely. Entries are equally likely, and
  // one listed twice is drawn twice as often.
  template <std::size_t N> std::string_view pick(const std::string_view (&from)[N]) {
    return from[below(N)];
  }

  // Three of the eight entries add nothing. Form feed and vertical tab are not blanks in JSON, so
  // two of the eight make a text the grammar does not allow.
  void space(std::string& out) {
    static constexpr std::string_view blanks[] = {"", "", "", " ", "\n", "\r\n\t ", "\f", "\v"};
    out += pick(blanks);
  }

  // Appends one value, with `depth` containers already open around it. Half-built text is never
  // taken back, so each branch must close what it opens.
  void value(std::string& out, std::size_t depth) {
    space(out);
    // Draws from two below the limit to one above it. Since up to two containers may already be
    // open, the total nesting can reach three past the limit.
    if (depth < 3 && one_in(60)) {
      // Straight down to about the depth limit.
      const std::size_t levels = json::depth_limit - 2 + below(4);
      // Closers go in at the front because the last container opened must close first: `{"k":` and
      // then `[` leave `]}`, which gives `{"k":[0]}`.
      std::string closing;
      for (std::size_t i = 0; i < levels; ++i) {
        const bool object = one_in(2);
        out += object ? "{\"k\":" : "[";
        closing.insert(closing.begin(), object ? '}' : ']');
      }
      out += "0" + closing;
      return;
    }
    // With more than four containers open only the first three cases, which do not recurse, can be
    // drawn. This bounds the recursion.
    switch (below(depth > 4 ? 3 : 5)) {
    case 0:
      number(out);
      break;
    case 1:
      string(out);
      break;
    case 2: {
      // Half of these are not JSON: one is cut short, one has a capital, one has a letter too
      // many.
      static constexpr std::string_view words[] = {"true", "false", "null", "nul", "True", "nulll"};
      out += pick(words);
      break;
    }
    case 3: {
      out += '[';
      const std::size_t n = below(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i)
          out += ',';
        value(out, depth + 1);
      }
      // A comma too many; after zero elements it gives `[,]`.
      if (one_in(30))
        out += ',';
      space(out);
      out += ']';
      break;
    }
    default: {
      out += '{';
      const std::size_t n = below(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i)
          out += ',';
        space(out);
        key(out);
        space(out);
        out += ':';
        value(out, depth + 1);
      }
      space(out);
      out += '}';
      break;
    }
    }
  }

  void key(std::string& out) {
    // Few names, so that repeats are common, some spelled with escapes.
    static constexpr std::string_view keys[] = {R"("a")",      R"("b")",       R"("\u0061")",
                                                R"("\u0062")", R"("")",        R"("é")",
                                                R"("\u00e9")", R"("a\u0000")", R"("a")"};
    if (one_in(6))
      string(out);
    else
      out += pick(keys);
  }

  void number(std::string& out) {
    static constexpr std::string_view numbers[] = {"0",
                                                   "-0",
                                                   "1",
                                                   "-1",
                                                   "1.0",
                                                   "-0.0",
                                                   "1e2",
                                                   "1E+2",
                                                   "1e-2",
                                                   "0.5",
                                                   "01",
                                                   "-01",
                                                   "1.",
                                                   ".5",
                                                   "-",
                                                   "+1",
                                                   "1e",
                                                   "1e+",
                                                   "9223372036854775807",
                                                   "9223372036854775808",
                                                   "-9223372036854775808",
                                                   "-9223372036854775809",
                                                   "18446744073709551615",
                                                   "18446744073709551616",
                                                   "123456789012345678901234567890",
                                                   "1e400",
                                                   "-1e400",
                                                   "4.9e-324",
                                                   "0x10",
                                                   "Infinity",
                                                   "NaN",
                                                   "00",
                                                   "2.5e3",
                                                   "-7"};
    // The generator yields at most 4294967295, so these integers fit 64 bits easily even when
    // negated. The edges of the 64-bit range come from the table alone.
    if (one_in(3)) {
      out += one_in(4) ? "-" : "";
      out += std::to_string(random_());
      return;
    }
    out += pick(numbers);
  }

  void string(std::string& out) {
    static constexpr std::string_view pieces[] = {"x",
                                                  "hello",
                                                  " ",
                                                  "/",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\b",
                                                  "\\f",
                                                  "\\n",
                                                  "\\r",
                                                  "\\t",
                                                  "\\u0000",
                                                  "\\u001f",
                                                  "\\u007F",
                                                  "\\u00e9",
                                                  "\\u20AC",
                                                  "\\uD83D\\uDE00",
                                                  "\\ud83d",
                                                  "\\ude00",
                                                  "\\uD800\\u0041",
                                                  "\\uDBFF\\uDFFF",
                                                  "\\uD83D\\n",
                                                  "\\u12",
                                                  "\\uzzzz",
                                                  "\\x",
                                                  "\\a",
                                                  "\\",
                                                  "\x7f",
                                                  "\t",
                                                  "\x01",
                                                  "é",
                                                  "€",
                                                  "😀",
                                                  "\xc3",
                                                  "\xc3\x28",
                                                  "\xe0\x80\xaf",
                                                  "\xed\xa0\x80",
                                                  "\xed\x9f\xbf",
                                                  "\xf4\x8f\xbf\xbf",
                                                  "\xf4\x90\x80\x80",
                                                  "\xf0\x8f\xbf\xbf",
                                                  "\xc0\x80",
                                                  "\xc1\xbf",
                                                  "\xc2\x80",
                                                  "\xff",
                                                  "\xfe",
                                                  "\x80",
                                                  "\xef\xbf\xbf",
                                                  "\xf5\x80\x80\x80"};
    out += '"';
    const std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i)
      out += pick(pieces);
    // One string in fifty is left open, so it swallows whatever the caller appends next.
    if (!one_in(50))
      out += '"';
  }

  void damage(std::string& text) {
    const std::size_t times = 1 + below(3);
    // Emptiness is checked before each round, as an erase or a cut may have left nothing and
    // `below` cannot take 0.
    for (std::size_t i = 0; i < times && !text.empty(); ++i) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        // Any byte value may go in, NUL included. It lands before an existing byte, never after
        // the last one.
        text.insert(at, 1, static_cast<char>(below(256)));
        break;
      case 2:
        // The literal has fourteen characters, so index 14 is its terminating NUL, which is thus
        // one of the fifteen choices.
        text[at] = "{}[]\",:\\0-.e \x80"[below(15)];
        break;
      default:
        text.resize(at);
        break;
      }
    }
  }

  std::mt19937 random_;
};

TEST(QuickJson, AgreesWithTheStrictReaderOnGeneratedTexts) {
  Texts texts(20240611);
  // Each text adds to exactly one counter: taken by the quick reader, read by the strict one
  // alone, or refused by both.
  std::size_t quick = 0, strict_only = 0, refused = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string text = texts.next();
    auto strict = json::parse(text);
    auto fast = parsed(text);
    if (fast) {
      ++quick;
      // The text is printed with its control and broken bytes escaped, so that it can be copied
      // into the table above.
      ASSERT_TRUE(strict) << "the quick reader took what the strict one refuses ("
                          << strict.error().message() << "): " << ::testing::PrintToString(text);
      ASSERT_TRUE(identical(*fast, *strict)) << ::testing::PrintToString(text);
    } else {
      ++(strict ? strict_only : refused);
    }
    auto line = line::read(text);
    ASSERT_EQ(line.has_value(), strict.has_value()) << ::testing::PrintToString(text);
    if (line) {
      ASSERT_TRUE(identical(*line, *strict)) << ::testing::PrintToString(text);
      // Written again, the quick writer gives the strict writer's bytes.
      std::string out;
      ASSERT_TRUE(written(*line, out)) << ::testing::PrintToString(text);
      ASSERT_EQ(out, json::compact(*strict));
      std::string ordered;
      // The same value goes through the ordered type too, and both must give the same bytes.
      ASSERT_TRUE(written(json::Ordered(*line), ordered));
      ASSERT_EQ(ordered, out);
    } else {
      ASSERT_EQ(line.error().message(), strict.error().message());
    }
  }
  // Each road is taken often enough to mean something.
  EXPECT_GT(quick, 4000u);
  EXPECT_GT(strict_only, 400u);
  EXPECT_GT(refused, 4000u);
}

TEST(QuickJson, WritesBrokenTextNowhere) {
  // Strings that are not UTF-8 never pass the quick writer, wherever they stand; the strict
  // writer refuses them too.
  const std::string_view broken[] = {
      "\xff", "a\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80", "ok \xe2\x82"};
  for (std::string_view text : broken) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    // The broken text is tried as a key, as a member's value two levels down and, in the loop
    // below, as the whole value, so a writer has to check keys as well as strings.
    json::Ordered as_key = json::Ordered::object();
    as_key[std::string(text)] = 1;
    json::Ordered nested = json::Ordered::array({1, json::Ordered::object()});
    nested[1]["k"] = std::string(text);
    for (const json::Ordered& value : {json::Ordered(std::string(text)), as_key, nested}) {
      std::string out;
      EXPECT_FALSE(written(value, out));
      EXPECT_FALSE(line::encoded(value));
    }
  }
}

TEST(QuickJson, Utf8) {
  EXPECT_TRUE(is_utf8("plain ascii text, longer than a word"));
  EXPECT_TRUE(is_utf8("mixed é and 😀 after sixteen bytes of ascii"));
  // The first sixteen bytes are plain ASCII and the broken one is the seventeenth, so a check that
  // strides over ASCII in blocks must still look at what remains.
  EXPECT_FALSE(is_utf8("sixteen ascii by\xff"));
  // E2 opens a three-byte sequence, but the text ends after two.
  EXPECT_FALSE(is_utf8("\xe2\x82"));
  // Two bytes that would encode NUL, which UTF-8 allows only as a single byte.
  EXPECT_FALSE(is_utf8("\xc0\x80"));
}

} // namespace
} // namespace corvane::local::quick
