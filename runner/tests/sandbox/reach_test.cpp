// The start-up checks: the hook program is read from inside a run's box and is the running build;
// what earlier runners left is swept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/reach.hpp"
#include "scratch.hpp"

namespace corvane::sandbox {
namespace {

namespace fs = std::filesystem;

// Each test picks the hook program by path. `reached` hands `hooks_reach` a lookup that returns
// this path, while `runner` stands for the running build and `user` for the home folder.
class Reach : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(scratch / "opt");
    fs::create_directories(scratch / "user");
    std::ofstream(runner) << "the running build";
    places.home = scratch / "user";
    places.appimage = runner;
  }
  std::expected<places::Pinned, SandboxError> reached(const fs::path& hook) {
    return hooks_reach(
        places, home,
        [hook](const places::Places&, const home::Home&) -> std::expected<fs::path, std::string> {
          return hook;
        });
  }
  // Declared first because the initializers of `runner` and `home` build on it, and members are
  // initialized in declaration order.
  testing::Scratch scratch;
  fs::path runner = scratch / "opt" / "corvane";
  home::Home home = home::Home::resolve(scratch / "home").value();
  places::Places places;
};

TEST_F(Reach, ALinkOrACopyOfTheRunningBuildPasses) {
  fs::create_symlink(runner, scratch / "opt" / "hook");
  auto linked = reached(scratch / "opt" / "hook");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->path, scratch / "opt" / "hook");
  fs::copy_file(runner, scratch / "opt" / "copy");
  EXPECT_TRUE(reached(scratch / "opt" / "copy"));
}

TEST_F(Reach, OneByteOtherIsAnotherBuild) {
  const auto hook = scratch / "opt" / "hook";
  // The runner's 17 bytes with an X after them, so the two files agree up to the last byte and
  // only a full comparison tells them apart.
  std::ofstream(hook) << "the running buildX";
  auto other = reached(hook);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SandboxError::Kind::HookOtherBuild);
  // The remedy copies the running build over the hook, so the runner's path comes first and the
  // hook's second.
  EXPECT_EQ(other.error().texts()[2],
            "install the Corvane apt or rpm package of version 1.5767.0, or run `sudo install -m "
            "0755 " +
                runner.string() + " " + hook.string() + "`");
}

TEST_F(Reach, AProgramTheBoxHidesIsRefused) {
  // The hook lies under `places.home` and is an exact copy of the runner, so the refusal can only
  // come from where it lies, not from its contents.
  const auto hook = scratch / "user" / "bin" / "corvane";
  fs::create_directories(hook.parent_path());
  fs::copy_file(runner, hook);
  auto hidden = reached(hook);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), SandboxError::Kind::HookHidden);
  EXPECT_EQ(hidden.error().reason(), hook.string());
}

TEST_F(Reach, AMissingRunnerBesideTheRunningProgramCannotBeRead) {
  // The running program is itself the hook here, under another name. The error still names
  // `corvane` in the same folder, the file just removed. Only the start of the message is checked,
  // since its end gives the cause of the failed read.
  fs::remove(runner);
  places.appimage = scratch / "opt" / "other-name";
  std::ofstream(*places.appimage) << "x";
  auto missing = reached(*places.appimage);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("cannot prepare the box: " + runner.parent_path().string() +
                                    "/corvane cannot be read: "));
}

} // namespace
} // namespace corvane::sandbox
