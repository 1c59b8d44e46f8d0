#pragma once

// The remembered rules the daemon holds: a copy of the account's rules, synced from the cloud
// over the link and mirrored to remembered.json. A rule answers a call only while the copy is
// fresh and only once the owner approved that very rule on this machine by its pin.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "engine/engine.hpp"
#include "guard/laws/reading.hpp"
#include "harness/remembered.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::rules {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The most rules a machine holds.
inline constexpr std::size_t rules_max = 100;
// A sync is due this long after the last good one.
inline constexpr std::chrono::seconds due_after{60};
// Rules answer calls only this long after the last good sync.
inline constexpr std::chrono::seconds fresh_for{120};
// How often the sync task looks whether a sync is due.
inline constexpr std::chrono::seconds sync_tick{15};
// How long a sync waits for the cloud's answer.
inline constexpr std::chrono::seconds sync_wait{30};

// The rules of one good sync.
struct Held {
  std::vector<harness::Remembered> rules; // in the cloud's order
  Clock::time_point synced;
};

// What a good take kept.
struct Taken {
  std::vector<std::string> refused; // one text per rule left out
  std::size_t count = 0;            // the rules held now
};

class RulesError {
public:
  enum class Kind { Unreadable, TooMany };

  [[nodiscard]] static RulesError unreadable(std::string detail) {
    return {Kind::Unreadable, std::move(detail), 0};
  }
  [[nodiscard]] static RulesError too_many(std::size_t count) { return {Kind::TooMany, {}, count}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "the cloud sent rules this runner cannot read: {}" or
  // "the cloud sent {} rules, past the {} a machine may hold".
  [[nodiscard]] std::string message() const;

private:
  RulesError(Kind kind, std::string detail, std::size_t count)
      : kind_(kind), detail_(std::move(detail)), count_(count) {}
  Kind kind_;
  std::string detail_;
  std::size_t count_;
};

// The engine's tool call a rule may answer.
struct Call {
  std::string session;
  std::optional<std::string> folder; // the payload's "cwd"
  std::string tool;
  engine::Engine engine = engine::Engine::ClaudeCode;
  json::Value input = json::Value::object();
};

class Rules {
public:
  using Notice = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Rules(asio::any_io_executor executor);
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;

  // No rules are held, or the last good sync is at least a minute old.
  [[nodiscard]] bool due(Clock::time_point now) const;
  // A copy of the rules held; empty when none are.
  [[nodiscard]] std::vector<harness::Remembered> held() const;
  // Takes the cloud's answer to a sync. A refused answer drops every rule held.
  [[nodiscard]] std::expected<Taken, RulesError> take(const json::Value& answer,
                                                      Clock::time_point now);
  // The id of the first rule the grants admit that answers the call; none once the rules are
  // two minutes old.
  [[nodiscard]] std::optional<std::string>
  answering(const Call& call, const trust::grants::Grants& grants, Clock::time_point now) const;
  // How many rules held the grants do not admit.
  [[nodiscard]] std::size_t unapproved(const trust::grants::Grants& grants) const;

  // Brings the next sync forward; a raise nobody waits for is kept for the next wait.
  void changed();
  // Wakes the sync task to see whether a sync is due.
  void ticked();
  // Whether `changed` was raised since the last call.
  [[nodiscard]] bool take_changed() noexcept { return changed_flag_.exchange(false); }
  // Completes once `changed` was raised.
  [[nodiscard]] asio::awaitable<void> nudged();
  // The notice `nudged` waits on, for a waiter that must not hold the daemon while it waits.
  [[nodiscard]] std::shared_ptr<Notice> notice() const { return changed_; }

private:
  // The held state is swapped whole, so a call walks one sync's rules outside the lock.
  [[nodiscard]] std::shared_ptr<const Held> state() const;

  mutable std::mutex lock_;
  std::shared_ptr<const Held> state_;
  // Shared with a waiting sync task, which may outlive the daemon by one tick.
  std::shared_ptr<Notice> changed_;
  std::atomic<bool> changed_flag_{false};
  guard::laws::Reading reading_;
};

// One sync: "rules.sync" over the link, the answer taken, remembered.json rewritten, logged.
[[nodiscard]] asio::awaitable<void> sync(std::shared_ptr<Daemon> daemon);

// Syncs when due (every `tick`) or when nudged, while the link is up; ends once the daemon is
// gone.
[[nodiscard]] asio::awaitable<void> keep_synced(std::weak_ptr<Daemon> daemon,
                                                Clock::duration tick = sync_tick);

} // namespace corvane::daemon::rules
