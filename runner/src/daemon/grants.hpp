#pragma once

// Grants: the grant socket's answers to the owner's requests (approvals, roots, declines,
// layers, status and stops), and the grants put in force from the grant store: reloaded when
// the store changes, with the stricter settings of approved servers kept by the ratchet.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/sessions.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "owner/unix.hpp"
#include "places/places.hpp"
#include "trust/error.hpp"
#include "trust/presence.hpp"

namespace corvane::daemon {

class Daemon;

// How many running sessions the status names.
inline constexpr std::size_t listed_sessions = 32;

class Granting {
public:
  explicit Granting(Daemon& state) : state_(state) {}

  // Serves one grant-socket connection.
  [[nodiscard]] boost::asio::awaitable<void> answer_grant(local::Connection connection,
                                                          Ancestry ancestry);
  // Carries out one grant request; blocks while the owner is asked, so it runs on the blocking
  // pool. `terminal` is the owner's, already checked; `owner` says the caller check passed.
  [[nodiscard]] local::protocol::GrantAnswer
  grant(const local::protocol::GrantRequest& request,
        const std::optional<trust::presence::Terminal>& terminal, bool owner);
  // Whether the caller may stop the daemon, decline, remove a root or be asked at its terminal:
  // it shares this daemon's user, mount and pid namespaces, and no process above it is an
  // engine.
  [[nodiscard]] bool owner_calls(std::uint32_t pid, const Ancestry& ancestry) const;
  // Reloads the grant store and puts the grants in force.
  void refresh();
  // `refresh` when the grant store's stamp changed since the last one.
  void refresh_if_changed();
  // Keeps the stricter settings of approved servers the harness in force sets.
  void ratchet();

private:
  Daemon& state_;
};

} // namespace corvane::daemon

namespace corvane::daemon::grants {

using Path = std::filesystem::path;

// The answer to a grant-writing result: "granted" with the text, "needsRoot" with the text and
// the command, or "refused" with the error's message.
[[nodiscard]] local::protocol::GrantAnswer
outcome(const std::expected<void, trust::TrustError>& result, std::string text);

// The `.codex` folder a folder as sent names, under its canonical parent, when it may be
// approved as a Codex layer.
[[nodiscard]] std::expected<Path, trust::TrustError>
layer_at(const Path& folder, const places::Places& places, const Path& runner_home,
         const std::optional<Path>& account_home);

// The identity of /proc/<process>/ns/<kind>.
[[nodiscard]] std::optional<owner::unix::Identity> namespace_of(std::string_view process,
                                                                std::string_view kind);
// Whether the process shares this one's user, mount and pid namespaces.
[[nodiscard]] bool shares_namespaces(std::uint32_t pid);

} // namespace corvane::daemon::grants
