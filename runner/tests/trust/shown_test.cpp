#include "trust/shown.hpp"

#include <gtest/gtest.h>

namespace corvane::trust {
namespace {

TEST(TerminalText, ShownAndWordOverEveryClassOfCharacter) {
  const struct {
    std::string text, shown, word;
  } rows[] = {
      {"", "", ""},
      {"plain-text_1", "plain-text_1", "plain-text_1"},
      {"two words", "two words", "\"two words\""},
      {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\"b", "\"a\\\"b\""}, // a quote alone is enough to quote
      {"caf\u00e9", "caf\u00e9", "caf\u00e9"},
      {"/path/to/x", "/path/to/x", "/path/to/x"},
      // C0 controls, DEL and C1 controls: escaped, so they never trigger quoting.
      {"a\tb", "a\\u{0009}b", "a\\u{0009}b"},
      {"line\nbreak", "line\\u{000a}break", "line\\u{000a}break"},
      {"bell\x07", "bell\\u{0007}", "bell\\u{0007}"},
      {"\x1b[31mred", "\\u{001b}[31mred", "\\u{001b}[31mred"},
      {"del\x7f", "del\\u{007f}", "del\\u{007f}"},
      {"c1\u0085", "c1\\u{0085}", "c1\\u{0085}"},
      {"csi\u009b", "csi\\u{009b}", "csi\\u{009b}"},
      // Zero-width, bidi, variation selectors, tags, soft hyphen, byte-order mark.
      {"zero\u200bwidth", "zero\\u{200b}width", "zero\\u{200b}width"},
      {"join\u200d", "join\\u{200d}", "join\\u{200d}"},
      {"rtl\u202eevil", "rtl\\u{202e}evil", "rtl\\u{202e}evil"},
      {"iso\u2066x\u2069", "iso\\u{2066}x\\u{2069}", "iso\\u{2066}x\\u{2069}"},
      {"vs\ufe0f", "vs\\u{fe0f}", "vs\\u{fe0f}"},
      {"tag\U000E0041", "tag\\u{e0041}", "tag\\u{e0041}"},
      {"soft\u00adhyphen", "soft\\u{00ad}hyphen", "soft\\u{00ad}hyphen"},
      {"\ufeffbom", "\\u{feff}bom", "\\u{feff}bom"},
      {"ls\u2028sep", "ls\\u{2028}sep", "ls\\u{2028}sep"},
      // Visible Unicode spaces show as themselves and quote the word.
      {"no\u00a0break", "no\u00a0break", "\"no\u00a0break\""},
      {"ideo\u3000space", "ideo\u3000space", "\"ideo\u3000space\""},
      {"em\u2003space", "em\u2003space", "\"em\u2003space\""},
      // Bytes that are not UTF-8 become U+FFFD; a real U+FFFD stays.
      {"bad\xff", "bad\ufffd", "bad\ufffd"},
      {"cut\xe2\x82", "cut\ufffd", "cut\ufffd"},
      {"over\xc0\xaf", "over\ufffd\ufffd", "over\ufffd\ufffd"},
      {"surr\xed\xa0\x80", "surr\ufffd\ufffd\ufffd", "surr\ufffd\ufffd\ufffd"},
      {"rep\ufffd", "rep\ufffd", "rep\ufffd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(shown(row.text), row.shown);
    EXPECT_EQ(word(row.text), row.word);
  }
}

TEST(TerminalText, PathsAndTrimming) {
  EXPECT_EQ(shown_path(std::filesystem::path("/w/\xff\x1b/x")), "/w/\ufffd\\u{001b}/x");
  const struct {
    std::string text, trimmed;
  } rows[] = {
      {"  abc  ", "abc"}, {"\u3000\t abc \u00a0\n", "abc"}, {"a b", "a b"}, {" \u2003 ", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(trimmed(row.text), row.trimmed);
  }
}

} // namespace
} // namespace corvane::trust
