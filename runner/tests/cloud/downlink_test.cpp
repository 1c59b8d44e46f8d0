// The realtime endpoint's framing: the channel reply, the checks of the realtime address, the
// handshake's authorisation, the acknowledgement, the credential's rotation deadline, the agent
// streams and the supervisor's delays.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/link/downlink.hpp"
#include "cloud/link/streams.hpp"
#include "daemon/linked.hpp"
#include "redact/redactor.hpp"
#include "scratch.hpp"

namespace corvane::cloud::link {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Scratch;

Downlink downlink_to(std::string url,
                     std::string host = "abc123.appsync-api.eu-west-1.amazonaws.com") {
  return {"machines/m/1700000000000", "agents/acc/1", std::move(url), std::move(host),
          std::nullopt};
}

TEST(Downlink, ReadsItsFiveMembersAsAnObjectOrAnArray) {
  auto read = Downlink::from_json(
      json::parse(
          R"({"channel":"c/1","agents":"agents/a/1","realtimeUrl":"wss://x","host":"h","region":"eu","imageOrigin":null})")
          .value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, "h");
  EXPECT_FALSE(read->image_origin);
  auto listed = Downlink::from_json(
      json::parse(R"(["c/1","agents/a/1","wss://x","h","https://img"])").value());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->image_origin, "https://img");
  auto missing = Downlink::from_json(
      json::parse(R"({"channel":"c/1","agents":"a","realtimeUrl":"wss://x"})").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `host`");
  EXPECT_FALSE(Downlink::from_json(json::Value("text")));
}

TEST(SocketAddress, OnlyTheCloudsOwnAppSyncChannelPasses) {
  const std::string remote = "https://cloud.corvane.example";
  const std::string aws =
      "wss://abc123.appsync-realtime-api.eu-west-1.amazonaws.com/event/realtime";
  struct Row {
    std::string cloud;
    Downlink downlink;
    std::optional<LinkError::Kind> refused;
  };
  const std::vector<Row> rows = {
      {remote, downlink_to(aws), std::nullopt},
      {remote,
       downlink_to("wss://abc123.appsync-realtime-api.eu-west-1.amazonaws.com:443/event/realtime"),
       std::nullopt},
      {remote,
       downlink_to("wss://abc123.appsync-realtime-api.eu-west-1.amazonaws.com:8443/event/realtime"),
       LinkError::Kind::ForeignAddress},
      {remote, downlink_to(aws + "/"), LinkError::Kind::ForeignAddress},
      {remote, downlink_to(aws + "?x=1"), LinkError::Kind::ForeignAddress},
      {remote,
       downlink_to(
           "wss://user:pw@abc123.appsync-realtime-api.eu-west-1.amazonaws.com/event/realtime"),
       LinkError::Kind::ForeignAddress},
      {remote,
       downlink_to("wss://ABC.appsync-realtime-api.eu-west-1.amazonaws.com/event/realtime",
                   "ABC.appsync-api.eu-west-1.amazonaws.com"),
       LinkError::Kind::ForeignAddress},
      {remote,
       downlink_to("wss://abc123.appsync-realtime-api..amazonaws.com/event/realtime",
                   "abc123.appsync-api..amazonaws.com"),
       LinkError::Kind::ForeignAddress},
      {remote, downlink_to(aws, "abc123.appsync-api.us-east-1.amazonaws.com"),
       LinkError::Kind::ForeignAddress},
      {remote, downlink_to(aws, "other.example"), LinkError::Kind::ForeignAddress},
      {remote, downlink_to("wss://evil.example/event/realtime"), LinkError::Kind::ForeignAddress},
      {remote,
       downlink_to("https://abc123.appsync-realtime-api.eu-west-1.amazonaws.com/event/realtime"),
       LinkError::Kind::UnreadableChannel},
      {remote, downlink_to("abc123.appsync-realtime-api.eu-west-1.amazonaws.com"),
       LinkError::Kind::UnreadableChannel},
      {remote, downlink_to("ws://remote.example/event/realtime"), LinkError::Kind::Cloud},
      {"http://127.0.0.1:4000", downlink_to("ws://127.0.0.1:4001/anything", "h"), std::nullopt},
      {"http://localhost:4000", downlink_to("wss://any.example:9/x", "h"), std::nullopt},
      {"ftp://x", downlink_to(aws), LinkError::Kind::Cloud},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.downlink.realtime_url + " " + row.downlink.host);
    auto checked = socket_address(row.cloud, row.downlink);
    if (!row.refused) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(checked->scheme() == "ws" || checked->scheme() == "wss");
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), *row.refused) << checked.error().message();
  }
  // The refusal names the address and the host.
  auto foreign = socket_address(remote, downlink_to("wss://evil.example/event/realtime"));
  EXPECT_EQ(foreign.error().message(),
            "the cloud named a realtime address that is not its own AppSync channel: "
            "wss://evil.example/event/realtime for abc123.appsync-api.eu-west-1.amazonaws.com");
  EXPECT_TRUE(paired_appsync("abc123"));
  EXPECT_FALSE(paired_appsync("Abc"));
  EXPECT_FALSE(paired_appsync(""));
}

TEST(Subprotocols, CarryTheCredentialAndHostAsAHeaderToken) {
  home::Credential record{"m", "C", "https://c"};
  auto header = subprotocols(downlink_to("wss://x", "H"), record);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "header-" + redact::url_safe_base64(R"({"Authorization":"C","host":"H"})") +
                         ", aws-appsync-event-ws");
  // A control character travels escaped and encoded, never raw in the header.
  record.credential = "C\n";
  auto encoded = subprotocols(downlink_to("wss://x", "H"), record);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->find('\n'), std::string::npos);
  EXPECT_EQ(LinkError(LinkError::Kind::CredentialUnfit).message(),
            "the machine credential cannot travel in a header");
}

TEST(Frames, AreWrittenWithTheirMembersSorted) {
  home::Credential record{"m", "C", "https://c"};
  EXPECT_EQ(
      subscribe(downlink_to("wss://x", "H"), "machines/m/1", record, "id1"),
      R"({"authorization":{"Authorization":"C","host":"H"},"channel":"/machines/m/1","id":"id1","type":"subscribe"})");
  EXPECT_EQ(unsubscribe_from("id1"), R"({"id":"id1","type":"unsubscribe"})");
  EXPECT_EQ(errors_of(json::Value{{"type", "error"}}), "no reason given");
  EXPECT_EQ(errors_of(json::Value{{"errors", json::Value::array({1})}}), "[1]");
}

TEST(Acknowledged, TheWindowIsTheCloudsBelowTenMinutes) {
  struct Row {
    std::string frame;
    std::optional<std::chrono::milliseconds> window; // none: read on
    bool refused = false;
  };
  const std::vector<Row> rows = {
      {R"({"type":"connection_ack","connectionTimeoutMs":300000})", 300s},
      {R"({"type":"connection_ack","connectionTimeoutMs":900000})", 600s},
      {R"({"type":"connection_ack","connectionTimeoutMs":600500})", 600s},
      {R"({"type":"connection_ack","connectionTimeoutMs":"300000"})", 600s},
      {R"({"type":"connection_ack","connectionTimeoutMs":1500})", 1500ms},
      {R"({"type":"connection_ack","connectionTimeoutMs":-1})", 600s},
      {R"({"type":"connection_ack","connectionTimeoutMs":1.5})", 600s},
      {R"({"type":"connection_ack"})", 600s},
      {R"({"type":"ka"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"type":"error"})", std::nullopt, true},
      {R"({"type":"connection_error","errors":[]})", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.frame);
    auto step = acknowledgement_of(row.frame);
    if (row.refused) {
      ASSERT_TRUE(step && !*step);
      EXPECT_EQ(step->error().kind(), LinkError::Kind::ChannelRefused);
    } else if (row.window) {
      ASSERT_TRUE(step && *step);
      EXPECT_EQ(**step, *row.window);
    } else {
      EXPECT_FALSE(step);
    }
  }
}

TEST(RotationDue, ADayAfterTheChannelsEpochOrTheNotBeforeTime) {
  const LinkTiming timing;
  const auto steady = std::chrono::steady_clock::now();
  const auto epoch = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  auto due = rotation_due("machines/m/1700000000000", timing, std::nullopt, epoch, steady);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due - steady, 86'400s);
  auto plus =
      rotation_due("machines/m/+1700000000000", timing, std::nullopt, epoch + 86'400s, steady);
  EXPECT_EQ(*plus, steady);
  auto later = rotation_due("machines/m/1700000000000", timing, epoch + 90'000s, epoch, steady);
  EXPECT_EQ(*later - steady, 90'000s);
  auto earlier = rotation_due("machines/m/1700000000000", timing, epoch + 1s, epoch, steady);
  EXPECT_EQ(*earlier - steady, 86'400s);
  auto never = rotation_due("machines/m/18446744073709551615", timing, std::nullopt, epoch, steady);
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::chrono::steady_clock::time_point::max());
  for (std::string bad : {"machines/m/", "machines/m/17x", "machines/m/+", "machines/m/-1",
                          "machines/m/18446744073709551616"}) {
    SCOPED_TRACE(bad);
    auto refused = rotation_due(bad, timing, std::nullopt, epoch, steady);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the cloud named a channel the runner cannot read: " +
                                             bad + " names no credential epoch");
  }
}

TEST(AgentStreams, FollowTheRunningSessionsWithinSixtyFour) {
  home::Credential record{"m", "C", "https://c"};
  for (std::string bad : {"agents/acc", "streams/acc/1", "agents/acc/x", "agents//1"}) {
    SCOPED_TRACE(bad);
    auto d = downlink_to("wss://x");
    d.agents = bad;
    auto refused = AgentStreams::at(d, record);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("names no agents stream of an account epoch"),
              std::string::npos);
  }
  auto streams = *AgentStreams::at(downlink_to("wss://x"), record);
  std::vector<std::string> running = {"agt_b", "agt_a", "agt_a", "has blank", std::string(60, 'x')};
  auto frames = streams.reconcile(running);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_NE(frames[0].find(R"("channel":"/agents/acc/1/agt-a/messages")"), std::string::npos);
  EXPECT_EQ(streams.streams().size(), 3U);
  EXPECT_FALSE(streams.streams().at(std::string(60, 'x')));
  EXPECT_TRUE(streams.reconcile(running).empty());

  // A refusal is logged and survived; items reach the handler in order.
  Scratch scratch;
  auto home = *home::Home::resolve(scratch.path());
  const std::string a_id = *streams.streams().at("agt_a");
  std::vector<std::pair<std::string, json::Value>> handed;
  AgentMessage handler = [&](const std::string& s, json::Value v) { handed.emplace_back(s, v); };
  streams.answered({{"type", "data"},
                    {"id", a_id},
                    {"event", json::Value::array({R"({"k":1})", "word", nullptr})}},
                   handler, home);
  ASSERT_EQ(handed.size(), 2U);
  EXPECT_EQ(handed[0].second, (json::Value{{"k", 1}}));
  EXPECT_EQ(handed[1].second, "word");
  streams.answered({{"type", "subscribe_error"}, {"id", "unknown"}}, handler, home);
  EXPECT_FALSE(std::filesystem::exists(scratch / "runner.log"));
  streams.answered({{"type", "subscribe_error"}, {"id", a_id}}, handler, home);
  EXPECT_FALSE(streams.streams().at("agt_a"));
  EXPECT_TRUE(std::filesystem::exists(scratch / "runner.log"));
  EXPECT_TRUE(streams.reconcile(running).empty());

  // Gone sessions are unsubscribed; at 64 entries the rest get no stream.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i)
    many.push_back(fmt::format("agt_{:02}", i));
  frames = streams.reconcile(many);
  EXPECT_EQ(streams.streams().size(), streams_limit);
  EXPECT_NE(frames[0].find(R"("type":"unsubscribe")"), std::string::npos);
}

TEST(Supervisor, DelaysDoubleToTheCapAndSleepWithinHalfToWhole) {
  using daemon::next_delay;
  std::chrono::milliseconds d = 1000ms;
  std::vector<long> seen;
  for (int i = 0; i < 6; ++i) {
    d = next_delay(d, false, 1000ms, 30'000ms);
    seen.push_back(d.count());
  }
  EXPECT_EQ(seen, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(next_delay(30'000ms, true, 1000ms, 30'000ms), 1000ms);
  for (int i = 0; i < 200; ++i) {
    auto slept = daemon::slept_for(2000ms);
    EXPECT_GE(slept, 1000ms);
    EXPECT_LE(slept, 2000ms);
  }
  // Delays too short to halve evenly stay within bounds, and a long one's draws spread over it.
  for (auto delay : {0ms, 1ms, 3ms}) {
    for (int i = 0; i < 50; ++i) {
      auto slept = daemon::slept_for(delay);
      EXPECT_GE(slept, delay / 2);
      EXPECT_LE(slept, delay);
    }
  }
  std::chrono::milliseconds lowest = 30'000ms, highest = 0ms;
  for (int i = 0; i < 2000; ++i) {
    auto slept = daemon::slept_for(30'000ms);
    lowest = std::min(lowest, slept);
    highest = std::max(highest, slept);
  }
  EXPECT_LT(lowest, 18'000ms);
  EXPECT_GT(highest, 27'000ms);
}

} // namespace
} // namespace corvane::cloud::link
