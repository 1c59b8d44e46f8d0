// The daemon's knowledge refresh against the fake cloud: the listed folders read where the
// grants reach and delivered once while unchanged, and each refusal logged in its own words.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "fake_cloud.hpp"
#include "scratch_daemon.hpp"
#include "sealing.hpp"

namespace corvane::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using trust::grants::Grant;

// The path the folder list is read from, and also the start of each delivery's path, as in listing
// + "/r1/reading".
const std::string listing = "/machine/knowledge/folders";

// The daemon keeps its own files in scratch_/home, while scratch_/user plays the user's home, so
// "~/proj" in a listing means root_. Everything under root_ is granted; scratch_/other is not.
class DaemonKnowledge : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(root_ / "notes/sub");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next step runs.
    std::ofstream(root_ / "notes/a.md") << "alpha";
    std::ofstream(root_ / "notes/sub/b.txt") << "beta";
    fs::create_directories(scratch_ / "other");
    std::ofstream(scratch_ / "other/secret.md") << "outside";
    // The link's path lies inside the grant but its target outside, which is how a test tells a
    // check of the resolved folder from one of the spelling.
    fs::create_symlink(scratch_ / "other", root_ / "out");
    trust::store::SealedFile file;
    file.epoch = 1;
    // The single grant covers the whole project folder, not just its notes, so a refusal of
    // "~/proj/out" cannot come from its path merely lacking a grant.
    file.records.push_back(testing::sealed_record(home(), Grant(Grant::Root{root_}), 1));
    std::ofstream(home() / "grants.json") << *file.text();
    // The granted root lies in the user's home, as "~/proj".
    daemon_ = testing::scratch_daemon(scratch_, io_.get_executor(), pool_, "[]", {}, scratch_ / "user", {},
                                      fake_.url());
  }
  void TearDown() override { fake_.stop(); }

  fs::path home() const { return scratch_ / "home"; }
  // Gives the whole log as one string, or an empty one if the file cannot be opened.
  std::string log() const {
    std::ifstream in(home() / "runner.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs one refresh to its end on the calling thread. The restart is needed because run() leaves
  // the context stopped, and several tests refresh more than once.
  void refreshed() {
    auto future = asio::co_spawn(io_, knowledge_refreshed(daemon_), asio::use_future);
    io_.restart();
    io_.run();
    future.get();
  }
  // Gives every POST since the test began, not since the last call, so the counts in the tests add
  // up over the refreshes.
  std::vector<corvane::fakes::Logged> posts() {
    std::vector<corvane::fakes::Logged> out;
    for (auto& request : fake_.requests())
      if (request.method == "POST")
        out.push_back(std::move(request));
    return out;
  }
  // `globs` is pasted between the brackets as raw JSON: it has to bring its own quotes, and an
  // empty string gives an empty list. The doubled braces are how fmt writes a single one.
  static std::string entry(std::string id, std::string folder, std::string globs = "") {
    return fmt::format(R"({{"resourceId":"{}","folder":"{}","globs":[{}],"ignore":[],)"
                       R"("fileTypes":["md","txt"]}})",
                       id, folder, globs);
  }

  testing::Scratch scratch_;
  // Built from scratch_, so it must stay declared after it.
  fs::path root_ = scratch_ / "user" / "proj";
  corvane::fakes::FakeCloud fake_{corvane::fakes::FakeCloud::Mode::Plain};
  asio::io_context io_;
  asio::thread_pool pool_{2};
  // Declared last so that this reference is dropped first, while the context and pool whose
  // executors the daemon was given still stand.
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(DaemonKnowledge, DeliversGrantedFoldersOnceAndLogsEachRefusal) {
  const std::string outside = (scratch_ / "other").string();
  // Six folders are listed and one is delivered. r2 is an absolute path outside the grant, r3 goes
  // through ".." although it ends in a granted folder, r4 is the link leading out, r5 is relative,
  // and r6 is granted but has a glob that cannot be read.
  fake_.script("GET", listing,
               corvane::fakes::reply(200, fmt::format(R"({{"folders":[{},{},{},{},{},{}]}})",
                                             entry("r1", "~/proj/notes"), entry("r2", outside),
                                             entry("r3", "~/proj/notes/../notes"),
                                             entry("r4", "~/proj/out"), entry("r5", "relative"),
                                             entry("r6", "~/proj/notes", R"("[")"))));
  fake_.script("POST", listing + "/r1/reading", corvane::fakes::reply(200));
  refreshed();
  // The second refresh finds the same content and posts nothing, so one request is expected from
  // two rounds.
  refreshed();
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, listing + "/r1/reading");
  // Both sides are parsed before comparing, so key order and spacing do not matter, but the order
  // of the files does. Paths are relative to the listed folder.
  EXPECT_EQ(json::parse(sent[0].body).value(), json::parse(R"({"files":[
    {"path":"a.md","mime":"text/markdown","text":"alpha"},
    {"path":"sub/b.txt","mime":"text/plain","text":"beta"}]})")
                                                   .value());
  const std::string logged = log();
  for (const std::string& refused : {outside, std::string("~/proj/notes/../notes"),
                                     std::string("~/proj/out"), std::string("relative")})
    EXPECT_NE(logged.find(fmt::format("the knowledge folder {} is outside every granted folder",
                                      refused)),
              std::string::npos)
        << refused << "\n"
        << logged;
  // r6 passes the grant check, so its line names the glob as the reason and not the grant.
  EXPECT_NE(logged.find("the knowledge folder ~/proj/notes was not delivered: the glob [ is "
                        "unreadable: a bracket is never closed"),
            std::string::npos)
      << logged;

  // A changed file goes again.
  std::ofstream(root_ / "notes/a.md") << "alpha two";
  refreshed();
  // Two in all: the first delivery and the one after the change.
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(DaemonKnowledge, AFailedListingOrDeliveryIsLoggedAndTriedNextTime) {
  fake_.script("GET", listing, corvane::fakes::reply(503));
  refreshed();
  EXPECT_NE(log().find("the knowledge folders were not read: the cloud answered HTTP 503"),
            std::string::npos)
      << log();
  fake_.script("GET", listing,
               corvane::fakes::reply(200, fmt::format(R"({{"folders":[{}]}})", entry("r1", "~/proj/notes"))));
  // The first delivery gets a 500 and the second a 200. A delivery must count as done only once it
  // is accepted; otherwise the unchanged folder would be skipped after the failure and never
  // arrive.
  fake_.script("POST", listing + "/r1/reading", corvane::fakes::reply(500).then(200));
  refreshed();
  EXPECT_NE(log().find("the knowledge folder ~/proj/notes was not delivered: the cloud answered HTTP "
                       "500"),
            std::string::npos)
      << log();
  // This refresh sends the folder again and succeeds, and the next one has nothing new to send, so
  // the total stays at two.
  refreshed();
  refreshed();
  EXPECT_EQ(posts().size(), 2u);
}

// What the mirror's redactor knows never leaves in a note: a secret one of the runner's servers
// was handed, written into a granted folder, arrives scrubbed.
TEST_F(DaemonKnowledge, ASecretTheMirrorKnowsArrivesScrubbed) {
  const std::string planted = "Zq8vR2mX9kLw4TnB";
  const std::vector<std::pair<std::string, std::string>> settings = {{"SERVICE_TOKEN", planted}};
  // The value has to be learned before the refresh, as the note is scrubbed on its way out.
  daemon_->mirror()->learn(settings);
  std::ofstream(root_ / "notes/a.md") << "token " << planted << " here";
  fake_.script("GET", listing,
               corvane::fakes::reply(
                   200, fmt::format(R"({{"folders":[{}]}})", entry("r1", "~/proj/notes"))));
  fake_.script("POST", listing + "/r1/reading", corvane::fakes::reply(200));
  refreshed();
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u) << log();
  EXPECT_EQ(sent[0].body.find(planted), std::string::npos) << sent[0].body;
  // The words around the secret and the other file must still arrive, so leaving out the whole
  // note would not pass.
  EXPECT_NE(sent[0].body.find("token "), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("beta"), std::string::npos) << sent[0].body;
}

