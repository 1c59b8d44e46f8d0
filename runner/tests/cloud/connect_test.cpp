// One realtime link connection against the fake cloud on loopback, its timing shortened: the
// order of the set-up, the posting of the outbox with its holds and drops, delivery, the
// heartbeat, the keep-alive window and every way a connection ends.

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/link/connect.hpp"
#include "fake_cloud.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::cloud::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using corvane::testing::log_lines;
using corvane::testing::Scratch;
using fakes::FakeCloud;
using protocol::Outgoing;

// The same value serves as the rig's credential and as text inside a queued frame, so a test can
// look for it in the header that must carry it and in the bodies and messages that must not.
constexpr std::string_view secret = "cmc_m1.SecretSecretSecretSecretSecretSecret000";

// The last part of the channel is the credential's epoch in milliseconds. With the present time a
// connection stays up; with 1, a moment after the start of 1970, the credential counts as old and
// the connection sets about rotating it.
std::string channel_reply(const FakeCloud& fake, std::uint64_t epoch) {
  return json::compact(
      json::Value{{"channel", fmt::format("machines/m1/{}", epoch)},
                  {"agents", "agents/acc/7"},
                  {"realtimeUrl", fmt::format("ws://127.0.0.1:{}/event/realtime", fake.port())},
                  {"host", "abc.appsync-api.eu-west-1.amazonaws.com"},
                  {"region", "eu-west-1"}});
}

// The wall clock is needed here: a steady clock counts from an arbitrary point, and its value
// would mean nothing as a credential epoch.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The parameter is taken by value on purpose. It lives in this coroutine's frame until connect
// ends, whereas the Linking built in connected() is a local that is gone while the io thread still
// works.
asio::awaitable<std::optional<LinkError>> boxed(Linking linking) {
  co_return co_await connect(linking);
}

// Gives the connection's end once it came.
struct Ended {
  std::future<std::optional<LinkError>> future;
  // Blocks until the connection has ended and may be called once, since a std::future hands its
  // value out a single time. The optional is dereferenced unchecked, so the connection must have
  // ended with an error.
  LinkError get() { return *future.get(); }
  std::future_status wait_for(std::chrono::milliseconds limit) { return future.wait_for(limit); }
};

// The link, the fake and a runtime for one connection at a time.
struct Rig {
  // The order of the members is the order in which they are built, and it matters: home needs the
  // scratch path, link needs home and io, outbox comes out of link, and credentials and cloud need
  // the fake's url.
  Scratch scratch;
  home::Home home = *home::Home::resolve(scratch.path());
  FakeCloud fake{FakeCloud::Mode::Plain};
  asio::io_context io;
  // The io thread starts before any connection is spawned. Without this guard io.run() would find
  // no work and return at once, and a later co_spawn would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{2};
  Link link{home, io.get_executor()};
  Receiver outbox = *link.receiver();
  machine::Credentials credentials{home::Credential{"m1", std::string(secret), fake.url()}};
  Cloud cloud = *Cloud::at(fake.url());
  asio::ssl::context tls = *tls::client_config();
  Carried carried;
  // Guards routed and running, which the callbacks of context share with the body of the test.
  std::mutex lock;
  std::vector<protocol::Incoming> routed;
  std::vector<std::string> running;
  // The first callback records each order the connection routes, in order of arrival. The second
  // names the running sessions, from which come the agent subscriptions and the heartbeat's
  // running list; a test fills running to get either.
  Context context{[this](protocol::Incoming order) {
                    std::lock_guard hold(lock);
                    routed.push_back(std::move(order));
                  },
                  [this](std::size_t) {
                    std::lock_guard hold(lock);
                    return running;
                  },
                  {}};
  LinkTiming timing;
  std::thread thread;

  Rig() {
    timing.period = 400ms;
    timing.set_up_limit = 2s;
    // A present epoch keeps rotation out of tests that are about something else. A test can script
    // the same route again before it connects, and the later script is the one served.
    fake.script("GET", "/machine/channel", fakes::reply(200, channel_reply(fake, now_ms())));
    fake.script("POST", "/machine/link", fakes::reply(200, "{}"));
    // Started last, so that the loop runs only once the timing and the default replies are in
    // place.
    thread = std::thread([this] { io.run(); });
  }
  // The thread must be joined before the members go, because handlers on io use them and
  // destroying a joinable std::thread ends the process. Stopping io lets run() return even when a
  // connection is still open.
  ~Rig() {
    work.reset();
    io.stop();
    thread.join();
  }

