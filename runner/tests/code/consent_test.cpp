// The daemon's consent to a code action's command line, over a daemon whose Inbox is the
// test's: who decides for each ruling of the laws, what is asked, and the remembered rules'
// freshness.

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/code.hpp"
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

// A worktree read that passes its deadline is answered "late" and goes on, holding the next
// read off ("busy") until it ends; then reads are answered again.
using WorktreeReads = Consent;

TEST_F(WorktreeReads, ALateReadHoldsTheNextOffUntilItEnds) {
  auto daemon = made();
  std::promise<void> go;
  auto gate = go.get_future().share();
  // Every worker of the blocking pool waits, so the read cannot start before its deadline.
  for (int i = 0; i < 2; ++i)
    asio::post(pool_, [gate] { gate.wait(); });
  const auto grants = std::make_shared<const trust::grants::Grants>();
  const auto read = [&](const std::string& id) {
    auto future =
        asio::co_spawn(io_, worktrees::answered(daemon, id, grants, 200ms), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  };
  using wire = corvane::cloud::protocol::Outgoing;
  using corvane::cloud::protocol::WorktreesRefusal;
  const auto refusal = [](const wire& out) -> std::optional<WorktreesRefusal> {
    if (const auto* refused = std::get_if<wire::WorktreesRefused>(&out.message))
      return refused->reason;
    return std::nullopt;
  };
  EXPECT_EQ(refusal(read("wtr_1")), WorktreesRefusal::Late);
  EXPECT_EQ(refusal(read("wtr_2")), WorktreesRefusal::Busy);
  go.set_value();
  std::optional<wire> found;
  for (int i = 0; i < 100 && !found; ++i) {
    auto out = read("wtr_3");
    if (std::holds_alternative<wire::WorktreesFound>(out.message))
      found = std::move(out);
    else
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found) << "the read ended and let the next one run";
  std::ifstream in(scratch_ / "home" / "runner.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("worktrees wtr_1: the read ran past"), std::string::npos) << log.str();
}

} // namespace
} // namespace corvane::daemon
