// The bytes handed into a box, and the writer that hands them over a named pipe.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "owner/unix.hpp"
#include "sandbox/handoff.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::handoff {
namespace {

using Vars = std::vector<process::Variable>;

std::string bytes_of(const Vars& environment, const Vars& extras) {
  auto made = Handoff::of(environment, extras);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? made->bytes() : std::string();
}

TEST(Handoff, KeepsWhatTheProgramMaySeeInByteOrder) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    Vars environment, extras;
    std::string bytes;
  } cases[] = {
      {"nothing is one NUL", {}, {}, "\0"s},
      {"the runtime's own variables stay out",
       {{"LC_ALL", "C"}, {"HOME", "/h"}, {"https_proxy", "p"}, {"EDITOR", "vi"}},
       {},
       "EDITOR=vi\0\0"s},
      {"an extra HOME is handed over", {{"HOME", "/h"}}, {{"HOME", "/other"}}, "HOME=/other\0\0"s},
      {"upper case, then _, then lower case",
       {{"b", "1"}, {"_a", "2"}, {"Z", "3"}},
       {},
       "Z=3\0_a=2\0b=1\0\0"s},
      {"bad names in the environment are dropped", {{"1A", "x"}, {"A-B", "y"}}, {}, "\0"s},
      {"an empty extra is set empty", {}, {{"E", ""}}, "E=\0\0"s},
      {"the later extra wins", {{"A", "env"}}, {{"A", "1"}, {"A", "2"}}, "A=2\0\0"s},
      {"the engines' keys never travel", {{"ANTHROPIC_API_KEY", "k"}}, {}, "\0"s},
      {"nor the runner's own variables",
       {{"CORVANE_HOME", "/r"}, {"CORVANE_SESSION", "s"}, {"CLAUDE_CODE_X", "1"}},
       {},
       "\0"s},
      {"a secret's name keeps its variable out, whatever its value",
       {{"GITHUB_TOKEN", "ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa"},
        {"STRIPE_API_KEY", "short"},
        {"SIGNING_SECRET", "Yt6Rw2Qp9Zm4Xk7Vb3Nc8Hs1Lf5Gd0Ja"},
        {"EDITOR", "vi"}},
       {},
       "EDITOR=vi\0\0"s},
      {"a URL's password keeps its variable out",
       {{"DATABASE_URL", "postgres://app:Pw9-Kq2Zm7Xv4Rb@db.internal/app"},
        {"DOCS_URL", "https://example.com/docs"}},
       {},
       "DOCS_URL=https://example.com/docs\0\0"s},
      {"so does a secret repeated under another name",
       {{"GITHUB_TOKEN", "ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa"},
        {"GIT_ASKPASS_SAYS", "echo ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa"}},
       {},
       "\0"s},
      {"an extra is the caller's, secret-named or not",
       {},
       {{"GITHUB_TOKEN", "ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa"}},
       "GITHUB_TOKEN=ghp_R8mZ2vQ7kW4nT9xB3cY6pL1sF5hJ0dGa\0\0"s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bytes_of(c.environment, c.extras), c.bytes) << c.what;
}

