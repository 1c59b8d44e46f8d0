/*
 * Renders policies into the JSON settings of the sandbox runtime and checks the result.
 * `Policy::settings` joins what the policy asks for with what a survey found on disk, so most
 * tests fill both by hand and then look at single keys. A place whose name is not UTF-8 cannot be
 * written as JSON text: it is dropped from the survey's readable places, but as a written or kept
 * place it makes the whole rendering fail. The last test takes its policy from `Policy::for_run`
 * over a fixture instead.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/survey/survey.hpp"

namespace corvane::sandbox::policy {
namespace {

using sandbox::testing::Fixture;
namespace fs = std::filesystem;

// The whole dump is compared, which pins that empty lists are still written out and that the
// strict network keys are absent without a network mode.
TEST(Settings, AnEmptyPolicyNamesOnlyTheRunnerSocket) {
  Policy policy;
  policy.socket = "/run/corvane/x.sock";
  auto settings = policy.settings(survey::Survey{});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->dump(), R"({"allowNestedUserNamespaces":false,"filesystem":{"allowRead":[],)"
                              R"("allowWrite":[],"denyRead":[],"denyWrite":[]},"network":{)"
                              R"("allowUnixSockets":["/run/corvane/x.sock"],"allowedDomains":[],)"
                              R"("deniedDomains":[]}})");
}

TEST(Settings, StrictModesAllowOnlyTheirHosts) {
  Policy policy;
  policy.hosts = {"b.example", "a.example", "b.example"};
  policy.network_mode = 1;
  auto one = *policy.settings(survey::Survey{});
  // The expected value is built from `policy.hosts` itself, so rendering must pass on its order
  // and any repeats unchanged.
  EXPECT_EQ(one["network"]["allowedDomains"], json::Value(policy.hosts));
  EXPECT_EQ(one["network"]["deniedResolvedAddresses"].size(), 15u);
  EXPECT_EQ(one["network"]["deniedResolvedAddresses"][0], "0.0.0.0/8");
  EXPECT_EQ(one["network"]["deniedResolvedAddresses"][11], "::");
  EXPECT_EQ(one["network"]["strictAllowlist"], true);
  EXPECT_EQ(one["network"]["allowAllUnixSockets"], false);
  EXPECT_EQ(one["network"]["allowLocalBinding"], false);
  EXPECT_EQ(one["network"]["allowUnixSockets"], json::Value::array());
  // Pins the number of keys, so one added to or lost from the strict form fails here even if no
  // line above reads it.
  EXPECT_EQ(one["network"].size(), 7u);
  policy.network_mode = 2;
  auto two = *policy.settings(survey::Survey{});
  // The hosts are still set in the policy, but mode 2 lets none of them through.
  EXPECT_EQ(two["network"]["allowedDomains"], json::Value::array());
}

TEST(Settings, ListsInTheirOrder) {
  Policy policy;
  policy.writes = {"/w"};
  policy.readable = {"/r"};
  policy.unreadable = {"/u"};
  policy.sockets = {"/s.sock"};
  policy.socket = "/runner.sock";
  policy.nested = true;
  policy.scans = {Power{"/w/sub"}};
  survey::Survey survey;
  // `/r` is given by the policy and by the survey. Three places go in and one is dropped, so the
  // two left are both `/r`: repeats are not merged.
  survey.readable = {"/r", "/w/\xff"};
  survey.kept = {"/w/.git"};
  survey.written = {{"/w", "/w"}};
  auto settings = policy.settings(survey);
  ASSERT_TRUE(settings) << settings.error().message();
  const auto& fs = (*settings)["filesystem"];
  EXPECT_EQ(fs["allowRead"].size(), 2u); // the survey's place that cannot be named is left out
  EXPECT_EQ(fs["allowRead"][1], (json::Value{{"literal", true}, {"path", "/r"}}));
  EXPECT_EQ(fs["allowWrite"][0]["path"], "/w");
  EXPECT_EQ(fs["denyRead"][0]["path"], "/u");
  // Exact paths come first, then the patterns for other spellings. `/w/.git` is kept and lies in
  // the written folder `/w`, so it gives one of each. The patterns from `scans` close the list.
  EXPECT_EQ(fs["denyWrite"][0], (json::Value{{"literal", true}, {"path", "/w/.git"}}));
  EXPECT_EQ(fs["denyWrite"][1], "/w/.[gG][iI][tT]");
  EXPECT_EQ(fs["denyWrite"].back(), "/w/sub/*/**/.[cC][oO][rR][vV][aA][nN][eE]");
  EXPECT_EQ((*settings)["network"]["allowUnixSockets"], (json::Value{"/runner.sock", "/s.sock"}));
  EXPECT_EQ((*settings)["allowNestedUserNamespaces"], true);
}

TEST(Settings, APlaceThatIsNotTextCannotBePlanned) {
  Policy policy;
  // Unlike a readable place, this one is not left out silently. The message shows the byte 0xFF as
  // the replacement character, EF BF BD in UTF-8.
  policy.writes = {"/w/\xff"};
  auto settings = policy.settings(survey::Survey{});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(),
            "Corvane starts no run it cannot plan its box for whole: the sandbox runtime's "
            "settings cannot name /w/\xef\xbf\xbd, whose name is not UTF-8");
  // A kept place that went missing from `denyWrite` would be open to writing, so this too must be
  // an error.
  Policy kept;
  survey::Survey survey;
  survey.kept = {"/k/\xfe"};
  EXPECT_FALSE(kept.settings(survey));
}

TEST(Settings, AFixturePolicyRendersWithoutError) {
  Fixture f;
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  // Built by hand from the policy's guarded places and one written folder, so the test does not
  // rest on a survey of the disk.
  survey::Survey survey;
  survey.kept = policy->guarded;
  ASSERT_TRUE(survey.wrote(f.project));
  auto settings = policy->settings(survey);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ((*settings)["network"]["allowedDomains"].size(), 5u);
  EXPECT_EQ((*settings)["filesystem"]["allowWrite"].size(), 2u);
}

} // namespace
} // namespace corvane::sandbox::policy
