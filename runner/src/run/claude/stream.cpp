/*
 * Turns Claude Code's JSON output lines into the runner's events, live text deltas and rate
 * windows. Stream::take dispatches on a line's type and keeps the state that joins lines: tool
 * calls waiting for a result, agents still running, and which of those run in the background.
 * Stream::delta and Stream::rated only read, and finish closes the agents left over and gives the
 * turn's last status from the flags take has set. The free functions at the end work on single
 * values; attribute rewrites the list of loaded servers that init builds. Members of the wrong
 * type are mostly read as absent, so an odd line yields less rather than failing.
 */
#include "run/claude/stream.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "clock/clock.hpp"
#include "harness/label_rule.hpp"
#include "text/text.hpp"

namespace corvane::run::claude::stream {

namespace {

using event::Engine;
using event::Event;
using event::Kind;
using event::Source;
using event::Status;

constexpr Engine claude_code = Engine::ClaudeCode;

// One lasting null, so that `at` can return a reference even when there is no member to refer to.
const json::Value& none() {
  static const json::Value null;
  return null;
}

// The member, or null when the value is no object or lacks it.
const json::Value& at(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return none();
  auto found = value.find(key);
  // The reference points into `value`, so it must not outlive the line it was read from.
  return found == value.end() ? none() : *found;
}

bool is_text(const json::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::optional<std::string> text_at(const json::Value& value, std::string_view key) {
  const auto& member = at(value, key);
  if (!member.is_string())
    return std::nullopt;
  return member.get<std::string>();
}

std::string type_of(const json::Value& line) {
  return text_at(line, "type").value_or("");
}

Event made(Kind kind) {
  return Event::make(kind, claude_code, Source::Stream);
}

Event status_of(Status status, std::optional<event::Agent> agent) {
  auto out = Event::status_event(claude_code, Source::Stream, status);
  out.agent = std::move(agent);
  return out;
}

bool blank(std::string_view text) {
  return text::trimmed_white_space(text).empty();
}

// A count taken only when it is a non-negative whole number.
std::uint64_t count(const json::Value& usage, std::string_view key) {
  const auto& v = at(usage, key);
  // The unsigned form is asked first because the integer test below accepts it too, and a count
  // above the signed maximum would turn negative there. A fraction, a negative number or a missing
  // member counts as 0.
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

std::uint64_t saturated(std::uint64_t a, std::uint64_t b) {
  // Compared by subtraction, since a + b could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

json::Value copy_or_empty(const json::Value& line, std::string_view key) {
  const auto& v = at(line, key);
  return v.is_null() ? json::Value::array() : v;
}

// Sorts the flat list of tool names under the servers they belong to. With a server "my server"
// the prefix is "mcp__my_server__", so "mcp__my_server__read" becomes its tool "read". The risk
// stays null until `attribute` fills it in. A server without a name is copied without a tool list
// from here.
json::Value servers_of(const json::Value& line) {
  std::vector<std::string> tools;
  if (const auto& list = at(line, "tools"); list.is_array())
    for (const auto& tool : list)
      if (tool.is_string())
        tools.push_back(tool.get<std::string>());
  json::Value out = json::Value::array();
  const auto& servers = at(line, "mcp_servers");
  if (!servers.is_array())
    return out;
  for (const auto& server : servers) {
    json::Value copy = server;
    if (auto name = text_at(copy, "name"); name && !name->empty()) {
      const auto prefix = tool_prefix_of(*name);
      json::Value named = json::Value::array();
      for (const auto& tool : tools)
        if (tool.size() > prefix.size() && tool.starts_with(prefix))
          named.push_back({{"name", tool.substr(prefix.size())}, {"risk", nullptr}});
      copy["tools"] = std::move(named);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

} // namespace

// The agent a line belongs to, found by the id of the call that started it. Once that agent has
// closed, its later lines count as the main conversation's.
std::optional<event::Agent> Stream::parent_of(const json::Value& line) const {
  if (agents_.empty())
    return std::nullopt;
  auto parent = text_at(line, "parent_tool_use_id");
  if (!parent)
    return std::nullopt;
  auto found = agents_.find(*parent);
  if (found == agents_.end())
    return std::nullopt;
  return found->second;
}

std::vector<Event> Stream::take(const json::Value& line) {
  std::vector<Event> out;
  const auto type = type_of(line);
  if (type == "system") {
    const auto subtype = text_at(line, "subtype").value_or("");
    if (subtype == "init") {
      init(line, out);
    } else if (subtype == "task_started") {
      const auto id = text_at(line, "tool_use_id");
      // Marked so that `user` does not take this call's result for the agent's end; the mark must
      // therefore arrive before the result does.
      if (at(line, "is_backgrounded") == true && id && !id->empty() &&
          backgrounded_.size() < tracked_limit)
        backgrounded_.insert(*id);
    } else if (subtype == "informational") {
      const auto& outcome = at(line, "prompt_submit_outcome");
      // Asks for the member itself because `at` gives null both for a missing member and for one
      // that is null.
      if (line.is_object() && line.contains("prompt_submit_outcome")) {
        // Remembered for `finish`, which then reports the turn as failed even when the exit was a
        // success.
        if (at(outcome, "prompt_kept") == false)
          unkept_ = true;
        auto text = event::present_text(outcome, "reason");
        if (!text)
          text = event::present_text(line, "content");
        if (text)
          out.push_back(made(Kind::Note).with_text(std::move(*text)));
      }
    } else if (subtype == "task_notification") {
      // The end of a task by its own notice. An agent whose call result has already closed it is
      // no longer in the map, so it is not closed twice.
      const auto id = text_at(line, "tool_use_id").value_or("");
      backgrounded_.erase(id);
      if (auto found = agents_.find(id); found != agents_.end()) {
        auto agent = std::move(found->second);
        agents_.erase(found);
        const auto status = text_at(line, "status").value_or("");
        out.push_back(status_of(status == "completed" ? Status::Done
                                : status == "failed"  ? Status::Failed
                                                      : Status::Stopped,
                                std::move(agent)));
      }
    }
  } else if (type == "result") {
    const auto& usage = at(line, "usage");
    auto event = made(Kind::Usage);
    // Tokens written to the cache count as input while those read from it stand apart: 100 input,
    // 20 created and 500 read give 120 and 500. Missing usage still gives an event, with zeros.
    event.usage = event::Usage{
        saturated(count(usage, "input_tokens"), count(usage, "cache_creation_input_tokens")),
        count(usage, "output_tokens"), count(usage, "cache_read_input_tokens")};
    out.push_back(std::move(event));
    const auto& is_error = at(line, "is_error");
    // Each result line sets this anew, so the last one decides.
    errored_ = is_error.is_boolean() && is_error.get<bool>();
  } else if (type == "assistant") {
    assistant(line, out);
  } else if (type == "user") {
    user(line, out);
  }
  return out;
}

void Stream::init(const json::Value& line, std::vector<Event>& out) {
  // Only the first init line counts, even when it carries no session id, so the session and the
  // loaded list are reported at most once.
  if (initialised_)
    return;
  initialised_ = true;
  if (auto id = event::present_text(line, "session_id"))
    session_ = std::move(*id);
  json::Value loaded = {{"plugins", copy_or_empty(line, "plugins")},
                        {"skills", copy_or_empty(line, "skills")},
                        {"agents", copy_or_empty(line, "agents")},
                        {"mcpServers", servers_of(line)}};
  auto event = made(Kind::Note).with_text("loaded");
  event.loaded = std::move(loaded);
  out.push_back(std::move(event));
}

void Stream::assistant(const json::Value& line, std::vector<Event>& out) {
  const auto& content = at(at(line, "message"), "content");
  if (!content.is_array())
    return;
  const auto parent = parent_of(line);
  for (const auto& block : content) {
    const auto kind = type_of(block);
    if (kind == "tool_use") {
      const auto id = text_at(block, "id").value_or("");
      const auto name = text_at(block, "name").value_or("");
      // A copy, because the call outlives this line while it waits for its result.
      const json::Value input = at(block, "input");
      // The agent is announced and tracked together: past the limit it gets neither, so no running
      // status is left without an entry to close it.
      if ((name == "Agent" || name == "Task") && agents_.size() < tracked_limit) {
        event::Agent agent{id,
                           event::present_text(input, "subagent_type").value_or("general-purpose"),
                           text_at(input, "description").value_or("")};
        out.push_back(status_of(Status::Running, agent));
        agents_.insert_or_assign(id, std::move(agent));
      }
      // Agent calls are kept here as well, so their result gives a tool event besides the agent's
      // status. A call past the limit gives no tool event.
      if (pending_.size() < tracked_limit)
        pending_.insert_or_assign(id, PendingTool{name, input, parent});
    } else if (kind == "text") {
      auto text = text_at(block, "text");
      if (text && !blank(*text)) {
        auto event = made(Kind::Reply).with_text(std::move(*text));
        event.agent = parent;
        out.push_back(std::move(event));
      }
    }
  }
}

void Stream::user(const json::Value& line, std::vector<Event>& out) {
  const auto& content = at(at(line, "message"), "content");
  const auto parent = parent_of(line);
  // Inside an agent, a message made of text alone is the prompt the agent was given. One that also
  // holds a tool result falls through to the results below.
  if (parent) {
    bool prompt = content.is_string();
    if (content.is_array()) {
      prompt = true;
      for (const auto& block : content)
        prompt = prompt && type_of(block) == "text";
    }
    if (prompt) {
      std::string text;
      if (content.is_array()) {
        for (const auto& block : content) {
          // A text block's readable text is its "text".
          const auto& inner = at(block, "text");
          auto part = inner.is_string() ? inner.get<std::string>() : event::content_text(block);
          if (part.empty())
            continue;
          if (!text.empty())
            text += '\n';
          text += part;
        }
      }
      // Reached by string content, and by blocks that gave no text.
      if (text.empty())
        text = event::content_text(content);
      auto event = made(Kind::Prompt).with_text(std::move(text));
      event.agent = parent;
      out.push_back(std::move(event));
      return;
    }
  }
  if (!content.is_array())
    return;
  for (const auto& block : content) {
    if (type_of(block) != "tool_result")
      continue;
    const auto id = text_at(block, "tool_use_id").value_or("");
    auto output = event::content_text(at(block, "content"));
    const bool failed = at(block, "is_error") == true;
    // A result whose call was not kept gives no tool event, but may still close an agent below.
    if (auto found = pending_.find(id); found != pending_.end()) {
      auto call = std::move(found->second);
      pending_.erase(found);
      auto event = made(Kind::Tool)
                       .with_tool(event::ToolAct::make(claude_code, call.name,
                                                       std::move(call.input), std::move(output)));
      event.agent = std::move(call.agent);
      out.push_back(std::move(event));
    }
    // The result of a background call does not end its agent, which stays tracked until its task
    // notification or `finish`.
    if (backgrounded_.contains(id))
      continue;
    if (auto found = agents_.find(id); found != agents_.end()) {
      auto agent = std::move(found->second);
      agents_.erase(found);
      out.push_back(status_of(failed ? Status::Failed : Status::Done, std::move(agent)));
    }
  }
}

// Reads the tracked agents without changing them. The caller asks for the delta before `take`, so
// the line is matched with the agents as they stood when it arrived.
std::optional<event::Delta> Stream::delta(const json::Value& line) const {
  if (type_of(line) != "stream_event")
    return std::nullopt;
  const auto& event = at(line, "event");
  if (!is_text(at(event, "type"), "content_block_delta"))
    return std::nullopt;
  const auto& delta = at(event, "delta");
  const auto kind = type_of(delta);
  std::optional<std::string> text;
  event::DeltaKind which{};
  if (kind == "text_delta") {
    text = event::present_text(delta, "text");
    which = event::DeltaKind::ReplyDelta;
  } else if (kind == "thinking_delta") {
    text = event::present_text(delta, "thinking");
    which = event::DeltaKind::ThinkingDelta;
  }
  // Other kinds of delta leave the text unset and end here, so the default of `which` is not used.
  if (!text)
    return std::nullopt;
  std::optional<event::Agent> agent;
  if (auto parent = text_at(line, "parent_tool_use_id"))
    if (auto found = agents_.find(*parent); found != agents_.end())
      agent = found->second;
  return event::Delta::make(which, claude_code, std::move(agent), std::move(*text));
}

std::optional<cloud::protocol::Windows> Stream::rated(const json::Value& line) const {
  if (type_of(line) != "rate_limit_event")
    return std::nullopt;
  const auto& info = at(line, "rate_limit_info");
  if (!info.is_object())
    return std::nullopt;
  const auto& unified = at(info, "unifiedWindows");
  // Looks for a window under its own key first, then in the info itself when that is of the asked
  // type. With "rateLimitType" "seven_day" and a utilization of 0.42 but no unified windows, only
  // the weekly window is filled, with 42.
  auto window = [&](std::string_view key) -> std::optional<cloud::protocol::RateWindow> {
    if (unified.is_object())
      if (auto found = window_of(at(unified, key)))
        return found;
    if (is_text(at(info, "rateLimitType"), key))
      return window_of(info);
    return std::nullopt;
  };
  cloud::protocol::Windows out{window("five_hour"), window("seven_day")};
  if (!out.five_hour && !out.weekly)
    return std::nullopt;
  return out;
}

// Agents still tracked are closed as stopped before the turn's own status, which names no agent
// and comes last. Calls still waiting for a result are not reported.
std::vector<Event> Stream::finish(bool success, bool stopped) {
  std::vector<Event> out;
  for (auto& [id, agent] : agents_)
    out.push_back(status_of(Status::Stopped, std::move(agent)));
  agents_.clear();
  // A stop wins over a failure, so a stopped turn that also reported an error is shown as stopped.
  const Status last = stopped                ? Status::Stopped
                      : !success || errored_ ? Status::Failed
                      : unkept_              ? Status::Failed
                                             : Status::Done;
  out.push_back(status_of(last, std::nullopt));
  return out;
}

bool acts(const json::Value& line) {
  const auto type = type_of(line);
  return type == "user" || type == "assistant" || type == "stream_event";
}

// True only for a successful SessionStart hook response; the same hook with another outcome does
// not count.
bool session_began(const json::Value& line) {
  return type_of(line) == "system" && is_text(at(line, "subtype"), "hook_response") &&
         is_text(at(line, "hook_event"), "SessionStart") && is_text(at(line, "outcome"), "success");
}

// Builds the start of the tool names of one server: "plugin:corvane:corvane" gives
// "mcp__plugin_corvane_corvane__". Replacement goes byte by byte, so a letter of two UTF-8 bytes
// becomes two underscores.
std::string tool_prefix_of(std::string_view server) {
  std::string out = "mcp__";
  for (char c : server) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? c : '_';
  }
  return out + "__";
}

bool is_gateway(const json::Value& server) {
  const auto& name = at(server, "name");
  return is_text(name, "corvane") || is_text(name, "plugin:corvane:corvane");
}

// Turns a used fraction into a whole percentage, 0.426 into 43, and adds the reset time when it is
// a whole number.
std::optional<cloud::protocol::RateWindow> window_of(const json::Value& window) {
  const auto& utilization = at(window, "utilization");
  if (!utilization.is_number())
    return std::nullopt;
  const double used = utilization.get<double>();
  if (!std::isfinite(used))
    return std::nullopt;
  // Clamped before the narrowing below: 1.2 gives 100 and -0.1 gives 0, and both fit the byte.
  const double percent = std::clamp(std::round(used * 100.0), 0.0, 100.0);
  cloud::protocol::RateWindow out{static_cast<std::uint8_t>(percent), std::nullopt};
  const auto& resets = at(window, "resetsAt");
  if (resets.is_number_unsigned()) {
    const auto seconds = resets.get<std::uint64_t>();
    // Seconds past the signed range leave the reset time empty; the percentage is still returned.
    if (seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.resets_at = clock::at_unix_seconds(static_cast<std::int64_t>(seconds));
  } else if (resets.is_number_integer()) {
    out.resets_at = clock::at_unix_seconds(resets.get<std::int64_t>());
  }
  return out;
}

// Moves the tools that came through the gateway to the servers they name, in place. The gateway's
// "files__read" becomes the tool "read" of a server "files", which takes the gateway's status.
// Without hints the risk of each gateway tool is null.
void attribute(json::Value& loaded, const guard::tools::Sighted* hints) {
  if (!loaded.is_object())
    return;
  auto found = loaded.find("mcpServers");
  if (found == loaded.end() || !found->is_array())
    return;
  auto& servers = *found;
  json::Value relayed = json::Value::array();
  auto relayed_named = [&](const std::string& name) -> json::Value* {
    for (auto& server : relayed)
      if (is_text(server["name"], name))
        return &server;
    return nullptr;
  };
  for (auto& server : servers) {
    auto name = text_at(server, "name");
    if (!name || name->empty() || !is_gateway(server))
      continue;
    const json::Value status = at(server, "status");
    auto listed = server.find("tools");
    if (listed == server.end() || !listed->is_array())
      continue;
    json::Value tools = std::move(*listed);
    json::Value kept = json::Value::array();
    for (auto& tool : tools) {
      if (tool.is_object()) {
        std::optional<guard::tools::Hints> hint;
        // Looked up by the full name, so this must come before the owner's part is cut off below.
        if (auto tool_name = text_at(tool, "name"); tool_name && hints)
          hint = hints->hints(*tool_name);
        // The order decides: a tool marked both read-only and open-world is "read", not "high".
        tool["risk"] = !hint                                   ? json::Value(nullptr)
                       : hint->read_only                       ? json::Value("read")
                       : hint->destructive || hint->open_world ? json::Value("high")
                                                               : json::Value("low");
      }
      const auto tool_name = text_at(tool, "name");
      const auto cut = tool_name ? tool_name->find("__") : std::string::npos;
      // Cut at the first "__", so "a__b__c" is the tool "b__c" of "a". With an unfit owner or
      // nothing after the cut, as in "files__", the tool stays with the gateway.
      if (cut != std::string::npos && harness::is_safe_name(tool_name->substr(0, cut)) &&
          cut + 2 < tool_name->size()) {
        const auto owner = tool_name->substr(0, cut);
        tool["name"] = tool_name->substr(cut + 2);
        auto* target = relayed_named(owner);
        if (!target) {
          relayed.push_back({{"name", owner}, {"status", status}, {"tools", json::Value::array()}});
          // Fetched again after each search or push, because growing the array may move its
          // elements and leave an older pointer dangling.
          target = &relayed.back();
        }
        (*target)["tools"].push_back(std::move(tool));
      } else {
        kept.push_back(std::move(tool));
      }
    }
    server["tools"] = std::move(kept);
  }
  json::Value rest = json::Value::array();
  for (auto& server : servers) {
    const auto name = text_at(server, "name");
    // A server listed directly under a relayed name gives way to the relayed entry, so that name
    // is not shown twice.
    if (!is_gateway(server) && name && relayed_named(*name))
      continue;
    rest.push_back(std::move(server));
  }
  for (auto& server : relayed)
    rest.push_back(std::move(server));
  // Done last, since `servers` refers to the array inside `loaded` that the loops above still
  // read.
  servers = std::move(rest);
}

} // namespace corvane::run::claude::stream
