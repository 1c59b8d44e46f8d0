// The daemon's file hosts as processes: one host per session and folder, calls matched to
// their answers by id, aborts that end a wedged host, and a full table that makes room by
// closing the host asked longest ago that serves nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "files/host.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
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

const std::string native_name = "corvane-file-boundary-linux-x64-gnu";

// The box as the host's own tests stand it in: it drops the box's options and runs the command
// with only the variables it is asked to hand over.
constexpr std::string_view stand_in = R"(#!/bin/bash
handed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    --env) handed+=("$2"); shift 2 ;;
    --folder|--write|--keep|--hide|--home|--sandbox) shift 2 ;;
    *) shift ;;
  esac
done
given=()
for entry in "${handed[@]}"; do source="${entry#*=}"; given+=("${entry%%=*}=${!source}"); done
exec env -i "${given[@]}" "$@"
)";

void put(const fs::path& path, std::string_view bytes, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

json::Value command(const std::string& script) {
  return {{"access", "read_write"}, {"command", {{"kind", "script"}, {"script", script}}},
          {"stallMs", nullptr},     {"streams", "merged"},
          {"timeoutMs", 30000},     {"workdir", "."}};
}

class Hosts : public ::testing::Test {
protected:
  void SetUp() override {
    fs::permissions(scratch_.path(), static_cast<fs::perms>(0755));
    const fs::path runtime = modules() / "@anthropic-ai" / "sandbox-runtime" / "dist" / "cli.js";
    fs::create_directories(runtime.parent_path());
    put(runtime, "");
    const fs::path native = modules() / native_name;
    fs::create_directories(native);
    const fs::path built(CORVANE_FILE_BOUNDARY_NATIVE);
    put(native / "file_boundary.node", read(built));
    put(native / "package.json", read(built.parent_path() / "package.json"));
    fs::create_directories(scratch_ / "home");
    fs::create_directories(scratch_ / "user");
    for (const char* root : {"one", "two", "three", "four"})
      fs::create_directories(scratch_ / root);
    put(scratch_ / "box", stand_in, 0755);

    auto home = home::Home::resolve(scratch_ / "home");
    ASSERT_TRUE(home);
    srt_ = std::make_shared<sandbox::Srt>(runtime, "/usr/bin/node", "/bin/bash", "/usr/bin/which",
                                          "/usr/bin:/bin", *home);
    places_.home = scratch_ / "user";
    places_.config = places_.home / ".config";
    places_.claude = places_.home / ".claude";
    places_.claude_json = places_.home / ".claude.json";
    places_.codex = places_.home / ".codex";
    places_.agents = places_.home / ".agents";
    FileBox box;
    box.program = scratch_ / "box";
    box.args = {"--home",  (scratch_ / "home").string(), "box", "--sandbox", runtime.string(),
                "--sealed"};
    box.environment = {{"HOME", places_.home.string()}, {"PATH", "/usr/bin:/bin"}};
    box_ = box;
  }

  [[nodiscard]] fs::path modules() const { return scratch_ / "lib" / "node_modules"; }

  std::shared_ptr<FileHosts> hosts(std::size_t limit = hosts_limit) {
    return FileHosts::made(context_.get_executor(), scratch_ / "home", places_, srt_, box_, limit);
  }

  // Runs the work on the test's runtime until it ends; the hosts' own tasks run meanwhile.
  template <typename T> T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(context_, std::move(work), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      context_.restart();
      context_.run_for(10ms);
    }
    return done.get();
  }
  // Lets the runtime work for a while.
  void spin(std::chrono::milliseconds span) {
    context_.restart();
    context_.run_for(span);
  }

  static FileOrder order(const std::string& session, const fs::path& folder, FileOp op,
                         json::Value input) {
    FileOrder out;
    out.session_id = session;
    out.folder = folder;
    out.call = FileCall{op, std::move(input)};
    return out;
  }

  asio::io_context context_;
  testing::Scratch scratch_;
  std::shared_ptr<sandbox::Srt> srt_;
  places::Places places_;
  FileBox box_;
};

TEST_F(Hosts, CommitsReadsAndRunsThroughOneHostPerKey) {
  auto table = hosts();
  const fs::path root = scratch_ / "one";
  auto calls = [&]() -> asio::awaitable<std::vector<Answer>> {
    std::vector<Answer> out;
    json::Value commit{{"changes", json::Value::array({{{"data", "aGVsbG8="},
                                                        {"expected", {{"kind", "absent"}}},
                                                        {"path", "a.txt"}}})}};
    out.push_back(co_await table->answer(order("s", root, FileOp::Commit, commit), root, nullptr));
    json::Value slice{{"path", "a.txt"}, {"offset", 1}, {"length", 3}};
    out.push_back(co_await table->answer(order("s", root, FileOp::Read, slice), root, nullptr));
    out.push_back(
        co_await table->answer(order("s", root, FileOp::Run, command("echo ran")), root, nullptr));
    co_return out;
  };
  auto answers = run(calls());
  ASSERT_EQ(answers.size(), 3U);
  for (const auto& answer : answers)
    ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(read(root / "a.txt"), "hello");
  EXPECT_EQ(answers[1]->at("data"), "ZWxs");
  EXPECT_EQ(answers[2]->at("ending"), "exited");
  EXPECT_EQ(table->size(), 1U);
}

