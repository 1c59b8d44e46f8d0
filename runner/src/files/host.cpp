/*
 * Runs file calls in child processes, one per pair of session and folder, and speaks to each in
 * lines over its pipes. `FileHosts` finds or starts the host; `FileHost::call` registers a waiter
 * under a fresh id, sends the line and sleeps until the reading task hands it the answer, an abort
 * fires or the host ends. The first output line answers `opened`, so that must succeed before
 * calls are made. Writes are queued and drained by one task on the strand. Locks are taken table
 * first, then cell, and none is held across a wait.
 */
#include "files/host.hpp"

#include <signal.h>

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "files/lines.hpp"
#include "home/home.hpp"
#include "process/async.hpp"
#include "sandbox/plan.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/srt.hpp"

namespace corvane::files {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t logged_lines = 64;
// A waiting call can be sent an abort, an answer and a time-out before it looks; `woke` drops what
// finds no room, so this must not shrink below that.
constexpr std::size_t woken_room = 4;
// A task outlives its own time-out by no more than its host's wind-down.
constexpr std::chrono::seconds task_grace{15};

using Woken = FileHost::Woken;
using Channel = FileHost::Channel;

Woken answered_with(Answer answer) {
  return Woken{Woken::Kind::Answered, std::move(answer)};
}

// The send does not wait, and a channel that is full or closed loses the message.
void woke(const std::shared_ptr<Channel>& channel, Woken woken) {
  (void)channel->try_send(boost::system::error_code{}, std::move(woken));
}

// Reads lines of any length up to `answer_line_max`, handing each to `each`; returns once the
// stream ended, failed, held a line past the bound, or `each` answered false.
template <typename Stream, typename Each>
asio::awaitable<void> lines_of(Stream& stream, Each each) {
  Lines lines;
  for (;;) {
    const auto room = lines.room();
    auto [failed, got] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    if (failed || got == 0)
      co_return;
    if (!lines.took(got, each) || lines.pending() > answer_line_max)
      co_return;
  }
}

} // namespace

// ---- Abort.

void Abort::fire() {
  std::function<void()> woken;
  {
    std::lock_guard lock(mutex_);
    if (fired_)
      return;
    fired_ = true;
    // Taken out under the lock but called after it, so the callback may itself use this object
    // without a deadlock, and runs once at most.
    woken = std::move(woken_);
  }
  if (woken)
    woken();
}

void Abort::on_fire(std::function<void()> woken) {
  {
    std::lock_guard lock(mutex_);
    // An abort that fired before anyone listened is not lost: the callback then runs at once, on
    // the caller's own thread.
    if (!fired_) {
      woken_ = std::move(woken);
      return;
    }
  }
  woken();
}

// Drops the callback but leaves the fired state. A `fire` that has already taken the callback may
// still run it after this, so it has to own what it touches.
void Abort::clear() {
  std::lock_guard lock(mutex_);
  woken_ = nullptr;
}

// ---- One host.

// What the host's reading task shares with the host: it outlives neither the pipe nor the
// waiters, and holds no reference to the host, so that dropping the host kills its child.
struct FileHost::Shared {
  explicit Shared(const asio::any_io_executor& executor)
      : ready(std::make_shared<Channel>(executor, woken_room)) {}

  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> waiting;
  // Null once the first line has been read or the output is over; until then it catches that first
  // line.
  std::shared_ptr<Channel> ready;
  // Deadline by task id; past it `busy` stops counting the task even if nobody asked for its end.
  std::map<std::string, Clock::time_point> tasks;

