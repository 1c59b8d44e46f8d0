/*
 * Removes what this machine keeps for sessions, or for a whole account, that the cloud no longer
 * has. reconcile() reports the held sessions batch by batch and passes those that gone() picks to
 * forget(), which stops the run, waits for its turn lock and only then removes files.
 * forget_account() does the same for all held sessions and goes on to the runner's state and,
 * last, the credential. after_refusal() starts that only when standing() got a clear yes from the
 * cloud. reconcile() and forget_account() exclude each other through the daemon's forgetting lock,
 * and file work runs on the blocking pool.
 */
#include "daemon/forget.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/cloud.hpp"
#include "cloud/protocol.hpp"
#include "daemon/reporting.hpp"
#include "daemon/state.hpp"
#include "pair/unpair.hpp"
#include "process/pool.hpp"
#include "run/checkpoint/checkpoint.hpp"
#include "run/runs.hpp"
#include "sandbox/session.hpp"
#include "text/text.hpp"

namespace corvane::daemon::forget {

namespace wire = corvane::cloud::protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// The forgetting lock, released when dropped.
using Held = reports::Released<Notice>;

// The sessions held on this machine: the daemon's seam, else the checkpoint store's listing.
asio::awaitable<std::expected<std::vector<std::string>, std::string>>
held_sessions(const std::shared_ptr<Daemon>& daemon) {
  using Listed = std::expected<std::vector<std::string>, std::string>;
  if (daemon->seams().held)
    co_return daemon->seams().held();
  // The home is captured by value, so the job does not lean on this coroutine's frame while it
  // runs on a pool thread.
  auto list = [home = daemon->home()]() -> Listed {
    auto held = run::checkpoint::Store::held(home);
    if (!held)
      return std::unexpected(held.error().message());
    return std::move(*held);
  };
  auto listed = co_await process::on_pool(daemon->blocking(), std::move(list));
  // This error is the pool's own. A failure of the listing itself sits in the inner result and is
  // handed on by the last return.
  if (!listed)
    co_return std::unexpected(listed.error().message());
  co_return std::move(*listed);
}

} // namespace

std::expected<std::vector<std::string>, std::string> gone(const std::vector<std::string>& reported,
                                                          const json::Value& answer) {
  auto read = wire::Answer::from_json(answer);
  if (!read)
    return std::unexpected(
        fmt::format("the cloud answered no sessions gone: {}", read.error().message()));
  auto* sessions = std::get_if<wire::Answer::SessionsGone>(&read->answer);
  // A well-formed answer to some other request is an error, not an empty list, so a mix-up is not
  // taken for "nothing is gone".
  if (!sessions)
    return std::unexpected(
        std::string("the cloud answered another request than the sessions held"));
  std::vector<std::string> forgotten;
  // The walk goes over the reported ids, so an id that the cloud names without having been asked
  // about is not forgotten. With a, b, c reported and c, x, a in the answer, the result is a, c.
  for (const auto& id : reported)
    if (std::find(sessions->session_ids.begin(), sessions->session_ids.end(), id) !=
        sessions->session_ids.end())
      forgotten.push_back(id);
  return forgotten;
}

