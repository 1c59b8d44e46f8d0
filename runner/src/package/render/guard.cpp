/*
 * Builds the command lines that make an engine call the runner, and the files that carry them. A
 * moment decides how its command is wrapped and whether it is marked guarded; that command becomes
 * a hook entry, the entries become a map keyed by event, and the map becomes a hooks file.
 * `guards` gathers the planned files for one engine and `guard_paths` names the places they may
 * occupy, so the two must change together. Nothing is written here, and a failure to load an
 * engine's events is passed up before any file is planned.
 */
#include "package/render/guard.hpp"

#include <fmt/format.h>

#include "moment/waits.hpp"
#include "package/render/agent.hpp"
#include "text/text.hpp"

namespace corvane::package::render::guard {

namespace {

// Plain passes the program's status on, Closed turns a missing or failing program into the
// blocking status 2, and None leaves the command bare.
enum class Wrapper { Plain, Closed, None };

Wrapper wrapper_of(Moment moment) {
  switch (moment) {
  case Moment::SessionStart:
    return Wrapper::Plain;
  case Moment::Prompt:
  case Moment::BeforeTool:
  case Moment::Permission:
    return Wrapper::Closed;
  default:
    return Wrapper::None;
  }
}

// `render::holds` considers the same two moments for the hold list, so a change here belongs there
// too. This is separate from the wrapper: Prompt is both guarded and closed, while TurnEnd is
// guarded but runs bare.
bool guarded(Moment moment) {
  return moment == Moment::Prompt || moment == Moment::TurnEnd;
}

Path plugin_manifest_path(const home::Home& home) {
  return home.claude_plugin() / ".claude-plugin" / "plugin.json";
}
Path marketplace_path(const home::Home& home) {
  return home.path() / "packages" / "claude" / ".claude-plugin" / "marketplace.json";
}
Path mcp_path(const home::Home& home) {
  return home.claude_plugin() / ".mcp.json";
}

} // namespace

std::string claude_removal_hint() {
  // `claude plugin uninstall … --scope local` refuses a plugin from a directory marketplace;
  // disabling it in the project is what takes its hooks away.
  return "remove its hooks from this project with: claude plugin disable corvane@corvane "
         "--scope local";
}

// The path is quoted as a shell word so that the printed command still works when pasted if the
// folder has spaces.
std::string codex_removal_hint(const places::Places& places) {
  return "remove its hooks with: rm -f " + shell_word(codex_hooks_path(places));
}

std::string claude_engine_words(const home::Home& home) {
  return "--engine claude-code --home " + shell_word(home.path());
}

// The two messages become `$0` and `$1` of the inner shell; after its `shift`, `"$@"` is the
// program with its arguments. That is why the result ends in a space and the command must follow
// directly. The program's path is quoted once for the message and again with the whole message, so
// its own quotes survive the outer shell.
std::string closed_guard(const Path& program, std::string_view removal_hint) {
  std::string word = shell_word(program);
  std::string missing = fmt::format(
      "Corvane stopped this call: its program {} cannot be seen from here, so its laws cannot "
      "check the call. The program was removed, or it sits in a folder the sandbox does not "
      "show: install Corvane in /usr/local/bin and start the run again, or {}",
      word, removal_hint);
  std::string failed = fmt::format(
      "Corvane stopped this call: its program {} did not finish its check, so its laws cannot "
      "check the call. A place it loads may be hidden from this run, or the program is broken: "
      "run `corvane doctor` and start the run again, or {}",
      word, removal_hint);
  return fmt::format("exec /bin/sh -c {} {} {} ", text::single_quoted(guard_script),
                     text::single_quoted(missing), text::single_quoted(failed));
}

std::string hook_command(const Path& program, std::string_view removal_hint, Moment moment,
                         std::string_view engine_words) {
  // The guarded flag brings its own trailing space, so an unguarded moment leaves no double space:
  // `'<program>' hook <moment> <engine words>`.
  std::string command =
      fmt::format("{} hook {}{} {}", shell_word(program), guarded(moment) ? "--guarded " : "",
                  moment::to_word(moment), engine_words);
  switch (wrapper_of(moment)) {
  case Wrapper::Plain:
    return std::string(plain_wrapper) + command;
  case Wrapper::Closed:
    return closed_guard(program, removal_hint) + command;
  case Wrapper::None:
    break;
  }
  return command;
}

json::Value hook_entry(const std::string& command, Moment moment, bool without_on_failure,
                       Engine engine, std::string_view event) {
  const auto& waits = moment::waits_of(moment, text::to_word(engine), event);
  json::Value entry = {{"type", "command"},
                       {"command", command},
                       {"timeout", static_cast<std::uint64_t>(waits.written.count())}};
  // Only closed moments ask the engine itself to block on a failed hook, and the Codex caller
  // turns the member off altogether.
  if (!without_on_failure && wrapper_of(moment) == Wrapper::Closed)
    entry["onFailure"] = "block";
  return json::Value::array({json::Value{{"hooks", json::Value::array({entry})}}});
}

// The map is keyed by event, so the last write decides which moment an event runs: first the
// firing events, then the agent moment's events, then the harness's gates. An event that another
// moment and Agent both fire ends as Agent, unless a gate later claims it for its own moment.
std::map<std::string, Moment> hooked(const engine::events::EngineEvents& events,
                                     const harness::Harness& harness) {
  std::map<std::string, Moment> out;
  for (auto m : moment::all_moments)
    if (auto fires = events.fires(m))
      out[std::string(*fires)] = m;
  if (auto agent = events.moments.find(Moment::Agent); agent != events.moments.end()) {
    if (agent->second.fires)
      out[*agent->second.fires] = Moment::Agent;
    for (const auto& narrower : agent->second.narrows)
      out[narrower] = Moment::Agent;
  }
  for (auto m : moment::all_moments)
    for (const auto& gate : harness.hooks(m)) {
      std::optional<std::string_view> named;
      if (gate.event)
        named = *gate.event;
      // A gate without an event is resolved from its moment alone; when nothing effective comes
      // back, the gate adds no entry.
      if (auto effective = events.effective(m, named))
        out[std::string(*effective)] = m;
    }
  return out;
}

std::expected<HookMap, engine::events::EventsError>
claude_hooks_json(const Path& program, const home::Home& home, const harness::Harness& harness) {
  auto events = engine::events::of(Engine::ClaudeCode);
  if (!events)
    return std::unexpected(events.error());
  std::string hint = claude_removal_hint();
  std::string words = claude_engine_words(home);
  HookMap out;
  for (const auto& [event, m] : hooked(**events, harness))
    out[event] =
        hook_entry(hook_command(program, hint, m, words), m, false, Engine::ClaudeCode, event);
  return out;
}

std::expected<HookMap, engine::events::EventsError> codex_hooks_json(const Path& program,
                                                                     const places::Places& places) {
  auto events = engine::events::of(Engine::Codex);
  if (!events)
    return std::unexpected(events.error());
  std::string hint = codex_removal_hint(places);
  HookMap out;
  // The pairs come straight from the events table, so the harness's gates add nothing to Codex's
  // hooks.
  for (const auto& [m, event] : (*events)->pairs())
    out[std::string(event)] = hook_entry(hook_command(program, hint, m, codex_engine_words), m,
                                         true, Engine::Codex, event);
  return out;
}

std::string hooks_file(const HookMap& hooks) {
  json::Value map = json::Value::object();
  for (const auto& [event, entry] : hooks)
    map[event] = entry;
  return pretty(json::Value{{"description", hooks_description}, {"hooks", map}});
}

Path claude_hooks_path(const home::Home& home) {
  return home.claude_plugin() / "hooks" / "hooks.json";
}

Path codex_hooks_path(const places::Places& places) {
  return places.codex / "hooks.json";
}

// These are separate JSON arguments that no shell splits, so the home is plain text here and not a
// quoted shell word.
std::vector<std::string> gateway_args(const home::Home& home, Engine engine) {
  return {"mcp", "--engine", std::string(text::to_word(engine)), "--home", text_of(home.path())};
}

std::string mcp_file(const Path& program, const home::Home& home) {
  return pretty(json::Value{
      {"mcpServers",
       {{"corvane",
         {{"args", gateway_args(home, Engine::ClaudeCode)}, {"command", text_of(program)}}}}}});
}

std::expected<std::vector<Planned>, engine::events::EventsError>
claude_guards(const home::Home& home, const Path& program, const harness::Harness& harness,
              const trust::grants::Grants& grants) {
  auto hooks = claude_hooks_json(program, home, harness);
  if (!hooks)
    return std::unexpected(hooks.error());
  std::vector<Planned> out;
  out.push_back(
      {plugin_manifest_path(home),
       pretty(json::Value{{"author", {{"name", "Corvane"}}},
                          {"description", "Corvane on this machine: laws, memory, the harness's "
                                          "skills and agents, and the cloud tools."},
                          {"name", "corvane"},
                          {"version", CORVANE_VERSION}})});
  // The plugin and the marketplace are both named `corvane`; together they form the
  // `corvane@corvane` that the registration enables and the removal hint disables, so a rename
  // must reach all of them.
  out.push_back(
      {marketplace_path(home),
       pretty(json::Value{
           {"description", "Corvane's plugin for this machine, written by `corvane package`."},
           {"name", "corvane"},
           {"owner", {{"name", "Corvane"}}},
           {"plugins", json::Value::array({json::Value{{"description", "Corvane on this machine."},
                                                       {"name", "corvane"},
                                                       {"source", "./corvane"}}})}})});
  out.push_back({claude_hooks_path(home), hooks_file(*hooks)});
  out.push_back({mcp_path(home), mcp_file(program, home)});
  auto records = agent::session(harness, grants);
  // With no records the agents list is not planned at all, so this returns four files instead of
  // five.
  if (!records.empty()) {
    json::Value all = json::Value::object();
    for (const auto& [name, record] : records)
      all[name] = record;
    out.push_back({claude_agents(home), pretty(all)});
  }
  return out;
}

std::expected<std::vector<Planned>, engine::events::EventsError>
guards(const home::Home& home, const places::Places& places, const Path& program, Engine engine,
       const harness::Harness& harness, const trust::grants::Grants& grants) {
  switch (engine) {
  case Engine::ClaudeCode:
    return claude_guards(home, program, harness, grants);
  case Engine::Codex: {
    auto hooks = codex_hooks_json(program, places);
    if (!hooks)
      return std::unexpected(hooks.error());
    return std::vector<Planned>{{codex_hooks_path(places), hooks_file(*hooks)}};
  }
  // This engine needs no guard files, and the empty list below is a success, not an error.
  case Engine::Corvane:
    break;
  }
  return std::vector<Planned>{};
}

// Claude Code's agents list is named even when `claude_guards` plans none, so a caller can still
// find one left by an earlier pass.
std::vector<Path> guard_paths(const home::Home& home, const places::Places& places, Engine engine) {
  switch (engine) {
  case Engine::ClaudeCode:
    return {plugin_manifest_path(home), marketplace_path(home), claude_hooks_path(home),
            mcp_path(home), claude_agents(home)};
  case Engine::Codex:
    return {codex_hooks_path(places)};
  case Engine::Corvane:
    break;
  }
  return {};
}

} // namespace corvane::package::render::guard
