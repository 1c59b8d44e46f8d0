// The daemon's file hosts over the real box: the pinned sandbox runtime, bubblewrap and the
// runner's own `box` command. What a boxed command may change and read, how its run ends, and
// that no box process outlives its call or its host.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "boxed.hpp"
#include "files/host.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "process_scan.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::protocol::FileCall;
using cloud::protocol::FileOp;
using cloud::protocol::FileOrder;

// Makes no folders, so the parent has to exist already.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes in base64.
std::string encoded(const std::string& bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Three bytes fill a 24-bit word that is read out as four digits of six bits. With one byte left
  // over, digits 0 and 1 are written and the last two places become "="; with two left, only the
  // last does.
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t word = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (at + 1 < bytes.size())
      word |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size())
      word |= static_cast<std::uint8_t>(bytes[at + 2]);
    const std::size_t left = std::min<std::size_t>(bytes.size() - at, 3);
    for (std::size_t n = 0; n < 4; ++n)
      out += n <= left ? alphabet[(word >> (18 - 6 * n)) & 63] : '=';
  }
  return out;
}

json::Value command(const std::string& script, json::Value timeout = 30000,
                    json::Value stall = nullptr) {
  return {{"access", "read_write"},          {"command", {{"kind", "script"}, {"script", script}}},
          {"stallMs", std::move(stall)},     {"streams", "merged"},
          {"timeoutMs", std::move(timeout)}, {"workdir", "."}};
}

// The processes whose command line holds the mark: a box's layers each carry its command.
std::set<pid_t> marked(std::string_view mark) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // The numbered folders in /proc are processes; anything else there would break the conversion
    // to a number below.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string line = corvane::testing::process_file(entry.path() / "cmdline");
    // The test's own process is left out, so the result holds only processes that a box or a host
    // could have left.
    if (line.find(mark) != std::string::npos && ::getpid() != std::stoi(name))
      out.insert(std::stoi(name));
  }
  return out;
}

// The runtime is laid once for the whole suite, while each test gets its own folders and its own
// table of hosts. Everything asynchronous runs on the test's thread and moves on only inside run
// or spin. A test calls hosts() before its first ask, since ask goes straight to the table.
class Boxed : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The runtime is laid beside the built program, because a box hides /tmp and the home and
    // could not load it from there.
    base_ = new corvane::testing::Scratch(fs::path(CORVANE_BIN).parent_path());
    fs::permissions(base_->path(), static_cast<fs::perms>(0755));
    runtime_ =
        testing::laid_runtime(base_->path(), CORVANE_TEST_DATA, CORVANE_FILE_BOUNDARY_NATIVE);
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  void SetUp() override {
    // The user's home is a folder of its own, apart from the runner's home, so the agents'
    // settings are looked for in the scratch folder and not in the real home.
    places_.home = work_ / "user";
    fs::create_directories(home_);
    fs::create_directories(places_.home);
    fs::create_directories(root_ / ".git");
    fs::create_directories(other_);
    // Both files are witnesses: a boxed command later tries to overwrite the first and to print
    // the second.
    put(root_ / ".git" / "config", "[core]\n");
    put(root_ / ".env", "TOKEN=kept-in-the-folder\n");
    auto home = home::Home::resolve(home_);
    ASSERT_TRUE(home);
    auto real = sandbox::Srt::at(runtime_, *home);
    ASSERT_TRUE(real) << real.error().message();
    srt_ = *real;
    places_.config = places_.home / ".config";
    places_.claude = places_.home / ".claude";
    places_.claude_json = places_.home / ".claude.json";
    places_.codex = places_.home / ".codex";
    places_.agents = places_.home / ".agents";
    auto box = FileBox::corvane(CORVANE_BIN, home_, places_, *srt_);
    ASSERT_TRUE(box) << box.error().message();
    box_ = *box;
  }
  // Closing is asynchronous work that needs the context, so it is finished here while the members
  // still exist. It may come after a close within the test itself, so a second close has to be
  // harmless.
  void TearDown() override {
    if (table_)
      run(table_->closed());
  }

  std::shared_ptr<FileHosts> hosts(std::size_t limit = hosts_limit) {
    table_ = FileHosts::made(context_.get_executor(), home_, places_, srt_, box_, limit);
    return table_;
  }

  // Starts the coroutine and drives the context in short slices until its future is ready. The
  // restart is needed because a context that ran out of work stays stopped, and get() throws again
  // whatever the coroutine threw.
  template <typename T> T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(context_, std::move(work), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      context_.restart();
      context_.run_for(10ms);
    }
    return done.get();
  }
  // Lets timers and process events go on while the test waits; a plain sleep would hold them all
  // up.
  void spin(std::chrono::milliseconds span) {
    context_.restart();
    context_.run_for(span);
  }

  Answer ask(FileOp op, json::Value input, std::shared_ptr<Abort> abort = nullptr,
             const std::string& session = "s", std::optional<fs::path> folder = std::nullopt) {
    FileOrder order;
    order.session_id = session;
    order.folder = folder.value_or(root_);
    order.call = FileCall{op, std::move(input)};
    // The folder is copied before the order is moved into the call, since the order in which
    // arguments are evaluated is not fixed.
    const fs::path where = order.folder;
    return run(table_->answer(std::move(order), where, std::move(abort)));
  }

  // Waits until no process carries the mark; whether none did in time.
  bool none_marked(std::string_view mark, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // The wait goes through spin, so the hosts can do their own cleaning up between two looks at
    // /proc.
    while (!marked(mark).empty()) {
      if (std::chrono::steady_clock::now() > until)
        return false;
      spin(50ms);
    }
    return true;
  }

  static inline corvane::testing::Scratch* base_ = nullptr;
  static inline fs::path runtime_;
  // Declared before the table, so it is destroyed after it and outlives whatever the table still
  // holds.
  asio::io_context context_;
  // The test's own folders lie apart from the build: the box keeps the runner's own folder, and
  // every folder in it, from being written.
  corvane::testing::Scratch scratch_;
  // These initialisers build on one another in the order of declaration: the scratch folder, then
  // work_, then the folders in it.
  fs::path work_ = scratch_.path();
  fs::path home_ = work_ / "home";
  fs::path root_ = work_ / "proj";
  fs::path other_ = work_ / "other";
  places::Places places_;
  std::shared_ptr<sandbox::Srt> srt_;
  FileBox box_;
  std::shared_ptr<FileHosts> table_;
};

