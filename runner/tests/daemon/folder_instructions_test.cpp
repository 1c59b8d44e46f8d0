// Folder instructions of driven sessions in process: at session start from the repository root
// down, after a tool call for the folders it reached first, each with its mirrored note; none
// for hand sessions and resumed ones.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/daemon.hpp"
#include "fake_cloud.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

using moment::Moment;
namespace fs = std::filesystem;

// These tests ask the daemon's answering service for folder instructions and compare the text it
// returns and the notes that reach the fake cloud's mirror. The fixture lays out a small
// repository with one file at its root and one in `sub`, and registers a single session that its
// helpers and tests share. `started` and `read` call the service directly, while the last test
// goes through `answered`, which has to find the session itself. The daemon remembers what a
// session was already given, so the order of calls inside a test is part of what it checks.
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

// The stream is a temporary, so it is flushed and closed when the statement ends and the daemon
// can read the whole text at once.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class FolderInstructions : public ::testing::Test {
protected:
  FolderInstructions() {
    fs::create_directories(repo_ / ".git");
    write(repo_ / "CLAUDE.md", "root rules");
    write(repo_ / "sub" / "CLAUDE.md", "sub rules");
  }
  std::shared_ptr<Daemon> made() {
    Seams seams;
    seams.cloud = cloud_;
    seams.mirror = cloud_->mirror_seams();
    auto daemon = testing::scratch_daemon(scratch_, io_.get_executor(), pool_, "[]", {},
                                          scratch_ / "user", std::move(seams));
    daemon->with_sessions([&](sessions::Sessions& sessions) {
      // The session is recorded under this test process's own pid. The hook road test puts the
      // same pid in its ancestry, and that is how its calls are matched to `agt`.
      sessions.spawned(static_cast<std::uint32_t>(::getpid()), agt, repo_);
    });
    // A lane bound to a native id posts its acts as they come.
    daemon->mirror()->attach(agt, "native-t", corvane::cloud::mirror::BindKind::Resumed);
    return daemon;
  }
  // Runs the work on the calling thread: `run` returns when the loop has nothing left to do, so
  // the future is ready by then and `get` either returns the value or rethrows what the coroutine
  // threw. A loop that ran out of work stays stopped, so without `restart` the second call in a
  // test would never run its coroutine.
  template <class T> T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }
  std::optional<std::string> started(Daemon& daemon, bool driven, const std::string& source) {
    const json::Value payload = {{"source", source}, {"cwd", repo_.string()}};
    const auto call =
        engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::SessionStart, payload);
    // The two flags are always opposites here: `driven` false makes it a hand session.
    return run(daemon.services().answering.folder_instructions(
        hooks::Resolved{agt, {}, !driven, driven, {}}, call, daemon.laws(), ""));
  }
  std::optional<std::string> read(Daemon& daemon, const fs::path& file) {
    const json::Value payload = {{"tool_name", "Read"},
                                 {"tool_input", {{"file_path", file.string()}}},
                                 {"cwd", repo_.string()}};
    // The file named in the payload is never written by these tests; its path alone decides which
    // folders count as reached.
    const auto call =
        engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::AfterTool, payload);
    return run(daemon.services().answering.touched_instructions(
        hooks::Resolved{agt, {}, false, true, {}}, call));
  }
  // The notes mirrored for the session, once `count` arrived or a few seconds passed.
  std::vector<std::string> notes(std::size_t count = 0) {
    // The list is rebuilt each round because `acts` is read afresh. With `count` 0 it looks once
    // and does not turn the loop; otherwise it makes up to 100 rounds of at most 30 ms, about 3 s,
    // and then returns what it has, so a missing note shows up in the caller's comparison.
    std::vector<std::string> out;
    for (int round = 0; round < 100; ++round) {
      out.clear();
      for (const auto& act : cloud_->mirrored.acts("nativeId:native-t"))
        if (act["kind"] == "note")
          out.push_back(act["text"]);
      if (count == 0 || out.size() >= count)
        break;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(30));
    }
    return out;
  }

  // Declared first because `repo_` is built from it, and so destroyed last, after everything that
  // may still use the folder.
  corvane::testing::Scratch scratch_;
  fs::path repo_ = scratch_ / "repo";
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<fakes::FakeCloud> cloud_ = std::make_shared<fakes::FakeCloud>();
};

