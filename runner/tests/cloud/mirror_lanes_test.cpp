// The mirror's lanes, taken step by step on a test clock with no posting task: the lane cap,
// the unsent cap, freshness, naming, numbering, batches, answers, back-off and live text.

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/mirror/mirror.hpp"
#include "cloud/mirror/record.hpp"
#include "run/outlet.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::cloud::mirror {
namespace {

using corvane::testing::log_lines;
using corvane::testing::Scratch;
using event::Delta;
using event::DeltaKind;
using event::Engine;
using event::Event;
using event::Kind;
using event::Source;
using json::Value;
using namespace std::chrono_literals;

// The mirror takes an id of this shape as public: such a session can post under its own id, while
// "local-7" further down cannot post until it gets a native id.
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

// Pads to 25 digits, so the id is as long as agt and is taken as public too. agt_of(7) is "agt_0",
// then 24 zeros, then 7.
std::string agt_of(int n) {
  return fmt::format("agt_0{:025}", n);
}

// Member order matters here. The mirror is built last, from the home, credentials, severance and
// pool above it, and its clock seam reads the clock member. Destruction runs the other way, so the
// fixture lets go of the mirror before anything the mirror was given.
struct Lanes : ::testing::Test {
  Scratch scratch;
  home::Home home = *home::Home::resolve(scratch.path());
  std::shared_ptr<machine::Credentials> credentials = std::make_shared<machine::Credentials>(
      home::Credential{"m_1", "credential-text-of-this-machine", "http://127.0.0.1:1"});
  link::Severance severance;
  boost::asio::thread_pool pool{1};
  // Time stands still unless a test or acts_step adds to it, so every gap between acts is exact.
  Clock::time_point clock = Clock::time_point{} + 1h;
  std::shared_ptr<Mirror> mirror =
      Mirror::make(home, credentials, severance, std::nullopt, pool.get_executor(), seams());

  // Replaces just the time source. The lambda reads the member at each call, so a change to clock
  // is seen by the mirror's next look at the time.
  Seams seams() {
    Seams out;
    out.now = [this] { return clock; };
    return out;
  }
  std::vector<std::string> log() { return log_lines(scratch.path()); }
  // Counts log lines that hold the part, not occurrences: a line that holds it twice counts once.
  std::size_t logged(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : log())
      n += line.find(part) != std::string::npos;
    return n;
  }
  static Event note(std::string text) {
    return Event::make(Kind::Note, Engine::ClaudeCode, Source::Hook).with_text(std::move(text));
  }
  static Event turn_end() {
    return Event::status_event(Engine::ClaudeCode, Source::Hook, event::Status::Done);
  }
  // Hands f the lane by reference, so tests both read a lane's state and set it up directly. at()
  // throws for a session with no lane, so an act, an attach or a delta with text has to come
  // first.
  template <class F> decltype(auto) lane(const std::string& session, F&& f) {
    return mirror->with_lanes(
        [&](std::map<std::string, Lane>& lanes) { return f(lanes.at(session)); });
  }
  // Takes the next step and answers it as the cloud would store everything.
  Acts acts_step(const std::string& session) {
    // One second is well past the 50 ms quiet time, so acts that would otherwise be told to wait
    // are due by this step.
    clock += 1s;
    // Taking the step leaves the batch in flight. The test has to pass it to after_of, or reset
    // in_flight itself, before the same acts can go out again.
    auto step = mirror->step_of(session);
    EXPECT_TRUE(std::holds_alternative<Acts>(step));
    // The expectation above does not end the test, so a step of another kind yields an empty batch
    // here instead of a throw from std::get.
    return std::holds_alternative<Acts>(step) ? std::get<Acts>(step) : Acts{};
  }
};

// A full table makes room only by giving up a lane with nothing unsent. Here each of the 256 lanes
// holds one note at first, so the newcomer is turned away and gets no lane at all.
TEST_F(Lanes, The257thBusySessionIsRefusedUnlessOneLaneIsIdle) {
  for (int i = 0; i < 256; ++i)
    mirror->act(agt_of(i), note("x"));
  mirror->act(agt_of(256), note("x"));
  EXPECT_EQ(logged(fmt::format("mirror: 256 sessions are mirroring already, so {} is not mirrored",
                               agt_of(256))),
            1U);
  mirror->with_lanes([&](auto& lanes) {
    EXPECT_FALSE(lanes.contains(agt_of(256)));
    // With its note gone, lane 7 is the one idle lane, so it is the one that must give way. The
    // count stays at 256 because the newcomer takes its place.
    lanes.at(agt_of(7)).unsent.clear();
  });
  mirror->act(agt_of(256), note("x"));
  mirror->with_lanes([&](auto& lanes) {
    EXPECT_TRUE(lanes.contains(agt_of(256)));
    EXPECT_FALSE(lanes.contains(agt_of(7)));
    EXPECT_EQ(lanes.size(), 256U);
  });
}

