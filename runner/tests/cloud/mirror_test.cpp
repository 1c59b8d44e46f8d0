// The mirror's posting tasks against a fake cloud that stores acts once per sequence number and
// scripts faults: many sessions from many threads through 503s, delays and cut answers; a 401;
// retries and their log line; live text with planted secrets; hand sessions.

#include <atomic>
#include <chrono>
#include <random>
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

#include "cloud/mirror/mirror.hpp"
#include "fake_cloud.hpp"
#include "fake_mirror.hpp"
#include "ids/ids.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::cloud::mirror {
namespace {

namespace asio = boost::asio;
using corvane::testing::eventually;
using corvane::testing::log_lines;
using corvane::testing::Scratch;
using event::Engine;
using event::Event;
using event::Kind;
using event::Source;
using fakes::FakeCloud;
using fakes::FakeMirror;
using json::Value;
using namespace std::chrono_literals;

std::string agt_of(int n) {
  return fmt::format("agt_0{:025}", n);
}

// A mirror posting into a fake cloud from a runtime of its own.
struct Posting : ::testing::Test {
  Scratch scratch;
  home::Home home = *home::Home::resolve(scratch.path());
  FakeCloud fake{FakeCloud::Mode::Plain};
  FakeMirror cloud{fake};
  std::shared_ptr<machine::Credentials> credentials = std::make_shared<machine::Credentials>(
      home::Credential{"m_1", "credential-text-of-this-machine", fake.url()});
  link::Severance severance;
  asio::thread_pool blocking{2};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::vector<std::thread> runners;
  std::shared_ptr<Mirror> mirror;

  void SetUp() override {
    Seams seams;
    seams.timing = Timing{5ms, 100ms, 5ms, 40ms};
    seams.cloud = [url = fake.url()] { return Cloud::at(url); };
    mirror = Mirror::make(home, credentials, severance, io.get_executor(), blocking.get_executor(),
                          seams);
    for (int i = 0; i < 2; ++i)
      runners.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // The mirror and its kept connections go before the io_context they ran on.
    severance.raise();
    work.reset();
    mirror.reset();
    io.stop();
    for (auto& runner : runners)
      runner.join();
  }
  static Event note(std::string text) {
    return Event::make(Kind::Note, Engine::ClaudeCode, Source::Hook).with_text(std::move(text));
  }
  std::size_t logged(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : log_lines(scratch.path()))
      n += line.find(part) != std::string::npos;
    return n;
  }
  template <class T> T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

TEST_F(Posting, ManySessionsFromManyThreadsAreStoredOnceAndInOrderThroughFaults) {
  cloud.random({.unavailable = 0.2, .cut = 0.2, .delay_most = 5ms, .seed = 7});
  constexpr int threads = 8;
  constexpr int sessions = 64;
  constexpr int acts = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([this, t] {
      std::mt19937 pause(static_cast<unsigned>(t));
      for (int a = 0; a < acts; ++a)
        for (int s = t; s < sessions; s += threads) {
          const auto session = agt_of(s);
          if (a == 0)
            mirror->attach(session, fmt::format("native-{}", s), BindKind::Native);
          mirror->act(session, note(fmt::format("{} {}", s, a)));
          if (pause() % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pause() % 500));
        }
    });
  for (auto& writer : writers)
    writer.join();
  auto all_stored = [&] {
    for (int s = 0; s < sessions; ++s)
      if (cloud.acts(fmt::format("nativeId:native-{}", s)).size() < acts)
        return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_stored, 60s));
  for (int s = 0; s < sessions; ++s) {
    auto stored = cloud.acts(fmt::format("nativeId:native-{}", s));
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(acts));
    for (int a = 0; a < acts; ++a)
      EXPECT_EQ(stored[a]["text"], fmt::format("{} {}", s, a));
  }
  EXPECT_EQ(cloud.bodies("native").size() >= sessions, true);
  EXPECT_EQ(logged("is no longer mirrored"), 0U);
}

TEST_F(Posting, A401StopsEveryLaneAndRaisesTheSeverance) {
  for (int s = 0; s < 4; ++s)
    mirror->attach(agt_of(s), fmt::format("n{}", s), BindKind::Resumed);
  cloud.script("acts", FakeMirror::Fault::of(401));
  mirror->act(agt_of(0), note("refused"));
  ASSERT_TRUE(eventually([&] { return severance.raised(); }, 10s));
  // The severance is raised first, so that every part stops at once; the line and the lanes
  // follow on the posting thread.
  const auto all_stopped = [&] {
    bool stopped = true;
    mirror->with_lanes([&](auto& lanes) {
      for (auto& [session, lane] : lanes)
        stopped = stopped && lane.stopped;
    });
    return stopped;
  };
  ASSERT_TRUE(eventually(all_stopped, 10s));
  EXPECT_EQ(logged("mirror stopped: the cloud no longer accepts this machine's credential"), 1U);
  mirror->act(agt_of(1), note("after"));
  mirror->with_lanes([](auto& lanes) {
    for (auto& [session, lane] : lanes) {
      EXPECT_TRUE(lane.stopped) << session;
      EXPECT_TRUE(lane.unsent.empty()) << session;
    }
  });
  // Nothing more is posted, and a hand session is refused without a call.
  const auto before = cloud.all_bodies().size();
  auto hand = run(mirror->hand(Value{{"engineId", "claude-code"}}));
  EXPECT_EQ(hand.kind, Posted::Kind::Unpaired);
  EXPECT_EQ(cloud.all_bodies().size(), before);
}