asio::awaitable<std::expected<bool, std::string>> forget(std::shared_ptr<Daemon> daemon,
                                                         std::string session) {
  // The id names a path only once the store admits its shape.
  auto store = run::checkpoint::Store::of(daemon->home(), session);
  if (!store)
    co_return std::unexpected(store.error().message());
  (void)daemon->runs().stop(session);
  asio::steady_timer timer(co_await asio::this_coro::executor, session_wait);
  // The two waits race and the loser is cancelled: index 0 means the turn lock was taken, index 1
  // that session_wait ran out. In the second case no file has been touched yet.
  auto first = co_await (daemon->runs().turn_lock(session) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(
        fmt::format("its run did not stop within {}", text::duration(session_wait)));
  // Held until this coroutine returns, so no turn that needs this lock can start on the session
  // while its hosts end and its files are removed.
  run::TurnHeld between = std::move(std::get<0>(first));
  // The session's file hosts end before its files go; other sessions' hosts run on.
  if (auto hosts = daemon->filing().made())
    co_await hosts->forget(session);
  // The store moves into the job, so the path it was opened for is the one removed, without a
  // second look at the id.
  auto work = [store = std::move(*store)] {
    return store.forget(sandbox::session::SessionHome::forgotten);
  };
  auto forgot = co_await process::on_pool(daemon->blocking(), std::move(work));
  if (!forgot)
    co_return std::unexpected(forgot.error().message());
  if (!*forgot)
    co_return std::unexpected(forgot->error().message());
  // Past the pool's layer and the store's layer lies the answer itself: true when there was
  // something to remove, false when this machine held nothing.
  co_return **forgot;
}

asio::awaitable<void> forget_logged(std::shared_ptr<Daemon> daemon, std::string session) {
  auto forgot = co_await forget(daemon, session);
  std::string outcome = !forgot   ? fmt::format("its files are kept: {}", forgot.error())
                        : *forgot ? std::string("its files on this machine are removed")
                                  : std::string("this machine held no files of it");
  daemon->home().log(fmt::format("forget {}: {}", session, outcome));
}

asio::awaitable<void> reconcile(std::shared_ptr<Daemon> daemon) {
  // The lock is a channel, and a message in it means that it is taken. try_send gives up at once
  // instead of queueing, as a forgetting already under way makes this pass needless.
  if (!daemon->forgetting().try_send(boost::system::error_code{}))
    co_return;
  // Made right after the send, so that each return below releases the lock.
  Held held(daemon->forgetting());
  auto sessions = co_await held_sessions(daemon);
  if (!sessions) {
    daemon->home().log(fmt::format("held sessions not reconciled: {}", sessions.error()));
    co_return;
  }
  // With 450 sessions the batches are 0 to 199, 200 to 399 and 400 to 449; min() keeps the last
  // one inside the list. With no sessions nothing is sent.
  for (std::size_t at = 0; at < sessions->size(); at += held_batch) {
    std::vector<std::string> batch(sessions->begin() + static_cast<std::ptrdiff_t>(at),
                                   sessions->begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           at + held_batch, sessions->size())));
    // The envelope gets a copy, because the batch is compared with the answer further down.
    wire::Envelope envelope{std::nullopt, wire::Outgoing{wire::Outgoing::SessionsHeld{batch}}};
    auto answer = co_await daemon->seams().cloud->request(std::move(envelope), held_wait);
    if (!answer) {
      daemon->home().log(fmt::format("held sessions not reconciled: {}", answer.error().message()));
      // A failed batch ends the pass. What earlier batches had forgotten stays forgotten, and the
      // later sessions keep their files.
      co_return;
    }
    auto forgotten = gone(batch, *answer);
    if (!forgotten) {
      daemon->home().log(fmt::format("held sessions not reconciled: {}", forgotten.error()));
      co_return;
    }
    for (auto& id : *forgotten)
      co_await forget_logged(daemon, std::move(id));
  }
}

