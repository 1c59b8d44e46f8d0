// The built `corvane daemon` linked to the fake cloud over plain http on loopback: the
// subscription and readiness, orders routed, the supervisor's back-off, the refusal check after
// a 401, the clock comparison, and a runner log that never holds the credential.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "loopback.hpp"
#include "sealing.hpp"
#include "trust/grants.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

constexpr std::string_view credential = "cmc_mch.LinkedCredentialLinkedCredential0000000";

// A loopback port free a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one at bind;
  // getsockname then reads back which.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

// The status line of GET `path` on the health port.
std::string status_of(std::uint16_t port, const std::string& path) {
  // A refused connection becomes an ordinary string, so callers can poll while the daemon is still
  // opening its port.
  int fd = corvane::testing::tcp_to(port);
  if (fd < 0)
    return "no connection";
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto answer = received(fd).value_or("");
  ::close(fd);
  // Without a line break find gives npos and the whole answer is returned, which is empty when
  // nothing was received.
  return answer.substr(0, answer.find("\r\n"));
}

// Fixture that keeps a file-stored credential for the fake cloud's address and scripts a working
// link. Tests that need another answer script it again before they call started(), since the
// daemon connects on its own once it runs.
class Linked : public ::testing::Test {
protected:
  Linked() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
  }

  std::unique_ptr<Program> started(const std::vector<std::string>& options = {}) {
    auto daemon = daemon_on(machine_, options);
    EXPECT_TRUE(daemon->line()) << daemon->err();
    return daemon;
  }
  // Finds the text anywhere in the log since the start, so it cannot tell a repeated line from its
  // first appearance.
  bool logged(std::string_view line, std::chrono::milliseconds wait = 10s) {
    return eventually([&] { return machine_.log().find(line) != std::string::npos; }, wait);
  }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
};

TEST_F(Linked, DeliversAGrantedKnowledgeFolderFromTheStart) {
  // The cloud names the folder as ~/proj/notes, which is this directory only while the daemon's
  // home directory is `user` under the machine's root.
  const fs::path project = machine_.root() / "user" / "proj";
  fs::create_directories(project / "notes");
  std::ofstream(project / "notes" / "a.md") << "alpha";
  trust::store::SealedFile grants;
  grants.epoch = 1;
  grants.records.push_back(testing::sealed_record(
      machine_.home().path(), trust::grants::Grant(trust::grants::Grant::Root{project}), 1));
  // The grant has to be on disk before the daemon starts, because delivery is expected from the
  // start with no later order to prompt it.
  std::ofstream(machine_.home().path() / "grants.json") << *grants.text();
  fake_.script("GET", "/machine/knowledge/folders",
               fakes::reply(200, R"({"folders":[{"resourceId":"r1","folder":"~/proj/notes",)"
                                 R"("globs":[],"ignore":[],"fileTypes":["md"]}]})"));
  const std::string reading = "/machine/knowledge/folders/r1/reading";
  fake_.script("POST", reading, fakes::reply(200));
  auto daemon = started();
  std::optional<fakes::Logged> sent;
  // Copies the matching request out of the loop, the last one if there are several, so its body
  // can be examined after the wait.
  ASSERT_TRUE(eventually([&] {
    for (auto& request : fake_.requests())
      if (request.method == "POST" && request.target == reading)
        sent = request;
    return sent.has_value();
  })) << machine_.log();
  // Both sides are parsed, so key order and spacing in the sent body do not matter.
  EXPECT_EQ(json::parse(sent->body).value(),
            json::parse(R"({"files":[{"path":"a.md","mime":"text/markdown","text":"alpha"}]})")
                .value());
}

