/*
 * Runs load and rule jobs on a pool of detached threads, each with a script runtime of its own,
 * and answers waiting coroutines through one-shot channels. `Evaluator::rule` pushes a job, a
 * thread in `served` takes it and hands it to its `Warm`, and `Warm` sends the answer. The threads
 * share the `JobQueue`, guarded by its mutex, and one set of constant options. Closing the queue
 * ends the whole pool, whether a start failed or a thread left with a fault. `Cell` sees the
 * closed queue on the next use and starts another pool.
 */
#include "guard/laws/evaluator/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "embedded/glue.hpp"
#include "guard/laws/evaluator/code.hpp"
#include "guard/laws/evaluator/engine.hpp"
#include "guard/laws/evaluator/runtime.hpp"

namespace corvane::guard::laws::evaluator {

// --- the queue -------------------------------------------------------------------------------

std::expected<void, EvaluatorError> JobQueue::push(Job job) {
  bool load = false;
  {
    std::lock_guard hold(mutex_);
    if (!receiving_)
      return std::unexpected(EvaluatorError::stopped());
    // Counts waiting jobs and not the ones being run, since `take` pops a job before it runs. With
    // room for 64, the 65th waiting job is refused.
    if (jobs_.size() >= room_)
      return std::unexpected(EvaluatorError::busy());
    if (const auto* loading = std::get_if<LoadJob>(&job)) {
      // `loading` points into `job`, so the laws are copied out before the job is moved into the
      // queue.
      loaded_ = loading->laws;
      ++loads_;
      load = true;
    }
    jobs_.push_back(std::move(job));
    // Every idle thread of a pool takes a load's laws in.
    if (load)
      wake_all();
    else
      wake_latest();
  }
  // Serves the `take` without a counter, which waits on `ready_`. Pool threads wait on condition
  // variables of their own and were woken above.
  ready_.notify_one();
  return {};
}

std::optional<Job> JobQueue::take() {
  std::unique_lock hold(mutex_);
  ready_.wait(hold, [&] { return !jobs_.empty() || senders_ == 0 || !receiving_; });
  // When the senders are gone but jobs remain, the jobs are still handed out one by one. When the
  // receiving side is closed, nothing is.
  if (jobs_.empty() || !receiving_)
    return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

// The order of the checks matters: a closed queue ends the thread at once, a waiting job comes
// before the end of the senders, and a missed load comes last, because a rule job brings its own
// laws. A thread with `seen` at 0 that finds `loads_` at 2 gets one load job, with the second
// laws, and then has `seen` at 2. The thread that took the real load job also gets this repeat,
// which `Warm::holding` skips if the laws are still held.
std::optional<Job> JobQueue::take(std::uint64_t& seen) {
  std::unique_lock hold(mutex_);
  Waiter me;
  for (;;) {
    if (!receiving_)
      return std::nullopt;
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      return job;
    }
    if (senders_ == 0)
      return std::nullopt;
    if (seen != loads_) {
      seen = loads_;
      return LoadJob{loaded_, std::nullopt};
    }
    // The flag is reset and the waiter listed under the lock that the wait then releases, so no
    // wake can slip in between. `me` lives on this stack: it can leave the wait only after a waker
    // has taken it off the list, so no pointer to it stays behind.
    me.woken = false;
    waiters_.push_back(&me);
    me.wake.wait(hold, [&] { return me.woken; });
  }
}

void JobQueue::wake_latest() {
  // With nobody waiting, the threads are busy, and each looks at `jobs_` before it waits again, so
  // the job is not missed.
  if (waiters_.empty())
    return;
  Waiter* latest = waiters_.back();
  waiters_.pop_back();
  latest->woken = true;
  // Notified while the caller holds the lock: the woken thread cannot return and destroy its
  // `Waiter` before this call is done.
  latest->wake.notify_one();
}

void JobQueue::wake_all() {
  while (!waiters_.empty())
    wake_latest();
}

void JobQueue::stop_receiving(std::optional<std::string> fault) {
  // Declared outside the locked block, so the dropped jobs are destroyed after the lock is
  // released. Their senders then close their channels without holding up the queue.
  std::deque<Job> dropped;
  {
    std::lock_guard hold(mutex_);
    receiving_ = false;
    // Each thread of the pool comes through here as it ends, so the first fault is kept and later
    // ones do not replace it.
    if (fault && !fault_)
      fault_ = std::move(fault);
    dropped.swap(jobs_);
    ended_.store(true, std::memory_order_release);
    wake_all();
  }
  ready_.notify_all();
}

std::optional<std::string> JobQueue::fault() const {
  std::lock_guard hold(mutex_);
  return fault_;
}

void JobQueue::sender_added() {
  std::lock_guard hold(mutex_);
  ++senders_;
}

void JobQueue::sender_gone() {
  {
    std::lock_guard hold(mutex_);
    --senders_;
    // The waiting threads look at `senders_` again. At zero they finish the jobs still queued and
    // then end; above zero they go back to waiting.
    wake_all();
  }
  ready_.notify_all();
}

std::size_t JobQueue::waiting() const {
  std::lock_guard hold(mutex_);
  return jobs_.size();
}

// --- the warm runtime ------------------------------------------------------------------------

namespace {

// The leading semicolon ends a last statement that lacks one. The assignment makes the name a
// property of the global object, which a top-level `let` or `const` would not do.
constexpr std::string_view runtime_suffix = ";globalThis.CorvaneLaws=CorvaneLaws;";

// One thread's runtime, the glue's two functions and the laws it holds at the moment. It has no
// lock, since it belongs to the one thread that made it.
class Warm {
public:
  static Answer<Warm> started(Context context, Runtime runtime, std::shared_ptr<Deadline> deadline,
                              const Options& options) {
    // The closure holds its own share of the deadline, so the reference given to `host_sandbox`
    // stays valid for as long as the script can call it.
    auto hosted = context.host("hostSandbox", [deadline](std::string_view request) {
      return host_sandbox(request, *deadline);
    });
    if (!hosted)
      return std::unexpected(std::move(hosted.error()));
    // The message gives whole milliseconds, cut down: the default budget reads as 250 ms, and one
    // of 1500 microseconds as 1 ms.
    auto bounded = context.bounding(
        "hostBounded", deadline, options.pattern_budget,
        fmt::format(
            "a pattern ran past its budget of {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(options.pattern_budget).count()));
    if (!bounded)
      return std::unexpected(std::move(bounded.error()));
    if (options.runtime_script) {
      auto done = context.evaluated(*options.runtime_script + std::string(runtime_suffix),
                                    "law_runtime.js");
      if (!done)
        return std::unexpected(std::move(done.error()));
    } else if (auto done = with_law_runtime(context); !done) {
      return std::unexpected(std::move(done.error()));
    }
    auto glue = context.evaluated(
        options.glue_script ? *options.glue_script : std::string(embedded::glue()), "glue.js");
    if (!glue)
      return std::unexpected(std::move(glue.error()));
    auto load = context.member(*glue, "load");
    if (!load)
      return std::unexpected(std::move(load.error()));
    auto rule = context.member(*glue, "rule");
    if (!rule)
      return std::unexpected(std::move(rule.error()));
    if (!load->is_function() || !rule->is_function())
      return std::unexpected(EvaluatorError::failed("the glue script gives no load and rule"));
    return Warm(std::move(*load), std::move(*rule), std::move(context), std::move(runtime),
                std::move(deadline), options.call_limit);
  }

  void run(Job& job) {
    if (auto* load = std::get_if<LoadJob>(&job)) {
      // A repeat from the queue has no answer, so its error goes unheard here. `holding` has then
      // dropped the held laws, so the next rule job loads its own laws again and its caller hears
      // of the failure.
      auto held = holding(load->laws);
      if (load->answer) {
        if (held)
          load->answer->send(held_.readable);
        else
          load->answer->send(std::unexpected(std::move(held.error())));
      }
      return;
    }
    auto& rule = std::get<RuleJob>(job);
    rule.answer.send(ruled(rule));
  }

  // Whether leftover jobs outlasted their drain: the runtime cannot serve another call.
  [[nodiscard]] bool spoiled() const noexcept { return spoiled_; }

private:
  Warm(Value load, Value rule, Context context, Runtime runtime, std::shared_ptr<Deadline> deadline,
       std::chrono::microseconds limit)
      : load_(std::move(load)), rule_(std::move(rule)), context_(std::move(context)),
        runtime_(std::move(runtime)), deadline_(std::move(deadline)), limit_(limit) {}

  // Calls a glue function with one JSON text and reads the JSON text it returns as a `T`. The
  // leftover work is drained before the result is looked at, so a failed call is cleared up too. A
  // spoiled runtime does not change this call's answer: `served` checks for it once the job has
  // run.
  template <class T> Answer<T> called(const Value& function, const std::string& text) {
    deadline_->set_after(limit_);
    auto out = context_.called(function, {text});
    // What the call left queued would hold its memory and run inside a later call: it is run
    // out now, with the deadline passed. Jobs that will not run out spoil the runtime.
    deadline_->set_after(std::chrono::microseconds(0));
    if (!context_.drain())
      spoiled_ = true;
    deadline_->clear();
    if (!out)
      return std::unexpected(EvaluatorError::failed(out.error().text()));
    auto value = json::parse(*out);
    if (!value)
      return std::unexpected(EvaluatorError::failed(value.error().message()));
    auto read = json::read<T>(*value);
    if (!read)
      return std::unexpected(EvaluatorError::failed(read.error().message()));
    return std::move(*read);
  }

  std::expected<void, EvaluatorError> holding(const Laws& laws) {
    // Spares the script a reload when consecutive jobs bring the same laws.
    if (laws == held_.laws)
      return {};
    json::Value specs = json::Value::array();
    for (const auto& law : *laws)
      specs.push_back(law.spec);
    auto flags = called<std::vector<bool>>(load_, json::compact(specs));
    if (!flags) {
      // After a failed load no laws count as held, so a later job does not rule with flags that
      // belong to earlier laws.
      held_ = Loaded{};
      return std::unexpected(std::move(flags.error()));
    }
    held_ = Loaded{laws, std::move(*flags)};
    return {};
  }

  Answer<Rulings> ruled(const RuleJob& job) {
    // A rule job carries its laws, so a thread that has not seen their load job loads them here,
    // inside the job.
    if (auto held = holding(job.laws); !held)
      return std::unexpected(std::move(held.error()));
    if (held_.laws->empty())
      return Rulings{};
    json::Ordered calls = json::Ordered::array();
    for (const auto& call : job.calls)
      calls.push_back(call.to_json());
    auto table = called<Table>(rule_, json::compact(calls));
    if (!table)
      return std::unexpected(std::move(table.error()));
    // Each call needs its own row in the table. Three calls with two rows fail the whole job with
    // "3 calls asked, 2 ruled" and give no partial ruling.
    if (table->size() != job.calls.size())
      return std::unexpected(EvaluatorError::failed(
          fmt::format("{} calls asked, {} ruled", job.calls.size(), table->size())));
    Rulings out = held_.rulings(*table, job.binding, job.asks, job.moment);
    out.notes = held_.notes(*table, job.binding, job.moment);
    return out;
  }

  Value load_;
  Value rule_;
  Context context_;
  Runtime runtime_;
  std::shared_ptr<Deadline> deadline_;
  std::chrono::microseconds limit_;
  Loaded held_;
  bool spoiled_ = false;
};

// What `Evaluator::start` gives one thread. If the thread leaves before it sets `ready`,
// destroying the body breaks the promise, and `start` reads that as "stopped".
struct Body {
  std::shared_ptr<JobQueue> queue;
  std::promise<std::expected<void, EvaluatorError>> ready;
  // Shared by the threads of one pool.
  std::shared_ptr<const Options> options;
};

constexpr std::string_view spoiled_text =
    "a law left work queued that did not run out after its call";

// The fault that ended the thread's service, if one did.
std::optional<std::string> served(Body& body) {
  // The runtime, the host functions and `Warm` hold this same object, so the limit that `called`
  // sets reaches them all.
  auto deadline = std::make_shared<Deadline>();
  auto runtime = Runtime::limited(law_memory_limit, law_stack_limit, deadline);
  if (!runtime) {
    // A failed start is told through `ready` and is not returned as a fault, so `on_fault` does
    // not hear of it.
    body.ready.set_value(std::unexpected(EvaluatorError::did_not_start(runtime.error())));
    return std::nullopt;
  }
  auto context = runtime->context();
  if (!context) {
    body.ready.set_value(std::unexpected(EvaluatorError::did_not_start(context.error().text())));
    return std::nullopt;
  }
  auto warm = Warm::started(std::move(*context), std::move(*runtime), deadline, *body.options);
  if (!warm) {
    body.ready.set_value(std::unexpected(EvaluatorError::failed(warm.error().text())));
    return std::nullopt;
  }
  body.ready.set_value({});
  std::uint64_t seen = 0;
  while (auto job = body.queue->take(seen)) {
    // If this throws, the job is destroyed on the way out, its caller hears "stopped", and
    // `law_thread` records the fault.
    if (body.options->before_job)
      body.options->before_job();
    warm->run(*job);
    // The answer has been sent by now, so the caller of the spoiling job still gets it. Only then
    // does the thread end.
    if (warm->spoiled())
      return std::string(spoiled_text);
  }
  return std::nullopt;
}

void* law_thread(void* argument) {
  std::unique_ptr<Body> body(static_cast<Body*>(argument));
  pthread_setname_np(pthread_self(), "corvane-laws");
  // However the thread leaves, its queue closes: waiting callers and later senders hear
  // "stopped", the pool's other threads end after their job, and the cell starts a fresh pool
  // for the next user.
  std::optional<std::string> fault;
  // An exception that left a thread's start function would end the process, so each one is turned
  // into a fault text.
  try {
    fault = served(*body);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "an unknown fault";
  }
  body->queue->stop_receiving(fault);
  if (fault && body->options->on_fault) {
    try {
      body->options->on_fault(*fault);
    } catch (...) {
      // Nobody is left to tell.
    }
  }
  return nullptr;
}

} // namespace

// --- the handle ------------------------------------------------------------------------------

Evaluator::Evaluator(std::shared_ptr<JobQueue> queue)
    : sending_(std::make_shared<Sending>(std::move(queue))) {}

namespace {

// Starts one law thread over `body`, detached; the system's error text when it cannot.
std::optional<std::string> launched(std::unique_ptr<Body> body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0)
    return std::strerror(rc);
  int rc = pthread_attr_setstacksize(&attributes, thread_stack);
  pthread_t thread{};
  // `body` keeps ownership until the thread exists, so a failed create frees it here. After a
  // success it must be released, or both sides would delete it.
  if (rc == 0)
    rc = pthread_create(&thread, &attributes, law_thread, body.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0)
    return std::strerror(rc);
  (void)body.release(); // the thread owns it now
  pthread_detach(thread);
  return std::nullopt;
}

} // namespace

std::expected<Evaluator, EvaluatorError> Evaluator::start(Options given) {
  auto options = std::make_shared<const Options>(std::move(given));
  auto queue = std::make_shared<JobQueue>(options->room);
  // Made before any thread is launched because it counts as a sender. With no sender, a thread
  // would find `senders_` at 0 and end at once.
  Evaluator handle(queue);
  std::vector<std::future<std::expected<void, EvaluatorError>>> readies;
  // Threads started before one that fails end with the closed queue.
  auto failed = [&](EvaluatorError error) -> std::expected<Evaluator, EvaluatorError> {
    queue->stop_receiving();
    return std::unexpected(std::move(error));
  };
  // A thread count of 0 still starts one thread, since a pool without threads would leave its jobs
  // unanswered.
  for (std::size_t i = 0; i < std::max<std::size_t>(options->threads, 1); ++i) {
    auto body = std::make_unique<Body>(Body{queue, {}, options});
    // The future is taken first, as the body belongs to the thread after the launch. Waiting comes
    // in a second loop, so the runtimes warm up side by side.
    readies.push_back(body->ready.get_future());
    if (auto refused = launched(std::move(body)))
      return failed(EvaluatorError::did_not_start(*refused));
  }
  for (auto& ready : readies) {
    try {
      auto started = ready.get();
      if (!started)
        return failed(std::move(started.error()));
    } catch (const std::future_error&) {
      return failed(EvaluatorError::stopped());
    }
  }
  return handle;
}

std::expected<void, EvaluatorError> Evaluator::send(Job job) const {
  return sending_->queue->push(std::move(job));
}

std::optional<std::chrono::steady_clock::time_point>
deadline_after(std::chrono::milliseconds wait) {
  auto now = std::chrono::steady_clock::now();
  if (now > std::chrono::steady_clock::time_point::max() - wait)
    return std::nullopt;
  return now + wait;
}

asio::awaitable<Answer<Rulings>> Evaluator::rule(std::vector<LawCall> calls, Laws laws,
                                                 std::vector<bool> binding, bool asks,
                                                 moment::Moment moment,
                                                 std::chrono::milliseconds wait) const {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = one_shot<Rulings>(executor);
  // Fixed before the push, so time in the queue counts. With the default 15 seconds, a job that
  // waits 12 in the queue has 3 left to run.
  auto at = deadline_after(wait);
  RuleJob job{
      std::move(calls), std::move(laws), std::move(binding), std::move(sender), asks, moment};
  if (auto sent = send(std::move(job)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return co_await receiver.awaited(at);
}

// --- the process's cell ----------------------------------------------------------------------

const Started& Cell::get(const std::function<Started()>& start) {
  // A failed start counts as live, so it is handed out again and not retried. A pool that did
  // start is live until its queue has ended.
  auto live = [](const Started* held) {
    return held != nullptr && (!*held || !(*held)->queue()->ended());
  };
  if (const Started* held = current_.load(std::memory_order_acquire); live(held))
    return *held;
  std::lock_guard hold(mutex_);
  // Looked at again under the lock, since another caller may have started a pool meanwhile.
  // `start` runs with the lock held, which makes the others wait for its result.
  const Started* held = current_.load(std::memory_order_acquire);
  if (live(held))
    return *held;
  starts_.push_back(start());
  current_.store(&starts_.back(), std::memory_order_release);
  return starts_.back();
}

std::optional<std::string> Cell::down() const {
  const Started* held = current_.load(std::memory_order_acquire);
  if (held == nullptr)
    return std::nullopt;
  if (!*held)
    return held->error().message();
  const auto& queue = (*held)->queue();
  if (!queue->ended())
    return std::nullopt;
  // `stop_receiving` stores the fault before it marks the queue ended, so a fault that closed the
  // queue can be read here. No fault means a plain "stopped".
  auto fault = queue->fault();
  return fault ? EvaluatorError::failed(*fault).message() : EvaluatorError::stopped().message();
}

namespace {

struct Heard {
  std::mutex mutex;
  std::function<void(std::string_view)> heard;
};

// Both live past the process's static destructors: law threads are never joined, and one that
// ends while the process exits still reads them.
Heard& heard() {
  static auto* told = new Heard;
  return *told;
}

Cell& process_cell() {
  static auto* cell = new Cell;
  return *cell;
}

} // namespace

const Started& shared() {
  return process_cell().get([] {
    Options options;
    // The listener is looked up when a fault comes, so one set after the pool started is told too.
    // It runs with the mutex held and must not call `on_fault` itself.
    options.on_fault = [](std::string_view fault) {
      auto& told = heard();
      std::lock_guard hold(told.mutex);
      if (told.heard)
        told.heard(fault);
    };
    return Evaluator::start(std::move(options));
  });
}

std::optional<std::string> shared_down() {
  return process_cell().down();
}

void on_fault(std::function<void(std::string_view)> listener) {
  auto& told = heard();
  std::lock_guard hold(told.mutex);
  // An empty function turns the reports off.
  told.heard = std::move(listener);
}

} // namespace corvane::guard::laws::evaluator
