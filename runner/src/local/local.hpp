#pragma once

// Where the runner lock and the two local sockets live, and the lock that lets one daemon run
// per home.

#include <cstdint>
#include <expected>
#include <optional>

#include "home/home.hpp"
#include "local/error.hpp"
#include "lock/lock.hpp"

namespace corvane::local {

enum class Endpoint : std::uint8_t {
  Runner, // beside the runner lock: the relays' requests
  Grant,  // "grant.sock" in the home: the owner's and the desktop app's requests
};

// The endpoint's socket path; touches nothing.
[[nodiscard]] Path path_of(Endpoint endpoint, const home::Home& home);

// The runner socket's path: the runner lock's path with the extension "sock".
[[nodiscard]] Path runner_socket(const home::Home& home);

// The held runner lock. Dropping it removes the lock file while it is still locked, then
// unlocks, so a process that opened the old file meanwhile finds it no longer named.
class Held {
public:
  Held(Path path, lock::Lock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  Held(Held&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.lock_.reset();
  }
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  [[nodiscard]] const Path& path() const noexcept { return path_; }

private:
  Path path_;
  std::optional<lock::Lock> lock_;
};

// Takes the runner lock without waiting: the lock, none when another process holds it, or the
// error.
[[nodiscard]] std::expected<std::optional<Held>, LocalError> hold(const home::Home& home);

// `hold`, with another holder reported as AlreadyRunning naming the runner socket.
[[nodiscard]] std::expected<Held, LocalError> hold_or_running(const home::Home& home);

// Makes sure the runtime folder exists as a private folder of this user.
[[nodiscard]] std::expected<Path, LocalError> runtime_prepared();

} // namespace corvane::local
