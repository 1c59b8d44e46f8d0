/*
 * Runs an engine as a child process and hands its JSON output lines to a handler until the output
 * ends. A run starts in spawned, then drive loops over four branches: a stop request, a tick, a
 * deadline and a line of output. Lines cuts both output pipes into bounded lines, while standard
 * error is drained by a detached coroutine that passes its tail back through a one-slot channel.
 * Liveness holds the shared verdict on whether the hooks were heard: text for standard input waits
 * until that verdict is favourable, and an unfavourable one ends the run as an error.
 */
#include "run/child.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "process/unix.hpp"
#include "run/recording.hpp"
#include "text/text.hpp"

namespace corvane::run::child {

namespace {

using Stream = process::AsyncChild::Stream;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// Bytes asked of a pipe per read.
constexpr std::size_t read_chunk = 65'536;
constexpr std::size_t stderr_chunk = 8192;

using TailSlot =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// One engine per thread, seeded on first use. It serves just to vary the branch order.
std::minstd_rand& dice() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return engine;
}

// Stands in for a branch that is switched off, so the wait in drive has four parts whatever is
// enabled. It ends by being cancelled when another part finishes.
asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  (void)co_await never.async_wait(as_tuple(use_awaitable));
}

asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  (void)co_await timer.async_wait(as_tuple(use_awaitable));
}

// The wait's error is dropped because the read that follows in drive meets the same condition and
// reports it.
asio::awaitable<void> readable(Stream& stream) {
  (void)co_await stream.async_wait(Stream::wait_read, as_tuple(use_awaitable));
}

// Taking the pointer by value keeps the signal alive for as long as the coroutine waits on it.
asio::awaitable<void> stop_woken(std::shared_ptr<StopSignal> stop) {
  co_await stop->waited();
}

// Writes all of the text, then closes standard input; a failed write ends it unreported.
asio::awaitable<void> feed_stdin(Stream in, std::string text) {
  (void)co_await asio::async_write(in, asio::buffer(text), as_tuple(use_awaitable));
  boost::system::error_code ignored;
  in.close(ignored);
}

// Logs each standard-error line and hands the tail over at the end.
asio::awaitable<void> log_stderr(Stream err, home::Home home, std::string program,
                                 std::shared_ptr<TailSlot> slot) {
  // The coroutine runs detached and may outlast drive, so its parameters are held by value rather
  // than by reference.
  Lines lines;
  std::string tail;
  for (bool open = true; open;) {
    auto room = lines.room(stderr_chunk);
    auto [error, count] = co_await err.async_read_some(asio::buffer(room.data(), room.size()),
                                                       as_tuple(use_awaitable));
    // Bytes are committed before the error is looked at. Closing the buffer then lets next return
    // a last line that has no newline.
    lines.commit(count);
    if (error) {
      lines.close();
      open = false;
    }
    std::string_view line;
    for (auto got = lines.next(line); got != Lines::Got::None && got != Lines::Got::End;
         got = lines.next(line)) {
      if (got != Lines::Got::Line)
        continue;
      std::string shown = text::lossy_utf8(line);
      while (!shown.empty() && text::is_white_space(static_cast<unsigned char>(shown.back())))
        shown.pop_back();
      shown = cut_text(shown, tail_limit);
      home.log(fmt::format("{} stderr: {}", program, shown));
      keep_tail(tail, shown);
    }
  }
  (void)slot->try_send(boost::system::error_code{}, std::move(tail));
}

// "1", or "by signal 15".
std::string status_text(const process::ExitStatus& status) {
  if (auto code = status.code())
    return std::to_string(*code);
  if (auto signal = status.signal())
    return fmt::format("by signal {}", *signal);
  return fmt::format("with raw status {}", status.raw());
}

// The verdict on a run's hooks. Once settled is true no further judgement is made; a set reason
// means the run was refused. The references point into the plan, which must outlive this.
struct Liveness {
  std::optional<std::string> reason;
  std::optional<std::uint32_t> pid;
  Outlet& outlet;
  const std::string& session;
  bool hook_seen;
  bool settled;

  // Decided at the first act: true means stop the run.
  bool judged() {
    settled = true;
    // Passing takes both a hook seen in the output and an outlet that is not silent for this pid.
    // With a hook seen but pid 42 silent, the run is stopped.
    if (hook_seen && (!pid || !outlet.silent(session, *pid)))
      return false;
    reason = "before the engine acted";
    return true;
  }
};

