/*
 * Turns the harness's agents into the text each engine loads and hands it back to the caller;
 * nothing here touches the disk. Every renderer starts from the same name-filtered list, so a
 * rejected name reaches neither a file path nor a record key. Claude Code's agents split on the
 * permission mode: those without one become plugin Markdown files, those with one become session
 * records. Codex gets a TOML file for each, without the mode.
 */
#include "package/render/agent.hpp"

#include <fmt/format.h>

#include "harness/label_rule.hpp"

namespace corvane::package::render::agent {

std::vector<harness::agent::Agent> packaged(const harness::Harness& harness) {
  std::vector<harness::agent::Agent> out;
  for (auto& agent : harness.of<harness::agent::Agent>("agent"))
    if (harness::is_safe_name(agent.name))
      out.push_back(std::move(agent));
  return out;
}

std::vector<Planned> claude(const Path& plugin, const harness::Harness& harness) {
  std::vector<Planned> out;
  for (const auto& agent : packaged(harness))
    if (!agent.permission_mode)
      out.push_back({plugin / "agents" / (agent.name + ".md"),
                     markdown(agent.name, agent.description, {}, agent.body)});
  return out;
}

std::string codex_agent(std::string_view name, std::string_view description,
                        std::string_view body) {
  // TOML takes a JSON string literal as a basic string, except a raw DEL, which it refuses.
  auto toml = [](std::string_view text) {
    std::string out;
    // Going byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // above, so 0x7f is a real DEL.
    for (char c : quoted(text)) {
      if (c == '\x7f')
        out += "\\u007f";
      else
        out += c;
    }
    return out;
  };
  return fmt::format("{}\nname = {}\ndescription = {}\ndeveloper_instructions = {}\n", toml_header,
                     toml(name), toml(description), toml(trimmed_end(body)));
}

std::vector<Planned> codex(const places::Places& places, const harness::Harness& harness) {
  std::vector<Planned> out;
  for (const auto& agent : packaged(harness))
    out.push_back({places.codex / "agents" / (agent.name + ".toml"),
                   codex_agent(agent.name, agent.description, agent.body)});
  return out;
}

std::map<std::string, json::Value> session(const harness::Harness& harness,
                                           const trust::grants::Grants& grants) {
  std::map<std::string, json::Value> out;
  for (const auto& agent : packaged(harness)) {
    // An agent whose mode has no Claude Code equivalent gets no record, and `claude` skips it too
    // because it has a mode.
    auto claude_mode = agent.claude_mode();
    if (!claude_mode)
      continue;
    const std::string& mode = *agent.permission_mode;
    std::string claude(*claude_mode);
    // A mode that lets the agent act unasked holds only for an agent approved on this machine.
    if ((mode == "auto" || mode == "accept-edits") && !grants.admits(trust::Executable(agent)))
      claude = "default";
    // When two agents share a name, the later one in harness order replaces the earlier.
    out[agent.name] = json::Value{{"description", agent.description},
                                  {"permissionMode", claude},
                                  {"prompt", std::string(trimmed_end(agent.body))}};
  }
  return out;
}

} // namespace corvane::package::render::agent
