// The cloud's worktree listing, one read at a time under a deadline.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "code/worktree.hpp"
#include "daemon/code.hpp"
#include "daemon/state.hpp"
#include "process/pool.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;
using namespace asio::experimental::awaitable_operators;

namespace worktrees {

// Answers with the listing, with Busy when another read holds the slot, or with Late when this one
// ran out of time or failed.
asio::awaitable<wire::Outgoing> answered(std::shared_ptr<Daemon> daemon, std::string read_id,
                                         in_force::SharedGrants grants,
                                         std::chrono::nanoseconds deadline) {
  // The one slot is taken without waiting, so a second read is refused at once and does not queue.
  auto permit = daemon->worktree_slots()->taken();
  if (!permit)
    co_return wire::Outgoing{
        wire::Outgoing::WorktreesRefused{std::move(read_id), wire::WorktreesRefusal::Busy}};
  // The job owns the permit: a read that outlives its wait still holds the next one off.
  auto job = [permit = std::make_shared<Slots::Permit>(std::move(*permit)),
              grants = std::move(grants)] { return code::worktree::worktrees(*grants); };
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  // Whichever ends first decides the answer: index 0 is the pool's result, index 1 the timer.
  // `as_tuple` hands the timer's error back as a value, so a cancelled wait throws nothing.
  auto raced = co_await (process::on_pool(daemon->blocking(), std::move(job)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // The log line comes first, because `read_id` is moved into the answer below.
    daemon->home().log(fmt::format(
        "worktrees {}: the read ran past {}s and is answered late; it holds the next read off "
        "until it ends",
        read_id, std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    co_return wire::Outgoing{
        wire::Outgoing::WorktreesRefused{std::move(read_id), wire::WorktreesRefusal::Late}};
  }
  auto& listed = std::get<0>(raced);
  if (!listed) {
    // The job itself failed here. The cloud gets the same Late as for a timeout, and only the log
    // tells the two apart.
    daemon->home().log(
        fmt::format("worktrees {}: the read stopped: {}", read_id, listed.error().message()));
    co_return wire::Outgoing{
        wire::Outgoing::WorktreesRefused{std::move(read_id), wire::WorktreesRefusal::Late}};
  }
  co_return wire::Outgoing::worktrees_found(std::move(read_id), std::move(*listed));
}

} // namespace worktrees

asio::awaitable<void> read_worktrees(std::shared_ptr<Daemon> daemon, std::string read_id) {
  // The grants are taken once, so a refresh during the read does not change what it lists.
  auto grants = daemon->laws()->grants();
  auto answer = co_await worktrees::answered(daemon, std::move(read_id), std::move(grants));
  daemon->link().send(std::move(answer));
}

} // namespace corvane::daemon
