// The daemon's own link to the fake cloud, in process: remembered rules synced over it (logged,
// mirrored to remembered.json, brought forward by "rules.changed"), the machine report at start
// and after the roots move, one report at a time, and the list of resources that wait for the
// owner's approval.

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fakes/cloud/fake_cloud.hpp"
#include "../fakes/cloud/fake_machine.hpp"
#include "daemon/daemon.hpp"
#include "daemon/linked.hpp"
#include "daemon/reports.hpp"
#include "daemon/rules.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "hook_resource.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"
#include "trust/executable.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::fakes::told_rule;
using corvane::testing::eventually;

json::Value many(std::size_t count) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(told_rule(fmt::format("rul_{}", i), "git status"));
  return list;
}

std::string resource_id(int i) {
  return fmt::format("rsc_{:026}", i);
}

// `count` hooks with public ids, the first half the account's and the rest a workspace's, so
// that more than one scope's limit may wait.
std::string hooks(int count) {
  json::Value list = json::Value::array();
  for (int i = 0; i < count; ++i) {
    auto hook = corvane::testing::hook_resource(resource_id(i), moment::Moment::BeforeTool,
                                                "command", fmt::format("echo {}", i));
    if (i >= count / 2)
      hook["workspace"] = {{"id", "wsp_1"}, {"folders", json::Value::array({"/srv/w"})}};
    list.push_back(std::move(hook));
  }
  return json::compact(list);
}

