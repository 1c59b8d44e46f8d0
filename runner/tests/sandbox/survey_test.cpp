#include "sandbox/survey/survey.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace corvane::sandbox::survey {
namespace {

namespace fs = std::filesystem;
using corvane::testing::Scratch;

TEST(Survey, NothingRefusedIsNoRefusal) {
  EXPECT_FALSE(Survey{}.refusal());
}

TEST(Survey, ReportsTheLowestRankThenTheEarliest) {
  Survey survey;
  survey.refused = {{"/a", Why::plain(Why::Kind::LinkOut)},
                    {"/b", Why::plain(Why::Kind::Unjudged)},
                    {"/c", Why::plain(Why::Kind::Unlisted)}};
  EXPECT_EQ(survey.refusal()->message(),
            "Corvane starts no run it cannot plan its box for whole: /b is a place a run writes "
            "that it did not judge, so a box could change through it what no run may change; "
            "write another folder");
}

TEST(Survey, EveryReasonInItsWords) {
  struct Row {
    Refused refused;
    std::string message;
    int rank;
  };
  const Row rows[] = {
      {{"/p", Why::twins(129)},
       "/p is a file no run may change, and 129 other names of it lie in folders a run writes, "
       "more than the 128 a launch keeps a box from writing it through",
       4},
      {{"/p", Why::weak_disk("an SMB share")},
       "/p is on an SMB share, where a file's number does not tell one file from another, so no "
       "run can be kept from what it must not change there",
       1},
      {{"/p", Why::plain(Why::Kind::TooLarge)},
       "/p holds more than 2000000 names, more than a launch surveys, so no run can be kept from "
       "what it must not change there; open a smaller folder",
       2},
      {{"/p", Why::naming(Why::Kind::GuardedAgain, "/q")},
       "/p is a place no run may change, and a run writes it as /q, the same folder under a "
       "second name, so a box could change it there; unmount it from /q or write another folder",
       3},
      {{"/p", Why::naming(Why::Kind::MountInside, "/w")},
       "/p is a mount point inside /w, a folder a run writes, so what is mounted there is reached "
       "under a second name no launch can judge; unmount /p or write another folder",
       0},
      {{"/p", Why::naming(Why::Kind::LinkOnTheWay, "/w")},
       "/p is a place no run may change, and the way to it passes a link in /w, a folder a run "
       "writes, so a box could turn that link to a place of its own; make /p reachable without a "
       "link in a written folder",
       5},
      {{"/p", Why::plain(Why::Kind::GuardedLink)},
       "/p is a link no run may change, in a folder a run writes, so a box could put a file of "
       "its own in its place and a later session outside the box would load it; make /p the file "
       "or folder it leads to",
       5},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.refused.message(), row.message);
    EXPECT_EQ(row.refused.why.rank(), row.rank) << row.message;
  }
}

TEST(Survey, WroteSpellsAFolderAndRefusesALink) {
  Scratch s;
  fs::create_directory(s / "w");
  fs::create_directory_symlink(s / "w", s / "link");
  Survey survey;
  ASSERT_TRUE(survey.wrote(s / "w"));
  ASSERT_EQ(survey.written.size(), 1u);
  EXPECT_EQ(survey.written[0].spelled, s / "w");
  auto link = survey.wrote(s / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message().rfind(
                "cannot prepare the box: " + (s / "link").string() + " has no spelling: ", 0),
            0u);
  EXPECT_EQ(survey.written.size(), 1u);
}

TEST(Survey, StoodInKeepsEachPathOnce) {
  Survey survey;
  survey.kept = {"/a/b"};
  survey.stood_in({"/a/b/", "/c", "/c"});
  EXPECT_EQ(survey.kept, (std::vector<fs::path>{"/a/b", "/c"}));
}

} // namespace
} // namespace corvane::sandbox::survey
