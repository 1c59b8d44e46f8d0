/*
 * Exercises the cloud client from address rules through TLS to reading replies, largely by
 * pointing a Cloud at a FakeCloud and sending real requests over loopback. Cloud::at builds the
 * client, called runs one call to its end on the shared io_context, and the fake's request log and
 * connection count show what reached the other side. Cloud::with_tls also takes a resolver, so the
 * address rules are tested without DNS. The CA bundle travels through an environment variable,
 * which is process-wide state and has to be set before a client is built. The other tests feed
 * rows of input to plain functions.
 */
#include "cloud/cloud.hpp"

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "fake_cloud.hpp"
#include "scratch.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;
using fakes::FakeCloud;
using fakes::Scripted;
using testing::ran;
using testing::Variable;
using Mode = FakeCloud::Mode;

// A TLS fake whose authority CORVANE_CA_BUNDLE names for as long as the fixture lives.
struct Trusted {
  // Members are destroyed in reverse order, so the variable gets its old value back before the
  // fake and the scratch directory holding the named file are destroyed.
  corvane::testing::Scratch scratch;
  FakeCloud fake{Mode::Tls};
  // Optional only to delay construction: the variable must not name the file until the constructor
  // body has written it, and Variable has neither a default constructor nor a copy.
  std::optional<Variable> bundle;
  Trusted() {
    fake.write_authority(scratch / "ca.pem");
    bundle.emplace("CORVANE_CA_BUNDLE", (scratch / "ca.pem").string());
  }
};

// Answers for DNS: whatever host is asked for, it gives the listed addresses with the requested
// port. An empty list is a resolution that succeeded and found nothing, which is a different case
// from a resolver that returns an error.
Resolver resolving_to(std::vector<std::string> addresses) {
  // The list is captured by copy because the resolver outlives this function's parameter.
  return [addresses](const std::string&,
                     std::uint16_t port) -> std::expected<std::vector<tcp::endpoint>, std::string> {
    std::vector<tcp::endpoint> found;
    for (const auto& a : addresses)
      found.emplace_back(asio::ip::make_address(a), port);
    return found;
  };
}

// Blocks until the call has ended, so the reference to the client stays valid throughout the
// coroutine. Leaving out the credential sends no Authorization header, and leaving out the body
// sends no content headers.
std::expected<Reply, CloudError> called(const Cloud& cloud, Method method, std::string path,
                                        std::optional<std::string> credential = std::nullopt,
                                        std::optional<json::Value> body = std::nullopt) {
  return ran(cloud.call(method, std::move(path), std::move(credential), std::move(body)));
}

