#pragma once

// The median the benchmarks compare by: a stall or a lucky run on a shared machine moves it
// less than a mean or a minimum.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::bench {

// The middle value (the upper one of an even count), or 0 when there are none.
inline double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

} // namespace corvane::bench
