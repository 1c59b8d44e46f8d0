/*
 * Splits a prompt that starts with a slash into a name and the rest, and rewrites the prefix only
 * when the name is known.
 */
#include "run/skill.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::run::skill {

namespace {

// Where the first Unicode white-space character begins; the text's end when it has none.
std::size_t white_at(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto scalar = text::decode_at(text, at);
    if (scalar.valid && text::is_white_space(scalar.point))
      return at;
    // Invalid bytes are stepped over, by at least one, so the loop always ends.
    at += std::max<std::size_t>(1, scalar.length);
  }
  return text.size();
}

} // namespace

std::string invoked(engine::Engine engine, std::string_view prompt,
                    const std::vector<std::string>& names) {
  if (prompt.empty() || prompt.front() != '/')
    return std::string(prompt);
  const std::string_view after = prompt.substr(1);
  const std::size_t end = white_at(after);
  const std::string_view name = after.substr(0, end);
  // The rest keeps its leading white space: "/plan the work" splits into "plan" and " the work",
  // and Codex gets "$plan the work". A lone "/" has an empty name and stays unchanged.
  const std::string_view rest = after.substr(end);
  if (name.empty() || std::find(names.begin(), names.end(), name) == names.end())
    return std::string(prompt);
  switch (engine) {
  case engine::Engine::ClaudeCode:
    return fmt::format("/{}:{}{}", "corvane", name, rest);
  case engine::Engine::Codex:
    return fmt::format("${}{}", name, rest);
  case engine::Engine::Corvane:
    break;
  }
  return std::string(prompt);
}

} // namespace corvane::run::skill
