#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedded/redact_scrub_rules.hpp"
#include "redact/spelling.hpp"

namespace corvane::redact::spelling {
namespace {

const ScrubRules& rules() {
  const ScrubRules* r = scrub_rules();
  EXPECT_NE(r, nullptr);
  return *r;
}

TEST(ScrubRules, TableReadsAndRefusesAMissingMember) {
  const auto& r = rules();
  EXPECT_EQ(r.known_secret_min_chars, 8u);
  EXPECT_EQ(r.json_escapes, 2u);
  EXPECT_EQ(r.percent_spellings.size(), 3u);
  EXPECT_EQ(r.learned_defaults.size(), 17u);
  EXPECT_EQ(r.dump_shapes.size(), 3u);
  EXPECT_EQ(r.line_number_marks.at(1), "\xE2\x86\x92");
  for (const char* member : {"jsonEscapes", "dumpShapes"}) {
    SCOPED_TRACE(member);
    auto doc = json::parse(embedded::redact_scrub_rules());
    ASSERT_TRUE(doc);
    doc->erase(member);
    EXPECT_FALSE(read_scrub_rules(json::compact(*doc)));
  }
  auto doc = json::parse(embedded::redact_scrub_rules());
  (*doc)["dumpShapes"][1].erase("textOpen");
  auto bad = read_scrub_rules(json::compact(*doc));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `textOpen`");
  (*doc)["dumpShapes"][0] = 3;
  EXPECT_NE(read_scrub_rules(json::compact(*doc)).error().message().find("struct DumpShape"),
            std::string::npos);
}

std::string xxd_line(std::size_t offset, std::string_view bytes) {
  std::string hex_area;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i < bytes.size())
      hex_area += hex(bytes.substr(i, 1), false);
    else
      hex_area += "  ";
    if (i % 2 == 1)
      hex_area += ' ';
  }
  char head[16];
  std::snprintf(head, sizeof head, "%08zx: ", offset);
  return head + hex_area + " " + std::string(bytes);
}

TEST(Folded, FoldsWrapsGuttersAndDumps) {
  struct Row {
    std::string text;
    std::string hex_view;
  };
  const std::vector<Row> rows = {
      {"no line breaks at all", "no line breaks at all"},
      {"abc\n  def", "abcdef"},
      {"abc.\ndef", "abc.\ndef"},
      {"ab+\r\n12\xE2\x86\x92"
       "cd",
       "ab+cd"},
      {"ab\n12\tcd", "abcd"},
      {"ab\n12:cd", "ab12:cd"},
      {"ab\n12\t cd", "ab12\t cd"},
      {"ab\n\ncd", "ab\n\ncd"},
      {"ab\n", "ab\n"},
      {"00000000: zz", "00000000: zz"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto views = rules().views(row.text);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].text, row.hex_view);
  }
  auto one = Folded::of(rules(), "abc\n  def", 0);
  ASSERT_EQ(one.shifts.size(), 1u);
  EXPECT_EQ(one.shifts[0], std::make_pair(std::size_t{3}, std::size_t{3}));
  EXPECT_EQ(one.source_span(2, 5), std::make_pair(std::size_t{2}, std::size_t{8}));
  EXPECT_TRUE(Folded::of(rules(), "plain", 0).shifts.empty());
}

TEST(Folded, EscapeSequencesThatOnlyColourAreLeftOut) {
  const std::pair<std::string, std::size_t> escapes[] = {
      {"\x1b[01;31m", 8}, {"\x1b[K", 3},       {"\x1b[m", 3},  {"\x1b[?25h", 6},
      {"\x1b(B", 3},      {"\x1b[", 0},        {"\x1b[12", 0}, {"\x1b[1\x1b[m", 0},
      {"\x1b", 0},        {"\x1b]0;t\x07", 0}, {"\x1bM", 0},   {"x\x1b[m", 0},
  };
  for (const auto& [text, length] : escapes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_at(text, 0), length);
  }
  // A line that ends in a colour ends as it does uncoloured: after ".", no soft wrap.
  const std::string text = "ab\x1b[1mcd.\x1b[m\x1b[K\nef\x1b";
  for (const auto& view : {Folded::of(rules(), text, 0), Folded::plain(text)}) {
    EXPECT_EQ(view.text, "abcd.\nef\x1b");
    EXPECT_EQ(view.shifts,
              (std::vector<std::pair<std::size_t, std::size_t>>{{2, 4}, {5, 7}, {5, 10}}));
    // "bcd" stands for the text from "b" to "d", the colour inside it included.
    EXPECT_EQ(view.source_span(1, 4), std::make_pair(std::size_t{1}, std::size_t{8}));
  }
  EXPECT_EQ(Folded::of(rules(), "abc\x1b[m\n  def", 0).text, "abcdef");
}

