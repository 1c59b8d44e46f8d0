#include "service/service.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::service {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The wait a test gives a `systemctl` that never ends.
constexpr std::chrono::milliseconds hurried = 400ms;

std::string read_all(const Path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const Path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ServiceQuoting, CommandWordsAndAssignmentsKeepWhatSystemdReadsBack) {
  struct Row {
    std::string text;
    bool command_line;
    std::string quoted;
  };
  const std::vector<Row> rows{
      {"/usr/bin/corvane", true, "\"/usr/bin/corvane\""},
      {"/home/a b/100%", true, "\"/home/a b/100%%\""},
      {"/h/$HOME", true, "\"/h/$$HOME\""},
      {"http://u:p$w@proxy", false, "\"http://u:p$w@proxy\""},
      {"say \"hi\"\\", true, "\"say \\\"hi\\\"\\\\\""},
      {"caf\xc3\xa9 \xc2\xb7", true, "\"caf\xc3\xa9 \xc2\xb7\""},
  };
  for (const auto& row : rows) {
    auto quoted = escaped(row.text, row.command_line);
    ASSERT_TRUE(quoted) << row.text;
    EXPECT_EQ(*quoted, row.quoted) << row.text;
  }
  for (std::string refused : {std::string("a\nb"), std::string("tab\there"), std::string("\x7f"),
                              std::string("c1\xc2\x85"), std::string("bad\xff")}) {
    auto quoted = escaped(refused, false);
    ASSERT_FALSE(quoted) << refused;
    EXPECT_EQ(quoted.error().kind(), ServiceError::Kind::Unquotable);
  }
  auto bad_path = argument(Path("/tmp/\xff"));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(),
            "/tmp/\xef\xbf\xbd holds a character a systemd unit cannot carry");
}

TEST(ServiceVersion, OnlyTheFirstLinesLeadingNumberCounts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows{
      {"systemd 254 (254.5-1)\n+PAM +AUDIT", 254},
      {"systemd 253\r\nmore", 253},
      {"systemd 252 (252.38-1~deb12u1)", 252},
      {"systemd", std::nullopt},
      {"systemd abc", std::nullopt},
      {"systemd 99999999999", std::nullopt},
      {"xsystemd 254", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, version] : rows)
    EXPECT_EQ(version_of(output), version) << output;
}

TEST(ServiceUnit, TheUserUnitStartsThisProgramWithItsHomeAndStepsOnlyFromVersion254) {
  auto plain = Unit{"/opt/c/corvane", "/home/u/my \"home\"$%", std::nullopt, std::nullopt}.text();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "[Unit]\n"
                    "Description=Corvane runner\n"
                    "Wants=network-online.target\n"
                    "After=network-online.target\n"
                    "StartLimitIntervalSec=900s\n"
                    "StartLimitBurst=10\n"
                    "\n"
                    "[Service]\n"
                    "Type=notify\n"
                    "NotifyAccess=main\n"
                    "ExecStart=\"/opt/c/corvane\" --home \"/home/u/my \\\"home\\\"$$%%\" daemon "
                    "--health 47761\n"
                    "Restart=on-failure\n"
                    "RestartSec=5s\n"
                    "WatchdogSec=60s\n"
                    "TimeoutStopSec=330s\n"
                    "KillMode=mixed\n"
                    "KillSignal=SIGTERM\n"
                    "MemoryMax=8G\n"
                    "TasksMax=4096\n"
                    "UMask=0077\n"
                    "StandardOutput=journal\n"
                    "StandardError=journal\n"
                    "SyslogIdentifier=corvane\n"
                    "\n"
                    "[Install]\n"
                    "WantedBy=default.target\n");
  auto stepped = Unit{"/c", "/h", std::nullopt, 254}.text();
  ASSERT_TRUE(stepped);
  EXPECT_THAT(*stepped, HasSubstr("RestartSec=5s\nRestartSteps=6\nRestartMaxDelaySec=300s\n"
                                  "WatchdogSec=60s\n"));
  auto older = Unit{"/c", "/h", std::nullopt, 253}.text();
  ASSERT_TRUE(older);
  EXPECT_THAT(*older, ::testing::Not(HasSubstr("RestartSteps")));

  auto system = Unit{"/c", "/h", std::string("dev"), 254}.text();
  ASSERT_TRUE(system);
  EXPECT_THAT(*system, HasSubstr("NotifyAccess=main\nUser=dev\nExecStart="));
  EXPECT_THAT(*system, HasSubstr("WantedBy=multi-user.target\n"));
  for (std::string user : {std::string(""), std::string("root"), std::string("a b"),
                           std::string("a\tb"), std::string("a\xc2\xa0"), std::string("x\x01")}) {
    auto refused = Unit{"/c", "/h", user, 254}.text();
    ASSERT_FALSE(refused) << user;
    EXPECT_EQ(refused.error().kind(), ServiceError::Kind::NeverRoot) << user;
  }
}

