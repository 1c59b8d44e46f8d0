#pragma once

// The cloud's code and worktree orders: a code action per order, at most four at once, each
// answered with one "code.done"; and the worktree listing, one read at a time, answered with
// "worktrees.found" or "worktrees.refused".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "daemon/in_force.hpp"

namespace corvane::daemon {

class Daemon;

// The terminal command's time-out the daemon hands each code action.
inline constexpr std::chrono::seconds code_timeout{120};
// How long a worktree read is waited for.
inline constexpr std::chrono::seconds worktree_deadline{20};

// A limit of things at once, taken without waiting. A permit gives its place back when dropped,
// wherever it was moved, so a blocking job may own one beyond the task that took it.
class Slots : public std::enable_shared_from_this<Slots> {
public:
  class Permit {
  public:
    explicit Permit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (slots_)
        slots_->free_.fetch_add(1);
    }

  private:
    std::shared_ptr<Slots> slots_;
  };

  explicit Slots(std::size_t count) : free_(static_cast<long>(count)) {}

  // A permit, or none when every one is taken.
  [[nodiscard]] std::optional<Permit> taken() {
    long now = free_.load();
    while (now > 0)
      if (free_.compare_exchange_weak(now, now - 1))
        return Permit(shared_from_this());
    return std::nullopt;
  }

private:
  std::atomic<long> free_;
};

// Carries one code order and sends its "code.done"; every refusal is logged.
[[nodiscard]] boost::asio::awaitable<void> take_code(std::shared_ptr<Daemon> daemon,
                                                     corvane::cloud::protocol::CodeOrder order);

// The outcome of one code order under a permit already taken.
[[nodiscard]] boost::asio::awaitable<corvane::cloud::protocol::CodeOutcome>
code(std::shared_ptr<Daemon> daemon, const corvane::cloud::protocol::CodeOrder& order);

// Reads the worktrees for one order and sends the answer.
[[nodiscard]] boost::asio::awaitable<void> read_worktrees(std::shared_ptr<Daemon> daemon,
                                                          std::string read_id);

namespace worktrees {

// "worktrees.found" with the listing, or "worktrees.refused": "busy" while a read runs, "late"
// when the read passes `deadline` (it goes on, holding the next read off) or stops.
[[nodiscard]] boost::asio::awaitable<corvane::cloud::protocol::Outgoing>
answered(std::shared_ptr<Daemon> daemon, std::string read_id, in_force::SharedGrants grants,
         std::chrono::nanoseconds deadline = worktree_deadline);

} // namespace worktrees

} // namespace corvane::daemon