  // One answer line; false ends the reading.
  bool answered(std::string_view text) {
    auto parsed = value_of_line(text);
    // A line that does not parse ends the reading; `over` then fails whoever still waits.
    if (!parsed)
      return false;
    json::Value line = std::move(*parsed);
    std::shared_ptr<Channel> first;
    {
      std::lock_guard lock(mutex);
      first = std::exchange(ready, nullptr);
    }
    if (first) {
      auto ok = line.is_object() ? line.find("ready") : line.end();
      // Anything but a literal true is a refused start; without a `failure` object it reads as
      // code `unknown` with status 500.
      if (ok != line.end() && ok->is_boolean() && ok->get<bool>())
        woke(first, answered_with(json::Value(true)));
      else
        woke(first, answered_with(std::unexpected(refusal_of(member(line, "failure")))));
      return true;
    }
    auto id = line.is_object() ? line.find("id") : line.end();
    if (id == line.end() || !id->is_number_unsigned())
      return true;
    std::shared_ptr<Channel> waiter;
    {
      std::lock_guard lock(mutex);
      if (auto found = waiting.find(id->get<std::uint64_t>()); found != waiting.end()) {
        // Taken out of the map before it is woken, so a second answer under the same id finds
        // nobody.
        waiter = std::move(found->second);
        waiting.erase(found);
      }
    }
    // Nobody waits for the reply to an abort line or for an answer to a call that was given up.
    if (!waiter)
      return true;
    if (auto result = line.find("result"); result != line.end())
      woke(waiter, answered_with(std::move(*result)));
    else
      woke(waiter, answered_with(std::unexpected(refusal_of(member(line, "failure")))));
    return true;
  }

  // The host's output is over: every waiter, and a start still waiting, learns it ended.
  void over() {
    // Set before the waiters are collected. `call` registers first and reads this flag second, so
    // a call racing the end is either collected here or sees the flag.
    ended = true;
    std::unordered_map<std::uint64_t, std::shared_ptr<Channel>> waiters;
    std::shared_ptr<Channel> first;
    {
      std::lock_guard lock(mutex);
      waiters.swap(waiting);
      first = std::exchange(ready, nullptr);
    }
    for (auto& [id, waiter] : waiters)
      woke(waiter, answered_with(std::unexpected(FilesError::ended())));
    if (first)
      woke(first, answered_with(std::unexpected(FilesError::ended())));
  }

  static json::Value member(const json::Value& line, const char* name) {
    if (!line.is_object())
      return nullptr;
    auto found = line.find(name);
    return found == line.end() ? json::Value(nullptr) : *found;
  }
};

// The pipe and the process id are read out of `child_`, and the waiters' channel runs on
// `strand_`, so both members have to be declared before those that use them.
FileHost::FileHost(asio::strand<asio::any_io_executor> strand, process::Owned child,
                   Scratch scratch)
    : strand_(std::move(strand)), scratch_(std::move(scratch)), child_(std::move(child)),
      pid_(child_.get().id()), in_(std::move(child_.get().stdin_pipe())),
      shared_(std::make_shared<Shared>(strand_)) {}

FileHost::~FileHost() {
  // The input closes with the stream; the child is killed by its owner, then the scratch
  // folder goes.
  shared_->ended = true;
}

bool FileHost::ended() const noexcept {
  return shared_->ended.load();
}

std::expected<std::shared_ptr<FileHost>, FilesError>
FileHost::spawned(const asio::any_io_executor& executor, const Path& node, const Path& script,
                  const Path& user_home, Scratch scratch, Log log) {
  auto command = process::async_command(node.string());
  command.command()
      .arg("--no-warnings")
      .arg(script.string())
      .env("HOME", user_home.native())
      .current_dir(scratch.path())
      .stdin_from(process::Stdio::piped())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::piped());
  auto strand = asio::make_strand(executor);
  auto child = command.spawn(strand);
  if (!child)
    return std::unexpected(FilesError::prepare(node.string(), child.error().message()));
  if (!child->stdin_pipe() || !child->stdout_pipe() || !child->stderr_pipe())
    return std::unexpected(FilesError::prepare(node.string(), "the files host was given no pipes"));
  auto out = std::move(*child->stdout_pipe());
  auto err = std::move(*child->stderr_pipe());
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();
  std::shared_ptr<FileHost> host(
      new FileHost(strand, process::Owned(std::move(*child)), std::move(scratch)));

  asio::co_spawn(
      strand,
      [shared = host->shared_, out = std::move(out)]() mutable -> asio::awaitable<void> {
        co_await lines_of(out, [&](std::string_view line) { return shared->answered(line); });
        // Runs however the reading ended, so no call is left waiting on a silent pipe.
        shared->over();
      },
      asio::detached);
  asio::co_spawn(
      strand,
      [err = std::move(err), log = std::move(log)]() mutable -> asio::awaitable<void> {
        std::size_t count = 0;
        co_await lines_of(err, [&](std::string_view line) {
          // Lines past the limit are still read and thrown away; a pipe left unread would fill up
          // and block the child.
          if (count++ < logged_lines && log)
            log(fmt::format("files: {}", line));
          return true;
        });
      },
      asio::detached);
  return host;
}

