// `corvane doctor` on a machine of its own: a mount and network namespace with only loopback up,
// the pinned sandbox runtime held by root in /usr/local/bin, the paired cloud a TLS fake on
// loopback whose clock runs 61 s ahead, and the engines from npm on the search path.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloud.hpp"
#include "fake_cloud.hpp"
#include "home/home.hpp"
#include "scratch.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane::doctor {
namespace {

namespace fs = std::filesystem;
using fakes::FakeCloud;

const fs::path engines_bin = fs::path(CORVANE_ENGINES) / ".bin";

std::string http_date(std::time_t at) {
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The member's text; empty when it is missing or no text.
std::string text_of(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs a shell line, giving its exit status and its standard output.
std::pair<int, std::string> shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe)
    return {-1, out};
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// True inside the namespaces; outside, runs this test there and gives false.
bool on_a_machine_of_its_own() {
  if (std::getenv("CORVANE_DOCTOR_UNSHARED"))
    return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe");
  int status = std::system(fmt::format("CORVANE_DOCTOR_UNSHARED=1 unshare -mn sh -c 'ip link set "
                                       "lo up && exec {} --gtest_filter={}.{}'",
                                       self, test->test_suite_name(), test->name())
                               .c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in its own namespaces failed";
  return false;
}

TEST(DoctorMachine, TheRuntimeTheCloudAndTheEnginesAsTheDoctorFindsThem) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "binding the runtime over /usr/local/bin takes root";
  if (!fs::exists(engines_bin / "claude") || !fs::exists(engines_bin / "codex"))
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  if (std::system("unshare -mn true 2>/dev/null") != 0)
    CORVANE_WANTING() << "this machine makes no namespaces";
  if (!on_a_machine_of_its_own())
    return;

  testing::Scratch scratch;
  // The runtime as root installs it for every user, seen only in this mount namespace.
  const fs::path bin = scratch / "bin";
  fs::create_directories(bin);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink(fs::canonical(CORVANE_SRT), bin / "srt");
  ASSERT_EQ(::mount(bin.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  FakeCloud cloud(FakeCloud::Mode::Tls);
  cloud.write_authority(scratch / "ca.pem");
  // The cloud's clock, read at each HEAD "/": 61 s ahead, never read at the end of a second, so
  // that the machine reads the answer within the second it was made in.
  cloud.handle("HEAD", "/", [](const fakes::Logged&) {
    using namespace std::chrono;
    auto now = system_clock::now();
    if (now - floor<seconds>(now) > milliseconds(800))
      std::this_thread::sleep_until(ceil<seconds>(now) + milliseconds(20));
    return fakes::reply(200).header("Date", http_date(std::time(nullptr) + 61));
  });

  const fs::path user = scratch / "user";
  const fs::path run = scratch / "run";
  fs::create_directories(user);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  auto home = *home::Home::resolve(scratch / "home");
  ASSERT_TRUE(home.ensure());
  ASSERT_TRUE(
      home.keep_in(false, home::Credential{"mch_0123456789abcdefghjkmnpqrs", "secret", cloud.url()},
                   home::CredentialStore::File));

  struct Seen {
    std::string verdict, said, fix;
  };
  struct Doctored {
    int status = -1;
    std::string out;
    std::map<std::string, Seen> seen;
  };
  // `corvane doctor --json` with a clean environment and `more` variables.
  auto doctored = [&](const std::string& more) {
    Doctored d;
    std::tie(d.status, d.out) = shell(fmt::format(
        "env -i HOME='{}' XDG_RUNTIME_DIR='{}' PATH='{}:/usr/bin:/bin' CORVANE_CA_BUNDLE='{}' {} "
        "'{}' --home '{}' doctor --json",
        user.string(), run.string(), engines_bin.string(), (scratch / "ca.pem").string(), more,
        CORVANE_BIN, home.path().string()));
    auto list = json::parse(d.out);
    EXPECT_TRUE(list && list->is_array()) << d.out;
    if (!list || !list->is_array())
      return d;
    // 16 checks, and the user manager's linger with systemd.
    EXPECT_EQ(list->size(), fs::is_directory("/run/systemd/system") ? 17u : 16u);
    for (const auto& check : *list)
      d.seen[text_of(check, "name")] = {text_of(check, "verdict"), text_of(check, "said"),
                                        text_of(check, "fix")};
    // The command fails exactly when a check does.
    bool failed = false;
    for (const auto& [name, found] : d.seen)
      failed = failed || found.verdict == "fail";
    EXPECT_EQ(d.status, failed ? 1 : 0) << d.out;
    return d;
  };

  auto first = doctored("");
  SCOPED_TRACE(first.out);
  auto& seen = first.seen;
  auto verdict = [&](const std::string& name) { return seen[name].verdict; };
  auto said = [&](const std::string& name) { return seen[name].said; };

  EXPECT_EQ(verdict("srt"), "ok") << said("srt");
  // Named at the place the link in /usr/local/bin leads to.
  EXPECT_EQ(said("srt"), "srt 0.0.83 at " + fs::canonical(CORVANE_SRT).string());
  EXPECT_EQ(verdict("paired"), "ok") << said("paired");
  EXPECT_EQ(verdict("dns"), "ok") << said("dns");
  EXPECT_EQ(verdict("cloud"), "ok") << said("cloud");
  EXPECT_EQ(said("cloud"), fmt::format("reached over HTTPS on {}",
                                       *cloud::endpoint(cloud.url())->effective_port()));
  EXPECT_EQ(verdict("clock"), "warn");
  EXPECT_NE(said("clock").find("is 61s behind the cloud's"), std::string::npos) << said("clock");
  // Found on the search path, signed in nowhere.
  for (const char* engine : {"claude", "codex"}) {
    EXPECT_EQ(verdict(engine), "warn") << engine << ": " << said(engine);
    EXPECT_NE(said(engine).find("not signed in"), std::string::npos) << said(engine);
    EXPECT_EQ(seen[engine].fix.rfind("sign in as this account: ", 0), 0u) << seen[engine].fix;
  }

  // Another version of the runtime, and a proxy with a password.
  const fs::path other = scratch / "other";
  fs::create_directories(other / "dist");
  fs::copy_file(fs::canonical(CORVANE_SRT), other / "dist/cli.js");
  std::ofstream(other / "package.json")
      << R"({"name":"@anthropic-ai/sandbox-runtime","version":"0.0.84"})";
  fs::remove(bin / "srt");
  fs::create_symlink(other / "dist/cli.js", bin / "srt");
  auto second = doctored("HTTPS_PROXY='http://user:hunter2@127.0.0.1:9'");
  SCOPED_TRACE(second.out);
  EXPECT_EQ(second.seen["srt"].verdict, "fail");
  EXPECT_NE(second.seen["srt"].said.find("is version 0.0.84"), std::string::npos)
      << second.seen["srt"].said;
  EXPECT_EQ(second.seen["srt"].fix,
            "run `sudo npm install --global @anthropic-ai/sandbox-runtime@0.0.83`");
  // The line names its fix once: in the fix.
  EXPECT_EQ(second.seen["srt"].said.find("npm install"), std::string::npos)
      << second.seen["srt"].said;
  EXPECT_EQ(second.seen["proxy"].said, "through http://127.0.0.1:9");
  EXPECT_EQ(second.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(second.status, 1);

  // No runtime at all: the install hint is the fix, and only the fix.
  fs::remove(bin / "srt");
  auto third = doctored("");
  SCOPED_TRACE(third.out);
  EXPECT_EQ(third.seen["srt"].verdict, "fail");
  EXPECT_EQ(third.seen["srt"].fix.rfind("to install one for every user", 0), 0U)
      << third.seen["srt"].fix;
  EXPECT_EQ(third.seen["srt"].said.find("to install one"), std::string::npos)
      << third.seen["srt"].said;
}

} // namespace
} // namespace corvane::doctor