TEST_F(Boxed, EveryOperationServesTheFolderAndNoneReachesWhatTheBoxKeeps) {
  hosts();
  auto committed =
      ask(FileOp::Commit, {{"changes", json::Value::array({{{"data", "aGVsbG8="},
                                                            {"expected", {{"kind", "absent"}}},
                                                            {"path", "sub/a.txt"}}})}});
  ASSERT_TRUE(committed) << committed.error().message() << read(home_ / "runner.log");
  EXPECT_EQ(committed->at("kind"), "committed") << committed->dump();
  EXPECT_EQ(read(root_ / "sub" / "a.txt"), "hello");

  auto located = ask(FileOp::Locate, {{"path", "sub"}});
  ASSERT_TRUE(located) << located.error().message();
  EXPECT_EQ(located->at("entry"), "directory") << located->dump();

  // Offset 1 and length 3 cut the middle out of the five bytes, while totalBytes still counts the
  // whole file.
  auto slice = ask(FileOp::Read, {{"path", "sub/a.txt"}, {"offset", 1}, {"length", 3}});
  ASSERT_TRUE(slice) << slice.error().message();
  EXPECT_EQ(slice->at("data"), "ZWxs") << slice->dump();
  EXPECT_EQ(slice->at("totalBytes"), 5);

  // A boxed command reads and writes the folder, but neither changes what git runs nor reads
  // the folder's secrets.
  auto ran = ask(FileOp::Run, command("cat sub/a.txt; echo; echo x > .git/config; "
                                      "cat .env; echo made > b.txt; echo done"));
  ASSERT_TRUE(ran) << ran.error().message();
  // The shell carries on after a command that fails, and the last echo succeeds, so the run ends
  // as an ordinary exit although two steps in the script were denied.
  EXPECT_EQ(ran->at("ending"), "exited") << ran->dump();
  EXPECT_EQ(read(root_ / ".git" / "config"), "[core]\n");
  EXPECT_EQ(read(root_ / "b.txt"), "made\n");
  const std::string out_path = ran->at("output").at("path").get<std::string>();
  // The output is read twice: through the host, to show that it serves the path it handed out, and
  // straight from disk for its text.
  auto output = ask(FileOp::Read, {{"path", out_path}, {"offset", 0}, {"length", 65536}});
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_EQ(output->at("kind"), "read") << output->dump();
  auto plain = read(out_path);
  // "hello" shows that the folder is readable, and "done" that the script reached its end, so the
  // missing secret cannot come from a run that stopped early.
  EXPECT_NE(plain.find("hello\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("done\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("kept-in-the-folder"), std::string::npos) << plain;
  auto where = ask(FileOp::Locate, {{"path", out_path}});
  ASSERT_TRUE(where) << where.error().message();
  EXPECT_EQ(where->at("entry"), "file") << where->dump();

  auto started = ask(FileOp::Start, command("echo task; sleep 0.3"));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(started->at("kind"), "started") << started->dump();
  const std::string task = started->at("id").get<std::string>();
  json::Value state;
  // Asks up to 100 times with 100 ms between, about ten seconds for a task that sleeps 0.3.
  for (int n = 0; n < 100; ++n) {
    auto asked = ask(FileOp::Task, {{"task", task}});
    ASSERT_TRUE(asked) << asked.error().message();
    state = *asked;
    if (state.at("state") == "finished")
      break;
    spin(100ms);
  }
  EXPECT_EQ(state.at("state"), "finished") << state.dump();
  EXPECT_EQ(state.at("ending"), "exited") << state.dump();
  EXPECT_EQ(read(state.at("output").at("path").get<std::string>()), "task\n");

  auto long_one = ask(FileOp::Start, command("sleep 30"));
  ASSERT_TRUE(long_one) << long_one.error().message();
  auto stopped = ask(FileOp::Stop, {{"task", long_one->at("id")}});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->at("ending"), "stopped") << stopped->dump();
  // The calls so far used one session and one folder, so a single host answered them all.
  EXPECT_EQ(table_->size(), 1U);
}

