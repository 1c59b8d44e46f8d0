#pragma once

// What Codex was found to load on this machine, remembered under the seal of everything that
// shapes it, so a turn whose seal is unchanged need not ask Codex again. Only a record whose
// hooks are trusted is remembered.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "package/codex.hpp"

namespace corvane::run {

class Loads {
public:
  // A copy of the record remembered under exactly this seal.
  [[nodiscard]] std::optional<package::codex::Loaded> recalled(std::string_view seal) const {
    std::lock_guard hold(mutex_);
    if (slot_ && slot_->first == seal)
      return slot_->second;
    return std::nullopt;
  }
  // Keeps a trusted record under its seal; any other record empties the slot.
  void remember(std::string seal, const package::codex::Loaded& loaded) {
    std::optional<std::pair<std::string, package::codex::Loaded>> next;
    if (loaded.hooks_trusted)
      next.emplace(std::move(seal), loaded);
    std::lock_guard hold(mutex_);
    slot_.swap(next);
  }

private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, package::codex::Loaded>> slot_;
};

} // namespace corvane::run
