// A box whose runtime appears while the runner runs: it looks again at most once a second, a
// runtime it finds after the start is vetted before it serves, and its refusal names a restart
// only when the runtime the runner was started with keeps it from one installed since.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "process/command.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::sandbox {
namespace {

namespace fs = std::filesystem;

class SoughtBox : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(CORVANE_SRT))
      GTEST_SKIP() << "no pinned sandbox runtime";
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: a runtime is vetted in folders only root may change";
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0755);
    ASSERT_TRUE(home.ensure());
  }
  // What an install for every user lays down.
  void installed() const { fs::create_symlink(fs::canonical(CORVANE_SRT), bin / "srt"); }
  // The folders the runtime is taken from: the test's own, then the system's for node, bash
  // and which.
  [[nodiscard]] Trusted folders() const { return {{bin, 0}, {"/usr/bin", 0}, {"/bin", 0}}; }
  static void a_second_passes() { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); }

  testing::Scratch scratch;
  fs::path bin = scratch / "bin";
  home::Home home = *home::Home::resolve(scratch / "home");
  int vetted = 0;
  std::optional<SandboxError> vet_refuses;
  Vet vet = [this](const Srt&) -> std::expected<void, SandboxError> {
    ++vetted;
    if (vet_refuses)
      return std::unexpected(*vet_refuses);
    return {};
  };
};

TEST_F(SoughtBox, ARuntimeInstalledLaterServesOnceASecondHasPassed) {
  Sought box(home, std::nullopt, folders(), "none is installed", vet);
  ASSERT_FALSE(box.ready());
  EXPECT_EQ(box.ready().error().message(), "Corvane runs nothing outside its box, and none is "
                                           "installed");
  EXPECT_EQ(box.runtime(), std::nullopt);
  installed();
  // Within a second of the last look the box does not look again.
  EXPECT_FALSE(box.ready());
  a_second_passes();
  ASSERT_TRUE(box.ready()) << box.ready().error().message();
  EXPECT_EQ(box.runtime(), fs::canonical(CORVANE_SRT));
  EXPECT_EQ(vetted, 1);
  EXPECT_TRUE(box.ready());
  EXPECT_EQ(vetted, 1) << "a runtime that serves is not vetted again";
}

TEST_F(SoughtBox, ARuntimeFoundAtTheStartIsLeftToTheStartsOwnCheck) {
  installed();
  Sought box(home, std::nullopt, folders(), "none is installed", vet);
  EXPECT_TRUE(box.ready());
  EXPECT_EQ(vetted, 0);
}

TEST_F(SoughtBox, AFoundRuntimeTheVetRefusesIsLookedAtAgain) {
  Sought box(home, std::nullopt, folders(), "none is installed", vet);
  installed();
  vet_refuses = SandboxError(SandboxError::Kind::HookHidden, {"/home/u/.local/bin/corvane"});
  a_second_passes();
  ASSERT_FALSE(box.ready());
  EXPECT_EQ(box.ready().error().message(), vet_refuses->message());
  EXPECT_EQ(box.runtime(), std::nullopt);
  vet_refuses.reset();
  a_second_passes();
  EXPECT_TRUE(box.ready());
  EXPECT_EQ(vetted, 2);
}

TEST_F(SoughtBox, ARefusedNamedRuntimeNamesTheRestartOnlyWhenAnotherIsInstalled) {
  const auto named = scratch / "gone" / "srt";
  Sought box(home, named, folders(), "none is installed", vet);
  const std::string refused = fmt::format("Corvane runs nothing outside its box, and the sandbox "
                                          "runtime {} is no program that root alone can change",
                                          named.string());
  ASSERT_FALSE(box.ready());
  EXPECT_THAT(box.ready().error().message(), ::testing::StartsWith(refused));
  EXPECT_THAT(box.ready().error().message(), ::testing::Not(::testing::HasSubstr("restart")));
  installed();
  a_second_passes();
  ASSERT_FALSE(box.ready());
  EXPECT_THAT(box.ready().error().message(), ::testing::StartsWith(refused));
  EXPECT_THAT(box.ready().error().message(),
              ::testing::EndsWith(fmt::format(
                  "; this runner keeps to the sandbox runtime it was started with: restart it "
                  "without `--sandbox` and CORVANE_SANDBOX to use the one installed for every "
                  "user at {}",
                  fs::canonical(CORVANE_SRT).string())));
  // The runtime it was started with appears where it was named: it serves, no restart needed.
  fs::create_directories(named.parent_path());
  fs::create_symlink(fs::canonical(CORVANE_SRT), named);
  a_second_passes();
  EXPECT_TRUE(box.ready());
}

// `corvane box` without `--sandbox` takes the runtime installed for every user, as the daemon
// does: here one laid over /usr/local/bin in a mount namespace of the command's own.
TEST_F(SoughtBox, TheBoxCommandFindsTheRuntimeInstalledForEveryUser) {
  if (std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "this machine makes no mount namespace";
  installed();
  const auto folder = scratch / "P";
  fs::create_directories(folder);
  const auto run = [&](bool with_runtime) {
    process::Command command("/usr/bin/unshare");
    command.args({"-m", "sh", "-c",
                  "mount --bind \"$1\" /usr/local/bin && shift && cd \"$1\" && shift && "
                  "exec env -u CORVANE_SANDBOX \"$@\"",
                  "sh", with_runtime ? bin.string() : scratch.path().string(), folder.string(),
                  CORVANE_BIN, "--home", home.path().string(), "box", "--folder", folder.string(),
                  "--", "/bin/echo", "boxed"});
    for (const char* name : {"PATH", "HOME"})
      if (const char* value = std::getenv(name))
        command.env(name, value);
    return command.output();
  };
  auto found = run(true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status.code(), 0) << found->err;
  EXPECT_EQ(found->out, "boxed\n");
  auto none = run(false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status.code(), 1);
  EXPECT_THAT(none->err, ::testing::HasSubstr("this runner found no sandbox runtime (srt), so it "
                                              "cannot start a box: "));
  EXPECT_THAT(none->err, ::testing::HasSubstr("or name one with `--sandbox <path to srt>`"));
}

} // namespace
} // namespace corvane::sandbox
