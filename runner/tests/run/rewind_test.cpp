// The rewind order on a real store and folder: each outcome's log line and event.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "run/rewind.hpp"
#include "run/runs.hpp"

namespace corvane::run {
namespace {

namespace asio = boost::asio;
using namespace checkpoint::testing;
using event::Restore;

// Each test starts from the store and folder that SetUp leaves, sends orders through run() and
// checks three things: the events gathered in sent, the text of runner.log and the state of the
// folder and store. Later orders in a test build on what earlier ones left behind.
struct Rewinding : ::testing::Test {
  Room room;
  // Before the turn locks, whose channels are its own and go first.
  asio::io_context io;
  Runs runs;
  asio::thread_pool pool{2};
  std::vector<std::pair<std::string, event::Event>> sent;
  // Reset to nullopt by a test that needs a session for which no engine session is known.
  std::optional<std::string> native = "native-1";
  bool rooted = true;
  std::function<asio::awaitable<std::expected<std::optional<std::string>, std::string>>(
      SummaryOrder)>
      summary;
  std::optional<SummaryOrder> asked;

  // Turn 1 keeps f as "one" and is settled with an answer; turn 2 keeps "two" and has none. The
  // final "three" is in no checkpoint, so a restore to either turn shows in f, and so does an
  // order that should have left the folder alone. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    write(room.work / "f", "one");
    auto store = room.store();
    ASSERT_TRUE(store.take(room.turn("first prompt"), room.fence()));
    ASSERT_TRUE(store.settle(1, "first answer", room.fence()));
    write(room.work / "f", "two");
    ASSERT_TRUE(store.take(room.turn("second prompt"), room.fence()));
    write(room.work / "f", "three");
  }

  // The callbacks capture the fixture and read native and rooted when they are called, so a test
  // changes the answers by setting the fields.
  RewindContext context() {
    return RewindContext{
        room.home,
        room.places,
        runs,
        pool.get_executor(),
        [this](std::string_view) { return native; },
        [this](const fs::path& p) { return rooted ? std::optional<fs::path>(p) : std::nullopt; },
        [this](const std::string& s, event::Event e) { sent.emplace_back(s, std::move(e)); },
        [] { return std::expected<void, std::string>{}; },
        summary};
  }

  // Runs one order to its end: io.run() returns once the coroutine has finished and no work is
  // left. That also stops the context, so without restart() the next io.run() would return at once
  // and a second order would never start. asio::detached drops an exception, which would then show
  // only as an absent event or log line.
  void run(std::string session, std::uint64_t turn, Restore restore) {
    cloud::protocol::RewindOrder order{std::move(session), turn, restore};
    asio::co_spawn(io, rewind(context(), order), asio::detached);
    io.run();
    io.restart();
  }
  std::string log() const { return read(room.home.path() / "runner.log"); }
  // Expects exactly one event since the last sent.clear(). The size check does not stop the test,
  // so at(0) throws on an empty list where operator[] would be undefined.
  std::string note() const {
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.at(0).second.kind, event::Kind::Note);
    return sent.at(0).second.text.value_or("");
  }
};

TEST_F(Rewinding, ABadIdIsOnlyLogged) {
  run("agt_nope", 1, Restore::Code);
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(log().find("rewind refused: it names no Corvane session"), std::string::npos);
}

TEST_F(Rewinding, FailuresAreLoggedAndNoted) {
  run(std::string(session), 9, Restore::Code);
  EXPECT_EQ(note(), "this session has no checkpoint for turn 9");
  EXPECT_NE(log().find("rewind of " + std::string(session) +
                       " to turn 9 failed: this session "
                       "has no checkpoint for turn 9"),
            std::string::npos);
  sent.clear();
  // With no root for the folder, even Restore::Both must change nothing: f stays "three" and both
  // turns stay listed.
  rooted = false;
  run(std::string(session), 1, Restore::Both);
  EXPECT_EQ(note(), "the folder " + room.work.string() +
                        " is under no root the user registered on this machine");
  EXPECT_EQ(read(room.work / "f"), "three");
  EXPECT_EQ(room.store().turns()->size(), 2u);
}

