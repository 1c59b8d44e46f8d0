#include "run/runs.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 misreads how Asio allocates coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::run {

TurnHeld::~TurnHeld() {
  if (lock_)
    lock_->slot_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<TurnHeld> Runs::turn_lock(std::string session) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<TurnLock> lock;
  {
    std::lock_guard hold(mutex_);
    auto& slot = locks_[session];
    if (!slot)
      slot = std::make_shared<TurnLock>(executor);
    lock = slot;
  }
  co_await lock->slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return TurnHeld(std::move(lock));
}

} // namespace corvane::run