TEST_F(Posting, FailuresInARowLogOneLineAndASuccessStartsANewSeries) {
  const auto session = agt_of(1);
  mirror->attach(session, "n1", BindKind::Resumed);
  for (int i = 0; i < 5; ++i)
    cloud.script("acts", FakeMirror::Fault::of(503));
  mirror->act(session, note("a"));
  ASSERT_TRUE(eventually([&] { return cloud.acts("nativeId:n1").size() == 1; }, 10s));
  EXPECT_EQ(logged(fmt::format("mirror: {} waits to post its acts (HTTP 503)", session)), 1U);
  cloud.script("acts", FakeMirror::Fault::of(429));
  mirror->act(session, note("b"));
  ASSERT_TRUE(eventually([&] { return cloud.acts("nativeId:n1").size() == 2; }, 10s));
  EXPECT_EQ(logged(fmt::format("mirror: {} waits to post its acts (HTTP 429)", session)), 1U);
}

TEST_F(Posting, RefusalsHaltOneLaneWithTheirText) {
  mirror->attach(agt_of(1), "n1", BindKind::Resumed);
  mirror->attach(agt_of(2), "n2", BindKind::Native);
  cloud.script("acts", FakeMirror::Fault::of(402, "quota_full"));
  cloud.script("native", FakeMirror::Fault::of(403, "Not-Allowed"));
  mirror->act(agt_of(1), note("a"));
  ASSERT_TRUE(eventually([&] { return logged("is no longer mirrored") == 2; }, 10s));
  EXPECT_EQ(logged(fmt::format("mirror: {} is no longer mirrored: the Corvane cloud stores nothing "
                               "more for this session's acts (HTTP 402, quota_full)",
                               agt_of(1))),
            1U);
  EXPECT_EQ(logged(fmt::format("mirror: {} is no longer mirrored: the Corvane cloud refused this "
                               "session's native id (HTTP 403)",
                               agt_of(2))),
            1U);
}

TEST_F(Posting, LiveTextKeepsPlantedSecretsOutOfEveryBodyAndEveryRun) {
  const std::string secret = "Qm7xWv2pLk9zRt4N";
  credentials->replace(home::Credential{"m_1", secret, fake.url()});
  const auto session = agt_of(9);
  mirror->attach(session, "live", BindKind::Resumed);
  std::mt19937 sizes(3);
  std::map<std::string, std::string> sent;
  for (int round = 0; round < 20; ++round)
    for (const char* agent : {"A", "B"}) {
      std::string text = fmt::format("line {} of {} holds {} inside\nand more ", round, agent,
                                     round % 3 == 0 ? secret : "nothing");
      sent[agent] += text;
      for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 1 + sizes() % 7;
        mirror->delta(session,
                      event::Delta::make(event::DeltaKind::ReplyDelta, Engine::ClaudeCode,
                                         event::Agent{agent, "helper", agent}, text.substr(at, n)));
        at += n;
      }
    }
  mirror->act(session,
              Event::status_event(Engine::ClaudeCode, Source::Stream, event::Status::Done));
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t items = 0;
        for (const auto& body : cloud.bodies("stream"))
          items += body["deltas"].size();
        return items > 0 && cloud.acts("nativeId:live").size() == 1;
      },
      10s));
  std::this_thread::sleep_for(100ms);
  std::map<std::string, std::string> joined;
  for (const auto& body : cloud.bodies("stream"))
    for (const auto& item : body["deltas"])
      joined[item["agent"]["id"].get<std::string>()] += item["text"].get<std::string>();
  for (const auto& raw : cloud.raw_bodies())
    EXPECT_EQ(raw.find(secret), std::string::npos);
  for (const auto& [agent, text] : joined) {
    EXPECT_EQ(text.find(secret), std::string::npos) << agent;
    EXPECT_NE(text.find(redact::replacement_text), std::string::npos) << agent;
  }
  EXPECT_EQ(joined.size(), 2U);
}

TEST_F(Posting, AHandSessionIsNamedByTheCloudAndItsBodyScrubbed) {
  auto made = run(mirror->hand(Value{{"engineId", "claude-code"},
                                     {"nativeId", "abc"},
                                     {"folder", "/tmp/credential-text-of-this-machine"}}));
  ASSERT_EQ(made.kind, Posted::Kind::Answered);
  EXPECT_TRUE(ids::is_public("agt", made.body["sessionId"].get<std::string>()));
  ASSERT_EQ(cloud.bodies("hand").size(), 1U);
  EXPECT_EQ(cloud.bodies("hand")[0]["folder"],
            std::string("/tmp/") + std::string(redact::replacement_text));
  cloud.script("hand", FakeMirror::Fault::of(402, "full"));
  auto full = run(mirror->hand(Value{{"engineId", "codex"}}));
  EXPECT_EQ(full.kind, Posted::Kind::Refused);
  EXPECT_EQ(full.reason, "the Corvane cloud stores nothing more for this hand session (HTTP 402, "
                         "full): free room in Corvane, then start the session again");
}

} // namespace
} // namespace corvane::cloud::mirror
