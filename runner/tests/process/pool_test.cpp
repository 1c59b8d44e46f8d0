// Blocking jobs awaited from coroutines: results come back, a wait that loses a race returns at
// once, a throw comes back as its text, and a wait pending while the runtime goes ends cleanly.

#include "process/pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using corvane::process::on_pool;
using corvane::process::Pooled;
using corvane::process::PoolError;

// Runs `body` on `io` to its end and gives its result.
template <class T> T ran_to_end(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e)
      out.emplace(std::move(value));
  });
  io.run();
  if (thrown)
    std::rethrow_exception(thrown);
  EXPECT_TRUE(out.has_value()) << "the body never completed";
  return std::move(*out);
}

// A gate the test opens; a job waits at it for at most `cap`.
class Gate {
public:
  void open() {
    {
      std::lock_guard hold(mutex_);
      open_ = true;
    }
    ready_.notify_all();
  }
  void pass(std::chrono::milliseconds cap) {
    std::unique_lock hold(mutex_);
    ready_.wait_for(hold, cap, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool open_ = false;
};

TEST(Pool, AJobHandsItsResultBackOnTheWaitersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto body = [&]() -> asio::awaitable<bool> {
    const auto waiter = std::this_thread::get_id();
    auto number = co_await on_pool(pool, [] { return 41 + 1; });
    EXPECT_EQ(number.value_or(0), 42);
    EXPECT_EQ(std::this_thread::get_id(), waiter);
    auto owned = co_await on_pool(pool, [] { return std::make_unique<std::string>("moved"); });
    EXPECT_TRUE(owned && *owned && **owned == "moved");
    std::atomic<bool> ran = false;
    Pooled<void> nothing = co_await on_pool(pool, [&ran] { ran = true; });
    EXPECT_TRUE(nothing.has_value());
    EXPECT_TRUE(ran);
    co_return true;
  };
  EXPECT_TRUE(ran_to_end(io, body()));
}

TEST(Pool, AWaitThatLosesItsRaceReturnsAtOnceAndTheJobFinishesUnheard) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto gate = std::make_unique<Gate>();
  std::atomic<bool> finished = false;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto job = [&gate, &finished] {
      gate->pass(1s);
      finished = true;
      return 7;
    };
    auto first = co_await (on_pool(pool, std::move(job)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    finished = false;
    gate = std::make_unique<Gate>();
    io.restart();
    EXPECT_EQ(ran_to_end(io, race()), 1U);
    // The job still runs: the wait did not sit it out.
    EXPECT_FALSE(finished);
    gate->open();
    // A finished job whose waiter is gone is no failure.
    auto after = std::chrono::steady_clock::now() + 5s;
    while (!finished && std::chrono::steady_clock::now() < after)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished);
  }
  pool.join();
}

TEST(Pool, AJobThatThrowsHandsItsTextToTheWaiter) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto body = [&]() -> asio::awaitable<bool> {
    auto typed =
        co_await on_pool(pool, []() -> int { throw std::runtime_error("the disk is gone"); });
    EXPECT_FALSE(typed.has_value());
    if (!typed) {
      EXPECT_EQ(typed.error().kind(), PoolError::Kind::Threw);
      EXPECT_EQ(typed.error().message(), "the blocking job failed: the disk is gone");
    }
    auto odd = co_await on_pool(pool, [] { throw 7; });
    EXPECT_FALSE(odd.has_value());
    if (!odd) {
      EXPECT_EQ(odd.error().message(), "the blocking job failed: an exception of no standard type");
    }
    // The pool thread lived on.
    auto after = co_await on_pool(pool, [] { return 3; });
    EXPECT_EQ(after.value_or(0), 3);
    co_return true;
  };
  EXPECT_TRUE(ran_to_end(io, body()));
}

TEST(Pool, AWaitPendingWhileTheRuntimeStopsEndsCleanly) {
  asio::thread_pool pool(1);
  Gate gate;
  std::promise<void> began;
  std::atomic<bool> finished = false;
  std::atomic<bool> heard = false;
  {
    asio::io_context io;
    auto wait = [&]() -> asio::awaitable<void> {
      auto job = [&] {
        began.set_value();
        gate.pass(5s);
        finished = true;
        return 1;
      };
      (void)co_await on_pool(pool, std::move(job));
      heard = true;
    };
    asio::co_spawn(io, wait(), asio::detached);
    std::thread runner([&] { io.run(); });
    began.get_future().wait();
    io.stop();
    runner.join();
    // The io_context goes here with the wait still pending.
  }
  gate.open();
  pool.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(heard);
}

TEST(Pool, AJobThePoolDropsUnrunTellsItsWaiter) {
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  Gate gate;
  std::promise<void> began;
  std::optional<Pooled<int>> heard;
  auto blocker = [&] {
    began.set_value();
    gate.pass(5s);
    return 0;
  };
  auto body = [&]() -> asio::awaitable<void> { (void)co_await on_pool(*pool, std::move(blocker)); };
  auto queued = [&]() -> asio::awaitable<void> {
    heard = co_await on_pool(*pool, [] { return 2; });
  };
  // The io_context runs each body up to its wait, in order, before the marker.
  std::promise<void> posted;
  asio::co_spawn(io, body(), asio::detached);
  asio::co_spawn(io, queued(), asio::detached);
  asio::post(io, [&] { posted.set_value(); });
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  posted.get_future().wait();
  began.get_future().wait();
  // Stopped with the second job still queued, then joined and gone: the job never runs.
  pool->stop();
  gate.open();
  pool->join();
  pool.reset();
  work.reset();
  runner.join();
  ASSERT_TRUE(heard.has_value());
  ASSERT_FALSE(heard->has_value());
  EXPECT_EQ(heard->error().kind(), PoolError::Kind::Dropped);
}

} // namespace
