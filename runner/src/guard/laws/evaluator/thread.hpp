#pragma once

// The law threads: a small pool of threads, each holding a law runtime of its own, warm for the
// life of the process, that take the jobs of one bounded queue side by side. Others reach them
// only through that queue and one-shot answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guard/laws/evaluator/error.hpp"
#include "guard/laws/evaluator/fold.hpp"
#include "guard/laws/laws.hpp"
#include "guard/laws/rulings.hpp"
#include "moment/moment.hpp"

namespace corvane::guard::laws::evaluator {

namespace asio = boost::asio;

// Jobs that may wait; more are refused at once.
constexpr std::size_t queue_room = 64;
// How long a caller waits for its answer, counted from the send.
constexpr std::chrono::seconds answer_wait{15};
// How long one call into the runtime may run before it is interrupted.
constexpr std::chrono::seconds call_limit{10};
// Well above the runtime's own stack limit, so that deep recursion ends in the engine's error.
constexpr std::size_t thread_stack = 8 * 1024 * 1024;
// The threads that judge side by side: a slow law holds up only the threads judging its calls.
constexpr std::size_t law_threads = 4;
// How long one law's pattern may run on one text; past it, that law fails on that call alone.
constexpr std::chrono::milliseconds pattern_budget{250};

template <class T> using Answer = std::expected<T, EvaluatorError>;

namespace detail {
// The answer travels boxed: GCC 12 at -O3 warns falsely of an expected held in place.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            std::unique_ptr<Answer<T>>)>;
} // namespace detail

namespace detail {
// What the two sides share: the receiver's channel while the receiver lives. The channel
// belongs to the receiver, since it must go before the receiver's io_context does; the law
// thread reaches it only through this, under the lock.
template <class T> struct OneShot {
  std::mutex mutex;
  Channel<T>* channel = nullptr;
};
} // namespace detail

// The sending side of a one-shot answer. Dropped unsent, it closes the channel, so the
// receiver hears "stopped".
template <class T> class Sender {
public:
  explicit Sender(std::shared_ptr<detail::OneShot<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // A receiver that is gone is no failure: the answer is dropped.
  void send(Answer<T> answer) {
    if (!shared_)
      return;
    {
      std::lock_guard hold(shared_->mutex);
      if (shared_->channel != nullptr)
        (void)shared_->channel->try_send(boost::system::error_code{},
                                         std::make_unique<Answer<T>>(std::move(answer)));
    }
    shared_.reset();
  }

private:
  void close() {
    if (!shared_)
      return;
    {
      std::lock_guard hold(shared_->mutex);
      if (shared_->channel != nullptr)
        shared_->channel->close();
    }
    shared_.reset();
  }
  std::shared_ptr<detail::OneShot<T>> shared_;
};

template <class T> class Receiver {
public:
  Receiver(const asio::any_io_executor& executor, std::shared_ptr<detail::OneShot<T>> shared)
      : channel_(std::make_unique<detail::Channel<T>>(executor, 1)), shared_(std::move(shared)) {
    shared_->channel = channel_.get();
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_)
      return;
    std::lock_guard hold(shared_->mutex);
    shared_->channel = nullptr;
  }

  // The answer, "stopped" when the sender went without one, "timed out" once `at` passes
  // (none: no limit). Abandoning the wait leaves the job to finish unheard.
  asio::awaitable<Answer<T>> awaited(std::optional<std::chrono::steady_clock::time_point> at) {
    using namespace asio::experimental::awaitable_operators;
    auto receive = channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!at) {
      auto [error, answer] = co_await std::move(receive);
      if (error || !answer)
        co_return std::unexpected(EvaluatorError::stopped());
      co_return std::move(*answer);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *at);
    auto first =
        co_await (std::move(receive) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1)
      co_return std::unexpected(EvaluatorError::timed_out());
    auto [error, answer] = std::get<0>(std::move(first));
    if (error || !answer)
      co_return std::unexpected(EvaluatorError::stopped());
    co_return std::move(*answer);
  }

private:
  std::unique_ptr<detail::Channel<T>> channel_;
  std::shared_ptr<detail::OneShot<T>> shared_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> one_shot(const asio::any_io_executor& executor) {
  auto shared = std::make_shared<detail::OneShot<T>>();
  Receiver<T> receiver(executor, shared);
  return {Sender<T>(std::move(shared)), std::move(receiver)};
}

struct LoadJob {
  Laws laws;
  std::optional<Sender<std::vector<bool>>> answer;
};

struct RuleJob {
  std::vector<LawCall> calls;
  Laws laws;
  std::vector<bool> binding;
  Sender<Rulings> answer;
  bool asks = false;
  moment::Moment moment = moment::Moment::BeforeTool;
};

using Job = std::variant<LoadJob, RuleJob>;

// The law thread's queue: first in, first out, with room for a fixed number of waiting jobs.
class JobQueue {
public:
  explicit JobQueue(std::size_t room = queue_room) : room_(room) {}

