// The link handle: the bounded outbox, the waiting table with its guards and time-outs, the
// delivery of a data frame's items and the fitting of a checkpoint event to one frame.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "cloud/link/link.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::cloud::link {
namespace {

namespace asio = boost::asio;
using corvane::testing::eventually;
using corvane::testing::log_lines;
using corvane::testing::Scratch;
using protocol::Outgoing;
using testing::ran;
using testing::test_io;

// The result of `resolve` is dereferenced unchecked, so the scratch folder has to resolve. The
// link gets the same folder that `log_lines` reads later, which is how the tests see the lines it
// logged.
home::Home home_at(const Scratch& scratch) {
  return *home::Home::resolve(scratch.path());
}

// Used where only the queueing or the waiting matters and not what the frame says.
Outgoing rules_sync() {
  return Outgoing{Outgoing::RulesSync{}};
}

// The sentences are compared whole, so a change of wording in `message()` has to be made here too.
TEST(LinkError, EveryCaseSaysItsSentence) {
  using K = LinkError::Kind;
  struct Row {
    LinkError error;
    std::string message;
    bool fatal;
  };
  // A wrapped error decides for itself whether it is fatal: HTTP 503 inside `LinkError::of` is
  // not, while a wrong scheme inside the same wrapper is. `failed` joins its parts with a colon,
  // so "a" and "b" read "the link failed: a: b".
  const std::vector<Row> rows = {
      {{K::NoAnswer}, "the cloud did not answer in time", false},
      {{K::Dropped}, "the link dropped the request before the cloud answered", false},
      {{K::OutboxFull}, "the link's outbox is full, so the frame was dropped", false},
      {{K::TooManyWaiting}, "too many requests wait on the cloud already", false},
      {LinkError::Tls{"no roots"}, "the runner cannot set up TLS: no roots", true},
      {LinkError::of(CloudError::http_status(503)), "the cloud answered HTTP 503", false},
      {LinkError::of(CloudError::wrong_scheme("ftp://x")),
       "the cloud address ftp://x is neither https:// nor http://", true},
      {{K::CredentialUnfit}, "the machine credential cannot travel in a header", true},
      {LinkError::UnreadableChannel{"x"}, "the cloud named a channel the runner cannot read: x",
       false},
      {LinkError::ForeignAddress{"wss://a for b"},
       "the cloud named a realtime address that is not its own AppSync channel: wss://a for b",
       false},
      {{K::CredentialRefused},
       "the cloud no longer accepts this machine's credential (HTTP 401): pair the machine again",
       true},
      {LinkError::failed({{"a", false}, {"b", true}}), "the link failed: a: b", false},
      {LinkError::Unreachable{"refused"}, "cannot reach the cloud: refused", false},
      {{K::NoAcknowledgement}, "the channel did not acknowledge the connection in time", false},
      {LinkError::ChannelRefused{"no reason given"},
       "the channel refused the machine: no reason given", false},
      {{K::Silent}, "the channel went silent past its keep-alive window", false},
      {{K::Closed}, "the cloud closed the link", false},
      {{K::Rotated},
       "the machine credential was rotated, so the link opens the channel of its new epoch",
       false},
      {{K::StreamMoved},
       "the account's agents stream moved to its next epoch, so the link opens it there",
       false},
      {LinkError::of(proxy::ProxyError(proxy::ProxyError::Kind::Silent, "http://p:1")),
       proxy::ProxyError(proxy::ProxyError::Kind::Silent, "http://p:1").message(), false},
      {LinkError::ProxyBuffers{"http://p:1"},
       "the proxy http://p:1 holds the channel's frames back, so the link cannot work through "
       "it: let the published hosts pass it unbuffered",
       false},
      {LinkError::ProxyIntercepts{"http://p:1"},
       "the proxy http://p:1 answered for the cloud with its own certificate: add its CA with "
       "CORVANE_CA_BUNDLE, or let the published hosts pass it untouched",
       false},
  };
  for (const auto& row : rows) {
    // All rows run through the same two checks, so the trace is what tells which row failed.
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.fatal(), row.fatal);
  }
}