asio::awaitable<std::expected<void, FilesError>> FileHost::opened(json::Value open) {
  std::shared_ptr<Channel> ready;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied before the line is sent, because `answered` clears the field as soon as the reply
    // arrives.
    ready = shared_->ready;
  }
  if (!ready)
    co_return std::unexpected(FilesError::ended());
  if (auto sent = co_await send(open); !sent)
    co_return std::unexpected(sent.error());
  auto timer = std::make_shared<asio::steady_timer>(strand_, ready_limit);
  // The timer's handler owns the channel, so it may fire even after this coroutine has gone. A
  // cancelled timer reports an error and wakes nobody.
  timer->async_wait([ready](boost::system::error_code failed) {
    if (!failed)
      woke(ready, Woken{Woken::Kind::Late, std::unexpected(FilesError::ended())});
  });
  auto [failed, woken] = co_await ready->async_receive(asio::as_tuple(asio::use_awaitable));
  timer->cancel();
  if (!failed && woken.answer)
    co_return std::expected<void, FilesError>{};
  // A refused or late start may still have a child running, so it is wound down before the error
  // is returned.
  co_await close();
  co_return std::unexpected(failed ? FilesError::ended() : woken.answer.error());
}

// Also clears out tasks past their deadline, so a task whose end was never asked for does not keep
// the host from being evicted for good.
bool FileHost::busy() const {
  if (calls_.load() > 0)
    return true;
  std::lock_guard lock(shared_->mutex);
  const auto now = Clock::now();
  std::erase_if(shared_->tasks, [&](const auto& task) { return task.second <= now; });
  return !shared_->tasks.empty();
}

