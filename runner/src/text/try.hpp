#pragma once

// Early return for `std::expected`, usable by every module without pulling in a library.

#include <expected>
#include <utility>

// Unwraps an expected value into `name`, or returns its error from the enclosing function.
#define CORVANE_TRY(name, ...)                                                                     \
  auto name##_result_ = (__VA_ARGS__);                                                             \
  if (!name##_result_)                                                                             \
    return std::unexpected(std::move(name##_result_.error()));                                     \
  auto name = std::move(*name##_result_)
