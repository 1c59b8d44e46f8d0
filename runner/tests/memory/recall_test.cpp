// Recall against the fake cloud: the cloud's answer when it gives one, the local choice when it
// fails or is slow, nothing when it refuses; the query cut and scrubbed on its way out; the
// workspaces the cloud named; and the block kept under the packaging write lock.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_cloud.hpp"
#include "memory/memory.hpp"
#include "redact/names.hpp"
#include "redact/spelling.hpp"
#include "scratch.hpp"
#include "text/text.hpp"

namespace corvane::memory {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::Engine;
using index::Mode;

// Given to the redactor as a secret, so a request body that still holds it was not scrubbed.
const std::string planted = "Zq8vR2mX9kLw4TnB";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The query "tabs" picks the first memory, "sea" the second, and an empty query both in this
// order. The workspace w-off is switched off, so a local choice made for it gives nothing.
Index local_index() {
  return Index{1000,
               10,
               {{"tabs", "Prefers tabs"}, {"sea", "Lives near the sea"}},
               {Mode::Inject, Mode::Sync, Mode::Off},
               true,
               {"w-off"}};
}

std::vector<std::string> ids(const Delivered& delivered) {
  std::vector<std::string> out;
  for (const auto& m : delivered.memories)
    out.push_back(m.id);
  return out;
}

class RecallTest : public ::testing::Test {
protected:
  // The index is stored before a test makes its Recall. A test that wants none removes the file
  // before calling made.
  void SetUp() override {
    fs::create_directory(scratch / "rh");
    fs::permissions(scratch / "rh", fs::perms::owner_all);
    ASSERT_TRUE(local_index().store(scratch / "rh/memory-index.json"));
  }

  // Pass fake.url() for a working client, or an unusable address for a Recall without one. Recalls
  // made in one test share the fixture's writes, so stopping it stops them all.
  std::unique_ptr<Recall> made(std::string cloud) {
    auto home = home::Home::resolve(scratch / "rh");
    EXPECT_TRUE(home);
    auto credentials = std::make_shared<cloud::machine::Credentials>(
        home::Credential{"mch_x", "c-credential", std::move(cloud)});
    return std::make_unique<Recall>(*home, credentials, writes, [] {
      return std::make_shared<const redact::Redactor>(
          redact::Redactor::of_secrets(std::vector<std::string>{planted}, {},
                                       redact::spelling::scrub_rules(), redact::names::names()));
    });
  }

  Delivered recalled(Recall& recall, std::string session, Engine engine, std::string query) {
    // run leaves the io_context stopped once it is out of work. Without the restart a second call
    // would run nothing, and get would wait forever.
    io.restart();
    auto future = asio::co_spawn(io, recall.recall(std::move(session), engine, std::move(query)),
                                 asio::use_future);
    io.run();
    return future.get();
  }

  // The answer serves later calls too, until the next one replaces it.
  void answer(fakes::Scripted scripted) {
    fake.script("POST", std::string(recall_path), std::move(scripted));
  }

  testing::Scratch scratch;
  fakes::FakeCloud fake{fakes::FakeCloud::Mode::Plain};
  package::Writes writes;
  // Before the recall, whose client's kept connections belong to it.
  asio::io_context io{1};
};

// The status is read before the body. The 429 and 403 rows carry a readable Delivered and are
// still not taken as one. Only a 2xx with a readable body delivers; 429, 5xx, an unreadable 2xx
// body, a failed call and a timeout count as no answer, and the remaining statuses as a refusal.
TEST(Answered, ReadsTheReplyByStatusAndBody) {
  const auto delivered = json::parse(R"({"mode":"inject","memories":[]})").value();
  struct Row {
    std::string name;
    Called called;
    Heard::Kind heard;
  };
  const std::vector<Row> rows = {
      {"200 with a Delivered", cloud::Reply{200, delivered}, Heard::Kind::Delivered},
      {"204 with a Delivered", cloud::Reply{204, delivered}, Heard::Kind::Delivered},
      {"200 with another body", cloud::Reply{200, json::Value("hello")}, Heard::Kind::Unanswered},
      {"200 with null", cloud::Reply{200, json::Value()}, Heard::Kind::Unanswered},
      {"429", cloud::Reply{429, delivered}, Heard::Kind::Unanswered},
      {"500", cloud::Reply{500, json::Value()}, Heard::Kind::Unanswered},
      {"503", cloud::Reply{503, json::Value()}, Heard::Kind::Unanswered},
      {"403", cloud::Reply{403, delivered}, Heard::Kind::Refused},
      {"404", cloud::Reply{404, json::Value()}, Heard::Kind::Refused},
      {"301", cloud::Reply{301, json::Value()}, Heard::Kind::Refused},
      {"a failed call", cloud::CloudError::too_large(), Heard::Kind::Unanswered},
      {"the wait ran out", Expired{}, Heard::Kind::Unanswered},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answered(row.called).kind, row.heard);
  }
}

