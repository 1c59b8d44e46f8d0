/*
 * Answers questions about remembered rules by putting their text, or the call itself, through the
 * guard's own shell reader, path reader and ruling. A pattern or folder that does not read gives
 * false or no list, not a partial answer.
 */
#include "guard/laws/reading.hpp"

#include <array>

#include "guard/laws/laws.hpp"
#include "guard/paths/spot.hpp"

namespace corvane::guard::laws {

bool Reading::one_command(std::string_view pattern) const {
  shell::Script script;
  if (!shell::read_into(pattern, 0, script))
    return false;
  script = shell::settled(std::move(script));
  return script.simples.size() == 1 && script.simples.front().program_fixed &&
         script.written.empty() && script.declared.empty() && !script.program_reason &&
         !script.word_reason;
}

std::optional<std::vector<std::string>> Reading::remembered_files(std::string_view pattern) const {
  std::vector<std::string> out;
  std::size_t at = 0;
  // A single line without an exact path voids the whole list. A closing newline leaves an empty
  // last piece that must pass too: "a\n" is tried as "a", then "".
  for (;;) {
    const std::size_t end = pattern.find('\n', at);
    auto exact = exact_path(pattern.substr(at, end == std::string_view::npos ? end : end - at));
    if (!exact)
      return std::nullopt;
    out.push_back(*std::move(exact));
    if (end == std::string_view::npos)
      return out;
    at = end + 1;
  }
}

bool Reading::within(const std::optional<std::string>& call_folder,
                     std::string_view rule_folder) const {
  if (!call_folder)
    return false;
  auto call = exact_path(paths::plain(std::filesystem::path(*call_folder)));
  auto rule = exact_path(rule_folder);
  if (!call || !rule)
    return false;
  while (rule->size() > 1 && rule->ends_with('/'))
    rule->pop_back();
  if (*call == *rule)
    return true;
  // The added slash keeps siblings out: rule "/a/b" becomes "/a/b/", which starts "/a/b/c" but not
  // "/a/bc". The root already ends in one.
  const std::string prefix = *rule == "/" ? "/" : *rule + "/";
  return call->starts_with(prefix);
}

std::string Reading::subject(const json::Value& input) const { return laws::subject(input); }

bool Reading::one_simple_command(const json::Value& input) const {
  auto script = script_of(input);
  return script && script->simples.size() == 1;
}

bool Reading::allowed(const harness::Law& law, engine::Engine engine, std::string_view tool,
                      const json::Value& input) const {
  // Laws that guard nothing of their own and are not read-only.
  const builtin::Builtin empty;
  // Ruled on alone, so no other remembered law can supply the allow.
  const std::array<harness::Law, 1> one{law};
  return rule(empty, one, engine, tool, input).is(Ruling::Kind::Allow);
}

} // namespace corvane::guard::laws
