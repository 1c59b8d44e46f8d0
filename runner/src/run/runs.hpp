#pragma once

// The turns the daemon runs: their stop signals by session, the draining flag, and each
// session's turn lock, shared by its turns and rewinds so no two checkpoint operations of one
// session run at once.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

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

class Runs {
public:
  // The number of running turns (one per session at most).
  [[nodiscard]] std::size_t running() const {
    std::lock_guard hold(mutex_);
    return stop_signals_.size();
  }
  // Sets the draining flag; from then on new turns are refused. Gives the running turns.
  std::size_t drain() {
    std::lock_guard hold(mutex_);
    draining_ = true;
    return stop_signals_.size();
  }
  [[nodiscard]] bool draining() const {
    std::lock_guard hold(mutex_);
    return draining_;
  }
  // Wakes the stop signal of the session's running turn; false when it has none.
  bool stop(const std::string& session) {
    std::lock_guard hold(mutex_);
    auto at = stop_signals_.find(session);
    if (at == stop_signals_.end())
      return false;
    at->second = true;
    return true;
  }
  // The sorted ids of the sessions with a running turn, at most `count`.
  [[nodiscard]] std::vector<std::string> sessions(std::size_t count) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> ids;
    for (const auto& [session, stopped] : stop_signals_) {
      if (ids.size() >= count)
        break;
      ids.push_back(session);
    }
    return ids;
  }
  // Wakes the stop signal of every running turn; gives how many there were.
  std::size_t stop_all() {
    std::lock_guard hold(mutex_);
    for (auto& [session, stopped] : stop_signals_)
      stopped = true;
    return stop_signals_.size();
  }

  // Waits for the session's turn lock, made on first use, without a time limit.
  [[nodiscard]] boost::asio::awaitable<TurnHeld> turn_lock(std::string session);

private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> stop_signals_;
  std::map<std::string, std::shared_ptr<TurnLock>> locks_;
  bool draining_ = false;
};

} // namespace corvane::run
