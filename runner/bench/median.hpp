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

// The ratio of medians of two sides measured round by round, with the spread of the rounds'
// own ratios and each side's median.
struct Measured {
  double ratio = 0, low = 0, high = 0, ours = 0, theirs = 0;
};

inline Measured measured(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    ratios.push_back(ours[i] / theirs[i]);
  if (ratios.empty())
    return {};
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  return {median(ratios), *low, *high, median(ours), median(theirs)};
}

} // namespace corvane::bench
