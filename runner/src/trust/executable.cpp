/*
 * Gives each thing a harness can run two forms: a JSON value whose compact text is hashed into the
 * pin, and a sentence for the owner. Both are picked by visiting the held variant, with one helper
 * per type for each form. A change to the output of a pinned_ helper changes the pins of existing
 * things, so grants stored for them stop matching, whereas a display_ helper can be reworded
 * without that effect. executables() collects the things from a harness, and held_back() goes the
 * other way, from pins to the resources that produce them.
 */
#include "trust/executable.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "text/text.hpp"
#include "trust/shown.hpp"

namespace corvane::trust {

namespace {

using harness::AutoAllow;
using harness::HookHandler;
using harness::Permission;
using json::Value;

// Absent text becomes null and not an empty string, so a hook with no matcher and one whose
// matcher is "" get different pins.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

std::string_view handler_word(HookHandler::Kind kind) {
  switch (kind) {
  case HookHandler::Kind::Command:
    return "command";
  case HookHandler::Kind::Http:
    return "http";
  case HookHandler::Kind::Code:
    return "code";
  case HookHandler::Kind::Prompt:
    return "prompt";
  }
  return {};
}

// Names the member that holds the handler's text in the pinned form. With handler_word it records
// the kind twice: an Http handler pins as "handler":"http" beside "url", a Code handler as
// "handler":"code" beside "source".
std::string_view handler_key(HookHandler::Kind kind) {
  switch (kind) {
  case HookHandler::Kind::Command:
    return "command";
  case HookHandler::Kind::Http:
    return "url";
  case HookHandler::Kind::Code:
    return "source";
  case HookHandler::Kind::Prompt:
    return "prompt";
  }
  return {};
}

Value pinned_hook(const harness::HookGate& hook) {
  Value out = Value::object();
  out["async"] = hook.async;
  out["condition"] = text_or_null(hook.condition);
  out["event"] = text_or_null(hook.event);
  out["handler"] = handler_word(hook.handler.kind);
  // This key varies with the kind, and "url" is set here before "kind" although it sorts after it.
  // The byte order promised for pinned() therefore has to come from the object type and not from
  // the order of these lines.
  out[std::string(handler_key(hook.handler.kind))] = hook.handler.text;
  out["kind"] = "hook";
  out["matcher"] = text_or_null(hook.matcher);
  out["moment"] = moment::to_word(hook.moment);
  out["onFailure"] = hook.on_failure == harness::HookFailure::Block ? "block" : "continue";
  out["timeoutMs"] = hook.timeout_ms ? Value(*hook.timeout_ms) : Value(nullptr);
  // Left out when absent, unlike the null members above. Writing null here instead would change
  // the pin of every hook without a workspace.
  if (hook.workspace)
    out["workspace"] = Value{{"folders", hook.workspace->folders}, {"id", hook.workspace->id}};
  return out;
}

// The tool settings are part of the pin, so changing one permission gives the server another pin.
// Grants::ceilings relies on this: it puts the approved settings back into a copy before it
// compares pins.
Value pinned_server(const harness::Mcp& server) {
  Value out = Value::object();
  out["args"] = server.args;
  out["autoAllow"] = harness::to_word(server.tools.auto_allow);
  out["command"] = server.command;
  // This and "reads" below appear only when they have entries. Writing them as empty arrays would
  // change the pin of a server that has none.
  if (!server.connects.empty())
    out["connects"] = server.connects;
  // Set before the loop so that a server without environment variables pins an empty object and
  // not a missing member. "tools" below starts as an empty array for the same reason.
  out["env"] = Value::object();
  for (const auto& [name, value] : server.env)
    out["env"][name] = value;
  out["kind"] = "mcp-server";
  out["name"] = server.name;
  if (!server.reads.empty())
    out["reads"] = server.reads;
  out["tools"] = Value::array();
  // An array keeps the order of the settings, so listing the same tools in another order gives
  // another pin.
  for (const auto& tool : server.tools.tools)
    out["tools"].push_back(
        Value{{"name", tool.name}, {"permission", harness::to_word(tool.permission)}});
  return out;
}

// Grants::of builds a Layer from a stored grant and hashes it through this same form, so folder
// and digest must reach it spelled as they were when approved. The lossy conversion gives a folder
// name that is not UTF-8 a JSON string too.
Value pinned_layer(const Layer& layer) {
  return Value{{"digest", layer.digest},
               {"folder", text::lossy_utf8(layer.folder.native())},
               {"kind", "codex-layer"}};
}

// Pins the permission mode as the harness spells it, while display_agent prints what claude_mode()
// makes of it.
Value pinned_agent(const harness::agent::Agent& agent) {
  return Value{{"body", agent.body},
               {"description", agent.description},
               {"kind", "agent"},
               {"name", agent.name},
               {"permissionMode", text_or_null(agent.permission_mode)}};
}

// Pins the whole remembered input even when there is a pattern, so two rules with the same pattern
// but remembered from different calls have different pins.
Value pinned_rule(const harness::Remembered& rule) {
  const auto& tool = rule.tool();
  return Value{
      {"folder", text_or_null(rule.folder())},
      {"kind", "remembered-rule"},
      {"pattern", text_or_null(rule.pattern())},
      {"sessionId", text_or_null(rule.session_id())},
      {"tool",
       Value{{"input", tool.input}, {"kind", engine::to_word(tool.kind)}, {"name", tool.name}}}};
}

std::string joined_words(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty())
      out += ", ";
    out += word(text);
  }
  return out;
}

