// The box errors, the vetting of the runtime and its programs, the texts, and the probe cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "home/home.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::sandbox {
namespace {

TEST(SandboxErrors, ANoBoxRefusesWithItsReason) {
  NoBox box("no runtime here");
  EXPECT_FALSE(box.runtime());
  ASSERT_FALSE(box.ready());
  EXPECT_EQ(box.ready().error().message(),
            "Corvane runs nothing outside its box, and no runtime here");
  const Policy none;
  auto command = box.command(none, "/bin/true", {}, {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), box.ready().error().message());
}

TEST(SandboxErrors, EachKindFillsItsMessage) {
  using K = SandboxError::Kind;
  struct Case {
    SandboxError error;
    std::string message;
  } cases[] = {
      {{K::RuntimeVersion, {"/opt/srt", "0.0.90"}},
       "the sandbox runtime /opt/srt is version 0.0.90, and Corvane knows what srt mounts only at "
       "version 0.0.83: run `sudo npm install --global @anthropic-ai/sandbox-runtime@0.0.83`"},
      {{K::HookOtherBuild, {"/usr/bin/corvane", "/opt/c/corvane", "fix it"}},
       "the hooks of a driven run call /usr/bin/corvane, which is another build than the Corvane "
       "1.5767.0 running from /opt/c/corvane, so every hook would judge a run by an older or "
       "newer law: fix it"},
      {{K::HookReplaceable, {"/p", "/f is yours", "fix"}},
       "the hooks of a driven run call /p, and /f is yours, so a run could replace the program "
       "that guards it: fix"},
      {{K::NestingFails, {"no"}},
       "Corvane starts no run whose CLI cannot box its own tools inside Corvane's box, and on "
       "this machine a box inside the box fails: no"},
      {{K::Unplannable, {"why"}}, "Corvane starts no run it cannot plan its box for whole: why"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.message);
  EXPECT_TRUE(SandboxError(K::Unplannable, {"x"}).single());
  EXPECT_FALSE(SandboxError(K::HookReplaceable, {"a", "b", "c"}).single());
}

TEST(SandboxTexts, TheProbesReasonIsItsLastLine) {
  EXPECT_EQ(nesting_refusal("first\nsecond\n\n"), "second");
  EXPECT_EQ(nesting_refusal("  one \r\n \n"), "one");
  EXPECT_EQ(nesting_refusal(""), "the nested box exited without a reason");
  EXPECT_EQ(nesting_refusal("\n \n"), "the nested box exited without a reason");
}

TEST(SandboxTexts, AnInstallerComesOnlyFromAPlainHttpsOrigin) {
  EXPECT_EQ(installer_of("https://Feed.example.com:8443/channel/stable?x=1"),
            "https://feed.example.com:8443/runner/install.sh");
  EXPECT_EQ(installer_of("https://feed.example.com/"),
            "https://feed.example.com/runner/install.sh");
  EXPECT_FALSE(installer_of("http://feed.example.com/"));
  EXPECT_FALSE(installer_of("https://feed_example.com/"));
  EXPECT_FALSE(installer_of("not an address"));
  EXPECT_FALSE(installer_of("https://[::1]/"));
  EXPECT_FALSE(installer_of("https://a%60b.example/"));
  EXPECT_EQ(installer_of("https://user:pass@feed.example.com:443/x"),
            "https://feed.example.com/runner/install.sh");
  // A downloaded installer is never offered to run unchecked: the hint names npm.
  EXPECT_FALSE(install_script());
  EXPECT_THAT(install(),
              ::testing::HasSubstr(
                  "then run `sudo npm install --global @anthropic-ai/sandbox-runtime@0.0.83`"));
}

TEST(SandboxTexts, TempFoldersAreNamedByTheHomesBoxes) {
  auto prefix = temps_of("/home/u/.corvane");
  EXPECT_TRUE(prefix.starts_with("corvane-box-"));
  EXPECT_EQ(prefix.size(), std::string("corvane-box-").size() + 32 + 1);
  EXPECT_NE(prefix, temps_of("/home/v/.corvane"));
}

TEST(Probes, ASuccessStaysAndAFailureIsTakenAgainAt30Seconds) {
  Probe probe;
  int runs = 0;
  std::optional<std::string> outcome = "it failed";
  const auto run = [&] {
    ++runs;
    return outcome;
  };
  const auto t0 = Probe::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(probe.through(run, t0), "it failed");
  EXPECT_EQ(probe.through(run, t0 + std::chrono::seconds(29)), "it failed");
  EXPECT_EQ(runs, 1);
  outcome.reset();
  EXPECT_EQ(probe.through(run, t0 + std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(runs, 2);
  outcome = "again";
  EXPECT_EQ(probe.through(run, t0 + std::chrono::hours(5)), std::nullopt);
  EXPECT_EQ(runs, 2);
}

// A folder root alone can change, with copies of the programs the runtime needs.
class Vetting : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the vetting table needs root to hand files to another user";
    std::filesystem::create_directories(bin);
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
    for (const char* name : {"node", "bash", "which"})
      std::filesystem::copy_file("/bin/true", bin / name);
    std::ofstream(runtime) << "// srt\n";
    std::filesystem::permissions(runtime, std::filesystem::perms(0755));
  }
  std::expected<std::shared_ptr<Srt>, SandboxError> vetted(const std::filesystem::path& path) {
    return Srt::held_by(path, home, {{bin, 0}});
  }
  testing::Scratch scratch;
  std::filesystem::path bin = scratch / "bin";
  std::filesystem::path runtime = bin / "cli.js";
  home::Home home = home::Home::resolve(scratch / "home").value();
};

TEST_F(Vetting, ARuntimeOnlyRootCanChangeIsTakenByItsRealPath) {
  std::filesystem::create_symlink(runtime, scratch / "srt");
  auto srt = vetted(scratch / "srt");
  ASSERT_TRUE(srt) << srt.error().message();
  EXPECT_EQ((*srt)->runtime(), runtime);
  EXPECT_EQ((*srt)->path(), bin.string());
  EXPECT_EQ((*srt)->boxes(), home.path() / "boxes");
}

TEST_F(Vetting, ARuntimeOthersCanChangeIsRefused) {
  const auto refused = [&] {
    auto srt = vetted(runtime);
    return !srt && srt.error().message() ==
                       "Corvane runs nothing outside its box, and the sandbox runtime " +
                           runtime.string() +
                           " is no program that root alone can change: no sandbox runtime is "
                           "installed for every user of this machine: the app runs only an srt "
                           "that root alone can change, in /usr/local/bin, /usr/bin or a Homebrew "
                           "/opt/homebrew/bin that root owns";
  };
  std::filesystem::permissions(bin, std::filesystem::perms(0775));
  EXPECT_TRUE(refused()) << "a group-writable folder";
  std::filesystem::permissions(bin, std::filesystem::perms(01777));
  EXPECT_FALSE(refused()) << "a sticky folder root owns";
  std::filesystem::permissions(bin, std::filesystem::perms(0755));
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(refused()) << "a runtime of another user";
}

TEST_F(Vetting, AMissingProgramIsNamed) {
  std::filesystem::remove(bin / "which");
  auto srt = vetted(runtime);
  ASSERT_FALSE(srt);
  EXPECT_EQ(srt.error().message(),
            "Corvane runs nothing outside its box, and the box needs node, bash, which in " +
                bin.string() + ", where root alone can change them; missing: which; " + install());
}

TEST_F(Vetting, AProgramOfAnotherUserIsRefusedWithItsReason) {
  ASSERT_EQ(::chown((bin / "node").c_str(), 65534, 65534), 0);
  auto srt = vetted(runtime);
  ASSERT_FALSE(srt);
  EXPECT_THAT(srt.error().message(),
              ::testing::HasSubstr((bin / "node").string() + " is refused: "));
}

TEST_F(Vetting, TheDaemonsBoxSaysItsLeadInOnce) {
  auto box = for_this_machine(home, scratch / "missing");
  ASSERT_FALSE(box->ready());
  EXPECT_THAT(box->ready().error().message(),
              ::testing::StartsWith("Corvane runs nothing outside its box, and the sandbox "
                                    "runtime "));
  EXPECT_THAT(box->ready().error().message(),
              ::testing::Not(::testing::HasSubstr("and Corvane runs nothing")));
  auto none = for_this_machine(home, std::nullopt);
  EXPECT_EQ(none->ready().error().reason(), not_configured());
}

} // namespace
} // namespace corvane::sandbox