// The values index the ready array in drive, so both must keep the same order.
enum Branch : std::size_t { StopBranch, TickBranch, DeadlineBranch, LineBranch };

} // namespace

asio::awaitable<void> SteadyDeadline::until(Clock::time_point at) {
  co_await sleep_until(at);
}

// Fills in the text of a failed event that has none. A tail of "no key\n" gives "the engine
// stopped with an error: no key"; a blank tail leaves the text unset.
event::Event Exit::explaining(event::Event event) const {
  if (event.text || event.status != event::Status::Failed)
    return event;
  auto trimmed = text::trimmed_white_space(tail);
  if (!trimmed.empty())
    event.text = fmt::format("the engine stopped with an error: {}", trimmed);
  return event;
}

// Returns space for count bytes after the held ones. Used-up bytes are erased once they make up
// half of the buffer: with used_ 10 and start_ 6, four bytes move to the front and used_ becomes
// 4. This can move the storage, so a line from next is valid just until the next call of room or
// push.
std::span<char> Lines::room(std::size_t count) {
  if (start_ > 0 && start_ >= used_ / 2) {
    buffer_.erase(0, start_);
    used_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() < used_ + count)
    buffer_.resize(used_ + count);
  return {buffer_.data() + used_, count};
}

// The count must not exceed what the preceding room call asked for.
void Lines::commit(std::size_t count) {
  used_ += count;
}

void Lines::push(std::string_view bytes) {
  auto into = room(bytes.size());
  std::copy(bytes.begin(), bytes.end(), into.begin());
  commit(bytes.size());
}

// Takes the next line without copying it. After "ab\ncd" is pushed, the first call gives "ab" and
// the second None; once closed, the calls give "cd" and then End. scanned_ remembers how far the
// newline search got, so a line arriving in pieces is not searched again from its start.
Lines::Got Lines::next(std::string_view& line) {
  for (;;) {
    const std::string_view held(buffer_.data(), used_);
    // The rest of an overlong line is skipped across calls, and Dropped is reported once, at its
    // newline or at the end of input.
    if (discarding_) {
      auto at = held.find('\n', start_);
      if (at != std::string_view::npos) {
        start_ = scanned_ = at + 1;
        discarding_ = false;
        return Got::Dropped;
      }
      start_ = scanned_ = used_;
      if (!closed_)
        return Got::None;
      discarding_ = false;
      return Got::Dropped;
    }
    // The newline itself must fall within line_limit bytes. A line of line_limit - 1 bytes passes,
    // one of line_limit bytes is dropped.
    const std::size_t window = std::min(used_, start_ + line_limit);
    auto at = held.substr(0, window).find('\n', std::max(scanned_, start_));
    if (at != std::string_view::npos) {
      line = held.substr(start_, at - start_);
      start_ = scanned_ = at + 1;
      return Got::Line;
    }
    if (used_ - start_ >= line_limit) {
      discarding_ = true;
      start_ = scanned_ = start_ + line_limit;
      continue;
    }
    scanned_ = used_;
    if (!closed_)
      return Got::None;
    if (start_ < used_) {
      line = held.substr(start_);
      start_ = scanned_ = used_;
      return Got::Line;
    }
    return Got::End;
  }
}

// Appends a line, then drops the oldest whole lines until the tail fits tail_limit.
void keep_tail(std::string& tail, std::string_view line) {
  if (!tail.empty())
    tail += '\n';
  tail += line;
  while (tail.size() > tail_limit) {
    auto at = tail.find('\n');
    if (at == std::string::npos)
      break;
    tail.erase(0, at + 1);
  }
  // A single line that is still too long loses its front. The cut moves past UTF-8 continuation
  // bytes so that the tail does not begin inside a character.
  if (tail.size() > tail_limit && tail.find('\n') == std::string::npos) {
    std::size_t from = tail.size() - tail_limit;
    while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80)
      ++from;
    tail.erase(0, from);
  }
}

