#pragma once

// Engines run only offline: a test runs itself again inside a network namespace of its own,
// where nothing but loopback answers.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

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

} // namespace corvane::e2e
