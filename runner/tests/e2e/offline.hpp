#pragma once

// Engines run only offline: a test runs itself again inside a network namespace of its own,
// where nothing but loopback answers.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::e2e {

// Runs `filter` again inside a new network namespace with loopback up, with
// CORVANE_E2E_UNSHARED set there; false when this machine makes none.
inline bool unshared_run(const std::string& filter, int& status) {
  const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0)
    return false;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  status = std::system(fmt::format("CORVANE_E2E_UNSHARED=1 unshare {} sh -c 'ip link set lo up "
                                   "2>/dev/null; exec {} --gtest_filter={}'",
                                   flags, self, filter)
                           .c_str());
  return true;
}

// True when this is the run inside the network namespace; otherwise runs the current test
// there, checks that it passed and gives false, with `skipped` set when no namespace can be made.
inline bool unshared_test(bool& skipped) {
  if (std::getenv("CORVANE_E2E_UNSHARED"))
    return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  int status = 0;
  if (!unshared_run(fmt::format("{}.{}", test->test_suite_name(), test->name()), status)) {
    skipped = true;
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
  return false;
}

} // namespace corvane::e2e
