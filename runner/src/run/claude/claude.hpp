#pragma once

// One turn with Claude Code: the program found and gated by version, the runner's hooks packaged
// and checked to reach this runner, the widening check, the session's engine home and images,
// the launch in a box, the drive of its output, and the closing events.
//
// The adapter meets the turn core (the turn, its outlet and timing, the session home's layout,
// the images and the child's drive) through `Seam`, which `seam_of` fills from a turn; tests
// fill it with their own drive.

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
#include "run/adapter.hpp"
#include "run/child.hpp"
#include "run/claude/launch.hpp"
#include "run/continuation.hpp"
#include "run/error.hpp"
#include "run/images.hpp"
#include "run/timing.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::run::claude {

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

  // The turn's laps.
  std::function<void(timing::Step step)> lap;
  std::function<std::expected<Continuation, RunError>()> continuation;
  std::function<std::expected<sandbox::session::SessionHome, RunError>(const Continuation&)>
      session_home;
  std::function<void(const sandbox::session::SessionHome&)> linked_back;
  // The prompt's kept images, as (MIME name, bytes).
  std::function<boost::asio::awaitable<
      std::expected<std::vector<std::pair<std::string, std::string>>, RunError>>(
      const sandbox::session::SessionHome&)>
      images;
  std::function<boost::asio::awaitable<std::expected<child::Exit, RunError>>(process::AsyncCommand,
                                                                             Drive)>
      drive;

  // The turn's outlet.
  std::function<void(event::Event)> event;
  std::function<void(event::Delta)> delta;
  std::function<void(std::string native)> native;
  std::function<void(const places::Path& folder, cloud::protocol::Windows)> rated;
  // What the engine's box is started for.
  std::optional<sandbox::Work> work = std::nullopt;
};

// The seam outlives the turn; GCC 12 mishandles an aggregate taken by value into a coroutine,
// and the errors it returns are named before they are returned for the same reason.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RunError>> run(Seam& seam);

// The seam of one turn of the turn core: its parts, its outlet and its laps, images fetched
// through `images` and the child driven by `child::drive`. Borrows the turn and the seams.
[[nodiscard]] Seam seam_of(Turn& turn, const images::Seams& images);

} // namespace corvane::run::claude