  // Never waits. A job that cannot be queued is dropped, which closes its answer.
  [[nodiscard]] std::expected<void, EvaluatorError> push(Job job);
  // The next job, waiting as long as needed; none once every sender is gone and the queue
  // has run dry, or once the receiving side is gone.
  [[nodiscard]] std::optional<Job> take();
  // The same for one thread of a pool: while no job waits, the laws of the latest load job
  // this thread has not seen (`seen` counts them), as a load job without an answer, so that
  // every thread holds them before a call needs them.
  [[nodiscard]] std::optional<Job> take(std::uint64_t& seen);
  // The receiving side is gone: waiting jobs are dropped and later sends stopped. `fault` is
  // why, when a fault ended it.
  void stop_receiving(std::optional<std::string> fault = std::nullopt);
  [[nodiscard]] bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
  // What ended the receiving side, when a fault did.
  [[nodiscard]] std::optional<std::string> fault() const;
  void sender_gone();
  void sender_added();
  [[nodiscard]] std::size_t waiting() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::size_t room_;
  std::size_t senders_ = 0;
  bool receiving_ = true;
  std::optional<std::string> fault_;
  std::atomic<bool> ended_{false};
  // The laws of the latest load job and how many load jobs came.
  Laws loaded_;
  std::uint64_t loads_ = 0;
  // The pool's threads waiting for a job, the latest to wait last. A job wakes the thread that
  // waited least, whose runtime is the warmest: one caller at a time meets the same thread.
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };
  std::vector<Waiter*> waiters_;
  // Both under the lock, so that a waiter is never told after it left.
  void wake_latest();
  void wake_all();
};

// What the law threads are started with; tests shorten the limits and may stand in scripts.
struct Options {
  std::chrono::microseconds call_limit = evaluator::call_limit;
  std::chrono::microseconds pattern_budget = evaluator::pattern_budget;
  std::size_t room = queue_room;
  std::size_t threads = law_threads;
  std::optional<std::string> runtime_script; // none: the law runtime
  std::optional<std::string> glue_script;    // none: the glue
  // Told, on the law thread, why a fault ended it; the queue is closed by then, so the other
  // threads end after the job each runs.
  std::function<void(std::string_view)> on_fault;
  // Run on a law thread before each job; what it throws is a fault of the thread. It stands
  // in for faults a test cannot cause otherwise.
  std::function<void()> before_job;
};

// The handle to the law threads: the sending side of their queue.
class Evaluator {
public:
  // Starts the threads, each named "corvane-laws", and waits until every runtime is warm.
  [[nodiscard]] static std::expected<Evaluator, EvaluatorError> start(Options options = {});

  // A handle over a queue that something else takes jobs from.
  explicit Evaluator(std::shared_ptr<JobQueue> queue);

  [[nodiscard]] std::expected<void, EvaluatorError> send(Job job) const;

  // One rule job, its answer awaited for at most `wait` from the send.
  [[nodiscard]] asio::awaitable<Answer<Rulings>>
  rule(std::vector<LawCall> calls, Laws laws, std::vector<bool> binding, bool asks,
       moment::Moment moment, std::chrono::milliseconds wait = answer_wait) const;

  [[nodiscard]] const std::shared_ptr<JobQueue>& queue() const noexcept { return sending_->queue; }

private:
  struct Sending {
    std::shared_ptr<JobQueue> queue;
    explicit Sending(std::shared_ptr<JobQueue> q) : queue(std::move(q)) { queue->sender_added(); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    ~Sending() { queue->sender_gone(); }
  };
  std::shared_ptr<Sending> sending_;
};

// The point `wait` after now, or none when the clock cannot hold it.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
deadline_after(std::chrono::milliseconds wait);

using Started = std::expected<Evaluator, EvaluatorError>;

// The cell of the law thread: the first user runs the start, every other user waits for it and
// reads the same result. A failed start stays for the life of the cell; a thread that a fault
// ended after it started is replaced by a fresh start for the next user.
class Cell {
public:
  // A reference that stays valid for the life of the cell.
  [[nodiscard]] const Started& get(const std::function<Started()>& start);
  [[nodiscard]] bool filled() const noexcept {
    return current_.load(std::memory_order_acquire) != nullptr;
  }
  // Why no law thread runs: the failed start, or the fault that ended the last thread until a
  // fresh one starts. None before the first start and while a thread runs.
  [[nodiscard]] std::optional<std::string> down() const;

private:
  std::mutex mutex_;
  // Every start, kept: references handed out never dangle. Restarts follow faults, so few.
  std::deque<Started> starts_;
  std::atomic<const Started*> current_{nullptr};
};

// The process's law thread, started on first use and afresh after a fault ended it.
[[nodiscard]] const Started& shared();
// Why the process's law thread does not run, as `Cell::down` gives it.
[[nodiscard]] std::optional<std::string> shared_down();
// Who hears of a fault that ends the process's law thread (the daemon logs it); the last one
// set is told.
void on_fault(std::function<void(std::string_view)> heard);

} // namespace corvane::guard::laws::evaluator
