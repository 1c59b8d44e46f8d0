#pragma once

// What the daemon core calls of the subsystems this build does not carry yet, each behind the
// narrowest face the core needs and with what is true today: no link to the cloud, no turns,
// no grant store, no box runtime. Each is replaced whole when its subsystem lands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "moment/moment.hpp"
#include "run/runs.hpp"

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

// The turns the daemon runs, kept by the turn runner's module.
using Runs = run::Runs;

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
// and no runtime is vetted yet, so the box refuses every command and names no runtime.
class Boundary {
public:
  // `runtime` is the one the command line chose; it is kept to be vetted once boxes run.
  [[nodiscard]] static Boundary for_this_machine(const home::Home& home,
                                                 std::optional<std::filesystem::path> runtime);

  // The path of the box's runtime; none for a box that refuses every command.
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const { return std::nullopt; }
  [[nodiscard]] const std::optional<std::filesystem::path>& chosen() const { return chosen_; }

private:
  std::optional<std::filesystem::path> chosen_;
};

} // namespace boundary

} // namespace corvane::daemon
