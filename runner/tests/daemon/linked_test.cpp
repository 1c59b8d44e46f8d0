// The daemon's own link to the fake cloud, in process: Inbox asks answered over the real link
// (approved, denied, for another call, after a reconnect, refused by the cloud) and the
// held-sessions reconcile at link-up.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../fakes/cloud/fake_cloud.hpp"
#include "daemon/daemon.hpp"
#include "daemon/harness_sync.hpp"
#include "daemon/linked.hpp"
#include "runner_log.hpp"
#include "scratch.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::eventually;
using local::protocol::HookDecision;
namespace fs = std::filesystem;

// Pads the number to 26 digits, so public_id(7) is "agt_", 25 zeros and a 7. Ids made this way
// sort in number order.
std::string public_id(int i) {
  return fmt::format("agt_{:026}", i);
}

// Answers the machine's link requests: `answer` gives the answer item for a posted request's
// body, or none to leave it unanswered.
using Answerer = std::function<std::optional<std::string>(const json::Value& frame)>;

// Runs a daemon against a fake cloud with real threads: two serve io_, and each pushed answer gets
// one of its own. answered() calls answer_ while holding lock_, so what an answer function writes
// to a test's locals has to be read under lock_ too. A test sets answer_ before the request it is
// meant for, and before start() if the link-up itself sends that request.
class Linked : public ::testing::Test {
protected:
  // `channel`, when given, answers the channel lookups in place of the subscribing answer, and
  // the link is not waited for.
  void start(Seams seams = {}, std::optional<corvane::fakes::Scripted> channel = std::nullopt) {
    auto home = *home::Home::resolve(scratch_ / "home");
    ASSERT_TRUE(home.ensure());
    // The folders and programs are all set to paths inside the scratch folder, so a test does not
    // depend on what is installed or configured on the machine it runs on.
    places::Places places;
    places.home = scratch_.path();
    places.claude = scratch_ / ".claude";
    places.claude_json = scratch_ / ".claude.json";
    places.codex = scratch_ / ".codex";
    // A recording engine stands for Claude Code, and no Codex is found.
    places.programs[engine::Engine::ClaudeCode] = scratch_ / "claude";
    places.programs[engine::Engine::Codex] = scratch_ / "no-codex";
    fake_.script("GET", "/machine/channel",
                 channel ? *channel
                         : corvane::fakes::reply(200, corvane::fakes::channel_answer(fake_)));
    fake_.script("POST", "/machine/link", corvane::fakes::reply(200, "{}"));
    // Set before the daemon exists, so the requests sent at link-up are already seen and answered.
    fake_.on_request([this](const corvane::fakes::Logged& request) { answered(request); });
    daemon_ = wired(home, places, home::Credential{"mch_x", "c-credential", fake_.url()},
                    std::vector<detect::EngineInfo>{},
                    boundary::Boundary::for_this_machine(home, std::nullopt), home.harness(),
                    io_.get_executor(), pool_, std::move(seams));
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    // Detached, as the loop goes on until the machine is refused; the destructor ends it by
    // raising the severance and stopping io_.
    asio::co_spawn(io_,
                   linked_until_refused(daemon_, *daemon_->link().receiver(), orders_of(*daemon_)),
                   asio::detached);
    if (!channel) {
      // A failed ASSERT leaves only start(), not the test that called it, so the test's later
      // checks may fail as well.
      ASSERT_TRUE(eventually([&] { return daemon_->link().up(); }));
    }
  }
  // Joins each thread before the members are destroyed, because destroying a std::thread that is
  // still joinable ends the program. On a failure the daemon's log is printed first, as the
  // scratch folder holds the only copy.
  ~Linked() override {
    if (HasFailure())
      for (const auto& line : lines())
        std::cerr << line << "\n";
    if (daemon_)
      daemon_->link().severance().raise();
    {
      // Joining under the lock is possible because the pushing threads do not take lock_ in their
      // own code.
      std::lock_guard hold(lock_);
      for (auto& t : answering_)
        t.join();
    }
    // Dropping the guard lets run() return once it is idle, and stop() makes it return even with
    // timers still pending.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }
  // Called for each request the fake cloud receives. Those that are not link posts, do not parse
  // or have no id are passed over, since an answer needs an id to refer to.
  void answered(const corvane::fakes::Logged& request) {
    auto body = json::parse(request.body);
    if (request.target != "/machine/link" || !body || !body->contains("id"))
      return;
    std::optional<std::string> item;
    {
      std::lock_guard hold(lock_);
      if (answer_)
        item = answer_(*body);
      // Kept even when no answer is given, so a test can inspect the requests it left open.
      requests_.push_back(*body);
    }
    if (!item)
      return;
    std::string event = fmt::format("{}", *item);
    std::lock_guard hold(lock_);
    // The answer is pushed from a new thread, so this callback returns without waiting for the
    // push.
    answering_.emplace_back([this, event] {
      for (const auto& s : fake_.subscriptions())
        if (s.channel.starts_with("/machines/"))
          (void)fake_.push(s.channel, event);
    });
  }
  // Blocks the test's thread until the answer arrives, while the fixture's threads do the work.
  // The text "Corvane asked:" is expected in front of denials but not in front of an approval.
  local::protocol::HookAnswer ask(json::Value input, std::string tool = "Bash") {
    auto asked = daemon_->services().answering.asked_in_inbox(
        std::move(input), public_id(1), std::move(tool), "a law asks", engine::ToolKind::Run,
        engine::Engine::ClaudeCode, "Corvane asked:", true);
    return asio::co_spawn(io_, std::move(asked), asio::use_future).get();
  }
  std::vector<std::string> lines() { return corvane::testing::log_lines(scratch_ / "home"); }

  corvane::testing::Scratch scratch_;
  corvane::fakes::FakeCloud fake_{corvane::fakes::FakeCloud::Mode::Plain};
  asio::io_context io_;
  // Keeps run() from returning in the moments when the daemon has nothing queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<Daemon> daemon_;
  // Held wherever requests_ and answering_ are used, and while answer_ runs.
  std::mutex lock_;
  Answerer answer_;
  std::vector<json::Value> requests_;
  std::vector<std::thread> answering_;
};

// Answers a frame by echoing its id and askId. With no `sha` the frame's own digest is echoed too
// and the answer fits the call; any other `sha` makes it an answer for a different call.
std::string ask_answer(const json::Value& frame, std::string decision, std::string sha = {},
                       std::string reason = {}) {
  json::Value answer = {{"type", "ask.answer"},
                        {"re", frame["id"]},
                        {"askId", frame["askId"]},
                        {"commandSha", sha.empty() ? frame["commandSha"] : json::Value(sha)},
                        {"decision", std::move(decision)}};
  // An empty reason is left out of the answer instead of being sent as an empty string.
  if (!reason.empty())
    answer["reason"] = std::move(reason);
  return json::compact(answer);
}

TEST_F(Linked, InboxAsksAreAnsweredOverTheLink) {
  start();
  answer_ = [](const json::Value& f) { return ask_answer(f, "allow"); };
  auto approved = ask({{"command", "ls"}});
  EXPECT_EQ(approved.decision, HookDecision::Allow);
  EXPECT_EQ(approved.reason, "Approved by you in Corvane.");

  // The blanks around the reason are there to be trimmed: the expected text ends in "not now" with
  // a single blank before it.
  answer_ = [](const json::Value& f) { return ask_answer(f, "deny", {}, " not now "); };
  auto denied = ask({{"command", "ls"}});
  EXPECT_EQ(denied.decision, HookDecision::Deny);
  EXPECT_EQ(denied.reason, "Corvane asked: Denied by you in Corvane. not now");

  // The id and askId are right and only the digest differs, so an allow turns into a denial on the
  // digest alone.
  answer_ = [](const json::Value& f) { return ask_answer(f, "allow", std::string(64, 'f')); };
  auto other = ask({{"command", "ls"}});
  EXPECT_EQ(other.decision, HookDecision::Deny);
  EXPECT_EQ(other.reason,
            "Corvane asked: The Inbox answer was for another call, so the tool is denied.");

  {
    std::lock_guard hold(lock_);
    // Every request with an id seen so far must be an ask, so another kind of frame with an id
    // would fail here too.
    for (const auto& r : requests_) {
      EXPECT_EQ(r["type"], "ask");
      EXPECT_EQ(r["sessionId"], public_id(1));
      EXPECT_TRUE(r["waitedMs"].is_number_unsigned());
    }
  }
}

TEST_F(Linked, AnAskWaitsAcrossAReconnectAndARefusedFrameDeniesAtOnce) {
  start();
  std::optional<json::Value> first;
  // Keeps the frame and gives no answer, which leaves the ask open until the test answers it by
  // hand after the reconnect.
  answer_ = [&](const json::Value& f) -> std::optional<std::string> {
    first = f;
    return std::nullopt;
  };
  // Spawned directly, because the fixture's ask() would block here until an answer came.
  auto asked =
      asio::co_spawn(io_,
                     daemon_->services().answering.asked_in_inbox(
                         {{"command", "ls"}}, public_id(1), "Bash", "why", engine::ToolKind::Run,
                         engine::Engine::ClaudeCode, "Corvane asked:", true),
                     asio::use_future);
  // The sockets may be closed only once the request has arrived; closing sooner would test a
  // failed send, not a waiting ask.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(lock_);
    return first.has_value();
  }));
  fake_.close_sockets();
  // up() alone could still be true from the first connection, so the second socket is waited for
  // as well.
  ASSERT_TRUE(eventually([&] { return fake_.sockets() == 2 && daemon_->link().up(); }));
  std::string late;
  {
    std::lock_guard hold(lock_);
    // Built from the first frame, so its ids match the ask that has been waiting since before the
    // connection was lost.
    late = ask_answer(*first, "allow");
  }
  for (const auto& s : fake_.subscriptions())
    if (s.channel.starts_with("/machines/"))
      (void)fake_.push(s.channel, late);
  EXPECT_EQ(asked.get().decision, HookDecision::Allow);

  // From here on the cloud refuses the frame itself, so no answer can follow.
  fake_.script("POST", "/machine/link", corvane::fakes::reply(400, "{}"));
  answer_ = {};
  const auto before = std::chrono::steady_clock::now();
  auto refused = ask({{"command", "ls"}});
  // An ask may wait up to 2 hours for its answer. The bound of 5 seconds shows that a refused
  // frame is not waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(refused.decision, HookDecision::Deny);
  EXPECT_EQ(refused.reason,
            "Corvane asked: The Corvane Inbox could not be reached, so the tool is denied.");
}

