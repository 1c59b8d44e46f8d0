/*
 * Writes the keep-alive line to waiting connections from one shared timer. The connections form a
 * doubly linked list threaded through the `Kept` objects themselves, with its head in a `State`
 * that ticker and connections share. Making a `Kept` links it in and starts the timer if it is
 * idle; a tick that finds the list empty lets the timer lapse. Ticks and unlinking take the same
 * lock, so once `ended` returns, no tick is writing to that socket.
 */
#include "local/alive.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "local/line.hpp"
#include "local/protocol.hpp"

namespace corvane::local::alive {

namespace asio = boost::asio;

struct Ticker::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, std::chrono::nanoseconds every)
      : timer(std::move(executor)), period(every) {}

  // Everything below is the ticker's, behind `lock`; the lock is never held across a wait.
  std::mutex lock;
  asio::steady_timer timer;
  std::chrono::nanoseconds period;
  Kept* first = nullptr;
  bool armed = false;
  bool stopped = false;

  // Under the lock.
  void arm() {
    armed = true;
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(period));
    // The wait holds the state weakly, so a pending tick does not keep it alive.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec)
        return;
      if (auto state = weak.lock())
        state->tick();
    });
  }

  void tick() {
    std::lock_guard hold(lock);
    armed = false;
    if (stopped)
      return;
    for (Kept* kept = first; kept; kept = kept->after_) {
      // The first tick only marks a connection: one made 0.5 s into a 2 s period is passed over
      // after 1.5 s and written to after 3.5 s.
      if (!std::exchange(kept->seen_, true) || kept->gone_)
        continue;
      if (kept->owed_ == 0)
        kept->owed_ = protocol::alive_line.size();
      // `owed_` counts the line's unsent last bytes: with 3 owed, only those 3 go out, never a
      // fresh line in the middle of an old one.
      std::string_view left =
          protocol::alive_line.substr(protocol::alive_line.size() - kept->owed_);
      // The line is small and the socket mostly empty: it goes at once, or its tail next time.
      const int error = line::send_ready(kept->fd_, left);
      kept->owed_ = error ? 0 : left.size();
      kept->gone_ = error != 0;
    }
    if (first)
      arm();
  }

  // Under the lock.
  void unlist(Kept& kept) noexcept {
    if (!kept.listed_)
      return;
    (kept.before_ ? kept.before_->after_ : first) = kept.after_;
    if (kept.after_)
      kept.after_->before_ = kept.before_;
    kept.listed_ = false;
  }
};

Ticker::Ticker(asio::any_io_executor executor, std::chrono::nanoseconds every)
    : state_(std::make_shared<State>(std::move(executor), every)) {}

Ticker::~Ticker() {
  std::lock_guard hold(state_->lock);
  // Cancelling cannot recall a tick already queued to run, so the flag turns that one away.
  state_->stopped = true;
  state_->timer.cancel();
}

void Ticker::every(std::chrono::nanoseconds period) {
  std::lock_guard hold(state_->lock);
  state_->period = period;
}

Kept::Kept(Ticker& ticker, int fd) : state_(ticker.state_), fd_(fd) {
  std::lock_guard hold(state_->lock);
  after_ = state_->first;
  if (after_)
    after_->before_ = this;
  state_->first = this;
  listed_ = true;
  // A wait already running is left alone: setting its expiry again would cancel it, and frequent
  // new connections could put the tick off indefinitely.
  if (!state_->armed && !state_->stopped)
    state_->arm();
}

Kept::~Kept() {
  std::lock_guard hold(state_->lock);
  state_->unlist(*this);
}

std::string_view Kept::ended() noexcept {
  std::lock_guard hold(state_->lock);
  state_->unlist(*this);
  return protocol::alive_line.substr(protocol::alive_line.size() - owed_);
}

} // namespace corvane::local::alive
