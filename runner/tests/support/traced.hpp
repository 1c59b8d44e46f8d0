#pragma once

// A row's system calls, read from a second run of the test program with that row alone under
// strace: the order of syncs and renames that makes a write survive a crash.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane::testing {

// What `strace` printed of this program run again with only `row`, following its children and
// naming descriptors, for the system calls `calls`, with `variable` set to `value`; empty when
// the run failed.
inline std::string traced_row(const std::string& row, std::string_view calls,
                              const std::string& variable, const std::filesystem::path& value,
                              const std::filesystem::path& trace) {
  const std::string line =
      // A leak check cannot run under a tracer: the sanitized build leaves it to the other tests.
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + variable + "='" +
      value.string() + "' strace -f -y -qq -o '" + trace.string() +
      "' -e trace=" + std::string(calls) + " /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=" + row + " >/dev/null";
  if (std::system(line.c_str()) != 0)
    return {};
  std::ifstream in(trace);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A trace and where in it each call of interest lies.
struct Trace {
  std::string text;

  // Where `needle` first appears at or after `from`; a failure naming it when it does not.
  [[nodiscard]] std::size_t at(std::string_view needle, std::size_t from = 0) const {
    const auto p = text.find(needle, from);
    EXPECT_NE(p, std::string::npos) << needle << "\n" << text;
    return p;
  }
};

} // namespace corvane::testing