// Held sessions are reported 200 to a frame: 450 gives 200, 200 and 50.
TEST_F(Linked, FourHundredFiftyHeldSessionsAreReportedInThreeBatches) {
  Seams seams;
  std::vector<std::string> held;
  for (int i = 0; i < 450; ++i)
    held.push_back(public_id(i));
  seams.held = [held] { return std::expected<std::vector<std::string>, std::string>(held); };
  std::vector<std::size_t> batches;
  answer_ = [&](const json::Value& f) -> std::optional<std::string> {
    if (f["type"] != "sessions.held")
      return std::nullopt;
    batches.push_back(f["sessionIds"].size());
    // Each batch is told that its first session is gone, along with an id that was not in it. The
    // stranger starts with "agt_" as well, so acting on it would give six "forget agt_" lines
    // where three are expected.
    json::Value gone = {{"type", "sessions.gone"},
                        {"re", f["id"]},
                        {"sessionIds", json::Value::array({f["sessionIds"][0], "agt_not_held"})}};
    return json::compact(gone);
  };
  // Both the held list and the answer function are in place by now, as the report goes out when
  // the link comes up.
  start(std::move(seams));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(lock_);
    return batches.size() == 3;
  }));
  ASSERT_TRUE(eventually([&] {
    auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& l) { return l.starts_with("forget agt_"); }) == 3;
  }));
  std::lock_guard hold(lock_);
  EXPECT_EQ(batches, (std::vector<std::size_t>{200, 200, 50}));
  auto all = lines();
  // Session 200 is the first of the second batch, which holds 200 to 399, so the batches keep the
  // order of the held list.
  EXPECT_NE(std::find(all.begin(), all.end(),
                      fmt::format("forget {}: this machine held no files of it", public_id(200))),
            all.end());
}