class Reports : public ::testing::Test {
protected:
  // A daemon over a harness of `resources`, linked to the fake cloud.
  void start(const std::string& resources = "[]", bool linked = true) {
    auto home = *home::Home::resolve(scratch_ / "home");
    ASSERT_TRUE(home.ensure());
    std::ofstream(home.path() / "harness.json") << R"({"resources":)" << resources << "}";
    places::Places places;
    places.home = scratch_.path();
    daemon_ = wired(home, places, home::Credential{"mch_x", "c-credential", fake_.url()},
                    std::vector<detect::EngineInfo>{},
                    boundary::Boundary::for_this_machine(home, std::nullopt), home.harness(),
                    io_.get_executor(), pool_);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    if (!linked)
      return;
    asio::co_spawn(io_,
                   linked_until_refused(daemon_, *daemon_->link().receiver(), orders_of(*daemon_)),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return daemon_->link().up(); }));
  }
  ~Reports() override {
    if (HasFailure())
      for (const auto& line : lines())
        std::cerr << line << "\n";
    if (daemon_)
      daemon_->link().severance().raise();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  std::vector<std::string> lines() { return corvane::testing::log_lines(scratch_ / "home"); }
  bool logged(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_of(std::string_view prefix) {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::string log_text() {
    std::ifstream in(scratch_ / "home/runner.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string remembered() {
    std::ifstream in(scratch_ / "home/remembered.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Puts the grants in force with `change` made to them.
  template <class Change> void grant(Change change) {
    auto grants = *daemon_->laws()->grants();
    change(grants);
    daemon_->in_force().store(std::make_shared<const InForce>(
        daemon_->laws()->granted(std::make_shared<const trust::grants::Grants>(grants))));
  }
  void order(const std::string& type) {
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        (void)fake_.push(s.channel, json::compact(json::Value{{"type", type}}));
  }
  std::vector<json::Value> reported_roots() {
    std::vector<json::Value> out;
    for (const auto& r : machine_.reports())
      out.push_back(r.body.value("roots", json::Value(nullptr)));
    return out;
  }

  corvane::testing::Scratch scratch_;
  corvane::fakes::FakeCloud fake_{corvane::fakes::FakeCloud::Mode::Plain};
  corvane::fakes::FakeMachine machine_{fake_};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(Reports, EachAnswerOfASyncIsLoggedAndMirroredToTheHome) {
  start();
  struct Case {
    const char* name;
    std::optional<json::Value> answer;
    std::string line;
    std::string file; // remembered.json's start
  };
  json::Value refused = many(2);
  refused.push_back(told_rule("rul_pipe", "git log | head"));
  const Case cases[] = {
      {"100 rules", json::Value{{"rules", many(100)}},
       "rules synced: 100 held, 100 wait for `corvane approve` on this machine",
       R"([{"ruleId":"rul_0","sessionId":null,"folder":null,"tool":{"name":"Bash")"},
      {"101 rules", json::Value{{"rules", many(101)}},
       "rules dropped: the cloud sent 101 rules, past the 100 a machine may hold", "[]"},
      {"a refused rule", json::Value{{"rules", refused}},
       "rules synced: 2 held, 2 wait for `corvane approve` on this machine\n    refused "
       "rul_pipe: its pattern does not cover the call it was remembered from",
       R"([{"ruleId":"rul_0")"},
  };
  // Only the first tick falls within the test, so each sync below is one the test asked for.
  machine_.rules(cases[0].answer);
  asio::co_spawn(io_, rules::keep_synced(daemon_, 1h), asio::detached);
  std::size_t synced = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.rules(c.answer);
    // The first sync is at once; each later one is brought forward by "rules.changed".
    if (synced > 0)
      order("rules.changed");
    ++synced;
    ASSERT_TRUE(eventually([&] { return machine_.posted("rules.sync").size() == synced; }));
    // The refused rules' lines follow their entry's line in the log.
    ASSERT_TRUE(eventually([&] { return log_text().find(c.line) != std::string::npos; }));
    EXPECT_TRUE(remembered().starts_with(c.file)) << remembered();
  }
  EXPECT_EQ(count_of("rules synced:") + count_of("rules dropped:"), 3U);
}

TEST_F(Reports, RulesChangedSyncsAtOnceWhileTheTickWaitsForTheMinute) {
  start();
  machine_.rules(json::Value{{"rules", many(1)}});
  asio::co_spawn(io_, rules::keep_synced(daemon_, 50ms), asio::detached);
  ASSERT_TRUE(eventually([&] { return count_of("rules synced:") == 1; }));
  // Many ticks pass, and none finds a sync due within the minute.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(machine_.posted("rules.sync").size(), 1U);
  order("rules.changed");
  ASSERT_TRUE(eventually([&] { return count_of("rules synced:") == 2; }, 3s));
  EXPECT_EQ(machine_.posted("rules.sync").size(), 2U);
}

// An answer the link cannot read as the cloud's answer never reaches the rules: the request is
// refused, as it is when the cloud refuses the post.
TEST_F(Reports, ASyncTheLinkDropsKeepsTheRulesHeld) {
  start();
  machine_.rules(json::Value{{"rules", many(1)}});
  asio::co_spawn(io_, rules::sync(daemon_), asio::detached);
  ASSERT_TRUE(eventually([&] { return count_of("rules synced:") == 1; }));
  const std::string dropped =
      "rules not synced: the link dropped the request before the cloud answered";
  machine_.rules(json::Value::object());
  asio::co_spawn(io_, rules::sync(daemon_), asio::detached);
  ASSERT_TRUE(eventually([&] { return count_of(dropped) == 1; }));
  fake_.script("POST", "/machine/link", corvane::fakes::reply(400, "{}"));
  fake_.handle("POST", "/machine/link", {});
  asio::co_spawn(io_, rules::sync(daemon_), asio::detached);
  ASSERT_TRUE(eventually([&] { return count_of(dropped) == 2; }));
  EXPECT_EQ(daemon_->rules().held().size(), 1U);
}

TEST_F(Reports, TheMachineIsReportedAtStartAndANewRootWithinASecond) {
  start("[]", false);
  asio::co_spawn(io_, watch_store(daemon_), asio::detached);
  daemon_->services().reports.report_machine();
  ASSERT_TRUE(eventually([&] { return logged("reported: the machine is active"); }));
  ASSERT_EQ(machine_.reports().size(), 1U);
  EXPECT_EQ(machine_.reports()[0].body["runnerVersion"], "1.5767.0");
  EXPECT_EQ(machine_.reports()[0].body["roots"], json::Value::array());

  const auto root = scratch_ / "project";
  grant([&](trust::grants::Grants& g) { g.roots.insert(root); });
  const auto granted = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return machine_.reports().size() == 2; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - granted, 2s);
  EXPECT_EQ(machine_.reports()[1].body["roots"], json::Value::array({root.string()}));
  // The roots stand still, so nothing more is sent.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(machine_.reports().size(), 2U);
}

TEST_F(Reports, AReportHeldBy503sWhileTheRootsChangeTwiceLeavesTheNewest) {
  // Shared with the fake, which may be asked again while the test ends.
  auto busy = std::make_shared<std::atomic<bool>>(true);
  machine_.report_status([busy](std::size_t) { return *busy ? 503U : 200U; });
  start("[]", false);
  daemon_->services().reports.report_machine();
  ASSERT_TRUE(eventually([&] { return machine_.reports().size() == 1; }));
  const auto first = scratch_ / "first";
  const auto second = scratch_ / "second";
  grant([&](trust::grants::Grants& g) { g.roots.insert(first); });
  daemon_->services().reports.report_machine();
  ASSERT_TRUE(eventually([&] { return machine_.reports().size() >= 2; }));
  grant([&](trust::grants::Grants& g) { g.roots.insert(second); });
  daemon_->services().reports.report_machine();
  ASSERT_TRUE(eventually([&] { return machine_.reports().size() >= 3; }));
  *busy = false;
  ASSERT_TRUE(eventually([&] { return logged("reported: the machine is active"); }, 5s));
  // The reports dropped would have retried by now: after 1, 2 and 4 s.
  std::this_thread::sleep_for(5s);
  const json::Value newest = json::Value::array({first.string(), second.string()});
  auto all = machine_.reports();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().status, 200U);
  EXPECT_EQ(all.back().body["roots"], newest);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& r) { return r.status == 200; }),
            1);
  EXPECT_EQ(count_of("reported: "), 1U);
}

