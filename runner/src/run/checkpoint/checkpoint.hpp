#pragma once

// A session's checkpoint store: its turn records, the carried conversation, taking and
// settling a turn's checkpoint, restoring a folder to one, and the sweep of unused contents.
//
// Layout below `<home>/checkpoints/<session>/`: `turns/<20 digits>.json` (one record per turn),
// `carry.json`, and `objects/packs/<64 hex>.pack` (contents and listings).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "event/event.hpp"
#include "run/checkpoint/error.hpp"
#include "run/checkpoint/walk.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::run::checkpoint {

using Path = std::filesystem::path;
using walk::Fence;
using walk::Snapshot;

// One entry of a carried conversation.
struct Said {
  struct Exchange {
    std::string prompt;
    std::optional<std::string> answer;
    bool operator==(const Exchange&) const = default;
  };
  struct Summary {
    std::string text;
    bool operator==(const Summary&) const = default;
  };
  std::variant<Exchange, Summary> said;

  bool operator==(const Said&) const = default;
  // Bytes of its text: prompt and answer, or the summary.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::string written() const;
  static json::Result<Said> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

// What was said before, carried into the session's next turn.
struct Carry {
  std::vector<Said> said;

  bool operator==(const Carry&) const = default;
  // Drops the oldest entries until the text is at most 65,536 bytes.
  [[nodiscard]] Carry bounded() &&;
  [[nodiscard]] std::string opening(std::string_view message) const;
  static json::Result<Carry> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

// One turn's record.
struct Checkpoint {
  std::uint64_t turn = 0;
  std::string at;
  std::string folder;
  engine::Engine engine = engine::Engine::ClaudeCode;
  std::string prompt;
  std::optional<std::string> native;
  std::optional<std::string> answer;
  std::optional<Carry> carried;
  std::optional<Snapshot> files;
  std::optional<std::string> refused;
  std::vector<event::Changed> changes;

  bool operator==(const Checkpoint&) const = default;
  // The paths the snapshot left out, in order.
  [[nodiscard]] std::vector<std::string> left() const;
  static json::Result<Checkpoint> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
};

// The record and carry texts as stored; members named twice fail, except a left-out path
// given twice, whose later reason wins.
[[nodiscard]] json::Result<Checkpoint> checkpoint_of(std::string_view text);
[[nodiscard]] json::Result<Carry> carry_of(std::string_view text);

// Cuts a text to at most 8192 bytes at a character boundary, adding "…" when cut.
[[nodiscard]] std::string cut(std::string_view text);

// What a turn takes its checkpoint with.
struct Turn {
  std::optional<Carry> carry;
  Path folder;
  std::string prompt;
  std::optional<std::string> native;
  engine::Engine engine = engine::Engine::ClaudeCode;
};

// What settling a restore that was cut short did: every step it had taken was undone, but on
// the paths changed since it began, which stay as they are (`left`).
struct Recovered {
  std::uint64_t turn = 0;
  std::string folder;
  std::uint64_t undone = 0;
  std::vector<std::string> left;
};

// How the session's engine homes are forgotten (the boxes' own routine): true when the folder
// was removed, false when it did not exist.
using HomesForgotten = std::function<std::expected<bool, owner::IoError>(const Path&)>;

class Store {
public:
  [[nodiscard]] static std::expected<Store, CheckpointError> of(const home::Home& home,
                                                                std::string_view session);
  // The sessions with a checkpoint folder or an engine homes folder, ascending, each once.
  [[nodiscard]] static std::expected<std::vector<std::string>, CheckpointError>
  held(const home::Home& home);

  [[nodiscard]] const Path& root() const noexcept { return root_; }
  [[nodiscard]] Path objects() const { return root_ / "objects"; }
  [[nodiscard]] const Path& homes() const noexcept { return homes_; }
  [[nodiscard]] Path turn_path(std::uint64_t turn) const;
  [[nodiscard]] Path carry_path() const { return root_ / "carry.json"; }
  // The intent of a restore that has not settled.
  [[nodiscard]] Path intent_path() const { return root_ / "restore.json"; }

  [[nodiscard]] std::expected<std::vector<std::uint64_t>, CheckpointError> turns() const;
  [[nodiscard]] std::expected<Checkpoint, CheckpointError> load(std::uint64_t turn) const;
  [[nodiscard]] std::expected<void, CheckpointError> save(const Checkpoint& record) const;
  [[nodiscard]] std::expected<void, CheckpointError> discard(std::uint64_t turn) const;
  [[nodiscard]] std::expected<void, CheckpointError> sweep() const;
  [[nodiscard]] std::expected<bool, CheckpointError> forget(const HomesForgotten& homes) const;

  [[nodiscard]] std::expected<Checkpoint, CheckpointError> take(const Turn& turn,
                                                                const Fence& fence) const;
  [[nodiscard]] std::expected<Checkpoint, CheckpointError>
  settle(std::uint64_t turn, std::optional<std::string> answer, const Fence& fence) const;
  [[nodiscard]] std::expected<event::Restored, CheckpointError> restore(std::uint64_t turn,
                                                                        const Fence& fence) const;
  // Rolls back a restore of this session that was cut short, and removes what a killed writer
  // of the store or the restore left; none when no restore was pending. Taking a checkpoint and
  // restoring run it first.
  [[nodiscard]] std::expected<std::optional<Recovered>, CheckpointError> recover() const;

  [[nodiscard]] std::expected<std::optional<Carry>, CheckpointError> carry() const;
  [[nodiscard]] std::expected<void, CheckpointError> keep_carry(const Carry& carry) const;
  [[nodiscard]] std::expected<void, CheckpointError> clear_carry() const;
  [[nodiscard]] std::expected<Carry, CheckpointError> history_before(std::uint64_t turn) const;
  [[nodiscard]] std::expected<void, CheckpointError> summarise_from(std::uint64_t turn,
                                                                    std::string_view summary) const;
  [[nodiscard]] std::expected<std::string, CheckpointError>
  rewind_conversation(std::uint64_t turn) const;

private:
  Store(Path root, Path homes) : root_(std::move(root)), homes_(std::move(homes)) {}
  Path root_;
  Path homes_;
};

// Recovers every session of the home, each restore rolled back or failing logged; run before
// the daemon serves anything.
void recover_all(const home::Home& home);
// The runner log's line for a cut restore that was settled.
[[nodiscard]] std::string recovered_line(std::string_view session, const Recovered& recovered);

// What changed between two trees, by path in byte order.
[[nodiscard]] std::vector<event::Changed> changes(const walk::Node& before,
                                                  const walk::Node& after);

} // namespace corvane::run::checkpoint
