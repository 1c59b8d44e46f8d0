// A daemon whose box has a runtime starts only when the hooks of a driven run reach its build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/daemon.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(DaemonStart, AHookProgramOfAnotherBuildStopsTheStart) {
  if (!fs::exists(CORVANE_SRT))
    CORVANE_WANTING() << "no pinned sandbox runtime";
  testing::Scratch scratch;
  auto home = *home::Home::resolve(scratch / "home");
  ASSERT_TRUE(home.ensure());
  fs::create_directories(scratch / "opt");
  fs::create_directories(scratch / "user");
  std::ofstream(scratch / "opt" / "corvane") << "the running build";
  std::ofstream(scratch / "opt" / "hook") << "the running build, changed";
  places::Places places;
  places.home = scratch / "user";
  places.appimage = scratch / "opt" / "corvane";
  daemon::Serving serving{home,
                          places,
                          home::Credential{"mch_x", "c", "http://127.0.0.1:9"},
                          daemon::boundary::Boundary::for_this_machine(home, CORVANE_SRT),
                          std::nullopt,
                          false,
                          {},
                          nullptr,
                          {}};
  ASSERT_TRUE(serving.boundary.runtime()) << serving.boundary.box()->ready().error().message();
  serving.hook_program = [&](const places::Places&,
                             const home::Home&) -> std::expected<fs::path, std::string> {
    return scratch / "opt" / "hook";
  };
  daemon::Runtime runtime;
  auto served = runtime.block_on(daemon::serve(std::move(serving), runtime));
  ASSERT_FALSE(served);
  EXPECT_THAT(served.error().message(),
              ::testing::StartsWith("the hooks of a driven run call " +
                                    (scratch / "opt" / "hook").string() +
                                    ", which is another build than the Corvane 1.5767.0"));
  std::ifstream log(home.path() / "runner.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_THAT(text.str(), ::testing::HasSubstr("daemon: not started: the hooks of a driven run"));
}

} // namespace
} // namespace corvane