TEST(CloudAddress, AcceptsHttpsAndPlainHttpToThisMachineOnly) {
  struct Row {
    std::string address;
    std::optional<std::string> base; // none: refused
    std::string message;             // the refusal's message
  };
  const std::vector<Row> rows = {
      {"https://cloud.example.com", "https://cloud.example.com", ""},
      {"  https://cloud.example.com//  ", "https://cloud.example.com", ""},
      {"https://cloud.example.com/api/", "https://cloud.example.com/api", ""},
      {"https://cloud.example.com:443/", "https://cloud.example.com", ""},
      {"HTTPS://Cloud.Example.COM:8443", "https://cloud.example.com:8443", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
      {"http://LOCALHOST:8080", "http://localhost:8080", ""},
      {"http://127.0.0.2", "http://127.0.0.2", ""},
      {"http://127.1:9000", "http://127.0.0.1:9000", ""},
      {"http://[::1]:9000/", "http://[::1]:9000", ""},
      {"http://cloud.example.com", std::nullopt,
       "the cloud address http://cloud.example.com is plain http to another machine: a remote "
       "cloud is reached over https only"},
      {" http://10.0.0.1/ ", std::nullopt,
       "the cloud address  http://10.0.0.1/  is plain http to another machine: a remote cloud is "
       "reached over https only"},
      {"http://localhost.", std::nullopt,
       "the cloud address http://localhost. is plain http to another machine: a remote cloud is "
       "reached over https only"},
      {"http://[::ffff:127.0.0.1]", std::nullopt,
       "the cloud address http://[::ffff:127.0.0.1] is plain http to another machine: a remote "
       "cloud is reached over https only"},
      {"ftp://cloud.example.com", std::nullopt,
       "the cloud address ftp://cloud.example.com is neither https:// nor http://"},
      {"wss://cloud.example.com", std::nullopt,
       "the cloud address wss://cloud.example.com is neither https:// nor http://"},
      // Read as browsers read them: slashes past the scheme's two are skipped, a path is
      // percent-encoded, international names go to ASCII.
      {"https:///cloud.example.com", "https://cloud.example.com", ""},
      {"https://cloud.example.com/a b/", "https://cloud.example.com/a%20b", ""},
      {"https://bücher.example", "https://xn--bcher-kva.example", ""},
      {"cloud.example.com", std::nullopt,
       "the cloud address cloud.example.com is not a URL: the URL has no scheme"},
      {"https://", std::nullopt, "the cloud address https:// is not a URL: the URL names no host"},
      {"https://cloud.example.com:99999", std::nullopt,
       "the cloud address https://cloud.example.com:99999 is not a URL: the port 99999 is too "
       "large"},
      {"https://cloud.example.com:44x", std::nullopt,
       "the cloud address https://cloud.example.com:44x is not a URL: the port is not a number"},
      {"https://clo ud.example.com", std::nullopt,
       "the cloud address https://clo ud.example.com is not a URL: the host holds U+0020, which "
       "no host may hold"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto url = endpoint(row.address);
    // Both sides must agree on whether there is a value before either is dereferenced below. The
    // check can fail in either direction, hence the conditional around error().
    ASSERT_EQ(url.has_value(), row.base.has_value()) << (url ? "" : url.error().message());
    if (!url) {
      EXPECT_EQ(url.error().message(), row.message);
      continue;
    }
    // The client's base is the same text, built without resolving anything remote.
    auto cloud = Cloud::with_tls(row.address, asio::ssl::context(asio::ssl::context::tls_client),
                                 resolving_to({"127.0.0.1"}));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // client that was built. The same pattern is used throughout these tests.
    ASSERT_TRUE(cloud) << cloud.error().message();
    EXPECT_EQ(cloud->base(), *row.base);
  }
}

TEST(CloudAddress, NamesThisMachine) {
  const std::pair<const char*, bool> rows[] = {
      {"http://localhost", true},      {"http://LocalHost", true}, {"http://127.0.0.1", true},
      {"http://127.255.1.2", true},    {"http://[::1]", true},     {"http://128.0.0.1", false},
      {"http://localhost.com", false}, {"http://[::2]", false},    {"http://0x7f.1", true},
      {"http://2130706433", true},
  };
  for (const auto& [address, is] : rows) {
    SCOPED_TRACE(address);
    auto url = text::url::parse(address);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(names_this_machine(*url), is);
  }
}

TEST(CloudAddress, PlainHttpIsPinnedToLoopbackAddressesAsResolved) {
  struct Row {
    std::vector<std::string> resolved;
    std::string message; // empty: admitted
  };
  const Row rows[] = {
      {{"127.0.0.1"}, ""},
      {{"127.0.0.1", "::1"}, ""},
      {{"127.0.0.1", "192.168.1.9"},
       "the cloud address http://localhost:8080/ is plain http to another machine: a remote cloud "
       "is reached over https only"},
      {{"10.0.0.7"},
       "the cloud address http://localhost:8080/ is plain http to another machine: a remote cloud "
       "is reached over https only"},
      {{}, "the cloud address http://localhost:8080/ names no machine this one can reach"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto cloud =
        Cloud::with_tls("http://localhost:8080", asio::ssl::context(asio::ssl::context::tls_client),
                        resolving_to(row.resolved));
    if (row.message.empty())
      EXPECT_TRUE(cloud) << cloud.error().message();
    else
      EXPECT_EQ(cloud ? "" : cloud.error().message(), row.message);
  }
  // A resolver that fails gets its own message, with the resolver's text at the end, unlike the
  // empty list above.
  auto failing = [](const std::string&,
                    std::uint16_t) -> std::expected<std::vector<tcp::endpoint>, std::string> {
    return std::unexpected(std::string("Host not found"));
  };
  auto cloud = Cloud::with_tls("http://localhost:8080",
                               asio::ssl::context(asio::ssl::context::tls_client), failing);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(),
            "the cloud address http://localhost:8080/ does not resolve: Host not found");
  // The https client resolves at call time, and only the rule's empty list refuses.
  auto https = text::url::parse("https://cloud.example.com");
  EXPECT_EQ(admitted(*https, {}).error().message(),
            "the cloud address https://cloud.example.com/ names no machine this one can reach");
}

TEST(CloudAddress, HostAndPort) {
  // Without a port in the URL the scheme supplies it, 443 for https and 80 for ws. The brackets of
  // an IPv6 host are dropped, leaving the bare address. The websocket schemes are accepted here
  // although endpoint refuses wss as a cloud address.
  const std::tuple<const char*, const char*, int> rows[] = {
      {"https://cloud.example.com", "cloud.example.com", 443},
      {"http://[::1]:81", "::1", 81},
      {"ws://localhost", "localhost", 80},
      {"wss://x.example:444/p", "x.example", 444},
  };
  for (const auto& [address, host, port] : rows) {
    SCOPED_TRACE(address);
    auto got = host_and_port(*text::url::parse(address));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, host);
    EXPECT_EQ(got->second, port);
  }
  // A scheme the cloud does not speak has no port to connect to, not even one of the URL
  // Standard's defaults.
  for (const char* address : {"gopher://x.example", "ftp://x.example"}) {
    SCOPED_TRACE(address);
    // The expected text is made from href() because the two addresses serialize differently: the
    // URL Standard gives ftp an empty path written as "/", while gopher, a scheme it does not
    // treat specially, stays without one.
    EXPECT_EQ(host_and_port(*text::url::parse(address)).error().message(),
              fmt::format("the cloud address {} names no machine this one can reach",
                          text::url::parse(address)->href()));
  }
}

TEST(CloudCall, PlainAndTlsSendTheFixedHeadersAndReadAnyStatus) {
  Trusted trusted;
  FakeCloud plain(Mode::Plain);
  // Both transports get the same script and the same checks, so a difference between the plain and
  // the TLS path fails under the URL in the trace.
  for (FakeCloud* fake : {&trusted.fake, &plain}) {
    SCOPED_TRACE(fake->url());
    fake->script("POST", "/machine/link", fakes::reply(200, R"({"ok":true})"));
    fake->script("GET", "/machine/channel", fakes::reply(302).header("Location", "/elsewhere"));
    fake->script("GET", "/elsewhere", fakes::reply(200, "{}"));
    fake->script("POST", "/machine-pairings", fakes::reply(401, R"({"message":"no"})"));
    // The added spaces and slash check that the client trims an address before using it.
    auto cloud = Cloud::at(" " + fake->url() + "/ ");
    ASSERT_TRUE(cloud) << cloud.error().message();

    auto posted = called(*cloud, Method::Post, "/machine/link", "sekrit", json::Value{{"a", 1}});
    ASSERT_TRUE(posted) << posted.error().message();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, (json::Value{{"ok", true}}));

    // A 302 comes back as an ordinary reply. /elsewhere is scripted so that a client that did
    // follow the redirect would show it, with status 200 here and a fourth entry in the log.
    auto moved = called(*cloud, Method::Get, "/machine/channel", "sekrit");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->status, 302);

    auto refused =
        called(*cloud, Method::Post, "/machine-pairings", std::nullopt, json::Value::object());
    // An HTTP error status is still a successful call: the result holds a value, and the caller
    // has to look at status.
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, (json::Value{{"message", "no"}}));

    auto log = fake->requests();
    ASSERT_EQ(log.size(), 3u); // the redirect was not followed
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/machine/link");
    EXPECT_EQ(log[0].body, R"({"a":1})");
    // The whole map is compared, so an extra header fails the test as surely as a missing one. The
    // length is 7 because {"a":1} is seven bytes.
    const std::map<std::string, std::string> sent = {
        {"accept", "application/json"},
        {"authorization", "Bearer sekrit"},
        {"content-length", "7"},
        {"content-type", "application/json"},
        {"host", "127.0.0.1:" + std::to_string(fake->port())},
        {"user-agent", "corvane/" CORVANE_VERSION},
    };
    EXPECT_EQ(log[0].headers, sent);
    // Without a body there is neither a content-length nor a content-type.
    const std::map<std::string, std::string> got = {
        {"accept", "application/json"},
        {"authorization", "Bearer sekrit"},
        {"host", "127.0.0.1:" + std::to_string(fake->port())},
        {"user-agent", "corvane/" CORVANE_VERSION},
    };
    EXPECT_EQ(log[1].headers, got);
    EXPECT_FALSE(log[2].headers.contains("authorization"));
    // All three on one kept-alive connection.
    EXPECT_EQ(fake->connections(), 1u);
  }
}