// The cap counts acts in flight as well as waiting ones, but an act in flight must not be dropped:
// the answer to its batch is applied by position from the front of the queue.
TEST_F(Lanes, The4097thActDropsTheOldestNotInFlightAndLogsOnce) {
  mirror->attach(agt, "native-1", BindKind::Resumed);
  for (int i = 0; i < 4096; ++i) {
    mirror->act(agt, note(std::to_string(i)));
    clock += 1ms;
  }
  // The first 100 acts, "0" to "99", are now in flight and have to stay at the front.
  auto batch = acts_step(agt);
  EXPECT_EQ(batch.count, 100U);
  // The queue is full at 4096, so these two push out the oldest acts behind the batch, "100" and
  // "101". That leaves "99" at index 99 and "102" at index 100.
  mirror->act(agt, note("4096"));
  mirror->act(agt, note("4097"));
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.unsent.size(), 4096U);
    EXPECT_EQ(l.unsent[99].act["text"], "99");
    EXPECT_EQ(l.unsent[100].act["text"], "102");
    EXPECT_EQ(l.unsent.back().act["text"], "4097");
    EXPECT_EQ(l.dropped, 2U);
    // All in flight: the new act is dropped silently.
    l.in_flight = l.unsent.size();
  });
  mirror->act(agt, note("4098"));
  // The newest act is still "4097", so with nothing left to evict it is the incoming act that
  // gives way.
  lane(agt, [](Lane& l) { EXPECT_EQ(l.unsent.back().act["text"], "4097"); });
  // Three acts were lost in all, yet the lane logged a single line.
  EXPECT_EQ(
      logged("holds 4096 acts the cloud has not taken, so its oldest unsent ones are dropped"), 1U);
}

// An act is fresh when it follows a quiet spell. The first has nothing before it, the second comes
// 10 ms later and is not fresh, and the third comes 60 ms after the second and is fresh again.
TEST_F(Lanes, FreshnessFollowsTheQuietTime) {
  mirror->act(agt, note("a"));
  clock += 10ms;
  mirror->act(agt, note("b"));
  clock += 60ms;
  mirror->act(agt, note("c"));
  lane(agt, [](Lane& l) {
    ASSERT_EQ(l.unsent.size(), 3U);
    EXPECT_TRUE(l.unsent[0].fresh);
    EXPECT_FALSE(l.unsent[1].fresh);
    EXPECT_TRUE(l.unsent[2].fresh);
  });
}

TEST_F(Lanes, ASessionPostsOnlyOnceItCanBeNamed) {
  // Not a public id and no native id: the acts wait.
  mirror->act("local-7", note("a"));
  EXPECT_TRUE(std::holds_alternative<Idle>(mirror->step_of("local-7")));
  // Attaching with Resumed leaves no binding to post first: the next step is already the batch of
  // acts. Compare Carried further down, where a Bind step comes first.
  mirror->attach("local-7", "native-7", BindKind::Resumed);
  EXPECT_EQ(acts_step("local-7").body["nativeId"], "native-7");

  // A public id posts under its own id once a turn end is unsent, and not before; a subagent's
  // status is no turn end.
  mirror->act(agt, note("a"));
  auto sub = turn_end().with_agent(event::Agent{"a1", "helper", "Helper"});
  mirror->act(agt, sub);
  lane(agt, [](Lane& l) { EXPECT_FALSE(l.unsent.back().turn_end); });
  EXPECT_TRUE(std::holds_alternative<Idle>(mirror->step_of(agt)));
  mirror->act(agt, turn_end());
  auto batch = acts_step(agt);
  EXPECT_EQ(batch.body["sessionId"], agt);
  // The turn end releases everything that waited: the note, the subagent's status and the turn end
  // itself.
  EXPECT_EQ(batch.count, 3U);
}