TEST(ServiceDropIn, CarriesTheSetVariablesInOrderAndRefusesWhatCannotBeCarried) {
  std::map<std::string, std::string, std::less<>> environment{
      {"XDG_CONFIG_HOME", "/x"},
      {"PATH", "/usr/bin:/bin"},
      {"HTTPS_PROXY", "http://u:pa$s@proxy:3128"},
      {"NO_PROXY", ""},
      {"all_proxy", "ignored"},
      {"CORVANE_CLOUD", "https://cloud 100%"}};
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(name);
    if (found == environment.end())
      return std::nullopt;
    return found->second;
  };
  auto text = carried(lookup);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[Service]\n"
                   "Environment=\"PATH=/usr/bin:/bin\"\n"
                   "Environment=\"HTTPS_PROXY=http://u:pa$s@proxy:3128\"\n"
                   "Environment=\"CORVANE_CLOUD=https://cloud 100%%\"\n"
                   "Environment=\"XDG_CONFIG_HOME=/x\"\n");
  environment["http_proxy"] = "http://a\nb";
  auto refused = carried(lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "http_proxy=http://a\nb holds a character a systemd unit cannot carry");
  environment["http_proxy"] = "\xfe";
  refused = carried(lookup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "\xef\xbf\xbd holds a character a systemd unit cannot carry");
}

// A stand-in `systemctl` that logs its arguments and answers by a behaviour file beside it:
// "ok", "silent" (exits 0, prints nothing), "hung", "fail <first argument>", "hang <first
// argument>" or "missing".
class FakeSystemctl : public ::testing::Test {
protected:
  void SetUp() override {
    places_.home = scratch_ / "home";
    places_.config = scratch_ / "home" / ".config";
    std::filesystem::create_directories(places_.home);
    program_ = scratch_ / "systemctl";
    write_file(program_,
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "echo \"$*\" >> \"$here/calls\"\n"
               "mode=$(cat \"$here/mode\")\n"
               "case \"$mode\" in\n"
               "  hung) exec sleep 60 ;;\n"
               "  silent) exit 0 ;;\n"
               "esac\n"
               "for word in $mode; do :; done\n"
               "if [ \"${mode%% *}\" = fail ] && [ \"$2\" = \"$word\" ]; then exit 1; fi\n"
               "if [ \"${mode%% *}\" = hang ] && [ \"$2\" = \"$word\" ]; then exec sleep 60; fi\n"
               "if [ \"$1\" = --version ]; then echo 'systemd 254 (254.1)'; exit 0; fi\n"
               "case \"$2\" in is-active) echo active ;; is-enabled) echo enabled ;; esac\n"
               "exit 0\n",
               0755);
    behave("ok");
  }

  void behave(const std::string& mode) { write_file(scratch_ / "mode", mode + "\n"); }
  std::string calls() { return read_all(scratch_ / "calls"); }

  Service service(bool missing = false) {
    auto s = Service::of_user(places_);
    s.systemctl_program = missing ? scratch_ / "no-such-systemctl" : program_;
    return s;
  }

  testing::Scratch scratch_;
  places::Places places_;
  Path program_;
};

TEST_F(FakeSystemctl, InstallWritesPrivateFilesThenReloadsEnablesAndRestarts) {
  auto s = service();
  auto done = s.install("/opt/corvane", places_.home / ".corvane",
                        "[Service]\nEnvironment=\"HTTPS_PROXY=http://u:secret@p\"\n");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, "Installed " + s.unit().string() + " and started corvane.service.");
  EXPECT_EQ(calls(), "--user daemon-reload\n--version\n--user daemon-reload\n"
                     "--user enable corvane.service\n--user restart corvane.service\n");
  EXPECT_THAT(read_all(s.unit()), HasSubstr("RestartSteps=6\n"));
  struct stat info {};
  ASSERT_EQ(::stat(s.environment_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s.drop_in_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto state = s.state();
  EXPECT_EQ(state, (UnitState{true, "active", "enabled"}));
}

TEST_F(FakeSystemctl, InstallFailuresNameTheStepAndWriteNothingWithoutAManager) {
  struct Row {
    std::string mode;
    bool missing;
    std::string arguments;
    bool written;
  };
  const std::vector<Row> rows{
      {"fail daemon-reload", false, "daemon-reload", false},
      {"ok", true, "daemon-reload", false},
      {"fail enable", false, "enable corvane.service", true},
      {"fail restart", false, "restart corvane.service", true},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(places_.config);
    behave(row.mode);
    auto s = service(row.missing);
    auto done = s.install("/opt/corvane", places_.home / ".corvane", "[Service]\n");
    ASSERT_FALSE(done) << row.mode;
    EXPECT_EQ(done.error().message(),
              "`systemctl --user " + row.arguments +
                  "` did not succeed: is this a login session of the owner, with a user "
                  "manager? `corvane doctor` names what is missing")
        << row.mode;
    EXPECT_EQ(std::filesystem::exists(s.unit()), row.written) << row.mode;
  }
}

TEST_F(FakeSystemctl, RemoveUndoesTheUnitAndSaysWhetherTheStopWasConfirmed) {
  auto s = service();
  // Nothing installed: no systemctl runs.
  auto none = s.remove();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "calls"));

  for (auto [mode, missing, confirmed] :
       {std::tuple{"ok", false, true}, std::tuple{"fail disable", false, false},
        std::tuple{"ok", true, false}}) {
    behave("ok");
    ASSERT_TRUE(service().install("/c", places_.home / ".corvane", "[Service]\n"));
    behave(mode);
    auto removed = service(missing).remove();
    ASSERT_TRUE(removed) << mode;
    ASSERT_TRUE(*removed) << mode;
    EXPECT_EQ((*removed)->unit, s.unit());
    EXPECT_EQ((*removed)->confirmed, confirmed) << mode;
    EXPECT_FALSE(std::filesystem::exists(s.unit()));
    EXPECT_FALSE(std::filesystem::exists(s.drop_in_folder()));
  }
}