// Each optional phrase brings its own leading space, so an absent one leaves no gap. A Command
// hook with text X, a timeout of 5000, Block on failure and no optional parts reads "hook at M
// runs: X; while its moment waits, for at most 5000 ms, and blocks when it fails", where M is the
// moment's word.
std::string display_hook(const harness::HookGate& hook) {
  std::string_view verb;
  switch (hook.handler.kind) {
  case HookHandler::Kind::Command:
    verb = "runs";
    break;
  case HookHandler::Kind::Http:
    verb = "posts to";
    break;
  case HookHandler::Kind::Code:
    verb = "runs the code";
    break;
  case HookHandler::Kind::Prompt:
    verb = "asks the model";
    break;
  }
  std::string how = fmt::format(
      "{}, for at most {}, and {} when it fails",
      hook.async ? "in the background" : "while its moment waits",
      hook.timeout_ms ? fmt::format("{} ms", *hook.timeout_ms) : std::string("its moment's time"),
      hook.on_failure == harness::HookFailure::Block ? "blocks" : "lets the moment go on");
  return fmt::format("hook at {}{}{}{} {}: {}; {}{}", moment::to_word(hook.moment),
                     hook.event ? fmt::format(" ({})", shown(*hook.event)) : std::string(),
                     hook.matcher ? fmt::format(" for {}", shown(*hook.matcher)) : std::string(),
                     hook.condition ? fmt::format(" if {}", shown(*hook.condition)) : std::string(),
                     verb, shown(hook.handler.text), how,
                     hook.workspace ? fmt::format("\n    shared by workspace {}, only under {}",
                                                  word(hook.workspace->id),
                                                  joined_words(hook.workspace->folders))
                                    : std::string());
}

// "Below" in these sentences means the tool lines, so display_server has to print this one before
// them.
std::string_view auto_allow_sentence(AutoAllow level) {
  switch (level) {
  case AutoAllow::Nothing:
    return "asks before every tool not named below";
  case AutoAllow::Reads:
    return "runs the tools it marks read-only and asks before the rest";
  case AutoAllow::LowRisk:
    return "runs the tools it marks read-only, or additive and closed, and asks before the rest";
  case AutoAllow::Everything:
    return "runs every tool not named below without asking";
  }
  return {};
}

std::string_view permission_sentence(Permission permission) {
  switch (permission) {
  case Permission::On:
    return "On: runs without asking";
  case Permission::Ask:
    return "Ask: waits for the Inbox";
  case Permission::Off:
    return "Off: never runs";
  }
  return {};
}

// Shows the command with its arguments on one line, then one indented line for each variable,
// place and tool. These are the fields pinned_server hashes, so what changes the pin can also be
// seen in the sentence.
std::string display_server(const harness::Mcp& server) {
  std::string out = fmt::format("MCP server {} runs: {}", shown(server.name), word(server.command));
  for (const auto& arg : server.args)
    out += " " + word(arg);
  for (const auto& [name, value] : server.env)
    out += fmt::format("\n    with {}={}", shown(name), word(value));
  for (const auto& place : server.reads)
    out += "\n    reads " + word(place);
  for (const auto& place : server.connects)
    out += "\n    connects to " + word(place);
  out += fmt::format("\n    {}", auto_allow_sentence(server.tools.auto_allow));
  for (const auto& tool : server.tools.tools)
    out +=
        fmt::format("\n    tool {} is {}", word(tool.name), permission_sentence(tool.permission));
  return out;
}

std::string display_layer(const Layer& layer) {
  std::string_view digest = layer.digest;
  // Twelve bytes, unless the twelfth ends inside a character: then the digest whole.
  if (digest.size() > 12 && (static_cast<unsigned char>(digest[12]) & 0xC0) != 0x80)
    digest = digest.substr(0, 12);
  return fmt::format("Codex project layer {} (contents {}): its config and hooks load in driven "
                     "Codex runs, its rules never do",
                     word(text::lossy_utf8(layer.folder.native())), shown(digest));
}