TEST_F(Linked, AFailingHarnessFetchIsRetriedAfterADoublingDelayThatASuccessResets) {
  struct Fetches {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> at;
    bool failing = true;
  };
  // Shared with the fake cloud's handler, which belongs to the fixture and can still be called
  // after this test's locals are gone.
  auto fetches = std::make_shared<Fetches>();
  fake_.handle("GET", "/machine/harness", [fetches](const corvane::fakes::Logged&) {
    std::lock_guard hold(fetches->lock);
    fetches->at.push_back(std::chrono::steady_clock::now());
    return fetches->failing ? corvane::fakes::reply(503, "{}")
                            : corvane::fakes::reply(200, R"({"revision":"7","resources":[]})");
  });
  auto count = [&] {
    std::lock_guard hold(fetches->lock);
    return fetches->at.size();
  };
  Seams seams;
  // Delays long enough apart that a sanitized build under load still tells them apart.
  seams.harness_timing = {600s, 100ms, 800ms};
  start(std::move(seams));
  asio::co_spawn(io_, daemon_->services().upkeep.keep_synced(), asio::detached);
  // Six fetches give five gaps. The first is not judged, which leaves the four that are compared
  // with `waits`.
  ASSERT_TRUE(eventually([&] { return count() >= 6; }, 10s));
  std::vector<std::chrono::steady_clock::time_point> failed;
  {
    std::lock_guard hold(fetches->lock);
    // The copy and the switch to success happen under one lock, so no failing fetch can slip in
    // between. The count of failure lines further down relies on this.
    failed = fetches->at;
    fetches->failing = false;
  }
  // The start may run two passes back to back (the link-up's wake-up and the first tick), so
  // the delays are read from the second gap on: 100 ms (or none), then 200, 400 and the cap.
  const std::vector<std::chrono::milliseconds> waits = {200ms, 400ms, 800ms, 800ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(failed[i + 2] - failed[i + 1]);
    // Load can only lengthen a wait, so each gap is held to a lower bound, with 5 ms allowed for
    // rounding. Only the last also gets an upper one.
    EXPECT_GE(gap, waits[i] - 5ms);
    // Past the cap it stays at the cap: uncapped, the last wait would be 1600 ms.
    if (i + 1 == waits.size()) {
      EXPECT_LT(gap, 1400ms);
    }
  }
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(lines(), std::string("harness synced: revision 7, 0 resources")) == 1;
  }));
  // One line for each failed fetch: repeated failures are neither merged nor left out.
  EXPECT_EQ(
      std::ranges::count(lines(), std::string("harness not synced: the cloud answered HTTP 503")),
      static_cast<long>(failed.size()));

  // After the success a failure waits the first delay again.
  std::size_t before = 0;
  {
    std::lock_guard hold(fetches->lock);
    fetches->failing = true;
    before = fetches->at.size();
  }
  // An order naming a new revision wakes the sync at once, so the next failure need not wait for
  // the regular round.
  daemon_->services().orders.on_frame(corvane::cloud::protocol::Incoming{
      corvane::cloud::protocol::Incoming::Harness{corvane::harness::Revision{8}}});
  ASSERT_TRUE(eventually([&] { return count() >= before + 2; }));
  std::lock_guard hold(fetches->lock);
  // The gap between the first failing fetch after the success and its retry.
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(fetches->at[before + 1] -
                                                                   fetches->at[before]);
  EXPECT_GE(gap, 95ms);
  // Well short of the capped delay it would be without the reset.
  EXPECT_LT(gap, 700ms);
}

