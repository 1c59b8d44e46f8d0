/*
 * Keeps the conversation that a session carries into its next turn as one JSON file, and rebuilds
 * it from the turn records. Summarising and rewinding both get the earlier exchanges from
 * history_before and write them with keep_carry. Rewinding then deletes records that history was
 * built on or follows, so its steps must stay in that order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "run/checkpoint/checkpoint.hpp"
#include "run/checkpoint/objects.hpp"

namespace corvane::run::checkpoint {

using owner::IoError;

// A missing file gives an empty optional, while one that cannot be read or parsed is an error, so
// damage is not taken for absence.
std::expected<std::optional<Carry>, CheckpointError> Store::carry() const {
  const Path path = carry_path();
  owner::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return std::optional<Carry>{};
    return std::unexpected(CheckpointError::failed(path, IoError::last()));
  }
  auto bytes = owner::read_whole(fd.get(), owner::unbounded);
  if (!bytes)
    return std::unexpected(CheckpointError::failed(path, std::move(bytes.error())));
  auto parsed = carry_of(*bytes);
  if (!parsed)
    return std::unexpected(CheckpointError::garbled(path, parsed.error().message()));
  return std::optional<Carry>{std::move(*parsed)};
}

std::expected<void, CheckpointError> Store::keep_carry(const Carry& carry) const {
  const Path path = carry_path();
  if (auto kept = objects::keep(path, json::compact(carry.to_json())); !kept)
    return std::unexpected(CheckpointError::failed(path, kept.error()));
  return {};
}

std::expected<void, CheckpointError> Store::clear_carry() const {
  const Path path = carry_path();
  // A file already gone counts as cleared, so a second call succeeds too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(CheckpointError::failed(path, IoError::last()));
  return {};
}

std::expected<Carry, CheckpointError> Store::history_before(std::uint64_t turn) const {
  auto record = load(turn);
  if (!record)
    return std::unexpected(record.error());
  // A record's own carry already holds all that came before it, so no older record is read.
  if (record->carried)
    return std::move(*record->carried);
  auto listed = turns();
  if (!listed)
    return std::unexpected(listed.error());
  std::vector<Said> exchanges; // newest first
  Carry base;
  // Walks back to the nearest earlier record with a carry. For turn 5, with a carry on 3 only, it
  // collects 4 and 3 and stops; the result is 3's carry, then exchange 3, then 4.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    if (*it >= turn)
      continue;
    auto earlier = load(*it);
    if (!earlier)
      return std::unexpected(earlier.error());
    exchanges.push_back(Said{Said::Exchange{cut(earlier->prompt), earlier->answer}});
    if (earlier->carried) {
      base = std::move(*earlier->carried);
      break;
    }
  }
  for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it)
    base.said.push_back(std::move(*it));
  return std::move(base).bounded();
}

std::expected<void, CheckpointError> Store::summarise_from(std::uint64_t turn,
                                                           std::string_view summary) const {
  auto history = history_before(turn);
  if (!history)
    return std::unexpected(history.error());
  // Added last, the summary is the newest entry, so bounding drops older ones first. The turn
  // records stay.
  history->said.push_back(Said{Said::Summary{cut(summary)}});
  return keep_carry(std::move(*history).bounded());
}

std::expected<std::string, CheckpointError> Store::rewind_conversation(std::uint64_t turn) const {
  auto record = load(turn);
  if (!record)
    return std::unexpected(record.error());
  auto history = history_before(turn);
  if (!history)
    return std::unexpected(history.error());
  // Written before any record is removed: a failure here leaves every turn in place.
  if (auto kept = keep_carry(*history); !kept)
    return std::unexpected(kept.error());
  auto listed = turns();
  if (!listed)
    return std::unexpected(listed.error());
  for (auto t : *listed) {
    if (t < turn)
      continue;
    const Path path = turn_path(t);
    if (::unlink(path.c_str()) != 0)
      return std::unexpected(CheckpointError::failed(path, IoError::last()));
  }
  if (auto swept = sweep(); !swept)
    return std::unexpected(swept.error());
  return std::move(record->prompt);
}

} // namespace corvane::run::checkpoint
