// One realtime link connection over wss to the TLS fake cloud, direct and through tinyproxy on
// loopback: subscribed and posting either way; through the proxy, a certificate the machine does
// not trust is the proxy's, and a channel that never acknowledges is the proxy holding frames.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "cloud/link/connect.hpp"
#include "fake_cloud.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"
#include "tinyproxy.hpp"
#include "wanting.hpp"

namespace corvane::cloud::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using fakes::FakeCloud;
using testing::Tinyproxy;
using testing::Variable;

constexpr std::string_view secret = "cmc_m1.SecretSecretSecretSecretSecretSecret000";
// Part of the proxy's URL only, so finding it in an error message would mean that the URL was
// printed with its user details.
constexpr std::string_view password = "wonder1and";

// The by-value parameter keeps the Linking alive in the coroutine's frame after connected() has
// returned.
asio::awaitable<std::optional<LinkError>> boxed(Linking linking) {
  co_return co_await connect(linking);
}

// The TLS fake, its authority trusted by the cloud client, and the proxy when asked for. The
// socket's TLS configuration trusts the fake's authority only when `trusted`.
struct Wss {
  corvane::testing::Scratch scratch;
  home::Home home = *home::Home::resolve(scratch.path());
  FakeCloud fake{FakeCloud::Mode::Tls};
  std::optional<Tinyproxy> proxy;
  std::optional<Variable> bundle, https_proxy;
  // The other proxy variables are cleared so that settings of the machine running the tests cannot
  // send the direct case through a proxy or let the proxied one go round it.
  Variable https_lower{"https_proxy", std::nullopt}, all{"ALL_PROXY", std::nullopt},
      all_lower{"all_proxy", std::nullopt}, no_proxy{"NO_PROXY", std::nullopt},
      no_proxy_lower{"no_proxy", std::nullopt};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  Link link{home, io.get_executor()};
  Receiver outbox = *link.receiver();
  machine::Credentials credentials{home::Credential{"m1", std::string(secret), fake.url()}};
  // Both are optional because they can be built only in the constructor's body, after the
  // certificate and proxy variables have been set.
  std::optional<Cloud> cloud;
  std::optional<asio::ssl::context> tls;
  Carried carried;
  // Orders are discarded and no session runs, so the machine's channel is the single subscription
  // a connection makes.
  Context context{
      [](protocol::Incoming) {}, [](std::size_t) { return std::vector<std::string>{}; }, {}};
  LinkTiming timing;
  std::thread thread;

  Wss(bool proxied, bool trusted) {
    // Written before anything else, since the bundle variable names this file and the clients
    // built below load it.
    fake.write_authority(scratch / "ca.pem");
    if (proxied) {
      proxy.emplace(scratch.path());
      https_proxy.emplace("HTTPS_PROXY",
                          fmt::format("http://alice:{}@127.0.0.1:{}", password, proxy->port()));
    } else {
      https_proxy.emplace("HTTPS_PROXY", std::nullopt);
    }
    const auto authority = (scratch / "ca.pem").string();
    bundle.emplace("CORVANE_CA_BUNDLE", trusted ? std::optional(authority) : std::nullopt);
    // Must stand between the two settings of the bundle. Built after the second one, the socket
    // would trust the fake in every row and the untrusted cases could not arise.
    tls.emplace(*tls::client_config());
    // The cloud client always trusts the fake: only the socket's trust differs.
    bundle.emplace("CORVANE_CA_BUNDLE", authority);
    cloud.emplace(*Cloud::at(fake.url()));
    timing.period = 400ms;
    timing.set_up_limit = 2s;
    fake.script("GET", "/machine/channel",
                fakes::reply(200, fakes::channel_answer(fake, "m1", "agents/acc/7", "wss")));
    fake.script("POST", "/machine/link", fakes::reply(200, "{}"));
    thread = std::thread([this] { io.run(); });
  }
  // The join has to come before the members are destroyed, because a connection left on io still
  // refers to them.
  ~Wss() {
    link.severance().raise();
    work.reset();
    io.stop();
    thread.join();
  }

  std::future<std::optional<LinkError>> connected() {
    Linking linking{*cloud, *tls,    link,    outbox, credentials,
                    timing, carried, context, {},     blocking.get_executor(),
                    {}};
    return asio::co_spawn(io, boxed(linking), asio::use_future);
  }
  // Only for a proxied rig, since proxy is dereferenced unchecked. Counts how often the proxy's
  // log names a CONNECT to the fake's port, moving one character past each match to find the next.
  std::size_t tunnels() const {
    auto log = proxy->log();
    const auto named = fmt::format("CONNECT 127.0.0.1:{}", fake.port());
    std::size_t count = 0;
    for (auto at = log.find(named); at != std::string::npos; at = log.find(named, at + 1))
      ++count;
    return count;
  }
  std::size_t posts() {
    std::size_t count = 0;
    for (const auto& r : fake.requests())
      count += r.target == "/machine/link";
    return count;
  }
};