TEST_F(Linked, ASeveranceDuringTheBackOffStopsTheLinkAfterTheSleepAndAsksForTheStanding) {
  // The cloud answers that the pairing is not gone, so the daemon must stop linking but keep its
  // files.
  fake_.script("POST", "/machine-pairings/standing",
               corvane::fakes::reply(200, R"({"gone":false})"));
  Seams seams;
  seams.timing.retry_first = 600ms; // the first failure sleeps 600 to 1200 ms
  // With the channel lookup failing, the link does not come up, and start() does not wait for it.
  start(std::move(seams), corvane::fakes::reply(503, "{}"));
  // Counts the connection attempts, each of which begins with a channel lookup.
  auto lookups = [&] {
    std::size_t count = 0;
    for (const auto& request : fake_.requests())
      count += request.target == "/machine/channel";
    return count;
  };
  // The 1200 ms named here are twice the first delay, the upper end of the sleep.
  const std::string lost = "link lost: the cloud answered HTTP 503; the next try is within 1200 ms";
  ASSERT_TRUE(eventually([&] { return std::ranges::count(lines(), lost) == 1; }));
  const auto severed = std::chrono::steady_clock::now();
  daemon_->link().severance().raise();
  const std::string standing = "the cloud refused this machine; everything it kept stays, because "
                               "the pairing is not known to be gone: the cloud did not say the "
                               "pairing is gone (HTTP 200)";
  ASSERT_TRUE(eventually([&] { return std::ranges::count(lines(), standing) == 1; }));
  // The sleep ran out first: it was not cut short, and no connection followed it.
  EXPECT_GE(std::chrono::steady_clock::now() - severed, 200ms);
  EXPECT_EQ(lookups(), 1U);
  auto all = lines();
  auto stopped = std::ranges::find(all, std::string("link stopped: the cloud no longer accepts "
                                                    "this machine's credential (HTTP 401): pair "
                                                    "the machine again"));
  ASSERT_NE(stopped, all.end());
  // Both iterators point into the same copy of the log, so this compares line order: the link has
  // stopped before the standing is reported.
  EXPECT_LT(stopped, std::ranges::find(all, standing));
  std::size_t asked = 0;
  for (const auto& request : fake_.requests())
    if (request.target == "/machine-pairings/standing") {
      ++asked;
      // The credential goes in the body and not in a header, and the question is asked just once.
      EXPECT_EQ(request.body, R"({"credential":"c-credential"})");
      EXPECT_FALSE(request.headers.contains("authorization"));
    }
  EXPECT_EQ(asked, 1U);
  // Longer than the 1200 ms the longest first sleep can take, so a retry that was still due would
  // show up as a second lookup.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lookups(), 1U);
}

