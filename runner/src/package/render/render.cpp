/*
 * Shared text builders for the packaging renderers: paths and strings are made fit for a shell,
 * JSON or Markdown, and small planned files are put together from them. The functions keep no
 * state and only return values, so writing is left to the caller.
 */
#include "package/render/render.hpp"

#include <fmt/format.h>

#include "guard/laws/account.hpp"
#include "text/text.hpp"

namespace corvane::package::render {

std::string text_of(const Path& path) {
  return text::lossy_utf8(path.native());
}

std::string shell_word(const Path& path) {
  return text::single_quoted(text_of(path));
}

std::string quoted(std::string_view text) {
  return json::compact(json::Value(std::string(text)));
}

std::string pretty(const json::Value& value) {
  return json::pretty(value) + "\n";
}

// Walks forward and moves `end` past each character that is not white space: for "a b \n" it stops
// at 3, giving "a b". Invalid bytes count as text and are kept. The result points into the
// argument, which must outlive it.
std::string_view trimmed_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = text::decode_at(text, at);
    at += scalar.length;
    if (!scalar.valid || !text::is_white_space(scalar.point))
      end = at;
  }
  return text.substr(0, end);
}

// The file is planned even when neither moment can hold back; its list is then empty.
Planned holds(const home::Home& home, const harness::Harness& harness) {
  json::Value moments = json::Value::array();
  for (auto m : {moment::Moment::Prompt, moment::Moment::TurnEnd})
    if (guard::laws::can_hold_back(harness, m))
      moments.push_back(std::string(moment::to_word(m)));
  return {home.path() / "packages" / "holds.json", pretty(json::Value{{"moments", moments}})};
}

std::string codex_hook_tail(moment::Moment moment) {
  return fmt::format(" hook {} --engine codex", moment::to_word(moment));
}

// The name goes into the front matter unquoted, so callers must pass one that is already safe.
std::string markdown(std::string_view name, std::string_view description,
                     const std::vector<std::pair<std::string, json::Value>>& front,
                     std::string_view body) {
  std::string out = fmt::format("---\nname: {}\ndescription: {}\n", name, quoted(description));
  for (const auto& [key, value] : front)
    out += fmt::format("{}: {}\n", key, json::compact(value));
  out += fmt::format("---\n{}\n\n{}\n", markdown_header, trimmed_end(body));
  return out;
}

json::Value registration_members(const home::Home& home) {
  return json::Value{
      {"enabledPlugins", {{"corvane@corvane", true}}},
      {"extraKnownMarketplaces",
       {{"corvane",
         {{"source",
           {{"path", text_of(home.path() / "packages" / "claude")}, {"source", "directory"}}}}}}},
  };
}

Planned registration(const Path& project, const home::Home& home) {
  return {project / ".claude" / "settings.local.json", pretty(registration_members(home))};
}

Path claude_agents(const home::Home& home) {
  return home.path() / "packages" / "claude" / "agents.json";
}

} // namespace corvane::package::render
