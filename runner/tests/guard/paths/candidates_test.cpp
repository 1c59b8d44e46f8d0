// Path candidates in texts, brace expansion, joining into a working folder, places, and the
// part-by-part comparison with guarded paths.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guard/paths/candidates.hpp"

namespace paths = corvane::guard::paths;
using paths::Frame;
using paths::Place;

namespace {

using Texts = std::vector<std::string>;

// Words come out in order of first appearance and a repeat is dropped, so "a a  a" gives a single
// "a". Quotes separate too and do not hold "b c" together. A comma does not split by itself:
// "x={a,b}" is cut at "=" and the brace group is then expanded, last alternative first, hence x,
// b, a.
TEST(PathCandidates, SplitsAtWhiteSpaceAndShellMarks) {
  // The white space literal further down is cut into pieces after its escapes because a hex escape
  // takes every hex digit that follows: "\xA0" directly before a "b" would be read as one longer
  // escape.
  struct Case {
    std::string text;
    Texts words;
  } cases[] = {
      {"cat a.txt>\"b c\";echo $(ls d)", {"cat", "a.txt", "b", "c", "echo", "$", "ls", "d"}},
      {"x={a,b}", {"x", "b", "a"}},
      {"a a  a", {"a"}},
      {"a|b&c(d)e<f`g'h=i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      // U+00A0, U+2003, U+3000 and U+0085 are white space; U+00E9 is not.
      {"a\xC2\xA0"
       "b\xE2\x80\x83"
       "c\xE3\x80\x80"
       "d\xC2\x85"
       "\xC3\xA9",
       {"a", "b", "c", "d", "\xC3\xA9"}},
      {"\t\r\n\v\f", {}},
      {"", {}},
  };
  // EXPECT_EQ does not end the test, so every row runs even after a failure, and the trace tells
  // which text failed. Vectors are compared element by element, so the order of the results is
  // part of what is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::candidates(c.text), c.words);
  }
}

// The text itself stays first unless it holds "=", which splits it for good: "--out=/tmp/x" yields
// only the two sides. Pieces of a comma or colon list follow whatever holds them, less duplicates,
// so "a,b:a" adds "a" just once.
TEST(PathCandidates, PlacementsAddListPiecesAndGluedValues) {
  Texts include{"-I/usr/include"};
  const std::string value = "/usr/include";
  // After a single dash and its letter, a path may start at any later character. For
  // "-I/usr/include" that makes 12 suffixes, from "/usr/include" down to "e", plus the whole text.
  // Steps go by UTF-8 character, not by byte: the row with \xC3\xA9 has no piece starting at \xA9.
  // Two dashes get no suffixes.
  for (std::size_t i = 0; i < value.size(); ++i)
    include.push_back(value.substr(i));
  struct Case {
    std::string text;
    Texts pieces;
  } cases[] = {
      {"-I/usr/include", include},
      {"--out=/tmp/x", {"--out", "/tmp/x"}},
      {"PATH=/a:/b", {"PATH", "/a:/b", "/a", "/b"}},
      {"a,b:a", {"a,b:a", "a", "b"}},
      {"-", {"-"}},
      {"-x", {"-x"}},
      {"-x\xC3\xA9/e", {"-x\xC3\xA9/e", "\xC3\xA9/e", "/e", "e"}},
      {"--long,x", {"--long,x", "--long", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::placements(c.text), c.pieces);
  }
}

// The last alternative comes out first, at each group: "{a,b}{c,d}" gives bd, bc, ad, ac. A group
// with no comma leaves the whole word as it stands, so in "{a}{b,c}" the second group is not
// expanded either. An unclosed brace does the same, and an empty alternative is a real result:
// "{,x}" gives "x" and "".
TEST(PathCandidates, Braces) {
  struct Case {
    std::string text;
    Texts words;
  } cases[] = {
      {"{a,b}{c,d}", {"bd", "bc", "ad", "ac"}},
      {"a{b,c}d", {"acd", "abd"}},
      {"{a}{b,c}", {"{a}{b,c}"}},
      {"${HOME}/x", {"${HOME}/x"}},
      {"a{b,c", {"a{b,c"}},
      {"~/.{claude,codex}/auth.json", {"~/.codex/auth.json", "~/.claude/auth.json"}},
      {"{a,{b,c}}", {"c", "b", "a"}},
      {"{,x}", {"x", ""}},
      {"plain", {"plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::braces(c.text), c.words);
  }
}

// Ten groups of three would make 3^10 = 59049 words, so a short text could otherwise cost a great
// deal of time and memory.
TEST(PathCandidates, BracesStopAtTheirBound) {
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += "{a,b,c}";
  const Texts words = paths::braces(text);
  // The bound is checked before each word is taken; one last group may still add its three.
  EXPECT_GE(words.size(), paths::brace_bound);
  // With brace_bound - 1 words finished the check still lets one group through, and its three
  // words bring the total to brace_bound + 2.
  EXPECT_LE(words.size(), paths::brace_bound + 2);
  std::size_t unexpanded = 0;
  for (const auto& word : words) {
    SCOPED_TRACE(word);
    // A word without any brace must have taken one letter from each of the ten groups. Otherwise
    // the text from its first brace on is the part that was never expanded.
    const std::size_t open = word.find('{');
    if (open == std::string::npos) {
      EXPECT_EQ(word.size(), 10U);
      continue;
    }
    // One group "{a,b,c}" is 7 characters, so three untouched groups leave 21. A remainder that is
    // no multiple of 7 would mean a group was cut in the middle.
    ++unexpanded;
    // Taken after the bound: finished as it stood, remaining groups intact.
    EXPECT_EQ(word.substr(open).size() % 7, 0U);
  }
  // Without this the check on the remainders could pass by never having run, as it would if the
  // bound were not reached.
  EXPECT_GT(unexpanded, 0U);
  // The first word finished is the last alternative all the way down.
  EXPECT_EQ(words.front(), "cccccccccc");
}

// The first value is '/' or the drive letter in upper case. The rest loses its leading slash after
// '/' but keeps it after a drive: "/a/b" gives "a/b", "c:/w" gives "/w".
TEST(PathCandidates, Rooted) {
  EXPECT_EQ(paths::rooted("/a/b"), (std::pair<char, std::string_view>{'/', "a/b"}));
  EXPECT_EQ(paths::rooted("c:"), (std::pair<char, std::string_view>{'C', ""}));
  EXPECT_EQ(paths::rooted("c:/w"), (std::pair<char, std::string_view>{'C', "/w"}));
  // A drive letter without a slash is relative to that drive's current folder, so it is no root. A
  // bare "c:" is still accepted, with an empty rest.
  EXPECT_EQ(paths::rooted("c:w"), std::nullopt);
  EXPECT_EQ(paths::rooted("w"), std::nullopt);
}

// A leading "$" in a result stands for a folder that cannot be known, as for "~bob", "~-" or a
// drive other than the working folder's. Variables other than HOME stay as written. HOME counts as
// set, so ":-" yields the home folder and ":+" yields the alternative.
TEST(PathCandidates, JoinedIntoTheWorkingFolder) {
  // The home folder comes first, then the working folder. The last flag turns on drive letters:
  // with it "C:\\a" is rooted, without it "C:/a" is an ordinary relative name and becomes
  // "/w/C:/a".
  const Frame in_w{"/home/me", "/w", false, false, false};
  const Frame in_w_slash{"/home/me", "/w/", false, false, false};
  const Frame lost{"/home/me", std::nullopt, true, false, false};
  const Frame none{"/home/me", std::nullopt, false, false, false};
  const Frame on_c{"C:\\Users\\me", "C:/w", false, false, true};
  // This working folder names no drive, so "C:x" has nothing to be joined to and becomes "$/x".
  const Frame on_root{"C:\\Users\\me", "/w", false, false, true};
  struct Case {
    std::string text;
    Frame frame;
    std::string joined;
  } cases[] = {
      {"~", in_w, "/home/me"},
      {"~/x", in_w, "/home/me/x"},
      {"~bob/x", in_w, "$/x"},
      {"~+/x", in_w, "/w/x"},
      {"~-/x", in_w, "$/x"},
      {"${HOME:-/x}/y", in_w, "/home/me/y"},
      {"${HOME:+/x}/y", in_w, "/x/y"},
      {"${HOME+$v}/y", in_w, "$/y"},
      {"$HOME", in_w, "/home/me"},
      {"${HOME}/x", in_w, "/home/me/x"},
      {"$HOME\\x", in_w, "/home/me/x"},
      {"$HOMEX", in_w, "$HOMEX"},
      {"$X/y", in_w, "$X/y"},
      {"`pwd`/y", in_w, "`pwd`/y"},
      {"/abs", in_w, "/abs"},
      {"a", lost, "a"},
      {"a", none, "a"},
      {"a", in_w_slash, "/w/a"},
      {"a\\b", in_w, "/w/a/b"},
      {"~", on_c, "C:/Users/me"},
      {"C:x", on_c, "C:/w/x"},
      {"c:x", on_c, "C:/w/x"},
      {"D:x", on_c, "$/x"},
      {"C:", on_c, "C:/w/"},
      {"C:x", on_root, "$/x"},
      {"C:\\a", on_c, "C:/a"},
      {"C:/a", in_w, "/w/C:/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::joined(c.text, c.frame), c.joined);
  }
}

// A path through a process's own folders is the tool's process: its folder is the call's, its
// root `/`; another process's folders and its descriptors beyond the standard streams are
// unknown, so what follows them may stand anywhere.
TEST(PathCandidates, ProcessFoldersAreTheToolsProcess) {
  const Frame in_w{"/home/me", "/w", false, false, false};
  // With no working folder a plain "a" stays "a", but "/proc/self/cwd/a" becomes "$/a": the text
  // does name a folder, just not one that is known.
  const Frame lost{"/home/me", std::nullopt, true, false, false};
  // The process folder is recognised after "~", "//", "." and ".." have been worked out, but ".."
  // behind it is kept: "/proc/self/cwd/../x" gives "/w/../x". A result may lead through another
  // process folder, as "/proc/self/root/proc/self/cwd/a" does, and is then resolved again.
  struct Case {
    std::string text;
    Frame frame;
    std::string joined;
    bool descriptor;
  } cases[] = {
      {"/proc/self/cwd", in_w, "/w", false},
      {"/proc/self/cwd/../x", in_w, "/w/../x", false},
      {"/proc/thread-self/cwd/a", in_w, "/w/a", false},
      {"/proc/self/task/7/cwd/a", in_w, "/w/a", false},
      {"/proc/self/cwd/a", lost, "$/a", false},
      {"/proc//./self/cwd/a", in_w, "/w/a", false},
      {"/tmp/../proc/self/cwd/a", in_w, "/w/a", false},
      {"~/../../proc/self/cwd/a", in_w, "/w/a", false},
      {"/proc/self/root/etc/x", in_w, "/etc/x", false},
      {"/proc/self/root", in_w, "/", false},
      {"/proc/self/root/proc/self/cwd/a", in_w, "/w/a", false},
      {"/proc/42/cwd/a", in_w, "$/a", false},
      {"/proc/42/root/etc/x", in_w, "$/etc/x", false},
      {"/proc/self/fd/1", in_w, "/proc/self/fd/1", false},
      {"/dev/fd/2", in_w, "/dev/fd/2", false},
      {"/proc/self/fd/3", in_w, "$", true},
      {"/dev/fd/9/x", in_w, "$/x", true},
      {"/proc/42/fd/1", in_w, "$", true},
      {"/proc/self/environ", in_w, "/proc/self/environ", false},
      {"/proc/self/task/x/cwd", in_w, "/proc/self/task/x/cwd", false},
      {"/proc/cpuinfo", in_w, "/proc/cpuinfo", false},
      {"/home/proc/self/cwd", in_w, "/home/proc/self/cwd", false},
      {"self/cwd/a", Frame{"/home/me", "/proc", false, false, false}, "/proc/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::joined(c.text, c.frame), c.joined);
    // The joined text alone cannot tell the cases apart: "/proc/42/cwd/a" and "/dev/fd/9/x" both
    // start with "$", but only the second goes through a descriptor.
    EXPECT_EQ(paths::through_descriptor(c.text, c.frame), c.descriptor);
  }
  // No frame is passed here, so only the text counts. "proc" or "dev" must be the first part once
  // ".." is folded: "/x/../dev/stdout" qualifies, "/home/dev/x" does not.
  EXPECT_TRUE(paths::of_a_process("/proc/self/status"));
  EXPECT_TRUE(paths::of_a_process("/x/../dev/stdout"));
  EXPECT_FALSE(paths::of_a_process("/home/dev/x"));
  EXPECT_FALSE(paths::of_a_process("/tmp/proc"));
}

TEST(PathCandidates, GlobsMatchNamesAsTheShellDoes) {
  EXPECT_TRUE(paths::glob_match("*", "auth.json"));
  // A wildcard does not match a leading dot; the pattern has to spell it out, as ".b?shrc" does.
  EXPECT_FALSE(paths::glob_match("*", ".bashrc"));
  EXPECT_TRUE(paths::glob_match(".b?shrc", ".bashrc"));
  EXPECT_TRUE(paths::glob_match(".[a-z]*", ".git"));
  EXPECT_FALSE(paths::glob_match("a*.json", "b.json"));
}

TEST(PathCandidates, Place) {
  const Frame in_w{"/home/me", "/w", false, false, false};
  // Only relative texts need the working folder: here "a/b" has no place, while "~/x" still has
  // one through the home folder.
  const Frame none{"/home/me", std::nullopt, false, false, false};
  const Frame on_c{"C:/Users/me", "C:/w", false, false, true};
  using P = std::optional<Place>;
  const auto exact = [](std::string p) { return P{Place{Place::Kind::Exact, std::move(p)}}; };
  const auto under = [](std::string p) { return P{Place{Place::Kind::Under, std::move(p)}}; };
  struct Case {
    std::string text;
    Frame frame;
    P place;
  } cases[] = {
      {"~bob/x", in_w, std::nullopt},      {"/a/*/b", in_w, under("/a")},
      {"/a/b/*.txt", in_w, under("/a/b")}, {"/*", in_w, std::nullopt},
      {"/a/b", in_w, exact("/a/b")},       {"a/b", none, std::nullopt},
      {"a/b", in_w, exact("/w/a/b")},      {"~/x", none, exact("/home/me/x")},
      {"$X/y", in_w, std::nullopt},        {"/cygdrive/c/x", on_c, exact("C:/x")},
      {"x\\y", on_c, exact("C:/w/x/y")},   {"C:/*", on_c, std::nullopt},
      {"C:/a/[b]", on_c, under("C:/a")},   {"\\\\srv\\share\\x", on_c, std::nullopt},
      {"D:x", on_c, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(paths::place(c.text, c.frame), c.place);
  }
}

// Equal paths are covered whatever the flags. "inside" also accepts a named path below the guarded
// one, "above" one that is a parent of it, and "patterns" lets wildcards and "$" parts match;
// without it "*" is a plain name. The parts compared must still agree: "x" does not cover "a" even
// with "above" set.
TEST(PathCandidates, Covers) {
  struct Case {
    Texts named;
    Texts guarded;
    bool inside;
    bool above;
    bool patterns;
    bool covered;
  } cases[] = {
      {{"a", "b"}, {"a", "b", "c"}, false, false, false, false},
      {{"a", "b"}, {"a", "b", "c"}, false, true, false, true},
      {{"a", "b", "c", "d"}, {"a", "b", "c"}, true, false, false, true},
      {{"a", "b", "c", "d"}, {"a", "b", "c"}, false, false, false, false},
      {{"a", "b", "c"}, {"a", "b", "c"}, false, false, false, true},
      {{"a", "*"}, {"a", "b"}, false, false, true, true},
      {{"a", "*"}, {"a", "b"}, false, false, false, false},
      {{"a", "*"}, {"a", ".b"}, false, false, true, false},
      {{"a", ".*"}, {"a", ".b"}, false, false, true, true},
      {{"a", "**"}, {"a", "b", "c"}, false, false, true, true},
      // `**` walks any number of parts but no hidden one, and the rest must still match.
      {{"**", "*.ts"}, {"h", ".codex"}, true, false, true, false},
      {{"**", "*.ts"}, {"h", ".codex"}, true, true, true, false},
      {{"**", "auth.json"}, {".codex", "auth.json"}, true, false, true, false},
      {{"**", ".codex", "auth.json"}, {"h", ".codex", "auth.json"}, false, false, true, true},
      {{"**", ".*"}, {"h", ".codex"}, false, false, true, true},
      {{"**", "*.json"}, {"h", "claude", "x.json"}, false, false, true, true},
      {{"**", "*.ts"}, {"h", "claude"}, true, false, true, true},
      {{"**"}, {"h", ".codex"}, false, true, true, true},
      {{"src", "**", "*.c"}, {"h", ".codex"}, true, true, true, false},
      {{"$X", "c"}, {"a", "b", "c"}, false, false, true, true},
      {{"$X"}, {"a", "b", "c"}, false, false, true, true},
      {{"a", "$X", "b", "c"}, {"a", "b", "c"}, false, false, true, true},
      {{"[!a]"}, {"!"}, false, false, true, false},
      {{"[!a]"}, {"b"}, false, false, true, true},
      {{"[a-c]"}, {"z"}, false, false, true, true},
      {{"[]"}, {"a"}, false, false, true, false},
      {{"[ab"}, {"[ab"}, false, false, true, true},
      {{"a?c"}, {"abc"}, false, false, true, true},
      {{"a?c"}, {"ac"}, false, false, true, false},
      {{"*.json"}, {"auth.json"}, false, false, true, true},
      {{"a*b*c"}, {"axxbyyc"}, false, false, true, true},
      {{"a*b*c"}, {"axxbyy"}, false, false, true, false},
      {{"a$"}, {"a$"}, false, false, true, true},
      {{"x"}, {"a"}, false, true, false, false},
      {{}, {"a"}, false, true, false, true},
      {{}, {"a"}, false, false, false, false},
      {{"a"}, {}, true, false, false, true}, // everything is inside the root
      {{"a"}, {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Both lists are needed to identify a row. The flags are not printed, so rows that differ only
    // in them, such as the first two, share one trace.
    SCOPED_TRACE(testing::PrintToString(c.named) + " vs " + testing::PrintToString(c.guarded));
    EXPECT_EQ(paths::covers(c.named, c.guarded, c.inside, c.above, c.patterns), c.covered);
  }
}

} // namespace