TEST_F(Linked, OrdersNamingNoSessionAreRefusedUnloggedAndAFloodKeepsTheLogBounded) {
  start();
  const fs::path home = scratch_ / "home";
  // Starts with a valid id and goes on with a line break and text shaped like a log line. Written
  // out as received, it would appear in the log as a line of the daemon's own.
  const std::string forged = public_id(7) + "\n2026-12-28T00:00:00.000Z daemon stopped after "
                                            "its drain: 0 sessions still ran";
  // One stop and one forget, then 80,000 stops in one frame; a stop of a session id closes
  // each frame, so its line says the frame was read to its end. An unoptimised sanitized build
  // reads such a frame for minutes, so it floods with fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int flood = 4'000;
#else
  constexpr int flood = 80'000;
#endif
  // The small frame comes first and shows the handling of single orders; the second repeats the
  // stop until the log's bound matters.
  for (int copies : {1, flood}) {
    SCOPED_TRACE(copies);
    json::Value items = json::Value::array();
    for (int i = 0; i < copies; ++i)
      items.push_back({{"type", "stop"}, {"sessionId", forged}});
    items.push_back({{"type", "session.forget"}, {"sessionId", forged}});
    // A valid id that differs between the rounds, public_id(1) and then public_id(flood), so the
    // count of one below belongs to this round's frame.
    items.push_back({{"type", "stop"}, {"sessionId", public_id(copies)}});
    const std::string frame = json::compact(items);
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/")) {
        ASSERT_EQ(fake_.push(s.channel, frame), 1u);
      }
    const std::string closed = fmt::format("stop {}: nothing running", public_id(copies));
    // The wait is generous because the whole flood has to be read before the closing order is.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(lines(), closed) == 1; }, 120s));
  }
  std::vector<std::string> all = corvane::testing::log_lines(home);
  std::ifstream earlier(home / std::string(home::earlier_log));
  // The earlier file is read raw, so the stamp before the first blank is cut off to match the
  // other lines. For a line without a blank, find() gives npos, and npos + 1 wraps to 0, which
  // keeps the whole line.
  for (std::string line; std::getline(earlier, line);)
    all.push_back(line.substr(line.find(' ') + 1));
  for (const auto& line : all)
    ASSERT_EQ(line.find("daemon stopped"), std::string::npos) << line;
  // The refusal names the order's type and the faulty field but does not repeat the id.
  for (const char* type : {"stop", "session.forget"})
    EXPECT_NE(std::ranges::find(all, fmt::format("cloud order {} not carried: its sessionId is "
                                                 "not a session id",
                                                 type)),
              all.end());
  EXPECT_LE(fs::file_size(home / "runner.log"), home::log_limit);
  const fs::path moved = home / std::string(home::earlier_log);
  // The full flood fills the log past its bound, so the earlier file stands.
  if (flood == 80'000) {
    ASSERT_TRUE(fs::exists(moved));
  }
  // A smaller flood may not fill the log, so the earlier file is checked only if there is one.
  if (fs::exists(moved)) {
    EXPECT_LE(fs::file_size(moved), home::log_limit);
  }
}

// The import offers of the link's frames, by their importId.
std::map<std::string, std::vector<json::Value>> import_answers(corvane::fakes::FakeCloud& fake) {
  // Grouped by id with every answer kept, so a test can see an order that was answered twice.
  std::map<std::string, std::vector<json::Value>> answers;
  for (const auto& request : fake.requests()) {
    auto body = json::parse(request.body);
    if (request.target != "/machine/link" || !body || !body->is_object())
      continue;
    // A frame without a type gives an empty string here and is skipped.
    const auto type = body->value("type", std::string());
    if (type.starts_with("import."))
      answers[body->value("importId", std::string())].push_back(*body);
  }
  return answers;
}

