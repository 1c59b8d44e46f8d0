#pragma once

// One turn with Claude Code: the program found and gated by version, the runner's hooks packaged
// and checked to reach this runner, the widening check, the session's engine home and images,
// the launch in a box, the drive of its output, and the closing events.
//
// The turn core (the turn, its outlet and timing, the session home's layout, the images and the
// child's drive) is met through `Seam`, so this adapter names none of its types.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "event/event.hpp"
#include "home/home.hpp"
#include "package/writes.hpp"
#include "places/places.hpp"
#include "process/async.hpp"
#include "run/claude/launch.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::run::claude {

// Why the turn ended in failure: the turn error's variant and its message. `Turn` is a failure
// the turn core gave through the seam, passed on unchanged.
struct Failure {
  enum class Kind : std::uint8_t {
    Missing,
    TooOld,
    Package,
    Unreachable,
    Interrupted,
    Sandbox,
    Unboxable,
    Turn,
  };
  Kind kind;
  std::string message;
};

// How the drive ended, when it did not fail.
struct Exited {
  bool success = false;
  bool stopped = false;
  std::string tail; // the standard-error tail
};

// What the drive is handed besides the command: the standard-input line (written once the
// hooks are known to reach the runner), the program's short name, the liveness signs and the
// line handler.
struct Drive {
  std::string input;
  std::string program = "claude";
  std::function<bool(const json::Value&)> acts;
  std::function<bool(const json::Value&)> began;
  std::function<void(const json::Value&)> handler;
};

struct Seam {
  const cloud::protocol::RunOrder& order;
  const home::Home& home;
  const places::Places& places;
  const trust::grants::Grants& grants;
  package::Writes& writes;
  const sandbox::Sandbox& sandbox;
  boost::asio::any_io_executor pool; // the blocking pool

  // The turn's laps, by their display name ("guard", "hooks reach", "policy", "box wrap").
  std::function<void(std::string_view step)> lap;
  std::function<std::expected<Continuation, Failure>()> continuation;
  std::function<std::expected<sandbox::session::SessionHome, Failure>(const Continuation&)>
      session_home;
  std::function<void(const sandbox::session::SessionHome&)> linked_back;
  // The prompt's kept images, as (MIME name, bytes).
  std::function<boost::asio::awaitable<
      std::expected<std::vector<std::pair<std::string, std::string>>, Failure>>(
      const sandbox::session::SessionHome&)>
      images;
  std::function<boost::asio::awaitable<std::expected<Exited, Failure>>(process::AsyncCommand,
                                                                       Drive)>
      drive;
  // The exit's explanation of the final status event.
  std::function<event::Event(const Exited&, event::Event)> explaining;

  // The turn's outlet.
  std::function<void(event::Event)> event;
  std::function<void(event::Delta)> delta;
  std::function<void(std::string native)> native;
  std::function<void(const places::Path& folder, cloud::protocol::Windows)> rated;
};

// The seam outlives the turn; GCC 12 mishandles an aggregate taken by value into a coroutine,
// and the failures it returns are named before they are returned for the same reason.
[[nodiscard]] boost::asio::awaitable<std::expected<void, Failure>> run(Seam& seam);

} // namespace corvane::run::claude
