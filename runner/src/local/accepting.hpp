#pragma once

// The accepting loop of one local socket: each caller of the daemon's user is identified and
// counted against its group's share of the socket's connections in flight; past either bound a
// connection is closed without an answer. The loop only accepts: each connection is identified
// in its own task, so a caller being identified never holds up the next accept.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "home/home.hpp"
#include "local/error.hpp"

namespace corvane::local::accepting {

namespace asio = boost::asio;

// Connections in flight on one socket: all callers together, and one group of callers. No group
// takes more than a quarter, so one that fills its share, however it does, leaves room for
// others.
struct Allowance {
  std::size_t all = 64;
  std::size_t each = 16;
};
inline constexpr Allowance allowance{};
inline constexpr std::chrono::milliseconds accept_pause{50};

using Count = std::shared_ptr<std::atomic<std::size_t>>;

// One connection in flight for its caller's group and for the socket; let go when the handler's
// task ends, however.
class Permit {
public:
  Permit(Count group, Count all) : group_(std::move(group)), all_(std::move(all)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (group_)
      group_->fetch_sub(1, std::memory_order_acq_rel);
    if (all_)
      all_->fetch_sub(1, std::memory_order_acq_rel);
  }

private:
  Count group_;
  Count all_;
};

// The permits of each group with work in flight, shared by the tasks of one loop's connections;
// the counts are shared with the permits, which let them go without the table's lock. Counts
// only rise under the lock, so a place checked free there is still free when it is taken.
template <class Holder> class Table {
public:
  explicit Table(Allowance allowance) : allowance_(allowance) {}

  // A permit for the caller, or none when its group's share or the socket's places are taken.
  [[nodiscard]] std::optional<Permit> taken(const Holder& holder) {
    std::lock_guard hold(lock_);
    // Groups with nothing in flight are let go, but for this one, whose count is reused.
    std::erase_if(in_flight_, [&holder](const auto& entry) {
      return entry.second->load() == 0 && !(entry.first == holder);
    });
    auto& count = in_flight_[holder];
    if (!count)
      count = std::make_shared<std::atomic<std::size_t>>(0);
    if (count->load() >= allowance_.each || all_->load() >= allowance_.all)
      return std::nullopt;
    count->fetch_add(1, std::memory_order_acq_rel);
    all_->fetch_add(1, std::memory_order_acq_rel);
    return Permit(count, all_);
  }

  [[nodiscard]] std::size_t callers() {
    std::lock_guard hold(lock_);
    return in_flight_.size();
  }

private:
  std::mutex lock_;
  Allowance allowance_;
  Count all_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::unordered_map<Holder, Count> in_flight_;
};

namespace detail {

// Logs what a connection's task threw; the task ends its own connection only.
inline auto logged(home::Home home) {
  return [home = std::move(home)](std::exception_ptr failure) {
    if (!failure)
      return;
    std::string what = "an unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    home.log(fmt::format("a local caller's handler failed: {}", what));
  };
}

// One connection's task: identifies its caller, takes one of the caller's permits or sheds the
// connection, and runs the handler. The permit is let go as the answer starts on its way, where
// the connection can say so, and at the latest when the handler ends: a caller that has its
// answer calls again at once, and would find its permit still held by a handler winding down,
// or by a finished task the runtime has not yet dropped.
template <class Holder, class Connection, class Identify, class Handle>
asio::awaitable<void> served(std::shared_ptr<Table<Holder>> table, Identify identify, Handle handle,
                             Connection connection) {
  auto identified = co_await identify(std::move(connection));
  auto& [holder, caller, ancestors] = identified;
  auto permit = std::make_shared<std::optional<Permit>>(table->taken(holder));
  if (!*permit)
    co_return; // shed: the connection closes without an answer
  if constexpr (requires { caller.at_answer(std::function<void()>()); })
    caller.at_answer([permit] { permit->reset(); });
  co_await handle(std::move(caller), std::move(ancestors));
  permit->reset();
}

} // namespace detail

// Runs until its task is dropped:
// - `accept()` awaits the next connection or a LocalError, which is logged through the home as
//   "a local caller was refused: {}" and followed by a 50 ms pause;
// - each connection then gets a task of its own on a strand, which awaits
//   `identify(connection)`, a (holder, connection, ancestors) tuple, and runs
//   `handle(connection, ancestors)` holding one place of the holder's group and of the socket
//   until it ends; a caller whose group or socket has none free is closed without an answer.
//   An exception either throws is logged as "a local caller's handler failed: {}".
template <class Accept, class Identify, class Handle>
asio::awaitable<void> each(home::Home home, Accept accept, Identify identify, Handle handle,
                           Allowance limit = allowance) {
  using Accepted = typename std::invoke_result_t<Accept>::value_type::value_type;
  using Identified = typename std::invoke_result_t<Identify, Accepted>::value_type;
  using Holder = std::decay_t<std::tuple_element_t<0, Identified>>;
  auto executor = co_await asio::this_coro::executor;
  auto table = std::make_shared<Table<Holder>>(limit);
  for (;;) {
    auto accepted = co_await accept();
    if (!accepted) {
      home.log(fmt::format("a local caller was refused: {}", accepted.error().message()));
      asio::steady_timer pause(executor, accept_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A strand over the executor the connection's socket was made on, not over this loop's: the
    // loop may run on a strand itself, and a strand made over that would run every handler there.
    // Posted, never started here: a spawn from this thread would run the task at once, up to its
    // first wait, and a call that never waits would keep the loop from the next accept.
    auto on = asio::make_strand(accepted->stream().get_executor());
    asio::post(on, [on, home,
                    task = detail::served<Holder>(table, identify, handle,
                                                  std::move(*accepted))]() mutable {
      asio::co_spawn(on, std::move(task), detail::logged(home));
    });
  }
}

} // namespace corvane::local::accepting
