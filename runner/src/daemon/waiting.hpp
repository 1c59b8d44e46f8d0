#pragma once

// What the daemon core calls of the subsystems this build does not carry yet, each behind the
// narrowest face the core needs and with what is true today: no link to the cloud, no turns,
// no grant store, no box runtime. Each is replaced whole when its subsystem lands.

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
#include "sandbox/sandbox.hpp"

namespace corvane::daemon {

// The realtime link to the cloud. Nothing connects it yet, so it is never connected and the
// cloud was never heard; a request over it fails with `unlinked`.
class Link {
public:
  static constexpr std::string_view unlinked = "this runner holds no link to the cloud yet";

  [[nodiscard]] bool connected() const noexcept { return connected_.load(); }
  // Milliseconds since 1970 of the last frame heard; 0 until the first.
  [[nodiscard]] std::uint64_t last_heard() const noexcept { return last_heard_.load(); }

private:
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> last_heard_{0};
};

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
class Writes {
public:
  void stop() {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  [[nodiscard]] bool stopping() const {
    std::lock_guard hold(mutex_);
    return stopping_;
  }

private:
  mutable std::mutex mutex_;
  bool stopping_ = false;
};

namespace boundary {

// The sandbox boundary the daemon starts with. No grant store is kept yet, so no grant holds;
// the box is the runtime the command line chose, vetted, or one that refuses every command.
class Boundary {
public:
  // `runtime` is the one the command line chose.
  [[nodiscard]] static Boundary for_this_machine(const home::Home& home,
                                                 std::optional<std::filesystem::path> runtime);

  // The path of the box's runtime; none for a box that refuses every command.
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const { return box_->runtime(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& chosen() const { return chosen_; }
  // The daemon's box: the vetted runtime, or the box that refuses every command and says why.
  [[nodiscard]] const std::shared_ptr<const sandbox::Sandbox>& box() const { return box_; }

private:
  std::optional<std::filesystem::path> chosen_;
  std::shared_ptr<const sandbox::Sandbox> box_;
};

} // namespace boundary

} // namespace corvane::daemon