TEST(KnownSessions, DropTheFirstRememberedPast512) {
  Known known;
  for (int i = 0; i < 512; ++i)
    known.remember(fmt::format("s{}", i), fmt::format("w{}", i));
  // Remembered again: keeps its place, takes the new workspace.
  known.remember("s0", std::nullopt);
  // workspace_of gives none both for a forgotten session and for one remembered without a
  // workspace, so the size is what shows that s0 is still held.
  EXPECT_EQ(known.size(), 512u);
  EXPECT_EQ(known.workspace_of("s0"), std::nullopt);
  // The 513th session pushes out s0, which came first although it was remembered again last. Had
  // that moved s0 to the back, s1 would go here and the check on it would fail.
  known.remember("s512", "w512");
  EXPECT_EQ(known.size(), 512u);
  EXPECT_EQ(known.workspace_of("s1"), "w1");
  EXPECT_EQ(known.workspace_of("s512"), "w512");
  // A session without a workspace takes a place as well: this one pushes out s1.
  known.remember("s513", std::nullopt);
  EXPECT_EQ(known.workspace_of("s1"), std::nullopt);
  EXPECT_EQ(known.workspace_of("s2"), "w2");
}

TEST(CutQuery, TrimsAndKeepsTwoThousandCharacters) {
  // 5000 characters stand between the white space. Trimming comes before the cut, or the leading
  // blanks would use up part of the 2000.
  const std::string long_one =
      "  \n" + std::string(4000, 'a') + "é" + std::string(999, 'b') + " \t";
  const auto cut = cut_query(long_one);
  EXPECT_EQ(text::char_count(cut), 2000u);
  EXPECT_EQ(cut, std::string(2000, 'a'));
  // 2001 characters in 2003 bytes. The cut counts characters: it keeps 2000 of them, which are
  // 2001 bytes, where a cut at 2000 bytes would split the first é.
  const std::string accents = std::string(1999, 'a') + "éé";
  EXPECT_EQ(cut_query(accents), std::string(1999, 'a') + "é");
  // An em space and a no-break space are trimmed too, not just ASCII blanks.
  EXPECT_EQ(cut_query("\u2003 tabs \u00a0"), "tabs");
}

TEST_F(RecallTest, TakesTheCloudsAnswerAndRemembersItsWorkspace) {
  answer(fakes::reply(
      200,
      R"({"mode":"inject","memories":[{"id":"c1","text":"from the cloud"}],"workspaceId":"w-off"})"));
  auto recall = made(fake.url());
  // The stored index has w-off switched off, yet the cloud's memory comes back: the local setting
  // does not overrule an answer.
  const auto got = recalled(*recall, "ses_a", Engine::ClaudeCode, "  tabs  ");
  EXPECT_EQ(got.mode, Mode::Inject);
  EXPECT_EQ(ids(got), std::vector<std::string>{"c1"});
  EXPECT_EQ(got.workspace_id, "w-off");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/machine/memories/recall");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer c-credential");
  // Compared as a whole, so the order of the keys counts, the query goes out trimmed, and the
  // engine is not sent.
  EXPECT_EQ(requests[0].body, R"({"query":"tabs","sessionId":"ses_a"})");

  // The cloud fails later: the local choice uses the workspace it named, which is off.
  answer(fakes::reply(503));
  EXPECT_EQ(recalled(*recall, "ses_a", Engine::ClaudeCode, "tabs"), Delivered::nothing("w-off"));
  // Another session has none, so the same query is recalled.
  EXPECT_EQ(ids(recalled(*recall, "ses_b", Engine::ClaudeCode, "tabs")),
            std::vector<std::string>{"tabs"});
}

TEST_F(RecallTest, AnAnswerWithoutAWorkspaceRemembersNone) {
  answer(fakes::reply(200, R"({"mode":"inject","memories":[]})"));
  auto recall = made(fake.url());
  (void)recalled(*recall, "ses_a", Engine::ClaudeCode, "");
  // With no workspace remembered, the local choice below has nothing to switch it off and finds
  // "sea".
  EXPECT_EQ(recall->workspace_of("ses_a"), std::nullopt);
  answer(fakes::reply(500));
  EXPECT_EQ(ids(recalled(*recall, "ses_a", Engine::ClaudeCode, "sea")),
            std::vector<std::string>{"sea"});
}

