/*
 * Pins the wait table and the rules it must keep: a daemon deadline above zero and below the
 * relay's wait, which in turn is below the written one. Lookups go through waits_of, which picks a
 * row by moment and, for an engine's own event, by engine and event name. The later tests build
 * tables with the helper with() and hand them to waits_of or to well_formed, so the rules are
 * tried on rows other than the built-in ones.
 */
#include "moment/waits.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace corvane::moment {
namespace {

using namespace std::chrono_literals;

TEST(Waits, EachMomentWaitsInsideTheRelaysWait) {
  struct Row {
    Moment moment;
    std::chrono::milliseconds relay, daemon;
    std::chrono::seconds written;
  };
  const Row rows[] = {
      {Moment::SessionStart, 15s, 14s, 20s},
      {Moment::Prompt, 30s, 29s, 40s},
      {Moment::BeforeTool, 7240s, 7239s, 7250s},
      {Moment::AfterTool, 15s, 14s, 20s},
      {Moment::Permission, 7240s, 7239s, 7250s},
      {Moment::TurnEnd, 80s, 79s, 90s},
      {Moment::Agent, 15s, 14s, 20s},
      {Moment::Compact, 15s, 14s, 20s},
      {Moment::SessionEnd, 900ms, 800ms, 3s},
      {Moment::Notify, 15s, 14s, 20s},
      {Moment::Other, 15s, 14s, 20s},
  };
  // A moment added to all_moments fails here until it has a row of its own in this list.
  ASSERT_EQ(std::size(rows), all_moments.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(to_word(row.moment)));
    const Waits& got = waits_of(row.moment);
    EXPECT_EQ(got.moment, row.moment);
    EXPECT_EQ(got.relay, row.relay);
    EXPECT_EQ(got.daemon, row.daemon);
    EXPECT_EQ(got.written, row.written);
    // The daemon gives up one second before the relay does. SessionEnd has only 900 ms in all, so
    // its gap shrinks to 900 - 800 = 100 ms.
    EXPECT_EQ(got.relay - got.daemon, row.moment == Moment::SessionEnd ? 100ms : 1s);
    EXPECT_LT(got.relay, got.written);
    // Only Codex's Interrupt has a row of its own.
    if (row.moment != Moment::Other) {
      // Comparing addresses shows that the very same row came back, not merely one with equal
      // numbers.
      EXPECT_EQ(&waits_of(row.moment, "codex", "Interrupt"), &got);
    }
  }
  // Codex clamps an Interrupt hook to 3 s: it waits as a session's end does.
  const Waits& interrupt = waits_of(Moment::Other, "codex", "Interrupt");
  EXPECT_EQ(interrupt.relay, 900ms);
  EXPECT_EQ(interrupt.daemon, 800ms);
  EXPECT_EQ(interrupt.written, 3s);
  EXPECT_EQ(&waits_of(Moment::Other, "claude-code", "Interrupt"), &waits_of(Moment::Other));
}

// The moment rows of the built-in table, then `extra`.
std::vector<Waits> with(std::initializer_list<Waits> extra) {
  // Relies on wait_rows holding its moment rows first, one per moment; event rows that follow them
  // are left out, so a test supplies its own.
  std::vector<Waits> rows(std::begin(wait_rows), std::begin(wait_rows) + all_moments.size());
  rows.insert(rows.end(), extra);
  return rows;
}

TEST(Waits, AnEnginesEventRowStandsForThatEventAlone) {
  // These waits differ from the built-in 900 ms and 800 ms, so finding 2500 ms proves that the row
  // came from the table passed in.
  const Waits interrupt{Moment::Other, "codex", "Interrupt", 2500ms, 2000ms, 3s};
  const auto rows = with({interrupt});
  ASSERT_TRUE(well_formed(rows));
  struct Case {
    Moment moment;
    std::string_view engine, event;
    bool own_row;
  };
  // The extra row is used only when moment, engine and event all match exactly: "interrupt" in
  // lower case misses it, and so does TurnEnd with the right engine and event. Each miss falls
  // back to the plain row of its moment.
  const Case cases[] = {
      {Moment::Other, "codex", "Interrupt", true},
      {Moment::Other, "claude-code", "Interrupt", false},
      {Moment::Other, "codex", "PreModelRequest", false},
      {Moment::Other, "codex", "interrupt", false},
      {Moment::Other, "codex", "", false},
      {Moment::Other, "", "", false},
      {Moment::TurnEnd, "codex", "Interrupt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", to_word(c.moment), c.engine, c.event));
    const Waits& got = waits_of(c.moment, c.engine, c.event, rows);
    EXPECT_EQ(got.moment, c.moment);
    EXPECT_EQ(got.relay, c.own_row ? 2500ms : waits_of(c.moment).relay);
    EXPECT_EQ(got.daemon, c.own_row ? 2000ms : waits_of(c.moment).daemon);
  }
}

TEST(Waits, ATableMissingARowOrWaitingLongerInTheDaemonIsRefused) {
  EXPECT_TRUE(well_formed(wait_rows));
  std::vector<Waits> short_one(std::begin(wait_rows),
                               std::begin(wait_rows) + all_moments.size() - 1);
  std::vector<Waits> swapped = with({});
  // Both rows are still present, so only their order can cause the refusal.
  std::swap(swapped[1], swapped[2]);
  std::vector<Waits> longer = with({});
  // Equal waits are refused too: the daemon's deadline must be strictly shorter.
  longer[2].daemon = longer[2].relay;
  std::vector<Waits> no_wait = with({});
  no_wait[0].daemon = 0ms;
  std::vector<Waits> moment_as_event = with({});
  moment_as_event[4].engine = "codex";
  moment_as_event[4].event = "PermissionRequest";
  const std::pair<const char*, std::vector<Waits>> cases[] = {
      {"a moment without its row", short_one},
      {"moments out of order", swapped},
      {"a daemon deadline as long as the relay's wait", longer},
      {"no daemon deadline", no_wait},
      {"a moment's row for one event", moment_as_event},
      {"an event row naming no engine", with({{Moment::Other, "", "Interrupt", 2s, 1s, 3s}})},
      {"an event row naming no event", with({{Moment::Other, "codex", "", 2s, 1s, 3s}})},
      {"an event row the engine gives up on before the relay",
       with({{Moment::Other, "codex", "Interrupt", 3s, 1s, 3s}})},
      {"an event row waiting longer in the daemon",
       with({{Moment::Other, "codex", "Interrupt", 2s, 3s, 4s}})},
  };
  for (const auto& [what, rows] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(well_formed(rows));
  }
}

} // namespace
} // namespace corvane::moment
