#pragma once

// The seam between the turn task and the engine adapters. The task builds a `Turn` and hands
// it to the adapter of the order's engine; an adapter reads everything about the turn from it,
// laps its preparation steps on its timing, builds its boxed command through its sandbox and a
// `child::ChildPlan` (`plan_of` fills the turn's part), drives it with `child::drive` and its
// stream reader's line handler, links its transcripts back, sends the closing status events
// through `Exit::explaining`, and gives success or the error that ended the turn.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "run/child.hpp"
#include "run/continuation.hpp"
#include "run/error.hpp"
#include "run/images.hpp"
#include "run/loads.hpp"
#include "run/outlet.hpp"
#include "run/runs.hpp"
#include "run/timing.hpp"
#include "sandbox/session.hpp"
#include "sandbox/work.hpp"

namespace corvane::places {
struct Places;
}
namespace corvane::trust::grants {
struct Grants;
}
namespace corvane::sandbox {
class Sandbox;
}
namespace corvane::package {
class Writes;
}

namespace corvane::run {

// One turn as an adapter sees it, borrowed for the call.
struct Turn {
  // The engine session id the daemon knows; absent while a carried conversation is pending.
  std::optional<std::string> native;
  // The engine order: canonical folder, rewritten prompt, no record.
  cloud::protocol::RunOrder order;
  package::Writes& writes;
  const home::Home& home;
  const places::Places& places;
  const trust::grants::Grants& grants;
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  // The turn's recording.
  Outlet& outlet;
  std::shared_ptr<StopSignal> stop;
  timing::Timing& timing;
  Loads& loads;
  // Where the adapters' blocking steps run.
  boost::asio::any_io_executor pool;
  // What the engine's box is started for, so a later runner can tell the turn's end when this
  // one dies first; none for a turn nobody waits on.
  std::optional<sandbox::Work> work = std::nullopt;

  // New for a start; Resume or Fork with the order's native id, else the known one.
  [[nodiscard]] std::expected<Continuation, RunError> continuation(engine::Engine engine) const;
  // The session's own engine home, prepared, and seeded or begun.
  [[nodiscard]] std::expected<sandbox::session::SessionHome, RunError>
  session_home(engine::Engine engine, const Continuation& continuation) const;
  // Lists the home's transcripts in the user's own engine folder; a failure is only logged.
  void linked_back(const sandbox::session::SessionHome& home) const;

  // The turn's part of a child plan: session, folder, home, outlet, stop, timing, permission.
  [[nodiscard]] child::ChildPlan plan_of(std::string program, std::optional<std::string> stdin_text,
                                         child::Judge acts, child::Judge began) const;
};

// One engine adapter: drives the turn to its end.
using Adapter = std::function<boost::asio::awaitable<std::expected<void, RunError>>(Turn& turn)>;

// The adapters of the two engines; one left empty refuses its turns.
struct Adapters {
  Adapter claude;
  Adapter codex;
};

// The adapters of both engines, their prompts' images read through `images`.
[[nodiscard]] Adapters engines(const images::Seams& images);

// Hands the turn to its engine's adapter; the runner's own engine is refused as not runnable.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RunError>>
engine_turn(Turn& turn, const Adapters& adapters);

} // namespace corvane::run
