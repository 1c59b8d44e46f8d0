#pragma once

// The turns the daemon runs: each session's turn lock, shared by its turns, rewinds and
// forgets so no two of them work at once; the stop signal of each running turn; and the flags
// that close the runner to new turns while it stops for an update or drains.

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "run/error.hpp"
#include "run/loads.hpp"

namespace corvane::run {

// One session's lock: a slot of capacity one, taken by sending into it.
class TurnLock {
public:
  explicit TurnLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

private:
  friend class TurnHeld;
  friend class Runs;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A held turn lock; dropping it lets the next waiter in.
class TurnHeld {
public:
  explicit TurnHeld(std::shared_ptr<TurnLock> lock) : lock_(std::move(lock)) {}
  TurnHeld(TurnHeld&&) noexcept = default;
  TurnHeld& operator=(TurnHeld&&) noexcept = default;
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld();

private:
  std::shared_ptr<TurnLock> lock_;
};

// A running turn's stop signal. It remembers one wake-up: a wake sent while nobody waits makes
// the next wait complete at once. The flag is the truth and the slot only rouses a waiter, so
// a wait whose completion a race let go of loses no stop.
class StopSignal {
public:
  using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit StopSignal(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  void wake() {
    woken_.store(true);
    (void)slot_.try_send(boost::system::error_code{});
  }
  // Whether a wake-up was ever sent.
  [[nodiscard]] bool woken() const noexcept { return woken_.load(); }
  // Completes once a wake-up was sent (at once when one already was).
  [[nodiscard]] boost::asio::awaitable<void> waited();

private:
  Slot slot_;
  std::atomic<bool> woken_{false};
};

// Entries of either map beyond which every entry nobody else holds is dropped.
inline constexpr std::size_t runs_prune_at = 4096;
// Run orders that may wait for their session's turn lock: of one session, and of all together.
inline constexpr std::size_t runs_waiting_per_session = 16;
inline constexpr std::size_t runs_waiting_in_all = 256;

class Runs;

// A run order's place in line for its session's turn lock; dropping it gives the place back.
class Waiting {
public:
  Waiting(Waiting&& other) noexcept
      : runs_(std::exchange(other.runs_, nullptr)), session_(std::move(other.session_)) {}
  Waiting& operator=(Waiting&&) = delete;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting();

private:
  friend class Runs;
  Waiting(Runs& runs, std::string session) : runs_(&runs), session_(std::move(session)) {}

  Runs* runs_;
  std::string session_;
};

class Runs {
public:
  // A place in line for the session's turn lock; refused while as many orders of the session,
  // or of all sessions, wait already, so the cloud cannot pile up orders without end.
  [[nodiscard]] std::expected<Waiting, RunError> waiting(const std::string& session);

  // Waits for the session's turn lock, made on first use, without a time limit.
  [[nodiscard]] boost::asio::awaitable<TurnHeld> turn_lock(std::string session);

  // Registers the session's running turn and gives its stop signal (the one already
  // registered, if any); refused while the runner stops for an update or drains.
  [[nodiscard]] std::expected<std::shared_ptr<StopSignal>, RunError>
  opened(const std::string& session, const boost::asio::any_io_executor& executor);
  // Removes the session's entry only when it is this very signal.
  void release(const std::string& session, const std::shared_ptr<StopSignal>& signal);

  // Wakes the stop signal of the session's running turn; false when it has none.
  bool stop(const std::string& session);
  // Wakes the stop signal of every running turn; gives how many there were.
  std::size_t stop_all();
  // The ids of the sessions with a running turn, ascending by bytes, at most `count`.
  [[nodiscard]] std::vector<std::string> sessions(std::size_t count) const;
  // With no turn running, closes the runner to new turns for an update; otherwise changes
  // nothing and gives how many turns run.
  [[nodiscard]] std::expected<void, std::size_t> close_if_idle();
  // Sets the draining flag; from then on new turns are refused. Gives the running turns.
  std::size_t drain();
  // The number of running turns (one per session at most).
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] bool draining() const;
  [[nodiscard]] bool updating() const;
  // Entries of the lock map, for its growth bound.
  [[nodiscard]] std::size_t locks_held() const;

  // Runs `step` while holding the session's turn lock; the caller bounds the wait.
  template <class Step>
  boost::asio::awaitable<std::invoke_result_t<Step&>> between_turns(std::string session,
                                                                    Step step) {
    auto held = co_await turn_lock(std::move(session));
    co_return step();
  }

  // What Codex loads, remembered across the daemon's turns.
  [[nodiscard]] Loads& loads() noexcept { return loads_; }

private:
  friend class Waiting;
  void left(const std::string& session);

  std::mutex waiting_mutex_;
  std::map<std::string, std::size_t> waiting_;
  std::size_t waiting_in_all_ = 0;
  mutable std::mutex locks_mutex_;
  // Held only by the turns that hold or wait for them: a lock's slot waits on the runtime of
  // its first taker, so a lock the registry kept would outlive that runtime.
  std::map<std::string, std::weak_ptr<TurnLock>> locks_;
  mutable std::mutex signals_mutex_;
  std::map<std::string, std::shared_ptr<StopSignal>> signals_;
  Loads loads_;
  bool updating_ = false;
  bool draining_ = false;
};

} // namespace corvane::run