// This one tests the fake itself, since other tests rely on how it picks a route.
TEST(CloudCall, TheFakesComputedRoutesAnswerByTheLongestPathAndKeepTheBearer) {
  FakeCloud fake(Mode::Plain);
  fake.script("GET", "/machine/sessions/a", fakes::reply(200, R"({"scripted":true})"));
  // The final true makes this route answer for paths below it too; the next one is registered
  // without it.
  fake.handle(
      "GET", "/machine/sessions",
      [](const fakes::Logged& seen) {
        return fakes::reply(200, json::Value{{"saw", seen.target}}.dump());
      },
      true);
  fake.handle("GET", "/machine/sessions/a/b",
              [](const fakes::Logged&) { return fakes::reply(409, "{}"); });
  auto cloud = Cloud::at(fake.url());
  ASSERT_TRUE(cloud);
  // The scripted reply for /machine/sessions/a would have said "scripted", so the body shows that
  // the computed route goes first. It also shows that the handler sees the target with its query.
  auto under = called(*cloud, Method::Get, "/machine/sessions/a?x=1", "k");
  ASSERT_TRUE(under) << under.error().message();
  EXPECT_EQ(under->body, (json::Value{{"saw", "/machine/sessions/a?x=1"}}));
  // Both computed routes cover this path, and the longer one wins with 409.
  auto exact = called(*cloud, Method::Get, "/machine/sessions/a/b", "k");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 409);
  // A route reaches below itself only at a slash, so sessionsx is not under sessions and gets 404.
  auto bare = called(*cloud, Method::Get, "/machine/sessionsx", "k");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  // From here on the fake wants another credential than the "k" the client sends, and answers 401
  // before any route is considered.
  fake.bearer("other");
  auto refused = called(*cloud, Method::Get, "/machine/sessions/a", "k");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST(CloudCall, TheBasePathLeadsEveryTarget) {
  FakeCloud fake(Mode::Plain);
  fake.script("GET", "/api/machine/harness", fakes::reply(200, "[]"));
  // Only the joined target is scripted, so the array in the reply shows that /api comes before the
  // path and that all three slashes are gone from between them.
  auto cloud = Cloud::at(fake.url() + "/api///");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->base(), fake.url() + "/api");
  auto reply = called(*cloud, Method::Get, "/machine/harness", "c");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, json::Value::array());
}

