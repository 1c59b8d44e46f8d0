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

#include "run/codex/codex.hpp"
#include "scratch.hpp"

namespace corvane::run::codex {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class Told : public seam::Outlet {
public:
  void event(const std::string&, event::Event made) override { events.push_back(std::move(made)); }
  void native(const std::string&, engine::Engine, std::string) override {}
  std::vector<event::Event> events;
};

class Adapter : public ::testing::Test {
protected:
  void SetUp() override {
    places.home = scratch / "user";
    places.codex = places.home / ".codex";
    places.agents = places.home / ".agents";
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
    seam::Turn turn{std::nullopt,
                    order,
                    writes,
                    runner,
                    places,
                    grants,
                    std::make_shared<sandbox::NoBox>("no box here"),
                    outlet,
                    loads,
                    pool.get_executor(),
                    {},
                    {},
                    {},
                    {},
                    {}};
    turn.lap = [this](std::string_view lap) { laps.emplace_back(lap); };
    turn.continuation = [this](engine::Engine) -> std::expected<seam::Continuation, RunError> {
      asked_continuation = true;
      return seam::New{};
    };
    asio::io_context io;
    auto done = asio::co_spawn(io, run(turn), asio::use_future);
    io.run();
    return done.get();
  }

  testing::Scratch scratch;
  home::Home runner = home::Home::resolve(scratch / "runner").value();
  places::Places places;
  fs::path folder = scratch / "user" / "proj";
  package::Writes writes;
  trust::grants::Grants grants;
  Told outlet;
  Loads loads;
  asio::thread_pool pool{1};
  std::vector<std::string> laps;
  bool asked_continuation = false;
};

TEST_F(Adapter, AMissingCodexEndsTheTurnBeforeItsSessionOrHooks) {
  auto got = ran();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RunError::Kind::Missing);
  EXPECT_EQ(got.error().message(), "codex is not installed on this machine");
  EXPECT_EQ(laps, std::vector<std::string>{"layers"});
  EXPECT_FALSE(asked_continuation);
  EXPECT_TRUE(outlet.events.empty());
}

TEST_F(Adapter, AnUnapprovedLayerEndsTheTurnFirst) {
  fs::create_directories(folder / ".codex");
  std::ofstream(folder / ".codex" / "config.toml") << "model = \"x\"\n";
  auto got = ran();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), RunError::Kind::Unapproved);
  const auto layer = (folder / ".codex").string();
  EXPECT_EQ(got.error().message(),
            "the Codex project layer " + layer +
                " is not approved on this machine: read it, then run `corvane approve --layer " +
                layer + "` in your own terminal");
  EXPECT_TRUE(laps.empty());
}

TEST(AdapterErrors, EachSaysItsSentence) {
  EXPECT_EQ(untrusted().message(),
            "Corvane's Codex hooks are not trusted yet, so its laws would not run: trust them once "
            "in Codex (`/hooks`) and start the run again");
  EXPECT_EQ(interrupted("gone").message(), "the run was interrupted inside the runner: gone");
  EXPECT_EQ(guard_failed("no hooks").message(), "Corvane cannot guard this run: no hooks");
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
  EXPECT_FALSE(note.loaded->contains("trusted_hooks"));
}

} // namespace
} // namespace corvane::run::codex
