/*
 * Checks how protected paths become glob patterns that also match their other spellings. Letters
 * turn into two-case classes, and characters outside ASCII into a star that takes in their
 * neighbours. `under` finds the written folder a path lies in, `created_powers` makes the patterns
 * for protected names deeper down, and `denied` combines these with literal rules into one list.
 * The tests follow that order, from single names to the full list.
 */
#include "sandbox/mounts/spelled.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::sandbox::mounts::spelled {
namespace {

bool has(const std::vector<Rule>& rules, const Rule& rule) {
  return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

TEST(Patterns, LiteralAndFolded) {
  // Each of `*`, `?` and `[` is put in a class of its own, so it matches only itself. A `]` with
  // no class open is already literal and stays.
  EXPECT_EQ(literal_pattern("a*b?c[d]"), "a[*]b[?]c[[]d]");
  EXPECT_EQ(literal_pattern("]"), "]");
  EXPECT_EQ(folded_pattern(".git"), ".[gG][iI][tT]");
  EXPECT_EQ(folded_pattern(".config/lefthook.json"),
            ".[cC][oO][nN][fF][iI][gG]/[lL][eE][fF][tT][hH][oO][oO][kK].[jJ][sS][oO][nN]");
  EXPECT_EQ(folded_pattern("a*1"), "[aA][*]1");
}

TEST(Tables, FoldsReachOneCharacterEachWay) {
  // The tables come from the Unicode data of the ICU this build links (72: Unicode 15.0).
  const auto reach = fold_reach();
  // A reach of one on each side agrees with `folded_path` below, where the star takes one
  // character before and one after.
  EXPECT_EQ(reach.lead, 1u);
  EXPECT_EQ(reach.trail, 1u);
  const auto& folding = folding_to_ascii();
  const auto fold_of = [&](char32_t point) -> std::string {
    auto found = std::find_if(folding.begin(), folding.end(),
                              [&](const Folding& f) { return f.point == point; });
    // A character missing from the table gives an empty text, so the comparison fails cleanly and
    // `end()` is never dereferenced.
    return found == folding.end() ? "" : found->fold;
  };
  EXPECT_EQ(fold_of(U'\u212A'), "k");
  // One character can fold to several letters: this one to two, the next to three. A pattern that
  // swaps character for character would miss them.
  EXPECT_EQ(fold_of(U'\u00DF'), "ss");
  EXPECT_EQ(fold_of(U'\uFB03'), "ffi");
  EXPECT_EQ(fold_of(U'\u017F'), "s");
  EXPECT_TRUE(std::is_sorted(folding.begin(), folding.end(),
                             [](const Folding& a, const Folding& b) { return a.point < b.point; }));
  // Recorded: how many characters fold to ASCII text alone under this Unicode data.
  RecordProperty("folding_to_ascii", static_cast<int>(folding.size()));
  // The count belongs to the Unicode data, so an ICU with newer data may change it with no change
  // in this code.
  EXPECT_EQ(folding.size(), 13u);
}

TEST(Tables, BuiltOnceForManyThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and needs no lock. The elements
  // are read only after every join.
  std::vector<const std::vector<Folding>*> seen(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { seen[i] = &folding_to_ascii(); });
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto* p) { return p == seen[0]; }));
}

TEST(Patterns, FoldedPathCoversEverySpelling) {
  EXPECT_EQ(folded_path(".git/config"), ".[gG][iI][tT]/[cC][oO][nN][fF][iI][gG]");
  EXPECT_EQ(folded_path("caf\xc3\xa9/x"), "*/[xX]");
  // The star replaces the accented letter and the `f` before it, leaving `ca`. With `s` after it
  // the result is the same, since that neighbour goes too; with `st` the `t` is out of reach and
  // stays.
  EXPECT_EQ(folded_path("caf\xc3\xa9"), "[cC][aA]*");
  EXPECT_EQ(folded_path("caf\xc3\xa9s"), "[cC][aA]*");
  EXPECT_EQ(folded_path("caf\xc3\xa9st"), "[cC][aA]*[tT]");
  // Two such characters in a row give one star, which also takes in the `x`.
  EXPECT_EQ(folded_path("\xc3\xa9\xc3\xa9x"), "*");
}