TEST(CloudCall, TheReplyCapHoldsByLengthAndChunked) {
  Trusted trusted;
  FakeCloud plain(Mode::Plain);
  for (FakeCloud* fake : {&trusted.fake, &plain}) {
    // A reply sent by length announces its size in advance, while a chunked one shows it only as
    // the bytes arrive. The cap has to hold in both cases.
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(fake->url() + (chunked ? " chunked" : " by length"));
      // Two quotes around reply_cap - 2 characters make a JSON string of exactly reply_cap bytes,
      // the largest reply allowed. The other reply adds one space, which JSON permits after a
      // value, so nothing but its length can be the reason for refusing it.
      std::string whole = "\"" + std::string(reply_cap - 2, 'x') + "\"";
      fake->script("GET", "/whole", fakes::reply(200, whole).in_chunks(chunked));
      fake->script("GET", "/over", fakes::reply(200, whole + " ").in_chunks(chunked));
      auto cloud = Cloud::at(fake->url());
      ASSERT_TRUE(cloud);
      auto read = called(*cloud, Method::Get, "/whole");
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->body.get<std::string>().size(), reply_cap - 2);
      auto over = called(*cloud, Method::Get, "/over");
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().kind(), CloudError::Kind::TooLarge);
      EXPECT_EQ(over.error().message(), "the cloud reply is larger than 8388608 bytes");
    }
  }
}

TEST(CloudCall, BrokenRepliesFailTheCall) {
  FakeCloud fake(Mode::Plain);
  // One reply ends partway through its body and the other never starts. The client has to tell
  // them apart, as a reply that broke off and as a cloud that did not answer.
  fake.script("GET", "/cut", fakes::reply(200, R"({"long":"body"})").cut(5));
  fake.script("GET", "/silent", fakes::reply(200).silent());
  auto cloud = Cloud::at(fake.url());
  ASSERT_TRUE(cloud);
  auto cut = called(*cloud, Method::Get, "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), CloudError::Kind::CallFailed);
  // Only the start is compared, because the rest is the transport's own error text.
  EXPECT_TRUE(cut.error().message().starts_with("the cloud call failed: the reply broke off: "))
      << cut.error().message();
  auto silent = called(*cloud, Method::Get, "/silent");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(
      silent.error().message().starts_with("the cloud call failed: the cloud did not answer: "))
      << silent.error().message();
}

TEST(CloudCall, NoCloudThereFailsTheCall) {
  std::uint16_t port;
  {
    // This fake exists only to obtain a port number. Once its scope ends nothing listens there, so
    // the connection is refused at once instead of timing out.
    FakeCloud gone(Mode::Plain);
    port = gone.port();
  }
  auto cloud = Cloud::at(fmt::format("http://127.0.0.1:{}", port));
  // Building the client opens no connection, so it succeeds with nobody listening; the failure
  // shows up in the call.
  ASSERT_TRUE(cloud);
  auto reply = called(*cloud, Method::Get, "/machine/channel");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "the cloud call failed: the cloud did not take the connection: Connection refused");
}