// A pipe laid where a note was would hold a blocking read for good, and every later refresh with
// it: the refresh passes it over and delivers the rest, time after time.
TEST_F(DaemonKnowledge, APipeInAFolderDoesNotStallTheRefresh) {
  // The name ends in "md", one of the listed file types, so the type filter alone would not keep
  // the pipe out.
  ASSERT_EQ(::mkfifo((root_ / "notes/p.md").c_str(), 0600), 0);
  fake_.script("GET", listing,
               corvane::fakes::reply(
                   200, fmt::format(R"({{"folders":[{}]}})", entry("r1", "~/proj/notes"))));
  fake_.script("POST", listing + "/r1/reading", corvane::fakes::reply(200));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The refresh gets its own thread so that this one can stop waiting after 20 seconds.
    auto refresh = std::async(std::launch::async, [this] { refreshed(); });
    const bool ended = refresh.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) { // free the stalled reader, so the row fails rather than hangs
      // Opening the write end lets a waiting reader go on, and closing it gives that reader an end
      // of file. O_NONBLOCK makes the open fail at once when nobody reads, so this step cannot
      // hang either.
      int writer = ::open((root_ / "notes/p.md").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0)
        ::close(writer);
    }
    // Collected before the assertion, because leaving the loop would wait for the thread anyway,
    // in the future's destructor.
    refresh.get();
    ASSERT_TRUE(ended);
    // Changes the note for the next round, since an unchanged folder is not sent again. The rounds
    // therefore send "alpha", "alpha 0" and "alpha 1"; the last text written is not sent.
    std::ofstream(root_ / "notes/a.md") << "alpha " << round;
  }
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  // The pipe is missing from the files, and its neighbours are delivered as usual.
  EXPECT_EQ(json::parse(sent[2].body).value(), json::parse(R"({"files":[
    {"path":"a.md","mime":"text/markdown","text":"alpha 1"},
    {"path":"sub/b.txt","mime":"text/plain","text":"beta"}]})")
                                                   .value());
}

} // namespace
} // namespace corvane::daemon
