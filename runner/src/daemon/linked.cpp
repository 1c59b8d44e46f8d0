/*
 * Builds a TLS configuration and a cloud client once on the blocking pool, then loops: connect,
 * wait for the connection to end, sleep, connect again. `carried` lives across connections, while
 * the engines and the redactor are looked up anew for each one. A failed setup, a raised severance
 * and a fatal link error leave the loop by a plain return, so the refusal check that follows runs
 * after each of them. The whole sequence runs on one strand made by the entry point, whose caller
 * waits until the refusal check is done.
 */
#include "daemon/linked.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/link/connect.hpp"
#include "cloud/tls.hpp"
#include "daemon/forget.hpp"
#include "daemon/state.hpp"
#include "ids/ids.hpp"
#include "process/pool.hpp"

namespace corvane::daemon {

namespace link = corvane::cloud::link;
namespace wire = corvane::cloud::protocol;

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, bool subscribed,
                                     std::chrono::milliseconds first,
                                     std::chrono::milliseconds cap) noexcept {
  if (subscribed)
    return first;
  // With a cap of 30000 ms, a delay of 16000 doubles to 32000 and is cut to 30000, where it stays
  // until a connection subscribes.
  return std::min(delay * 2, cap);
}

// A delay of 1000 ms gives a half of 500 and a part from 0 to 500, so the sleep is 500 to 1000 ms.
// A delay of 1, 0 or less sleeps 0 ms.
std::chrono::milliseconds slept_for(std::chrono::milliseconds delay) {
  __extension__ typedef unsigned __int128 Wide;
  const auto half = static_cast<Wide>(std::max<std::int64_t>(0, delay.count() / 2));
  Wide drawn = 0;
  for (auto byte : ids::uuid())
    drawn = (drawn << 8) | byte;
  // The added one lets the part reach the full half and keeps the divisor from being zero when the
  // half is zero.
  const auto part = static_cast<std::int64_t>(drawn % (half + 1));
  return std::chrono::milliseconds(static_cast<std::int64_t>(half) + part);
}

namespace {

bool ends_for_good(const link::LinkError& error) {
  return error.fatal();
}

asio::awaitable<void> supervised(std::shared_ptr<Daemon> daemon, link::Receiver& outbox,
                                 const Router& route) {
  const auto& home = daemon->home();
  const auto& timing = daemon->seams().timing;
  auto make_tls = [] { return corvane::cloud::tls::client_config(); };
  auto tls = co_await process::on_pool(daemon->blocking(), std::move(make_tls));
  // Two layers can fail: the outer result is the pool's, the inner one the job's own. The outer is
  // tested first, because the inner exists only when it succeeded.
  if (!tls || !*tls) {
    std::string why = tls ? tls->error().message() : tls.error().message();
    home.log(fmt::format("link: {}", link::LinkError(link::LinkError::Tls{why}).message()));
    co_return;
  }
  auto record = daemon->credentials()->current();
  auto make_cloud =
      [address =
           record.cloud]() -> std::expected<corvane::cloud::Cloud, corvane::cloud::CloudError> {
    // The client takes its configuration by move, so it gets one of its own; the one made above
    // stays for the link connections.
    auto config = corvane::cloud::tls::client_config();
    if (!config)
      return std::unexpected(corvane::cloud::CloudError::tls(config.error()));
    return corvane::cloud::Cloud::with_tls(address, std::move(*config));
  };
  auto cloud = co_await process::on_pool(daemon->blocking(), std::move(make_cloud));
  if (!cloud || !*cloud) {
    home.log(fmt::format("link: {}", cloud ? cloud->error().message() : cloud.error().message()));
    co_return;
  }
  link::Carried carried;
  link::Context context{
      [route](wire::Incoming order) { route(std::move(order)); },
      [daemon](std::size_t count) { return daemon->runs().sessions(count); },
      // What a session does with its stream's messages is not settled: they are taken and let go.
      [](const std::string&, json::Value) {}};
  auto executor = co_await asio::this_coro::executor;
  auto delay = timing.retry_first;
  for (;;) {
    if (daemon->link().severance().raised()) {
      home.log(fmt::format("link stopped: {}",
                           link::LinkError(link::LinkError::Kind::CredentialRefused).message()));
      co_return;
    }
    // The back-off below reads this flag, so one left over from the last connection would wrongly
    // reset the delay.
    carried.subscribed = false;
    // Each connection greets with the engines as detected by then.
    const auto engines = daemon->engines();
    link::Linking linking{
        **cloud, **tls,   daemon->link(), outbox,   *daemon->credentials(),
        timing,  carried, context,        *engines, daemon->blocking().get_executor(),
        {}};
    // Frames leave scrubbed as the mirror's events do, of the servers' secrets too.
    if (const auto& mirror = daemon->mirror())
      linking.redactor = [mirror] { return mirror->redactor(); };
    auto ended = co_await link::connect(linking);
    daemon->link().set_up(false);
    if (ends_for_good(ended)) {
      home.log(fmt::format("link lost: {}", ended.message()));
      co_return;
    }
    // The delay is advanced before the first pause too: with a first delay of 1000 ms, a first
    // connection that never subscribed is followed by 1000 to 2000 ms.
    delay = next_delay(delay, carried.subscribed, timing.retry_first, timing.retry_cap);
    home.log(
        fmt::format("link lost: {}; the next try is within {} ms", ended.message(), delay.count()));
    asio::steady_timer pause(executor, slept_for(delay));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

} // namespace

namespace {

// Takes the outbox and the router by value, so that this frame owns what `supervised` only refers
// to.
asio::awaitable<void> linked_here(std::shared_ptr<Daemon> daemon, link::Receiver outbox,
                                  Router route) {
  co_await supervised(daemon, outbox, route);
  co_await forget::after_refusal(daemon);
}

} // namespace

asio::awaitable<void> linked_until_refused(std::shared_ptr<Daemon> daemon, link::Receiver outbox,
                                           Router route) {
  // On a strand: the refusal check races its call against a timer, and the awaitable operators
  // are not safe with their branches on several threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          linked_here(std::move(daemon), std::move(outbox), std::move(route)),
                          asio::use_awaitable);
}

} // namespace corvane::daemon