// A lane that does not yet know the cloud's count sends guessed numbers and lets the gap answer
// tell it the right one.
TEST_F(Lanes, NumberingIsGuessedThenLearned) {
  mirror->attach(agt, "n", BindKind::Resumed);
  for (const char* text : {"a", "b", "c"})
    mirror->act(agt, note(text));
  auto guess = acts_step(agt);
  EXPECT_TRUE(guess.guessed);
  // The guess places the last act at 2147483647, so a batch of three starts two lower, at
  // 2147483645.
  EXPECT_EQ(guess.first, 2147483645U);
  EXPECT_EQ(guess.body["acts"][2]["sequence"], 2147483647U);
  (void)mirror->after_of(agt, Posted::answered(Value{{"status", "gap"}, {"expected", 0}}), &guess,
                         std::nullopt);
  // A gap in answer to a guess teaches the next number and is not counted towards the three that
  // halt a lane. The batch leaves flight, so the same acts go out again, now numbered from 0.
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.next_sequence, 0U);
    EXPECT_EQ(l.gaps, 0U);
    EXPECT_EQ(l.in_flight, 0U);
  });
  auto learned = acts_step(agt);
  EXPECT_FALSE(learned.guessed);
  EXPECT_EQ(learned.body["acts"][0]["sequence"], 0);
  EXPECT_EQ(learned.body["acts"][2]["sequence"], 2);
  // The same id again changes nothing.
  mirror->attach(agt, "n", BindKind::Native);
  // Attaching again with Native would otherwise ask for a binding and could forget the learned
  // number; with the same id neither happens.
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.next_sequence, 0U);
    EXPECT_FALSE(l.bind_pending);
  });
}

// "through" is the last number the cloud holds, and the lane drops the acts numbered up to it.
TEST_F(Lanes, StoredAnswersRemoveWhatTheCloudHolds) {
  mirror->attach(agt, "n", BindKind::Resumed);
  for (int i = 0; i < 5; ++i)
    mirror->act(agt, note(std::to_string(i)));
  // Setting the number by hand skips the guess, so the batch is numbered 40 to 44.
  lane(agt, [](Lane& l) { l.next_sequence = 40; });
  auto batch = acts_step(agt);
  EXPECT_EQ(batch.first, 40U);
  (void)mirror->after_of(agt, Posted::answered(Value{{"status", "stored"}, {"through", 41}}),
                         &batch, std::nullopt);
  // Through 41 covers acts 40 and 41. The texts "0" and "1" leave, "2" becomes the front and the
  // next number is 42.
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.unsent.size(), 3U);
    EXPECT_EQ(l.unsent.front().act["text"], "2");
    EXPECT_EQ(l.next_sequence, 42U);
  });
  auto next = acts_step(agt);
  (void)mirror->after_of(agt, Posted::answered(Value{{"status", "stored"}, {"through", 10}}), &next,
                         std::nullopt);
  // This batch began at 42, so through 10 covers none of it: all three acts stay. The lane still
  // follows the cloud's count and goes on from 11.
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.unsent.size(), 3U);
    EXPECT_EQ(l.next_sequence, 11U);
  });
}

// A gap normally corrects the numbering, but here the cloud expects 5 and the lane already sent 5,
// so sending again cannot help. The count of such gaps in a row is what ends the loop.
TEST_F(Lanes, ThreeGapsInARowHaltAndAStoredAnswerResetsTheCount) {
  mirror->attach(agt, "n", BindKind::Resumed);
  mirror->act(agt, note("a"));
  lane(agt, [](Lane& l) { l.next_sequence = 5; });
  auto gap = [&] {
    auto batch = acts_step(agt);
    (void)mirror->after_of(agt, Posted::answered(Value{{"status", "gap"}, {"expected", 5}}), &batch,
                           std::nullopt);
  };
  gap();
  gap();
  // Through 3 lies below the batch's number 5, so the act stays queued and can be sent again,
  // while the stored answer still clears the two gaps counted so far.
  auto batch = acts_step(agt);
  (void)mirror->after_of(agt, Posted::answered(Value{{"status", "stored"}, {"through", 3}}), &batch,
                         std::nullopt);
  // The stored answer moved the next number to 4. Putting it back to 5 makes the following gaps
  // repeat the first two exactly.
  lane(agt, [](Lane& l) { l.next_sequence = 5; });
  gap();
  gap();
  // Four gaps have come by now but just two in a row, so the lane still runs. The next one makes
  // three and stops it.
  lane(agt, [](Lane& l) { EXPECT_FALSE(l.stopped); });
  gap();
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.stopped, "the Corvane cloud keeps expecting another act for this session");
  });
  // Stopped: new acts are dropped.
  mirror->act(agt, note("b"));
  lane(agt, [](Lane& l) { EXPECT_TRUE(l.unsent.empty()); });

  // An unreadable answer gets no such patience: a single "through" of -1 stops the lane at once.
  const std::string other = agt_of(3);
  mirror->attach(other, "m", BindKind::Resumed);
  mirror->act(other, note("a"));
  auto unreadable = acts_step(other);
  (void)mirror->after_of(other, Posted::answered(Value{{"status", "stored"}, {"through", -1}}),
                         &unreadable, std::nullopt);
  EXPECT_EQ(logged(fmt::format("mirror: {} is no longer mirrored: the Corvane cloud's answer is "
                               "unreadable",
                               other)),
            1U);
}

