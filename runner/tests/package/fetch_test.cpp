// `corvane package` without a harness file, against the fake cloud's GET "/machine/harness": the
// fetched harness is cached and packaged, and every failure of the fetch or of the cache packages
// the harness cached before and says why in the runner log.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "machine_places.hpp"
#include "package/package.hpp"
#include "scratch.hpp"

namespace corvane::package {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A skill of the account, as the cloud sends it.
std::string skill(const std::string& name, const std::string& body) {
  return fmt::format(
      R"([{{"resourceId":"rsc_{0}","name":"{0}","kind":"skill","spec":{{"trigger":"Ship it","body":"{1}"}}}}])",
      name, body);
}

class Fetch : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(scratch / "run");
    ::chmod((scratch / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
    places = machine_places(scratch.path());
    pair(fake.url());
  }
  void pair(const std::string& cloud) {
    ASSERT_TRUE(home().keep_in(false, home::Credential{"mch_x", "c-credential", cloud},
                               home::CredentialStore::File));
  }
  [[nodiscard]] home::Home home() const { return *home::Home::resolve(scratch / "rh"); }

  template <class T> T ran(asio::awaitable<T> task) {
    asio::io_context io(1);
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
  }
  std::expected<Report, PackageError> packaged() {
    const auto h = home();
    return ran(run(h, places, std::nullopt, {}, pool.get_executor()));
  }
  // No Codex here: the skill goes to the Claude Code plugin only.
  [[nodiscard]] fs::path skill_file(const std::string& name) const {
    return home().claude_plugin() / "skills" / name / "SKILL.md";
  }
  [[nodiscard]] std::string log() const { return read(scratch / "rh/runner.log"); }

  testing::Scratch scratch;
  places::Places places;
  fakes::FakeCloud fake{fakes::FakeCloud::Mode::Plain};
  fakes::FakeHarness cloud_harness{fake};
  asio::thread_pool pool{2};
};

TEST_F(Fetch, TheFetchedHarnessIsCachedAndPackaged) {
  cloud_harness.set("3", skill("deploy", "Go."));
  auto report = packaged();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(cloud_harness.gets(), 1u);
  EXPECT_NE(read(skill_file("deploy")).find("Go."), std::string::npos);
  auto cached = home().harness();
  ASSERT_EQ(cached.resources().size(), 1u);
  EXPECT_EQ(cached.resources()[0]["name"], "deploy");
  EXPECT_EQ(log().find("using the cached harness"), std::string::npos) << log();

  // A newer harness replaces the skill; one with none takes it back.
  cloud_harness.set("4", skill("ship", "Now."));
  ASSERT_TRUE(packaged());
  EXPECT_FALSE(fs::exists(skill_file("deploy")));
  EXPECT_TRUE(fs::exists(skill_file("ship")));
  cloud_harness.set("5", "[]");
  ASSERT_TRUE(packaged());
  EXPECT_FALSE(fs::exists(skill_file("ship")));
  EXPECT_TRUE(home().harness().resources().empty());
}

TEST_F(Fetch, AFailedFetchPackagesTheHarnessCachedBefore) {
  cloud_harness.set("3", skill("deploy", "Go."));
  ASSERT_TRUE(packaged());
  const std::string cache = read(scratch / "rh/harness.json");
  struct Case {
    const char* name;
    fakes::Scripted reply;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a failing status", fakes::reply(500, "{}"), "the cloud answered HTTP 500"},
      {"a refused credential", fakes::reply(401, "{}"), "the cloud answered HTTP 401"},
      {"no JSON", fakes::reply(200, "[1,"), "the cloud sent a harness this runner cannot read: "},
      {"no revision", fakes::reply(200, R"({"resources":[]})"),
       "the cloud sent a harness this runner cannot read: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_harness.set(std::move(c.reply));
    const auto before = log().size();
    auto report = packaged();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->written.size(), 0u);
    EXPECT_NE(log().find("package: using the cached harness (" + c.why, before), std::string::npos)
        << log().substr(before);
    EXPECT_EQ(read(scratch / "rh/harness.json"), cache);
    EXPECT_TRUE(fs::exists(skill_file("deploy")));
  }
  // Straight from the fetch: the kind and the cloud's text.
  cloud_harness.set(fakes::reply(503, "{}"));
  const auto h = home();
  auto fetched = ran(fetch_harness(h, pool.get_executor()));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), PackageError::Kind::CloudHarness);
  EXPECT_EQ(fetched.error().message(), "the cloud answered HTTP 503");
}

TEST_F(Fetch, AHarnessThatCannotBeCachedIsNotPackaged) {
  cloud_harness.set("3", skill("deploy", "Go."));
  ASSERT_TRUE(packaged());
  // The cache's place holds a folder: the newer harness cannot replace it.
  fs::remove(scratch / "rh/harness.json");
  fs::create_directories(scratch / "rh/harness.json/held");
  cloud_harness.set("4", skill("ship", "Now."));
  const auto h = home();
  auto fetched = ran(fetch_harness(h, pool.get_executor()));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), PackageError::Kind::Home);
  auto report = packaged();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(fs::exists(skill_file("ship")));
  EXPECT_NE(log().find("package: using the cached harness ("), std::string::npos);
}

TEST_F(Fetch, AnUnreachableCloudPackagesTheCache) {
  // Nothing listens on the discard port of the loopback address.
  pair("http://127.0.0.1:9");
  auto report = packaged();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(cloud_harness.gets(), 0u);
  EXPECT_NE(log().find("package: using the cached harness ("), std::string::npos) << log();
  // No cache: the guard files are still written.
  EXPECT_EQ(report->written.size(), 5u);
}

} // namespace
} // namespace corvane::package
