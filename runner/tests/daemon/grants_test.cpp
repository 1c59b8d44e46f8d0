// The daemon's grants in force: loaded at start, reloaded when the store's stamp changes, and
// refused whole when the store went back, with one log line.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "scratch_daemon.hpp"
#include "sealing.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using trust::grants::Grant;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class DaemonGrants : public ::testing::Test {
protected:
  fs::path home() const { return scratch_ / "home"; }

  // Replaces grants.json whole with the records of these roots, serials from 1, at `epoch`.
  void store(const std::vector<fs::path>& roots, std::uint64_t epoch) {
    trust::store::SealedFile file;
    file.epoch = epoch;
    std::uint64_t serial = 0;
    for (const auto& root : roots)
      file.records.push_back(testing::sealed_record(home(), Grant(Grant::Root{root}), ++serial));
    std::ofstream(home() / "grants.next") << *file.text();
    fs::rename(home() / "grants.next", home() / "grants.json");
  }

  std::set<fs::path, trust::grants::ByBytes> roots() const {
    return daemon_->laws()->grants()->roots;
  }

  std::string log() const {
    std::ifstream in(home() / "runner.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::Scratch scratch_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  fs::path a_ = scratch_ / "a";
  fs::path b_ = scratch_ / "b";
  std::shared_ptr<Daemon> daemon_;

  void SetUp() override {
    fs::create_directories(a_);
    fs::create_directories(b_);
    fs::create_directories(home());
    store({a_}, 1);
    daemon_ = testing::scratch_daemon(scratch_, io_.get_executor(), pool_);
  }
};

TEST_F(DaemonGrants, AStoreThatChangedIsReloadedAndOneGoneBackIsRefusedOnce) {
  EXPECT_EQ(roots(), (std::set<fs::path, trust::grants::ByBytes>{a_}));
  store({a_, b_}, 2);
  daemon_->services().granting.refresh_if_changed();
  EXPECT_EQ(roots().size(), 2U);

  store({a_}, 1);
  daemon_->services().granting.refresh_if_changed();
  daemon_->services().granting.refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(count(log(), "no grant holds, the store is refused: the grants on this machine "
                         "cannot be read or written: "),
            1U)
      << log();
  EXPECT_NE(log().find("went back to an older state, so its grants are refused"),
            std::string::npos);

  // A deleted file reads as holding nothing, not as one gone back.
  fs::remove(home() / "grants.json");
  daemon_->services().granting.refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(count(log(), "no grant holds"), 1U);
}

TEST_F(DaemonGrants, NothingHoldsFromALinkedFileOrAForeignKeyAndADeletedRootLeavesForce) {
  // The record's key removed: the record grants nothing.
  for (const auto& entry : fs::directory_iterator(home() / "presence"))
    fs::remove(entry.path());
  store({b_}, 2);
  for (const auto& entry : fs::directory_iterator(home() / "presence"))
    fs::rename(entry.path(), scratch_ / "elsewhere-key");
  daemon_->services().granting.refresh_if_changed();
  EXPECT_TRUE(roots().empty());

  store({b_}, 3);
  daemon_->services().granting.refresh_if_changed();
  EXPECT_EQ(roots().size(), 1U);
  fs::rename(home() / "grants.json", scratch_ / "real.json");
  fs::create_symlink(scratch_ / "real.json", home() / "grants.json");
  daemon_->services().granting.refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_NE(log().find("is not a plain file"), std::string::npos);

  fs::remove(home() / "grants.json");
  fs::rename(scratch_ / "real.json", home() / "grants.json");
  fs::remove(b_);
  daemon_->services().granting.refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(count(log(), "a stored root is not in force: "), 1U) << log();
}

TEST(DaemonGrantsRefresh, ARefreshHeldInItsLoadCannotPutBackARootRemovedMeanwhile) {
  testing::Scratch scratch;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  const auto home = scratch / "home";
  const fs::path a = scratch / "a", b = scratch / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(home);
  auto store = [&](const std::vector<fs::path>& roots, std::uint64_t epoch) {
    trust::store::SealedFile file;
    file.epoch = epoch;
    std::uint64_t serial = 0;
    for (const auto& root : roots)
      file.records.push_back(testing::sealed_record(home, Grant(Grant::Root{root}), ++serial));
    std::ofstream(home / "grants.next") << *file.text();
    fs::rename(home / "grants.next", home / "grants.json");
  };
  store({a}, 1);
  // The first refresh after `hold` is set waits in its load until `release`.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false, held = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  Seams seams;
  seams.grants_loaded = [gate] {
    std::unique_lock hold(gate->lock);
    if (!gate->hold || gate->held)
      return;
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait(hold, [&] { return gate->released; });
  };
  auto daemon = testing::scratch_daemon(scratch, io.get_executor(), pool, "[]", {}, {}, seams);
  auto roots = [&] { return daemon->laws()->grants()->roots; };
  using Roots = std::set<fs::path, trust::grants::ByBytes>;
  ASSERT_EQ(roots(), (Roots{a}));

  store({a, b}, 2);
  {
    std::lock_guard hold(gate->lock);
    gate->hold = true;
  }
  std::thread slow([&] { daemon->services().granting.refresh_if_changed(); });
  {
    std::unique_lock hold(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(hold, 10s, [&] { return gate->held; }));
  }
  // Meanwhile the owner removes b: its refresh waits for the held one rather than swap first.
  store({a}, 3);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    daemon->services().granting.refresh();
    removed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard hold(gate->lock);
    gate->released = true;
  }
  gate->changed.notify_all();
  slow.join();
  remover.join();
  EXPECT_EQ(roots(), (Roots{a}));
  // Nor at the next tick: the stamp in force is the removal's.
  daemon->services().granting.refresh_if_changed();
  EXPECT_EQ(roots(), (Roots{a}));
}

// The status names the sessions whose turns run, in byte order, beside their count.
TEST_F(DaemonGrants, TheStatusListsTheSessionsWhoseTurnsRun) {
  auto status = [&] {
    auto answer = daemon_->services().granting.grant({local::protocol::GrantRequest::Status{}},
                                                     std::nullopt, true);
    auto* told = std::get_if<local::protocol::GrantAnswer::Status>(&answer.outcome);
    EXPECT_NE(told, nullptr);
    return told ? told->status : local::protocol::RunnerStatus{};
  };
  EXPECT_TRUE(status().sessions.empty());
  auto b = daemon_->runs().opened("agt_bbbbbbbbbbbbbbbbbbbbbbbbbb", io_.get_executor());
  auto a = daemon_->runs().opened("agt_aaaaaaaaaaaaaaaaaaaaaaaaaa", io_.get_executor());
  ASSERT_TRUE(a && b);
  const auto told = status();
  EXPECT_EQ(told.running, 2U);
  EXPECT_EQ(told.sessions, (std::vector<std::string>{"agt_aaaaaaaaaaaaaaaaaaaaaaaaaa",
                                                     "agt_bbbbbbbbbbbbbbbbbbbbbbbbbb"}));
  daemon_->runs().release("agt_aaaaaaaaaaaaaaaaaaaaaaaaaa", *a);
  daemon_->runs().release("agt_bbbbbbbbbbbbbbbbbbbbbbbbbb", *b);
  EXPECT_TRUE(status().sessions.empty());
}

} // namespace
} // namespace corvane::daemon