// Nothing runs the io_context here: `send` queues at once and `ready` takes without waiting, so
// the count depends on no timing.
TEST(Link, TheOutboxHolds4096AndDropsTheNextWithOneLine) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  ASSERT_TRUE(receiver);
  // The receiver can be taken only once while it is held; a second call yields nothing.
  EXPECT_FALSE(link.receiver());
  for (std::size_t i = 0; i < outbox_capacity; ++i)
    link.send(rules_sync());
  // The log is still empty after exactly `outbox_capacity` frames, so the last of them was within
  // the limit and the next one is the first to be dropped.
  EXPECT_TRUE(log_lines(scratch.path()).empty());
  link.send(rules_sync());
  EXPECT_EQ(log_lines(scratch.path()),
            std::vector<std::string>{"link: the link's outbox is full, so the frame was dropped"});
  // Of the `outbox_capacity + 1` frames sent, `outbox_capacity` come out again: the overflow cost
  // one frame and left the others in the queue.
  std::size_t queued = 0;
  while (receiver->ready())
    ++queued;
  EXPECT_EQ(queued, outbox_capacity);
}

TEST(Link, FramesQueueInOrderAndTheReceiverHearsTheLinkGo) {
  Scratch scratch;
  // The link lives on the heap so that the test can destroy it while the receiver is still held.
  auto link = std::make_unique<Link>(home_at(scratch), test_io().get_executor());
  auto receiver = link->receiver();
  link->send(Outgoing{Outgoing::SessionsHeld{{"a"}}});
  link->send(Outgoing{Outgoing::SessionsHeld{{"b"}}});
  auto first = ran(receiver->next());
  auto second = ran(receiver->next());
  ASSERT_TRUE(first && second);
  // A frame given to `send` expects no answer and so carries no id; the frames that `request`
  // queues do have one.
  EXPECT_FALSE(first->id);
  EXPECT_EQ(std::get<Outgoing::SessionsHeld>(first->message.message).session_ids[0], "a");
  EXPECT_EQ(std::get<Outgoing::SessionsHeld>(second->message.message).session_ids[0], "b");
  // Both frames are taken by now, so the next call finds an empty queue and has to end with
  // nothing because the link is gone, not wait for a frame that cannot come.
  link.reset();
  EXPECT_FALSE(ran(receiver->next()));
}

TEST(Link, AFrameForAGoneReceiverIsDroppedWithALine) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  { auto receiver = link.receiver(); }
  link.send(rules_sync());
  EXPECT_EQ(log_lines(scratch.path()).size(), 1U);
  // With no receiver a request fails as if the outbox were full. The table has to be empty
  // afterwards, or each failed request would use up one of the `waiting_limit` places.
  auto result = ran(link.request(rules_sync(), std::chrono::seconds(1)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LinkError::Kind::OutboxFull);
  EXPECT_EQ(link.waiting(), 0U);
}

// Runs `body` and the requests it spawned until the io_context has nothing left.
template <class Body> void running(Body body) {
  // An io_context that ran out of work stays stopped, and `run` would then return at once without
  // starting the body. The restart lets one test call this helper several times.
  auto& io = test_io();
  io.restart();
  // The coroutine reaches its captures through the closure it was called on. `body` is a parameter
  // that lives until `run` has returned, so those captures stay valid through every suspension.
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

TEST(Link, ARequestGetsItsAnswerAndLeavesTheTable) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  // The outer optional tells a request that never ended from one that ended with an error.
  std::optional<std::expected<json::Value, LinkError>> got;
  running([&]() -> asio::awaitable<void> {
    // The request is suspended until its answer comes. Awaiting it in the body would keep the body
    // from taking the frame and answering it, so it runs as a coroutine of its own.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          got = co_await link.request(rules_sync(), std::chrono::seconds(30));
        },
        asio::detached);
    auto sent = co_await receiver->next();
    // The checks inside coroutines are EXPECT and not ASSERT, because ASSERT leaves the function
    // with a plain `return`, which a coroutine may not contain.
    EXPECT_TRUE(sent && sent->id);
    EXPECT_EQ(link.waiting(), 1U);
    // The answer finds its request through `re`, which has to repeat the id of the frame that was
    // sent.
    json::Value answer = {{"type", "rules"}, {"re", *sent->id}, {"rules", json::Value::array()}};
    EXPECT_TRUE(link.settle(answer));
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["type"], "rules");
  EXPECT_EQ(link.waiting(), 0U);
}

TEST(Link, TheTimeOutEndsARequestAndALateAnswerIsDroppedQuietly) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  // Nobody reads the outbox during the 20 ms, so the request ends on its timer. Its table entry
  // goes, but its frame stays queued and is taken below to learn the id.
  auto result = ran(link.request(rules_sync(), std::chrono::milliseconds(20)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LinkError::Kind::NoAnswer);
  EXPECT_EQ(link.waiting(), 0U);
  auto sent = receiver->ready();
  ASSERT_TRUE(sent && sent->id);
  // `settle` is true although nobody waits on this id any more: the result says that the message
  // was an answer, not that it reached a request.
  EXPECT_TRUE(link.settle({{"re", *sent->id}, {"type", "rules"}}));
  // A request whose time lies beyond the clock waits without a deadline.
  bool refused = false;
  running([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          // Adding the largest duration to the current time would overflow, and a deadline wrapped
          // into the past would end the request at once with `NoAnswer`. Ending with `Dropped`
          // shows that it was still waiting when `refuse` came.
          auto r = co_await link.request(rules_sync(), std::chrono::nanoseconds::max());
          refused = !r && r.error().kind() == LinkError::Kind::Dropped;
        },
        asio::detached);
    auto next = co_await receiver->next();
    link.refuse(*next->id);
  });
  EXPECT_TRUE(refused);
}

