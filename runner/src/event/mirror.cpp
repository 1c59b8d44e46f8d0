/*
 * Turns one engine hook call into the events it stands for, picked by the call's moment; several
 * moments yield none. Tool calls and subagent moments pass through the ledger the caller hands in,
 * which must be kept from call to call because it remembers which subagents have started and
 * ended. One subagent can be reported by three routes: a tool call made inside it, the tool call
 * that launched it, and its own start or stop moment. Opening and closing are therefore idempotent
 * per id, so the routes may overlap.
 */
#include "event/mirror.hpp"

#include "engine/events.hpp"

namespace corvane::event::mirror {

namespace {

Event status_for(Engine engine, Status status, const Agent& agent) {
  return Event::status_event(engine, Source::Hook, status).with_agent(agent);
}

// The result points into `value`, so it is good only while that payload lives and stays unchanged.
// Null covers both a missing key and a value that is no object.
const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A tool call that ran a subagent to its end reports that subagent's work: its id comes from
// the response, its type and description from the input.
void after_subagent_tool(const engine::hook::Call& call, AgentLedger& ledger,
                         std::vector<Event>& out) {
  const std::string tool_name = call.tool.value_or("");
  if (tool_name != "Agent" && tool_name != "Task")
    return;
  const json::Value* response = member(call.payload(), "tool_response");
  // An asynchronous launch answers while the subagent still works, so its end must not be reported
  // from this response.
  if (!response || text_of(*response, "status") == "async_launched")
    return;
  auto id = present_text(*response, "agentId");
  if (!id)
    return;
  const json::Value& input = call.input();
  std::string name = present_text(input, "subagent_type").value_or("agent");
  // The label falls back to the name: with no description and the type `explore`, both read
  // `explore`; with neither, both read `agent`.
  std::string label = present_text(input, "description").value_or(name);
  const json::Value* content = member(*response, "content");
  std::string text = content ? content_text(*content) : std::string();
  ledger.close(Agent{std::move(*id), std::move(name), std::move(label)}, text, call.engine, out);
}

void after_tool(const engine::hook::Call& call, AgentLedger& ledger, std::vector<Event>& out) {
  const Engine engine = call.engine;
  auto agent = hook_agent(call.payload());
  // Opened first, so that the running status stands before the tool event that carries this
  // subagent.
  if (agent)
    ledger.open(*agent, engine, out);
  after_subagent_tool(call, ledger, out);
  const json::Value* response = member(call.payload(), "tool_response");
  Event tool = Event::make(Kind::Tool, engine, Source::Hook)
                   .with_tool(ToolAct::make(engine, call.tool.value_or(""), call.input(),
                                            response ? content_text(*response) : std::string()));
  if (agent)
    tool = std::move(tool).with_agent(std::move(*agent));
  out.push_back(std::move(tool));
}

void agent_moment(const engine::hook::Call& call, AgentLedger& ledger, std::vector<Event>& out) {
  auto table = engine::events::of(call.engine);
  if (!table)
    return;
  if (!call.event || call.event->empty())
    return;
  auto found = (*table)->effective(Moment::Agent, *call.event);
  if (!found)
    return;
  auto agent = hook_agent(call.payload());
  if (!agent)
    return;
  // The table's own event for this moment marks the start; another event that maps to the moment
  // is taken as the end.
  if (found == (*table)->fires(Moment::Agent))
    ledger.open(*agent, call.engine, out);
  else
    ledger.close(*agent, text_of(call.payload(), "last_assistant_message"), call.engine, out);
}

} // namespace

void AgentLedger::open(const Agent& agent, Engine engine, std::vector<Event>& events) {
  // Ended entries are kept and count towards the capacity, so an id that has ended is not started
  // again.
  if (entries_.size() >= capacity || entries_.contains(agent.id))
    return;
  entries_.emplace(agent.id, Entry{agent, false});
  events.push_back(status_for(engine, Status::Running, agent));
}

void AgentLedger::close(const Agent& agent, std::string_view text, Engine engine,
                        std::vector<Event>& events) {
  open(agent, engine, events);
  auto it = entries_.find(agent.id);
  // Still absent after the open above means the ledger was full; the end is then dropped as the
  // start was.
  if (it == entries_.end() || it->second.ended)
    return;
  it->second.ended = true;
  const Agent& first_seen = it->second.agent;
  if (!text.empty())
    events.push_back(Event::make(Kind::Reply, engine, Source::Hook)
                         .with_text(std::string(text))
                         .with_agent(first_seen));
  events.push_back(status_for(engine, Status::Done, first_seen));
}

std::optional<Agent> hook_agent(const json::Value& payload) {
  auto id = present_text(payload, "agent_id");
  auto type = present_text(payload, "agent_type");
  if (!id || !type)
    return std::nullopt;
  return Agent{std::move(*id), *type, *type};
}

std::vector<Event> events(const engine::hook::Call& call, AgentLedger& ledger) {
  const Engine engine = call.engine;
  const json::Value& payload = call.payload();
  std::vector<Event> out;
  switch (call.moment) {
  case Moment::SessionStart:
    out.push_back(Event::status_event(engine, Source::Hook, Status::Running));
    break;
  case Moment::Prompt:
    out.push_back(
        Event::make(Kind::Prompt, engine, Source::Hook).with_text(text_of(payload, "prompt")));
    break;
  case Moment::AfterTool:
    after_tool(call, ledger, out);
    break;
  case Moment::TurnEnd:
    out.push_back(Event::make(Kind::Reply, engine, Source::Hook)
                      .with_text(text_of(payload, "last_assistant_message")));
    break;
  case Moment::Agent:
    agent_moment(call, ledger, out);
    break;
  case Moment::SessionEnd:
    out.push_back(Event::status_event(engine, Source::Hook, Status::Done));
    break;
  case Moment::BeforeTool:
  case Moment::Permission:
  case Moment::Compact:
  case Moment::Notify:
  case Moment::Other:
    break;
  }
  return out;
}

} // namespace corvane::event::mirror
