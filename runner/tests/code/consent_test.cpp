// The daemon's consent to a code action's command line, over a daemon whose Inbox is the
// test's: who decides for each ruling of the laws, what is asked, and the remembered rules'
// freshness.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "fake_cloud.hpp"
#include "fake_machine.hpp"
#include "law_resource.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;

const std::string agt = "agt_0123456789abcdefghjkmnpqrs";
const std::string unreachable = "The Corvane Inbox could not be reached, so the tool is denied.";
const std::string unruled = "No law allows this command: answer it in the session.";

class Consent : public ::testing::Test {
protected:
  std::shared_ptr<Daemon> made(const std::string& resources = "[]") {
    Seams seams;
    seams.cloud = cloud_;
    seams.mirror = cloud_->mirror_seams();
    return corvane::testing::scratch_daemon(scratch_, io_.get_executor(), pool_, resources, {},
                                            scratch_ / "user", std::move(seams));
  }
  HookAnswer allows(Daemon& daemon, const std::string& line, const std::string& session = agt,
                    fs::path folder = "/w") {
    auto future = asio::co_spawn(io_, daemon.allows(session, folder, line), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }
  std::vector<json::Value> asks() const {
    std::vector<json::Value> out;
    for (const auto& request : cloud_->requests)
      if (request.value("type", "") == "ask")
        out.push_back(request);
    return out;
  }
  corvane::testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
};

std::string laws_of(const std::string& enforcement) {
  json::Value law = corvane::testing::law_resource("rsc_rm", "No rm here.",
                                                   corvane::testing::rm_denylist(), enforcement);
  return json::Value::array({law}).dump();
}

TEST_F(Consent, ABlockLawRefusesAndIsRecorded) {
  auto daemon = made(laws_of("block"));
  auto answer = allows(*daemon, "rm -rf build");
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason, "No rm here.");
  EXPECT_TRUE(asks().empty()) << "the laws refuse without a person";
}

TEST_F(Consent, AnAskLawGoesToAPerson) {
  auto daemon = made(laws_of("ask"));
  auto denied = allows(*daemon, "rm -rf build");
  EXPECT_EQ(denied.decision, HookDecision::Deny);
  EXPECT_EQ(denied.reason, "No rm here. " + unreachable);
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0]["tool"]["name"], "Bash");
  EXPECT_EQ(asks()[0]["tool"]["input"], (json::Value{{"command", "rm -rf build"}}));
  cloud_->approve = true;
  auto approved = allows(*daemon, "rm -rf build");
  EXPECT_EQ(approved.decision, HookDecision::Allow);
  EXPECT_EQ(approved.reason, "Approved by you in Corvane.");
  EXPECT_EQ(asks().size(), 2u);
}

TEST_F(Consent, NoLawAsksTheInboxWithItsOwnReason) {
  auto daemon = made();
  auto answer = allows(*daemon, "echo hi");
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason, unruled + " " + unreachable);
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0]["reason"], unruled);
}

TEST_F(Consent, AnUnknownSessionIsRuledForTheRunnersOwnEngine) {
  auto daemon = made();
  (void)allows(*daemon, "echo hi");
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0]["engineId"], "corvane") << asks()[0].dump();
}

TEST_F(Consent, ARememberedRuleAnswersOnlyWhileFresh) {
  auto daemon = made();
  const json::Value rules = {
      {"type", "rules"},
      {"re", "r-1"},
      {"rules", json::Value::array({corvane::fakes::told_rule("rul_status", "git status")})}};
  auto admit = [&] {
    trust::grants::Grants grants;
    for (const auto& rule : daemon->rules().held())
      grants.admitted.insert(trust::Executable(rule).pin());
    daemon->in_force().store(std::make_shared<const InForce>(
        daemon->laws()->granted(std::make_shared<const trust::grants::Grants>(grants))));
  };
  ASSERT_TRUE(daemon->rules().take(rules, rules::Clock::now() - 119s));
  admit();
  auto fresh = allows(*daemon, "git status");
  EXPECT_EQ(fresh.decision, HookDecision::Allow);
  EXPECT_EQ(fresh.reason, "Allowed by a rule you remembered in the Corvane Inbox.");
  EXPECT_TRUE(asks().empty());

  ASSERT_TRUE(daemon->rules().take(rules, rules::Clock::now() - 121s));
  admit();
  auto stale = allows(*daemon, "git status");
  EXPECT_EQ(stale.decision, HookDecision::Deny);
  EXPECT_EQ(asks().size(), 1u) << "a stale rule leaves the call to the Inbox";
}

TEST_F(Consent, AFolderThatIsNotTextIsRefusedUnasked) {
  auto daemon = made();
  auto answer = allows(*daemon, "echo hi", agt, fs::path("/w/\xff"));
  EXPECT_EQ(answer.decision, HookDecision::Deny);
  EXPECT_EQ(answer.reason, "the folder /w/\xEF\xBF\xBD is not text Corvane can show");
  EXPECT_TRUE(asks().empty());
}

} // namespace
} // namespace corvane::daemon