// The three orders build on each other. The code rewind to turn 2 keeps both records, the
// conversation rewind to turn 2 then removes record 2, and the last order goes back to turn 1 and
// empties the list.
TEST_F(Rewinding, EachChoiceReportsWhatItDid) {
  run(std::string(session), 2, Restore::Code);
  ASSERT_EQ(sent.size(), 1u);
  const auto& code = *sent[0].second.checkpoint;
  EXPECT_EQ(sent[0].second.kind, event::Kind::Checkpoint);
  EXPECT_EQ(code.turn, 2u);
  // Only f differs from turn 2's copy ("three" against "two"), hence one file written.
  EXPECT_EQ(code.rewound->files->written, 1u);
  EXPECT_FALSE(code.rewound->prompt);
  EXPECT_EQ(read(room.work / "f"), "two");
  EXPECT_FALSE(*room.store().carry());
  EXPECT_EQ(room.store().turns()->size(), 2u);

  sent.clear();
  // No checkpoint holds "four", so finding it afterwards proves that a conversation rewind leaves
  // the folder alone.
  write(room.work / "f", "four");
  run(std::string(session), 2, Restore::Conversation);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].second.checkpoint->rewound->prompt, "second prompt");
  EXPECT_FALSE(sent[0].second.checkpoint->rewound->files);
  EXPECT_EQ(read(room.work / "f"), "four");
  EXPECT_EQ(*room.store().turns(), std::vector<std::uint64_t>{1});
  // What is said before turn 2 is turn 1's exchange alone.
  EXPECT_EQ((*room.store().carry())->said.size(), 1u);

  sent.clear();
  run(std::string(session), 1, Restore::Both);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(read(room.work / "f"), "one");
  EXPECT_EQ(*sent[0].second.checkpoint->rewound->prompt, "first prompt");
  EXPECT_TRUE(sent[0].second.checkpoint->rewound->files);
  EXPECT_TRUE(room.store().turns()->empty());
}

// The folder is restored and then keeping the carried conversation fails: the cloud hears what
// was restored, then the failure.
TEST_F(Rewinding, BothReportsTheRestoredFolderWhenTheConversationFails) {
  // A folder standing where the carry file belongs makes keeping the carry fail, after the files
  // have been restored.
  fs::create_directories(room.store().carry_path());
  run(std::string(session), 2, Restore::Both);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].second.kind, event::Kind::Checkpoint);
  const auto& rewound = *sent[0].second.checkpoint->rewound;
  // The order asked for Both, but the event names Code, the part that was done.
  EXPECT_EQ(rewound.restore, Restore::Code);
  ASSERT_TRUE(rewound.files);
  EXPECT_EQ(rewound.files->written, 1u);
  EXPECT_FALSE(rewound.prompt);
  EXPECT_EQ(sent[1].second.kind, event::Kind::Note);
  const std::string failure = sent[1].second.text.value_or("");
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(failure.starts_with("the checkpoint store failed at " +
                                  room.store().carry_path().string() + ": "))
      << failure;
  EXPECT_NE(log().find("rewind of " + std::string(session) + " to turn 2 failed: " + failure),
            std::string::npos);
  EXPECT_EQ(read(room.work / "f"), "two");
  // The failure comes before a record is removed, so turn 2 is still there.
  EXPECT_EQ(room.store().turns()->size(), 2u);
}

