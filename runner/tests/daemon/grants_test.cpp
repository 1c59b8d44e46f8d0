// The daemon's grants in force: loaded at start, reloaded when the store's stamp changes, and
// refused whole when the store went back, with one log line.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <random>

#include "runner_log.hpp"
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

// The status names the sessions whose turns run, the 32 smallest in byte order, beside the
// count of them all.
TEST_F(DaemonGrants, TheStatusListsTheSessionsWhoseTurnsRun) {
  auto status = [&] {
    auto answer = daemon_->services().granting.grant({local::protocol::GrantRequest::Status{}},
                                                     std::nullopt, true);
    auto* told = std::get_if<local::protocol::GrantAnswer::Status>(&answer.outcome);
    EXPECT_NE(told, nullptr);
    return told ? told->status : local::protocol::RunnerStatus{};
  };
  EXPECT_TRUE(status().sessions.empty());
  std::vector<std::pair<std::string, std::shared_ptr<run::StopSignal>>> opened;
  // Opened from the largest id down, so the order the status gives is its own.
  for (int i = 39; i >= 0; --i) {
    std::string id = fmt::format("agt_{:026d}", i * 7);
    auto signal = daemon_->runs().opened(id, io_.get_executor());
    ASSERT_TRUE(signal);
    opened.emplace_back(std::move(id), std::move(*signal));
  }
  std::vector<std::string> smallest;
  for (int i = 0; i < 32; ++i)
    smallest.push_back(fmt::format("agt_{:026d}", i * 7));
  const auto told = status();
  EXPECT_EQ(told.running, 40U);
  EXPECT_EQ(told.sessions, smallest);
  for (const auto& [id, signal] : opened)
    daemon_->runs().release(id, signal);
  EXPECT_TRUE(status().sessions.empty());
  EXPECT_EQ(status().running, 0U);
}

// Read against the daemon's own working folder, a relative folder would be one the owner never
// named: here "a" would be the root a_ and "b" a folder beside it.
TEST_F(DaemonGrants, NoRequestNamesAFolderRelativeToTheDaemon) {
  using Request = local::protocol::GrantRequest;
  struct Case {
    const char* name;
    Request request;
    std::string reason;
  };
  const Case cases[] = {
      {"remove-root", {Request::RemoveRoot{"a"}}, "a is not a folder on this machine"},
      {"add-root", {Request::AddRoot{"b"}}, "b is not a folder on this machine"},
      {"add-root of a dot folder",
       {Request::AddRoot{"./b/.."}},
       "./b/.. is not a folder on this machine"},
      {"layer", {Request::ApproveLayer{"b/.codex"}}, "b/.codex is not a folder on this machine"},
  };
  const auto was = fs::current_path();
  fs::current_path(scratch_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = daemon_->services().granting.grant(c.request, std::nullopt, true);
    auto* refused = std::get_if<local::protocol::GrantAnswer::Refused>(&answer.outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, c.reason);
  }
  fs::current_path(was);
  EXPECT_EQ(roots(), (std::set<fs::path, trust::grants::ByBytes>{a_}));
}

// Declining and removing a root ask for no presence, so only the owner's own caller may: an
// engine would hide an approval from its owner or revoke a root.
TEST_F(DaemonGrants, DeclinesAndRemovalsComeOnlyFromTheOwner) {
  using Request = local::protocol::GrantRequest;
  const std::string engines =
      "the Corvane runner changes its approvals from your own terminal, not from inside an "
      "engine session";
  const std::string pin(64, 'a');
  for (const Request& request :
       {Request{Request::Decline{pin}}, Request{Request::RemoveRoot{a_}}}) {
    auto answer = daemon_->services().granting.grant(request, std::nullopt, false);
    auto* refused = std::get_if<local::protocol::GrantAnswer::Refused>(&answer.outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->reason, engines);
  }
  EXPECT_EQ(roots(), (std::set<fs::path, trust::grants::ByBytes>{a_}));
  EXPECT_FALSE(fs::exists(home() / "declines.json"));

  auto removed = daemon_->services().granting.grant({Request::RemoveRoot{a_}}, std::nullopt, true);
  auto* told = std::get_if<local::protocol::GrantAnswer::Removed>(&removed.outcome);
  ASSERT_NE(told, nullptr);
  EXPECT_TRUE(told->removed);
  EXPECT_TRUE(roots().empty());
}

// The acts of driven turns, kept only as the texts of their failures.
class Failures final : public outlet::Mirroring {
public:
  void act(const std::string&, event::Event event) override {
    std::lock_guard hold(lock_);
    if (event.status == event::Status::Failed && event.text)
      texts_.push_back(*event.text);
  }
  void delta(const std::string&, event::Delta) override {}
  void attach(const std::string&, const std::string&, outlet::Binding,
              const std::string&) override {}
  [[nodiscard]] std::vector<std::string> texts() {
    std::lock_guard hold(lock_);
    return texts_;
  }

private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

const std::string updating =
    "the Corvane runner is stopping to install an update: start the run again once it is back";

// A daemon whose runs order their turns in a granted root, on a thread of the test's, with no
// engine to run.
struct Idle {
  testing::Scratch scratch;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  boost::asio::thread_pool pool{1};
  std::shared_ptr<Failures> failures = std::make_shared<Failures>();
  std::shared_ptr<Daemon> daemon;
  std::thread runner;