TEST_F(Reports, TheWaitingListGoesAtTheFirstTickThenOnlyOnAChange) {
  start(hooks(2));
  asio::co_spawn(io_, daemon_->services().reports.keep_reported(100ms), asio::detached);
  ASSERT_TRUE(eventually([&] { return machine_.posted("harness.waiting").size() == 1; }));
  EXPECT_EQ(machine_.posted("harness.waiting")[0]["resourceIds"],
            json::Value::array({resource_id(0), resource_id(1)}));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(machine_.posted("harness.waiting").size(), 1U);
  // The owner approves the first hook.
  auto gates = daemon_->laws()->harness().hooks(moment::Moment::BeforeTool);
  ASSERT_EQ(gates.size(), 2U);
  grant([&](trust::grants::Grants& g) { g.admitted.insert(trust::Executable(gates[0]).pin()); });
  ASSERT_TRUE(eventually([&] { return machine_.posted("harness.waiting").size() == 2; }));
  EXPECT_EQ(machine_.posted("harness.waiting")[1]["resourceIds"],
            json::Value::array({resource_id(1)}));
}

TEST_F(Reports, NothingWaitingIsStillSaidAndSixHundredAreCutTo550) {
  start();
  asio::co_spawn(io_, daemon_->services().reports.keep_reported(100ms), asio::detached);
  ASSERT_TRUE(eventually([&] { return machine_.posted("harness.waiting").size() == 1; }));
  EXPECT_EQ(machine_.posted("harness.waiting")[0]["resourceIds"], json::Value::array());

  std::ofstream(scratch_ / "home/harness.json") << R"({"resources":)" << hooks(600) << "}";
  auto harness = daemon_->home().harness();
  ASSERT_EQ(harness.resources().size(), 600U);
  daemon_->in_force().store(std::make_shared<const InForce>(
      InForce::made(std::move(harness), daemon_->laws()->grants(), guard::laws::evaluator::shared,
                    scratch_.path())));
  auto held = daemon_->services().reports.held_back();
  ASSERT_EQ(held.size(), 550U);
  for (int i = 0; i < 550; ++i)
    ASSERT_EQ(held[static_cast<std::size_t>(i)], resource_id(i));
  // With the link down nothing is sent; once it is back the list goes again.
  EXPECT_FALSE(daemon_->services().reports.report_waiting(false, held).has_value());
  EXPECT_EQ(daemon_->services().reports.report_waiting(true, held), held);
}

} // namespace
} // namespace corvane::daemon
