#pragma once

// In-process mutexes, and the lock files of the ownership-safe layer under their short name.

#include <mutex>

#include "owner/unix.hpp"

namespace corvane::lock {

// A lock file held with the whole-file advisory lock (taken with `owner::unix::exclusive` or
// `owner::unix::waited`).
using Lock = owner::unix::Lock;

// Takes the mutex and returns its guard. C++ mutexes carry no poisoning, so a mutex whose
// earlier holder failed is simply taken; never fails.
template <class Mutex> [[nodiscard]] std::unique_lock<Mutex> hold(Mutex& mutex) {
  return std::unique_lock<Mutex>(mutex);
}

} // namespace corvane::lock
