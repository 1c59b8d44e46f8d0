// Lexical, drive and device forms of path texts, and the text tests they share.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guard/paths/links.hpp"
#include "guard/paths/spot.hpp"
#include "tree.hpp"

namespace paths = corvane::guard::paths;
using paths::Spot;

namespace {

using Parts = std::vector<std::string>;

TEST(PathText, PlainPatternAndVariable) {
  EXPECT_EQ(paths::plain("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(paths::plain("\\\\?\\"), "");
  EXPECT_EQ(paths::plain("\\\\?"), "\\\\?");
  EXPECT_EQ(paths::plain(std::string("/a/\xFF")), "/a/\xEF\xBF\xBD");

  struct Case {
    std::string text;
    bool pattern;
    bool variable;
  } cases[] = {
      {"$HOME", true, true},   {"${x}", true, true}, {"$1", true, true},    {"$?", true, true},
      {"$(x)", true, true},    {"a`b", true, true},  {"$", true, false},    {"a$", true, false},
      {"$%", true, false},     {"5$", true, false},  {"~/x", false, false}, {"a*", true, false},
      {"[ab]", true, false},   {"x?", true, false},  {"$-", true, true},    {"$$", true, true},
      {"plain", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::is_pattern(c.text), c.pattern);
    EXPECT_EQ(paths::is_variable(c.text), c.variable);
  }
}

TEST(PathText, LowersByTheFullUnicodeMapping) {
  struct Case {
    std::string text;
    std::string lower;
  } cases[] = {
      {"/A/B", "/a/b"},
      {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"}, // ÄÖ
      {"\xE2\x84\xAA", "k"},                    // KELVIN SIGN
      {"\xC4\xB0", "i\xCC\x87"},                // İ: full mapping, two code points
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"}, // ΟΣ: final sigma
      {"\xFF", "\xEF\xBF\xBD"},                 // invalid byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::lowered(c.text), c.lower);
  }
}

TEST(PathText, FramesAreTheSameByComponents) {
  const paths::Frame a{"/h", "/w//a", false, false, false};
  const paths::Frame b{"/h/", "/w/a", false, false, false};
  EXPECT_TRUE(a.same(b));
  const paths::Frame c{"/h", "/w", false, false, false};
  const paths::Frame d{"/h", std::nullopt, false, false, false};
  EXPECT_FALSE(c.same(d));
  EXPECT_FALSE(d.same(c));
  EXPECT_FALSE(a.same(paths::Frame{"/h", "/w/a", false, true, false}));
  EXPECT_FALSE(a.same(paths::Frame{"/h", "/w/a", false, false, true}));
  const paths::Frame lost = paths::Frame{"/h", "/w", false, true, true}.lost_frame();
  EXPECT_TRUE(lost.same(paths::Frame{"/h", std::nullopt, true, true, true}));
}

TEST(PathForms, Lexical) {
  struct Case {
    std::string text;
    bool drives;
    std::optional<Spot> spot;
  } cases[] = {
      {"/a/./b/../c", false, Spot{{"a", "c"}, true}},
      {"/A/B", false, Spot{{"a", "b"}, true}},
      {"\\A\\B", false, Spot{{"a", "b"}, true}},
      {"a/../..", false, Spot{{".."}, false}},
      {"/..", false, Spot{{}, true}},
      {"/", false, Spot{{}, true}},
      {".", false, std::nullopt},
      {"", false, std::nullopt},
      {"a/..", false, std::nullopt},
      {"$x/..", false, Spot{{"$x", ".."}, false}},
      {"$x/../..", false, Spot{{"$x", "..", ".."}, false}},
      {"`pwd`/..", false, Spot{{"`pwd`", ".."}, false}},
      {"a/$x/..", false, Spot{{"a"}, false}},
      {"C:/..", true, Spot{{"c:"}, true}},
      {"C:\\Users\\..\\..\\x", true, Spot{{"c:", "x"}, true}},
      {"C:/x", false, Spot{{"c:", "x"}, false}},
      {"C:", true, Spot{{"c:"}, false}},
      {"//srv//share/", false, Spot{{"srv", "share"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::lexical(c.text, c.drives), c.spot);
  }
}

TEST(PathForms, OnDiskAndFolded) {
  struct Case {
    std::string name;
    std::string read;
  } names[] = {
      {"file.txt:stream", "file.txt"},
      {"name. ", "name"},
      {"...", ".."},
      {". .", ".."},
      {"   ", ""},
      {".", "."},
      {"..", ".."},
      {"a:b:c", "a"},
      {". :x", "."},
      {"plain", "plain"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths::on_disk(c.name), c.read);
  }
  EXPECT_EQ(paths::folded("a/./b/../c"), (paths::Folded{{"a", "c"}, false}));
  EXPECT_EQ(paths::folded("../a"), (paths::Folded{{"a"}, true}));
  EXPECT_EQ(paths::folded("a/.../b"), (paths::Folded{{"b"}, false}));
  EXPECT_EQ(paths::folded(""), (paths::Folded{{}, false}));
}

TEST(PathForms, Mounted) {
  struct Case {
    Parts names;
    std::optional<std::string> drive;
  } cases[] = {
      {{"cygdrive", "c", "x"}, "C:/x"},
      {{"CygDrive", "c", "x", "y"}, "C:/x/y"},
      {{"proc", "cygdrive", "d"}, "D:/"},
      {{"cygdrive"}, "/"},
      {{"c"}, "C:/"},
      {{"mnt", "c"}, std::nullopt},
      {{"cygdrive", "*", "x"}, "/*:/x"},
      {{"cygdrive", "**", "x"}, "/**/x"},
      {{"**"}, std::nullopt},
      {{}, std::nullopt},
      {{"usr", "bin"}, std::nullopt},
      {{"$d", "x"}, "/$d:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(paths::mounted(c.names), c.drive);
  }
}

TEST(PathForms, LocalDevice) {
  struct Case {
    std::string text;
    std::string device;
  } cases[] = {
      {"//?/C:/x", "C:/x"},
      {"//./C:", "C:"},
      {"/?\?/c:/x", "c:/x"},
      {"//?/UNC/srv/share/x", "//srv/share/x"},
      {"//?/unc/srv/d$/x", "D:/x"},
      {"//?/Volume{1}/x", "/**"},
      {"//?/", "/**"},
      {"//?/C:x", "/**"},
      {"//srv/c$/x", "C:/x"},
      {"//srv/c$", "C:/"},
      {"//srv/share/x", "//srv/share/x"},
      {"///srv/c$/x", "///srv/c$/x"},
      {"//", "//"},
      {"/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::local_device(c.text), c.device);
  }
}

TEST(PathForms, OnDrive) {
  struct Case {
    std::string text;
    std::string drive;
  } cases[] = {
      {"C:\\Users\\..\\x", "C:/x"},
      {"c:", "C:/"},
      {"C:/../c/Users", "C:/Users"},
      {"C:/..", "/"},
      {"C:/../usr/bin", "C:/usr/bin"},
      {"/cygdrive/d/a", "D:/a"},
      {"/c/Users/me", "C:/Users/me"},
      {"/usr/bin", "/usr/bin"},
      {"/", "/"},
      {"C:foo", "C:foo"},
      {"\\\\srv\\share", "//srv/share"},
      {"\\\\?\\C:\\Users\\me", "C:/Users/me"},
      {"\\\\.\\PhysicalDrive0", "/**"},
      {"a\\b.", "a/b"},
      {"a/../b", "a/../b"},
      {"C:/Users/me./.codex /auth.json::$DATA", "C:/Users/me/.codex/auth.json"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::on_drive(c.text), c.drive);
  }
}

TEST(PathForms, BeyondLinks) {
  using V = std::vector<Spot>;
  EXPECT_EQ(paths::beyond_links(Spot{{"a", "b", "c"}, true}),
            (V{Spot{{"b", "c"}, false, false, true}, Spot{{"c"}, false, false, true}}));
  EXPECT_EQ(paths::beyond_links(Spot{{"..", "..", "a"}, false}),
            (V{Spot{{"a"}, false, false, true}, Spot{{"a"}, false, false, true}}));
  EXPECT_EQ(paths::beyond_links(Spot{{"a", "*"}, true, true}), (V{Spot{{"*"}, false, true, true}}));
  EXPECT_EQ(paths::beyond_links(Spot{{"a", ".."}, true}), V{});
  EXPECT_EQ(paths::beyond_links(Spot{{"a"}, true}), V{});
}

} // namespace
