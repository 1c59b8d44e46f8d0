/*
 * Checks the UTF-8, trimming, duration and path-ordering functions of the text library against
 * tables of inputs and expected results. The loops name the current row through SCOPED_TRACE, and
 * their EXPECT checks let the rows after a failure run too. One test has no table: it builds
 * strings from pieces and compares the measures with a slow reader made from decode_at, which a
 * table test checks by itself. The tests share no changing state, so their order does not matter.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace text = corvane::text;
using namespace std::chrono_literals;

namespace {

// U+FFFD takes three bytes in UTF-8 but counts as one character and one UTF-16 unit, so a repaired
// text can be longer than its source.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fffd;
  }
  return out;
}

// Malformed bytes are measured as the U+FFFD they are repaired to, so one pair of counts serves
// raw and repaired text. In the row where three bytes of an emoji precede a whole one, the cut
// start gives one U+FFFD and the emoji stays: 2 characters, 1 + 2 = 3 units.
TEST(Text, MeasuresAndRepairsUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
    std::size_t chars;
    std::size_t utf16;
  } cases[] = {
      {"", true, "", 0, 0},
      {"plain", true, "plain", 5, 5},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9", 3, 3}, // été
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC", 1, 1},           // €
      {"\xF0\x9F\x98\x80!", true, "\xF0\x9F\x98\x80!", 2, 3}, // emoji outside the BMP
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1, 2},   // U+10FFFF
      {"\xEF\xBB\xBF", true, "\xEF\xBB\xBF", 1, 1},           // U+FEFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3), 3, 3},
      {"\x80", false, std::string(fffd), 1, 1},          // lone continuation
      {"\xC0\xAF", false, repeat_fffd(2), 2, 2},         // overlong lead
      {"\xE0\x80\xAF", false, repeat_fffd(3), 3, 3},     // overlong three bytes
      {"\xED\xA0\x80", false, repeat_fffd(3), 3, 3},     // surrogate
      {"\xF4\x90\x80\x80", false, repeat_fffd(4), 4, 4}, // above U+10FFFF
      {"\xF5\x80", false, repeat_fffd(2), 2, 2},
      {"\xE2\x82", false, std::string(fffd), 1, 1},        // cut at the end
      {"\xE2\x82x", false, std::string(fffd) + "x", 2, 2}, // one per maximal subpart
      {"\xF0\x9F\x98", false, std::string(fffd), 1, 1},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, std::string(fffd) + "\xF0\x9F\x98\x80", 2, 3},
      {"\xC3\xC3\xA9", false, std::string(fffd) + "\xC3\xA9", 2, 2},
      {"\xFF\xFE", false, repeat_fffd(2), 2, 2},
      // The Unicode standard's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + repeat_fffd(3) + "b" + repeat_fffd(1) + "c" + repeat_fffd(2) + "d", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(text::is_utf8(c.bytes), c.valid);
    const std::string lossy = text::lossy_utf8(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_TRUE(text::is_utf8(lossy));
    EXPECT_EQ(text::char_count(c.bytes), c.chars);
    EXPECT_EQ(text::utf16_length(c.bytes), c.utf16);
    // Measures of the raw bytes agree with those of their repair.
    EXPECT_EQ(text::char_count(lossy), c.chars);
    EXPECT_EQ(text::utf16_length(lossy), c.utf16);
  }
}

// The measures read ASCII runs a word at a time: a character met at any offset from a run's start,
// and white space of either kind at the end, must give what a scalar-by-scalar reading gives.
TEST(Text, MeasuresAgreeWhereverAnAsciiRunEnds) {
  // `trimmed` is a view into the bytes that were read, so a Reading must not outlive them.
  struct Reading {
    bool valid = true;
    std::size_t chars = 0, utf16 = 0;
    std::string_view trimmed;
  };
  // The reference reading takes one scalar at a time. `start` moves past white space until the
  // first other character, and `end` is left just after the last one that is not white. A
  // malformed sequence counts as one character and clears `valid` for good; its length must be
  // above zero, or the loop would not end.
  const auto read = [](std::string_view bytes) {
    Reading r;
    std::size_t start = 0, end = 0;
    bool leading = true;
    for (std::size_t at = 0; at < bytes.size();) {
      const auto s = text::decode_at(bytes, at);
      r.valid = r.valid && s.valid;
      ++r.chars;
      r.utf16 += s.point > 0xffff ? 2 : 1;
      const bool white = s.valid && text::is_white_space(s.point);
      if (leading && white)
        start = at + s.length;
      leading = leading && white;
      at += s.length;
      if (!white)
        end = at;
    }
    // In a text of white space alone `end` stays 0 while `start` reaches the size. For " \n \t"
    // that is 0 and 4: without the max the length would wrap around, with it the result is empty.
    r.trimmed = bytes.substr(start, std::max(start, end) - start);
    return r;
  };
  const std::string_view pieces[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF",
                                     "\xE2\x82", "\xC2\xA0",         " "};
  const std::string_view ends[] = {"", "\n \t", "\xC2\xA0", "\xE3\x80\x80 ", "\xE2\x82"};
  // Lengths 0 to 17 put the piece at each offset of two eight-byte words and just past them. With
  // 6 pieces, 4 middle runs and 5 ends this makes 18 * 6 * 4 * 5 = 2160 strings.
  for (std::size_t before = 0; before <= 17; ++before) {
    for (const auto piece : pieces) {
      for (std::size_t after = 0; after <= 9; after += 3) {
        for (const auto end : ends) {
          const std::string bytes = std::string(before, 'a') + std::string(piece) +
                                    std::string(after, 'b') + std::string(end);
          SCOPED_TRACE(testing::PrintToString(bytes));
          const Reading r = read(bytes);
          EXPECT_EQ(text::is_utf8(bytes), r.valid);
          EXPECT_EQ(text::char_count(bytes), r.chars);
          EXPECT_EQ(text::utf16_length(bytes), r.utf16);
          EXPECT_EQ(text::trimmed_white_space(bytes), r.trimmed);
        }
      }
    }
  }
}

TEST(Text, CutsAtUtf16UnitsAndFindsUnspeakableCharacters) {
  const std::string astral = "\xF0\x9F\x98\x80"; // two units
  // `limit` counts UTF-16 units, while `prefix` is the longest run of whole characters within it:
  // "a" and an emoji are 3 units, so a limit of 2 leaves "a". The BEL rows split their literals
  // because a hex escape would take the following "b" as another digit.
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string prefix;
    bool unspeakable;
  } cases[] = {
      {"", 0, "", false},
      {"abc", 2, "ab", false},
      {"abc", 9, "abc", false},
      {"a" + astral, 2, "a", false}, // never inside a character
      {"a" + astral, 3, "a" + astral, false},
      {"a\x07"
       "b",
       9,
       "a\x07"
       "b",
       true},
      {"tab\there", 9, "tab\there", true},
      {"del\x7F", 9, "del\x7F", true},
      {"c1\xC2\x85", 9, "c1\xC2\x85", true},         // U+0085
      {"nbsp\xC2\xA0", 9, "nbsp\xC2\xA0", false},    // U+00A0 is speakable
      {"ls\xE2\x80\xA8", 9, "ls\xE2\x80\xA8", true}, // U+2028
      {"ps\xE2\x80\xA9", 9, "ps\xE2\x80\xA9", true}, // U+2029
      {"\xE2\x80\xAA", 9, "\xE2\x80\xAA", false},    // U+202A
      {"bad\x80", 9, "bad\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(text::utf16_prefix(c.bytes, c.limit), c.prefix);
    EXPECT_EQ(text::holds_unspeakable(c.bytes), c.unspeakable);
  }
}

// A failure gives U+FFFD and the number of bytes to skip. After E0 the byte 80 is out of range, so
// the lead fails alone with length 1; E2 80 could still begin a character, so both bytes go
// together.
TEST(Text, DecodesOneScalarStrictly) {
  struct Case {
    std::string bytes;
    char32_t point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE3\x80\x80", 0x3000, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\xA0", 0xFFFD, 1, false},         // overlong space
      {"\xC1\xBF", 0xFFFD, 1, false},         // overlong DEL
      {"\xE0\x80\xA0", 0xFFFD, 1, false},     // overlong space in three bytes
      {"\xF0\x80\x80\xA0", 0xFFFD, 1, false}, // and in four
      {"\xED\xA0\x80", 0xFFFD, 1, false},     // high surrogate
      {"\xED\xBF\xBF", 0xFFFD, 1, false},     // low surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false}, // above U+10FFFF
      {"\xE2\x80", 0xFFFD, 2, false},         // cut short: its maximal subpart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto got = text::decode_at(c.bytes, 0);
    EXPECT_EQ(got.point, c.point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(Text, TrimsAsciiOrUnicodeWhiteSpace) {
  struct Case {
    std::string given;
    std::string ascii;
    std::string unicode;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b \n", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"}, // NBSP, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "\xE2\x80\xA8x\xC2\x85", "x"}, // line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},     // zero width: no White_Space
      // Overlong forms and surrogates decode to nothing, so they are never white space.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {"\xF0\x83\x80\x80", "\xF0\x83\x80\x80", "\xF0\x83\x80\x80"}, // overlong U+3000
      {" \xED\xA0\x80 ", "\xED\xA0\x80", "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    EXPECT_EQ(text::trimmed(c.given), c.ascii);
    EXPECT_EQ(text::trimmed_white_space(c.given), c.unicode);
  }
}

TEST(Text, WritesDurations) {
  // The unit is the largest that the span fills, seconds at most, and the fraction is exact with
  // no trailing zeros: 999'999ns stays 999.999 microseconds and is not rounded up to 1ms. The last
  // row has no positive counterpart in nanoseconds, as its magnitude is one above the maximum.
  struct Case {
    std::chrono::nanoseconds span;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {999'999ns, "999.999\u00B5s"},
      {1ms, "1ms"},
      {800ms, "800ms"},
      {1'234'567ns, "1.234567ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {29s, "29s"},
      {1'000'000'001ns, "1.000000001s"},
      {7240s, "7240s"},
      {std::chrono::nanoseconds::max(), "9223372036.854775807s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::duration(c.span), c.text);
  }
}

TEST(Text, ComparesPathsByComponent) {
  // "a/b" precedes "a-b" because the first components are "a" and "a-b", though the byte for "/"
  // is above that for "-". Empty components and an inner "." are dropped, but a leading "." or
  // ".." counts and sorts before names.
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"a/b", "a-b", std::strong_ordering::less}, // byte order would say greater
      {"a/b", "a.b", std::strong_ordering::less},
      {"a", "a/b", std::strong_ordering::less},
      {"a/b", "a/b/c", std::strong_ordering::less},
      {"a/c", "a/b/c", std::strong_ordering::greater},
      {"a/b", "a/b", std::strong_ordering::equal},
      {"a//b/", "a/b", std::strong_ordering::equal},
      {"a/./b", "a/b", std::strong_ordering::equal},
      {"/z", "a", std::strong_ordering::less}, // the root comes before any name
      {"./a", "-a", std::strong_ordering::less},
      {"../a", "-a", std::strong_ordering::less},
      {"", "a", std::strong_ordering::less},
      {"B", "a", std::strong_ordering::less},
      {"a/\xC3\xA9", "a/z", std::strong_ordering::greater}, // bytes compare unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(text::compare_paths(c.a, c.b), c.order);
    // Comparing 0 with an ordering reverses it, less becoming greater, so this demands the
    // mirrored answer for swapped arguments.
    EXPECT_EQ(text::compare_paths(c.b, c.a), 0 <=> c.order);
  }

  std::vector<std::string> paths = {"a-b", "a/b/c", "a", "a/b", "a.b", "a/a"};
  std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) {
    return text::compare_paths(x, y) < 0;
  });
  // A folder is followed by all it holds before "a-b" and "a.b"; byte order would put those two
  // between "a" and "a/a".
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/a", "a/b", "a/b/c", "a-b", "a.b"}));
}

} // namespace
