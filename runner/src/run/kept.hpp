#pragma once

// A turn's checkpoint: opened before the engine with the pending carried conversation, folded
// into the order the engine sees, and settled after it. Each step opens the session's store
// anew and runs where blocking is allowed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/protocol.hpp"
#include "event/event.hpp"
#include "run/checkpoint/checkpoint.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::run {

// What opening a turn's checkpoint gives.
struct Opened {
  std::expected<checkpoint::Checkpoint, checkpoint::CheckpointError> checkpoint;
  std::optional<checkpoint::Carry> carry;
};

// What settling is handed after the engine.
struct SettleInput {
  std::optional<std::string> answer;
  std::uint64_t turn = 0;
  bool carried = false;
  bool started = false;
};

// The runner home and the session a blocking step opens its store with.
struct StorePair {
  std::filesystem::path home;
  std::string session;
};

// Opens the session's store, reads the pending carry and takes the turn's checkpoint. The
// order is the admitted one after the skill rewrite; `native` the order's or the known one.
[[nodiscard]] Opened open(const home::Home& home, const cloud::protocol::RunOrder& order,
                          const std::optional<std::string>& native, const checkpoint::Fence& fence);
// The order the engine sees: a pending carry opens a fresh session whose prompt tells what was
// said; a fresh session's order puts its record before the prompt; no record is left.
[[nodiscard]] cloud::protocol::RunOrder driven(cloud::protocol::RunOrder order,
                                               const std::optional<checkpoint::Carry>& carry);
// Settles the turn's checkpoint once the engine ended, or discards it when the engine never
// started (none then).
[[nodiscard]] std::expected<std::optional<event::CheckpointAct>, checkpoint::CheckpointError>
settled(const home::Home& home, const std::string& session, const SettleInput& input,
        const checkpoint::Fence& fence);
[[nodiscard]] StorePair store_of(const home::Home& home, const std::string& session);
// The record of the session's latest turn, for a summary of its conversation.
[[nodiscard]] std::expected<checkpoint::Checkpoint, checkpoint::CheckpointError>
summarise(const home::Home& home, const std::string& session);

} // namespace corvane::run