  Idle() {
    Seams seams;
    seams.turn_mirror = failures;
    seams.adapters = {};
    daemon = testing::scratch_daemon(scratch, io.get_executor(), pool, "[]", {}, {}, seams);
    auto rooted = std::make_shared<trust::grants::Grants>();
    rooted->roots.insert(scratch.path());
    daemon->in_force().store(std::make_shared<const InForce>(daemon->laws()->granted(rooted)));
    runner = std::thread([this] { io.run(); });
  }
  ~Idle() {
    work.reset();
    io.stop();
    runner.join();
    pool.join();
  }
  local::protocol::GrantAnswer stop_when_idle() {
    return daemon->services().granting.grant({local::protocol::GrantRequest::StopWhenIdle{}},
                                             std::nullopt, true);
  }
  void order(const std::string& session) {
    corvane::cloud::protocol::RunOrder run;
    run.session_id = session;
    run.folder = scratch.path();
    run.prompt = "p";
    daemon->services().orders.on_frame(
        corvane::cloud::protocol::Incoming{corvane::cloud::protocol::Incoming::Run{run}});
  }
  // Whether the session's order was refused (false: its turn started), once either is logged.
  std::optional<bool> refused(const std::string& session) {
    std::optional<bool> found;
    testing::eventually([&] {
      for (const auto& line : testing::log_lines(daemon->home().path())) {
        if (line.starts_with(fmt::format("run {} refused: ", session)))
          found = true;
        else if (line.starts_with(fmt::format("run {} timing: ", session)))
          found = false;
      }
      return found.has_value();
    });
    return found;
  }
};

TEST(StopWhenIdle, BusyWhileTurnsRunElseStoppingAndClosedToTheNextOrder) {
  Idle idle;
  auto& runs = idle.daemon->runs();
  auto a = runs.opened("agt_aaaaaaaaaaaaaaaaaaaaaaaaaa", idle.io.get_executor());
  auto b = runs.opened("agt_bbbbbbbbbbbbbbbbbbbbbbbbbb", idle.io.get_executor());
  ASSERT_TRUE(a && b);
  auto busy = idle.stop_when_idle();
  auto* running = std::get_if<local::protocol::GrantAnswer::Busy>(&busy.outcome);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->running, 2U);
  EXPECT_FALSE(runs.updating()) << "a busy runner stays open to new turns";
  EXPECT_FALSE(idle.daemon->writes().stopping());
  runs.release("agt_aaaaaaaaaaaaaaaaaaaaaaaaaa", *a);
  runs.release("agt_bbbbbbbbbbbbbbbbbbbbbbbbbb", *b);

  auto stopping = idle.stop_when_idle();
  EXPECT_TRUE(std::holds_alternative<local::protocol::GrantAnswer::Stopping>(stopping.outcome));
  EXPECT_TRUE(idle.daemon->writes().stopping());
  const std::string next = "agt_0ccccccccccccccccccccccccc";
  idle.order(next);
  EXPECT_EQ(idle.refused(next), true);
  const auto lines = testing::log_lines(idle.daemon->home().path());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopping: asked by this machine's owner"),
            lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), fmt::format("run {} refused: {}", next, updating)),
      lines.end());
  ASSERT_TRUE(testing::eventually([&] { return !idle.failures->texts().empty(); }));
  EXPECT_EQ(idle.failures->texts().back(), updating);
}

// A turn opening as the idle stop looks: whichever the runs take first, a turn that opened is
// running when the answer is given (each is held open), so the answer is "busy" exactly when it
// opened, and after "stopping" no turn opens.
TEST(StopWhenIdle, NoTurnStartsAfterTheStoppingAnswer) {
  constexpr int races = 500;
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> delay_us(0, 200);
  int stopped = 0, busy = 0;
  for (int race = 0; race < races; ++race) {
    SCOPED_TRACE(race);
    Idle idle;
    const std::string session = fmt::format("agt_{:026d}", race);
    const auto stop_after = std::chrono::microseconds(delay_us(random));
    const auto open_after = std::chrono::microseconds(delay_us(random));
    local::protocol::GrantAnswer answer;
    std::thread stopper([&] {
      std::this_thread::sleep_for(stop_after);
      answer = idle.stop_when_idle();
    });
    std::this_thread::sleep_for(open_after);
    auto turn = idle.daemon->runs().opened(session, idle.io.get_executor());
    stopper.join();
    if (std::holds_alternative<local::protocol::GrantAnswer::Stopping>(answer.outcome)) {
      ++stopped;
      ASSERT_FALSE(turn) << "a turn started after the stopping answer";
      EXPECT_EQ(turn.error().message(), updating);
    } else {
      auto* running = std::get_if<local::protocol::GrantAnswer::Busy>(&answer.outcome);
      ASSERT_NE(running, nullptr);
      EXPECT_EQ(running->running, 1U);
      ASSERT_TRUE(turn) << turn.error().message();
      ++busy;
      idle.daemon->runs().release(session, *turn);
    }
  }
  // Both sides won some races, or the test raced nothing.
  EXPECT_GT(stopped, 0);
  EXPECT_GT(busy, 0);
}

} // namespace
} // namespace corvane::daemon
