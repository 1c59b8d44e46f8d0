/*
 * Keeps three maps by session, each behind its own mutex: places in line, turn locks and stop
 * signals. An order takes a place with `waiting`, awaits `turn_lock`, then registers through
 * `opened` and leaves through `release`. The updating and draining flags share the signals' mutex,
 * so closing the runner and opening a turn cannot interleave.
 */
#include "run/runs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::run {

namespace {

// Drops every entry nobody else holds, as `idle` tells, once the map has grown to the bound.
template <class Map, class Idle> void pruned(Map& map, Idle idle) {
  // Held entries survive the sweep, so the map can still grow past the bound.
  if (map.size() < runs_prune_at)
    return;
  std::erase_if(map, [&](const auto& entry) { return idle(entry.second); });
}

} // namespace

// The lock is taken by sending, so it is freed by receiving. A moved-from holder has a null
// `lock_` and frees nothing.
TurnHeld::~TurnHeld() {
  if (lock_)
    lock_->slot_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<void> StopSignal::waited() {
  namespace asio = boost::asio;
  // A channel error also ends the wait, so a return alone does not prove a stop; `woken` does.
  while (!woken()) {
    auto [error] = co_await slot_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return;
  }
}

Waiting::~Waiting() {
  if (runs_)
    runs_->left(session_);
}

std::expected<Waiting, RunError> Runs::waiting(const std::string& session) {
  std::lock_guard hold(waiting_mutex_);
  if (waiting_in_all_ >= runs_waiting_in_all)
    return std::unexpected(RunError::crowded(runs_waiting_in_all, false));
  // A new entry starts at zero, below the limit, so it is counted at once and no zero entry stays
  // behind. With 16 orders waiting, the session's 17th is refused.
  auto& of_session = waiting_[session];
  if (of_session >= runs_waiting_per_session)
    return std::unexpected(RunError::crowded(runs_waiting_per_session, true));
  ++of_session;
  ++waiting_in_all_;
  return Waiting(*this, session);
}

void Runs::left(const std::string& session) {
  std::lock_guard hold(waiting_mutex_);
  auto at = waiting_.find(session);
  if (at == waiting_.end())
    return;
  --waiting_in_all_;
  if (--at->second == 0)
    waiting_.erase(at);
}

boost::asio::awaitable<TurnHeld> Runs::turn_lock(std::string session) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<TurnLock> lock;
  {
    std::lock_guard hold(locks_mutex_);
    // Pruning must come before the lookup: a fresh entry is still an expired pointer and would be
    // erased under `slot`.
    pruned(locks_, [](const std::weak_ptr<TurnLock>& taken) { return taken.expired(); });
    auto& slot = locks_[session];
    lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<TurnLock>(executor);
      slot = lock;
    }
  }
  // The mutex is free by now, and the local `lock` keeps the channel alive while this waits, as
  // the map holds only a weak pointer.
  co_await lock->slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return TurnHeld(std::move(lock));
}

std::expected<std::shared_ptr<StopSignal>, RunError>
Runs::opened(const std::string& session, const boost::asio::any_io_executor& executor) {
  std::lock_guard hold(signals_mutex_);
  if (updating_)
    return std::unexpected(RunError::updating());
  if (draining_)
    return std::unexpected(RunError::draining());
  pruned(signals_,
         [](const std::shared_ptr<StopSignal>& signal) { return signal.use_count() == 1; });
  // A signal already registered is shared as it is, with its woken flag.
  auto& slot = signals_[session];
  if (!slot)
    slot = std::make_shared<StopSignal>(executor);
  return slot;
}

void Runs::release(const std::string& session, const std::shared_ptr<StopSignal>& signal) {
  // Declared before the guard, so the map's reference is dropped after the mutex is released.
  std::shared_ptr<StopSignal> gone;
  std::lock_guard hold(signals_mutex_);
  auto at = signals_.find(session);
  if (at != signals_.end() && at->second == signal) {
    gone = std::move(at->second);
    signals_.erase(at);
  }
}

bool Runs::stop(const std::string& session) {
  std::shared_ptr<StopSignal> signal;
  {
    std::lock_guard hold(signals_mutex_);
    auto at = signals_.find(session);
    if (at == signals_.end())
      return false;
    signal = at->second;
  }
  // Woken outside the mutex; the copied pointer keeps the signal alive even if `release` removes
  // the entry meanwhile.
  signal->wake();
  return true;
}

std::size_t Runs::stop_all() {
  std::vector<std::shared_ptr<StopSignal>> all;
  {
    std::lock_guard hold(signals_mutex_);
    for (const auto& [session, signal] : signals_)
      all.push_back(signal);
  }
  for (const auto& signal : all)
    signal->wake();
  return all.size();
}

std::vector<std::string> Runs::sessions(std::size_t count) const {
  std::lock_guard hold(signals_mutex_);
  std::vector<std::string> ids;
  for (const auto& [session, signal] : signals_) {
    if (ids.size() >= count)
      break;
    ids.push_back(session);
  }
  return ids;
}

std::expected<void, std::size_t> Runs::close_if_idle() {
  // The check and the flag share one hold of the mutex: a turn either registers first and is
  // counted here, or finds the runner closed.
  std::lock_guard hold(signals_mutex_);
  if (!signals_.empty())
    return std::unexpected(signals_.size());
  updating_ = true;
  return {};
}

std::size_t Runs::drain() {
  std::lock_guard hold(signals_mutex_);
  draining_ = true;
  return signals_.size();
}

std::size_t Runs::running() const {
  std::lock_guard hold(signals_mutex_);
  return signals_.size();
}

bool Runs::draining() const {
  std::lock_guard hold(signals_mutex_);
  return draining_;
}

bool Runs::updating() const {
  std::lock_guard hold(signals_mutex_);
  return updating_;
}

std::size_t Runs::locks_held() const {
  std::lock_guard hold(locks_mutex_);
  return locks_.size();
}

} // namespace corvane::run
