/*
 * Adds up the time between successive laps under the step that ends each span, keeping steps in
 * the order they first appear.
 */
#include "run/timing.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::run::timing {

std::string_view name_of(Step step) noexcept {
  // Indexed by the enum's value, so the names must follow the order of `Step`.
  static constexpr std::string_view names[] = {
      "admission",   "skill rewrite", "sandbox ready", "checkpoint", "layers",    "guard",
      "hooks reach", "policy",        "box wrap",      "spawn",      "first line"};
  return names[static_cast<std::size_t>(step)];
}

std::string millis(std::chrono::nanoseconds span) {
  return fmt::format("{:.1f}ms", static_cast<double>(span.count()) / 1e6);
}

void Timing::lap_at(Step step, Clock::time_point now) {
  std::lock_guard hold(mutex_);
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_);
  // Moves on at every lap: with a start at 0 ms, laps at 2 ms and 5 ms record 2 ms and 3 ms.
  last_ = now;
  auto at = std::find_if(laps_.begin(), laps_.end(),
                         [step](const auto& entry) { return entry.first == step; });
  if (at != laps_.end())
    at->second += spent;
  else
    laps_.emplace_back(step, spent);
}

void Timing::first_at(Step step, Clock::time_point now) {
  {
    // The inner scope frees the mutex before `lap_at` locks it again. A skipped call leaves
    // `last_` alone, so that time falls to the next lap.
    std::lock_guard hold(mutex_);
    if (std::any_of(laps_.begin(), laps_.end(),
                    [step](const auto& entry) { return entry.first == step; }))
      return;
  }
  lap_at(step, now);
}

std::vector<std::pair<Step, std::chrono::nanoseconds>> Timing::laps() const {
  std::lock_guard hold(mutex_);
  return laps_;
}

std::string Timing::display() const {
  // Works on a copy, so the mutex is not held while formatting.
  const auto entries = laps();
  std::chrono::nanoseconds total{0};
  for (const auto& [step, spent] : entries)
    total += spent;
  std::string shown = millis(total);
  for (const auto& [step, spent] : entries)
    shown += fmt::format(", {} {}", name_of(step), millis(spent));
  return shown;
}

} // namespace corvane::run::timing
