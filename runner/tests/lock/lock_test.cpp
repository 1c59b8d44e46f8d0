/*
 * Checks the file lock between real processes and, at the end, a small mutex guard. Holder forks a
 * child that takes the lock, and two pipes order the steps: one reports the child's result, the
 * other tells it to stop. The parent then tries the same path and reads a two-layer result, where
 * the outer layer tells whether the call worked and the inner one whether the lock was got.
 */
#include "lock/lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../owner/fixtures.hpp"

namespace corvane::lock {
namespace {

using corvane::testing::Scratch;
namespace fs = std::filesystem;
namespace unix = owner::unix;

// A child process that takes the lock, says so on a pipe, and holds it until told to let go
// (by releasing or by just exiting).
class Holder {
public:
  Holder(const fs::path& path, bool release_on_go) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // The lock is taken after the fork, so it belongs to the child alone and the parent's own
      // attempt is a true contest.
      auto held = unix::exclusive(path);
      char c = held && *held ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      if (release_on_go && held && *held)
        unix::release(path, std::move(**held));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    // If the child dies before writing, the read meets end of file, returns 0 and leaves this
    // false.
    taken_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    go_ = go[1];
  }
  ~Holder() { finish(); }
  [[nodiscard]] bool taken() const { return taken_; }
  // Closing the only write end left ends the child's read, and waitpid then ensures that it has
  // let go before the caller looks. Resetting pid_ makes the destructor's later call do nothing.
  void finish() {
    if (pid_ <= 0)
      return;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool taken_ = false;
};

TEST(LockFile, OneHolderAtATimeAndReleaseMakesAFreshFile) {
  Scratch s;
  fs::path path = s / "runner.lock";
  Holder holder(path, true);
  ASSERT_TRUE(holder.taken());
  EXPECT_EQ(corvane::testing::mode_of(path), 0600u);
  auto busy = unix::exclusive(path);
  ASSERT_TRUE(busy.has_value());
  // Busy is no error: the outer value is present and the inner one empty.
  EXPECT_FALSE(busy->has_value());

  struct stat before {};
  ::stat(path.c_str(), &before);
  holder.finish(); // releases: the file goes first
  EXPECT_FALSE(fs::exists(path));
  auto mine = unix::exclusive(path);
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_TRUE(fs::exists(path));
  unix::release(path, std::move(**mine));
  EXPECT_FALSE(fs::exists(path));
}

TEST(LockFile, ADroppedLockKeepsItsFileAndFreesTheLock) {
  Scratch s;
  fs::path path = s / "box.lock";
  {
    // With false the child just exits, so the lock is freed by process end and the file stays.
    Holder holder(path, false);
    ASSERT_TRUE(holder.taken());
  }
  EXPECT_TRUE(fs::exists(path));
  {
    auto again = unix::exclusive(path);
    ASSERT_TRUE(again.has_value() && again->has_value());
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(LockFile, WaitedTakesTheLockOnceItIsFree) {
  Scratch s;
  fs::path path = s / "ledger.lock";
  Holder holder(path, false);
  ASSERT_TRUE(holder.taken());
  auto waiting = std::async(std::launch::async, [&] { return unix::waited(path).has_value(); });
  // Still waiting after 50 ms shows that the call blocks and does not return a busy result.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  holder.finish();
  EXPECT_TRUE(waiting.get());
}

TEST(LockFile, AWaiterWokenByAReleaseHoldsTheFileNamedNow) {
  // A second process waits on the lock; the holder releases (removing the file); the waiter
  // must end up holding the file now under the name, so a third taker finds it held.
  Scratch s;
  fs::path path = s / "ledger.lock";
  auto first = unix::exclusive(path);
  ASSERT_TRUE(first && *first);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t waiter = ::fork();
  if (waiter == 0) {
    auto held = unix::waited(path);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause(); // holds the lock until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the waiter is blocked by now
  unix::release(path, std::move(**first));
  char c = 0;
  // Blocks until the waiter reports, so the third attempt below cannot run before the waiter has
  // the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  auto third = unix::exclusive(path);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value()) << "two processes hold one lock";
  ::kill(waiter, SIGKILL);
  ::waitpid(waiter, nullptr, 0);
}

TEST(LockFile, ALinkAtTheNameIsNotFollowed) {
  Scratch s;
  fs::path target = s / "elsewhere";
  fs::create_directory(s / "real");
  fs::create_directory_symlink(s / "real", s / "through");
  fs::create_symlink(target, s / "planted.lock");
  // The unary plus turns both lambdas into plain function pointers, giving the list one element
  // type.
  for (auto take : {+[](const fs::path& p) { return unix::exclusive(p).has_value(); },
                    +[](const fs::path& p) { return unix::waited(p).has_value(); }}) {
    EXPECT_FALSE(take(s / "planted.lock"));
    // The target never existed, so a file there would mean that the link was followed and its
    // target created.
    EXPECT_FALSE(fs::exists(target));
  }
  // A link in a folder above is followed.
  auto through = unix::exclusive(s / "through" / "box.lock");
  ASSERT_TRUE(through && *through);
  EXPECT_TRUE(fs::exists(s / "real" / "box.lock"));
}

TEST(Hold, TakesTheMutex) {
  std::mutex mutex;
  {
    auto guard = hold(mutex);
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
  }
  EXPECT_TRUE(mutex.try_lock());
  // The successful try_lock above took the mutex, which must be unlocked before it is destroyed.
  mutex.unlock();
}

} // namespace
} // namespace corvane::lock