std::expected<Spawned, RunError> spawned(process::AsyncCommand command, const ChildPlan& plan,
                                         const asio::any_io_executor& executor) {
  auto& inner = command.command();
  // Without text the child gets a null standard input, so it reads end of file at once instead of
  // waiting.
  inner.stdin_from(plan.stdin_text ? process::Stdio::piped() : process::Stdio::null());
  inner.stdout_to(process::Stdio::piped());
  inner.stderr_to(process::Stdio::piped());
  auto child = command.spawn(executor);
  if (!child)
    return std::unexpected(RunError::start(plan.program, child.error()));
  Spawned out{process::Owned(std::move(*child)), std::nullopt};
  plan.timing.lap(timing::Step::Spawn);
  // A pid that is missing or not positive counts as none, and the outlet is then not told of the
  // run.
  if (auto id = out.child.get().id(); id && *id > 0)
    out.pid = static_cast<std::uint32_t>(*id);
  if (out.pid)
    plan.outlet.started(plan.session, *out.pid, plan.folder, plan.permission);
  plan.home.log(fmt::format("run {}: {} pid {}", plan.session, plan.program,
                            out.pid ? std::to_string(*out.pid) : std::string("None")));
  return out;
}

// The plan is taken by reference and read after suspensions, so the caller must keep it alive
// until the coroutine completes.
asio::awaitable<std::expected<Exit, RunError>> drive(process::AsyncCommand command,
                                                     const ChildPlan& plan, Handler handler) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto started = spawned(std::move(command), plan, executor);
  if (!started)
    co_return std::unexpected(std::move(started.error()));
  auto& child = started->child.get();
  const auto pid = started->pid;

  std::shared_ptr<TailSlot> tail_slot;
  // Standard error is drained alongside standard output, otherwise a child filling that pipe would
  // block. The slot's capacity of one lets the tail be left there before drive asks for it.
  if (child.stderr_pipe()) {
    tail_slot = std::make_shared<TailSlot>(executor, 1);
    asio::co_spawn(executor,
                   log_stderr(std::move(*child.stderr_pipe()), plan.home, plan.program, tail_slot),
                   asio::detached);
    child.stderr_pipe().reset();
  }
  std::optional<std::pair<Stream, std::string>> feed;
  if (child.stdin_pipe() && plan.stdin_text) {
    feed.emplace(std::move(*child.stdin_pipe()), *plan.stdin_text);
    child.stdin_pipe().reset();
  }
  auto clock = plan.clock ? plan.clock : std::make_shared<SteadyDeadline>();
  const auto deadline = Clock::now() + plan.deadline;
  auto next_tick = Clock::now() + tick_every;
  // Without a began test the hook counts as seen from the start. Without a pid the outlet cannot
  // be asked, so the run starts out settled and its text is fed at once.
  Liveness live{std::nullopt, pid, plan.outlet, plan.session, !plan.began, !pid};

  std::optional<Stream>& out = child.stdout_pipe();
  Lines lines;
  // With no output pipe the closed buffer yields End before a read is tried. Otherwise the pipe
  // must be non-blocking, since take reads until it would block.
  if (!out)
    lines.close();
  else
    out->non_blocking(true);
  std::optional<std::error_code> read_error;
  bool asked = false;
  bool ended = false;
  // A line taken while another branch was chosen waits here for its turn.
  std::optional<Lines::Got> taken;
  // A view into the buffer of lines. It stays valid while taken is set, because take is not called
  // again until the line has been handled.
  std::string_view line;

  // Takes what the output holds now without waiting; none when nothing is ready yet.
  auto take = [&]() -> std::optional<Lines::Got> {
    for (;;) {
      auto got = lines.next(line);
      if (got != Lines::Got::None)
        return got;
      boost::system::error_code error;
      auto room = lines.room(read_chunk);
      std::size_t count = out->read_some(asio::buffer(room.data(), room.size()), error);
      lines.commit(count);
      if (error == asio::error::would_block || error == asio::error::try_again)
        return std::nullopt;
      if (error == asio::error::interrupted)
        continue;
      // End of file loops once more, so a last line without a newline is still returned before
      // End. Other errors return End directly and are reported after the child has been waited
      // for.
      if (error == asio::error::eof) {
        lines.close();
      } else if (error) {
        read_error = std::error_code(error.value(), std::system_category());
        return Lines::Got::End;
      }
    }
  };

  while (!ended) {
    // Text is sent once the run is settled without a reason, so a refused run never receives it.
    if (live.settled && !live.reason && feed) {
      asio::co_spawn(executor, feed_stdin(std::move(feed->first), std::move(feed->second)),
                     asio::detached);
      feed.reset();
    }
    const bool stop_on = !asked && plan.stop;
    // Ticks serve to release held text early. With nothing to feed, the first act or the deadline
    // settles the run.
    const bool tick_on = !live.settled && feed;
    const bool deadline_on = !live.settled;
    if (!taken)
      taken = take();
    std::array<bool, 4> ready{stop_on && plan.stop->woken(), tick_on && Clock::now() >= next_tick,
                              deadline_on && clock->passed(deadline), taken.has_value()};
    std::array<std::size_t, 4> order{StopBranch, TickBranch, DeadlineBranch, LineBranch};
    // Where several are ready, the first tried is chosen at random each time, so no branch
    // (a busy output above all) can keep another waiting.
    std::shuffle(order.begin(), order.end(), dice());
    auto chosen = std::find_if(order.begin(), order.end(), [&](auto b) { return ready[b]; });
    if (chosen == order.end()) {
      // Which wait finished does not matter: the loop goes round and tests all four conditions
      // afresh.
      std::array<asio::awaitable<void>, 4> waits{
          stop_on ? stop_woken(plan.stop) : forever(), tick_on ? sleep_until(next_tick) : forever(),
          deadline_on ? clock->until(deadline) : forever(), readable(*out)};
      std::shuffle(waits.begin(), waits.end(), dice());
      (void)co_await (std::move(waits[0]) || std::move(waits[1]) || std::move(waits[2]) ||
                      std::move(waits[3]));
      continue;
    }
    switch (*chosen) {
    case StopBranch:
      // The loop goes on reading after the signal, so output written while stopping still reaches
      // the handler.
      asked = true;
      process::unix::terminate(child.child());
      plan.home.log(fmt::format("run {}: stop asked", plan.session));
      break;
    case TickBranch:
      next_tick = Clock::now() + tick_every;
      if (live.hook_seen && (!pid || !plan.outlet.silent(plan.session, *pid)))
        live.settled = true;
      break;
    case DeadlineBranch:
      // Settling first turns the deadline off, whether or not the run passes. The seconds are
      // truncated, so 2500 ms reads "within 2 s".
      live.settled = true;
      if (!live.hook_seen || (pid && plan.outlet.silent(plan.session, *pid))) {
        live.reason =
            fmt::format("within {} s of its start",
                        std::chrono::duration_cast<std::chrono::seconds>(plan.deadline).count());
        process::unix::terminate(child.child());
      }
      break;
    default: {
      const auto got = *taken;
      taken.reset();
      if (got == Lines::Got::End) {
        ended = true;
        break;
      }
      if (got == Lines::Got::Dropped) {
        plan.home.log(fmt::format("run {}: a {} line over {} bytes was dropped", plan.session,
                                  plan.program, line_limit));
        break;
      }
      plan.timing.first(timing::Step::FirstLine);
      auto parsed = json::Value::parse(line, nullptr, false);
      // A line that is not JSON is skipped without ending the run.
      if (parsed.is_discarded())
        break;
      // The hook test comes before the act test, so a line that satisfies both counts as heard
      // before it is judged.
      if (plan.began && plan.began(parsed))
        live.hook_seen = true;
      if (!live.settled && plan.acts && plan.acts(parsed) && live.judged())
        process::unix::terminate(child.child());
      // A refused run's remaining lines are read but not handled, including the line that caused
      // the refusal.
      if (!live.reason && handler)
        handler(parsed);
      break;
    }
    }
  }

  auto status = co_await child.wait();
  if (pid)
    plan.outlet.ended(plan.session, *pid);
  // The refusal outranks a failed wait or read, since it is why the child was terminated.
  if (live.reason) {
    plan.home.log(
        fmt::format("run {}: stopped, its hooks were not heard {}", plan.session, *live.reason));
    co_return std::unexpected(RunError::unheard(*live.reason));
  }
  if (!status)
    co_return std::unexpected(RunError::process(status.error()));
  if (read_error)
    co_return std::unexpected(RunError::process(*read_error));
  plan.home.log(
      fmt::format("run {}: {} exited {}", plan.session, plan.program, status_text(*status)));
  Exit exit;
  if (tail_slot) {
    auto [error, tail] = co_await tail_slot->async_receive(as_tuple(use_awaitable));
    if (!error)
      exit.tail = std::move(tail);
  }
  exit.success = status->success();
  // True when a stop was asked, however the child then exited, and also when a signal ended it
  // unasked.
  exit.stopped = asked || status->signal().has_value();
  co_return exit;
}

} // namespace corvane::run::child
