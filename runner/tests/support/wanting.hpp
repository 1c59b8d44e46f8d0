#pragma once

// A row that cannot run for want of a tool, an engine, the sandbox runtime or a program it can
// reach skips on a developer's machine, saying what to install. Under CI (`CI=true`, set by
// .ci/run) everything such a row needs is laid out, so the same want fails the row: a skip
// there would pass unseen, since ctest counts it as a pass.
//
//   if (!fs::exists(program))
//     CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
//
// Like GTEST_SKIP, it returns from the function it stands in, which must return void.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane::testing {

// Whether the suite runs in CI, where no row may skip for want of what CI lays out.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

inline ::testing::TestPartResult::Type wanting_result() {
  return in_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* wanting_header() {
  return in_ci() ? "Failed: under CI=true this row must run, yet it wants what it names" : "";
}

} // namespace corvane::testing

#define CORVANE_WANTING()                                                                          \
  return GTEST_MESSAGE_(::corvane::testing::wanting_header(), ::corvane::testing::wanting_result())
