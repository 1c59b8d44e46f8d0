#pragma once

// Where a turn spends its time before and while its engine starts: one lap per step, each
// measured from the previous lap of any step.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::run::timing {

enum class Step : std::uint8_t {
  Admission,
  SkillRewrite,
  SandboxReady,
  Checkpoint,
  Layers,
  Guard,
  HooksReach,
  Policy,
  BoxWrap,
  Spawn,
  FirstLine,
};

[[nodiscard]] std::string_view name_of(Step step) noexcept;

// A duration as milliseconds with one decimal: "812.4ms".
[[nodiscard]] std::string millis(std::chrono::nanoseconds span);

class Timing {
public:
  using Clock = std::chrono::steady_clock;

  Timing() : last_(Clock::now()) {}
  explicit Timing(Clock::time_point start) : last_(start) {}

  // Records the time since the last lap against the step (added to its entry if it has one).
  void lap(Step step) { lap_at(step, Clock::now()); }
  void lap_at(Step step, Clock::time_point now);
  // Laps the step only when it has no entry yet.
  void first(Step step) { first_at(step, Clock::now()); }
  void first_at(Step step, Clock::time_point now);

  [[nodiscard]] std::vector<std::pair<Step, std::chrono::nanoseconds>> laps() const;
  // The total, then each entry: "812.4ms, admission 0.3ms, skill rewrite 1.2ms".
  [[nodiscard]] std::string display() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Step, std::chrono::nanoseconds>> laps_;
  Clock::time_point last_;
};

} // namespace corvane::run::timing
