#pragma once

// Engine hook calls turned into session events, so that the cloud sees a session the runner
// did not start as it sees a turn the runner drives.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/hook.hpp"
#include "event/event.hpp"
#include "moment/moment.hpp"
#include "json/json.hpp"

namespace corvane::event::mirror {

// The subagents seen in one session, so each gets at most one start and one end. It has no
// lock of its own: the caller holds the lock over the session's bookkeeping.
class AgentLedger {
public:
  // Past this many subagents a new one is not recorded and nothing is reported for it.
  static constexpr std::size_t capacity = 512;

  // Records an unknown subagent and appends its running status; otherwise nothing.
  void open(const Agent& agent, Engine engine, std::vector<Event>& events);
  // Opens the subagent when needed, then reports its end once: a reply holding `text` when
  // that is not empty, and a done status, both carrying the record first seen under the id.
  void close(const Agent& agent, std::string_view text, Engine engine, std::vector<Event>& events);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

private:
  struct Entry {
    Agent agent;
    bool ended = false;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// The hook's subagent, when "agent_id" and "agent_type" are both non-empty strings.
[[nodiscard]] std::optional<Agent> hook_agent(const json::Value& payload);

// The events of one hook call, in order; possibly none. Each is stamped now and comes from the
// source "hook".
[[nodiscard]] std::vector<Event> events(const engine::hook::Call& call, AgentLedger& ledger);

} // namespace corvane::event::mirror
