#include "event/mirror.hpp"

#include "engine/events.hpp"

namespace corvane::event::mirror {

namespace {

Event status_for(Engine engine, Status status, const Agent& agent) {
  return Event::status_event(engine, Source::Hook, status).with_agent(agent);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A tool call that ran a subagent to its end reports that subagent's work: its id comes from
// the response, its type and description from the input.
void after_subagent_tool(const json::Value& payload, Engine engine, AgentLedger& ledger,
                         std::vector<Event>& out) {
  std::string tool_name = text_of(payload, "tool_name");
  if (tool_name != "Agent" && tool_name != "Task")
    return;
  const json::Value* response = member(payload, "tool_response");
  if (!response || text_of(*response, "status") == "async_launched")
    return;
  auto id = present_text(*response, "agentId");
  if (!id)
    return;
  static const json::Value no_input;
  const json::Value* input = member(payload, "tool_input");
  if (!input)
    input = &no_input;
  std::string name = present_text(*input, "subagent_type").value_or("agent");
  std::string label = present_text(*input, "description").value_or(name);
  const json::Value* content = member(*response, "content");
  std::string text = content ? content_text(*content) : std::string();
  ledger.close(Agent{std::move(*id), std::move(name), std::move(label)}, text, engine, out);
}

void after_tool(Engine engine, const json::Value& payload, AgentLedger& ledger,
                std::vector<Event>& out) {
  auto agent = hook_agent(payload);
  if (agent)
    ledger.open(*agent, engine, out);
  after_subagent_tool(payload, engine, ledger, out);
  const json::Value* input = member(payload, "tool_input");
  const json::Value* response = member(payload, "tool_response");
  Event tool = Event::make(Kind::Tool, engine, Source::Hook)
                   .with_tool(ToolAct::make(engine, text_of(payload, "tool_name"),
                                            input ? *input : json::Value(),
                                            response ? content_text(*response) : std::string()));
  if (agent)
    tool = std::move(tool).with_agent(std::move(*agent));
  out.push_back(std::move(tool));
}

void agent_moment(Engine engine, const json::Value& payload, AgentLedger& ledger,
                  std::vector<Event>& out) {
  auto table = engine::events::of(engine);
  if (!table)
    return;
  auto name = present_text(payload, "hook_event_name");
  if (!name)
    return;
  auto found = (*table)->effective(Moment::Agent, *name);
  if (!found)
    return;
  auto agent = hook_agent(payload);
  if (!agent)
    return;
  if (found == (*table)->fires(Moment::Agent))
    ledger.open(*agent, engine, out);
  else
    ledger.close(*agent, text_of(payload, "last_assistant_message"), engine, out);
}

} // namespace

void AgentLedger::open(const Agent& agent, Engine engine, std::vector<Event>& events) {
  if (entries_.size() >= capacity || entries_.contains(agent.id))
    return;
  entries_.emplace(agent.id, Entry{agent, false});
  events.push_back(status_for(engine, Status::Running, agent));
}

void AgentLedger::close(const Agent& agent, std::string_view text, Engine engine,
                        std::vector<Event>& events) {
  open(agent, engine, events);
  auto it = entries_.find(agent.id);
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

std::vector<Event> events(Engine engine, Moment moment, const json::Value& payload,
                          AgentLedger& ledger) {
  std::vector<Event> out;
  switch (moment) {
  case Moment::SessionStart:
    out.push_back(Event::status_event(engine, Source::Hook, Status::Running));
    break;
  case Moment::Prompt:
    out.push_back(
        Event::make(Kind::Prompt, engine, Source::Hook).with_text(text_of(payload, "prompt")));
    break;
  case Moment::AfterTool:
    after_tool(engine, payload, ledger, out);
    break;
  case Moment::TurnEnd:
    out.push_back(Event::make(Kind::Reply, engine, Source::Hook)
                      .with_text(text_of(payload, "last_assistant_message")));
    break;
  case Moment::Agent:
    agent_moment(engine, payload, ledger, out);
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
