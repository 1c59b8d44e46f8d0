// The harness sync in process: its retry delays, the revision it holds and the wake-ups it
// takes, and the laws in force swapped whole while sixteen callers rule through them and
// installs and refreshes race.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/harness_sync.hpp"
#include "scratch_daemon.hpp"
#include "sealing.hpp"

namespace corvane::daemon::harness_sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Retry, DoublesFromOneSecondUpToAMinuteAndStartsOverAfterASuccess) {
  const Timing timing;
  std::optional<std::chrono::milliseconds> pending;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    pending = next_retry(pending, timing);
    waits.push_back(static_cast<long>(pending->count() / 1000));
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A success clears what is pending.
  EXPECT_EQ(next_retry(std::nullopt, timing), 1s);
}

// One wait for a wake-up, never called off (a receive called off leaves the channel deaf).
class Waiting {
public:
  Waiting(HarnessSync& sync, asio::io_context& io) : io_(io) {
    asio::co_spawn(io, wait(sync), asio::detached);
  }
  // Whether the wake-up came, once everything ready has run.
  bool woken() {
    io_.restart();
    io_.poll();
    return *woken_;
  }

private:
  asio::awaitable<void> wait(HarnessSync& sync) {
    auto woken = woken_;
    co_await sync.nudged();
    *woken = true;
  }
  asio::io_context& io_;
  std::shared_ptr<bool> woken_ = std::make_shared<bool>(false);
};

TEST(HarnessSync, OnlyANewerRevisionWakesOrInstallsAndOnlyAnInstallMovesIt) {
  asio::io_context io;
  HarnessSync sync(io.get_executor());
  EXPECT_EQ(sync.revision(), 0U);
  sync.heard(Revision{1});
  EXPECT_TRUE(Waiting(sync, io).woken());
  EXPECT_EQ(sync.revision(), 0U);

  int ran = 0;
  EXPECT_EQ(sync.newer_then(Revision{7}, [&] { return ++ran; }), 1);
  EXPECT_EQ(sync.newer_then(Revision{7}, [&] { return ++ran; }), std::nullopt);
  EXPECT_EQ(sync.newer_then(Revision{6}, [&] { return ++ran; }), std::nullopt);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(sync.revision(), 7U);

  Waiting waiting(sync, io);
  sync.heard(Revision{7});
  EXPECT_FALSE(waiting.woken());
  sync.heard(Revision{8});
  EXPECT_TRUE(waiting.woken());
  // Two wake-ups while nobody waits are one.
  sync.heard(Revision{8});
  sync.nudge();
  EXPECT_TRUE(Waiting(sync, io).woken());
  Waiting after(sync, io);
  EXPECT_FALSE(after.woken());
  sync.nudge();
  EXPECT_TRUE(after.woken());
}

// The resources of install `i`: three that all name it.
std::vector<json::Value> marked(int i) {
  std::vector<json::Value> out;
  for (int k = 0; k < 3; ++k)
    out.push_back({{"kind", "instruction"},
                   {"id", fmt::format("res_{}_{}", i, k)},
                   {"name", fmt::format("mark {}", i)},
                   {"body", "x"}});
  return out;
}

class Swap : public ::testing::Test {
protected:
  fs::path home() const { return scratch_ / "home"; }
  // grants.json with the roots `a`, and `b` when `both`, at `epoch`.
  void store(bool both, std::uint64_t epoch) {
    trust::store::SealedFile file;
    file.epoch = epoch;
    file.records.push_back(
        testing::sealed_record(home(), trust::grants::Grant(trust::grants::Grant::Root{a_}), 1));
    if (both)
      file.records.push_back(
          testing::sealed_record(home(), trust::grants::Grant(trust::grants::Grant::Root{b_}), 2));
    std::ofstream(home() / "grants.next") << *file.text();
    fs::rename(home() / "grants.next", home() / "grants.json");
  }

  testing::Scratch scratch_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  fs::path a_ = scratch_ / "a";
  fs::path b_ = scratch_ / "b";
};

TEST_F(Swap, CallersSeeWholeValuesAndNeitherWriterDropsTheOthers) {
  fs::create_directories(a_);
  fs::create_directories(b_);
  fs::create_directories(home());
  store(false, 1);
  auto daemon = testing::scratch_daemon(scratch_, io_.get_executor(), pool_);
  ASSERT_EQ(daemon->laws()->grants()->roots.size(), 1U);

  constexpr auto length = 4s;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 16; ++c)
    callers.emplace_back([&] {
      while (!done.load()) {
        auto laws = daemon->laws();
        // One whole value: every resource names the same install, and its grants are there.
        const auto& resources = laws->harness().resources();
        for (const auto& resource : resources)
          if (resource["name"] != resources.front()["name"])
            ++torn;
        if (!laws->grants() || laws->grants()->roots.empty())
          ++torn;
        calls.fetch_add(1);
      }
    });
  std::atomic<int> lost_grants{0};
  std::atomic<int> lost_harness{0};
  std::atomic<int> installs{0};
  std::atomic<int> refreshes{0};
  std::thread installer([&] {
    for (int i = 1; !done.load(); ++i, ++installs) {
      auto harness = corvane::harness::Harness::admit(marked(i));
      auto now = daemon->services().upkeep.install(harness);
      if (daemon->laws()->harness() != harness || now->harness() != harness)
        ++lost_harness;
    }
  });
  std::thread refresher([&] {
    for (std::uint64_t epoch = 2; !done.load(); ++epoch, ++refreshes) {
      const bool both = epoch % 2 == 0;
      store(both, epoch);
      daemon->services().granting.refresh();
      // Only installs run beside this until the next refresh, and they keep the grants they
      // find: one that read the laws before the swap and stored after it would drop them.
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (std::chrono::steady_clock::now() < until)
        if (daemon->laws()->grants()->roots.size() != (both ? 2U : 1U)) {
          ++lost_grants;
          break;
        }
    }
  });
  std::this_thread::sleep_for(length);
  done.store(true);
  installer.join();
  refresher.join();
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(lost_grants.load(), 0);
  EXPECT_EQ(lost_harness.load(), 0);
  EXPECT_GT(calls.load(), 1000U);
  EXPECT_GT(installs.load(), 100);
  EXPECT_GT(refreshes.load(), 10);
}

} // namespace
} // namespace corvane::daemon::harness_sync
