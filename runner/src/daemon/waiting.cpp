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

bool InForce::can_hold_back(moment::Moment moment) const {
  return std::ranges::find(holds, moment) != holds.end();
}

} // namespace corvane::daemon
