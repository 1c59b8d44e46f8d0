// With a runtime, `Mirror::act` and `Mirror::delta` only queue on the caller's thread: the
// records are made and enter their lanes on the runtime, acts and live text in the order they
// arrived, each act timed by its arrival.

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "cloud/mirror/mirror.hpp"
#include "scratch.hpp"

namespace corvane::cloud::mirror {
namespace {

namespace asio = boost::asio;
using event::Engine;
using event::Event;
using event::Kind;
using event::Source;
using namespace std::chrono_literals;

TEST(MirrorArrivals, TheCallerOnlyQueuesAndTheRuntimeTakesThemInArrivalOrder) {
  corvane::testing::Scratch scratch;
  const auto home = *home::Home::resolve(scratch.path());
  auto credentials = std::make_shared<machine::Credentials>(
      home::Credential{"m_1", "credential-text-of-this-machine", "http://127.0.0.1:9"});
  link::Severance severance;
  asio::thread_pool blocking{1};
  asio::io_context io;
  Clock::time_point now{};
  Seams seams;
  seams.now = [&now] { return now; };
  auto mirror =
      Mirror::make(home, credentials, severance, io.get_executor(), blocking.get_executor(), seams);

  auto note = [](const char* text) {
    return Event::make(Kind::Note, Engine::ClaudeCode, Source::Hook).with_text(text);
  };
  auto words = [](const char* text) {
    return event::Delta::make(event::DeltaKind::ReplyDelta, Engine::ClaudeCode, std::nullopt, text);
  };
  mirror->act("s", note("a"));
  now += 10ms;
  mirror->act("s", note("b"));
  now += 60ms;
  mirror->act("s", note("c"));
  // The reply releases the live text that came before it, and only that.
  mirror->delta("s", words("before the reply"));
  mirror->act("s", Event::make(Kind::Reply, Engine::ClaudeCode, Source::Hook).with_text("r"));
  mirror->delta("s", words("after it"));
  EXPECT_FALSE(mirror->taken_in());
  mirror->with_lanes([](auto& lanes) { EXPECT_TRUE(lanes.empty()); });

  now += 1h; // entering later changes nothing of what arrived when
  io.run();
  EXPECT_TRUE(mirror->taken_in());
  mirror->with_lanes([](auto& lanes) {
    const Lane& lane = lanes.at("s");
    ASSERT_EQ(lane.unsent.size(), 4U);
    EXPECT_EQ(lane.unsent[0].act["text"], "a");
    EXPECT_TRUE(lane.unsent[0].fresh);
    EXPECT_FALSE(lane.unsent[1].fresh);
    EXPECT_TRUE(lane.unsent[2].fresh);
    EXPECT_EQ(lane.unsent[3].act["kind"], "reply");
    ASSERT_EQ(lane.stream.size(), 1U);
    EXPECT_EQ(lane.stream[0]["text"], "before the reply");
    ASSERT_EQ(lane.held.size(), 1U);
    EXPECT_EQ(lane.held[0].text, "after it");
  });
}

} // namespace
} // namespace corvane::cloud::mirror
