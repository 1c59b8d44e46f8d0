#include "process/owned.hpp"

#include <signal.h>

namespace corvane::process {

Owned::~Owned() {
  if (child_.id())
    (void)child_.kill(SIGKILL);
}

} // namespace corvane::process
