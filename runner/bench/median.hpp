#pragma once

// The median the benchmarks compare by: a stall or a lucky run on a shared machine moves it
// less than a mean or a minimum.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// The machine's load averages over 1, 5 and 15 minutes, printed beside every ratio: on a shared
// machine a figure means little without the load it was measured under.
inline std::string load_average() {
  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) != 3)
    return "load average unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", loads[0], loads[1], loads[2]);
  return text;
}

} // namespace corvane::bench