TEST_F(RecallTest, ChoosesLocallyOnlyWhenTheCloudDoesNotAnswer) {
  struct Row {
    std::string name;
    fakes::Scripted scripted;
    std::vector<std::string> chosen;
    Mode mode;
  };
  // The stored index would give "tabs" for this query, so the empty rows show that a refusal is
  // obeyed and not filled in locally.
  const std::vector<Row> rows = {
      {"404 means none", fakes::reply(404), {}, Mode::Off},
      {"403 means none", fakes::reply(403), {}, Mode::Off},
      {"503 chooses locally", fakes::reply(503), {"tabs"}, Mode::Inject},
      {"429 chooses locally", fakes::reply(429), {"tabs"}, Mode::Inject},
      {"an unreadable body chooses locally",
       fakes::reply(200, "{\"mode\":1}"),
       {"tabs"},
       Mode::Inject},
      {"a dropped connection chooses locally", fakes::reply(200).silent(), {"tabs"}, Mode::Inject},
  };
  // One Recall and one session serve the rows in turn. The refusals come first and the later rows
  // still choose locally, so a refusal is not carried over to the next call.
  auto recall = made(fake.url());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer(row.scripted);
    const auto got = recalled(*recall, "ses_a", Engine::ClaudeCode, "tabs");
    EXPECT_EQ(ids(got), row.chosen);
    EXPECT_EQ(got.mode, row.mode);
  }
}

TEST_F(RecallTest, AbandonsASlowCallAfterOneSecond) {
  // The reply comes half a second after the limit, which leaves room to tell a call given up at
  // 1000 ms from one that waited for it.
  answer(fakes::reply(200, R"({"mode":"inject","memories":[{"id":"late","text":"x"}]})")
             .after(std::chrono::milliseconds(1500)));
  auto recall = made(fake.url());
  const auto began = std::chrono::steady_clock::now();
  const auto got = recalled(*recall, "ses_a", Engine::ClaudeCode, "tabs");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(ids(got), std::vector<std::string>{"tabs"});
  // At least 950 ms shows that the cloud was given its second, with a little slack for the clock.
  // Less than 1400 ms shows that the reply due at 1500 was not waited for. run returns only when
  // no work is left, so the time includes calling off the request.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(1400));
  // The call itself was called off: nothing of it waits on the io_context.
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
  // The abandoned call left no workspace behind for the session.
  EXPECT_EQ(recall->workspace_of("ses_a"), std::nullopt);
}

TEST_F(RecallTest, SendsTheCutQueryScrubbedAndScoresItRaw) {
  answer(fakes::reply(503));
  auto recall = made(fake.url());
  // 5000 characters once trimmed, of which the first 2000 are sent.
  const std::string prompt = "   " + std::string(5000, 'q') + "  ";
  (void)recalled(*recall, "ses_a", Engine::ClaudeCode, prompt);
  (void)recalled(*recall, "ses_a", Engine::ClaudeCode, "tabs " + planted);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = json::parse(requests[0].body).value();
  EXPECT_EQ(first.at("query"), std::string(2000, 'q'));
  EXPECT_EQ(requests[1].body.find(planted), std::string::npos) << requests[1].body;
  // The scrubbing takes out the secret and leaves the rest; without this check a query emptied
  // altogether would pass the one above.
  EXPECT_NE(requests[1].body.find("tabs"), std::string::npos);
  // The local choice saw the planted word too: it does not match, and "tabs" does.
  EXPECT_EQ(ids(recalled(*recall, "ses_a", Engine::ClaudeCode, "tabs " + planted)),
            std::vector<std::string>{"tabs"});
}

TEST_F(RecallTest, WithoutIndexOrCloudRecallsNothing) {
  fs::remove(scratch / "rh/memory-index.json");
  auto recall = made("not a cloud");
  EXPECT_FALSE(recall->client());
  // The empty query would bring both memories from a stored index, so an empty result shows that
  // none was in use.
  EXPECT_EQ(recalled(*recall, "ses_a", Engine::ClaudeCode, ""), Delivered::nothing());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RecallTest, WithoutACloudRecallsFromTheStoredIndex) {
  auto recall = made("not a cloud");
  EXPECT_EQ(ids(recalled(*recall, "ses_a", Engine::Codex, "")),
            (std::vector<std::string>{"tabs", "sea"}));
  EXPECT_EQ(recall->index(), local_index());
}

