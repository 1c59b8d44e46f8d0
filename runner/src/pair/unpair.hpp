#pragma once

// Unpairing: a running daemon of the home stopped first, packaging taken back, the runner's
// state in the home forgotten, the command link removed, the cloud asked to revoke the machine
// and the credential forgotten, with a report of what went, what stays and why.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/command.hpp"
#include "home/home.hpp"
#include "local/error.hpp"
#include "package/manifest/manifest.hpp"
#include "places/places.hpp"

namespace corvane::pair {

using Path = std::filesystem::path;
using package::manifest::Item;
using package::manifest::Removal;

// How long a running daemon has to let go of the home's lock once asked to stop.
inline constexpr std::chrono::seconds stop_wait{15};

// A layout entry forgetting left in place on purpose.
struct Remain {
  enum class Why {
    Root,   // an account-state entry this user may not remove: root's, for every home
    Shared, // the home is a folder of the user's own, so none of its entries is the runner's
  };
  Why why = Why::Root;
  Path path;

  // The report's sentence for it.
  [[nodiscard]] std::string text() const;
  bool operator==(const Remain&) const = default;
};
using Remains = std::vector<Remain>;

// What became of the stored credential.
struct CredentialFate {
  enum class Kind { Removed, Nothing, Kept };
  Kind kind = Kind::Nothing;
  std::string reason; // Kept
  bool operator==(const CredentialFate&) const = default;
};

// What the cloud said to the unpairing.
struct CloudFate {
  enum class Kind { Revoked, NotAccepted, NotPaired, Refused, Unreachable, Unreadable };
  Kind kind = Kind::NotPaired;
  std::uint16_t status = 0; // Refused
  std::string reason;       // Unreachable, Unreadable
  bool operator==(const CloudFate&) const = default;
};

// The unpairing's report; `text` is its display form.
struct Unpaired {
  bool stopped_first = false;
  Removal removal;
  Remains remains;
  CredentialFate credential;
  CloudFate cloud;
  std::optional<Path> still_enabling;
  std::optional<Path> log;

  [[nodiscard]] std::string text() const;
  bool operator==(const Unpaired&) const = default;
};

// Unpairs the machine for this home. Only taking the runner lock can fail: the lock's error, a
// busy daemon, or one that kept the lock past `wait` after it was asked to stop. Blocking work
// runs on `blocking`.
[[nodiscard]] boost::asio::awaitable<std::expected<Unpaired, local::LocalError>>
unpair(home::Home home, places::Places places, boost::asio::any_io_executor blocking,
       std::chrono::nanoseconds wait = stop_wait);

// Removes the session homes and the working and account-state entries of the home's layout,
// adding what it fails to remove to the removal's failures; gives what it left on purpose.
// `user_home` is the user's home folder: a home at or above it keeps every entry.
[[nodiscard]] Remains forget_runner_state(const home::Home& home, const Path& user_home,
                                          Removal& removal);

// The user's files whose memory block the home's record still names: blocks a forgetting could
// not lift, kept on record for a retry.
[[nodiscard]] std::vector<Path> unlifted_blocks(const home::Home& home);

// Forgets the credential and the pending one from both stores: whether anything was removed.
[[nodiscard]] std::expected<bool, home::HomeError> forget_credentials(const home::Home& home);

// Removes the runner's command link, recording the outcome in the removal.
void forget_the_command(const command::CommandLink& link, Removal& removal);

// Claude Code's settings file when it still names the `corvane@corvane` plugin.
[[nodiscard]] std::optional<Path> still_enabling(const places::Places& places);

// The reason the report gives for a kept item of this kind.
[[nodiscard]] std::string_view kept_because(Item::Kind kind) noexcept;

} // namespace corvane::pair
