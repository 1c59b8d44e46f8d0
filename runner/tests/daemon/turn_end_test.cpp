// Turn-end judgement: the judge's answer records, one workspace group's judge call against the
// fake cloud, and the turn-end step's answers, holds and law acts in process.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/daemon.hpp"
#include "daemon/hooks/turn_end.hpp"
#include "fake_cloud.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

namespace turn_end = hooks::turn_end;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;
using moment::Moment;
namespace fs = std::filesystem;

const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

// Blocks until the work is done and returns its result. restart() clears the stopped state left by
// an earlier run(); the table of failures needs that, as it judges several times on one context.
template <class T> T ran(asio::io_context& io, asio::awaitable<T> work) {
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(TurnEndRecords, VerdictsReadAsTextOrAsAOneKeyObject) {
  struct Row {
    const char* name;
    const char* body;
    std::optional<turn_end::Verdict> verdict; // none: the answer is unreadable
  };
  // A verdict is readable as a known word, or as an object whose single key is that word and whose
  // value is null. A second key, another value or an unknown word makes the whole answer
  // unreadable, so a garbled ruling cannot pass as a verdict.
  const std::vector<Row> rows = {
      {"a text", R"({"rulings":[{"resourceId":"a","verdict":"failed"}]})",
       turn_end::Verdict::Failed},
      {"an object naming it", R"({"rulings":[{"resourceId":"a","verdict":{"failed":null}}]})",
       turn_end::Verdict::Failed},
      {"not applied", R"({"rulings":[{"resourceId":"a","verdict":"not_applied"}]})",
       turn_end::Verdict::NotApplied},
      {"an object of two keys",
       R"({"rulings":[{"resourceId":"a","verdict":{"failed":null,"passed":null}}]})", std::nullopt},
      {"an object with a value", R"({"rulings":[{"resourceId":"a","verdict":{"failed":1}}]})",
       std::nullopt},
      {"an unknown word", R"({"rulings":[{"resourceId":"a","verdict":"maybe"}]})", std::nullopt},
      {"no rulings", R"({})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All the bodies are valid JSON, so parsing succeeds and a failed read is down to the shape of
    // the answer.
    auto read = json::read<turn_end::Judgement>(json::parse(row.body).value());
    // Past this check a readable answer implies that the row has a verdict, which makes the
    // dereference below valid.
    ASSERT_EQ(read.has_value(), row.verdict.has_value());
    if (read) {
      EXPECT_EQ(read->rulings.at(0).verdict, *row.verdict);
    }
  }
}

TEST(TurnEndRecords, TheReplyKeyCoversTheLawsAndTheLastCharactersOfTheReply) {
  const std::vector<guard::laws::TurnEndLaw> laws = {{"rsc_a", "A", "m", std::nullopt}};
  const std::vector<guard::laws::TurnEndLaw> others = {{"rsc_b", "B", "m", std::nullopt}};
  // Of these 10,000 characters only the last 8,000 count, so the 2,000 x's are cut off and just
  // the y's remain.
  const std::string long_reply = std::string(2'000, 'x') + std::string(8'000, 'y');
  EXPECT_EQ(turn_end::turn_of(long_reply), std::string(8'000, 'y'));
  // Characters, not bytes: an é counts as one.
  const std::string accented = "\xc3\xa9" + std::string(8'000, 'y');
  EXPECT_EQ(turn_end::turn_of(accented), std::string(8'000, 'y'));
  EXPECT_EQ(turn_end::turn_of("short"), "short");
  // The key is built from the shortened turn: two replies that differ only before their last 8,000
  // characters get the same key.
  EXPECT_EQ(turn_end::reply_key(laws, long_reply),
            turn_end::reply_key(laws, std::string(8'000, 'y')));
  // The same reply under other laws needs another key, or verdicts for one set of laws could be
  // taken for those of another.
  EXPECT_NE(turn_end::reply_key(laws, "a"), turn_end::reply_key(others, "a"));
  EXPECT_EQ(turn_end::reply_key(laws, "a").size(), 64U);
}

// Calls judged() directly, without a daemon, so only the requests for one workspace group and the
// reading of the answers are in play; holds and acts have no part here.
class TurnEndJudge : public ::testing::Test {
protected:
  turn_end::GroupJudgement judge(std::vector<std::string> ids,
                                 std::optional<std::string> workspace = "ws_a") {
    auto client = corvane::cloud::Cloud::at(cloud_.url()).value();
    // The client is a local that the coroutine may refer to; ran() finishes the work before this
    // function returns.
    return ran(io_, turn_end::judged(client, std::string("c"), std::move(workspace), std::move(ids),
                                     "the turn", {}));
  }
  std::vector<json::Value> bodies() {
    std::vector<json::Value> out;
    for (const auto& request : cloud_.requests())
      if (request.target == "/machine/laws/judge")
        out.push_back(json::parse(request.body).value());
    return out;
  }

  asio::io_context io_;
  corvane::fakes::FakeCloud cloud_{corvane::fakes::FakeCloud::Mode::Plain};
};

TEST_F(TurnEndJudge, ManyLawsGoInChunksOfFiftyOneAfterAnother) {
  // Answers for exactly the laws that the request names, so the size of the result shows whether
  // every chunk was sent and merged.
  cloud_.handle("POST", "/machine/laws/judge", [](const corvane::fakes::Logged& logged) {
    auto body = nlohmann::json::parse(logged.body);
    nlohmann::json rulings = nlohmann::json::array();
    for (const auto& id : body["laws"])
      rulings.push_back({{"resourceId", id}, {"verdict", "failed"}});
    // A ruling for a law the chunk does not name is ignored.
    rulings.push_back({{"resourceId", "rsc_elsewhere"}, {"verdict", "failed"}});
    return corvane::fakes::reply(200, nlohmann::json{{"rulings", rulings}}.dump());
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i)
    ids.push_back("rsc_" + std::to_string(i));
  auto judged = judge(ids);
  ASSERT_TRUE(judged) << judged.error();
  // The three answers carry 51, 51 and 21 rulings, 123 in all; the three extra ones for
  // rsc_elsewhere must not appear in the result.
  EXPECT_EQ(judged->size(), 120U);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3U);
  // 120 laws split as 50 + 50 + 20: only the last chunk may be short.
  const std::vector<std::size_t> sizes = {50, 50, 20};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["laws"].size(), sizes[i]);
    EXPECT_EQ(sent[i]["workspaceId"], "ws_a");
    EXPECT_EQ(sent[i]["turn"], "the turn");
  }
  // The first two chunks take rsc_0 to rsc_99, so the third starts at rsc_100 and the order of the
  // ids is kept.
  EXPECT_EQ(sent[2]["laws"][0], "rsc_100");
}

TEST_F(TurnEndJudge, EachWayOfNotGettingVerdictsIsItsOwnText) {
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;
  };
  // A refusal is told by its status and carries the cloud's message if that is text; a number in
  // its place leaves nothing to quote. A 200 whose verdicts cannot be read gets a wording of its
  // own.
  const std::vector<Row> rows = {
      {"a refusal with a message", 503, R"({"message":"busy"})",
       "the Corvane cloud answered 503: busy"},
      {"a refusal without one", 500, R"({"message":1})", "the Corvane cloud answered 500: "},
      {"a two-key verdict", 200,
       R"({"rulings":[{"resourceId":"rsc_a","verdict":{"failed":null,"passed":null}}]})",
       "the Corvane cloud answered without law verdicts: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_.script("POST", "/machine/laws/judge", corvane::fakes::reply(row.status, row.body));
    auto judged = judge({"rsc_a"}, std::nullopt);
    ASSERT_FALSE(judged);
    // Only the beginning is compared, so the text after the colon is fixed just where the row
    // spells it out, as with "busy".
    EXPECT_TRUE(judged.error().starts_with(row.error)) << judged.error();
  }
  EXPECT_EQ(bodies().back()["workspaceId"], nullptr);
}

} // namespace
} // namespace corvane::daemon
