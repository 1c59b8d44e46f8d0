#pragma once

// What the daemon core calls of the subsystems this build does not carry yet, each behind the
// narrowest face the core needs and with what is true today: no turns, no grant store, no box
// runtime. Each is replaced whole when its subsystem lands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "moment/moment.hpp"
#include "package/writes.hpp"
#include "trust/store.hpp"

namespace corvane::daemon {

// The turns the daemon runs: their stop signals by session, and the draining flag. No run order
// reaches this build, so the table stays empty; the drain and the stop read it as the real one.
class Runs {
public:
  // The number of running turns (one per session at most).
  [[nodiscard]] std::size_t running() const {
    std::lock_guard hold(mutex_);
    return stop_signals_.size();
  }
  // Sets the draining flag; from then on new turns are refused. Gives the running turns.
  std::size_t drain() {
    std::lock_guard hold(mutex_);
    draining_ = true;
    return stop_signals_.size();
  }
  [[nodiscard]] bool draining() const {
    std::lock_guard hold(mutex_);
    return draining_;
  }
  // Wakes the stop signal of the session's running turn; false when it has none.
  bool stop(const std::string& session) {
    std::lock_guard hold(mutex_);
    auto at = stop_signals_.find(session);
    if (at == stop_signals_.end())
      return false;
    at->second = true;
    return true;
  }
  // The sorted ids of the sessions with a running turn, at most `count`.
  [[nodiscard]] std::vector<std::string> sessions(std::size_t count) const {
    std::lock_guard hold(mutex_);
    std::vector<std::string> ids;
    for (const auto& [session, stopped] : stop_signals_) {
      if (ids.size() >= count)
        break;
      ids.push_back(session);
    }
    return ids;
  }
  // Wakes the stop signal of every running turn; gives how many there were.
  std::size_t stop_all() {
    std::lock_guard hold(mutex_);
    for (auto& [session, stopped] : stop_signals_)
      stopped = true;
    return stop_signals_.size();
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> stop_signals_;
  bool draining_ = false;
};

// The packaging write lock: once stopping, no packaging, remembered-rules, trust-ratchet or
// memory-index write runs.
using Writes = package::Writes;

namespace boundary {

// The sandbox boundary the daemon starts with. No grant store is kept yet, so no grant holds;
// and no runtime is vetted yet, so the box refuses every command and names no runtime.
class Boundary {
public:
  // `runtime` is the one the command line chose; it is kept to be vetted once boxes run.
  [[nodiscard]] static Boundary for_this_machine(const home::Home& home,
                                                 std::optional<std::filesystem::path> runtime);

  // The path of the box's runtime; none for a box that refuses every command.
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const { return std::nullopt; }
  [[nodiscard]] const std::optional<std::filesystem::path>& chosen() const { return chosen_; }
  // The grant store of this process: sealed under the presence of a code typed at the owner's
  // terminal.
  [[nodiscard]] const std::shared_ptr<trust::store::Store>& store() const { return store_; }

private:
  std::optional<std::filesystem::path> chosen_;
  std::shared_ptr<trust::store::Store> store_;
};

} // namespace boundary

} // namespace corvane::daemon
