// The daemon's grants in force: loaded at start, reloaded when the store's stamp changes, and
// refused whole when the store went back, with one log line.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>

#include "scratch_daemon.hpp"
#include "sealing.hpp"

namespace corvane::daemon {
namespace {

namespace fs = std::filesystem;
using trust::grants::Grant;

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
  daemon_->refresh_if_changed();
  EXPECT_EQ(roots().size(), 2U);

  store({a_}, 1);
  daemon_->refresh_if_changed();
  daemon_->refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(count(log(), "no grant holds, the store is refused: the grants on this machine "
                         "cannot be read or written: "),
            1U)
      << log();
  EXPECT_NE(log().find("went back to an older state, so its grants are refused"),
            std::string::npos);

  // A deleted file reads as holding nothing, not as one gone back.
  fs::remove(home() / "grants.json");
  daemon_->refresh_if_changed();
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
  daemon_->refresh_if_changed();
  EXPECT_TRUE(roots().empty());

  store({b_}, 3);
  daemon_->refresh_if_changed();
  EXPECT_EQ(roots().size(), 1U);
  fs::rename(home() / "grants.json", scratch_ / "real.json");
  fs::create_symlink(scratch_ / "real.json", home() / "grants.json");
  daemon_->refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_NE(log().find("is not a plain file"), std::string::npos);

  fs::remove(home() / "grants.json");
  fs::rename(scratch_ / "real.json", home() / "grants.json");
  fs::remove(b_);
  daemon_->refresh_if_changed();
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(count(log(), "a stored root is not in force: "), 1U) << log();
}

} // namespace
} // namespace corvane::daemon