TEST_F(FakeSystemctl, AQuietOrHungManagerGivesNoStateAndNoVersion) {
  behave("silent");
  auto s = service();
  EXPECT_EQ(s.state(), UnitState{});
  EXPECT_EQ(s.systemd_version(), std::nullopt);

  behave("hung");
  s.query_wait = hurried;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.state(), UnitState{});
  EXPECT_EQ(s.systemd_version(), std::nullopt);
  // Three calls, each given up at its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3 * hurried + 5s);
}

TEST_F(FakeSystemctl, AHungStepTimesOutWithThatStepsSentence) {
  struct Row {
    std::string mode;
    std::string arguments;
    bool written;
  };
  const std::vector<Row> rows{
      {"hung", "daemon-reload", false},
      {"hang enable", "enable corvane.service", true},
      {"hang restart", "restart corvane.service", true},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(places_.config);
    behave(row.mode);
    auto s = service();
    s.query_wait = hurried;
    s.stop_wait = hurried;
    const auto began = std::chrono::steady_clock::now();
    auto done = s.install("/opt/corvane", places_.home / ".corvane", "[Service]\n");
    ASSERT_FALSE(done) << row.mode;
    EXPECT_EQ(done.error().message(),
              "`systemctl --user " + row.arguments +
                  "` did not succeed: is this a login session of the owner, with a user "
                  "manager? `corvane doctor` names what is missing")
        << row.mode;
    EXPECT_EQ(std::filesystem::exists(s.unit()), row.written) << row.mode;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5 * hurried + 5s) << row.mode;
  }

  // A stop that never ends is no confirmed stop; the files go all the same.
  behave("ok");
  ASSERT_TRUE(service().install("/c", places_.home / ".corvane", "[Service]\n"));
  behave("hang disable");
  auto s = service();
  s.stop_wait = hurried;
  auto removed = s.remove();
  ASSERT_TRUE(removed);
  ASSERT_TRUE(*removed);
  EXPECT_FALSE((*removed)->confirmed);
  EXPECT_FALSE(std::filesystem::exists(s.unit()));
  EXPECT_FALSE(std::filesystem::exists(s.drop_in_folder()));
  EXPECT_THAT(calls(), ::testing::EndsWith("--user disable --now corvane.service\n"
                                           "--user daemon-reload\n"));
}

// Runs a shell line, giving its exit status and everything it printed.
std::pair<int, std::string> shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (!pipe)
    return {-1, out};
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ServiceCommand, TheRenderedUnitPassesSystemdsOwnCheckAndTheSystemFormIsRefused) {
  testing::Scratch scratch;
  const auto home = scratch / "a home %$\"";
  const auto config = scratch / "config";
  const std::string env =
      "env HOME='" + scratch.path().string() + "' XDG_CONFIG_HOME='" + config.string() + "' ";
  const std::string bin = std::string("'") + CORVANE_BIN + "' --home '" + home.string() + "' ";

  auto [rendered, unit] = shell(env + bin + "service unit");
  ASSERT_EQ(rendered, 0) << unit;
  EXPECT_THAT(unit, HasSubstr("--home \"" + scratch.path().string() + "/a home %%$$\\\"\""));
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    std::filesystem::create_directories(scratch / "runtime");
    std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);
    write_file(scratch / "corvane.service", unit);
    auto [verified, said] = shell("XDG_RUNTIME_DIR='" + (scratch / "runtime").string() +
                                  "' /usr/bin/systemd-analyze --user verify '" +
                                  (scratch / "corvane.service").string() + "'");
    EXPECT_EQ(verified, 0) << said;
    EXPECT_EQ(said, "");
  }

  auto [refused, why] = shell(env + bin + "service unit --system");
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(why, "corvane: the runner never runs as root: install the service as the account "
                 "whose Claude Code and Codex logins it uses\n");
  auto [removed, nothing] = shell(env + bin + "service remove");
  EXPECT_EQ(removed, 0) << nothing;
  EXPECT_EQ(nothing, "No Corvane service was installed for this account.\n");
}

TEST(ServiceOfUser, JoinsTheUserConfigurationFolder) {
  places::Places places;
  places.config = "/home/u/.config";
  auto s = Service::of_user(places);
  EXPECT_EQ(s.unit(), Path("/home/u/.config/systemd/user/corvane.service"));
  EXPECT_EQ(s.environment_file(),
            Path("/home/u/.config/systemd/user/corvane.service.d/environment.conf"));
}

} // namespace
} // namespace corvane::service
