/*
 * Checks that a single runner at a time can own a home's lock file, and what a second one is told.
 * The calls build on each other: hold reports a taken lock as success without a holder,
 * hold_or_running turns that into an error naming the socket, and alone_after asks the owner to
 * stop and waits for the lock. Stopping plays that owner, sharing its lock between the
 * constructor, which takes it, and its server's handler, which may release it. Further tests cover
 * entries of other users in the runtime folder and the longest allowed socket path.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include "local/local.hpp"
#include "local/unix_socket.hpp"
#include "local_fixture.hpp"

namespace corvane::local {
namespace {

using namespace testing;
using protocol::GrantAnswer;
using protocol::GrantRequest;

using RunnerLock = TempHome;

// Uses lstat, so a symlink would show its own mode rather than its target's. The mask keeps the
// setuid, setgid and sticky bits, so a match with 0600 also shows that none of them is set. If
// lstat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(RunnerLock, OneHolderAtATime) {
  auto first = hold(home());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  const fs::path lock = home().runner_lock();
  EXPECT_EQ((*first)->path(), lock);
  EXPECT_EQ(mode_of(lock), 0600);
  EXPECT_EQ(mode_of(lock.parent_path()), 0700);

  // A taken lock is no failure to hold: the result has a value, and the optional inside it is
  // empty. This second try comes from the same process, so ownership goes by holder, not by
  // process.
  auto second = hold(home());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  auto running = hold_or_running(home());
  ASSERT_FALSE(running);
  // replace_extension changes the path it is called on, hence the copy of the const lock path.
  const fs::path socket = fs::path(lock).replace_extension("sock");
  EXPECT_EQ(running.error().message(), "a Corvane runner already answers on " + socket.string());
  EXPECT_EQ(socket.extension(), ".sock");

  first->reset(); // lets the lock go: the file is removed first
  EXPECT_FALSE(fs::exists(lock));
  auto again = hold_or_running(home());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(RunnerLock, LockOnAFileNoLongerNamedIsNotTaken) {
  // A holder that released removed the file before unlocking; whoever locked the old file
  // must not count as holding the lock.
  auto first = hold_or_running(home());
  ASSERT_TRUE(first);
  const fs::path lock = home().runner_lock();
  // Opened while the first holder still has the file, so this descriptor keeps referring to it
  // after its name is removed.
  int stale = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(stale, 0);
  { Held gone = std::move(*first); }
  // LOCK_NB makes the test fail at once, instead of hanging, if the release left the old file
  // locked.
  ASSERT_EQ(::flock(stale, LOCK_EX | LOCK_NB), 0); // the old file is free and unnamed
  auto taken = hold(home());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value()); // a new file under the name, not the stale one
  ::close(stale);
}

using RunnerLockAsRoot = corvane::testing::RootOnly<TempHome>;

// A runtime folder found open to all is tightened, but what a stranger left in it meanwhile is
// refused: taking a lock file of theirs would let them hold or fake the runner's lock.
TEST_F(RunnerLockAsRoot, AStrangersEntryInARuntimeFolderOnceOpenToAllIsRefused) {
  const fs::path lock = home().runner_lock();
  const fs::path folder = lock.parent_path();
  struct Case {
    const char* name;
    // The returned path is checked against the refusal, which must name the offending entry
    // itself.
    std::function<fs::path()> plant; // returns what was planted
  };
  const Case cases[] = {
      {"their lock file at our lock's name",
       [&] {
         std::ofstream(lock) << "";
         ::chmod(lock.c_str(), 0666);
         EXPECT_TRUE(corvane::testing::handed_to(lock, nobody, nobody));
         return lock;
       }},
      {"their link at our socket's name",
       [&] {
         const fs::path socket = runner_socket(home());
         // Nothing here creates the link's target, so the refusal has to come from the owner of
         // the link itself.
         fs::create_symlink(base() / "theirs.sock", socket);
         EXPECT_TRUE(corvane::testing::handed_to(socket, nobody, nobody, true));
         return socket;
       }},
      {"a folder of theirs",
       [&] {
         fs::create_directory(folder / "box");
         EXPECT_TRUE(corvane::testing::handed_to(folder / "box", nobody, nobody));
         return folder / "box";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous round's "ours" along with the folder, so each case meets just its own
    // planted entry.
    fs::remove_all(folder);
    // The umask can narrow the mode of a new folder, for example 0777 to 0755 under 022, so the
    // chmod that follows is what opens it to all.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    const fs::path planted = c.plant();
    auto held = hold(home());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(),
              fmt::format("cannot prepare {0}: {1} belongs to another user, so Corvane keeps "
                          "nothing in {0} until it is removed",
                          folder.string(), planted.string()));
    // The folder is tightened even though the hold was refused.
    EXPECT_EQ(mode_of(folder), 0700);
    // Once it is gone, the folder is ours again; our own entries are trusted.
    fs::remove(planted);
    std::ofstream(folder / "ours") << "";
    // The lock taken here is released at the end of the round, before the next round deletes the
    // folder.
    auto again = hold_or_running(home());
    EXPECT_TRUE(again) << again.error().message();
  }
}

TEST_F(RunnerLock, SocketPathLengths) {
  EXPECT_EQ(path_of(Endpoint::Grant, home()), home().path() / "grant.sock");
  EXPECT_EQ(path_of(Endpoint::Runner, home()), runner_socket(home()));
  // The grant socket's path is the home's length plus "/grant.sock".
  for (std::size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    // With a base of 40 characters and length 103, the name gets 103 - 40 - 11 - 1 = 51 letters,
    // the last 1 being the slash before it. The subtraction is unsigned, so the base must stay
    // below 91 characters.
    std::string name(length - base().native().size() - std::string("/grant.sock").size() - 1, 'h');
    auto long_home = home::Home::resolve(base() / name);
    ASSERT_TRUE(long_home);
    auto path = unix_socket::address(*long_home, Endpoint::Grant);
    // path_of builds the path at either length; the limit is applied by unix_socket::address. 103
    // bytes and a closing NUL fill the 104-byte sun_path of macOS, and the same limit is expected
    // on Linux, which has 108.
    ASSERT_EQ(path_of(Endpoint::Grant, *long_home).native().size(), length);
    if (length == 103) {
      EXPECT_TRUE(path);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "the socket path " +
                                            (long_home->path() / "grant.sock").string() +
                                            " is longer than this system allows");
    }
  }
}

// A daemon stand-in that holds the runner lock and answers every grant request with `answer`;
// it lets the lock go `release_after` the answer, or never.
class Stopping {
public:
  Stopping(const home::Home& home, GrantAnswer answer,
           std::optional<std::chrono::milliseconds> release_after) {
    // On failure held_ stays empty and the server starts anyway, which is why a test can assert
    // holding() first.
    if (auto held = hold_or_running(home))
      held_.emplace(std::move(*held));
    server_.emplace(home, Endpoint::Grant,
                    [this, answer, release_after](Connection c, int) -> asio::awaitable<void> {
                      auto request = co_await c.request<GrantRequest>();
                      if (request)
                        asked_ = true;
                      (void)co_await c.answer(answer);
                      if (release_after) {
                        // as_tuple hands back a cancelled wait as a value instead of throwing, so
                        // the reset below still runs.
                        asio::steady_timer later(co_await asio::this_coro::executor,
                                                 *release_after);
                        co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
                        held_.reset();
                      }
                    });
  }
  // The server goes before the members its handler writes, held_ and asked_. Being declared last,
  // it would also be destroyed first.
  ~Stopping() { server_.reset(); }
  [[nodiscard]] bool holding() const { return held_.has_value(); }
  [[nodiscard]] bool asked() const { return asked_; }

private:
  std::optional<Held> held_;
  std::atomic<bool> asked_ = false;
  std::optional<Server> server_;
};

std::expected<Held, LocalError> alone(const home::Home& home, std::chrono::milliseconds wait) {
  Runtime runtime;
  asio::thread_pool blocking(1);
  return run_on(runtime.context(), alone_after(home, GrantRequest{GrantRequest::Stop{}}, wait,
                                               blocking.get_executor()));
}

TEST_F(RunnerLock, AloneAfterWithoutADaemon) {
  auto held = alone(home(), 1s);
  EXPECT_TRUE(held) << held.error().message();
  EXPECT_FALSE(fs::exists(home().path() / "grant.sock")); // nothing was asked
}

TEST_F(RunnerLock, AloneAfterADaemonThatStops) {
  Stopping daemon(home(), {GrantAnswer::Stopping{}}, 300ms);
  ASSERT_TRUE(daemon.holding());
  const auto start = std::chrono::steady_clock::now();
  auto held = alone(home(), 5s);
  EXPECT_TRUE(held) << held.error().message();
  EXPECT_TRUE(daemon.asked());
  // The lock is freed after 300ms and the wait allows 5s, so finishing within 2s shows that the
  // wait ends soon after the release.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Each daemon lives in its own block, so its lock is gone before the next one tries to take it.
TEST_F(RunnerLock, AloneAfterADaemonThatStaysOrIsBusy) {
  {
    Stopping daemon(home(), {GrantAnswer::Busy{2}}, std::nullopt);
    auto held = alone(home(), 5s);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "the Corvane runner is busy with 2 running sessions");
  }
  const std::string socket = runner_socket(home()).string();
  {
    Stopping daemon(home(), {GrantAnswer::Stopping{}}, std::nullopt);
    auto held = alone(home(), 300ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(
        held.error().message(),
        "a Corvane runner still answers on " + socket +
            " and did not stop when asked (it said it was stopping): stop it, then try again");
  }
  {
    Stopping daemon(home(), {GrantAnswer::Refused{"no"}}, std::nullopt);
    auto held = alone(home(), 200ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(),
              "a Corvane runner still answers on " + socket +
                  " and did not stop when asked (it answered Refused { reason: \"no\" }): stop "
                  "it, then try again");
  }
}

} // namespace
} // namespace corvane::local