TEST_F(Boxed, LargeReadsAndCommitsPassWhole) {
  hosts();
  // Megabytes of base64 are checked on both sides of the box: neither may fail on their size.
  const std::string bytes(8 << 20, 'c');
  // The 8,388,608 bytes become 2,796,203 groups of four, which is 11,184,812 characters in a
  // single request.
  auto committed =
      ask(FileOp::Commit, {{"changes", json::Value::array({{{"data", encoded(bytes)},
                                                            {"expected", {{"kind", "absent"}}},
                                                            {"path", "large.bin"}}})}});
  ASSERT_TRUE(committed) << committed.error().message();
  // Only the start of the answer is printed, or a failure would fill the log with megabytes.
  EXPECT_EQ(committed->at("kind"), "committed") << committed->dump().substr(0, 300);
  EXPECT_EQ(read(root_ / "large.bin"), bytes);
  // Written straight to disk, so the large read does not depend on the large commit.
  put(root_ / "larger.bin", std::string(32 << 20, 'r'));
  auto whole = ask(FileOp::Read, {{"path", "larger.bin"}, {"offset", 0}, {"length", 32 << 20}});
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->at("kind"), "read") << whole->dump().substr(0, 300);
  EXPECT_EQ(whole->at("data").get<std::string>(), encoded(std::string(32 << 20, 'r')));
  EXPECT_EQ(whole->at("totalBytes"), 32 << 20);
}