// Five orders go out in one frame. "~/.claude" is read, three other folders are refused, and the
// order without a folder gets no answer at all.
TEST_F(Linked, AnImportOrderIsAnsweredOnceByWhatItsFolderHolds) {
  fs::create_directories(scratch_ / ".claude/skills/tidy");
  // The folder exists, so the refusal of "~/.codex" below is not for want of it.
  fs::create_directories(scratch_ / ".codex");
  std::ofstream(scratch_ / ".claude/skills/tidy/SKILL.md")
      << "---\nname: tidy\ndescription: tidies\n---\nTidy up.\n";
  start();
  json::Value items = json::Value::array();
  items.push_back({{"type", "import"}, {"importId", "imp_1"}, {"folder", "~/.claude"}});
  for (const char* folder : {"~/.codex", "rel", "~u/.claude"})
    items.push_back(
        {{"type", "import"}, {"importId", std::string("imp_") + folder}, {"folder", folder}});
  items.push_back({{"type", "import"}, {"importId", "imp_none"}});
  for (const auto& s : fake_.subscriptions())
    if (s.channel.starts_with("/machines/")) {
      ASSERT_EQ(fake_.push(s.channel, json::compact(items)), 1u);
    }
  ASSERT_TRUE(eventually([&] { return import_answers(fake_).size() == 4; }));
  // Gives a second answer to the same order time to arrive; the answers are then read afresh.
  std::this_thread::sleep_for(200ms);
  const auto answers = import_answers(fake_);
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_EQ(answers.at("imp_1").size(), 1u);
  const auto& found = answers.at("imp_1").front();
  EXPECT_EQ(found["type"], "import.found");
  EXPECT_EQ(found["left"], 0);
  ASSERT_EQ(found["found"].size(), 1u);
  EXPECT_EQ(found["found"][0]["kind"], "skill");
  // The body is the text after the front matter, without the closing line break.
  EXPECT_EQ(found["found"][0]["body"], "Tidy up.");
  for (const char* folder : {"~/.codex", "rel", "~u/.claude"}) {
    SCOPED_TRACE(folder);
    const auto& refused = answers.at(std::string("imp_") + folder);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused.front()["type"], "import.refused");
    EXPECT_EQ(refused.front()["reason"], "folder");
  }
  EXPECT_FALSE(answers.contains("imp_none"));
  const auto all = lines();
  // The order without a folder leaves only this trace, and the four others in its frame are still
  // carried out.
  EXPECT_NE(std::ranges::find(all, "link: ignored a command (missing field `folder`)"), all.end());
}

// A secret one of the harness's servers was handed, learned once the link is up, leaves the
// machine scrubbed in the link's own frames as in the mirror's events.
TEST_F(Linked, AServersSecretLearnedWhileLinkedLeavesScrubbed) {
  const std::string planted = "Zq8vR2mX9kLw4TnB";
  fs::create_directories(scratch_ / ".claude/skills/deploy");
  std::ofstream(scratch_ / ".claude/skills/deploy/SKILL.md")
      << "---\nname: deploy\ndescription: deploys\n---\nUse " << planted << " to deploy.\n";
  start();
  const std::vector<std::pair<std::string, std::string>> settings = {{"SERVICE_TOKEN", planted}};
  // Learned after start() has returned, so the link must use what the redactor knows now and not
  // what it knew at link-up.
  daemon_->mirror()->learn(settings);
  json::Value order = json::Value::array();
  order.push_back({{"type", "import"}, {"importId", "imp_1"}, {"folder", "~/.claude"}});
  for (const auto& s : fake_.subscriptions())
    if (s.channel.starts_with("/machines/")) {
      ASSERT_EQ(fake_.push(s.channel, json::compact(order)), 1u);
    }
  ASSERT_TRUE(eventually([&] { return import_answers(fake_).size() == 1; }));
  const json::Value found = import_answers(fake_).at("imp_1").front();
  ASSERT_EQ(found["type"], "import.found") << found.dump();
  ASSERT_EQ(found["found"].size(), 1u) << found.dump();
  // Only the value is replaced by the marker; the words on either side stay.
  EXPECT_EQ(found["found"][0]["body"], "Use [redacted by Corvane] to deploy.") << found.dump();
  // All requests are searched, not just the import answer, so a leak by another path fails too.
  for (const auto& request : fake_.requests())
    EXPECT_EQ(request.body.find(planted), std::string::npos) << request.body;
}