  // As the supervisor does: the up flag is cleared before each connection.
  Ended connected() {
    // Only this flag is reset. A held frame and the earliest time of the next rotation stay in
    // carried, which is how a second call on the same rig goes on where the first connection
    // ended.
    carried.subscribed = false;
    link.set_up(false);
    Linking linking{cloud,  tls,     link,    outbox, credentials,
                    timing, carried, context, {},     blocking.get_executor(),
                    {}};
    // The coroutine runs on the io thread while the test waits on the future, which also hands
    // over an exception thrown by connect.
    return {asio::co_spawn(io, boxed(linking), asio::use_future)};
  }
  // Keeps the order of the fake's log and leaves out channel lookups and rotations, so index 0 is
  // the first post of the first connection.
  std::vector<fakes::Logged> posts() {
    std::vector<fakes::Logged> found;
    for (auto& r : fake.requests())
      if (r.target == "/machine/link")
        found.push_back(std::move(r));
    return found;
  }
  // A body without a type gives an empty string instead of being left out, so the positions match
  // those of posts().
  std::vector<std::string> posted_types() {
    std::vector<std::string> types;
    for (auto& p : posts())
      types.push_back(json::parse(p.body)->value("type", ""));
    return types;
  }
  std::size_t routed_count() {
    std::lock_guard hold(lock);
    return routed.size();
  }
};

TEST(Connect, SubscribesThenGreetsThenPostsTheQueueInOrderScrubbed) {
  Rig rig;
  // Both frames are queued before there is a connection. That hello is still posted first shows
  // that the greeting does not wait its turn in the outbox.
  rig.link.send(Outgoing{Outgoing::SessionsHeld{{"agt_first"}}});
  rig.link.send(
      Outgoing{Outgoing::ToolCall{std::nullopt, "note", {{"text", std::string(secret)}}}});
  auto ended = rig.connected();
  ASSERT_TRUE(eventually([&] { return rig.posts().size() >= 3; }));
  EXPECT_EQ(rig.posted_types(), (std::vector<std::string>{"hello", "sessions.held", "tool.call"}));
  for (const auto& post : rig.posts()) {
    EXPECT_EQ(post.body.find(secret), std::string::npos) << post.body;
    EXPECT_EQ(post.headers.at("authorization"), fmt::format("Bearer {}", secret));
  }
  // Index 2 is the tool call, whose text was the secret itself, so the marker must stand where the
  // secret was.
  EXPECT_NE(rig.posts()[2].body.find("[redacted by Corvane]"), std::string::npos);
  auto frames = rig.fake.frames();
  ASSERT_GE(frames.size(), 2U);
  EXPECT_EQ(frames[0], R"({"type":"connection_init"})");
  auto subscribe = json::parse(frames[1]);
  // The epoch depends on the time of the run, so only the prefix is really compared. The first 12
  // characters of machines/m1/0 are machines/m1/, the slash in front makes 13, and from index 13
  // on the subscribed channel is joined to its own epoch.
  EXPECT_EQ((*subscribe)["channel"],
            "/" + json::parse(channel_reply(rig.fake, 0))->value("channel", "").substr(0, 12) +
                (*subscribe)["channel"].get<std::string>().substr(13));
  // The subscription carries the bare credential, without the Bearer prefix that the posts have in
  // their header.
  EXPECT_EQ((*subscribe)["authorization"]["Authorization"], secret);
  EXPECT_EQ((*subscribe)["authorization"]["host"], "abc.appsync-api.eu-west-1.amazonaws.com");
  EXPECT_TRUE(rig.link.up());
  // Coming up is itself routed as a Linked order, so the count starts at 1 and the stop below
  // lands at index 1.
  ASSERT_EQ(rig.routed_count(), 1U);
  EXPECT_TRUE(std::holds_alternative<protocol::Incoming::Linked>(rig.routed[0].command));

  // An order is routed; an answer settles its request; a data frame of another id does nothing.
  auto channel = "/" + (*subscribe)["channel"].get<std::string>().substr(1);
  // Sent ahead of the real order on the same socket. Had it been routed, index 1 would hold agt_x
  // instead of agt_a.
  rig.fake.send_all(R"({"type":"data","id":"other","event":{"type":"stop","sessionId":"agt_x"}})");
  // This event is a JSON string that itself holds JSON, hence the escaped quotes, while the rules
  // answer further down is pushed as a plain object. The link has to read both forms.
  ASSERT_EQ(rig.fake.push(channel, R"("{\"type\":\"stop\",\"sessionId\":\"agt_a\"}")"), 1U);
  ASSERT_TRUE(eventually([&] { return rig.routed_count() == 2; }));
  EXPECT_EQ(std::get<protocol::Incoming::Stop>(rig.routed[1].command).session_id, "agt_a");

  // The cloud answers from its own thread once the post is in: pushing waits for the server.
  std::mutex answering_lock;
  std::vector<std::thread> answering;
  rig.fake.on_request([&](const fakes::Logged& request) {
    auto body = json::parse(request.body);
    // Only a post with an id expects an answer. The answer repeats that id in re, which ties it to
    // the waiting request. The thread gets its own copies of channel and id because it outlives
    // this callback.
    if (request.target != "/machine/link" || !body || !body->contains("id"))
      return;
    std::lock_guard hold(answering_lock);
    answering.emplace_back([&rig, channel, id = (*body)["id"].get<std::string>()] {
      (void)rig.fake.push(channel, fmt::format(R"({{"type":"rules","re":"{}","rules":[]}})", id));
    });
  });
  auto asked = asio::co_spawn(rig.io, rig.link.request(Outgoing{Outgoing::RulesSync{}}, 5s),
                              asio::use_future);
  auto answer = asked.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["type"], "rules");
  {
    // A thread left joinable would end the process when the vector is destroyed, so each is joined
    // once the answer is in.
    std::lock_guard hold(answering_lock);
    for (auto& t : answering)
      t.join();
  }

  rig.fake.close_sockets();
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::Closed);
  EXPECT_NE(std::find(log_lines(rig.scratch.path()).begin(), log_lines(rig.scratch.path()).end(),
                      "link subscribed"),
            log_lines(rig.scratch.path()).end());
}

