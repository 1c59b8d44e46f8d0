// GCC 12 misreads how Asio allocates coroutine frames (-Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "daemon/forget.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "cloud/protocol.hpp"
#include "daemon/daemon.hpp"
#include "process/pool.hpp"

namespace corvane::daemon::forget {

namespace wire = corvane::cloud::protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// The forgetting lock, released when dropped.
class Held {
public:
  explicit Held(Notice& lock) : lock_(&lock) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    (void)lock_->try_receive([](boost::system::error_code) {});
  }

private:
  Notice* lock_;
};

} // namespace

std::expected<std::vector<std::string>, std::string> gone(const std::vector<std::string>& reported,
                                                          const json::Value& answer) {
  auto read = wire::Answer::from_json(answer);
  if (!read)
    return std::unexpected(
        fmt::format("the cloud answered no sessions gone: {}", read.error().message()));
  auto* sessions = std::get_if<wire::Answer::SessionsGone>(&read->answer);
  if (!sessions)
    return std::unexpected(
        std::string("the cloud answered another request than the sessions held"));
  std::vector<std::string> forgotten;
  for (const auto& id : reported)
    if (std::find(sessions->session_ids.begin(), sessions->session_ids.end(), id) !=
        sessions->session_ids.end())
      forgotten.push_back(id);
  return forgotten;
}

asio::awaitable<void> forget_logged(std::shared_ptr<Daemon> daemon, std::string session) {
  // No checkpoint, session home or file host is kept by this build: stopping the turn is all
  // there is to forget.
  (void)daemon->runs().stop(session);
  daemon->home().log(fmt::format("forget {}: {}", session, "this machine held no files of it"));
  co_return;
}

asio::awaitable<void> reconcile(std::shared_ptr<Daemon> daemon) {
  if (!daemon->forgetting().try_send(boost::system::error_code{}))
    co_return;
  Held held(daemon->forgetting());
  auto sessions = daemon->seams().held();
  if (!sessions) {
    daemon->home().log(fmt::format("held sessions not reconciled: {}", sessions.error()));
    co_return;
  }
  for (std::size_t at = 0; at < sessions->size(); at += held_batch) {
    std::vector<std::string> batch(sessions->begin() + static_cast<std::ptrdiff_t>(at),
                                   sessions->begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           at + held_batch, sessions->size())));
    wire::Envelope envelope{std::nullopt, wire::Outgoing{wire::Outgoing::SessionsHeld{batch}}};
    auto answer = co_await daemon->seams().cloud->request(std::move(envelope), held_wait);
    if (!answer) {
      daemon->home().log(fmt::format("held sessions not reconciled: {}", answer.error().message()));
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

asio::awaitable<void> forget_account_logged(std::shared_ptr<Daemon> daemon) {
  auto [taken] = co_await daemon->forgetting().async_send(boost::system::error_code{},
                                                          asio::as_tuple(asio::use_awaitable));
  if (taken)
    co_return;
  Held held(daemon->forgetting());
  daemon->link().severance().raise();
  daemon->stop();
  // No checkpoint store or state removal is built yet, so the credential stays for a retry.
  daemon->home().log(
      fmt::format("account forget: {}",
                  fmt::format("not everything is removed yet: {}",
                              "this runner cannot remove an erased account's state yet")));
}

asio::awaitable<std::expected<void, std::string>> standing(std::shared_ptr<Daemon> daemon,
                                                           std::chrono::milliseconds limit) {
  auto record = daemon->credentials()->current();
  auto build = [address = record.cloud] { return corvane::cloud::Cloud::at(address); };
  auto built = co_await process::on_pool(daemon->blocking(), std::move(build));
  if (!built)
    co_return std::unexpected(built.error().message());
  if (!*built)
    co_return std::unexpected(built->error().message());
  const auto& cloud = **built;
  json::Value body = {{"credential", record.credential}};
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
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
