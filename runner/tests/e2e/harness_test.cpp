// The built `corvane daemon` keeping the harness of the fake cloud in force: the first fetch
// after the link comes up, orders naming older and newer revisions, an older harness kept out,
// every failure form leaving the laws as they were, a corrupt cache that keeps denying until a
// good fetch, and no fetch while the link is down.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

// A law of the account that blocks `rm` commands, and two hooks that wait for approval.
const std::string resources = R"law([{"resourceId":"rsc_rm","name":"No rm","kind":"law","spec":{
  "layer":"you","events":["before-tool"],"enforcement":"block","message":"No rm in this workspace.",
  "match":{"toolKind":null,"pattern":"Bash(rm *)","conditions":[]},
  "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["rm -rf"]},"timeoutS":5},
  "runtime":null,"learnedFrom":null,
  "cases":[{"toolKind":"run","subject":"rm -rf /","path":null,"expect":"failed","note":"wipes"}]}},
  {"resourceId":"rsc_lint","name":"Lint","kind":"hook","spec":{"moment":"after-tool",
   "action":{"type":"command","command":"npm run lint"}}},
  {"resourceId":"rsc_fmt","name":"Format","kind":"hook","spec":{"moment":"after-tool",
   "action":{"type":"command","command":"npm run format","args":["--write"]}}}])law";

// Fixture that keeps a file-stored credential for the fake cloud's address and scripts the channel
// and link answers, so a daemon started by any test can subscribe unless the test scripts the
// channel again. Tests set what the cloud serves, start the daemon, then judge it by its log, its
// cache file and the relay's output.
class Synced : public ::testing::Test {
protected:
  Synced() {
    home::Credential record{Machine::machine_id, "cmc_mch.HarnessCredential", fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fake_.script("GET", "/machine/channel", fakes::reply(200, fakes::channel_answer(fake_)));
    fake_.script("POST", "/machine/link", fakes::reply(200, "{}"));
  }
  std::unique_ptr<Program> started() {
    auto daemon = daemon_on(machine_);
    EXPECT_TRUE(daemon->line()) << daemon->err();
    return daemon;
  }
  // Counts over the whole log since the daemon started. The search resumes one character after
  // each match, so overlapping matches count too.
  std::size_t count(std::string_view line) const {
    const auto log = machine_.log();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      ++n;
    return n;
  }
  // `times` is a total, not a number of new lines. To wait for a repeat, take count() beforehand
  // and pass that plus one.
  bool logged(std::string_view line, std::size_t times = 1, std::chrono::milliseconds wait = 10s) {
    return eventually([&] { return count(line) >= times; }, wait);
  }
  // Goes only to channels already subscribed and sends nothing when there are none, so wait for a
  // sign of the link in the log first. Doubled braces are literal in the format: order("7") pushes
  // {"type":"harness","revision":"7"}.
  void order(const std::string& revision) {
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        (void)fake_.push(s.channel,
                         fmt::format(R"({{"type":"harness","revision":"{}"}})", revision));
  }
  // What the relay the engines start prints for a before-tool call of this shell command.
  std::string relayed(const std::string& command) {
    // The stream is a temporary that closes at the end of this statement, so the payload is
    // complete on disk before the relay starts.
    std::ofstream(machine_.root() / "payload.json")
        << json::compact(json::Value{{"hook_event_name", "PreToolUse"},
                                     {"tool_name", "Bash"},
                                     {"tool_input", {{"command", command}}},
                                     {"cwd", machine_.root().string()}});
    Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home",
                   machine_.home().path().string()},
                  machine_.environment(), machine_.root() / "relay.err",
                  machine_.root() / "payload.json");
    // The exit code is 0 for a denied command as well; the verdict is only in the printed text.
    EXPECT_EQ(relay.exited(), 0);
    return relay.rest();
  }
  // The GETs made so far, once none has been made for a while.
  std::size_t settled_gets() {
    // Samples the count every 700 ms and returns once two samples in a row agree, so each call
    // takes at least 700 ms.
    auto last = harness_.gets();
    for (;;) {
      std::this_thread::sleep_for(700ms);
      auto now = harness_.gets();
      if (now == last)
        return now;
      last = now;
    }
  }
  std::string cache() const { return slurp(machine_.home().path() / "harness.json"); }

  Machine machine_{false};
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  // Built from fake_, so it has to stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  fakes::FakeHarness harness_{fake_};
};

