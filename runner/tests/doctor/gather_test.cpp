#include "doctor/gather.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../cloud/calls.hpp"
#include "cloud/cloud.hpp"
#include "fake_cloud.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::doctor {
namespace {

using cloud::testing::Variable;
using fakes::FakeCloud;

std::string http_date(std::time_t at) {
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

class Gathering : public ::testing::Test {
protected:
  Gathering() {
    places_.home = scratch_ / "user";
    places_.config = scratch_ / "user" / ".config";
    std::filesystem::create_directories(places_.home);
    home_.emplace(*home::Home::resolve(scratch_ / "home"));
    (void)home_->ensure();
    fake_.write_authority(scratch_ / "ca.pem");
  }

  Facts gathered() {
    boost::asio::io_context runtime(1);
    boost::asio::thread_pool blocking(1);
    auto facts =
        boost::asio::co_spawn(runtime, gather(*home_, places_, vetted(), blocking.get_executor()),
                              boost::asio::use_future);
    runtime.run();
    return facts.get();
  }

  void paired_with(const std::string& cloud) {
    home::Credential credential{"mch_0123456789abcdefghjkmnpqrs", "secret", cloud};
    ASSERT_TRUE(home_->keep_in(false, credential, home::CredentialStore::File));
  }

  testing::Scratch scratch_;
  places::Places places_;
  std::optional<home::Home> home_;
  FakeCloud fake_{FakeCloud::Mode::Tls};
  Variable bundle_{"CORVANE_CA_BUNDLE", (scratch_ / "ca.pem").string()};
  Variable proxy_{"HTTPS_PROXY", std::nullopt};
  std::optional<Variable> cloud_{std::in_place, "CORVANE_CLOUD", std::nullopt};
};

TEST_F(Gathering, ThePairedCloudIsReachedAndItsClockCompared) {
  paired_with(fake_.url());
  fake_.date(http_date(std::time(nullptr) + 65));
  auto facts = gathered();
  EXPECT_EQ(std::get<std::optional<std::string>>(facts.paired), "mch_0123456789abcdefghjkmnpqrs");
  EXPECT_TRUE(std::holds_alternative<Resolves>(facts.dns));
  EXPECT_TRUE(std::holds_alternative<Reached>(facts.cloud));
  // The check names the scheme and port of the address it asked.
  EXPECT_EQ(facts.cloud_at.scheme, "https");
  EXPECT_EQ(facts.cloud_at.port, cloud::endpoint(fake_.url())->effective_port());
  const auto& measured = std::get<Measured>(facts.clock);
  ASSERT_TRUE(measured.skew);
  EXPECT_GE(*measured.skew, 63);
  EXPECT_LE(*measured.skew, 66);
  auto list = checks(facts, home_->path());
  std::string clock;
  for (const auto& check : list)
    if (check.name == "clock")
      clock = check.said;
  EXPECT_NE(clock.find("s behind the cloud's"), std::string::npos) << clock;
  struct stat info {};
  ASSERT_EQ(::stat(home_->path().c_str(), &info), 0);
  EXPECT_EQ(facts.host.home_mode, info.st_mode & 07777);
  EXPECT_EQ(facts.host.home_owner, Owner::This);
  EXPECT_TRUE(facts.host.free_bytes);
}

TEST_F(Gathering, EveryCloudProblemIsAFinding) {
  // No date header: reached, with nothing to compare.
  cloud_.reset();
  cloud_.emplace("CORVANE_CLOUD", fake_.url());
  auto undated = gathered();
  EXPECT_TRUE(std::holds_alternative<Reached>(undated.cloud));
  EXPECT_EQ(std::get<Measured>(undated.clock).skew, std::nullopt);
  EXPECT_FALSE(std::get<std::optional<std::string>>(undated.paired));

  // A refused scheme fails both the name and the reach; the clock is not checked.
  paired_with("ftp://127.0.0.1/");
  auto refused = gathered();
  ASSERT_TRUE(std::holds_alternative<Failed>(refused.dns));
  EXPECT_EQ(std::get<Failed>(refused.dns).text, std::get<Failed>(refused.cloud).text);
  EXPECT_TRUE(std::holds_alternative<NotChecked>(refused.clock));

  // Nothing listens: the name resolves but nothing answers.
  paired_with("https://127.0.0.1:9");
  auto silent = gathered();
  EXPECT_TRUE(std::holds_alternative<Resolves>(silent.dns));
  EXPECT_TRUE(std::holds_alternative<Failed>(silent.cloud));
  EXPECT_TRUE(std::holds_alternative<Failed>(silent.clock));
}

// Runs a fix as the owner would paste it into a shell; its exit status.
int pasted(const std::string& fix) {
  const std::string line = "/bin/sh -c '" + [&] {
    std::string quoted;
    for (char c : fix)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted;
  }() + "'";
  return std::system(line.c_str());
}

TEST_F(Gathering, EachStoreFixClearsItsCheckWithABlankAndAQuoteInTheHomePath) {
  home_.emplace(*home::Home::resolve(scratch_ / "my home's"));
  ASSERT_TRUE(home_->ensure());
  paired_with(fake_.url());
  fake_.date(http_date(std::time(nullptr)));
  auto store = [&] {
    for (auto& check : checks(gathered(), home_->path()))
      if (check.name == "store")
        return check;
    return Check{};
  };
  const auto credential = home_->path() / "credential.json";
  ASSERT_TRUE(std::filesystem::exists(credential));
  ::chmod(credential.c_str(), 0644);
  ::chmod(home_->path().c_str(), 0755);
  // The folder first, then the credential file: one fix at a time.
  for (const char* mode : {"is mode 755", "the credential file is mode 644"}) {
    auto failing = store();
    ASSERT_EQ(failing.verdict, Verdict::Fail) << failing.said;
    EXPECT_NE(failing.said.find(mode), std::string::npos) << failing.said;
    ASSERT_TRUE(failing.fix);
    EXPECT_NE(failing.fix->find("'"), std::string::npos) << *failing.fix;
    EXPECT_EQ(pasted(*failing.fix), 0) << *failing.fix;
  }
  auto cleared = store();
  EXPECT_EQ(cleared.verdict, Verdict::Ok) << cleared.said;
}

TEST_F(Gathering, AProxyIsNamedWithoutItsPasswordAndProgramsAreFoundOnlyInAbsoluteFolders) {
  {
    Variable proxy("HTTPS_PROXY", "http://user:hunter2@proxy.example:3128");
    auto named = proxy_for(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(named));
    const auto& text = std::get<std::optional<std::string>>(named);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("hunter2"), std::string::npos) << *text;
    EXPECT_NE(text->find("proxy.example:3128"), std::string::npos) << *text;
  }
  EXPECT_EQ(std::get<std::optional<std::string>>(proxy_for(std::nullopt)), std::nullopt);

  std::filesystem::create_directories(scratch_ / "relative" / "bin");
  std::ofstream(scratch_ / "relative" / "bin" / "bwrap") << "";
  std::filesystem::create_directories(places_.home / ".local" / "bin");
  std::ofstream(places_.home / ".local" / "bin" / "socat") << "";
  std::filesystem::current_path(scratch_.path());
  {
    Variable path("PATH", "relative/bin");
    EXPECT_EQ(on_path("bwrap", places_), std::nullopt);
    EXPECT_EQ(on_path("socat", places_), places_.home / ".local" / "bin" / "socat");
  }
  {
    Variable path("PATH", std::nullopt);
    EXPECT_EQ(on_path("socat", places_), places_.home / ".local" / "bin" / "socat");
  }
  std::filesystem::current_path("/");
}

// The hooks check names the program the hook lines call, as packaging writes them, and fails
// where a run's box would not read it.
TEST(DoctorHooks, TheHooksCheckFollowsWhereTheProgramLies) {
  struct Row {
    std::string name;
    std::filesystem::path program; // below the scratch folder
    bool ok;
  };
  const Row rows[] = {
      {"a build outside the home", "opt/corvane", true},
      {"a checkout in the home", "user/src/build/corvane", true},
      {"a hidden folder of the home", "user/.ssh/corvane", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    corvane::testing::Scratch scratch;
    places::Places places;
    places.home = scratch / "user";
    places.config = scratch / "user/.config";
    places.claude = scratch / "user/.claude";
    places.claude_json = scratch / "user/.claude.json";
    places.codex = scratch / "user/.codex";
    places.agents = scratch / "user/.agents";
    const auto program = scratch / row.program;
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::create_directories(scratch / "user/project");
    std::ofstream(program) << "#!/bin/sh\n";
    places.own_program = program;
    places.appimage = program;
    auto home = *home::Home::resolve(scratch / "user/.corvane");
    ASSERT_TRUE(home.ensure());
    const auto found = vetted().hooks(places, home);
    const auto link = scratch / "user/.local/bin/corvane";
    Facts facts;
    facts.hooks = found;
    const auto checks = doctor::checks(facts, home.path());
    const auto hooks = std::find_if(checks.begin(), checks.end(),
                                    [](const Check& check) { return check.name == "hooks"; });
    ASSERT_NE(hooks, checks.end());
    if (row.ok) {
      ASSERT_TRUE(std::holds_alternative<Path>(found)) << std::get<Unreached>(found).text;
      EXPECT_EQ(std::get<Path>(found), link);
      EXPECT_EQ(hooks->verdict, Verdict::Ok);
      EXPECT_EQ(hooks->said, "the box reads " + link.string() + ", the program the hooks call");
    } else {
      // The hooks' link lies in a folder the box shows; the file it leads to does not.
      EXPECT_EQ(hooks->verdict, Verdict::Fail);
      EXPECT_NE(hooks->said.find("call " + program.string() + ","), std::string::npos)
          << hooks->said;
    }
  }
}

} // namespace
} // namespace corvane::doctor