asio::awaitable<Answer> FileHost::call(cloud::protocol::FileCall call,
                                       std::shared_ptr<Abort> abort) {
  auto self = shared_from_this();
  used_ = Clock::now().time_since_epoch().count();
  ++calls_;
  // Its destructor runs on each way out of the coroutine, so the count, the time of last use and
  // the abort's callback are put right after failures too.
  struct Done {
    FileHost& host;
    std::shared_ptr<Abort> abort;
    ~Done() {
      --host.calls_;
      host.used_ = Clock::now().time_since_epoch().count();
      if (abort)
        abort->clear();
    }
  } done{*this, abort};

  const std::uint64_t id = next_id_.fetch_add(1);
  auto channel = std::make_shared<Channel>(strand_, woken_room);
  {
    std::lock_guard lock(shared_->mutex);
    // A waiter already there under the id is dropped: its call then reads the host as ended.
    if (auto old = shared_->waiting.find(id); old != shared_->waiting.end())
      woke(old->second, answered_with(std::unexpected(FilesError::ended())));
    // Registered before the line is sent, since the answer can arrive before `send` returns.
    shared_->waiting[id] = channel;
  }
  auto forget = [&] {
    std::lock_guard lock(shared_->mutex);
    if (auto found = shared_->waiting.find(id);
        found != shared_->waiting.end() && found->second == channel)
      shared_->waiting.erase(found);
  };
  if (shared_->ended) {
    forget();
    co_return std::unexpected(FilesError::ended());
  }
  if (auto sent = co_await send(call.line(id)); !sent) {
    forget();
    co_return std::unexpected(sent.error());
  }
  // Set after the call's line is written, so the abort line cannot overtake it; an abort fired
  // meanwhile runs the callback right here.
  if (abort)
    abort->on_fire([channel] { woke(channel, Woken{Woken::Kind::Aborted, {}}); });

  std::shared_ptr<asio::steady_timer> grace;
  // One round without an abort; an abort adds another, since the call then goes on waiting for its
  // real answer or for the grace to run out.
  for (;;) {
    auto [failed, woken] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (failed) {
      forget();
      co_return std::unexpected(FilesError::ended());
    }
    switch (woken.kind) {
    case Woken::Kind::Answered:
      if (grace)
        grace->cancel();
      if (woken.answer) {
        std::lock_guard lock(shared_->mutex);
        const auto& result = *woken.answer;
        auto word = [&](const char* name) {
          auto found = result.is_object() ? result.find(name) : result.end();
          return found != result.end() && found->is_string() ? found->get<std::string>()
                                                             : std::string();
        };
        // A started task outlives the call that began it, so it is noted here to keep the host
        // from counting as idle.
        if (call.op == cloud::protocol::FileOp::Start && word("kind") == "started") {
          auto limit = call.input.is_object() ? call.input.find("timeoutMs") : call.input.end();
          const auto ms = limit != call.input.end() && limit->is_number_unsigned()
                              ? limit->get<std::uint64_t>()
                              : 0;
          // A `timeoutMs` of 60000 gives a deadline 75 seconds from now; a missing or negative one
          // counts as 0 and leaves 15. The cap of 2^40 ms, about 34 years, keeps the conversion to
          // the clock's finer unit from overflowing.
          shared_->tasks[word("id")] =
              Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1ULL << 40)) +
              task_grace;
        } else if ((call.op == cloud::protocol::FileOp::Task ||
                    call.op == cloud::protocol::FileOp::Stop) &&
                   word("state") == "finished") {
          shared_->tasks.erase(word("id"));
        }
      }
      co_return std::move(woken.answer);
    case Woken::Kind::Aborted: {
      json::Value stop{{"id", next_id_.fetch_add(1)}, {"op", "abort"}, {"run", id}};
      if (auto sent = co_await send(stop); !sent) {
        forget();
        co_return std::unexpected(sent.error());
      }
      // The abort only asks: a host that does not answer in time is wedged, and is closed.
      grace = std::make_shared<asio::steady_timer>(strand_, abort_grace);
      grace->async_wait([channel](boost::system::error_code late) {
        if (!late)
          woke(channel, Woken{Woken::Kind::Late, {}});
      });
      break;
    }
    case Woken::Kind::Late:
      forget();
      // Shut at once, so that no further line is accepted; the full close can take the whole grace
      // time and therefore runs apart, with `self` keeping the host alive.
      shut();
      asio::co_spawn(
          strand_, [self]() -> asio::awaitable<void> { co_await self->close(); }, asio::detached);
      co_return std::unexpected(FilesError::ended());
    }
  }
}

asio::awaitable<std::expected<void, FilesError>> FileHost::send(json::Value value) {
  std::string bytes;
  try {
    // Made before anything is queued, so a value that cannot be written fails this call alone.
    bytes = line_of(value);
  } catch (const std::exception& error) {
    co_return std::unexpected(FilesError::prepare(std::string(error.what())));
  }
  auto done = std::make_shared<Channel>(strand_, 1);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      co_return std::unexpected(FilesError::ended());
    outbox_.push_back(Line{std::move(bytes), done});
    // Whoever finds no writer running starts one. With a single writer, lines go out whole and in
    // the order they were queued.
    start = !std::exchange(writing_, true);
  }
  if (start)
    asio::co_spawn(strand_, drain(), asio::detached);
  auto [failed, woken] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (failed || !woken.answer)
    co_return std::unexpected(FilesError::ended());
  co_return std::expected<void, FilesError>{};
}