// The prompt is not printed. The first 12 hex digits of its SHA-256 stand for it, so an edited
// prompt shows as a different sentence.
std::string display_agent(const harness::agent::Agent& agent) {
  auto body = digest::sha256(agent.body);
  return fmt::format("agent {} runs in Claude Code sessions at permission mode {} (prompt {}): {}",
                     shown(agent.name), agent.claude_mode().value_or("default"), body.substr(0, 12),
                     shown(agent.description));
}

std::string_view pattern_phrase(engine::ToolKind kind) {
  switch (kind) {
  case engine::ToolKind::Read:
  case engine::ToolKind::Write:
    return "any call on the file";
  case engine::ToolKind::Run:
    return "the command";
  default:
    return "the calls covered by the pattern";
  }
}

// With a pattern the sentence gives the pattern and then the call it was remembered from; without
// one the rule covers just that call. Folder and session add a line only when the rule is limited
// by them.
std::string display_rule(const harness::Remembered& rule) {
  const auto& tool = rule.tool();
  // The input is made compact JSON first and escaped for display second, so the escaping covers
  // the whole text the owner sees.
  std::string input = shown(json::compact(tool.input));
  std::string out =
      fmt::format("rule remembered in the Inbox lets driven runs call {} ({}) without asking: ",
                  word(tool.name), engine::to_word(tool.kind));
  if (rule.pattern())
    out += fmt::format("{} {}\n    remembered from the call {}", pattern_phrase(tool.kind),
                       word(*rule.pattern()), input);
  else
    out += "exactly the call " + input;
  if (rule.folder())
    out += "\n    only under " + word(*rule.folder());
  if (rule.session_id())
    out += "\n    only in session " + word(*rule.session_id());
  return out;
}

// Joins several lambdas into one object with all their call operators, so std::visit picks by the
// held type. The lambdas passed below each take one concrete type, so a new alternative in Held
// does not compile until both visits handle it.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace

json::Value Executable::pinned() const {
  return std::visit(Overload{
                        [](const harness::HookGate& hook) { return pinned_hook(hook); },
                        [](const harness::Mcp& server) { return pinned_server(server); },
                        [](const Layer& layer) { return pinned_layer(layer); },
                        [](const harness::agent::Agent& agent) { return pinned_agent(agent); },
                        [](const harness::Remembered& rule) { return pinned_rule(rule); },
                    },
                    held_);
}

// Nothing is cached: each call builds the form and hashes it again. Code that needs a pin
// repeatedly in a loop does better to keep the string.
std::string Executable::pin() const {
  return digest::sha256(json::compact(pinned()));
}

std::string Executable::display() const {
  return std::visit(Overload{
                        [](const harness::HookGate& hook) { return display_hook(hook); },
                        [](const harness::Mcp& server) { return display_server(server); },
                        [](const Layer& layer) { return display_layer(layer); },
                        [](const harness::agent::Agent& agent) { return display_agent(agent); },
                        [](const harness::Remembered& rule) { return display_rule(rule); },
                    },
                    held_);
}

std::vector<Executable> executables(const harness::Harness& harness) {
  std::vector<Executable> out;
  for (auto moment : moment::all_moments)
    for (auto& hook : harness.hooks(moment))
      out.emplace_back(std::move(hook));
  for (auto& server : harness.stdio_servers())
    out.emplace_back(std::move(server));
  for (auto& agent : harness.of<harness::agent::Agent>("agent")) {
    // Only these two modes bring an agent in. One with no mode or another mode is left out here,
    // so it gets no pin from this list and never waits for approval through it.
    bool edits = agent.permission_mode &&
                 (*agent.permission_mode == "accept-edits" || *agent.permission_mode == "auto");
    if (edits && harness::is_safe_name(agent.name))
      out.emplace_back(std::move(agent));
  }
  return out;
}

// Admits one resource at a time into a harness of its own, so that a matching pin can be traced to
// that resource's id. Entries that are no object, or whose id is missing, not a string or not a
// public "rsc" id, are skipped without an error.
std::vector<std::string> held_back(const std::vector<json::Value>& resources,
                                   const std::set<std::string>& pins) {
  std::vector<std::string> out;
  for (const auto& resource : resources) {
    if (!resource.is_object())
      continue;
    auto id = resource.find("id");
    // The order matters: the iterator is compared with end() before it is read, and the type is
    // tested before get_ref asks for a string.
    if (id == resource.end() || !id->is_string() ||
        !ids::is_public("rsc", id->get_ref<const std::string&>()))
      continue;
    auto own = executables(harness::Harness::admit({resource}));
    // One match is enough, so a resource that makes several executables adds its id once.
    if (std::any_of(own.begin(), own.end(),
                    [&](const Executable& e) { return pins.contains(e.pin()); }))
      out.push_back(id->get<std::string>());
  }
  return out;
}

} // namespace corvane::trust