TEST_F(Linked, SubscribesRoutesOrdersAndComesBackAfterTheCloudCloses) {
  const auto port = free_port();
  auto daemon = started({"--health", std::to_string(port)});
  ASSERT_TRUE(logged("link subscribed")) << machine_.log();
  EXPECT_TRUE(eventually([&] { return status_of(port, "/readyz") == "HTTP/1.1 200 OK"; }))
      << status_of(port, "/readyz");
  // The channel name comes from the subscription the cloud saw, so the pushes below reach the
  // daemon whatever the name is.
  ASSERT_TRUE(eventually([&] { return !fake_.subscriptions().empty(); }));
  const auto channel = fake_.subscriptions().front().channel;
  fake_.push(channel, R"({"type":"stop","sessionId":"agt_00000000000000000000000000"})");
  EXPECT_TRUE(logged("stop agt_00000000000000000000000000: nothing running")) << machine_.log();
  fake_.push(channel, R"({"type":"no-such-order"})");
  EXPECT_TRUE(logged("link: ignored a command (")) << machine_.log();
  // The rules sync at once when the cloud says they changed, not at the next tick.
  auto syncs = [&] {
    std::size_t count = 0;
    for (const auto& request : fake_.requests())
      if (request.target == "/machine/link" &&
          request.body.find(R"("type":"rules.sync")") != std::string::npos)
        ++count;
    return count;
  };
  // Counted before the push, since a sync made earlier would otherwise satisfy the wait.
  const auto before = syncs();
  fake_.push(channel, R"({"type":"rules.changed"})");
  EXPECT_TRUE(eventually([&] { return syncs() > before; }, 5s));
  EXPECT_EQ(machine_.log().find("cloud order rules.changed not carried"), std::string::npos);

  // A cloud tool call goes up the link and its answer's result comes back.
  std::mutex answering_lock;
  std::vector<std::thread> answering;
  // Plays the cloud's side of a tool call. It sees every request, so other targets, unparsable
  // bodies and other message types are passed over; `body` is tested before it is read.
  fake_.on_request([&](const fakes::Logged& request) {
    auto body = json::parse(request.body);
    if (request.target != "/machine/link" || !body || body->value("type", "") != "tool.call")
      return;
    std::lock_guard hold(answering_lock);
    // Pushes from a separate thread so the handler can return without waiting for the push. The id
    // is copied because the parsed body ends with the handler, and it goes back as `re` to tie the
    // result to its call.
    answering.emplace_back([this, channel, id = (*body)["id"].get<std::string>()] {
      fake_.push(
          channel,
          fmt::format(
              R"({{"type":"tool.result","re":"{}","result":{{"content":[{{"type":"text","text":"found"}}]}}}})",
              id));
    });
  });
  auto result =
      asked(machine_.socket(), R"({"op":"tool.call","name":"knowledge_search","input":{"q":"x"}})"
                               "\n");
  ASSERT_TRUE(result);
  // The text comes back before the type, though it was pushed the other way round: the result is
  // parsed and written again with sorted keys.
  EXPECT_EQ(*result, R"({"result":{"content":[{"text":"found","type":"text"}]}})"
                     "\n");
  {
    // The answering threads never take this lock, so joining them while holding it cannot
    // deadlock.
    std::lock_guard hold(answering_lock);
    for (auto& t : answering)
      t.join();
  }
  // The handler refers to locals of this test, so it is taken off once the call is answered.
  fake_.on_request({});

  fake_.close_sockets();
  EXPECT_TRUE(logged("link lost: the cloud closed the link; the next try is within 1000 ms"))
      << machine_.log();
  // The count includes the closed socket, so 2 means the daemon has connected once more.
  EXPECT_TRUE(eventually([&] { return fake_.sockets() == 2; }, 5s));
  EXPECT_EQ(machine_.log().find(credential), std::string::npos);
  bool hello = false;
  for (const auto& request : fake_.requests())
    if (request.target == "/machine/link")
      hello = hello || request.body.find(R"("type":"hello")") != std::string::npos;
  EXPECT_TRUE(hello);
}

