// `corvane service` under a real systemd user manager of a test account, in a mount namespace
// of its own.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "scratch.hpp"

namespace corvane::e2e {
namespace {

// Runs a shell script as root in its own mount namespace, collects everything it prints, and then
// looks for one labelled line per stage of the service's life. The script does the work and this
// side only judges its exit status and its transcript, so the labels here and in the script must
// change together.
TEST(UserService, InstallsStartsRestartsKeepsItsWatchdogAndRemoves) {
  if (::geteuid() != 0 || ::access("/lib/systemd/systemd", X_OK) != 0 ||
      ::access("/sys/fs/cgroup/systemd", W_OK) != 0 ||
      ::access("/sys/fs/cgroup/unified", W_OK) != 0)
    GTEST_SKIP() << "needs root, systemd and the hybrid cgroup folders to run a user manager";
  // Mode 0755 lets an account other than root enter the folder.
  testing::Scratch scratch;
  ::chmod(scratch.path().c_str(), 0755);
  // The test account runs a copy of the program it can reach, wherever the build lies.
  const auto program = reachable_program(scratch.path());
  const auto script = std::filesystem::path(CORVANE_TEST_DATA) / "user_manager.sh";
  // A hung script is ended after 120 seconds, and timeout then exits with 124, which fails the
  // status check below. Errors join the same pipe, so they show up in the failure message.
  const auto line = fmt::format("timeout 120 unshare -m /bin/bash '{}' '{}' '{}' 2>&1",
                                script.string(), program.string(), scratch.path().string());
  FILE* pipe = ::popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  // Reads to end of file before pclose, so a long transcript cannot fill the pipe and stall the
  // script.
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
    said.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;

  const auto unit = scratch.path().string() + "/user/.config/systemd/user/corvane.service";
  // Space, percent, dollar, quote and backslash are special in unit files, so this path must
  // survive quoting unchanged.
  const std::string home = scratch.path().string() + "/h %$\"\\ \u00b7";
  for (const auto& expected : {
           "install: Installed " + unit + " and started corvane.service.\n",
           std::string("active: active\n"),
           std::string("enabled: enabled\n"),
           std::string(
               "status: \"service\":{\"active\":\"active\",\"enabled\":\"enabled\",\"installed\":"
               "true}\n"),
           "home word: " + home + "\n",
           std::string("carried: CORVANE_CA_BUNDLE=/etc/ssl/a %$\"\\ \u00b7.pem\n"),
           std::string("restarted: yes\n"),
           std::string("watchdog: held\n"),
           "remove: Stopped and removed " + unit + ".\n",
           std::string("result: success\n"),
           std::string("again: No Corvane service was installed for this account.\n"),
           std::string("left: \n"),
       })
    EXPECT_NE(said.find(expected), std::string::npos) << expected << "\nin:\n" << said;
}

} // namespace
} // namespace corvane::e2e