TEST(CloudCall, AHundredCallsShareOneConnection) {
  Trusted trusted;
  trusted.fake.script("POST", "/machine/link", fakes::reply(200, "{}"));
  auto cloud = Cloud::at(trusted.fake.url());
  ASSERT_TRUE(cloud);
  // Each call runs the io_context until it is out of work, so the single connection has to survive
  // between runs, idle and still usable, without a second TLS handshake.
  for (int i = 0; i < 100; ++i) {
    auto reply = called(*cloud, Method::Post, "/machine/link", "c", json::Value{{"n", i}});
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
  }
  EXPECT_EQ(trusted.fake.requests().size(), 100u);
  EXPECT_EQ(trusted.fake.connections(), 1u);
}

TEST(CloudCall, ConcurrentCallsEachGetTheirReply) {
  Trusted trusted;
  // The 20 ms delay keeps the replies outstanding together, so the calls really overlap. Each path
  // returns its own number, which makes a reply handed to the wrong call visible.
  for (int i = 0; i < 8; ++i)
    trusted.fake.script("GET", "/n/" + std::to_string(i),
                        fakes::reply(200, std::to_string(i)).after(std::chrono::milliseconds(20)));
  auto cloud = Cloud::at(trusted.fake.url());
  ASSERT_TRUE(cloud);
  auto& io = testing::test_io();
  for (int round = 0; round < 3; ++round) {
    // run() leaves the io_context stopped once it has no more work; without a restart the next
    // round's run() would return immediately.
    io.restart();
    // One slot for each call. The coroutines all run on the thread inside io.run(), so they need
    // no lock, and a failed call leaves its slot empty and fails the comparison below.
    std::vector<std::optional<json::Value>> got(8);
    for (int i = 0; i < 8; ++i)
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            std::optional<json::Value> no_body;
            auto reply = co_await cloud->call(Method::Get, "/n/" + std::to_string(i), std::nullopt,
                                              std::move(no_body));
            if (reply)
              got[static_cast<std::size_t>(i)] = reply->body;
          },
          asio::detached);
    // Returns after all eight coroutines have ended, so what they captured by reference, got
    // included, is still alive while they use it.
    io.run();
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(got[static_cast<std::size_t>(i)], json::Value(i));
  }
  // Later rounds reuse the connections the first one opened.
  EXPECT_LE(trusted.fake.connections(), 8u);
}

TEST(CloudCall, AConnectionTheCloudClosedWhileIdleIsNotReused) {
  FakeCloud fake(Mode::Plain);
  // The fake closes the connection after this reply. A client that kept it for reuse would send
  // its next request into a dead connection.
  fake.script("GET", "/once", fakes::reply(200, "1").closing());
  auto cloud = Cloud::at(fake.url());
  ASSERT_TRUE(cloud);
  for (int i = 0; i < 3; ++i) {
    auto reply = called(*cloud, Method::Get, "/once");
    ASSERT_TRUE(reply) << reply.error().message();
    // The close reaches this end while the connection lies idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Three connections show that no closed one was reused. Three requests show that none was sent
  // twice to get there.
  EXPECT_EQ(fake.connections(), 3u);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(CloudCall, AStalledReplyIsCutAtFifteenSeconds) {
  FakeCloud fake(Mode::Plain);
  // The delay lies well beyond the client's limit of 15 seconds, so the limit alone can end the
  // call. The test therefore takes those 15 seconds of real time.
  fake.script("GET", "/stall", fakes::reply(200, "{}").after(std::chrono::seconds(25)));
  auto cloud = Cloud::at(fake.url());
  ASSERT_TRUE(cloud);
  auto start = std::chrono::steady_clock::now();
  auto reply = called(*cloud, Method::Get, "/stall");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "the cloud call failed: the cloud did not answer within 15s");
  // The lower bound catches a limit that strikes early, and the upper one leaves two seconds of
  // slack for a busy machine.
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(17));
}