// A restore cut short is rolled back before the rewind restores: the folder ends as the
// rewind's turn left it, whatever the cut left.
TEST_F(Rewinding, ACutRestoreIsRolledBackFirst) {
  // Gives the restore to turn 2 plenty to undo: 200 extra files besides the changed f.
  auto changed = [this] {
    for (int i = 0; i < 200; ++i)
      write(room.work / "more" / std::to_string(i), "extra");
    write(room.work / "f", "three");
  };
  changed();
  ASSERT_TRUE(cut_restore(room, 2, changed));
  run(std::string(session), 1, Restore::Code);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.kind, event::Kind::Checkpoint);
  EXPECT_NE(log().find("checkpoint: the restore of " + std::string(session) +
                       " to turn 2 was cut short and is rolled back\n"),
            std::string::npos)
      << log();
  // Comparing the whole tree also proves that the 200 extra files are gone, which reading f alone
  // would not.
  EXPECT_EQ(tree_of(room.work), (Tree{{"f", Thing{'f', "one", 0644}}}));
  EXPECT_FALSE(fs::exists(room.store().intent_path()));
}

// The cases run from no summary function at all, through one that yields nothing, to one that
// succeeds, and then to the two refusals that depend on the store's carry and the native id.
TEST_F(Rewinding, SummariseHasItsOwnTexts) {
  run(std::string(session), 1, Restore::Summarise);
  EXPECT_EQ(note(), std::string(no_engine_turns));

  sent.clear();
  summary = [this](SummaryOrder order)
      -> asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
    asked = order;
    // A successful call with an empty optional means the engine had no summary; it is reported as
    // a note, not as a checkpoint.
    co_return std::optional<std::string>{};
  };
  run(std::string(session), 1, Restore::Summarise);
  EXPECT_EQ(note(), "no conversation is open to summarise: the engine gave no summary");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->native_id, "native-1");
  EXPECT_EQ(asked->folder, room.work);
  EXPECT_EQ(asked->prompt, summary_prompt("first prompt"));

  sent.clear();
  summary =
      [](SummaryOrder) -> asio::awaitable<std::expected<std::optional<std::string>, std::string>> {
    co_return std::optional<std::string>{"what happened"};
  };
  run(std::string(session), 1, Restore::Summarise);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].second.checkpoint->rewound->files);
  EXPECT_FALSE(sent[0].second.checkpoint->rewound->prompt);
  EXPECT_EQ(read(room.work / "f"), "three");
  EXPECT_EQ(room.store().turns()->size(), 2u);

  sent.clear();
  // The summary just kept is still pending as the carry, so a second order with no turn in between
  // is refused.
  run(std::string(session), 1, Restore::Summarise);
  EXPECT_EQ(note(), "no conversation is open to summarise: the conversation was rewound and no "
                    "turn has run since");
  sent.clear();
  // Removes the cause of the previous refusal, leaving the missing native id as the only one.
  ASSERT_TRUE(room.store().clear_carry());
  native.reset();
  run(std::string(session), 1, Restore::Summarise);
  EXPECT_EQ(note(), "no conversation is open to summarise: Corvane knows no engine session for it");

  // The offset equals the length of the introduction only if exactly 400 of the 1000 characters
  // are quoted; with 401, the match would start one place later.
  EXPECT_EQ(summary_prompt(std::string(1000, 'm')).find(std::string(400, 'm') + "…»"),
            std::string("Summarise, for your own later use, everything in this conversation from "
                        "my message that began «")
                .size());
}

// Both coroutines must be queued before a single io.run(), so run() is not used here. The holder
// is spawned first and takes the turn lock first; its captures refer to locals that outlive
// io.run().
TEST_F(Rewinding, WaitsForTheRunningTurn) {
  bool released = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await runs.turn_lock(std::string(session));
        asio::steady_timer wait(io, std::chrono::milliseconds(200));
        co_await wait.async_wait(asio::use_awaitable);
        // The 200 ms wait gives the rewind time to run if it did not honour the lock. The lock is
        // let go when held leaves scope, after this check.
        EXPECT_TRUE(sent.empty()) << "the rewind ran under a held turn lock";
        released = true;
      },
      asio::detached);
  cloud::protocol::RewindOrder order{std::string(session), 2, Restore::Code};
  asio::co_spawn(io, rewind(context(), order), asio::detached);
  io.run();
  EXPECT_TRUE(released);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(read(room.work / "f"), "two");
}

} // namespace
} // namespace corvane::run
