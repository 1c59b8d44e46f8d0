#pragma once

// Claude Code's stream-json output read line by line: the session events, live text and rate
// windows a turn reports, the engine's session id, the two signs the hooks-liveness watch
// reads, and the attribution of the gateway's relayed tools to their own servers. Only the
// members named here are read; a member of the wrong type counts as absent, and no line fails.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/protocol.hpp"
#include "event/event.hpp"
#include "guard/tools/tools.hpp"
#include "json/json.hpp"

namespace corvane::run::claude::stream {

// The most tool calls, subagents and background tasks one turn keeps track of.
inline constexpr std::size_t tracked_limit = 4096;

struct PendingTool {
  std::string name;
  json::Value input;
  std::optional<event::Agent> agent; // the subagent the call was made in
};

class Stream {
public:
  // The events the line yields, in order.
  [[nodiscard]] std::vector<event::Event> take(const json::Value& line);
  [[nodiscard]] std::optional<event::Delta> delta(const json::Value& line) const;
  [[nodiscard]] std::optional<cloud::protocol::Windows> rated(const json::Value& line) const;
  // The closing events: every open subagent stopped, then the turn's final status.
  [[nodiscard]] std::vector<event::Event> finish(bool success, bool stopped);

  // Claude Code's session id, from the first "init" line.
  [[nodiscard]] const std::optional<std::string>& session() const noexcept { return session_; }
  [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }
  [[nodiscard]] std::size_t agents() const noexcept { return agents_.size(); }

private:
  [[nodiscard]] std::optional<event::Agent> parent_of(const json::Value& line) const;
  void init(const json::Value& line, std::vector<event::Event>& out);
  void assistant(const json::Value& line, std::vector<event::Event>& out);
  void user(const json::Value& line, std::vector<event::Event>& out);

  std::optional<std::string> session_;
  std::map<std::string, PendingTool> pending_;
  std::map<std::string, event::Agent> agents_;
  std::set<std::string> backgrounded_;
  bool initialised_ = false;
  bool errored_ = false;
  bool unkept_ = false;
};

// The line shows the engine acting: a user, assistant or stream event line.
[[nodiscard]] bool acts(const json::Value& line);
// The line is Claude Code's report that its session-start hook ran and succeeded.
[[nodiscard]] bool session_began(const json::Value& line);

// "mcp__", the server's name with every character but an ASCII letter, digit or "-" made "_",
// then "__": how Claude Code names a server's tools.
[[nodiscard]] std::string tool_prefix_of(std::string_view server);
[[nodiscard]] bool is_gateway(const json::Value& server);
[[nodiscard]] std::optional<cloud::protocol::RateWindow> window_of(const json::Value& window);

// Rewrites a `loaded` value so the tools the gateway relays stand under their own servers, each
// tool with its risk from the session's hints (none when the session has none).
void attribute(json::Value& loaded, const guard::tools::Sighted* hints);

} // namespace corvane::run::claude::stream

namespace corvane::run::claude {
using stream::Stream;
}
