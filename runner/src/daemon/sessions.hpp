#pragma once

// The daemon's memory of the engine sessions on this machine: which process belongs to which
// session, the cloud's id of each engine session and back, where each began, the settings of
// driven runs and the per-turn record. It lives behind the daemon's sessions lock; nothing here
// waits, and nothing is kept on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "event/mirror.hpp"
#include "guard/tools/tools.hpp"
#include "harness/tools.hpp"
#include "instructions/instructions.hpp"
#include "process/process.hpp"

namespace corvane::daemon {

// A caller's processes, its parent first, as caller identification read them.
using Ancestry = std::vector<process::Ancestor>;

} // namespace corvane::daemon

namespace corvane::daemon::hooks::turn_end {
class Judgment;
} // namespace corvane::daemon::hooks::turn_end

namespace corvane::daemon::sessions {

// The most replies one turn has judged.
constexpr std::size_t judged_replies = 8;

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

// A session's instruction files behind a lock of their own, so that its tool calls extend them
// one after the other without holding the table's lock.
struct KeptInstructions {
  std::mutex lock;
  corvane::instructions::Instructions instructions;
};
using SharedInstructions = std::shared_ptr<KeptInstructions>;

// The turn-end record of a session's current turn.
struct TurnEnds {
  // The judgement of each reply this turn, by reply key.
  std::unordered_map<std::string, std::shared_ptr<hooks::turn_end::Judgment>> judgments;
  std::unordered_set<std::string> told;
  std::uint8_t holds = 0;
  bool closed = false;
  bool once = false;
};

// A map of at most `cap` entries that remembers when each was last written or looked up. A full
// map that gets a new key lets go of the entry least recently used among those `kept` does not
// hold; when it holds them all (every one a running turn's), the map grows past `cap` instead.
template <class K, class V> class Capped {
  using Map = std::unordered_map<K, V>;

public:
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  [[nodiscard]] iterator find(const K& key) { return used(map_.find(key)); }
  [[nodiscard]] const_iterator find(const K& key) const { return used(map_.find(key)); }
  [[nodiscard]] bool contains(const K& key) const { return find(key) != map_.end(); }
  [[nodiscard]] V& at(const K& key) { return find(key)->second; }
  [[nodiscard]] iterator end() noexcept { return map_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return map_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return map_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

  // Inserts or replaces `key`; `kept(key, value)` says an entry must stay.
  template <class Kept> void put(const K& key, V value, const Kept& kept) {
    if (auto at = find(key); at != map_.end()) {
      at->second = std::move(value);
      return;
    }
    if (map_.size() >= cap) {
      for (auto oldest = order_.rbegin(); oldest != order_.rend(); ++oldest) {
        if (!kept((*oldest)->first, (*oldest)->second)) {
          erase((*oldest)->first);
          break;
        }
      }
    }
    placed(key, std::move(value));
  }
  // Inserts or replaces `key`, letting go of nothing: for maps whose every entry must stay.
  void put_kept(const K& key, V value) {
    if (auto at = find(key); at != map_.end())
      at->second = std::move(value);
    else
      placed(key, std::move(value));
  }

  bool erase(const K& key) {
    auto at = where_.find(key);
    if (at == where_.end())
      return false;
    order_.erase(at->second);
    where_.erase(at);
    return map_.erase(key) > 0;
  }
  template <class Which> void erase_if(Which which) {
    for (auto at = map_.begin(); at != map_.end();) {
      if (which(*at)) {
        auto place = where_.find(at->first);
        order_.erase(place->second);
        where_.erase(place);
        at = map_.erase(at);
      } else {
        ++at;
      }
    }
  }

private:
  void placed(const K& key, V value) {
    auto [at, _] = map_.emplace(key, std::move(value));
    order_.push_front(&*at);
    where_[key] = order_.begin();
  }
  // Moves the entry to the front of the order; iterating the map meanwhile is unaffected.
  template <class It> It used(It at) const {
    if (at != map_.end())
      order_.splice(order_.begin(), order_, where_.at(at->first));
    return at;
  }

  Map map_;
  // The entries, most recently used first (a map's entries stay where they are while it
  // grows). Reading is a use too, so lookups made under the table's lock move their entry.
  using Order = std::list<typename Map::value_type*>;
  mutable Order order_;
  mutable std::unordered_map<K, typename Order::iterator> where_;
};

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
  // The driven session of the first ancestor bound to one, anywhere in the ancestry.
  [[nodiscard]] std::optional<std::string> driven_in(Ancestry ancestry) const;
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
  // The judgement cell of a reply: the one it has, a new one while the turn has judged fewer
  // than `judged_replies` replies, else none.
  [[nodiscard]] std::shared_ptr<hooks::turn_end::Judgment> judgment(const std::string& session,
                                                                    const std::string& key);

  // Keeps the session's instruction files, replacing an earlier set.
  void keep_instructions(const std::string& session, corvane::instructions::Instructions kept);
  // The session's instruction files; none before its start kept them.
  [[nodiscard]] SharedInstructions instructions_of(const std::string& session) const;

  // Records the tools a served server listed for the session, under "<server>__<tool>".
  void saw(const std::string& session, std::string_view server,
           std::span<const std::pair<std::string, guard::tools::Hints>> tools);
  // The hints the session's served servers gave their tools; none before any listing.
  [[nodiscard]] const guard::tools::Sighted* sighted_of(const std::string& session) const;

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
  // Takes the pid's binding out of `pids_` and `driving_`.
  void unbind(std::uint32_t pid);

  // Puts an entry of a map keyed by session, letting go of no running turn's.
  template <class V> void put(Capped<std::string, V>& map, const std::string& session, V value) {
    map.put(session, std::move(value),
            [this](const std::string& key, const V&) { return is_driven(key); });
  }

  Capped<std::string, Known> known_;
  Capped<std::string, std::string> natives_;
  Capped<std::uint32_t, Bound> cli_pids_;
  Capped<std::uint32_t, std::string> pids_;
  // How many pids of `pids_` each driven session has, so a running turn is known at once.
  std::unordered_map<std::string, std::size_t> driving_;
  std::unordered_set<std::uint32_t> heard_;
  Capped<std::string, Folders> begun_;
  Capped<std::string, RunPermission> permissions_;
  Capped<std::string, harness::tools::ToolPolicy> tools_;
  std::unordered_set<std::string> noted_;
  Capped<std::string, TurnEnds> turn_ends_;
  Capped<std::string, event::mirror::AgentLedger> ledgers_;
  Capped<std::string, SharedInstructions> instructions_;
  Capped<std::string, guard::tools::Sighted> sighted_;
};

// The daemon's session table as a service reaches it: each use holds the table's lock for one
// section that cannot wait, so the lock is never held across a wait.
class Table {
public:
  Table(std::mutex& lock, Sessions& sessions) noexcept : lock_(lock), sessions_(sessions) {}

  template <class Work> decltype(auto) with(Work&& work) const {
    std::lock_guard hold(lock_);
    return std::forward<Work>(work)(sessions_);
  }

private:
  std::mutex& lock_;
  Sessions& sessions_;
};

} // namespace corvane::daemon::sessions