asio::awaitable<void> FileHost::drain() {
  auto self = shared_from_this();
  for (;;) {
    Line line;
    {
      std::lock_guard lock(mutex_);
      if (outbox_.empty()) {
        // Cleared under the lock that saw the queue empty, so a line pushed next finds no writer
        // and starts a new one.
        writing_ = false;
        co_return;
      }
      line = std::move(outbox_.front());
      outbox_.pop_front();
    }
    bool written = false;
    if (in_ && in_->is_open()) {
      auto [failed, count] = co_await asio::async_write(*in_, asio::buffer(line.bytes),
                                                        asio::as_tuple(asio::use_awaitable));
      written = !failed && count == line.bytes.size();
    }
    if (written) {
      woke(line.done, answered_with(json::Value(true)));
      continue;
    }
    // A broken input takes every later line with it.
    std::deque<Line> rest;
    {
      std::lock_guard lock(mutex_);
      // Closing and emptying happen under one lock, so no line can slip into the queue after its
      // last reader has gone.
      closed_ = true;
      rest.swap(outbox_);
      writing_ = false;
    }
    woke(line.done, answered_with(std::unexpected(FilesError::ended())));
    for (auto& later : rest)
      woke(later.done, answered_with(std::unexpected(FilesError::ended())));
    co_return;
  }
}

// May be called from outside the strand and more than once. New lines are refused at once; the
// stream itself is closed on the strand, where `drain` uses it, and the cancel ends a write in
// progress.
void FileHost::shut() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->in_) {
      boost::system::error_code ignored;
      self->in_->cancel(ignored);
      (void)self->in_->close(ignored);
      self->in_.reset();
    }
  });
}

asio::awaitable<void> FileHost::close() {
  co_await asio::co_spawn(strand_, closing(), asio::use_awaitable);
}

asio::awaitable<void> FileHost::closing() {
  auto self = shared_from_this();
  shut();
  {
    std::lock_guard lock(mutex_);
    // The first caller alone waits for the child; a second one returns at once, possibly before
    // the child has gone.
    if (std::exchange(waited_, true)) {
      shared_->ended = true;
      co_return;
    }
  }
  asio::steady_timer timer(strand_, close_grace);
  // Whichever comes first ends the other: index 0 is the child's exit, index 1 the grace running
  // out.
  auto exited = co_await (child_.get().wait() || timer.async_wait(asio::use_awaitable));
  if (exited.index() == 1) {
    if (child_.get().kill(SIGKILL))
      (void)co_await child_.get().wait();
  }
  shared_->ended = true;
}

// ---- The table.

std::shared_ptr<FileHosts> FileHosts::made(asio::any_io_executor executor, Path home,
                                           places::Places places,
                                           std::shared_ptr<const sandbox::Srt> srt, FileBox box,
                                           std::size_t limit) {
  return std::shared_ptr<FileHosts>(new FileHosts(std::move(executor), std::move(home),
                                                  std::move(places), std::move(srt), std::move(box),
                                                  limit));
}

FileHosts::FileHosts(asio::any_io_executor executor, Path home, places::Places places,
                     std::shared_ptr<const sandbox::Srt> srt, FileBox box, std::size_t limit)
    : executor_(std::move(executor)), home_(std::move(home)), places_(std::move(places)),
      srt_(std::move(srt)), box_(std::move(box)), limit_(limit) {}

std::size_t FileHosts::size() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}

asio::awaitable<Answer> FileHosts::answer(cloud::protocol::FileOrder order, Path folder,
                                          std::shared_ptr<Abort> abort) {
  auto self = shared_from_this();
  auto host = co_await this->host(order.session_id, folder);
  if (!host)
    co_return std::unexpected(host.error());
  co_return co_await (*host)->call(std::move(order.call), std::move(abort));
}