TEST(Connect, WithoutASubscriptionNothingIsPostedAndSilenceEndsIt) {
  Rig rig;
  fakes::Realtime realtime;
  realtime.subscribe = false;
  // The acknowledgement sets how long the channel may stay silent. With neither a subscription nor
  // keep-alive frames the limit runs out well inside the 3 s allowed below.
  realtime.ack_limit = "300";
  rig.fake.realtime(realtime);
  rig.link.send(Outgoing{Outgoing::SessionsHeld{{"agt_first"}}});
  auto ended = rig.connected();
  ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::Silent);
  EXPECT_TRUE(rig.posts().empty());
  EXPECT_FALSE(rig.carried.subscribed);
  // The queued frame is still in the outbox, so a connection that never subscribed loses nothing
  // and a later one can post it.
  EXPECT_TRUE(rig.outbox.ready());
}

TEST(Connect, KeepAliveFramesKeepItUp) {
  Rig rig;
  fakes::Realtime realtime;
  realtime.ack_limit = "300";
  // A frame every 100 ms falls well inside the limit of 300 and starts it afresh each time. The
  // connection must then outlast a whole second, more than three such limits.
  realtime.keep_alive = 100ms;
  rig.fake.realtime(realtime);
  auto ended = rig.connected();
  EXPECT_EQ(ended.wait_for(1s), std::future_status::timeout);
  // Raising the severance ends a healthy connection from the test's side, and the end then reads
  // CredentialRefused. Other tests close their connections in the same way.
  rig.link.severance().raise();
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::CredentialRefused);
}

