/*
 * Checks which import names are found in a text, and in what order. One table pairs short texts
 * with the exact list expected, covering where an at-sign counts, where a name ends and what code
 * spans and fences hide. The second test rebuilds its texts with carriage returns and asks for the
 * same lists.
 */
#include "instructions/imports.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corvane::instructions::imports::of;
using List = std::vector<std::string>;

// The imports list is compared whole, so order and repeats both count.
struct Row {
  const char* name;
  std::string text;
  List imports;
};

TEST(Imports, ListsWhatAnAtSignNamesOutsideCode) {
  const std::vector<Row> rows = {
      {"a sentence's full stop", "See @docs/guide.md.", {"docs/guide.md"}},
      {"a closing bracket", "(see @docs/guide.md)", {"docs/guide.md"}},
      {"all trailing punctuation", "@a.md.,;:!?)", {"a.md"}},
      {"first on the line", "@a.md", {"a.md"}},
      {"two separated by a blank", "@a.md @b.md", {"a.md", "b.md"}},
      {"repeats kept", "@a.md and @a.md", {"a.md", "a.md"}},
      {"a mail address", "write to me@example.com", {}},
      {"right after an opening bracket", "(@a.md)", {}},
      {"an at-sign inside a candidate", "@a@b.md", {"a@b.md"}},
      {"a quote after the at-sign", "@\"a.md\"", {}},
      {"a bracket after the at-sign", "@[a.md]", {}},
      {"punctuation alone", "end @.,", {}},
      {"nothing after it", "end @", {}},
      {"backslash-space", "@my\\ notes.md here", {"my notes.md"}},
      {"another backslash stays", "@a\\b.md", {"a\\b.md"}},
      {"a tilde and a slash are listed", "@~/x.md @/abs/y.md", {"~/x.md", "/abs/y.md"}},
      {"leading punctuation allowed", "@./a @../b @_c @-d", {"./a", "../b", "_c", "-d"}},
      {"a letter of another script", "@données.md", {"données.md"}},
      {"a number of another script", "@٣.md", {"٣.md"}},
      {"a one-backtick span", "`@a.md` @b.md", {"b.md"}},
      {"a two-backtick span a single backtick does not close", "``x ` @a.md`` @b.md", {"b.md"}},
      {"a span ends with its line", "`open\n@b.md", {"b.md"}},
      {"a backtick fence", "```\n@a.md\n```\n@b.md", {"b.md"}},
      {"a tilde fence", "~~~\n@a.md\n~~~\n@b.md", {"b.md"}},
      {"tildes do not close a backtick fence", "```\n~~~\n@a.md\n```\n@b.md", {"b.md"}},
      {"an indented fence", "  ```md\n@a.md\n  ```\n@b.md", {"b.md"}},
      {"an unclosed fence hides the rest", "@a.md\n```\n@b.md\n@c.md", {"a.md"}},
      {"U+00A0 before the at-sign", "see\u00a0@a.md", {"a.md"}},
      {"U+3000 ends a candidate", "@a.md\u3000more", {"a.md"}},
      {"leading white space kept for the scan", "   @a.md", {"a.md"}},
      {"a last line without a line feed", "x\n@a.md", {"a.md"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(of(row.text), row.imports);
  }
}

TEST(Imports, CarriageReturnLineEndsReadAsLineFeeds) {
  // Both texts name a file after a fence closes, so a closing line misread because of its carriage
  // return would lose b.md or w.md.
  const std::vector<std::string> texts = {
      "See @a.md.\n```\n@hidden.md\n```\n@b.md\n",
      "@x.md\n~~~\n@y.md\n~~~\n`@z.md` @w.md",
  };
  for (const auto& lf : texts) {
    SCOPED_TRACE(lf);
    std::string crlf;
    for (char c : lf) {
      if (c == '\n')
        crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(of(crlf), of(lf));
    // Two empty lists would also be equal, so the list must hold something.
    EXPECT_FALSE(of(lf).empty());
  }
}

} // namespace