// False means that the value is no answer: a number as `re`, no `re` at all, or a value that is
// not an object. A text `re` is enough for true, even when no request has that id.
TEST(Link, SettleNeedsATextRe) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  EXPECT_FALSE(link.settle({{"re", 4}}));
  EXPECT_FALSE(link.settle({{"type", "rules"}}));
  EXPECT_FALSE(link.settle("re"));
  EXPECT_TRUE(link.settle({{"re", "nobody"}}));
}

TEST(Link, At1024WaitingTheNextIsRefusedUnsentUntilOneEnds) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  std::size_t dropped = 0;
  std::optional<LinkError::Kind> past;
  std::optional<std::expected<json::Value, LinkError>> later;
  running([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < waiting_limit; ++i)
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            auto r = co_await link.request(rules_sync(), std::chrono::seconds(60));
            if (!r && r.error().kind() == LinkError::Kind::Dropped)
              ++dropped;
          },
          asio::detached);
    // Gives the spawned coroutines time to run until each one waits in the table; the limit can
    // only be tested once the table is full.
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(link.waiting(), waiting_limit);
    // This one can be awaited directly, since a request past the limit comes back at once instead
    // of waiting for an answer.
    auto refused = co_await link.request(rules_sync(), std::chrono::seconds(60));
    if (!refused)
      past = refused.error().kind();
    std::vector<std::string> ids;
    while (auto envelope = receiver->ready())
      ids.push_back(*envelope->id);
    // One id for each waiting request and none more: the refused request never put a frame in the
    // outbox.
    EXPECT_EQ(ids.size(), waiting_limit);
    link.refuse(ids.front());
    // The timer has expired already, so this wait ends at once and only gives the other coroutines
    // a turn, in which the refused request can end.
    co_await pause.async_wait(asio::use_awaitable);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          later = co_await link.request(rules_sync(), std::chrono::seconds(60));
        },
        asio::detached);
    // Here the timer is armed again, because the new request needs time to queue its frame before
    // `ready` looks for it.
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
    auto fresh = receiver->ready();
    EXPECT_TRUE(fresh);
    link.settle({{"re", *fresh->id}, {"type", "rules"}, {"rules", json::Value::array()}});
    // Starts at 1 because the first id was refused above. Without this loop `run` would go on
    // until the remaining requests reach their 60 seconds, and they would end with `NoAnswer` and
    // not be counted in `dropped`.
    for (std::size_t i = 1; i < ids.size(); ++i)
      link.refuse(ids[i]);
  });
  EXPECT_EQ(past, LinkError::Kind::TooManyWaiting);
  EXPECT_EQ(dropped, waiting_limit);
  ASSERT_TRUE(later && *later);
}

TEST(Deliver, AnswersSettleOrdersRouteAndUnreadItemsAreLogged) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  std::vector<protocol::Incoming> routed;
  Router router = [&](protocol::Incoming order) { routed.push_back(std::move(order)); };
  std::optional<std::expected<json::Value, LinkError>> refused;
  running([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          refused = co_await link.request(rules_sync(), std::chrono::seconds(30));
        },
        asio::detached);
    auto sent = co_await receiver->next();
    // An answer the contract does not name ends its request at once.
    json::Value frame = {
        {"type", "data"},
        {"event",
         json::Value::array({json::compact(json::Value{{"type", "stop"}, {"sessionId", "agt_a"}}),
                             {{"re", *sent->id}, {"type", "bogus"}},
                             {{"re", 7}, {"type", "stop"}, {"sessionId", "agt_b"}},
                             nullptr,
                             json::compact(json::Value{{"type", "harness"}, {"revision", "3"}})})}};
    // Items may be JSON text or plain objects. The text `stop` is routed; the `bogus` answer
    // refuses the waiting request and logs a line; the numeric `re` makes no answer, so that
    // `stop` is routed as an order; null is passed over silently; the text `harness` is routed.
    // That makes three orders and one line.
    deliver_all(link, router, frame);
  });
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), LinkError::Kind::Dropped);
  ASSERT_EQ(routed.size(), 3U);
  EXPECT_EQ(std::get<protocol::Incoming::Stop>(routed[0].command).session_id, "agt_a");
  EXPECT_EQ(std::get<protocol::Incoming::Stop>(routed[1].command).session_id, "agt_b");
  EXPECT_TRUE(std::holds_alternative<protocol::Incoming::Harness>(routed[2].command));
  auto lines = log_lines(scratch.path());
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("link: refused an answer the contract does not name ("));

  routed.clear();
  // A null or absent `event` delivers nothing and logs nothing. A single object in place of the
  // array is read as one item, so its unknown type brings the only new line and the total to two.
  deliver_all(link, router, {{"type", "data"}, {"event", nullptr}});
  deliver_all(link, router, {{"type", "data"}});
  deliver_all(link, router, {{"type", "data"}, {"event", {{"type", "nothing-known"}}}});
  EXPECT_TRUE(routed.empty());
  lines = log_lines(scratch.path());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].starts_with("link: ignored a command ("));
}