TEST_F(Linked, TheMachineIsReportedAtStart) {
  auto daemon = started();
  ASSERT_TRUE(logged("reported: the machine is active")) << machine_.log();
  std::optional<json::Value> report;
  // An unparsable report becomes null, which still counts as a report but fails the field checks
  // below.
  for (const auto& request : fake_.requests())
    if (request.method == "PUT" && request.target == "/machine/report")
      report = json::parse(request.body).value_or(json::Value());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["runnerVersion"], "1.5767.0");
  // This test keeps no grants, so the roots are an empty array and not a missing field.
  EXPECT_EQ((*report)["roots"], json::Value::array());
}

TEST_F(Linked, AFailingChannelBacksOffTwiceAsLongEachTime) {
  // Two failures, then a success whose body is the channel answer. The announced limits double
  // from 2000 to 4000 ms, so the waits can add up to 6 s before the link subscribes, hence the
  // longer timeouts.
  fake_.script("GET", "/machine/channel", [&] {
    auto scripted = fakes::reply(503).then(503).then(200);
    scripted.body = fakes::channel_answer(fake_);
    return scripted;
  }());
  auto daemon = started();
  EXPECT_TRUE(logged("link lost: the cloud answered HTTP 503; the next try is within 2000 ms"));
  EXPECT_TRUE(
      logged("link lost: the cloud answered HTTP 503; the next try is within 4000 ms", 15s));
  EXPECT_TRUE(logged("link subscribed", 15s)) << machine_.log();
}

TEST_F(Linked, ARefusedCredentialEndsTheLinkWithOneStandingQuestion) {
  fake_.script("GET", "/machine/channel", fakes::reply(401));
  auto daemon = started();
  // The second question is answered with HTTP 200 but without saying that the pairing is gone, so
  // the 401 alone makes the daemon delete nothing.
  ASSERT_TRUE(logged("the cloud refused this machine; everything it kept stays, because the "
                     "pairing is not known to be gone: the cloud did not say the pairing is gone "
                     "(HTTP 200)"))
      << machine_.log();
  EXPECT_NE(machine_.log().find("link lost: the cloud no longer accepts this machine's credential "
                                "(HTTP 401): pair the machine again"),
            std::string::npos);
  std::size_t standing = 0;
  for (const auto& request : fake_.requests())
    if (request.target == "/machine-pairings/standing") {
      ++standing;
      EXPECT_EQ(request.body, fmt::format(R"({{"credential":"{}"}})", credential));
      // The credential travels in the body of this question and not in an authorization header.
      EXPECT_FALSE(request.headers.contains("authorization"));
    }
  EXPECT_EQ(standing, 1U);
  // Leaves time for another attempt to show up; a single channel lookup afterwards means the 401
  // ended the link instead of starting the back-off.
  std::this_thread::sleep_for(1500ms);
  std::size_t lookups = 0;
  for (const auto& request : fake_.requests())
    lookups += request.target == "/machine/channel";
  EXPECT_EQ(lookups, 1U);
  // The daemon goes on answering hooks without its link.
  auto answer = asked(machine_.socket(),
                      R"({"op":"hook","moment":"notify","engine":"claude-code","payload":{}})"
                      "\n");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("decision"), std::string::npos) << *answer;
  EXPECT_EQ(machine_.log().find(credential), std::string::npos);
}

TEST_F(Linked, AClockTwoMinutesOffIsLogged) {
  // The cloud's date is put 120 s ahead, which makes this machine the one that is behind.
  auto ahead = std::chrono::system_clock::now() + std::chrono::seconds(120);
  auto seconds = std::chrono::system_clock::to_time_t(ahead);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  fake_.date(date);
  auto daemon = started();
  // Stops after the first digit because time passes between making the date and comparing it: 119
  // and 120 both match.
  EXPECT_TRUE(logged("clock: this machine's clock is 1")) << machine_.log();
  EXPECT_NE(machine_.log().find("s behind the cloud's: turn on time sync"), std::string::npos);
}

} // namespace
} // namespace corvane::e2e
