#pragma once

// Blocking work awaited from a coroutine: the job runs on the blocking pool and hands its
// result back through a one-shot channel. A wait that is called off returns at once; the job
// still finishes, and its result is dropped.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::process {

// Why a blocking job gave its waiter no result.
class PoolError {
public:
  enum class Kind {
    Threw,     // the job threw; the text is what it threw
    Dropped,   // the pool let go of the job before it ran to its end
    CalledOff, // the waiter stopped waiting
  };

  [[nodiscard]] static PoolError threw(std::string what) { return {Kind::Threw, std::move(what)}; }
  [[nodiscard]] static PoolError dropped() { return {Kind::Dropped, {}}; }
  [[nodiscard]] static PoolError called_off() { return {Kind::CalledOff, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const {
    switch (kind_) {
    case Kind::Threw:
      return "the blocking job failed: " + what_;
    case Kind::Dropped:
      return "the blocking job was dropped before it finished";
    case Kind::CalledOff:
      break;
    }
    return "the wait for the blocking job was called off";
  }

private:
  PoolError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

template <class T> using Pooled = std::expected<T, PoolError>;

namespace detail {

// The result travels boxed: GCC 12 warns falsely of an expected held in place.
template <class T>
using PoolChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::unique_ptr<Pooled<T>>)>;

// What the job and its waiter share: the waiter's channel while the waiter waits. The channel
// belongs to the waiter, since it must go before the waiter's io_context does; the job reaches
// it only through this, under the lock.
template <class T> struct PoolShot {
  std::mutex mutex;
  PoolChannel<T>* channel = nullptr;
};

// The job's side. Dropped unsent (the pool let go of the job), it closes the channel.
template <class T> class PoolSender {
public:
  explicit PoolSender(std::shared_ptr<PoolShot<T>> shared) : shared_(std::move(shared)) {}
  PoolSender(PoolSender&&) noexcept = default;
  PoolSender& operator=(PoolSender&&) = delete;
  PoolSender(const PoolSender&) = delete;
  PoolSender& operator=(const PoolSender&) = delete;
  ~PoolSender() {
    if (!shared_)
      return;
    std::lock_guard hold(shared_->mutex);
    if (shared_->channel != nullptr)
      shared_->channel->close();
  }

  // A waiter that is gone is no failure: the result is dropped.
  void send(Pooled<T> result) {
    {
      std::lock_guard hold(shared_->mutex);
      if (shared_->channel != nullptr)
        (void)shared_->channel->try_send(boost::system::error_code{},
                                         std::make_unique<Pooled<T>>(std::move(result)));
    }
    shared_.reset();
  }

private:
  std::shared_ptr<PoolShot<T>> shared_;
};

// The waiter's side, held in the waiting coroutine's frame.
template <class T> class PoolReceiver {
public:
  PoolReceiver(const boost::asio::any_io_executor& executor, std::shared_ptr<PoolShot<T>> shared)
      : channel_(executor, 1), shared_(std::move(shared)) {
    shared_->channel = &channel_;
  }
  PoolReceiver(const PoolReceiver&) = delete;
  PoolReceiver& operator=(const PoolReceiver&) = delete;
  ~PoolReceiver() {
    std::lock_guard hold(shared_->mutex);
    shared_->channel = nullptr;
  }

  boost::asio::awaitable<Pooled<T>> received() {
    namespace asio = boost::asio;
    auto [error, result] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!error && result)
      co_return std::move(*result);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(PoolError::called_off());
    co_return std::unexpected(PoolError::dropped());
  }

private:
  PoolChannel<T> channel_;
  std::shared_ptr<PoolShot<T>> shared_;
};

template <class R, class F> Pooled<R> ran(F& job) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return Pooled<R>(job());
    }
  } catch (const std::exception& e) {
    return std::unexpected(PoolError::threw(e.what()));
  } catch (...) {
    return std::unexpected(PoolError::threw("an exception of no standard type"));
  }
}

} // namespace detail

// Runs `job` on the blocking pool and resumes on the caller's executor with its result, or
// with why there is none: the text of what it threw, the pool dropping it, or the wait being
// called off (a cancelled wait returns at once and leaves the job to finish unheard).
template <class F>
[[nodiscard]] boost::asio::awaitable<Pooled<std::invoke_result_t<F&>>>
on_pool(boost::asio::any_io_executor pool, F job) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto shared = std::make_shared<detail::PoolShot<R>>();
  detail::PoolReceiver<R> receiver(co_await asio::this_coro::executor, shared);
  detail::PoolSender<R> sender(std::move(shared));
  asio::post(pool, [sender = std::move(sender), job = std::move(job)]() mutable {
    sender.send(detail::ran<R>(job));
  });
  co_return co_await receiver.received();
}

template <class F>
[[nodiscard]] boost::asio::awaitable<Pooled<std::invoke_result_t<F&>>>
on_pool(boost::asio::thread_pool& pool, F job) {
  return on_pool(boost::asio::any_io_executor(pool.get_executor()), std::move(job));
}

} // namespace corvane::process
