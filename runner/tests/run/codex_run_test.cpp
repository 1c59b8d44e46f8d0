// The adapter's first steps through the turn's parts: a turn stops before anything is packaged
// when a project layer is not approved or Codex is not installed.

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "outlet_double.hpp"
#include "package/writes.hpp"
#include "run/codex/codex.hpp"
#include "sandbox/sandbox.hpp"
#include "scratch.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Runs one Codex turn to its end on a private event loop and checks where it stops. The fixture
// lays out a scratch user home, a runner home and a project folder, and ran() hands them to run()
// as one Turn. Each test then compares the error's kind and message with the timing steps that got
// a lap, which show how far the turn went.
class Adapter : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
    // Nothing creates this path, so the turn finds no Codex there even on a machine that has it
    // installed.
    places.programs[engine::Engine::Codex] = scratch / "no" / "codex";
    fs::create_directories(folder);
    fs::create_directories(runner.path());
  }

  std::expected<void, RunError> ran() {
    cloud::protocol::RunOrder order;
    order.session_id = "agt_01h2xcejqtf2nbrexx3vqjhp41";
    order.engine = engine::Engine::Codex;
    order.folder = folder;
    order.prompt = "go";
    asio::io_context io;
    timing::Timing timing;
    Turn turn{std::nullopt,
              order,
              writes,
              runner,
              places,
              grants,
              std::make_shared<sandbox::NoBox>("no box here"),
              outlet,
              std::make_shared<StopSignal>(io.get_executor()),
              timing,
              loads,
              pool.get_executor()};
    // co_spawn only queues the coroutine; io.run() below executes it on this thread and returns
    // when no work is left. The get() at the end therefore finds a finished result, and rethrows
    // anything the coroutine threw.
    auto done = asio::co_spawn(io, run(turn), asio::use_future);
    io.run();
    // The timing object dies with this call, so the step names are copied out for the tests to
    // read.
    for (const auto& [step, span] : timing.laps())
      laps.emplace_back(timing::name_of(step));
    return done.get();
  }

  corvane::testing::Scratch scratch;
  home::Home runner = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  fs::path folder = scratch / "user" / "proj";
  package::Writes writes;
  trust::grants::Grants grants;
  testing::Told outlet;
  Loads loads;
  asio::thread_pool pool{1};
  std::vector<std::string> laps;
};

TEST_F(Adapter, AMissingCodexEndsTheTurnBeforeItsSessionOrHooks) {
  auto got = ran();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RunError::Kind::Missing);
  EXPECT_EQ(got.error().message(), "codex is not installed on this machine");
  // The layer check had its lap and no later step did, so the turn ended right after it.
  EXPECT_EQ(laps, std::vector<std::string>{"layers"});
  EXPECT_TRUE(outlet.calls().empty());
}

TEST_F(Adapter, AnUnapprovedLayerEndsTheTurnFirst) {
  fs::create_directories(folder / ".codex");
  // Codex is missing here too, so getting Unapproved rather than Missing proves that the layer
  // check comes first.
  std::ofstream(folder / ".codex" / "config.toml") << "model = \"x\"\n";
  auto got = ran();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RunError::Kind::Unapproved);
  const auto layer = (folder / ".codex").string();
  EXPECT_EQ(got.error().message(),
            "the Codex project layer " + layer +
                " is not approved on this machine: read it, then run `corvane approve --layer " +
                layer + "` in your own terminal");
  // A layer check that fails leaves no lap, unlike the passing one in the test above.
  EXPECT_TRUE(laps.empty());
}

TEST(AdapterNote, TheLoadedNoteCarriesTheRecordsSixFields) {
  package::codex::Loaded record;
  record.skills = {"review"};
  record.hooks_trusted = true;
  record.trusted_hooks = {{"k", "h"}};
  auto note = loaded_note(record);
  EXPECT_EQ(note.kind, event::Kind::Note);
  EXPECT_EQ(note.text, "loaded");
  ASSERT_TRUE(note.loaded);
  EXPECT_EQ(note.loaded->at("skills"), json::Value::array({"review"}));
  EXPECT_EQ(note.loaded->at("hooksTrusted"), true);
  // The hooks' keys and hashes stay out of the note under this name; only the yes-or-no answer is
  // checked as present.
  EXPECT_FALSE(note.loaded->contains("trusted_hooks"));
}

} // namespace
} // namespace corvane::run::codex