// `/w` and `/w/in` both hold the path, and the deeper one wins. The rest of the path is returned
// relative to it, and is empty for the folder itself.
TEST(Under, PicksTheDeepestWrittenFolder) {
  const std::vector<Written> written = {{"/w", "/W"}, {"/w/in", "/W/IN"}, {"/other", "/O"}};
  auto found = under("/w/in/.git", written);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.given, "/w/in");
  EXPECT_EQ(found->second, ".git");
  auto itself = under("/w", written);
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->second, "");
  // Folders match by whole components: `/wx` begins with the text `/w` but does not lie in it.
  EXPECT_FALSE(under("/wx/y", written));
  EXPECT_FALSE(under("/w/\xff", written));
}

TEST(CreatedPowers, ProtectedNamesBelowAFirstComponent) {
  auto patterns = created_powers("/p*q");
  ASSERT_EQ(patterns.size(), 49u);
  // The star in the folder's own name is escaped, while those after it are real wildcards. The
  // single `*` component asks for at least one folder between, so a name directly in the folder is
  // not matched.
  EXPECT_EQ(patterns[0], "/p[*]q/*/**/.[aA][gG][eE][nN][tT][sS]");
  EXPECT_EQ(
      patterns[7],
      "/p[*]q/*/**/.[cC][oO][nN][fF][iI][gG]/[lL][eE][fF][tT][hH][oO][oO][kK].[jJ][sS][oO][nN]");
  EXPECT_EQ(patterns[48], "/p[*]q/*/**/.[cC][oO][rR][vV][aA][nN][eE]");
  EXPECT_TRUE(created_powers("/p\xff").empty());
}

TEST(Denied, LiteralFoldedConfusableAndCreated) {
  const std::vector<Written> written = {{"/w", "/kernel/w"}};
  const std::vector<std::filesystem::path> kept = {"/w", "/w/.git", "/elsewhere"};
  const std::vector<std::filesystem::path> created = {"/w/sub", "/root"};
  auto rules = denied(kept, written, created);
  // Literal rules come first, in the order of `kept`, and `/elsewhere` gets one although no
  // written folder holds it.
  EXPECT_EQ(rules[0], (Rule{true, "/w"}));
  EXPECT_EQ(rules[1], (Rule{true, "/w/.git"}));
  EXPECT_EQ(rules[2], (Rule{true, "/elsewhere"}));
  // A kept place equal to a written folder gives no folded rule; one inside it does.
  EXPECT_EQ(rules[3], (Rule{false, "/kernel/w/.[gG][iI][tT]"}));
  EXPECT_TRUE(has(rules, {false, "/kernel/w/**/*\xe2\x84\xaa*"})); // the KELVIN SIGN
  EXPECT_TRUE(has(rules, {false, "/kernel/w/**/*\xc5\xbf*"}));     // the LONG S
  // `/w/sub` lies in a written folder, so its patterns use the second path of that entry,
  // `/kernel/w`. `/root` lies in none and keeps its own.
  EXPECT_TRUE(has(rules, {false, "/kernel/w/sub/*/**/.[gG][iI][tT]"}));
  EXPECT_TRUE(has(rules, {false, "/root/*/**/.[gG][iI][tT]"}));
  // The confusable rules are taken out of the count, since their number depends on the folding
  // table. What remains is three literals and one folded rule, then 49 patterns for each of the
  // two created folders.
  EXPECT_EQ(rules.size() - std::count_if(rules.begin(), rules.end(),
                                         [](const Rule& r) {
                                           return r.text.find("**/*") != std::string::npos &&
                                                  r.text.find("/*/**/") == std::string::npos;
                                         }),
            4u + 98u);
  // Written folders add their confusables even with nothing kept.
  EXPECT_FALSE(denied({}, written, {}).empty());
}

} // namespace
} // namespace corvane::sandbox::mounts::spelled