TEST(Connect, AHeld503IsPostedAgainAPeriodLaterAnd400IsDroppedAtOnce) {
  Rig rig;
  // The replies are used in turn, one a post: hello gets 200, the sessions frame gets 503, 429 and
  // then 200, and the request after it gets 400.
  rig.fake.script("POST", "/machine/link",
                  fakes::reply(200, "{}").then(503).then(429).then(200).then(400).then(200));
  auto ended = rig.connected();
  ASSERT_TRUE(eventually([&] { return rig.posts().size() == 1; }));
  rig.link.send(Outgoing{Outgoing::SessionsHeld{{"agt_held"}}});
  ASSERT_TRUE(eventually([&] { return rig.posts().size() == 4; }));
  auto posts = rig.posts();
  // The second and fourth posts are the first and last attempts at one frame. Equal bodies show
  // that it was kept as it was through both holds, not built anew or overtaken.
  EXPECT_EQ(posts[1].body, posts[3].body);
  auto lines = log_lines(rig.scratch.path());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "link: uplink held (the cloud answered HTTP 503)"),
      lines.end());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "link: uplink held (the cloud answered HTTP 429)"),
      lines.end());
  // A request whose frame is dropped ends at once.
  auto asked = asio::co_spawn(rig.io, rig.link.request(Outgoing{Outgoing::RulesSync{}}, 60s),
                              asio::use_future);
  // The request itself would wait 60 s, so an end within 3 s can only come from the dropped frame
  // and not from that limit.
  ASSERT_EQ(asked.wait_for(3s), std::future_status::ready);
  auto answer = asked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), LinkError::Kind::Dropped);
  lines = log_lines(rig.scratch.path());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "link: uplink dropped a frame (the cloud answered HTTP 400)"),
            lines.end());
  // Unlike a data frame with a foreign id, which is ignored, an error frame ends the connection
  // whatever id it names. It has no errors field here, hence "no reason given".
  rig.fake.send_all(R"({"type":"error","id":"unrelated"})");
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  auto error = ended.get();
  EXPECT_EQ(error.message(), "the channel refused the machine: no reason given");
}

TEST(Connect, AFrameHeldWhenTheConnectionEndsIsPostedAfterTheNextHello) {
  Rig rig;
  rig.fake.script("POST", "/machine/link", fakes::reply(200, "{}").then(503).then(200));
  auto ended = rig.connected();
  ASSERT_TRUE(eventually([&] { return rig.posts().size() == 1; }));
  rig.link.send(Outgoing{Outgoing::ToolCall{std::nullopt, "agt_held", json::Value::object()}});
  ASSERT_TRUE(eventually([&] { return rig.posts().size() == 2; }));
  // The close comes right after the 503, before the period is over, so the frame has been tried
  // once and is still waiting for its second attempt.
  rig.fake.close_sockets();
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::Closed);
  // The frame has already left the outbox, so carried is the one place that brings it to the next
  // connection.
  ASSERT_TRUE(rig.carried.held);
  rig.link.send(Outgoing{Outgoing::ToolCall{std::nullopt, "agt_later", json::Value::object()}});
  auto again = rig.connected();
  // Two posts came from the first connection, hello and the failed attempt. The second adds hello,
  // the held frame and the later one, in that order, which makes five.
  ASSERT_TRUE(eventually([&] { return rig.posts().size() == 5; }));
  auto posts = rig.posts();
  EXPECT_EQ(json::parse(posts[2].body)->value("type", ""), "hello");
  EXPECT_NE(posts[3].body.find("agt_held"), std::string::npos);
  EXPECT_NE(posts[4].body.find("agt_later"), std::string::npos);
  rig.link.severance().raise();
  EXPECT_EQ(again.get().kind(), LinkError::Kind::CredentialRefused);
}

TEST(Connect, AnIdleLinkBeatsEveryPeriodAndABusyOneDoesNot) {
  Rig rig;
  {
    // Set before connecting, because the agent streams of the sessions running at that moment are
    // subscribed along with the machine's channel.
    std::lock_guard hold(rig.lock);
    rig.running = {"agt_a", "agt_b"};
  }
  std::mutex times_lock;
  std::vector<std::chrono::steady_clock::time_point> beats;
  rig.fake.on_request([&](const fakes::Logged& request) {
    if (request.body.find(R"("type":"heartbeat")") != std::string::npos) {
      std::lock_guard hold(times_lock);
      beats.push_back(std::chrono::steady_clock::now());
    }
  });
  auto ended = rig.connected();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(times_lock);
    return beats.size() >= 3;
  }));
  {
    std::lock_guard hold(times_lock);
    for (std::size_t i = 1; i < beats.size(); ++i) {
      auto gap = beats[i] - beats[i - 1];
      // The period is 400 ms. The lower bound leaves 20 ms for uneven arrival at the fake, and the
      // upper one stays below 800 ms, so a single missed beat would fail the test.
      EXPECT_GE(gap, 380ms);
      EXPECT_LE(gap, 700ms);
    }
  }
  auto posts = rig.posts();
  auto beat = json::parse(posts.back().body);
  EXPECT_EQ((*beat)["running"], json::Value::array({"agt_a", "agt_b"}));
  // The running sessions' agent streams were subscribed on the same socket.
  auto subscriptions = rig.fake.subscriptions();
  // One subscription for the machine's channel and one each for agt_a and agt_b.
  EXPECT_EQ(subscriptions.size(), 3U);
  rig.link.severance().raise();
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::CredentialRefused);
}

