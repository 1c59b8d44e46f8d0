#include "daemon/waiting.hpp"

#include <algorithm>

namespace corvane::daemon {

namespace boundary {

Boundary Boundary::for_this_machine(const home::Home&,
                                    std::optional<std::filesystem::path> runtime) {
  Boundary made;
  made.chosen_ = std::move(runtime);
  return made;
}

} // namespace boundary

} // namespace corvane::daemon
