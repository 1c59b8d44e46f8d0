// The adapter's first steps over `claude` programs of the tests' own: a missing program, a version
// too old or unreadable, each ending the turn before anything is packaged, lapped or started.

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "room.hpp"
#include "run/claude/claude.hpp"

namespace corvane::run::claude {
namespace {

namespace asio = boost::asio;
using testing::Room;
namespace fs = std::filesystem;

struct Ran {
  std::optional<Failure> failure;
  std::vector<std::string> laps;
  std::vector<event::Event> events;
};

Ran turn(Room& room) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto home = room.home();
  cloud::protocol::RunOrder order;
  order.session_id = "agt_01hz3k4m5n6p7q8r9s0t1v2w3x";
  order.folder = room.project;
  order.prompt = "go";
  trust::grants::Grants grants;
  package::Writes writes;
  sandbox::NoBox box("no box here");
  Ran out;
  Seam seam{order, home, room.places, grants, writes, box, pool.get_executor(), {}, {}, {}, {}, {},
            {},    {},   {},          {},     {},     {}};
  seam.lap = [&](std::string_view step) { out.laps.emplace_back(step); };
  seam.continuation = [] { return std::expected<Continuation, Failure>(New{}); };
  seam.event = [&](event::Event e) { out.events.push_back(std::move(e)); };
  std::optional<std::expected<void, Failure>> result;
  asio::co_spawn(io, run(seam), [&](std::exception_ptr thrown, auto got) {
    if (!thrown)
      result = std::move(got);
  });
  io.run();
  pool.join();
  EXPECT_TRUE(result);
  if (result && !*result)
    out.failure = result->error();
  return out;
}

TEST(ClaudeTurn, EndsBeforePackagingWhenTheProgramWillNotDo) {
  struct Row {
    const char* printed; // none: no program at all
    Failure::Kind kind;
    const char* message;
  } rows[] = {
      {nullptr, Failure::Kind::Missing, "claude is not installed on this machine"},
      {"2.1.226 (Claude Code)", Failure::Kind::TooOld,
       "Claude Code 2.1.226 cannot keep a tool from Corvane here; update to 2.1.227 or later"},
      {"Claude Code", Failure::Kind::TooOld,
       "Claude Code of an unreadable version cannot keep a tool from Corvane here; update to "
       "2.1.227 or later"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    Room room;
    const auto program = room.scratch / "bin/claude";
    room.places.programs[engine::Engine::ClaudeCode] = program;
    if (row.printed) {
      fs::create_directories(program.parent_path());
      std::ofstream(program) << "#!/bin/sh\necho '" << row.printed << "'\n";
      fs::permissions(program, fs::perms::owner_all);
    }
    auto ran = turn(room);
    ASSERT_TRUE(ran.failure);
    EXPECT_EQ(ran.failure->kind, row.kind);
    EXPECT_EQ(ran.failure->message, row.message);
    EXPECT_TRUE(ran.laps.empty());
    EXPECT_TRUE(ran.events.empty());
  }
}

} // namespace
} // namespace corvane::run::claude