TEST(CloudCall, ACalledOffCallEndsAtOnce) {
  FakeCloud fake(Mode::Plain);
  fake.script("GET", "/stall", fakes::reply(200, "{}").after(std::chrono::seconds(25)));
  auto cloud = Cloud::at(fake.url());
  ASSERT_TRUE(cloud);
  auto start = std::chrono::steady_clock::now();
  // The closure is a temporary, but it lives until ran returns, by which time the coroutine using
  // its captures has finished.
  bool failed = ran([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    std::optional<json::Value> no_body;
    // The || operator cancels whichever side is still running when the other finishes, and then
    // waits for it to wind up. The time measured below thus covers the cancelled call too: one
    // that ignored cancellation would hold this line until its own limit.
    auto result = co_await (cloud->call(Method::Get, "/stall", std::nullopt, std::move(no_body)) ||
                            timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's side, so true means that the call had not finished when the 200 ms
    // were over.
    co_return result.index() == 1;
  }());
  EXPECT_TRUE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CloudCall, HeadReadsTheDateWithoutWaitingForABody) {
  Trusted trusted;
  trusted.fake.date("Tue, 03 Jun 2025 10:00:00 GMT");
  auto cloud = Cloud::at(trusted.fake.url());
  ASSERT_TRUE(cloud);
  // A reply to HEAD has no body even if its headers announce a length, so a client that waited for
  // one would hang here.
  auto head = ran(cloud->head());
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // The header is handed on as text; turning it into a clock difference is the work of skew_of.
  EXPECT_EQ(head->date, "Tue, 03 Jun 2025 10:00:00 GMT");
  auto log = trusted.fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].target, "/");
  EXPECT_FALSE(log[0].headers.contains("authorization"));
}

TEST(CloudTls, UntrustedAndWrongNameCertificatesFailWithTheVerifiersCause) {
  corvane::testing::Scratch scratch;
  FakeCloud trusted_elsewhere(Mode::Tls);
  // This certificate carries one DNS name and no IP address, so it fits neither of the hosts used
  // below.
  FakeCloud wrong_name(Mode::Tls, fakes::made_for({"elsewhere.example"}, {}));
  // The bundle holds the wrong-name cloud's authority, not the other's.
  wrong_name.write_authority(scratch / "ca.pem");
  Variable bundle("CORVANE_CA_BUNDLE", (scratch / "ca.pem").string());
  struct Row {
    FakeCloud* fake;
    std::string host;
    std::string cause;
  };
  const Row rows[] = {
      {&trusted_elsewhere, "127.0.0.1", "unable to get local issuer certificate"},
      {&wrong_name, "127.0.0.1", "IP address mismatch"},
      {&wrong_name, "localhost", "hostname mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fake->url(row.host));
    auto cloud = Cloud::at(row.fake->url(row.host));
    ASSERT_TRUE(cloud) << cloud.error().message();
    auto reply = called(*cloud, Method::Get, "/machine/channel", "c");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), CloudError::Kind::CallFailed);
    auto message = reply.error().message();
    EXPECT_TRUE(message.starts_with("the cloud call failed: the TLS handshake failed: "))
        << message;
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(": " + row.cause)) << message;
    EXPECT_TRUE(tls::rejected_certificate(reply.error().chain()));
    // The handshake fails before any HTTP is sent, so neither the request nor its credential
    // reaches the other side.
    EXPECT_TRUE(row.fake->requests().empty());
  }
  // A failed call alone is not enough: without a certificate failure in its chain it must not
  // count as a rejected certificate.
  EXPECT_FALSE(tls::rejected_certificate(CloudError::call_failed({{"x", false}}).chain()));
}

