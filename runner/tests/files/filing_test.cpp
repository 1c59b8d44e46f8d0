// The daemon's file-order slots: one per session and file id, 64 at once, an abort fired once
// and only for a carried order, and "files.done" fitted to one frame.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/filing.hpp"

namespace corvane::daemon::files {
namespace {

namespace wire = corvane::cloud::protocol;
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

TEST(Filing, SlotsAreOnePerPairAndSixtyFourAtOnce) {
  Filing filing;
  auto first = filing.held(agt, "fil_1");
  ASSERT_TRUE(first);
  auto again = filing.held(agt, "fil_1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FilesError::repeated());
  EXPECT_EQ(
      again.error().outcome(),
      wire::FileOutcome::refused("repeated", "a file call with this id is already running", 409));
  // The same file id of another session is another call.
  ASSERT_TRUE(filing.held("agt_other0123456789abcdefghjk", "fil_1"));
  for (int n = 2; n < 64; ++n)
    ASSERT_TRUE(filing.held(agt, fmt::format("fil_{}", n))) << n;
  auto crowded = filing.held(agt, "fil_65");
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error(), FilesError::crowded());
  // An answered call gives its slot back, and its pair may come again.
  filing.released(agt, "fil_1");
  EXPECT_TRUE(filing.held(agt, "fil_1"));
}

TEST(Filing, AnAbortWakesOnlyTheCarriedCallAndFreesItsSlot) {
  Filing filing;
  auto held = filing.held(agt, "fil_1");
  ASSERT_TRUE(held);
  int woken = 0;
  (*held)->on_fire([&] { ++woken; });
  EXPECT_FALSE(filing.aborted(agt, "fil_2"));
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(filing.aborted(agt, "fil_1"));
  EXPECT_EQ(woken, 1);
  // Once taken, the abort is not found again; a hook set after the abort runs at once.
  EXPECT_FALSE(filing.aborted(agt, "fil_1"));
  (*held)->on_fire([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(filing.held(agt, "fil_1"));
}

TEST(Filing, AnAnswerPastOneFrameIsRefusedTooLarge) {
  const json::Value small{{"kind", "read"}, {"data", "aGVsbG8K"}};
  auto fits = fitted("fil_1", agt, wire::FileOutcome{wire::FileOutcome::Answered{small}});
  const auto& done = std::get<wire::Outgoing::FilesDone>(fits.message);
  EXPECT_EQ(done.result, wire::FileOutcome{wire::FileOutcome::Answered{small}});
  const json::Value large{{"kind", "read"}, {"data", std::string(200'000, 'A')}};
  auto over = fitted("fil_2", agt, wire::FileOutcome{wire::FileOutcome::Answered{large}});
  const auto& refused = std::get<wire::Outgoing::FilesDone>(over.message);
  EXPECT_EQ(refused.file_id, "fil_2");
  EXPECT_EQ(refused.session_id, agt);
  const auto* outcome = std::get_if<wire::FileOutcome::Refused>(&refused.result.outcome);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->code, "too_large");
  EXPECT_EQ(outcome->status_code, 413);
}

} // namespace
} // namespace corvane::daemon::files