TEST_F(FolderInstructions, StartAndDeeperReadsOfADrivenSessionAreGivenTheirFiles) {
  auto daemon = made();
  const auto start = started(*daemon, true, "startup");
  ASSERT_TRUE(start);
  EXPECT_EQ(*start,
            std::string(corvane::instructions::preamble) + "\n\n## CLAUDE.md\n\nroot rules");
  const auto touched = read(*daemon, repo_ / "sub" / "x.md");
  ASSERT_TRUE(touched);
  // Only the end is compared, so this holds whatever text introduces the section. The heading is
  // the path relative to the repository root.
  EXPECT_TRUE(touched->ends_with("\n\n## sub/CLAUDE.md\n\nsub rules")) << *touched;
  // Each folder once per session.
  EXPECT_EQ(read(*daemon, repo_ / "sub" / "y.md"), std::nullopt);
  EXPECT_EQ(notes(),
            (std::vector<std::string>{
                "Read the folder's instructions: " + (repo_ / "CLAUDE.md").string(),
                "Read the folder's instructions: " + (repo_ / "sub" / "CLAUDE.md").string()}));
}

TEST_F(FolderInstructions, HandAndResumedSessionsAreGivenNoneAtStart) {
  auto daemon = made();
  EXPECT_EQ(started(*daemon, false, "startup"), std::nullopt);
  // A resume without kept files keeps them quietly, for the session's later reads.
  EXPECT_EQ(started(*daemon, true, "resume"), std::nullopt);
  EXPECT_TRUE(notes().empty());
  // The quiet resume did not use up `sub`: the first read below it is still given its file.
  EXPECT_TRUE(read(*daemon, repo_ / "sub" / "x.md"));
  EXPECT_EQ(started(*daemon, true, "resume"), std::nullopt);
  // A fresh start loads them again.
  EXPECT_TRUE(started(*daemon, true, "startup"));
}

TEST_F(FolderInstructions, TheHookRoadJoinsThemAfterTheHarnessInstructions) {
  auto daemon = made();
  // The caller's ancestry holds the driven engine's process.
  const Ancestry ancestry = {{"claude", static_cast<std::uint32_t>(::getpid())}};
  // No session id is passed on this road, only the payload and the ancestry.
  const json::Value start = {{"source", "startup"}, {"cwd", repo_.string()}};
  auto answer = run(daemon->services().answering.answered(
      engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::SessionStart, start), ancestry,
      daemon->laws()));
  EXPECT_EQ(answer.decision, local::protocol::HookDecision::None);
  // The match is exact, so nothing else was joined to the context in this setup.
  EXPECT_EQ(answer.context,
            std::string(corvane::instructions::preamble) + "\n\n## CLAUDE.md\n\nroot rules");
  // The path is relative this time and is taken from `cwd`: `sub/x.md` under `repo_` reaches
  // `sub`, whose file is then given.
  const json::Value read = {
      {"tool_name", "Read"}, {"tool_input", {{"file_path", "sub/x.md"}}}, {"cwd", repo_.string()}};
  auto after = run(daemon->services().answering.answered(
      engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::AfterTool, read), ancestry,
      daemon->laws()));
  ASSERT_TRUE(after.context);
  EXPECT_TRUE(after.context->ends_with("## sub/CLAUDE.md\n\nsub rules")) << *after.context;
  // A session the runner does not know gets none.
  auto stranger = run(daemon->services().answering.answered(
      engine::hook::Call::of(engine::Engine::ClaudeCode, Moment::AfterTool, read), {},
      daemon->laws()));
  EXPECT_EQ(stranger.context, std::nullopt);
}

} // namespace
} // namespace corvane::daemon