// Three limits can end a batch: 100 acts, the end of the numbering and the size of the body. The
// lane is set up for each in turn.
TEST_F(Lanes, BatchesAreCappedByCountNumberingAndSize) {
  mirror->attach(agt, "n", BindKind::Resumed);
  for (int i = 0; i < 250; ++i)
    mirror->act(agt, note(std::to_string(i)));
  lane(agt, [](Lane& l) { l.next_sequence = 0; });
  std::vector<std::size_t> counts;
  for (int i = 0; i < 3; ++i) {
    auto batch = acts_step(agt);
    counts.push_back(batch.count);
    // Each batch starts where the stored answer left off, at texts "0", "100" and "200". The last
    // one takes the 50 that remain.
    EXPECT_EQ(batch.body["acts"][0]["event"]["text"], std::to_string(i * 100));
    (void)mirror->after_of(
        agt,
        Posted::answered(Value{{"status", "stored"}, {"through", batch.first + batch.count - 1}}),
        &batch, std::nullopt);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{100, 100, 50}));

  for (int i = 0; i < 60; ++i)
    mirror->act(agt, note("x"));
  // sequence_end itself is not a usable number. Starting 48 below it leaves 48 numbers, so 48 of
  // the 60 waiting acts go out.
  lane(agt, [](Lane& l) { l.next_sequence = static_cast<std::uint32_t>(sequence_end - 48); });
  EXPECT_EQ(acts_step(agt).count, 48U);
  lane(agt, [](Lane& l) {
    l.in_flight = 0;
    // With no number left the lane cannot send the acts it still holds, so the step stops it for
    // good, logs the reason and returns Idle.
    l.next_sequence = static_cast<std::uint32_t>(sequence_end);
  });
  EXPECT_TRUE(std::holds_alternative<Idle>(mirror->step_of(agt)));
  EXPECT_EQ(logged("is no longer mirrored: the session's record holds as many acts as it can"), 1U);

  // Acts that measure about 300,000 in their wrapper go three to a batch; one past 1 MiB alone.
  const std::string large = agt_of(1);
  mirror->attach(large, "big", BindKind::Resumed);
  // The acts are pushed straight into the queue because act() would cut texts of this length.
  lane(large, [](Lane& l) {
    l.unsent.push_back(Pending{Value{{"text", std::string(1'100'000, 'a')}}, true, true});
    // Three of these come to about 900,000 bytes and fit in 1 MiB, which is 1,048,576; a fourth
    // would bring the body to about 1,200,000.
    for (int i = 0; i < 4; ++i)
      l.unsent.push_back(Pending{Value{{"text", std::string(299'950, 'b')}}, false, false});
  });
  auto alone = acts_step(large);
  // An act over the limit by itself is still sent. Holding it back would block every act behind
  // it.
  EXPECT_EQ(alone.count, 1U);
  EXPECT_GT(record::measure(alone.body), batch_bytes);
  lane(large, [](Lane& l) {
    l.in_flight = 0;
    l.unsent.pop_front();
  });
  auto three = acts_step(large);
  EXPECT_EQ(three.count, 3U);
  EXPECT_LE(record::measure(three.body), batch_bytes);
}

// Two deadlines decide when acts that are not fresh go out: 50 ms after the newest act, or the
// hold of one second after the oldest, whichever comes first.
TEST_F(Lanes, QuietActsWaitForTheQuietTimeOrTheHold) {
  mirror->attach(agt, "n", BindKind::Resumed);
  lane(agt, [](Lane& l) { l.next_sequence = 0; });
  mirror->act(agt, note("first"));
  // A single act after a quiet spell goes at once.
  auto step = mirror->step_of(agt);
  ASSERT_TRUE(std::holds_alternative<Acts>(step));
  (void)mirror->after_of(agt, Posted::answered(Value{{"status", "stored"}, {"through", 0}}),
                         &std::get<Acts>(step), std::nullopt);
  // The loop moves the clock before it acts, so this is the time of the first act that waits, and
  // the hold runs from it.
  const auto began = clock + 10ms;
  for (int i = 0; i < 10; ++i) {
    clock += 10ms;
    mirror->act(agt, note(std::to_string(i)));
  }
  step = mirror->step_of(agt);
  ASSERT_TRUE(std::holds_alternative<Wait>(step));
  // The wait counts from the newest act, so further acts push it back.
  EXPECT_EQ(std::get<Wait>(step).until, clock + 50ms);
  // Acts every 20 ms for longer than the hold: the hold's deadline comes first.
  for (int i = 0; i < 200; ++i) {
    // Steps of 20 ms never leave a gap of 50 ms, so just the hold can end the wait. The loop
    // starts at 90 ms after began; 45 steps reach 990 ms and the 46th reaches 1010 ms, inside the
    // range checked below.
    clock += 20ms;
    mirror->act(agt, note("more"));
    if (std::holds_alternative<Acts>(mirror->step_of(agt)))
      break;
  }
  EXPECT_GE(clock - began, 1000ms);
  EXPECT_LT(clock - began, 1020ms);
}

// The cloud's error code is added to the reason if it is short and has the expected letters.
// "quota_full" passes; "Bad-Code" and a code of 65 letters are left out, and the status stands
// alone.
TEST_F(Lanes, RefusalsNameTheLabelAndAShortLowerCaseCode) {
  EXPECT_EQ(answered(402, Value{{"error", "quota_full"}}, acts_label).reason,
            "the Corvane cloud stores nothing more for this session's acts (HTTP 402, "
            "quota_full): free room in Corvane, then start the session again");
  EXPECT_EQ(answered(403, Value{{"error", "Bad-Code"}}, acts_label).reason,
            "the Corvane cloud refused this session's acts (HTTP 403)");
  EXPECT_EQ(answered(403, Value{{"error", ""}}, native_label).reason,
            "the Corvane cloud refused this session's native id (HTTP 403, )");
  EXPECT_EQ(answered(409, Value{{"error", std::string(65, 'a')}}, hand_label).reason,
            "the Corvane cloud refused this hand session (HTTP 409)");
  // A 401 has a kind of its own because it concerns the machine's credential and not one session;
  // unpaired() then stops all lanes.
  EXPECT_EQ(answered(401, nullptr, acts_label).kind, Posted::Kind::Unpaired);
  // Here the reason is the bare status, without the label that the refusals above carry.
  EXPECT_EQ(answered(429, nullptr, acts_label).reason, "HTTP 429");
  EXPECT_EQ(answered(503, nullptr, acts_label).kind, Posted::Kind::Failed);
  EXPECT_EQ(answered(204, Value{{"a", 1}}, acts_label).kind, Posted::Kind::Answered);
  EXPECT_EQ(answered(400, nullptr, acts_label).kind, Posted::Kind::Refused);
}

// The random draw is passed in, so the two ends of the range can be checked exactly: least always
// draws 0 and most draws the largest value allowed.
TEST(MirrorBackoff, SleepsLieBetweenHalfTheDelayAndTheDelay) {
  auto least = [](std::uint64_t) { return std::uint64_t{0}; };
  auto most = [](std::uint64_t m) { return m; };
  EXPECT_EQ(backoff(1000ms, least), 500ms);
  EXPECT_EQ(backoff(1000ms, most), 1000ms);
  EXPECT_EQ(backoff(30'000ms, least), 15'000ms);
  // The values fit half the delay plus a draw from 0 to that half, in whole milliseconds. Half of
  // 1 ms rounds down to 0, so even the largest draw gives 0.
  EXPECT_EQ(backoff(1ms, most), 0ms);
  // The draw includes its upper bound, so 0 to 10 makes eleven slots. An even spread of 20,000
  // draws puts about 1,818 in each, which leaves the floor of 1,500 well clear of chance.
  std::vector<int> seen(11, 0);
  for (int i = 0; i < 20'000; ++i) {
    auto drawn = uniform_draw(10);
    ASSERT_LE(drawn, 10U);
    ++seen[drawn];
  }
  for (int count : seen)
    EXPECT_GT(count, 1500);
}

// Live text is kept in runs, one for each pair of kind and agent, and moves from held to stream
// once it is settled or an act releases it.
TEST_F(Lanes, LiveTextRunsJoinSettleAndRelease) {
  auto reply = [](std::string text, std::optional<std::string> agent = std::nullopt) {
    std::optional<event::Agent> who;
    if (agent)
      who = event::Agent{*agent, "helper", "Helper"};
    return Delta::make(DeltaKind::ReplyDelta, Engine::ClaudeCode, who, std::move(text));
  };
  mirror->delta(agt, reply(""));
  // An empty delta must not even create a lane, or it would use up one of the 256 places.
  mirror->with_lanes([&](auto& lanes) { EXPECT_FALSE(lanes.contains(agt)); });
  mirror->delta(agt, reply("one "));
  mirror->delta(agt, reply("two", "A"));
  mirror->delta(agt, reply("line\n", "A"));
  mirror->delta(agt, reply(std::string(100, 'w'), "A"));
  mirror->delta(agt, Delta::make(DeltaKind::ThinkingDelta, Engine::ClaudeCode,
                                 event::Agent{"A", "helper", "Helper"}, "hm"));
  // Five deltas with text became three runs: the session's reply, A's reply joined from three
  // pieces, and A's thinking.
  lane(agt, [](Lane& l) {
    ASSERT_EQ(l.held.size(), 3U);
    EXPECT_EQ(l.held[1].text, "twoline\n" + std::string(100, 'w'));
  });
  // Without a native id nothing is streamed.
  EXPECT_TRUE(std::holds_alternative<Idle>(mirror->step_of(agt)));
  mirror->attach(agt, "n", BindKind::Resumed);
  auto step = mirror->step_of(agt);
  ASSERT_TRUE(std::holds_alternative<Stream>(step));
  const auto& body = std::get<Stream>(step).body;
  EXPECT_EQ(body["nativeId"], "n");
  ASSERT_EQ(body["deltas"].size(), 1U);
  // Just A's finished line goes out. The 100 letters after it and the session's "one " stay held,
  // since more text may still join them.
  EXPECT_EQ(body["deltas"][0]["text"], "twoline\n");
  // A reply of A releases A's thinking and keeps the session's own run.
  mirror->act(agt, Event::make(Kind::Reply, Engine::ClaudeCode, Source::Stream)
                       .with_agent(event::Agent{"A", "helper", "Helper"}));
  lane(agt, [](Lane& l) {
    ASSERT_EQ(l.held.size(), 1U);
    EXPECT_EQ(l.held[0].text, "one ");
    // The line already taken by the step has left the stream. What remains is the rest of A's
    // reply and A's thinking, in the order the runs began.
    ASSERT_EQ(l.stream.size(), 2U);
    EXPECT_EQ(l.stream[0]["text"], std::string(100, 'w'));
    EXPECT_EQ(l.stream[1]["text"], "hm");
  });
  // The turn end releases everything held.
  mirror->act(agt, turn_end());
  lane(agt, [](Lane& l) {
    EXPECT_TRUE(l.held.empty());
    EXPECT_EQ(l.stream.size(), 3U);
  });
  // 9000 characters released at once make three items; a 65th item drops the oldest.
  mirror->delta(agt, reply(std::string(9000, 'x') + "\n"));
  mirror->act(agt, turn_end());
  lane(agt, [](Lane& l) {
    // The three items from before are still there, as no step was taken since. The 9,001
    // characters, line end included, split into 4,000, 4,000 and 1,001 at indexes 3 to 5.
    ASSERT_EQ(l.stream.size(), 6U);
    EXPECT_EQ(l.stream[3]["text"].get<std::string>().size(), 4000U);
    EXPECT_EQ(l.stream[5]["text"].get<std::string>().size(), 1001U);
    // Pushed in directly, these bring the stream to 76 items, past its cap. The next release trims
    // it to 64 from the front, so "tail" survives at the back.
    for (int i = 0; i < 70; ++i)
      l.stream.push_back(Value{{"text", std::to_string(i)}});
  });
  mirror->delta(agt, reply("tail"));
  mirror->act(agt, turn_end());
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.stream.size(), 64U);
    EXPECT_EQ(l.stream.back()["text"], "tail");
  });
}

// Checked at compile time: the build breaks if run::Outlet loses its last pure virtual function.
static_assert(std::is_abstract_v<run::Outlet>);

TEST_F(Lanes, NulsLeaveLiveTextAsItIsTaken) {
  mirror->attach(agt, "n", BindKind::Resumed);
  // A delta of NULs alone is empty, so it is dropped.
  mirror->delta(
      agt, Delta::make(DeltaKind::ReplyDelta, Engine::Codex, std::nullopt, std::string(5, '\0')));
  lane(agt, [](Lane& l) { EXPECT_TRUE(l.held.empty()); });
  // A secret spelled with NULs between its letters is held and scrubbed as the plain secret.
  std::string spelled;
  // This is the credential the fixture gave the mirror, so the redactor knows its plain spelling.
  // If NULs left after the scrubbing instead of before, the doubled spelling would not match and
  // the secret would go out.
  for (char c : std::string("credential-text-of-this-machine")) {
    spelled += c;
    spelled += '\0';
  }
  mirror->delta(agt, Delta::make(DeltaKind::ReplyDelta, Engine::Codex, std::nullopt,
                                 "key " + spelled + "\n"));
  mirror->act(agt, turn_end());
  lane(agt, [](Lane& l) {
    ASSERT_EQ(l.stream.size(), 1U);
    EXPECT_EQ(l.stream[0]["text"], "key " + std::string(redact::replacement_text) + "\n");
  });
}

// At most 8 runs are held. Evicting one loses its unfinished end, and any later text of that kind
// and agent would then follow a hole, so the pair is muted until the turn ends.
TEST_F(Lanes, TheNinthRunEvictsTheFirstAndMutesItsKindAndAgent) {
  mirror->attach(agt, "n", BindKind::Resumed);
  lane(agt, [](Lane& l) { l.task_running = true; });
  auto of_agent = [](int agent, std::string text) {
    return Delta::make(DeltaKind::ReplyDelta, Engine::Codex,
                       event::Agent{std::to_string(agent), "helper", "Helper"}, std::move(text));
  };
  // Agent 0's run has a finished line and 100 loose letters. The eviction streams the line and
  // drops the letters.
  mirror->delta(agt, of_agent(0, "settled line\n" + std::string(100, 'u')));
  for (int i = 1; i < 9; ++i)
    mirror->delta(agt, of_agent(i, "x"));
  lane(agt, [](Lane& l) {
    EXPECT_EQ(l.held.size(), 8U);
    EXPECT_EQ(l.held.front().agent->id, "1");
    ASSERT_EQ(l.stream.size(), 1U);
    EXPECT_EQ(l.stream[0]["text"], "settled line\n");
    EXPECT_TRUE(l.muted.holds(DeltaKind::ReplyDelta, std::string("0")));
  });
  EXPECT_EQ(logged(fmt::format("mirror: {} streams more than 8 runs at once, so the held end of "
                               "its oldest run is not streamed",
                               agt)),
            1U);
  mirror->delta(agt, of_agent(0, "dropped"));
  // The newest run is still agent 8's, so the muted text did not open a new run for agent 0.
  lane(agt, [](Lane& l) { EXPECT_EQ(l.held.back().agent->id, "8"); });

  // With the mute list full, only existing runs grow; the turn end lifts it.
  lane(agt, [](Lane& l) {
    for (int i = 100; i < 200; ++i)
      l.muted.add(DeltaKind::ThinkingDelta, std::to_string(i));
    EXPECT_TRUE(l.muted.full);
    EXPECT_EQ(l.muted.entries.size(), 64U);
    // Leaves agent 1's run alone, so there is room for new runs and just the full mute list can
    // refuse one.
    l.held.resize(1);
  });
  // Agent 50 was never muted, but a full list can no longer record every muted pair, so no new run
  // is opened.
  mirror->delta(agt, of_agent(50, "new run"));
  mirror->delta(agt, of_agent(1, "grows"));
  lane(agt, [](Lane& l) {
    ASSERT_EQ(l.held.size(), 1U);
    EXPECT_EQ(l.held[0].text, "xgrows");
  });
  mirror->act(agt, turn_end());
  mirror->delta(agt, of_agent(50, "new run"));
  lane(agt, [](Lane& l) {
    EXPECT_FALSE(l.muted.full);
    // The turn end released agent 1's run and cleared the mutes, so the one run held now is agent
    // 50's.
    EXPECT_EQ(l.held.size(), 1U);
  });
}

// Text without a line end cannot settle, so a run needs an upper bound. Past it the whole run is
// dropped, and the session's own replies, which have no agent, are muted.
TEST_F(Lanes, ARunPastWhatASecretCanSpanIsDropped) {
  mirror->attach(agt, "n", BindKind::Resumed);
  mirror->delta(agt, Delta::make(DeltaKind::ReplyDelta, Engine::Codex, std::nullopt,
                                 std::string(256'001, 'y')));
  auto step = mirror->step_of(agt);
  EXPECT_FALSE(std::holds_alternative<Stream>(step));
  lane(agt, [](Lane& l) {
    EXPECT_TRUE(l.held.empty());
    EXPECT_TRUE(l.muted.holds(DeltaKind::ReplyDelta, std::nullopt));
  });
  EXPECT_EQ(logged("held more live text than a secret can span, so that text is not streamed"), 1U);
}

// An answer to a Bind settles the binding just when it names the native id the lane holds now.
// Otherwise a late answer would mark the new id as bound though the cloud had not heard of it.
TEST_F(Lanes, ABindingAnsweredAfterANewAttachStaysPending) {
  mirror->attach(agt, "first", BindKind::Carried, "earlier");
  auto step = mirror->step_of(agt);
  ASSERT_TRUE(std::holds_alternative<Bind>(step));
  EXPECT_EQ(std::get<Bind>(step).body,
            (Value{{"sessionId", agt}, {"nativeId", "first"}, {"carriedFrom", "earlier"}}));
  // The new attach also drops the earlier id to carry from, which belonged to the first binding.
  mirror->attach(agt, "second", BindKind::Native);
  (void)mirror->after_of(agt, Posted::answered(Value::object()), nullptr, std::string("first"));
  lane(agt, [](Lane& l) {
    EXPECT_TRUE(l.bind_pending);
    EXPECT_FALSE(l.carried_from);
  });
  (void)mirror->after_of(agt, Posted::answered(Value::object()), nullptr, std::string("second"));
  lane(agt, [](Lane& l) { EXPECT_FALSE(l.bind_pending); });
}

// Losing the pairing is the machine's matter, so one line is logged for all lanes instead of one
// for each, and the severance tells the rest of the runner.
TEST_F(Lanes, UnpairedStopsEveryLaneAndRaisesTheSeverance) {
  mirror->act(agt, note("a"));
  mirror->act(agt_of(2), note("b"));
  mirror->unpaired();
  EXPECT_TRUE(severance.raised());
  mirror->act(agt, note("c"));
  mirror->with_lanes([](auto& lanes) {
    for (auto& [session, l] : lanes) {
      EXPECT_TRUE(l.unsent.empty());
      EXPECT_TRUE(l.stopped);
    }
  });
  EXPECT_EQ(logged("mirror stopped: the cloud no longer accepts this machine's credential (HTTP "
                   "401): pair the machine again"),
            1U);
  EXPECT_EQ(logged("is no longer mirrored"), 0U);
}

TEST_F(Lanes, OneRedactorServesWhileTheKnownCredentialsStay) {
  // The comparison below is by identity: the second call must return the same redactor, not an
  // equal one.
  auto first = mirror->redactor();
  EXPECT_EQ(mirror->redactor(), first);
  // A build per act is what the kept redactor saves the hook road.
  const auto known = credentials->known();
  const auto built_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    (void)redact::Redactor::of_host(known);
  const auto built = std::chrono::steady_clock::now() - built_from;
  const auto kept_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    (void)mirror->redactor();
  const auto kept = std::chrono::steady_clock::now() - kept_from;
  RecordProperty(
      "build_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(built).count() / 20));
  // The factor of ten compares two times taken on the same machine in the same run, so the test
  // does not depend on how fast that machine is.
  EXPECT_LT(kept * 10, built);
  credentials->replace(home::Credential{"m_1", "the-next-credential-text", "http://127.0.0.1:1"});
  auto next = mirror->redactor();
  EXPECT_NE(next, first);
  // The replaced credential is still scrubbed next to the new one, as text printed earlier may
  // still hold it.
  Value both{{"a", "credential-text-of-this-machine"}, {"b", "the-next-credential-text"}};
  next->value(both);
  EXPECT_EQ(both["a"], redact::replacement_text);
  EXPECT_EQ(both["b"], redact::replacement_text);
}

TEST_F(Lanes, LearnedSecretsAreScrubbedUntilOthersTakeTheirPlace) {
  const std::string server_key = "correct-horse-battery-staple-42";
  const auto first = mirror->redactor();
  // Just the first of these settings is taken as a secret. Scrubbing the region as well would
  // spoil ordinary text.
  const std::vector<std::pair<std::string, std::string>> settings = {{"API_KEY", server_key},
                                                                     {"REGION", "eu-west-1"}};
  mirror->learn(settings);
  const auto learned = mirror->redactor();
  EXPECT_NE(learned, first);
  // Learning builds one new redactor, which is then kept like the first.
  EXPECT_EQ(mirror->redactor(), learned);
  Value printed{{"out", "API_KEY=" + server_key}};
  learned->value(printed);
  EXPECT_EQ(printed["out"].get<std::string>().find(server_key), std::string::npos) << printed;
  Value region{{"out", "eu-west-1"}};
  learned->value(region);
  EXPECT_EQ(region["out"], "eu-west-1");
  // Each call replaces the learned set and does not add to it, so an empty one lets the earlier
  // key through again.
  mirror->learn({});
  Value again{{"out", server_key}};
  mirror->redactor()->value(again);
  EXPECT_EQ(again["out"], server_key);
}

} // namespace
} // namespace corvane::cloud::mirror