TEST_F(Hosts, TwoFirstCallsOfAKeyStartOneHost) {
  auto table = hosts();
  const fs::path root = scratch_ / "one";
  auto both =
      [&]() -> asio::awaitable<std::pair<std::shared_ptr<FileHost>, std::shared_ptr<FileHost>>> {
    auto first = asio::co_spawn(context_, table->host("s", root), asio::use_future);
    auto second = co_await table->host("s", root);
    while (first.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer tick(context_, 10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto one = first.get();
    co_return std::pair{one ? *one : nullptr, second ? *second : nullptr};
  };
  auto [one, two] = run(both());
  ASSERT_TRUE(one);
  EXPECT_EQ(one, two);
  EXPECT_EQ(table->size(), 1U);
}

TEST_F(Hosts, AnAbortEndsTheRunAndTheAnswerStillComes) {
  auto table = hosts();
  const fs::path root = scratch_ / "one";
  auto abort = std::make_shared<Abort>();
  auto aborted = [&]() -> asio::awaitable<Answer> {
    auto host = co_await table->host("s", root);
    if (!host)
      co_return std::unexpected(host.error());
    asio::steady_timer soon(context_, 500ms);
    soon.async_wait([abort](boost::system::error_code) { abort->fire(); });
    co_return co_await table->answer(order("s", root, FileOp::Run, command("sleep 30")), root,
                                     abort);
  };
  const auto start = std::chrono::steady_clock::now();
  auto answer = run(aborted());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->at("ending"), "aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

// A host of the test's own: it says it is ready, then answers as the script says.
class Stub : public Hosts {
protected:
  std::shared_ptr<FileHost> stub(std::string_view body) {
    const fs::path script = scratch_ / "stub.mjs";
    put(script, std::string(R"(
process.stdout.write('{"ready":true}\n');
let rest = "";
process.stdin.on("data", (chunk) => {
  rest += chunk;
  let feed;
  while ((feed = rest.indexOf("\n")) >= 0) {
    const line = JSON.parse(rest.slice(0, feed));
    rest = rest.slice(feed + 1);
    if (line.op === undefined) continue;
)") + std::string(body) +
                    "\n  }\n});\n");
    auto scratch = Scratch::made();
    EXPECT_TRUE(scratch);
    auto host = FileHost::spawned(context_.get_executor(), "/usr/bin/node", script, places_.home,
                                  std::move(*scratch), nullptr);
    EXPECT_TRUE(host) << host.error().message();
    auto ready = run((*host)->opened(json::Value::object()));
    EXPECT_TRUE(ready) << ready.error().message();
    return *host;
  }
};

TEST_F(Stub, AnswersAreMatchedByIdAndStrayLinesIgnored) {
  auto host = stub(R"(
    if (line.op === "locate") {
      process.stdout.write('{"id":999,"result":"stray"}\n{"id":"x","result":"stray"}\n');
      process.stdout.write('{"id":-1,"result":"stray"}\n');
      process.stdout.write(JSON.stringify({ id: line.id, result: { asked: line.path } }) + "\n");
    } else if (line.op === "read") {
      process.stdout.write(JSON.stringify({ id: line.id, failure: { code: "bad_request",
        message: "no such slice", statusCode: 400 } }) + "\n");
    } else {
      process.stdout.write("not json\n");
    })");
  auto first = run(host->call(FileCall{FileOp::Locate, {{"path", "a"}}}, nullptr));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (json::Value{{"asked", "a"}}));
  auto refused = run(host->call(FileCall{FileOp::Read, {{"path", "a"}}}, nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FilesError::refused("bad_request", "no such slice", 400));
  EXPECT_FALSE(host->ended());
  // A line that is not JSON ends the host: the call in flight, and every later one, ends.
  auto broken = run(host->call(FileCall{FileOp::Commit, json::Value::object()}, nullptr));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), FilesError::ended());
  EXPECT_TRUE(host->ended());
  auto later = run(host->call(FileCall{FileOp::Locate, {{"path", "a"}}}, nullptr));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), FilesError::ended());
}

TEST_F(Stub, AnAbortedCallOfAWedgedHostEndsAfterTheGrace) {
  // The host takes the call and the abort and answers neither.
  auto host = stub("");
  auto abort = std::make_shared<Abort>();
  const auto start = std::chrono::steady_clock::now();
  auto wedged = [&]() -> asio::awaitable<Answer> {
    asio::steady_timer soon(context_, 200ms);
    soon.async_wait([abort](boost::system::error_code) { abort->fire(); });
    const FileCall call{FileOp::Run, command("sleep 30")};
    co_return co_await host->call(call, abort);
  };
  auto answer = run(wedged());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), FilesError::ended());
  EXPECT_GE(took, abort_grace);
  EXPECT_LT(took, abort_grace + 3s);
  // The host is closed: its node ends, since its input ended.
  for (int n = 0; n < 300 && !host->ended(); ++n)
    spin(20ms);
  EXPECT_TRUE(host->ended());
}

