// Forgetting in process: a session with nothing held, one whose turn will not stop, an id that
// names no session, and the account forget, kept for a retry while a session resists and
// finished when nothing remains.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/forget.hpp"
#include "runner_log.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests run forgets against a daemon in a scratch folder and judge them by the log lines
// written, the files left on disk and the daemon's stop and severance state. Two background
// threads turn the event loop while the test thread blocks on each forget. The account tests first
// keep a credential on disk, since whether it survives tells an unfinished forget from a finished
// one. The last test builds a second daemon whose home is the user's own folder.
constexpr const char* session = "agt_00000000000000000000000007";

void write(const fs::path& path, const char* text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// True only when `chattr` succeeded. It fails where the tool is missing, the file system has no
// such flag or the user lacks the privilege, and callers use that to skip. While the flag is on,
// the file can't be written, renamed or removed, even by root.
bool immutable(const fs::path& path, bool on) {
  auto line = std::string("chattr ") + (on ? "+i " : "-i ") + path.string() + " 2>/dev/null";
  return std::system(line.c_str()) == 0;
}

// The loop's threads start only after the daemon is built, and must be joined before any member
// goes.
class Forgetting : public ::testing::Test {
protected:
  Forgetting() {
    daemon_ =
        testing::scratch_daemon(scratch_, io_.get_executor(), pool_, "[]", {}, scratch_ / "user");
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  ~Forgetting() override {
    // Dropping the guard and stopping the loop lets both `run` calls return. The join must follow,
    // because destroying a thread that is still joinable ends the process.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  [[nodiscard]] fs::path home() const { return daemon_->home().path(); }
  [[nodiscard]] bool logged(const std::string& line) const {
    // The log is read again on each call and a whole line must match, so a changed word in a
    // message fails the test.
    auto lines = testing::log_lines(home());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Keeps the credential in a file rather than another store, so that the tests can see
  // `credential.json` stay or go.
  void paired() {
    ASSERT_TRUE(daemon_->home().keep_in(false, daemon_->credentials()->current(),
                                        home::CredentialStore::File));
  }
  // Blocks the test thread until a loop thread finishes the work, and rethrows what it threw.
  // Called from a loop thread it would hold up one of the two.
  template <class A> auto run(A awaitable) {
    return asio::co_spawn(io_, std::move(awaitable), asio::use_future).get();
  }

  testing::Scratch scratch_;
  asio::io_context io_;
  // Keeps the loop running while it is idle; without it the threads could leave `run` before the
  // first test spawns anything.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(Forgetting, ASessionWithNothingHeldAndOneWithFilesAreToldApart) {
  run(forget::forget_logged(daemon_, session));
  EXPECT_TRUE(logged(fmt::format("forget {}: this machine held no files of it", session)));
  // The same id is forgotten a second time, now with files in two places, so an earlier forget
  // that found nothing doesn't stop a later one.
  write(home() / "checkpoints" / session / "turns" / "1.json");
  write(home() / "session-homes" / session / "claude-code" / "home" / "x");
  run(forget::forget_logged(daemon_, session));
  EXPECT_TRUE(logged(fmt::format("forget {}: its files on this machine are removed", session)));
  EXPECT_FALSE(fs::exists(home() / "checkpoints" / session));
  EXPECT_FALSE(fs::exists(home() / "session-homes" / session));
}

TEST_F(Forgetting, AnIdThatIsNoSessionNamesNoPath) {
  write(home() / "checkpoints" / "keep" / "x");
  // Each id would lead somewhere if it were joined to a path unchecked: `../checkpoints` under
  // `checkpoints` is that folder itself, `keep` is a real folder in it, and `agt_../../x` has the
  // right prefix but climbs back out.
  for (const char* id : {"../checkpoints", "keep", "agt_../../x"}) {
    SCOPED_TRACE(id);
    auto forgot = run(forget::forget(daemon_, id));
    EXPECT_FALSE(forgot);
  }
  EXPECT_TRUE(fs::exists(home() / "checkpoints" / "keep" / "x"));
}

TEST_F(Forgetting, ATurnThatDoesNotStopWithinThirtySecondsKeepsItsFiles) {
  write(home() / "checkpoints" / session / "turns" / "1.json");
  std::promise<void> let_go;
  std::promise<void> taken;
  // Plays a run that won't stop: it takes the session's turn lock and holds it until `let_go` is
  // set. It polls with a 50 ms timer instead of blocking on the future, which leaves the loop's
  // thread free for other work.
  auto turn = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto held = co_await daemon_->runs().turn_lock(session);
        taken.set_value();
        auto gate = let_go.get_future().share();
        while (gate.wait_for(0s) != std::future_status::ready) {
          asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  // The forget must not start until the lock is held, or it could take the lock first and remove
  // the files.
  taken.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  run(forget::forget_logged(daemon_, session));
  // The wait is real, so this test takes at least 30 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30s);
  // The turn is released only after the forget has given up, then awaited, because the coroutine
  // refers to locals of this test.
  let_go.set_value();
  turn.get();
  EXPECT_TRUE(logged(
      fmt::format("forget {}: its files are kept: its run did not stop within 30s", session)));
  EXPECT_TRUE(fs::exists(home() / "checkpoints" / session / "turns" / "1.json"));
}

TEST_F(Forgetting, AnAccountForgetKeepsTheCredentialWhileASessionResists) {
  paired();
  const fs::path stuck = home() / "checkpoints" / session / "turns" / "1.json";
  write(stuck);
  write(home() / "grants.json", "{}");
  if (!immutable(stuck, true))
    GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  // The flag is taken off right after this call, before any check can end the test, so that the
  // scratch folder can be removed.
  run(forget::forget_account_logged(daemon_));
  (void)immutable(stuck, false);
  auto lines = testing::log_lines(home());
  // Only the start of the line is compared; the reason after the session's id comes from the
  // failure itself.
  const std::string prefix = fmt::format(
      "account forget: not everything is removed yet: some sessions are still held, so the "
      "credential stays for a retry: {}: ",
      session);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(prefix);
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(fs::exists(home() / "credential.json"));
  // The account's other files stay too: one session that resists holds back the whole later part
  // of the forget.
  EXPECT_TRUE(fs::exists(home() / "grants.json"));
  // The link is severed even though the forget is unfinished, but no stop notice is waiting, so
  // serve is not told to end and a retry stays possible.
  EXPECT_TRUE(daemon_->link().severance().raised());
  EXPECT_FALSE(daemon_->stop_notice().try_receive([](boost::system::error_code) {}));
}

TEST_F(Forgetting, ACleanAccountForgetRemovesEverythingAndEndsServe) {
  paired();
  write(home() / "checkpoints" / session / "turns" / "1.json");
  write(home() / "grants.json", "{}");
  write(home() / "boxes" / "b.json");
  run(forget::forget_account_logged(daemon_));
  EXPECT_TRUE(
      logged("account forget: everything the runner kept for the erased account is removed"));
  EXPECT_FALSE(fs::exists(home() / "credential.json"));
  EXPECT_FALSE(fs::exists(home() / "checkpoints"));
  EXPECT_FALSE(fs::exists(home() / "grants.json"));
  EXPECT_FALSE(fs::exists(home() / "harness.json"));
  // `try_receive` is true only if a notice was already waiting, so the stop was sent before the
  // forget returned.
  EXPECT_TRUE(daemon_->stop_notice().try_receive([](boost::system::error_code) {}));
}

TEST_F(Forgetting, AnAccountForgetLiftsTheMemoryBlocksBeforeTheRecordGoes) {
  paired();
  const fs::path file = scratch_ / "user" / "p" / "CLAUDE.md";
  write(file, "# Mine\n");
  // Placing writes the block into the user's file and creates the record `memory-synced.json`; the
  // checks below make sure both are there before the forget.
  auto placed = daemon_->memory()->place(file, {{"m1", "Prefers tabs"}});
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_NE(std::ifstream(file).peek(), EOF);
  ASSERT_TRUE(fs::exists(home() / "memory-synced.json"));
  run(forget::forget_account_logged(daemon_));
  EXPECT_TRUE(
      logged("account forget: everything the runner kept for the erased account is removed"));
  std::ifstream in(file, std::ios::binary);
  // The user's file is back to its exact bytes, so the block itself was lifted and not just its
  // record.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Mine\n");
  EXPECT_FALSE(fs::exists(home() / "memory-synced.json"));
}

// A block whose rewrite is refused stays on record and keeps the credential for a retry; the
// retry, once the file can be written, lifts it and the record goes.
TEST_F(Forgetting, AnAccountForgetThatCannotLiftABlockKeepsItsRecordForTheRetry) {
  paired();
  const fs::path folder = scratch_ / "user" / "p";
  const fs::path file = folder / "CLAUDE.md";
  write(file, "# Mine\n");
  auto placed = daemon_->memory()->place(file, {{"m1", "Prefers tabs"}});
  ASSERT_TRUE(placed) << placed.error().message();
  // The flag goes on the folder, not the file. Entries in it can't then be created, renamed or
  // removed, which is what makes the rewrite fail, while the file stays readable. It is set after
  // `place`, which has to write there too.
  auto immutable = [&](bool on) {
    return std::system(fmt::format("chattr {} '{}'", on ? "+i" : "-i", folder.string()).c_str()) ==
           0;
  };
  ASSERT_TRUE(immutable(true)) << "the rewrite must be refused for this row";
  run(forget::forget_account_logged(daemon_));
  // Cleared before the checks, both for the retry below and for the removal of the scratch folder.
  ASSERT_TRUE(immutable(false));
  const auto told = fmt::format("account forget: not everything is removed yet: some of what the "
                                "runner kept is still here, so the credential stays for a retry: "
                                "Corvane's block in {}: ",
                                file.string());
  auto lines = testing::log_lines(home());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(told);
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(fs::exists(home() / "memory-synced.json"));
  EXPECT_TRUE(fs::exists(home() / "credential.json"));

  // The retry runs on the same daemon and finds the block through the record that was kept.
  run(forget::forget_account_logged(daemon_));
  EXPECT_TRUE(
      logged("account forget: everything the runner kept for the erased account is removed"));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Mine\n");
  EXPECT_FALSE(fs::exists(home() / "memory-synced.json"));
  EXPECT_FALSE(fs::exists(home() / "credential.json"));
}

TEST_F(Forgetting, AnAccountForgetInTheUsersOwnFolderKeepsItsFilesAndTheCredential) {
  // Here the runner's home and the user's home are one folder, so removing the home whole would
  // take the user's files with it. The fixture's own daemon keeps a separate home, hence the
  // second one wired by hand.
  auto user_home = *home::Home::resolve(scratch_ / "user");
  ASSERT_TRUE(user_home.ensure());
  places::Places places;
  places.home = scratch_ / "user";
  auto daemon = wired(user_home, places, home::Credential{"mch_x", "c", "http://127.0.0.1:9"},
                      std::vector<detect::EngineInfo>{},
                      boundary::Boundary::for_this_machine(user_home, std::nullopt),
                      user_home.harness(), io_.get_executor(), pool_);
  ASSERT_TRUE(
      user_home.keep_in(false, daemon->credentials()->current(), home::CredentialStore::File));
  // Stands for something of the user's that the runner never wrote.
  write(scratch_ / "user" / "bin" / "tool");
  run(forget::forget_account_logged(daemon));
  EXPECT_TRUE(fs::exists(scratch_ / "user" / "bin" / "tool"));
  EXPECT_TRUE(fs::exists(scratch_ / "user" / "credential.json"));
  auto lines = testing::log_lines(scratch_ / "user");
  // The start and the reason are matched apart, so the text between them may vary.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("account forget: not everything is removed yet: some of what the "
                         "runner kept is still here, so the credential stays for a retry: ") &&
           l.find("is not a folder Corvane keeps to itself") != std::string::npos;
  })) << fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace
} // namespace corvane::daemon