TEST(ConnectWss, TheSocketReachesTheTlsCloudDirectAndThroughTinyproxy) {
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through tinyproxy" : "direct");
    if (proxied && !Tinyproxy::present())
      CORVANE_WANTING() << "tinyproxy is not installed (runner/tests/e2e/setup installs it)";
    Wss rig(proxied, true);
    rig.link.send(protocol::Outgoing{protocol::Outgoing::SessionsHeld{{"agt_first"}}});
    auto ended = rig.connected();
    // The two posts are hello and the queued sessions frame.
    ASSERT_TRUE(eventually([&] { return rig.link.up() && rig.posts() >= 2; }))
        << corvane::testing::log_lines(rig.scratch.path()).size();
    EXPECT_TRUE(rig.carried.subscribed);
    EXPECT_EQ(rig.fake.sockets(), 1U);
    ASSERT_EQ(rig.fake.subscriptions().size(), 1U);
    if (proxied) {
      // One tunnel for the socket, one for the posts on their kept connection.
      EXPECT_EQ(rig.tunnels(), 2U) << rig.proxy->log();
    }
    // The fake drops the TCP connection under TLS without a close_notify: the link reads a
    // truncated stream, a failure it retries.
    rig.fake.close_sockets();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    auto end = *ended.get();
    // The exact kind is left open, since it depends on how the cut TLS stream is reported. What
    // counts is that the link may try again and that the message does not show the credential.
    EXPECT_FALSE(end.fatal()) << end.message();
    EXPECT_EQ(end.message().find(secret), std::string::npos) << end.message();
  }
}

TEST(ConnectWss, AnUntrustedCertificateOrAnUnacknowledgedChannelIsBlamedOnTheProxy) {
  if (!Tinyproxy::present())
    CORVANE_WANTING() << "tinyproxy is not installed (runner/tests/e2e/setup installs it)";
  struct Row {
    bool proxied;
    bool trusted;
    bool acknowledge;
    LinkError::Kind kind;
  };
  // The rows come in pairs with the same fault, once through the proxy and once direct. Only the
  // proxied one may blame the proxy: an untrusted certificate is otherwise a plain link failure,
  // and a missing acknowledgement just that.
  const Row rows[] = {
      {true, false, true, LinkError::Kind::ProxyIntercepts},
      {false, false, true, LinkError::Kind::LinkFailed},
      {true, true, false, LinkError::Kind::ProxyBuffers},
      {false, true, false, LinkError::Kind::NoAcknowledgement},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("proxied {}, trusted {}, acknowledged {}", row.proxied, row.trusted,
                             row.acknowledge));
    Wss rig(row.proxied, row.trusted);
    fakes::Realtime realtime;
    realtime.acknowledge = row.acknowledge;
    rig.fake.realtime(realtime);
    // The rows without an acknowledgement wait this limit out in full, so it is shorter than the 2
    // s of the rig.
    rig.timing.set_up_limit = 500ms;
    auto ended = rig.connected();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    auto error = *ended.get();
    EXPECT_EQ(error.kind(), row.kind) << error.message();
    EXPECT_FALSE(error.fatal());
    EXPECT_FALSE(rig.carried.subscribed);
    // Nothing is posted before the subscription stands, and none of these rows gets that far.
    EXPECT_EQ(rig.posts(), 0U);
    const auto message = error.message();
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    if (row.kind == LinkError::Kind::ProxyIntercepts) {
      // The proxy is named by host and port alone, although the configured URL also held a user
      // and a password.
      EXPECT_EQ(message,
                fmt::format("the proxy http://127.0.0.1:{} answered for the cloud with its own "
                            "certificate: add its CA with CORVANE_CA_BUNDLE, or let the published "
                            "hosts pass it untouched",
                            rig.proxy->port()));
    }
    if (row.kind == LinkError::Kind::ProxyBuffers) {
      EXPECT_EQ(message,
                fmt::format("the proxy http://127.0.0.1:{} holds the channel's frames back, so the "
                            "link cannot work through it: let the published hosts pass it "
                            "unbuffered",
                            rig.proxy->port()));
    }
  }
}

} // namespace
} // namespace corvane::cloud::link
