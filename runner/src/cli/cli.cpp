#include "cli/cli.hpp"

#include <fmt/core.h>

namespace corvane::cli {

int main(int, char**) {
  fmt::print("corvane {}\n", CORVANE_VERSION);
  return 0;
}

} // namespace corvane::cli