TEST_F(Synced, TheNewestRevisionComesInForceAndOnlyANewerOrderFetches) {
  harness_.set("7", resources);
  auto daemon = started();
  ASSERT_TRUE(logged("harness synced: revision 7, 3 resources")) << machine_.log();
  // Of the three resources only the two hooks wait for approval; the law applies without it, as
  // the relay shows below.
  EXPECT_TRUE(logged("2 harness resources wait for the user's approval on this machine"));
  EXPECT_TRUE(logged("packag")) << machine_.log();
  ASSERT_TRUE(eventually([&] { return cache().find("rsc_rm") != std::string::npos; }))
      << machine_.log();
  EXPECT_NE(relayed("rm -rf /tmp/x").find("No rm in this workspace."), std::string::npos)
      << machine_.log();

  // Taken after the first sync has settled, so the later comparisons count only fetches caused by
  // orders.
  const auto before = settled_gets();
  order("7");
  EXPECT_EQ(settled_gets(), before);
  // 8 is newer than the 7 in force, so this order does fetch, but the cloud still serves 7 and the
  // answer is dropped. That gives exactly one more GET.
  order("8");
  EXPECT_TRUE(logged("harness kept: revision 7 is no newer than 7")) << machine_.log();
  EXPECT_EQ(settled_gets(), before + 1);

  harness_.set("8", "[]");
  order("8");
  ASSERT_TRUE(logged("harness synced: revision 8, 0 resources")) << machine_.log();
  // The order names 9 but the fetch brings 6. Had 6 been taken, its `rm` law would be back and the
  // relay would print its message.
  harness_.set("6", resources);
  order("9");
  EXPECT_TRUE(logged("harness kept: revision 6 is no newer than 8")) << machine_.log();
  EXPECT_EQ(relayed("rm -rf /tmp/x").find("No rm in this workspace."), std::string::npos);
}

TEST_F(Synced, EveryFailureLeavesTheLawsAndTheCacheAsTheyWere) {
  harness_.set("7", resources);
  auto daemon = started();
  ASSERT_TRUE(logged("harness synced: revision 7, 3 resources")) << machine_.log();
  ASSERT_TRUE(eventually([&] { return cache().find("rsc_rm") != std::string::npos; }));
  const auto cached = cache();
  struct Row {
    std::string name;
    fakes::Scripted reply;
    std::string line;
  };
  // The bodies that look like a harness carry no resources, so accepting one by mistake would drop
  // the `rm` law and change the cache. The "cut" row expects only the common start of the failure
  // lines.
  const std::vector<Row> rows = {
      {"status", fakes::reply(503, "{}"), "harness not synced: the cloud answered HTTP 503"},
      {"null", fakes::reply(200, "null"),
       "harness not synced: the cloud sent a harness this runner cannot read: invalid type: null"},
      {"text", fakes::reply(200, "not a harness"),
       "harness not synced: the cloud sent a harness this runner cannot read: invalid type: "
       "string"},
      {"cut", fakes::reply(200, R"({"revision":"9","resources":[]})").cut(10),
       "harness not synced: "},
      {"revision 0", fakes::reply(200, R"({"revision":"0","resources":[]})"),
       "harness not synced: the cloud sent a harness this runner cannot read: a harness revision "
       "is a positive whole number in decimal"},
      {"null workspaces", fakes::reply(200, R"({"revision":"9","resources":[],"workspaces":null})"),
       "harness not synced: the cloud sent a harness this runner cannot read: invalid type: null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share text: the "cut" line is found in every earlier failure, and both null rows log
    // the same one. Waiting for one more than the count before the order keeps an old line from
    // passing.
    const auto seen = count(row.line);
    harness_.set(row.reply);
    // Revision 9 can be ordered for every row because no failure moves the revision in force past
    // 7.
    order("9");
    EXPECT_TRUE(logged(row.line, seen + 1)) << machine_.log();
    EXPECT_NE(relayed("rm -rf /tmp/x").find("No rm in this workspace."), std::string::npos);
    EXPECT_EQ(cache(), cached);
  }
}

TEST_F(Synced, ACorruptCacheDeniesEveryToolUntilAGoodFetch) {
  std::ofstream(machine_.home().path() / "harness.json") << "{not json";
  // The first fetch has to fail, or a good harness would replace the corrupt cache before the
  // denial is seen.
  harness_.set(fakes::reply(500, "{}"));
  auto daemon = started();
  ASSERT_TRUE(logged("harness not synced: the cloud answered HTTP 500")) << machine_.log();
  // `ls` matches no law in this file, so the denial comes from the unreadable cache.
  const auto denied = relayed("ls");
  EXPECT_NE(denied.find(R"("permissionDecision":"deny")"), std::string::npos) << denied;

  harness_.set("7", "[]");
  order("7");
  ASSERT_TRUE(logged("harness synced: revision 7, 0 resources", 1, 15s)) << machine_.log();
  EXPECT_NE(relayed("ls"), denied);
}

TEST_F(Synced, NothingIsFetchedWhileTheLinkIsDown) {
  fake_.script("GET", "/machine/channel", fakes::reply(503));
  harness_.set("7", resources);
  auto daemon = started();
  // Two lost links show that the daemon has tried and tried again, so the zero fetches below are
  // not just a daemon that has yet to begin.
  EXPECT_TRUE(logged("link lost: the cloud answered HTTP 503", 2)) << machine_.log();
  EXPECT_EQ(harness_.gets(), 0U);
  EXPECT_EQ(count("harness not synced"), 0U);
}

} // namespace
} // namespace corvane::e2e
