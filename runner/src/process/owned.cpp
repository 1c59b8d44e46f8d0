/*
 * Signals an uncollected child on destruction; killpg with id 0 would hit the caller's own group.
 */
#include "process/owned.hpp"

#include <signal.h>

namespace corvane::process {

Owned::~Owned() {
  const auto id = child_.id();
  if (!id)
    return;
  if (reach_ == Reach::Group && *id > 0)
    (void)::killpg(*id, SIGKILL);
  else
    (void)child_.kill(SIGKILL);
}

} // namespace corvane::process