// Finds or makes the table's entry; the caller must hold `mutex_`. A new cell has no host yet,
// which `host` reads as a start to be made. An evicted host is handed back rather than closed, as
// closing waits and the lock is held.
std::expected<std::shared_ptr<FileHosts::Cell>, FilesError>
FileHosts::cell(const Key& key, std::shared_ptr<FileHost>& evicted) {
  auto held = [](const std::shared_ptr<Cell>& cell) {
    std::lock_guard lock(cell->mutex);
    return cell->host;
  };
  if (auto found = hosts_.find(key); found != hosts_.end()) {
    auto host = held(found->second);
    if (!host || !host->ended())
      return found->second;
    hosts_.erase(found); // a dead host is replaced
  }
  if (hosts_.size() >= limit_) {
    // Dead hosts give up their places first, so a live one is closed just when that does not help.
    std::erase_if(hosts_, [&](const auto& entry) {
      auto host = held(entry.second);
      return host && host->ended();
    });
  }
  if (hosts_.size() >= limit_) {
    // Room is made by closing the host asked longest ago that serves nothing now.
    auto oldest = hosts_.end();
    std::int64_t oldest_use = 0;
    for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
      auto host = held(it->second);
      if (!host || host->busy())
        continue;
      // Last uses of 30, 10 and 20 pick the host with 10; on a tie the one met first stays the
      // choice.
      if (oldest == hosts_.end() || host->used() < oldest_use) {
        oldest = it;
        oldest_use = host->used();
      }
    }
    if (oldest == hosts_.end())
      return std::unexpected(FilesError::busy());
    evicted = held(oldest->second);
    hosts_.erase(oldest);
  }
  return hosts_.emplace(key, std::make_shared<Cell>()).first->second;
}