TEST(CloudTls, TheBundle) {
  corvane::testing::Scratch scratch;
  auto certificates = fakes::for_loopback();
  // The stream is a temporary, destroyed at the end of its statement, so the bytes are on file
  // before the path is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(scratch / name, std::ios::binary) << bytes;
    return (scratch / name).string();
  };
  std::string pem = certificates.authority;
  // Newlines after the last certificate do not change what the bundle holds, so padding brings it
  // to exactly bundle_limit bytes, which is still accepted. One more newline in over.pem is
  // refused for size alone.
  std::string exact = pem + std::string(tls::bundle_limit - pem.size(), '\n');
  // A good certificate followed by a broken block: the good one does not save the bundle, which
  // fails as a whole.
  std::string garbled = pem + "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END "
                              "CERTIFICATE-----\n";
  struct Row {
    std::optional<std::string> variable;
    std::string detail; // empty: the configuration is made
  };
  // An unset variable and an empty one both succeed without naming a file. Every other row names a
  // path, and a path that cannot be read or holds no certificate is an error rather than a
  // fallback to the defaults.
  const std::vector<Row> rows = {
      {std::nullopt, ""},
      {"", ""},
      {write("one.pem", pem), ""},
      {write("two.pem", pem + fakes::for_loopback().authority), ""},
      {write("exact.pem", exact), ""},
      {write("over.pem", exact + "\n"), "is larger than 4194304 bytes"},
      {write("empty.pem", ""), "holds no certificate"},
      {write("text.pem", "just some words\n"), "holds no certificate"},
      {write("garbled.pem", garbled), "is not PEM certificates: "},
      {(scratch / "missing.pem").string(), "cannot be read: No such file or directory"},
      {scratch.path().string(), "cannot be read: Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable.value_or("unset"));
    // Lives for one iteration, so each row starts from the variable's original state, also after
    // the continue below.
    Variable bundle("CORVANE_CA_BUNDLE", row.variable);
    auto config = tls::client_config();
    if (row.detail.empty()) {
      EXPECT_TRUE(config) << config.error().message();
      continue;
    }
    ASSERT_FALSE(config);
    // Dereferencing the variable is fine here because the rows with a detail all set it. The
    // comparison covers only the start, since the garbled row's detail ends where the parser's own
    // text begins.
    std::string expected =
        fmt::format("the CA bundle CORVANE_CA_BUNDLE names at {} {}", *row.variable, row.detail);
    EXPECT_TRUE(config.error().message().starts_with(expected)) << config.error().message();
    // The same failure stops a client from being built at all, with the cause kept behind a
    // prefix, although no connection has been tried.
    auto cloud = Cloud::at("https://cloud.example.com");
    ASSERT_FALSE(cloud);
    EXPECT_EQ(cloud.error().message(), "the runner cannot set up TLS: " + config.error().message());
  }
}

TEST(CloudTls, TheBundleIsReadOnEveryBuild) {
  corvane::testing::Scratch scratch;
  FakeCloud fake(Mode::Tls);
  fake.write_authority(scratch / "ca.pem");
  fake.script("GET", "/machine/channel", fakes::reply(200, "{}"));
  {
    Variable bundle("CORVANE_CA_BUNDLE", (scratch / "ca.pem").string());
    auto cloud = Cloud::at(fake.url("localhost"));
    ASSERT_TRUE(cloud);
    auto reply = called(*cloud, Method::Get, "/machine/channel");
    EXPECT_TRUE(reply) << reply.error().message();
  }
  {
    // The same server is refused once the variable is gone, so nothing from the earlier build's
    // bundle has been kept.
    Variable bundle("CORVANE_CA_BUNDLE", std::nullopt);
    auto cloud = Cloud::at(fake.url("localhost"));
    ASSERT_TRUE(cloud);
    auto reply = called(*cloud, Method::Get, "/machine/channel");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(tls::rejected_certificate(reply.error().chain()));
  }
  // The same path written again, with another authority and then with none, is read again.
  FakeCloud other(Mode::Tls);
  other.script("GET", "/machine/channel", fakes::reply(200, "{}"));
  Variable bundle("CORVANE_CA_BUNDLE", (scratch / "ca.pem").string());
  // Overwrites the first fake's authority while the variable stays as it is, so only reading the
  // file again can swap which of the two servers is accepted.
  other.write_authority(scratch / "ca.pem");
  struct Row {
    FakeCloud* fake;
    bool trusted;
  };
  for (const Row& row : {Row{&other, true}, Row{&fake, false}}) {
    auto cloud = Cloud::at(row.fake->url("localhost"));
    ASSERT_TRUE(cloud) << cloud.error().message();
    auto reply = called(*cloud, Method::Get, "/machine/channel");
    EXPECT_EQ(static_cast<bool>(reply), row.trusted);
  }
  std::ofstream(scratch / "ca.pem", std::ios::trunc) << "just some words\n";
  auto config = tls::client_config();
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message().find("holds no certificate"), std::string::npos);
}