asio::awaitable<std::expected<void, std::string>> forget_account(std::shared_ptr<Daemon> daemon) {
  // Unlike reconcile(), this waits for its turn: an account's forgetting must not be dropped
  // because a reconcile is running.
  auto [taken] = co_await daemon->forgetting().async_send(boost::system::error_code{},
                                                          asio::as_tuple(asio::use_awaitable));
  if (taken)
    co_return std::unexpected(std::string("the forgetting lock was dropped"));
  Held held(daemon->forgetting());
  // The link is cut and the daemon stopped before the sessions are listed. Neither is undone when
  // a later step fails, but the stop notice at the end is then not sent.
  daemon->link().severance().raise();
  daemon->stop();
  // Problems are gathered instead of ending the loop, so one session that will not stop does not
  // keep the files of the others here.
  std::vector<std::string> problems;
  auto sessions = co_await held_sessions(daemon);
  // A listing that failed counts as a problem too, since nobody can then say that no session is
  // held.
  if (!sessions)
    problems.push_back(sessions.error());
  else
    for (auto& id : *sessions)
      if (auto forgot = co_await forget(daemon, id); !forgot)
        problems.push_back(fmt::format("{}: {}", id, forgot.error()));
  if (!problems.empty())
    co_return std::unexpected(
        fmt::format("some sessions are still held, so the credential stays for a retry: {}",
                    fmt::join(problems, "; ")));
  auto work = [home = daemon->home(), user = daemon->places().home] {
    pair::Removal removal;
    auto remains = pair::forget_runner_state(home, user, removal);
    std::vector<std::string> left;
    // Both lists matter: the removals that failed with their reasons, and whatever else
    // forget_runner_state reports as remaining. One entry in either is enough to keep the
    // credential.
    for (const auto& [item, why] : removal.failed)
      left.push_back(fmt::format("{}: {}", item.display(), why));
    for (const auto& remain : remains)
      left.push_back(remain.text());
    return left;
  };
  auto forgot = co_await process::on_pool(daemon->blocking(), std::move(work));
  if (!forgot)
    co_return std::unexpected(forgot.error().message());
  if (!forgot->empty())
    co_return std::unexpected(fmt::format(
        "some of what the runner kept is still here, so the credential stays for a retry: {}",
        fmt::join(*forgot, "; ")));
  // The credential goes last because standing() sends it to ask the cloud about this pairing;
  // without it a later try could not ask again.
  auto last = [home = daemon->home()] { return pair::forget_credentials(home); };
  auto credentials = co_await process::on_pool(daemon->blocking(), std::move(last));
  if (!credentials)
    co_return std::unexpected(credentials.error().message());
  if (!*credentials)
    co_return std::unexpected(credentials->error().message());
  daemon->signal_stop();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> forget_account_logged(std::shared_ptr<Daemon> daemon) {
  auto forgot = co_await forget_account(daemon);
  daemon->home().log(
      fmt::format("account forget: {}",
                  forgot ? std::string("everything the runner kept for the erased "
                                       "account is removed")
                         : fmt::format("not everything is removed yet: {}", forgot.error())));
}

asio::awaitable<std::expected<void, std::string>> standing(std::shared_ptr<Daemon> daemon,
                                                           std::chrono::milliseconds limit) {
  // One copy of the record supplies both the address and the credential, so the two belong
  // together even if the credentials change during the waits below.
  auto record = daemon->credentials()->current();
  auto build = [address = record.cloud] { return corvane::cloud::Cloud::at(address); };
  auto built = co_await process::on_pool(daemon->blocking(), std::move(build));
  if (!built)
    co_return std::unexpected(built.error().message());
  if (!*built)
    co_return std::unexpected(built->error().message());
  const auto& cloud = **built;
  json::Value body = {{"credential", record.credential}};
  // The limit starts here, after the client was built, and so covers the call alone.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // This only prepares the call; it starts when the race below awaits it. It uses the client
  // inside `built`, which lives in this frame until the return.
  auto called = cloud.call(corvane::cloud::Method::Post, "/machine-pairings/standing", std::nullopt,
                           std::move(body));
  auto first =
      co_await (std::move(called) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::unexpected(
        fmt::format("the cloud did not answer within {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  auto& reply = std::get<0>(first);
  if (!reply)
    co_return std::unexpected(reply.error().message());
  // All of it must hold: status 200, an object as body, and "gone" being the boolean true. A
  // missing field or the string "true" counts as not gone, because a yes here leads to the removal
  // of everything kept.
  const bool erased = reply->status == 200 && reply->body.is_object() &&
                      reply->body.value("gone", json::Value(false)) == json::Value(true);
  if (!erased)
    co_return std::unexpected(
        fmt::format("the cloud did not say the pairing is gone (HTTP {})", reply->status));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> after_refusal(std::shared_ptr<Daemon> daemon) {
  auto answer = co_await standing(daemon);
  if (answer) {
    daemon->home().log("the cloud says this machine's pairing was erased with its account, so the "
                       "runner forgets what it kept for it");
    co_await forget_account_logged(daemon);
    co_return;
  }
  daemon->home().log(fmt::format("the cloud refused this machine; everything it kept stays, "
                                 "because the pairing is not known to be gone: {}",
                                 answer.error()));
}

} // namespace corvane::daemon::forget