TEST(Handoff, AServerGetsTheCommonVariablesAndItsOwn) {
  using namespace std::string_literals;
  const Vars environment = {{"PATH", "/usr/bin"},       {"SHELL", "/bin/sh"},
                            {"TERM", "xterm"},          {"SSL_CERT_FILE", "/etc/ca.pem"},
                            {"LC_CTYPE", "C.UTF-8"},    {"HOME", "/h"},
                            {"EDITOR", "vi"},           {"ACME_REGION", "eu-1"},
                            {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  auto made = Handoff::of(environment, Vars{{"DB_URL", "postgres://db/app"}}, true);
  ASSERT_TRUE(made) << made.error();
  // HOME and LC_CTYPE reach it through the runtime's own environment, as for every box.
  EXPECT_EQ(made->bytes(),
            "DB_URL=postgres://db/app\0PATH=/usr/bin\0SHELL=/bin/sh\0SSL_CERT_FILE=/etc/ca.pem\0"
            "TERM=xterm\0\0"s);
  EXPECT_EQ(bytes_of(environment, {}),
            "ACME_REGION=eu-1\0EDITOR=vi\0PATH=/usr/bin\0SHELL=/bin/sh\0"
            "SSL_CERT_FILE=/etc/ca.pem\0TERM=xterm\0XDG_RUNTIME_DIR=/run/user/1000\0\0"s);
}

TEST(Handoff, RefusesExtrasNoEnvironmentCanCarry) {
  struct Case {
    Vars extras;
    std::string error;
  } cases[] = {
      {{{"1A", "x"}},
       "`1A` is no variable name a program can be given: a name is letters, digits and _, and "
       "does not start with a digit"},
      {{{"A-B", "x"}},
       "`A-B` is no variable name a program can be given: a name is letters, digits and _, and "
       "does not start with a digit"},
      {{{"A", std::string("a\0b", 3)}},
       "the value of `A` holds a NUL byte, which no program's environment can carry"},
  };
  for (const auto& c : cases) {
    auto made = Handoff::of({}, c.extras);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
}

TEST(Handoff, SrtReadsItsOwnNames) {
  for (const char* name : {"TZ", "LANG", "NO_PROXY", "CLAUDE_CODE_TMPDIR", "LC_CTYPE", "LC_"})
    EXPECT_TRUE(srt_reads(name)) << name;
  for (const char* name : {"EDITOR", "lc_all", "LC_A-B", "PATHX"})
    EXPECT_FALSE(srt_reads(name)) << name;
}

class Delivered : public ::testing::Test {
protected:
  testing::Scratch scratch;
  std::filesystem::path pipe = scratch / "x.handoff";
  std::filesystem::path settings = scratch / "x.json";
  void SetUp() override { std::ofstream(settings) << "{}"; }
  // Waits for the writer to remove the pipe and the settings file.
  bool cleared() {
    for (int i = 0; i < 500; ++i) {
      if (!std::filesystem::exists(pipe) && !std::filesystem::exists(settings))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(Delivered, AnAdmittedReaderReadsEveryByteThenThePipeGoes) {
  auto made = Handoff::of({}, Vars{{"A", std::string(200000, 'x')}});
  ASSERT_TRUE(made);
  const auto expected = made->bytes();
  ASSERT_TRUE(std::move(*made).deliver(pipe, settings, [] { return true; }));
  int fd = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(cleared());
}

TEST_F(Delivered, ARefusedReaderGetsNothing) {
  auto made = Handoff::of({}, Vars{{"A", "1"}});
  ASSERT_TRUE(made);
  ASSERT_TRUE(std::move(*made).deliver(pipe, settings, [] { return false; }));
  int fd = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[16];
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 0);
  ::close(fd);
  EXPECT_TRUE(cleared());
}

TEST_F(Delivered, NoReaderInTimeRemovesThePipeAndTheSettings) {
  auto made = Handoff::of({}, {});
  ASSERT_TRUE(made);
  ASSERT_TRUE(std::move(*made).deliver_within(
      pipe, settings, [] { return true; }, std::chrono::milliseconds(100)));
  EXPECT_TRUE(cleared());
}

TEST_F(Delivered, APathThatIsNoLongerThePipeIsRefused) {
  auto made = Handoff::of({}, {});
  ASSERT_TRUE(made);
  ASSERT_TRUE(owner::unix::named_pipe(pipe));
  std::filesystem::remove(pipe);
  std::ofstream(pipe) << "file";
  auto written = made->written(pipe, std::chrono::seconds(1), [] { return true; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), pipe.string() + " is no longer the pipe Corvane made");
}

} // namespace
} // namespace corvane::sandbox::handoff