TEST(CloudBuilt, OnTheBlockingPool) {
  FakeCloud fake(Mode::Plain);
  asio::thread_pool pool(1);
  // The executor is where the building takes place. It can block, since it reads the CA bundle
  // and, for plain http, resolves the host, so it is kept off the io_context that awaits the
  // result.
  auto cloud = ran(built(pool.get_executor(), fake.url()));
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->base(), fake.url());
  // A refusal made on the pool comes back as an ordinary error with its kind intact.
  auto refused = ran(built(pool.get_executor(), "http://example.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CloudError::Kind::PlainElsewhere);
  pool.join();
}

TEST(CloudBody, Read) {
  // Reading a body does not fail: blank input is null, and whatever is not JSON, such as the
  // cut-off {"a":, becomes a string of the text itself. Of duplicate keys the last wins. A byte
  // that is not valid UTF-8 turns into U+FFFD, written here as its three bytes. Those literals are
  // split because a hex escape takes in every hex digit that follows, and "ab" would be read as
  // part of it.
  const std::pair<std::string, json::Value> rows[] = {
      {"", nullptr},
      {" \t\r\n ", nullptr},
      {"ok", "ok"},
      {"{}", json::Value::object()},
      {R"({"a":1,"a":2})", json::Value{{"a", 2}}},
      {" [1, 2] ", json::Value{1, 2}},
      {"\xff"
       "ab",
       "\xef\xbf\xbd"
       "ab"},
      {"{\"a\":", "{\"a\":"},
  };
  for (const auto& [bytes, value] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(body_of(bytes), value);
  }
}

TEST(CloudSkew, RfcDates) {
  using namespace std::chrono;
  // 2025-06-03T10:00:00Z, a Tuesday.
  auto at = system_clock::time_point(seconds(1'748'944'800));
  struct Row {
    std::string date;
    std::optional<std::int64_t> skew;
  };
  // Skew is the date minus the local time in seconds, positive when the cloud is ahead. The zone
  // is applied first: 10:00:00 -0130 is 11:30:00 UTC, which is 5400 seconds after 10:00:00, while
  // 12:00:00 +0200 and 05:00:00 EST are both 10:00:00 UTC. Weekday and seconds may be left out,
  // but a date without a zone gives no skew.
  const Row rows[] = {
      {"Tue, 03 Jun 2025 10:00:00 GMT", 0},
      {"Tue, 03 Jun 2025 09:59:50 GMT", -10},
      {"  Tue, 03 Jun 2025 10:00:10 +0000  ", 10},
      {"3 Jun 2025 12:00:00 +0200", 0},
      {"Tue, 3 Jun 2025 05:00:00 EST", 0},
      {"Tue, 03 Jun 2025 10:00 UT", 0},
      {"Tue, 03 jun 2025 10:00:00 -0130", 5'400},
      {"Wed, 03 Jun 2025 10:00:00 GMT", std::nullopt}, // the wrong weekday
      {"Tue, 31 Jun 2025 10:00:00 GMT", std::nullopt},
      {"Tue, 03 Jun 2025 24:00:00 GMT", std::nullopt},
      {"2025-06-03T10:00:00Z", std::nullopt},
      {"no date", std::nullopt},
      {"", std::nullopt},
      {"Tue, 03 Jun 2025 10:00:00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.date);
    EXPECT_EQ(skew_of(row.date, at), row.skew);
  }
  // Late in the second: a date names a whole second, and is read against the whole second.
  const auto late = at + milliseconds(999);
  // The local time is cut to 10:00:00 before subtracting, giving 61. With its fraction kept, the
  // difference would be 60.001 seconds and come out as 60.
  EXPECT_EQ(skew_of("Tue, 03 Jun 2025 10:01:01 GMT", late), 61);
  EXPECT_EQ(skew_of("Tue, 03 Jun 2025 10:01:00 GMT", late), 60);
  EXPECT_EQ(skew_of("Tue, 03 Jun 2025 09:58:59 GMT", late), -61);
  // Against the local clock, ten seconds behind it.
  auto now = system_clock::now();
  // The header format has no fractions, so the time is floored to a whole second first; the
  // difference is then exactly ten seconds at whatever moment the test runs.
  auto earlier = floor<seconds>(now) - seconds(10);
  auto text =
      fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(system_clock::to_time_t(earlier)));
  EXPECT_EQ(skew_of(text, now), -10);
}

TEST(CloudChannel, Under) {
  struct Row {
    std::vector<std::string> segments;
    std::optional<std::string> path;
  };
  // Characters other than letters, digits and hyphens each become one hyphen, counted in UTF-16
  // units: é is two bytes but one hyphen, and the emoji, a surrogate pair, gives two. Different
  // segments can therefore share a path, as agt_1 and agt-1 would. A segment of 50 characters fits
  // and one of 51 does not. One empty segment spoils the whole path, while no segments at all give
  // the prefix unchanged.
  const std::vector<Row> rows = {
      {{}, "/base"},
      {{"two words#1"}, "/base/two-words-1"},
      {{"agt_1", "x-y"}, "/base/agt-1/x-y"},
      {{"\xf0\x9f\x98\x80"}, "/base/--"},
      {{"\xc3\xa9t\xc3\xa9"}, "/base/-t-"},
      {{std::string(50, 'a')}, "/base/" + std::string(50, 'a')},
      {{std::string(51, 'a')}, std::nullopt},
      {{"ok", ""}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.value_or("none"));
    EXPECT_EQ(channel::under("/base", row.segments), row.path);
  }
}

} // namespace
} // namespace corvane::cloud
