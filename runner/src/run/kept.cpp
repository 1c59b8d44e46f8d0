/*
 * Wraps a turn's checkpoint around the engine run: it is taken before the engine, the order is
 * rewritten if a rewound conversation waits to be carried over, and the result is settled or
 * discarded afterwards. The carry that opening returns is meant for the rewrite, and settling is
 * told whether one was used so that it can be cleared. Failures come back as values.
 */
#include "run/kept.hpp"

#include <fmt/format.h>

#include "home/home.hpp"

namespace corvane::run {

using checkpoint::CheckpointError;
using checkpoint::Store;

Opened open(const home::Home& home, const cloud::protocol::RunOrder& order,
            const std::optional<std::string>& native, const checkpoint::Fence& fence) {
  auto store = Store::of(home, order.session_id);
  if (!store)
    return Opened{std::unexpected(store.error()), std::nullopt};
  std::optional<checkpoint::Carry> carry;
  // An unreadable carry is logged and treated as absent, so the turn goes on with the native id it
  // was given.
  if (auto pending = store->carry(); !pending)
    home.log(fmt::format("the pending rewind of {} is unreadable: {}", order.session_id,
                         pending.error().message()));
  else
    carry = std::move(*pending);
  checkpoint::Turn turn;
  turn.carry = carry;
  turn.folder = order.folder;
  turn.prompt = order.prompt;
  // A pending carry means a fresh engine session, so the old native id must not be recorded with
  // this turn.
  turn.native = carry ? std::nullopt : native;
  turn.engine = order.engine;
  return Opened{store->take(turn, fence), std::move(carry)};
}

cloud::protocol::RunOrder driven(cloud::protocol::RunOrder order,
                                 const std::optional<checkpoint::Carry>& carry) {
  if (carry) {
    order.prompt = carry->opening(order.prompt);
    order.native_id.reset();
    order.mode = cloud::protocol::RunMode::Start;
  }
  // Runs after the carry has forced Start, so a record also goes before a carried opening. In
  // other modes the record is dropped unused.
  if (order.mode == cloud::protocol::RunMode::Start && order.record)
    order.prompt = fmt::format("{}\n\nThe user's message now:\n\n{}", *order.record, order.prompt);
  order.record.reset();
  return order;
}

std::expected<std::optional<event::CheckpointAct>, CheckpointError>
settled(const home::Home& home, const std::string& session, const SettleInput& input,
        const checkpoint::Fence& fence) {
  auto store = Store::of(home, session);
  if (!store)
    return std::unexpected(store.error());
  // An engine that did not start used up nothing: the turn is discarded and a pending carry stays
  // for the next one.
  if (!input.started) {
    if (auto gone = store->discard(input.turn); !gone)
      return std::unexpected(gone.error());
    return std::nullopt;
  }
  // The carry goes before the turn is settled. If clearing fails, settling is not tried; if
  // settling fails, the carry is already gone.
  if (input.carried)
    if (auto cleared = store->clear_carry(); !cleared)
      return std::unexpected(cleared.error());
  auto record = store->settle(input.turn, input.answer, fence);
  if (!record)
    return std::unexpected(record.error());
  event::CheckpointAct act;
  act.turn = record->turn;
  act.changes = record->changes;
  act.skipped = record->left();
  act.refused = record->refused;
  return act;
}

StorePair store_of(const home::Home& home, const std::string& session) {
  return StorePair{home.path(), session};
}

std::expected<checkpoint::Checkpoint, CheckpointError> summarise(const home::Home& home,
                                                                 const std::string& session) {
  auto store = Store::of(home, session);
  if (!store)
    return std::unexpected(store.error());
  auto carry = store->carry();
  if (!carry)
    return std::unexpected(carry.error());
  // While a carry is pending, the latest stored turn still tells of the conversation before the
  // rewind, so it is not offered for a summary.
  if (*carry)
    return std::unexpected(
        CheckpointError::no_conversation("the conversation was rewound and no turn has run since"));
  auto turns = store->turns();
  if (!turns)
    return std::unexpected(turns.error());
  if (turns->empty())
    return std::unexpected(CheckpointError::no_conversation("this session has no turn yet"));
  return store->load(turns->back());
}

} // namespace corvane::run