TEST(Folded, DumpLinesOfOneLayoutJoin) {
  const std::string first = "0123456789abcdef";
  const std::string second = "ghijk";
  const std::string text = xxd_line(0, first) + "\n" + xxd_line(16, second) + "\n";
  auto views = rules().views(text);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].dumped);
  EXPECT_EQ(views[0].text, hex(first + second, false) + "\n");
  EXPECT_EQ(views[1].text, first + second + "\n");
  // A hit in the dump-text view maps back to its bytes in the text column.
  auto [a, b] = views[1].source_span(14, 18);
  EXPECT_EQ(text.substr(a, b - a).substr(0, 2), "ef");
  EXPECT_EQ(text.substr(b - 2, 2), "gh");

  const std::string mixed = "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
                            "|ABCDEFGHIJKLMNOP|\n" +
                            xxd_line(16, second);
  auto mixed_views = rules().views(mixed);
  ASSERT_EQ(mixed_views.size(), 2u);
  EXPECT_EQ(mixed_views[0].text, "4142434445464748494a4b4c4d4e4f50\n" + hex(second, false));
  EXPECT_EQ(mixed_views[1].text, "ABCDEFGHIJKLMNOP\n" + second);

  const std::string od = "000000 73 65 63 72 65 74 0a                             >secret.<";
  auto od_line = rules().dump_line(od, 0);
  ASSERT_TRUE(od_line);
  EXPECT_EQ(od_line->shape, 2u);
  EXPECT_EQ(od_line->columns.groups.size(), 7u);
}

TEST(Spelling, SpellingsOfASecret) {
  const std::string secret = "ab\"c d/\xC3\xA9";
  auto all = spellings(rules(), secret);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  auto has = [&](const std::string& s) {
    return std::find(all.begin(), all.end(), s) != all.end();
  };
  EXPECT_TRUE(has(secret));
  EXPECT_TRUE(has("ab\\\"c d/\xC3\xA9"));
  EXPECT_TRUE(has("ab\\\\\\\"c d/\xC3\xA9"));
  EXPECT_TRUE(has("ab%22c%20d%2F%C3%A9"));
  EXPECT_TRUE(has("ab%22c+d%2f%c3%a9"));
  EXPECT_TRUE(has(hex(secret, false)));
  EXPECT_TRUE(has(hex(secret, true)));
  EXPECT_LE(all.size(), 24u);

  const std::string eight = "A1b2C3d4";
  auto grouped = spellings(rules(), eight);
  auto in = [&](const std::string& s) {
    return std::find(grouped.begin(), grouped.end(), s) != grouped.end();
  };
  EXPECT_TRUE(in("41 31 62 32 43 33 64 34"));
  EXPECT_TRUE(in("41:31:62:32:43:33:64:34"));
  EXPECT_TRUE(in("4131 6232 4333 6434"));
  EXPECT_TRUE(in("41 3162 3243 3364 34"));
  EXPECT_EQ(json_escaped(std::string("\x01\x7f/\b", 4)), "\\u0001\x7f/\\b");
}

TEST(Spelling, Base64CoresCoverEveryAlignment) {
  const std::string secret = "s3cr3t-Value!";
  auto cores = base64_cores(secret);
  ASSERT_EQ(cores.size(), 6u);
  for (std::size_t pad = 0; pad < 6; ++pad) {
    SCOPED_TRACE(pad);
    const std::string bytes = std::string(pad, '\x07') + secret + "tail";
    for (auto alphabet : {standard_alphabet, url_safe_alphabet}) {
      const std::string encoded = base64(bytes, alphabet);
      EXPECT_TRUE(std::any_of(cores.begin(), cores.end(), [&](const Core& c) {
        return encoded.find(c.text) != std::string::npos;
      }));
    }
  }
  EXPECT_FALSE(cores[0].left);
  EXPECT_TRUE(cores[2].left);
  EXPECT_EQ(base64("any carnal pleas", standard_alphabet), "YW55IGNhcm5hbCBwbGVhcw");
}

} // namespace
} // namespace corvane::redact::spelling