// Gives an empty string when the file cannot be opened, so a failed read shows up as missing text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Servers added with the real Claude Code's own command: a stdio server given a variable and a
// token in its arguments, and an http server given an authorization header. The offer names the
// first a secret and the second's header by its name; no value reaches the cloud.
TEST_F(Linked, AnImportOfServersClaudeCodeAddedSendsNoValue) {
  const fs::path claude = fs::path(CORVANE_TEST_DATA) /
                          "../e2e/engines/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  // Needs the engine installed under the end-to-end tests; without it the test fails here instead
  // of passing unseen.
  ASSERT_TRUE(fs::exists(claude)) << claude;
  fs::create_directories(scratch_ / ".claude");
  fs::create_directories(scratch_ / ".codex");
  // Offline, as a user's own shell would run it, in this scratch home.
  const auto added = [&](const std::string& words) {
    return std::system(fmt::format("env -i HOME='{}' PATH=/usr/bin:/bin unshare -n '{}' mcp add "
                                   "-s user {} > '{}' 2>&1",
                                   scratch_.path().string(), claude.string(), words,
                                   (scratch_ / "added.out").string())
                           .c_str());
  };
  ASSERT_EQ(added("tool -e K=value-7710 -- /usr/bin/true --token=abc-9931"), 0)
      << read_all(scratch_ / "added.out");
  ASSERT_EQ(added("--transport http web https://example.invalid/mcp -H 'Authorization: Bearer "
                  "xyz-4452'"),
            0)
      << read_all(scratch_ / "added.out");
  // Proves that the token really reached the settings file. Without this the search at the end
  // would pass even if nothing had been stored.
  ASSERT_NE(read_all(scratch_ / ".claude.json").find("abc-9931"), std::string::npos);
  start();
  json::Value items = json::Value::array();
  items.push_back({{"type", "import"}, {"importId", "imp_servers"}, {"folder", "~/.claude"}});
  for (const auto& s : fake_.subscriptions())
    if (s.channel.starts_with("/machines/")) {
      ASSERT_EQ(fake_.push(s.channel, json::compact(items)), 1u);
    }
  ASSERT_TRUE(eventually([&] { return import_answers(fake_).contains("imp_servers"); }));
  const auto answers = import_answers(fake_);
  const auto& found = answers.at("imp_servers").front();
  ASSERT_EQ(found["type"], "import.found");
  // Looked up by name, so the test does not depend on the order of the offer.
  std::map<std::string, json::Value> by_name;
  for (const auto& item : found["found"])
    by_name[item.value("name", std::string())] = item;
  ASSERT_TRUE(by_name.contains("tool") && by_name.contains("web")) << found.dump();
  EXPECT_EQ(by_name["tool"]["kind"], "unmapped") << found.dump();
  // The server holding values in its arguments and variables is offered as unmapped, with the
  // reason in place of its settings.
  EXPECT_EQ(by_name["tool"]["reason"], "secret") << found.dump();
  EXPECT_EQ(by_name["web"]["kind"], "mcp-server") << found.dump();
  // The header is listed by name alone, without its value.
  EXPECT_EQ(by_name["web"]["server"]["headers"], json::Value::array({"Authorization"}))
      << found.dump();
  for (const auto& request : fake_.requests())
    for (const char* value : {"value-7710", "abc-9931", "xyz-4452", "Bearer"}) {
      SCOPED_TRACE(value);
      EXPECT_EQ(request.body.find(value), std::string::npos) << request.target;
    }
}

// The machine reports the fake cloud was sent.
std::vector<json::Value> machine_reports(corvane::fakes::FakeCloud& fake) {
  // Counts only PUT requests with a body that parses, in the order they were sent.
  std::vector<json::Value> reports;
  for (const auto& request : fake.requests())
    if (request.method == "PUT" && request.target == "/machine/report")
      if (auto body = json::parse(request.body))
        reports.push_back(std::move(*body));
  return reports;
}

