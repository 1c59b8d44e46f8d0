#pragma once

// Letting go of what the runner keeps when the cloud forgets sessions or erases the account:
// the reconcile of the sessions held at every link-up, the account forget, and the question
// asked after the cloud refused this machine, whether its pairing still stands.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "home/home.hpp"
#include "json/json.hpp"

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::forget {

constexpr std::size_t held_batch = 200;
constexpr std::chrono::seconds held_wait{30};
constexpr std::chrono::seconds standing_wait{20};
// How long a session's forgetting waits for its running turn to stop.
constexpr std::chrono::seconds session_wait{30};

// The ids of `reported`, in its order, that the cloud's "sessions.gone" answer names.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
gone(const std::vector<std::string>& reported, const json::Value& answer);

// Reports the sessions held in batches and forgets those the cloud says are gone; nothing when
// an account forget or an earlier reconcile holds the forgetting lock.
[[nodiscard]] boost::asio::awaitable<void> reconcile(std::shared_ptr<Daemon> daemon);

// Forgets one session's checkpoints and engine homes once its turn has stopped: whether it had
// any, or why they are kept.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>>
forget(std::shared_ptr<Daemon> daemon, std::string session);

// One session's forgetting, logged.
[[nodiscard]] boost::asio::awaitable<void> forget_logged(std::shared_ptr<Daemon> daemon,
                                                         std::string session);

// The account's forgetting: the link is cut, the daemon stopped, every session held forgotten,
// the runner's state removed and, only when nothing else remains, the credential; then the
// daemon's stop notice. Success, or why the credential stays.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>>
forget_account(std::shared_ptr<Daemon> daemon);

// The account's forgetting, logged.
[[nodiscard]] boost::asio::awaitable<void> forget_account_logged(std::shared_ptr<Daemon> daemon);

// Whether the cloud says this machine's pairing is gone: success when it does, else the reason.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>>
standing(std::shared_ptr<Daemon> daemon, std::chrono::milliseconds limit = standing_wait);

// After the cloud refused this machine: forgets the account only when the pairing is gone.
[[nodiscard]] boost::asio::awaitable<void> after_refusal(std::shared_ptr<Daemon> daemon);

} // namespace corvane::daemon::forget