TEST_F(RecallTest, KeepsANewIndexOnlyOnceStored) {
  auto recall = made("not a cloud");
  Index next = local_index();
  next.memories = {{"new", "brand new"}};
  // keep must both write the file and switch the index in use; the two checks below look at each.
  ASSERT_TRUE(recall->keep(next));
  EXPECT_EQ(recall->index(), next);
  EXPECT_EQ(Index::load(scratch / "rh/memory-index.json"), next);

  // A home that cannot be written keeps the old index in use.
  fs::remove(scratch / "rh/memory-index.json");
  // A folder under the file's name makes the store fail for root as well, which taking away write
  // permission would not.
  fs::create_directory(scratch / "rh/memory-index.json");
  Index third = local_index();
  auto kept = recall->keep(third);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find("memory-index"), std::string::npos) << kept.error();
  // The store comes before the switch, so a failed one leaves the last index that was kept, even
  // though its file is gone.
  EXPECT_EQ(recall->index(), next);
}

TEST_F(RecallTest, RefreshKeepsTheFetchedIndexOrSaysWhyNot) {
  // The keys are sorted and without spaces because the stored file is compared with this text byte
  // for byte.
  const std::string fetched =
      R"({"budgetTokens":5,"k":1,"memories":[{"id":"f","text":"fetched"}],"modes":{)"
      R"("claude-code":"off","codex":"off","corvane":"off"},"recall":true,"workspacesOff":[]})";
  struct Row {
    std::string name;
    fakes::Scripted scripted;
    std::optional<std::string> error; // none: refreshed
  };
  // The row that succeeds must stay last: the Recall is shared, and the failing rows expect the
  // index from SetUp to be still in use.
  const std::vector<Row> rows = {
      {"a 500", fakes::reply(500), "the cloud answered HTTP 500"},
      {"a 404", fakes::reply(404), "the cloud answered HTTP 404"},
      {"not an index", fakes::reply(200, R"({"k":1})"),
       "the index is unreadable: missing field `budgetTokens`"},
      {"an index", fakes::reply(200, fetched), std::nullopt},
  };
  auto recall = made(fake.url());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.script("GET", std::string(index_path), row.scripted);
    io.restart();
    auto future = asio::co_spawn(io, recall->refresh(), asio::use_future);
    io.run();
    auto refreshed = future.get();
    if (row.error) {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), *row.error);
      EXPECT_EQ(recall->index(), local_index());
    } else {
      ASSERT_TRUE(refreshed) << refreshed.error();
      EXPECT_EQ(recall->index(), Index::from_json(json::parse(fetched).value()).value());
      EXPECT_EQ(read(scratch / "rh/memory-index.json"), fetched);
    }
  }
  EXPECT_EQ(fake.requests().back().headers.at("authorization"), "Bearer c-credential");

  // A stopping runner keeps nothing, and without a client nothing is asked.
  writes.stop();
  fake.script("GET", std::string(index_path), fakes::reply(200, fetched));
  io.restart();
  auto stopped = asio::co_spawn(io, recall->refresh(), asio::use_future);
  io.run();
  EXPECT_EQ(stopped.get().error(), "the runner is stopping");
  // Made while writes is already stopped, yet the error names the address: the missing client is
  // noticed before the stopped writes.
  auto offline = made("not a cloud");
  io.restart();
  auto unusable = asio::co_spawn(io, offline->refresh(), asio::use_future);
  io.run();
  EXPECT_EQ(unusable.get().error(), "the cloud address is not usable");
}

TEST_F(RecallTest, PlacesAndLiftsStoringTheRecordOnlyOnChange) {
  auto recall = made("not a cloud");
  const auto file = scratch / "work/CLAUDE.md";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "mine\n";
  const std::vector<Remembered> memories = {{"tabs", "Prefers tabs"}};
  ASSERT_EQ(recall->place(file, memories).value(), Kept::Written);
  const auto record = scratch / "rh/memory-synced.json";
  const auto stored = read(record);
  EXPECT_NE(stored.find("Prefers tabs"), std::string::npos);
  // "was" stands only while a write is under way; a finished placing stores the entry without it.
  EXPECT_EQ(stored.find("\"was\""), std::string::npos);
  // With the record gone, a new store would show as the file coming back. The Recall still has the
  // entry in memory, so the second placing knows its block and the lift can take it out.
  fs::remove(record);
  ASSERT_EQ(recall->place(file, memories).value(), Kept::Unchanged);
  EXPECT_FALSE(fs::exists(record));
  ASSERT_EQ(recall->lift(file).value(), Kept::Lifted);
  EXPECT_EQ(read(file), "mine\n");
  // The lift changed the entries, so it stores the record again, now empty.
  EXPECT_EQ(read(record), R"({"files":{}})");

  // Once the runner stops, neither writes.
  writes.stop();
  auto placed = recall->place(file, memories);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "the runner is stopping");
  EXPECT_EQ(read(file), "mine\n");
  // The entry is already gone, so a running lift would succeed as Untouched; the failure comes
  // from the stop alone.
  EXPECT_FALSE(recall->lift(file));
}

} // namespace
} // namespace corvane::memory
