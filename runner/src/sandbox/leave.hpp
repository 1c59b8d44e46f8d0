#pragma once

// The leader of a box and its end: the slot the box's threads share to learn the leader, the
// member watcher that records the box's processes, the admission step that lets the boxed
// program run once they are recorded, and the handle that settles the box when it is over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "home/home.hpp"
#include "sandbox/handoff.hpp"
#include "sandbox/quarantine.hpp"

namespace corvane::sandbox {

// The leader slot of one launch.
struct Led {
  std::mutex mutex;
  std::condition_variable named;
  std::optional<std::uint32_t> leader;
  std::atomic<bool> handed{false};
};

// A view of a leader slot.
class Leading {
public:
  explicit Leading(std::shared_ptr<Led> led) : led_(std::move(led)) {}

  void named(std::uint32_t pid) const;
  // The leader's identity once named within `wait`; none when not named in time or unreadable.
  [[nodiscard]] std::optional<process::Life> awaited(std::chrono::nanoseconds wait) const;
  // Starts "box-members", which records the box's processes until the admission has run.
  [[nodiscard]] static std::expected<void, std::error_code>
  watched(quarantine::Ledger ledger, std::filesystem::path record, std::shared_ptr<Led> led);

private:
  std::shared_ptr<Led> led_;
};

// The handle that ends one launch: dropping it settles the box.
class Leave {
public:
  Leave(quarantine::Ledger ledger, home::Home home, quarantine::Joined joined);
  Leave(Leave&& other) noexcept;
  Leave& operator=(Leave&&) = delete;
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave();

  void led_by(std::uint32_t pid) const { Leading(led_).named(pid); }
  [[nodiscard]] handoff::Admission admitting() const;
  // Settles the box once; later calls do nothing.
  void leaving(bool again) noexcept;
  // `leaving`, then the drop.
  static void left(Leave leave, bool again) noexcept { leave.leaving(again); }

  [[nodiscard]] const std::shared_ptr<Led>& led() const noexcept { return led_; }
  [[nodiscard]] const std::optional<quarantine::Joined>& joined() const noexcept { return joined_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& temp() const noexcept { return temp_; }
  void keep_temp(std::filesystem::path folder) { temp_ = std::move(folder); }
  // The short folder the runtime keeps its bridge sockets in; it goes with the temp folder.
  void keep_bridge(std::filesystem::path folder) { bridge_ = std::move(folder); }
  [[nodiscard]] const std::optional<std::filesystem::path>& bridge() const noexcept {
    return bridge_;
  }
  // The short temp folder the box writes, its TMPDIR; it goes with the temp folder.
  void keep_short_temp(std::filesystem::path folder) { short_temp_ = std::move(folder); }
  [[nodiscard]] const std::optional<std::filesystem::path>& short_temp() const noexcept {
    return short_temp_;
  }
  // The handoff pipe and settings file of the launch: a box that ended before its writer did
  // leaves neither behind.
  void keep_handoff(std::filesystem::path pipe, std::filesystem::path settings) {
    handoff_ = {std::move(pipe), std::move(settings)};
  }
  [[nodiscard]] const quarantine::Ledger& ledger() const noexcept { return ledger_; }

private:
  quarantine::Ledger ledger_;
  home::Home home_;
  std::optional<quarantine::Joined> joined_;
  std::optional<std::filesystem::path> temp_;
  std::optional<std::filesystem::path> bridge_;
  std::optional<std::filesystem::path> short_temp_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> handoff_;
  std::shared_ptr<Led> led_;
};

} // namespace corvane::sandbox
