/*
 * Checks how a machine's credential is held, replaced and minted, and how the machine reports to
 * the cloud or declines. The credential tests move a clock by hand, so the hour of grace is
 * checked to the second. The report tests talk to a fake cloud over plain http and pass in a sleep
 * that notes each delay and returns at once, so the retry schedule is checked without waiting it
 * out. The reading of replies is tested on `outcome_of` directly, with no request made.
 */
#include "cloud/machine.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "calls.hpp"
#include "fake_cloud.hpp"

namespace corvane::cloud::machine {
namespace {

namespace asio = boost::asio;
using fakes::FakeCloud;
using testing::ran;
using Clock = Credentials::Clock;

home::Credential record(std::string credential, std::string cloud = "https://cloud.example.com") {
  return {"mch_01", std::move(credential), std::move(cloud)};
}

TEST(MachineCredentials, TheReplacedCredentialIsKnownForAnHour) {
  auto now = Clock::time_point{} + std::chrono::hours(100);
  // The clock captures `now` by reference, so adding to the variable moves the time that
  // `credentials` sees.
  Credentials credentials(record("first"), [&] { return now; });
  EXPECT_EQ(credentials.known(), std::vector<std::string>{"first"});

  credentials.replace(record("second"));
  EXPECT_EQ(credentials.current(), record("second"));
  EXPECT_EQ(credentials.known(), (std::vector<std::string>{"second", "first"}));
  now += std::chrono::seconds(3599);
  EXPECT_EQ(credentials.known(), (std::vector<std::string>{"second", "first"}));
  // At 3599 seconds the old credential is still known and at 3600 it is not: the hour excludes its
  // last instant.
  now += std::chrono::seconds(1);
  EXPECT_EQ(credentials.known(), std::vector<std::string>{"second"});

  // Two rotations within the hour: only the one replaced last is still known.
  credentials.replace(record("third"));
  now += std::chrono::seconds(10);
  credentials.replace(record("fourth"));
  EXPECT_EQ(credentials.known(), (std::vector<std::string>{"fourth", "third"}));

  // The same credential at a new address keeps the earlier one and its hour.
  now += std::chrono::seconds(3000);
  // The hour of "third" began when "fourth" replaced it. 3000 and then 600 seconds make 3600, so
  // it is forgotten below; had the change of address restarted the hour, it would still be known.
  credentials.replace(record("fourth", "https://moved.example.com"));
  EXPECT_EQ(credentials.current().cloud, "https://moved.example.com");
  EXPECT_EQ(credentials.known(), (std::vector<std::string>{"fourth", "third"}));
  now += std::chrono::seconds(600);
  EXPECT_EQ(credentials.known(), std::vector<std::string>{"fourth"});
}

TEST(MachineCredentials, MintedKeepsTheMachineAndChangesOnlyTheRandomTail) {
  auto current = record("old");
  auto one = minted(current);
  auto two = minted(current);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->machine_id, current.machine_id);
  EXPECT_EQ(one->cloud, current.cloud);
  std::string head = std::string(credential_prefix) + "_" + current.machine_id + ".";
  // The length is the prefix, an underscore, the machine id, a dot and a tail of 43 characters.
  EXPECT_EQ(one->credential.size(),
            credential_prefix.size() + 1 + current.machine_id.size() + 1 + 43);
  EXPECT_TRUE(one->credential.starts_with(head));
  EXPECT_TRUE(two->credential.starts_with(head));
  EXPECT_NE(one->credential, two->credential);
  auto tail = one->credential.substr(head.size());
  // The tail keeps to letters, digits, hyphen and underscore, so the credential can be sent in a
  // header without escaping.
  EXPECT_EQ(
      tail.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

// A plain-http fake on this machine, and the report sent to it.
struct Reporting : ::testing::Test {
  FakeCloud fake{FakeCloud::Mode::Plain};
  asio::thread_pool pool{1};
  std::vector<std::chrono::seconds> waits;
  // Stands in for the real sleep: it records the delay and completes without suspending for it.
  Sleep recorded = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
    waits.push_back(delay);
    co_return;
  };
  // Members are destroyed in reverse order, so `recorded` and `waits` go before the pool. Joining
  // here first lets work that may still use them finish.
  ~Reporting() override { pool.join(); }

  Outcome reported(bool wait) {
    fake.bearer("cred");
    return ran(report(pool.get_executor(), record("cred", fake.url()),
                      protocol::MachineReport::of({}), wait, recorded));
  }
};

TEST_F(Reporting, BusyAndFailingRepliesAreRetriedWithDoublingWaits) {
  // Three busy replies cost three waits of 1, 2 and 4 seconds, and the fourth request succeeds.
  fake.script("PUT", "/machine/report", fakes::reply(503).then(503).then(503).then(200));
  EXPECT_EQ(reported(true), Outcome(Reported{}));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{
                       std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].headers["authorization"], "Bearer cred");
  auto body = json::parse(log[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["runnerVersion"], CORVANE_VERSION);
}

TEST_F(Reporting, TheWaitsStopGrowingAtThirtySeconds) {
  auto busy = fakes::reply(500);
  // With the first reply this scripts eight failures, hence eight waits. Doubling gives 1, 2, 4, 8
  // and 16; the next would be 32 and is held at 30, as are the two after it.
  for (int i = 0; i < 7; ++i)
    busy = busy.then(500);
  fake.script("PUT", "/machine/report", busy.then(200));
  EXPECT_EQ(reported(true), Outcome(Reported{}));
  std::vector<long> seconds;
  for (auto w : waits)
    seconds.push_back(static_cast<long>(w.count()));
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST_F(Reporting, OutcomesByStatus) {
  struct Row {
    unsigned status;
    bool wait;
    Outcome outcome;
    std::size_t requests;
  };
  // Without waiting, a busy cloud ends the report as `Failed` after one request. The `Refused`
  // rows do allow waiting and still make only one request, since those statuses are not retried.
  const Row rows[] = {
      {503, false, Failed{"the cloud answered HTTP 503"}, 1},
      {429, false, Failed{"the cloud answered HTTP 429"}, 1},
      {404, true, Refused{404}, 1},
      {401, true, Refused{401}, 1},
      {302, true, Refused{302}, 1},
      {204, true, Reported{}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    // A new fake for each row keeps the request count from adding up across rows.
    FakeCloud cloud(FakeCloud::Mode::Plain);
    cloud.script("PUT", "/machine/report", fakes::reply(row.status));
    auto got = ran(report(pool.get_executor(), record("c", cloud.url()),
                          protocol::MachineReport::of({}), row.wait, recorded));
    EXPECT_EQ(got, row.outcome);
    EXPECT_EQ(cloud.requests().size(), row.requests);
  }
  // 429 is retried when waiting.
  fake.script("PUT", "/machine/report", fakes::reply(429).then(200));
  EXPECT_EQ(reported(true), Outcome(Reported{}));
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Reporting, AnAddressThatCannotBeUsedFailsTheReport) {
  auto got = ran(report(pool.get_executor(), record("c", "http://example.com"),
                        protocol::MachineReport::of({}), true, recorded));
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message,
            "the cloud address http://example.com is plain http to another machine: a remote "
            "cloud is reached over https only");
  // Waiting was allowed, yet no delay was recorded: an unusable address ends the report without a
  // retry.
  EXPECT_TRUE(waits.empty());
}

TEST(MachineOutcome, ProfileFoldersAreReadFromTheFirstSixteen) {
  json::Value list = json::Value::array();
  for (int i = 0; i < 20; ++i)
    list.push_back({{"engineId", "codex"}, {"folder", fmt::format("/p/{}", i)}});
  list[3] = "not a profile";
  auto got = outcome_of(Reply{200, {{"machine", {{"engineProfiles", list}}}}});
  ASSERT_TRUE(std::holds_alternative<Reported>(got));
  const auto& profiles = std::get<Reported>(got).profiles;
  // The window is the first sixteen entries, 0 to 15, counted before they are read. The unreadable
  // entry 3 leaves fifteen, and `/p/16` does not move up to fill its place.
  ASSERT_EQ(profiles.size(), 15u);
  EXPECT_EQ(profiles.front().folder, "/p/0");
  EXPECT_EQ(profiles.back().folder, "/p/15");

  const json::Value elsewhere[] = {"not json at all", nullptr, json::Value{{"machine", 1}},
                                   json::Value{{"machine", {{"engineProfiles", {{"a", 1}}}}}}};
  // The status alone decides success: a 200 whose body holds no readable profile list is still
  // `Reported`, with no profiles.
  for (const auto& body : elsewhere)
    EXPECT_EQ(outcome_of(Reply{200, body}), Outcome(Reported{})) << body.dump();
  EXPECT_EQ(outcome_of(std::unexpected(CloudError::too_large())),
            Outcome(Failed{"the cloud reply is larger than 8388608 bytes"}));
}

TEST(MachineOutcome, TwentyReadableProfilesGiveSixteen) {
  json::Value list = json::Value::array();
  for (int i = 0; i < 20; ++i)
    list.push_back({{"engineId", "claude-code"}, {"folder", fmt::format("/p/{}", i)}});
  // All twenty entries are readable here, so the limit itself cuts the list to sixteen; 201 counts
  // as success just as 200 does.
  auto got = outcome_of(Reply{201, {{"machine", {{"engineProfiles", list}}}}});
  ASSERT_TRUE(std::holds_alternative<Reported>(got));
  EXPECT_EQ(std::get<Reported>(got).profiles.size(), 16u);
}

TEST(MachineDecline, TrueOnlyWhenTheCloudAccepts) {
  asio::thread_pool pool(1);
  const std::pair<unsigned, bool> rows[] = {{200, true}, {204, true}, {401, false}, {500, false}};
  for (const auto& [status, accepted] : rows) {
    SCOPED_TRACE(status);
    FakeCloud fake(FakeCloud::Mode::Plain);
    fake.script("POST", "/machine/decline", fakes::reply(status));
    EXPECT_EQ(ran(decline(pool.get_executor(), record("c", fake.url()))), accepted);
    auto log = fake.requests();
    // One request in each row, so a decline answered with 500 is not tried again.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers["authorization"], "Bearer c");
    EXPECT_EQ(log[0].body, "");
  }
  // An address with an unusable scheme gives false like a refusal, so the caller has one failure
  // case to handle.
  EXPECT_FALSE(ran(decline(pool.get_executor(), record("c", "ftp://x"))));
  pool.join();
}

} // namespace
} // namespace corvane::cloud::machine