asio::awaitable<std::expected<std::shared_ptr<FileHost>, FilesError>>
FileHosts::host(const std::string& session, const Path& folder) {
  auto self = shared_from_this();
  const Key key{session, folder};
  std::shared_ptr<FileHost> evicted;
  std::expected<std::shared_ptr<Cell>, FilesError> found;
  {
    std::lock_guard lock(mutex_);
    found = cell(key, evicted);
  }
  // Closed in the background, so the new call does not wait for the old host's winding down.
  if (evicted)
    asio::co_spawn(
        executor_, [evicted]() -> asio::awaitable<void> { co_await evicted->close(); },
        asio::detached);
  if (!found)
    co_return std::unexpected(found.error());
  auto cell = *found;
  for (;;) {
    std::shared_ptr<Channel> turn;
    {
      std::lock_guard lock(cell->mutex);
      if (cell->host)
        co_return cell->host;
      // One caller per cell starts the host; the rest queue below. Flag and queue change under the
      // same lock, so a waiter cannot miss its wake.
      if (!cell->starting) {
        cell->starting = true;
        break;
      }
      turn = std::make_shared<Channel>(executor_, 1);
      cell->waiting.push_back(turn);
    }
    (void)co_await turn->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  auto started = co_await this->started(folder);
  std::vector<std::shared_ptr<Channel>> waiters;
  {
    std::lock_guard lock(cell->mutex);
    // Done whether or not the start worked. Woken waiters look again: they share the host or,
    // after a failure, one of them tries the start itself.
    cell->starting = false;
    if (started)
      cell->host = *started;
    waiters.swap(cell->waiting);
  }
  for (auto& waiter : waiters)
    woke(waiter, Woken{});
  if (!started) {
    std::lock_guard lock(mutex_);
    // The failed cell is removed just when it is still the table's own and no waiter has begun a
    // new start in it.
    if (auto it = hosts_.find(key); it != hosts_.end() && it->second == cell) {
      std::lock_guard held(cell->mutex);
      if (!cell->host && !cell->starting)
        hosts_.erase(it);
    }
  }
  co_return started;
}

asio::awaitable<std::expected<std::shared_ptr<FileHost>, FilesError>>
FileHosts::started(const Path& folder) {
  // The policy and the admission come first, so a folder that is not allowed leaves no package
  // laid, no scratch folder and no child.
  sandbox::policy::Asked asked;
  asked.folder = folder;
  asked.sealed = true;
  auto policy = sandbox::Policy::for_corvane(asked, places_, srt_->home());
  if (!policy)
    co_return std::unexpected(
        FilesError::sandbox(sandbox::SandboxError::unprepared(policy.error().message())));
  if (auto admitted = srt_->admitted(sandbox::plan_of(*policy)); !admitted)
    co_return std::unexpected(FilesError::sandbox(admitted.error()));

  auto package = files::made(home_, *srt_);
  if (!package)
    co_return std::unexpected(package.error());
  auto scratch = Scratch::made();
  if (!scratch)
    co_return std::unexpected(scratch.error());

  json::Value places = json::Value::array();
  // The node folder is two levels above its program: `/opt/node/bin/node` gives `/opt/node`.
  std::vector<Path> code{*package, srt_->node().parent_path().parent_path()};
  if (auto modules = srt_->modules())
    code.push_back(*modules);
  for (const auto& place : code) {
    std::error_code missing;
    if (!std::filesystem::exists(place, missing))
      continue;
    auto text = spelled(place);
    if (!text)
      co_return std::unexpected(text.error());
    places.push_back(*text);
  }
  const Path boundary = *package / "dist" / "file-boundary.mjs";
  json::Value environment = json::Value::object();
  for (const auto& [name, value] : box_.environment)
    environment[name] = value;
  json::Value open = json::Value::object();
  for (const auto& [name, path] :
       {std::pair<const char*, const Path*>{"file", &boundary}, {"node", &srt_->node()}}) {
    auto text = spelled(*path);
    if (!text)
      co_return std::unexpected(text.error());
    open["boundary"][name] = *text;
  }
  open["boundary"]["places"] = std::move(places);
  auto program = spelled(box_.program);
  if (!program)
    co_return std::unexpected(program.error());
  open["box"] = json::Value{
      {"program", *program}, {"args", box_.args}, {"environment", std::move(environment)}};
  open["egress"] = "none";
  for (const auto& [name, path] :
       {std::pair<const char*, const Path*>{"root", &folder}, {"scratch", &scratch->path()}}) {
    auto text = spelled(*path);
    if (!text)
      co_return std::unexpected(text.error());
    open[name] = *text;
  }
  open["searchPath"] = search_path();
  open["secretFiles"] = "refused";

  auto srt = srt_;
  auto host = FileHost::spawned(executor_, srt_->node(), *package / "dist" / "file-host.mjs",
                                places_.home, std::move(*scratch),
                                [srt](const std::string& line) { srt->home().log(line); });
  if (!host)
    co_return std::unexpected(host.error());
  if (auto ready = co_await (*host)->opened(open); !ready)
    co_return std::unexpected(ready.error());
  co_return *host;
}

asio::awaitable<void> FileHosts::forget(const std::string& session) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Cell>> cells;
  {
    std::lock_guard lock(mutex_);
    // One session may have hosts for several folders. The entries go under the lock; closing
    // waits, so it follows after the lock is dropped.
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      if (it->first.first == session) {
        cells.push_back(it->second);
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& cell : cells) {
    std::shared_ptr<FileHost> host;
    {
      std::lock_guard lock(cell->mutex);
      host = cell->host;
    }
    if (host)
      co_await host->close();
  }
}

asio::awaitable<void> FileHosts::closed() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<FileHost>> hosts;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, cell] : hosts_) {
      std::lock_guard held(cell->mutex);
      if (cell->host)
        hosts.push_back(cell->host);
    }
    hosts_.clear();
  }
  // Every host is told first, so that their winding down overlaps.
  for (const auto& host : hosts)
    host->shut();
  for (const auto& host : hosts)
    co_await host->close();
}

} // namespace corvane::files
