#pragma once

// Harness upkeep: keeping the newest harness the cloud holds in force on this machine. The
// sync task fetches every period, on a newer revision or a new link, and again after a failure
// with a growing delay; a newer harness is installed whole under the laws' writer lock, then
// cached and packaged into the engines.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/harness/harness.hpp"
#include "daemon/in_force.hpp"
#include "harness/harness.hpp"

namespace corvane::daemon {

class Daemon;

class HarnessUpkeep {
public:
  // `ratchet` keeps the stricter server settings of the laws in force once a harness is in.
  HarnessUpkeep(Daemon& state, std::function<void()> ratchet)
      : state_(state), ratchet_(std::move(ratchet)) {}

  // Puts a newer harness in force with the grants in force, then runs the ratchet; gives the
  // laws in force when it returns.
  std::shared_ptr<const in_force::InForce> install(corvane::harness::Harness harness);
  // Installs a fetched harness when its revision is newer; true when it did. Blocking: the
  // revision lock is held across the install.
  [[nodiscard]] bool take_fetched(corvane::cloud::harness::Fetched fetched);
  // Caches the harness in force and packages it into the engines; blocking.
  void package_in_force();
  // Logs each workspace folder of the harness that binds nothing on this machine.
  void tell_refused_folders(const corvane::harness::Harness& harness) const;

  // One fetch pass: the harness fetched and, when newer, installed; the failure's text otherwise.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> sync();
  // The sync task, for the state's life, with the timing of the state's seams.
  [[nodiscard]] boost::asio::awaitable<void> keep_synced();

private:
  Daemon& state_;
  const std::function<void()> ratchet_;
};

} // namespace corvane::daemon