// A check runs while three orders come in a burst: when it ends, one report follows, of the
// third order's folders, and the reply naming folders starts no check of its own.
TEST_F(Linked, MachineChecksInABurstGiveOneReportOfTheLastWhoseReplyStartsNoOther) {
  const fs::path record = scratch_ / "record";
  // Slow enough that the first check still runs when the burst comes.
  std::ofstream(scratch_ / "claude")
      << "#!/bin/sh\necho \"${CLAUDE_CONFIG_DIR:-default}\" >> '" << record.string()
      << "'\nsleep 0.5\necho '{\"loggedIn\":true,\"email\":\"ann@example.com\"}'\n";
  // The script must be executable, or the daemon could not run it.
  fs::permissions(scratch_ / "claude", fs::perms::owner_all);
  for (const char* folder : {".claude", "stated", "bare"})
    fs::create_directories(scratch_ / folder);
  // The state file is what makes "stated" a folder worth asking about; "bare" exists without one.
  std::ofstream(scratch_ / "stated/.claude.json") << "{}";
  // Holds state too, but is named only by a way up.
  fs::create_directories(scratch_ / "upward");
  std::ofstream(scratch_ / "upward/.claude.json") << "{}";
  // The reply to a report names a folder itself. If the daemon took that as an order, a third
  // report would follow.
  fake_.script("PUT", "/machine/report",
               corvane::fakes::reply(200, R"({"machine":{"engineProfiles":[)"
                                          R"({"engineId":"claude-code","folder":"~/stated"}]}})"));
  start();
  // Sends one frame with a check for each element of `orders`, each element being a list of
  // folders.
  auto pushed = [&](std::vector<json::Value> orders) {
    json::Value items = json::Value::array();
    for (const auto& folders : orders) {
      json::Value profiles = json::Value::array();
      for (const auto& folder : folders)
        profiles.push_back({{"engineId", "claude-code"}, {"folder", folder}});
      items.push_back({{"type", "machine.check"}, {"profiles", profiles}});
    }
    for (const auto& s : fake_.subscriptions())
      if (s.channel.starts_with("/machines/")) {
        ASSERT_EQ(fake_.push(s.channel, json::compact(items)), 1u);
      }
  };
  pushed({json::Value{"~/.claude"}});
  // The record is written before the script sleeps, so its appearance means that the first check
  // is running and the burst lands in the middle of it.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  // The first two orders name one folder each and are overtaken by the third, so neither "~/a" nor
  // "~/b" gets a report.
  pushed({json::Value{"~/a"}, json::Value{"~/b"},
          json::Value{"~/.claude", "~/stated", "~/bare", "rel", "~/bare/../upward", "~/missing"}});
  ASSERT_TRUE(eventually([&] { return std::ranges::count(lines(), "profiles reported") == 2; }));
  // Three times the script's half second, enough for a further check to end and show its report.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(std::ranges::count(lines(), "profiles reported"), 2);
  const auto reports = machine_reports(fake_);
  ASSERT_EQ(reports.size(), 2u);
  // The first report covers the single folder of the first order, so the burst did not change a
  // check already under way.
  EXPECT_EQ(reports[0]["engines"][0]["profiles"].size(), 1u);
  ASSERT_EQ(reports[1]["engines"].size(), 1u);
  const auto& profiles = reports[1]["engines"][0]["profiles"];
  // All six folders of the last order are reported in the order given, including those that could
  // not be asked about.
  ASSERT_EQ(profiles.size(), 6u) << profiles.dump();
  EXPECT_EQ(profiles[0]["folder"], "~/.claude");
  EXPECT_EQ(profiles[0]["signedIn"], true);
  EXPECT_EQ(profiles[0]["email"], "ann@example.com");
  EXPECT_EQ(profiles[1]["signedIn"], true);
  // No state file, a relative folder, a way up and a missing folder: none is asked about.
  for (int unread : {2, 3, 4, 5}) {
    // Null means unknown, which is kept apart from a false that would say signed out.
    EXPECT_EQ(profiles[unread]["signedIn"], nullptr);
    EXPECT_EQ(profiles[unread]["email"], nullptr);
  }
  std::ifstream in(record);
  std::vector<std::string> asked;
  for (std::string line; std::getline(in, line);)
    asked.push_back(line);
  // Detection asks the default folder too; no folder but the one holding state is named.
  std::ranges::sort(asked);
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{(scratch_ / "stated").string(), "default"}));
  // Checking leaves no trace: the bare folder stays empty, and the missing one is not created.
  EXPECT_TRUE(fs::is_empty(scratch_ / "bare"));
  EXPECT_FALSE(fs::exists(scratch_ / "missing"));
}

} // namespace
} // namespace corvane::daemon
