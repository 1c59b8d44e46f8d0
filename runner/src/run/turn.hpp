#pragma once

// The turn task: a run order from admission to its settled checkpoint. It admits the order,
// takes the session's turn lock, reports the prompt, rewrites a leading skill name, opens the
// stop signal, asks the box, takes the checkpoint, runs the engine through its adapter,
// settles the checkpoint, and releases what it took with its timing logged.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "run/adapter.hpp"
#include "run/error.hpp"
#include "run/outlet.hpp"
#include "run/rewind.hpp"
#include "run/runs.hpp"
#include "sandbox/work.hpp"

namespace corvane::run {

// The daemon's parts a turn borrows for the task's lifetime.
struct RunContext {
  Runs& runs;
  package::Writes& writes;
  const home::Home& home;
  const places::Places& places;
  // The grants of the laws in force, taken when the task started; the caller keeps them.
  const trust::grants::Grants& grants;
  std::shared_ptr<const sandbox::Sandbox> sandbox;
  // The daemon's own outlet.
  Outlet& outlet;
  // The engine session id the daemon knew for the session when the task started.
  std::optional<std::string> known;
  // The blocking pool.
  boost::asio::any_io_executor pool;
  const Adapters& adapters;
  // The grants of the laws in force now, read again once the turn lock is held: an order that
  // waited is admitted and run under them. Without it, or when it gives none, `grants` stand.
  std::function<std::shared_ptr<const trust::grants::Grants>()> grants_now = {};
};

// Admits the order against the context's grants and puts its canonical folder in; a refusal is
// logged and, for a public session of a runnable engine, reported as a failed turn.
[[nodiscard]] bool admitted(const RunContext& context, cloud::protocol::RunOrder& order);
// Tells the cloud the turn failed: a note and a failed status with the error's message.
void failed(Outlet& outlet, const cloud::protocol::RunOrder& order, const RunError& error);

// Carries out one run order; everything it reports goes through the outlet and the log.
[[nodiscard]] boost::asio::awaitable<void> turn(RunContext context,
                                                cloud::protocol::RunOrder order);

// What the cloud is told of a turn a restart of the runner cut.
inline constexpr std::string_view restarted = "the runner restarted while this turn ran";

// Tells the end of the turns of boxes an earlier runner left: each turn's checkpoint settled
// and reported, then its failure, under the session's turn lock. Works of other kinds are
// passed over.
[[nodiscard]] boost::asio::awaitable<void> cut(RunContext context,
                                               std::vector<sandbox::Work> works);

// A rewind's hidden summary turn, whose caller holds the session's turn lock: admitted once,
// registered as the session's running turn and recorded quietly. Gives the recording's answer
// (none when the engine said nothing) or the failure's text. Borrows the context.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
summary_turn(const RunContext& context, SummaryOrder summary);

} // namespace corvane::run