TEST_F(Boxed, ARunEndsByItsOwnLimits) {
  hosts();
  struct Row {
    const char* name;
    json::Value input;
    const char* ending;
  };
  // Each script would outlast its limit. The first writes more than the output may hold and then
  // sleeps, the second falls silent after one line for longer than 700 ms, and the third has 1200
  // ms for a sleep of 30 seconds.
  const std::vector<Row> rows = {
      {"output past the limit", command("head -c 70000000 /dev/zero; sleep 20"), "output_limit"},
      {"silent past the stall", command("echo once; sleep 30", 30000, 700), "stalled"},
      {"past its time", command("sleep 30", 1200), "timed_out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    auto ran = ask(FileOp::Run, row.input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->at("ending"), row.ending) << ran->dump();
    EXPECT_EQ(ran->at("output").at("capped"), std::string(row.ending) == "output_limit");
    // The shortest sleep in the rows is 20 seconds, so an end within 15 shows that the run was cut
    // off and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

TEST_F(Boxed, AnAbortedRunEndsAbortedAndLeavesNoBoxProcess) {
  hosts();
  // This call starts the host, so that its start-up time does not count in the timed rounds below.
  ASSERT_TRUE(ask(FileOp::Locate, {{"path", "."}}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The process id and the round become the decimals of the sleep: id 4321 in round 2 gives
    // "sleep 31.43212". The command stays valid and is told apart from those of other rounds and
    // other test runs.
    const std::string mark = fmt::format("sleep 31.{}{}", ::getpid(), round);
    auto abort = std::make_shared<Abort>();
    auto aborted = [&]() -> asio::awaitable<Answer> {
      // The timer is started inside the coroutine and lives in its frame, so it fires while the
      // answer is still awaited.
      asio::steady_timer soon(context_, 700ms);
      soon.async_wait([abort](boost::system::error_code) { abort->fire(); });
      FileOrder order;
      order.session_id = "s";
      order.folder = root_;
      order.call = FileCall{FileOp::Run, command(mark)};
      auto where = root_;
      co_return co_await table_->answer(std::move(order), where, abort);
    };
    const auto start = std::chrono::steady_clock::now();
    auto answer = run(aborted());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->at("ending"), "aborted") << answer->dump();
    // The abort comes 700 ms after the start, which leaves three seconds for the run to end and
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s + 700ms);
    EXPECT_TRUE(none_marked(mark, 1s)) << fmt::format("{}", fmt::join(marked(mark), ", "));
  }
}

TEST_F(Boxed, ANinthTaskIsBusyUntilOneEnds) {
  hosts();
  const std::string mark = fmt::format("sleep 32.{}", ::getpid());
  std::vector<std::string> tasks;
  // Eight tasks fill the host. They share one mark, so a single scan at the end covers them all.
  for (int n = 0; n < 8; ++n) {
    auto started = ask(FileOp::Start, command(mark));
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->at("kind"), "started") << started->dump();
    tasks.push_back(started->at("id").get<std::string>());
  }
  auto ninth = ask(FileOp::Start, command(mark));
  ASSERT_TRUE(ninth) << ninth.error().message();
  // A full host is an ordinary answer that refuses the task, not an error.
  EXPECT_EQ(*ninth, (json::Value{{"kind", "refused"}, {"refusal", "busy"}}));
  // The place must be free by the time the stop has answered, because the next start follows at
  // once.
  ASSERT_TRUE(ask(FileOp::Stop, {{"task", tasks.front()}}));
  auto again = ask(FileOp::Start, command(mark));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->at("kind"), "started") << again->dump();
  // Closing the host ends every task it runs, boxes and all.
  run(table_->closed());
  EXPECT_TRUE(none_marked(mark)) << fmt::format("{}", fmt::join(marked(mark), ", "));
}

TEST_F(Boxed, ForgettingASessionEndsItsTasksAndSparesTheOthers) {
  hosts();
  const std::string mark = fmt::format("sleep 33.{}", ::getpid());
  auto gone = ask(FileOp::Start, command(mark), nullptr, "gone");
  ASSERT_TRUE(gone) << gone.error().message();
  // This command does not carry the mark, so the scan for leftovers looks only at the forgotten
  // session's task.
  auto kept = ask(FileOp::Start, command("sleep 30"), nullptr, "kept");
  ASSERT_TRUE(kept) << kept.error().message();
  run(table_->forget("gone"));
  EXPECT_TRUE(none_marked(mark)) << fmt::format("{}", fmt::join(marked(mark), ", "));
  // The two sessions had a host each although they share a folder, and only the kept one remains.
  EXPECT_EQ(table_->size(), 1U);
  auto still = ask(FileOp::Task, {{"task", kept->at("id")}}, nullptr, "kept");
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->at("state"), "running") << still->dump();
}

TEST_F(Boxed, AKilledHostNodeLeavesNoBoxProcess) {
  hosts();
  const std::string mark = fmt::format("sleep 34.{}", ::getpid());
  auto started = ask(FileOp::Start, command(mark));
  ASSERT_TRUE(started) << started.error().message();
  // The same session and folder lead to the host that runs the task, so the process killed below
  // is the right one.
  auto host = run(table_->host("s", root_));
  ASSERT_TRUE(host);
  // The box has to be seen running first, or finding no process after the kill would prove
  // nothing.
  ASSERT_FALSE(marked(mark).empty());
  // SIGKILL cannot be caught, so the host gets no chance to end its boxes itself.
  ASSERT_EQ(::kill(*(*host)->pid(), SIGKILL), 0);
  EXPECT_TRUE(none_marked(mark)) << fmt::format("{}", fmt::join(marked(mark), ", "));
  // The table starts a new host for the key.
  for (int n = 0; n < 100 && !(*host)->ended(); ++n)
    spin(20ms);
  auto again = ask(FileOp::Locate, {{"path", "."}});
  ASSERT_TRUE(again) << again.error().message();
}

} // namespace
} // namespace corvane::files