TEST_F(Hosts, AFullTableClosesTheHostAskedLongestAgoThatServesNothing) {
  auto table = hosts(2);
  const fs::path one = scratch_ / "one", two = scratch_ / "two", three = scratch_ / "three",
                 four = scratch_ / "four";
  json::Value where{{"path", "."}};
  auto asked = [&](const fs::path& root) -> asio::awaitable<Answer> {
    co_return co_await table->answer(order("s", root, FileOp::Locate, where), root, nullptr);
  };
  ASSERT_TRUE(run(asked(one)));
  ASSERT_TRUE(run(asked(two)));
  auto first = run(table->host("s", one));
  ASSERT_TRUE(first);
  // Two is asked again: one is now the host asked longest ago.
  ASSERT_TRUE(run(asked(two)));
  ASSERT_TRUE(run(asked(three)));
  EXPECT_EQ(table->size(), 2U);
  for (int n = 0; n < 300 && !(*first)->ended(); ++n)
    spin(20ms);
  EXPECT_TRUE((*first)->ended());

  // With both hosts running a command, there is no room.
  auto stops = std::vector{std::make_shared<Abort>(), std::make_shared<Abort>()};
  auto running = [&]() -> asio::awaitable<std::vector<Answer>> {
    auto a = asio::co_spawn(
        context_, table->answer(order("s", two, FileOp::Run, command("sleep 30")), two, stops[0]),
        asio::use_future);
    auto b = asio::co_spawn(
        context_,
        table->answer(order("s", three, FileOp::Run, command("sleep 30")), three, stops[1]),
        asio::use_future);
    asio::steady_timer settle(context_, 1s);
    co_await settle.async_wait(asio::use_awaitable);
    std::vector<Answer> out;
    out.push_back(co_await asked(four));
    for (auto& stop : stops)
      stop->fire();
    while (a.wait_for(0s) != std::future_status::ready ||
           b.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer tick(context_, 10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    out.push_back(a.get());
    out.push_back(b.get());
    co_return out;
  };
  auto answers = run(running());
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), FilesError::busy());
  EXPECT_EQ(answers[0].error().message(),
            "Corvane holds 64 machine folders open at once, and every one is in use");
  for (std::size_t n = 1; n < answers.size(); ++n) {
    ASSERT_TRUE(answers[n]) << answers[n].error().message();
    EXPECT_EQ(answers[n]->at("ending"), "aborted");
  }
  // Idle again, they make room.
  EXPECT_TRUE(run(asked(four)));
}

TEST_F(Hosts, ForgettingASessionSparesTheOthersOnTheSameFolder) {
  auto table = hosts();
  const fs::path root = scratch_ / "one";
  json::Value where{{"path", "."}};
  auto gone = run(table->host("gone", root));
  auto kept = run(table->host("kept", root));
  ASSERT_TRUE(gone && kept);
  EXPECT_NE(*gone, *kept);
  run(table->forget("gone"));
  EXPECT_TRUE((*gone)->ended());
  EXPECT_FALSE((*kept)->ended());
  EXPECT_EQ(table->size(), 1U);
  EXPECT_TRUE(run(table->answer(order("kept", root, FileOp::Locate, where), root, nullptr)));
}

TEST_F(Hosts, ClosingEveryHostLeavesNoNodeRunning) {
  auto table = hosts();
  std::vector<pid_t> pids;
  for (const char* name : {"one", "two"}) {
    auto host = run(table->host("s", scratch_ / name));
    ASSERT_TRUE(host) << host.error().message();
    pids.push_back(*(*host)->pid());
  }
  run(table->closed());
  EXPECT_EQ(table->size(), 0U);
  for (auto pid : pids)
    EXPECT_NE(::kill(pid, 0), 0) << pid;
}

} // namespace
} // namespace corvane::files