// The index is padded to five digits, so every path is 42 characters long and each entry takes the
// same room for up to 100,000 changes.
event::Event checkpoint_of(std::size_t changes) {
  event::CheckpointAct act;
  act.turn = 1;
  for (std::size_t i = 0; i < changes; ++i)
    act.changes.push_back(
        {fmt::format("src/some/longer/folder/name/file-{:05}.txt", i), event::Change::Modified});
  return event::Event::make(event::Kind::Checkpoint, engine::Engine::ClaudeCode,
                            event::Source::Stream)
      .with_checkpoint(std::move(act));
}

TEST(LinkEvent, ACheckpointTooLargeKeepsTheMostLeadingChangesThatFit) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  auto receiver = link.receiver();
  // The paths alone come to 420,000 characters here, so the event has to be cut before it is
  // queued.
  link.event("agt_x", checkpoint_of(10'000));
  auto sent = receiver->ready();
  ASSERT_TRUE(sent);
  EXPECT_LE(protocol::payload_bytes(*sent), protocol::frame_limit + 0);
  auto& frame = std::get<Outgoing::SessionEvent>(sent->message.message);
  const auto& act = *frame.event.checkpoint;
  ASSERT_LT(act.changes.size(), 10'000U);
  ASSERT_GT(act.changes.size(), 0U);
  EXPECT_EQ(act.changes.front().path, "src/some/longer/folder/name/file-00000.txt");
  // Kept and omitted changes add up to the original count, so the reader of a cut checkpoint still
  // learns its true size.
  EXPECT_EQ(act.omitted.value_or(0), 10'000U - act.changes.size());
  // One more entry would not fit.
  auto bigger = fitted("agt_x", checkpoint_of(10'000), act.changes.size() + 1);
  // Together with the size check on the sent frame this pins the cut exactly: the kept count fits
  // and one more does not.
  EXPECT_GT(protocol::payload_bytes(bigger), protocol::frame_limit);

  link.event("agt_x", checkpoint_of(3));
  auto small = receiver->ready();
  ASSERT_TRUE(small);
  const auto& whole = *std::get<Outgoing::SessionEvent>(small->message.message).event.checkpoint;
  EXPECT_EQ(whole.changes.size(), 3U);
  // `omitted` stays unset when nothing was cut, rather than being set to zero.
  EXPECT_FALSE(whole.omitted);
}

// Zero stands for nothing heard yet. The clock is read after `hear`, so the stored milliseconds
// cannot lie ahead of it, and five seconds are allowed for a slow run.
TEST(Link, HearingStoresTheWallClockAndNeverZero) {
  Scratch scratch;
  Link link(home_at(scratch), test_io().get_executor());
  EXPECT_EQ(link.last_heard(), 0U);
  link.hear();
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_LE(link.last_heard(), now);
  EXPECT_GT(link.last_heard(), now - 5'000);
}

TEST(Severance, WakesEveryWaiterAndStaysRaised) {
  Severance severance;
  int woken = 0;
  running([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            co_await severance.severed();
            ++woken;
          },
          asio::detached);
    asio::steady_timer pause(executor, std::chrono::milliseconds(5));
    // Lets all three coroutines reach their wait first; the zero count then shows that none passed
    // before `raise`.
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(woken, 0);
    severance.raise();
  });
  EXPECT_EQ(woken, 3);
  // A wait that begins after the raise has to pass at once. If the signal only woke those already
  // waiting, this coroutine would stay suspended and the count would stay at 3.
  running([&]() -> asio::awaitable<void> {
    co_await severance.severed();
    ++woken;
  });
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(severance.raised());
}

} // namespace
} // namespace corvane::cloud::link