TEST(Connect, TheChannelLookupsRefusalsEndItBeforeAnySocket) {
  struct Row {
    fakes::Scripted reply;
    std::string message;
  };
  Rig probe;
  // Two rows refuse by status and three by content: a reply without host, an epoch 1x that is not
  // a number, and an agents path that lacks the epoch which agents/acc/7 ends in.
  const std::vector<Row> rows = {
      {fakes::reply(401), "the cloud no longer accepts this machine's credential (HTTP 401): pair "
                          "the machine again"},
      {fakes::reply(500), "the cloud answered HTTP 500"},
      {fakes::reply(200, R"({"channel":"a/1","agents":"agents/x/1","realtimeUrl":"ws://x"})"),
       "the cloud named a channel the runner cannot read: missing field `host`"},
      {fakes::reply(
           200,
           R"({"channel":"a/1x","agents":"agents/x/1","realtimeUrl":"ws://127.0.0.1:1/event/realtime","host":"h"})"),
       "the cloud named a channel the runner cannot read: a/1x names no credential epoch"},
      {fakes::reply(
           200,
           R"({"channel":"a/1","agents":"agents/x","realtimeUrl":"ws://127.0.0.1:1/event/realtime","host":"h"})"),
       "the cloud named a channel the runner cannot read: agents/x names no agents stream of an "
       "account epoch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Rig rig;
    rig.fake.script("GET", "/machine/channel", row.reply);
    EXPECT_EQ(rig.connected().get().message(), row.message);
    // The lookup comes before the socket, so a refused or unreadable reply must leave the realtime
    // endpoint untouched.
    EXPECT_EQ(rig.fake.sockets(), 0U);
  }
}

TEST(Connect, ACredentialNoHeaderCarriesEndsItForGood) {
  Rig rig;
  // A line break cannot stand in an HTTP header value. Trying again would not change that, which
  // is why this end is fatal.
  rig.credentials.replace(home::Credential{"m1", "bad\ncredential", rig.fake.url()});
  auto ended = rig.connected().get();
  EXPECT_EQ(ended.kind(), LinkError::Kind::CredentialUnfit);
  EXPECT_TRUE(ended.fatal());
  // The message must explain the failure without quoting the credential, and the empty request log
  // shows that the check comes even before the channel lookup.
  EXPECT_EQ(ended.message().find("bad"), std::string::npos);
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST(Connect, AnAcknowledgementThatNeverComesOrARefusalEndsIt) {
  {
    Rig rig;
    fakes::Realtime realtime;
    realtime.acknowledge = false;
    rig.fake.realtime(realtime);
    // The limit has to pass in full here, so it is cut from the rig's 2 s. It must be set before
    // connected() hands the timing over.
    rig.timing.set_up_limit = 300ms;
    EXPECT_EQ(rig.connected().get().kind(), LinkError::Kind::NoAcknowledgement);
  }
  {
    Rig rig;
    fakes::Realtime realtime;
    // Sent in place of the acknowledgement. The errors array appears in the message just as it was
    // received.
    realtime.instead = R"({"type":"connection_error","errors":[{"errorType":"x"}]})";
    rig.fake.realtime(realtime);
    EXPECT_EQ(rig.connected().get().message(),
              R"(the channel refused the machine: [{"errorType":"x"}])");
  }
}

TEST(Connect, TheAgentsChannelIsCheckedAgainOnlyWhileStreamsRun) {
  struct Row {
    std::string name;
    bool running;
    std::string agents_later; // the agents channel the lookups name after link-up; "503" fails
    // Without a kind the connection is expected to stay up for the whole wait.
    std::optional<LinkError::Kind> kind;
  };
  const std::vector<Row> rows = {
      {"moved while a stream runs", true, "agents/acc/8", LinkError::Kind::StreamMoved},
      {"a failed check while a stream runs", true, "503", LinkError::Kind::Cloud},
      {"unmoved while a stream runs", true, "agents/acc/7", std::nullopt},
      {"moved with no stream", false, "agents/acc/8", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    struct Lookups {
      std::mutex lock;
      std::size_t count = 0;
      std::string agents = "agents/acc/7";
    };
    Rig rig;
    // Shared because the handler is kept by the fake, which was declared earlier and so outlives
    // this local. The handler's own pointer keeps the counter and its lock alive until then.
    auto lookups = std::make_shared<Lookups>();
    const auto port = rig.fake.port();
    // A handler instead of a script lets the agents channel change while the connection is up. The
    // epoch is taken afresh for each reply, so no rotation gets in the way.
    rig.fake.handle("GET", "/machine/channel", [lookups, port](const fakes::Logged&) {
      std::lock_guard hold(lookups->lock);
      ++lookups->count;
      if (lookups->agents == "503")
        return fakes::reply(503, "{}");
      return fakes::reply(
          200, json::compact(json::Value{
                   {"channel", fmt::format("machines/m1/{}", now_ms())},
                   {"agents", lookups->agents},
                   {"realtimeUrl", fmt::format("ws://127.0.0.1:{}/event/realtime", port)},
                   {"host", "abc.appsync-api.eu-west-1.amazonaws.com"}}));
    });
    if (row.running) {
      std::lock_guard hold(rig.lock);
      rig.running = {"agt_a"};
    }
    auto ended = rig.connected();
    // The change below must wait for the first lookup and the subscriptions. Made earlier, it
    // would be what the link sees at admission, and no move would be noticed.
    ASSERT_TRUE(eventually([&] {
      return rig.link.up() && rig.fake.subscriptions().size() == (row.running ? 2U : 1U);
    }));
    {
      std::lock_guard hold(lookups->lock);
      lookups->agents = row.agents_later;
    }
    // Past two periods (400 ms each) of ticks every 100 ms.
    auto status = ended.future.wait_for(1500ms);
    const auto count = [&] {
      std::lock_guard hold(lookups->lock);
      return lookups->count;
    }();
    if (row.kind) {
      ASSERT_EQ(status, std::future_status::ready);
      auto end = ended.get();
      EXPECT_EQ(end.kind(), *row.kind) << end.message();
      EXPECT_FALSE(end.fatal());
      if (*row.kind == LinkError::Kind::StreamMoved) {
        EXPECT_EQ(end.message(), "the account's agents stream moved to its next epoch, so the "
                                 "link opens it there");
      }
      // One lookup at admission and one check: the first check that fails or finds another epoch
      // ends the connection.
      EXPECT_EQ(count, 2U);
      continue;
    }
    EXPECT_EQ(status, std::future_status::timeout);
    if (row.running) {
      // The 1500 ms wait holds three periods of 400 ms, so about four lookups are due; asking for
      // three leaves room for a slow run.
      EXPECT_GE(count, 3U); // the lookup at admission, then one a period
    } else {
      EXPECT_EQ(count, 1U); // no stream, no check
    }
    rig.link.severance().raise();
    EXPECT_EQ(ended.get().kind(), LinkError::Kind::CredentialRefused);
  }
}

// A machine whose stored credential is a day old: the first subscribed connection rotates it.
struct Aged : Rig {
  home::Credential stored{"m1", std::string(secret), fake.url()};
  Aged() {
    // The flag picks the slot: false is the credential in use, true the pending successor. The
    // tests read both back through held_in.
    if (!home.keep_in(false, stored, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    // Replaces the present epoch scripted by Rig with 1. No connection has been spawned yet, so
    // none can see the first reply.
    fake.script("GET", "/machine/channel", fakes::reply(200, channel_reply(fake, 1)));
  }
  bool logged(std::string_view line) {
    auto lines = log_lines(scratch.path());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(Rotation, TheSuccessorIsPendingBeforeTheCloudHearsOfItAndPromotedOnItsYes) {
  Aged rig;
  std::optional<home::Credential> pending_at_arrival;
  std::string named;
  // Runs while the rotate request is being served, so it sees the store as it was before the cloud
  // answered. Read after the end, the pending slot would be empty, because promotion clears it.
  rig.fake.on_request([&](const fakes::Logged& request) {
    if (request.target != "/machine/rotate")
      return;
    named = json::parse(request.body)->value("credential", "");
    if (auto pending = rig.home.held_in(true))
      pending_at_arrival = *pending;
  });
  rig.fake.script("POST", "/machine/rotate", fakes::reply(200, "{}"));
  auto ended = rig.connected();
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::Rotated);
  ASSERT_TRUE(pending_at_arrival);
  EXPECT_EQ(pending_at_arrival->credential, named);
  EXPECT_EQ(pending_at_arrival->machine_id, "m1");
  EXPECT_NE(named, secret);
  EXPECT_EQ(rig.home.held_in(false)->credential, named);
  EXPECT_FALSE(rig.home.held_in(true));
  EXPECT_EQ(rig.credentials.current().credential, named);
  auto known = rig.credentials.known();
  // The old secret stays among the known credentials although current() now returns the successor.
  EXPECT_NE(std::find(known.begin(), known.end(), std::string(secret)), known.end());
  EXPECT_TRUE(rig.logged("link: credential rotated"));
  EXPECT_FALSE(rig.carried.not_before);
}

TEST(Rotation, AnUnconfirmedRotationIsSettledByTheNextAdmission) {
  Aged rig;
  // A 500 leaves open whether the cloud took the successor, so both credentials are kept: the old
  // one stays current and the new one pending. The connection still ends as Rotated, and the next
  // admission has to find out.
  rig.fake.script("POST", "/machine/rotate", fakes::reply(500, "{}"));
  EXPECT_EQ(rig.connected().get().kind(), LinkError::Kind::Rotated);
  EXPECT_TRUE(rig.logged("link: the rotation is unconfirmed (the cloud answered HTTP 500); the "
                         "link asks the cloud which credential it holds"));
  ASSERT_TRUE(rig.carried.not_before);
  auto pending = rig.home.held_in(true);
  ASSERT_TRUE(pending);
  EXPECT_EQ(rig.credentials.current().credential, secret);

  // The cloud that still knows only the old credential refuses the pending one.
  rig.fake.bearer(std::string(secret));
  auto kept = rig.connected();
  ASSERT_TRUE(eventually([&] { return rig.link.up(); }));
  EXPECT_TRUE(
      rig.logged("link: the cloud has not taken the pending credential, so it stays pending"));
  EXPECT_TRUE(rig.home.held_in(true));
  rig.link.severance().raise();
  EXPECT_EQ(kept.get().kind(), LinkError::Kind::CredentialRefused);
}

TEST(Rotation, APendingCredentialTheCloudTookIsPromotedAtAdmission) {
  Aged rig;
  rig.fake.script("POST", "/machine/rotate", fakes::reply(500, "{}"));
  EXPECT_EQ(rig.connected().get().kind(), LinkError::Kind::Rotated);
  auto pending = *rig.home.held_in(true);
  // The opposite case: the fake now accepts only the successor, as if the cloud had stored it and
  // just the reply had gone wrong. Admission with it is proof enough to promote it.
  rig.fake.bearer(pending.credential);
  Severance& severance = rig.link.severance();
  auto again = rig.connected();
  ASSERT_TRUE(eventually([&] { return rig.link.up(); }));
  EXPECT_TRUE(rig.logged("link: credential rotated"));
  EXPECT_EQ(rig.credentials.current().credential, pending.credential);
  EXPECT_EQ(rig.home.held_in(false)->credential, pending.credential);
  EXPECT_FALSE(rig.home.held_in(true));
  severance.raise();
  EXPECT_EQ(again.get().kind(), LinkError::Kind::CredentialRefused);
}

TEST(Rotation, AMachineWithoutACredentialStoreRetriesAnHourLater) {
  Rig rig;
  // The epoch is old, but unlike Aged this rig never stored its credential in home, so there is no
  // place for a successor.
  rig.fake.script("GET", "/machine/channel", fakes::reply(200, channel_reply(rig.fake, 1)));
  auto ended = rig.connected();
  ASSERT_TRUE(eventually([&] {
    auto lines = log_lines(rig.scratch.path());
    return std::find(lines.begin(), lines.end(),
                     "link: credential not rotated (this machine keeps no credential store)") !=
           lines.end();
  }));
  // The connection is still up at this point: a rotation that cannot be done is put off through
  // not_before and does not end the link.
  rig.link.severance().raise();
  EXPECT_EQ(ended.get().kind(), LinkError::Kind::CredentialRefused);
  EXPECT_TRUE(rig.carried.not_before);
}

} // namespace
} // namespace corvane::cloud::link
