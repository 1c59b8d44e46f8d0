#pragma once

// What the shell line tests share.

#include <string>
#include <vector>

#include "guard/shell/shell.hpp"

namespace corvane::guard::shell::testing {

using Strings = std::vector<std::string>;

inline Strings programs_of(const Script& s) {
  Strings out;
  for (const auto& simple : s.simples)
    out.push_back(simple.program);
  return out;
}

} // namespace corvane::guard::shell::testing
