#pragma once

// The packaging write lock: it serialises packaging with the daemon's other writes of state
// files, and once the daemon stops, nothing of them runs any more.

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::package {

class Writes {
public:
  // The job's result, run while the lock is held; none when the runner is stopping.
  template <class Job> auto open(Job&& job) -> std::optional<std::invoke_result_t<Job>> {
    std::lock_guard hold(mutex_);
    if (stopping_)
      return std::nullopt;
    return std::forward<Job>(job)();
  }

  // Waits for a running job; no job runs after it.
  void stop() {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  [[nodiscard]] bool stopping() const {
    std::lock_guard hold(mutex_);
    return stopping_;
  }

  // A pass holds the lock for its whole length and reads the flag under it.
  class Held {
  public:
    explicit Held(Writes& writes) : hold_(writes.mutex_), stopping_(writes.stopping_) {}
    [[nodiscard]] bool stopping() const noexcept { return stopping_; }

  private:
    std::unique_lock<std::mutex> hold_;
    bool stopping_;
  };
  [[nodiscard]] Held hold() { return Held(*this); }

private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
};

} // namespace corvane::package
