#pragma once

// Generated shell lines for the differential test of the reader against real bash: each kind
// of line the reader must follow, filled with random commands, and random combinations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::guard::shell::differential {

struct Line {
  std::string kind; // the pattern's group, or "combined"
  std::string text;
  // Every command of the line runs whenever the line runs (no branch may skip one).
  bool straight = true;
  // It runs a script file, whose programs the reader does not list.
  bool from_file = false;
};

// `count` lines from `seed`: every pattern once, in order, then random fillings and
// combinations until the count is reached.
[[nodiscard]] std::vector<Line> generated(std::size_t count, std::uint64_t seed);

// The unknown program names the lines use, which need shims beside the known programs.
[[nodiscard]] const std::vector<std::string>& unknown_programs();

} // namespace corvane::guard::shell::differential
