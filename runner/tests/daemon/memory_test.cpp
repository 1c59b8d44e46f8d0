// Account memory in hook answers, with the cloud out of reach so the stored index chooses: the
// text of inject mode at session start and prompt, the block kept in step in sync mode and
// lifted when the mode turns off, and no block in the user's home.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/daemon.hpp"
#include "scratch.hpp"
#include "scratch_daemon.hpp"

namespace corvane::daemon {
namespace {

using moment::Moment;
namespace fs = std::filesystem;
using corvane::memory::index::Index;
using corvane::memory::index::Mode;

const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Index index_with(Mode claude, Mode codex) {
  return Index{
      1000, 5, {{"m1", "Prefers tabs"}, {"m2", "Lives near the sea"}}, {claude, codex, Mode::Off},
      true, {}};
}

class HookMemory : public ::testing::Test {
protected:
  std::shared_ptr<Daemon> made(const Index& index) {
    fs::create_directories(scratch_ / "home");
    fs::permissions(scratch_ / "home", fs::perms::owner_all);
    EXPECT_TRUE(index.store(scratch_ / "home/memory-index.json"));
    fs::create_directories(work_);
    return testing::scratch_daemon(scratch_, io_.get_executor(), pool_, "[]", {},
                                   scratch_ / "user");
  }
  std::string memory(Daemon& daemon, engine::Engine engine, Moment moment, json::Value payload) {
    const auto call = engine::hook::Call::of(engine, moment, payload);
    // Named: the answer reads it by reference until it is done.
    const std::optional<hooks::Resolved> session = hooks::Resolved{agt, {}, true, false, {}};
    auto future = asio::co_spawn(io_, daemon.services().answering.memory_text(session, call, ""),
                                 asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }
  json::Value at(const fs::path& folder, std::string prompt = "") {
    return {{"cwd", folder.string()}, {"prompt", std::move(prompt)}};
  }

  corvane::testing::Scratch scratch_;
  fs::path work_ = scratch_ / "work";
  asio::io_context io_;
  asio::thread_pool pool_{2};
};

TEST_F(HookMemory, InjectModeGivesTheRecalledMemoriesAsContext) {
  auto daemon = made(index_with(Mode::Inject, Mode::Off));
  EXPECT_EQ(memory(*daemon, engine::Engine::ClaudeCode, Moment::SessionStart, at(work_)),
            "What Corvane remembers about the user:\n- Prefers tabs\n- Lives near the sea");
  EXPECT_EQ(memory(*daemon, engine::Engine::ClaudeCode, Moment::Prompt, at(work_, " TABS ")),
            "What Corvane remembers about the user:\n- Prefers tabs");
  EXPECT_EQ(memory(*daemon, engine::Engine::Codex, Moment::SessionStart, at(work_)), "");
  // Inject mode writes no block.
  EXPECT_FALSE(fs::exists(work_ / "CLAUDE.md"));
}

TEST_F(HookMemory, SyncModeKeepsTheBlockInStepAtSessionStartOnly) {
  auto daemon = made(index_with(Mode::Off, Mode::Sync));
  const auto file = work_ / "AGENTS.md";
  std::ofstream(file, std::ios::binary) << "my rules";
  EXPECT_EQ(memory(*daemon, engine::Engine::Codex, Moment::SessionStart, at(work_)), "");
  const auto placed = read(file);
  EXPECT_TRUE(placed.starts_with("my rules\n\n<!-- corvane:memory:start")) << placed;
  EXPECT_NE(placed.find("- Lives near the sea\n<!-- corvane:memory:end -->\n"), std::string::npos);
  EXPECT_NE(read(scratch_ / "home/runner.log").find("account memory synced into " + file.string()),
            std::string::npos);
  // A prompt leaves the block as it is.
  ASSERT_TRUE(daemon->memory()->keep(index_with(Mode::Off, Mode::Off)));
  (void)memory(*daemon, engine::Engine::Codex, Moment::Prompt, at(work_, "tabs"));
  EXPECT_EQ(read(file), placed);
  // The next session in mode off lifts it: the file is as the user left it.
  (void)memory(*daemon, engine::Engine::Codex, Moment::SessionStart, at(work_));
  EXPECT_EQ(read(file), "my rules");
  EXPECT_NE(
      read(scratch_ / "home/runner.log").find("account memory lifted out of " + file.string()),
      std::string::npos);
}

TEST_F(HookMemory, NoBlockGoesIntoTheHomeTheRootOrAFolderNotGiven) {
  auto daemon = made(index_with(Mode::Sync, Mode::Sync));
  fs::create_directories(scratch_ / "user");
  const json::Value relative = {{"cwd", "work"}};
  for (const auto& payload : {at(scratch_ / "user"), at("/"), relative, json::Value::object(),
                              at(scratch_ / "missing")}) {
    SCOPED_TRACE(payload.dump());
    (void)memory(*daemon, engine::Engine::ClaudeCode, Moment::SessionStart, payload);
  }
  EXPECT_FALSE(fs::exists(scratch_ / "user/CLAUDE.md"));
  EXPECT_FALSE(fs::exists("/CLAUDE.md"));
  EXPECT_TRUE(daemon->memory()->synced().files.empty());
  // The runner's own engine gets no block.
  (void)memory(*daemon, engine::Engine::Corvane, Moment::SessionStart, at(work_));
  EXPECT_TRUE(fs::is_empty(work_));
}

} // namespace
} // namespace corvane::daemon
