#pragma once

// The daemon's memory of the engine sessions on this machine: which process belongs to which
// session, the cloud's id of each engine session and back, where each began, the settings of
// driven runs and the per-turn record. It lives behind the daemon's sessions lock; nothing here
// waits, and nothing is kept on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/engine.hpp"
#include "event/mirror.hpp"
#include "harness/tools.hpp"
#include "process/process.hpp"

namespace corvane::daemon::sessions {

// The most entries one map of the table holds.
constexpr std::size_t cap = 4096;
// The most folders one session keeps as where it began.
constexpr std::size_t begun_max = 64;

// How a driven run may act without asking.
enum class RunPermission : std::uint8_t { Plan, Ask, AcceptEdits, Auto, DontAsk, Bypass };

struct Known {
  std::optional<std::string> native;
  bool hand = false;
  engine::Engine engine{};
};

struct Bound {
  // When the bound process started; none when it could not be read.
  std::optional<std::uint64_t> began;
  std::string session;
};

// The turn-end record of a session's current turn.
struct TurnEnds {
  std::unordered_set<std::string> told;
  std::uint8_t holds = 0;
  bool closed = false;
  bool once = false;
};

// Inserts or replaces `key`; a full map that gets a new key first loses the first entry its
// own iteration yields.
template <class Map, class K, class V> void evicting(Map& map, K&& key, V&& value) {
  auto at = map.find(key);
  if (at != map.end()) {
    at->second = std::forward<V>(value);
    return;
  }
  if (map.size() >= cap)
    map.erase(map.begin());
  map.emplace(std::forward<K>(key), std::forward<V>(value));
}

// When a process started, as the table compares it; none for a process gone or unreadable.
[[nodiscard]] std::optional<std::uint64_t> began_now(std::uint32_t pid);

// Whether a zero signal reaches `pid`, or is refused only for lack of permission.
[[nodiscard]] bool alive(std::uint32_t pid);

class Sessions {
public:
  using Ancestry = std::span<const process::Ancestor>;
  using Folders = std::vector<std::filesystem::path>;

  void remember(const std::string& session, engine::Engine engine, bool hand,
                std::optional<std::string> native);
  [[nodiscard]] std::optional<std::string> native_of(const std::string& session) const;
  [[nodiscard]] std::optional<engine::Engine> engine_of(const std::string& session) const;
  [[nodiscard]] std::optional<std::string> by_native(const std::string& native) const;
  void spawned(std::uint32_t pid, const std::string& session, std::filesystem::path folder);
  void permit(const std::string& session, RunPermission mode);
  void choose_tools(const std::string& session, harness::tools::ToolPolicy policy);
  void ended(std::uint32_t pid);
  [[nodiscard]] bool is_driven(const std::string& session) const;
  [[nodiscard]] std::optional<RunPermission> permission_of(const std::string& session) const;
  [[nodiscard]] harness::tools::ToolPolicy tools_of(const std::string& session) const;
  [[nodiscard]] const std::string* cli_session(std::uint32_t pid) const;
  // The same for an ancestor, by the start its walk read; /proc is read only when it read none.
  [[nodiscard]] const std::string* cli_session(const process::Ancestor& ancestor) const;
  void bind_cli(std::uint32_t pid, const std::string& session);
  [[nodiscard]] bool bind_live(std::uint32_t pid, const std::string& session);
  void heard_from(Ancestry ancestry, bool verified);
  [[nodiscard]] std::optional<std::string> local(Ancestry ancestry) const;
  [[nodiscard]] Folders switched(Ancestry ancestry, const std::optional<std::string>& native);

  void begun_in(const std::string& session, const Folders& inherited,
                const std::optional<std::filesystem::path>& working);
  [[nodiscard]] Folders begun_of(const std::string& session) const;
  [[nodiscard]] std::optional<std::filesystem::path> folder_of(const std::string& session) const;
  [[nodiscard]] Folders begun_above(Ancestry ancestry) const;

  // Whether the key was already there.
  [[nodiscard]] bool noted_at_the_tool(const std::string& key);
  // Whether the key was there; it is not any more.
  bool forget_noted(const std::string& key);

  void turn_began(const std::string& session);
  [[nodiscard]] TurnEnds& turn_ends_of(const std::string& session);
  [[nodiscard]] bool told(const std::string& session, bool judged, const std::string& key,
                          int kind);

  // The subagents seen in a session's hooks, made empty on first use.
  [[nodiscard]] event::mirror::AgentLedger& ledger(const std::string& session);

  [[nodiscard]] const Known* known(const std::string& session) const;
  [[nodiscard]] bool heard(std::uint32_t pid) const { return heard_.contains(pid); }
  [[nodiscard]] std::size_t cli_bindings() const noexcept { return cli_pids_.size(); }
  [[nodiscard]] std::size_t noted_keys() const noexcept { return noted_.size(); }
  [[nodiscard]] std::size_t known_count() const noexcept { return known_.size(); }
  [[nodiscard]] std::size_t heard_count() const noexcept { return heard_.size(); }

private:
  [[nodiscard]] const std::string* driven_by(std::uint32_t pid) const;

  std::unordered_map<std::string, Known> known_;
  std::unordered_map<std::string, std::string> natives_;
  std::unordered_map<std::uint32_t, Bound> cli_pids_;
  std::unordered_map<std::uint32_t, std::string> pids_;
  std::unordered_set<std::uint32_t> heard_;
  std::unordered_map<std::string, Folders> begun_;
  std::unordered_map<std::string, RunPermission> permissions_;
  std::unordered_map<std::string, harness::tools::ToolPolicy> tools_;
  std::unordered_set<std::string> noted_;
  std::unordered_map<std::string, TurnEnds> turn_ends_;
  std::unordered_map<std::string, event::mirror::AgentLedger> ledgers_;
};

} // namespace corvane::daemon::sessions
