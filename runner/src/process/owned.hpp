#pragma once

// A started child its starter owns: killed when dropped uncollected, so a cancelled task (a
// turn, a code action, a gateway or file-host call) never leaves it running.

#include "process/async.hpp"

namespace corvane::process {

// Kills the child (SIGKILL to its leader, or to the group it leads) when dropped before its exit
// was collected; a box's own aftercare ends the rest of its group. Once collected, nothing is
// signalled: the id may name another process by then. While the leader is not collected, no
// other process takes its id, so the group it names is still the child's.
class Owned {
public:
  enum class Reach { Leader, Group };

  explicit Owned(AsyncChild child, Reach reach = Reach::Leader)
      : child_(std::move(child)), reach_(reach) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned();

  [[nodiscard]] AsyncChild& get() noexcept { return child_; }

private:
  AsyncChild child_;
  Reach reach_;
};

} // namespace corvane::process
