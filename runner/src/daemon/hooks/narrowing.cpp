/*
 * Decides which harness gates fire for a hook call by passing each gate through three tests: same
 * engine event, matcher, then condition. A matcher is either a list of exact names or a regular
 * expression, while a condition names a tool and may add an argument in brackets. That argument is
 * compared word by word with a shell command first and with the input's path and text fields after
 * that. Where a matcher or a command line cannot be read, the test leans towards firing.
 */
#include "daemon/hooks/narrowing.hpp"

#include <fmt/format.h>

#include "engine/events.hpp"
#include "guard/shell/shell.hpp"
#include "text/text.hpp"

namespace corvane::daemon::hooks {

namespace {

// The member `key` of an object when it is a text; other types count as absent.
const std::string* text_at(const json::Value& object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return nullptr;
  // The pointer leads into the object itself, so it is good only while that JSON value lives
  // unchanged.
  return it->get_ptr<const std::string*>();
}

// The expression is returned even when it did not compile, so callers must test ok() before they
// match with it.
std::unique_ptr<re2::RE2> compiled(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  return re;
}

} // namespace

std::vector<harness::HookGate> at_its_event(std::vector<harness::HookGate> gates,
                                            const engine::hook::Call& call) {
  auto events = engine::events::of(call.engine);
  if (!events)
    return {};
  // An empty event name counts as no name, which leaves the choice of event to the moment alone.
  std::optional<std::string_view> named;
  if (call.event && !call.event->empty())
    named = *call.event;
  auto called = (*events)->effective(call.moment, named);
  if (!called)
    return {};
  std::vector<harness::HookGate> firing;
  for (auto& gate : gates) {
    std::optional<std::string_view> own;
    if (gate.event)
      own = *gate.event;
    // Both sides go through the same resolution, so a gate that names no event still meets a call
    // that names one if they resolve alike. A gate whose moment resolves to no event of this
    // engine is dropped.
    auto waits = (*events)->effective(gate.moment, own);
    if (waits && *waits == *called && narrowing::reaches(gate, call))
      firing.push_back(std::move(gate));
  }
  return firing;
}

namespace narrowing {

namespace {

// What a matcher names: the tool, else at compact what set it off.
std::optional<std::string> subject_of(const engine::hook::Call& call) {
  if (call.tool && !call.tool->empty())
    return *call.tool;
  if (call.moment == moment::Moment::Compact)
    if (const std::string* trigger = text_at(call.payload(), "trigger");
        trigger && !trigger->empty())
      return *trigger;
  return std::nullopt;
}

std::vector<std::string> words_of(const guard::shell::Simple& simple) {
  std::vector<std::string> words{simple.program};
  words.insert(words.end(), simple.words.begin(), simple.words.end());
  return words;
}

bool full_match(const std::unique_ptr<re2::RE2>& re, std::string_view text) {
  return re && re2::RE2::FullMatch(text, *re);
}

// The command test; none when it cannot tell and the field test decides.
std::optional<bool> command_fires(std::string_view command, std::string_view argument) {
  auto line = guard::shell::parse(command);
  // A line that does not parse, or that carries a program_reason, fires the gate, since its words
  // cannot be compared reliably.
  if (!line || line->program_reason)
    return true;
  auto pattern = guard::shell::parse(argument);
  if (!pattern || pattern->simples.empty())
    return std::nullopt;
  // Only the first simple command of the argument serves as the pattern, but it is tried on every
  // simple command of the line. A pattern of git push * thus fires when any one of them is git
  // push origin main.
  auto pattern_words = words_of(pattern->simples.front());
  for (const auto& simple : line->simples)
    if (matches_words(pattern_words, words_of(simple)))
      return true;
  return std::nullopt;
}

bool fields_fire(const json::Value& input, std::string_view argument) {
  auto as_path = glob(argument, GlobMode::Path);
  auto as_word = glob(argument, GlobMode::Word);
  bool slashed = argument.find('/') != std::string_view::npos;
  for (std::string_view key : {"file_path", "path", "notebook_path", "directory"}) {
    const std::string* s = text_at(input, key);
    if (!s || !as_path)
      continue;
    if (full_match(as_path, *s))
      return true;
    if (!slashed) {
      auto slash = s->rfind('/');
      std::string_view last = slash == std::string::npos ? std::string_view(*s)
                                                         : std::string_view(*s).substr(slash + 1);
      if (full_match(as_path, last))
        return true;
    }
  }
  if (as_word)
    for (std::string_view key : {"url", "query", "pattern"})
      if (const std::string* s = text_at(input, key); s && full_match(as_word, *s))
        return true;
  return false;
}

bool condition_fires(std::string_view condition, const engine::hook::Call& call) {
  if (!call.tool)
    return false;
  const std::string& tool = *call.tool;
  condition = text::trimmed(condition);
  auto open = condition.find('(');
  std::string_view name = condition.substr(0, open);
  std::optional<std::string_view> argument;
  // In Bash(git *) the bracket is at 4 and the size is 11, so the argument is the 5 characters
  // from 5 on, git *. Bash() gives an empty argument, which fires on the name alone.
  if (open != std::string_view::npos && open + 1 < condition.size() && condition.back() == ')')
    argument = condition.substr(open + 1, condition.size() - open - 2);
  if (!full_match(glob(name, GlobMode::Word), tool))
    return false;
  if (!argument || argument->empty())
    return true;
  const json::Value& input = call.input();
  if (!input.is_object())
    return false;
  if (const std::string* command = text_at(input, "command"))
    if (auto fired = command_fires(*command, *argument))
      return *fired;
  return fields_fire(input, *argument);
}

} // namespace

bool listed(std::string_view matcher) noexcept {
  if (matcher.empty() || matcher == "*")
    return true;
  for (char c : matcher) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == ' ' || c == ',' || c == '|';
    if (!plain)
      return false;
  }
  return true;
}

// The empty and * matchers must be set aside before this call, as `reaches` does, because the list
// branch compares names exactly and would match neither with a tool.
bool matches_matcher(std::string_view matcher, std::string_view subject) {
  if (listed(matcher)) {
    std::size_t start = 0;
    // The bound includes the size so that the last piece is handled too; its end is set to the
    // size, and the next start lies one past it and ends the loop.
    while (start <= matcher.size()) {
      auto end = matcher.find_first_of("|,", start);
      if (end == std::string_view::npos)
        end = matcher.size();
      auto piece = text::trimmed(matcher.substr(start, end - start));
      if (!piece.empty() && piece == subject)
        return true;
      start = end + 1;
    }
    return false;
  }
  auto re = compiled(std::string(matcher));
  if (!re->ok())
    return true; // reported by `unreadable`
  // The search is unanchored: Edit.* also matches NotebookEdit, whereas the plain list entry Edit
  // does not.
  return re2::RE2::PartialMatch(subject, *re);
}

bool reaches(const harness::HookGate& gate, const engine::hook::Call& call) {
  // A call without a subject passes the matcher, which then has nothing to compare; the condition
  // still has its say.
  if (gate.matcher && !gate.matcher->empty() && *gate.matcher != "*")
    if (auto subject = subject_of(call); subject && !matches_matcher(*gate.matcher, *subject))
      return false;
  if (!gate.condition)
    return true;
  return condition_fires(*gate.condition, call);
}

std::optional<std::string> unreadable(const harness::HookGate& gate) {
  if (!gate.matcher || listed(*gate.matcher))
    return std::nullopt;
  auto re = compiled(*gate.matcher);
  if (re->ok())
    return std::nullopt;
  // The matcher is quoted as JSON with bad UTF-8 replaced, because a strict dump would throw on
  // such bytes.
  return fmt::format(
      "its matcher {} does not compile on this machine, so it could not tell which "
      "calls it names: {}",
      json::Value(*gate.matcher).dump(-1, ' ', false, json::Value::error_handler_t::replace),
      re->error());
}

std::unique_ptr<re2::RE2> glob(std::string_view text, GlobMode mode) {
  std::string pattern = "(?s)^";
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '*') {
      std::size_t end = text.find('*', i);
      if (end == std::string_view::npos)
        end = text.size();
      pattern += re2::RE2::QuoteMeta(text.substr(i, end - i));
      i = end;
      continue;
    }
    bool twice = i + 1 < text.size() && text[i + 1] == '*';
    if (!twice) {
      pattern += mode == GlobMode::Word ? ".*" : "[^/]*";
      i += 1;
      continue;
    }
    i += 2;
    // The slash after the two stars is taken into the optional group; left outside, it would
    // demand at least one folder in between.
    if (mode == GlobMode::Path && i < text.size() && text[i] == '/') {
      pattern += "(?:.*/)?";
      i += 1;
    } else {
      pattern += ".*";
    }
  }
  pattern += "$";
  auto re = compiled(pattern);
  if (!re->ok())
    return nullptr;
  return re;
}

// For the pattern git push * and the words git push origin main, the reachable positions go from 0
// to 1 to 2, then the star spreads them to 2, 3 and 4. The end, 4, is reached, so it matches.
// Plain git push matches as well, since a star may stand for no words. Any other piece consumes
// exactly one word.
bool matches_words(const std::vector<std::string>& pattern, const std::vector<std::string>& words) {
  // Positions of the words the pattern's prefix can end at; a `*` spreads to every later one.
  std::vector<bool> at(words.size() + 1, false);
  at[0] = true;
  for (const auto& piece : pattern) {
    std::vector<bool> next(words.size() + 1, false);
    if (piece == "*") {
      bool reached = false;
      for (std::size_t j = 0; j <= words.size(); ++j)
        next[j] = reached = reached || at[j];
    } else {
      auto re = glob(piece, GlobMode::Word);
      for (std::size_t j = 0; j < words.size(); ++j)
        if (at[j] && full_match(re, words[j]))
          next[j + 1] = true;
    }
    at = std::move(next);
  }
  return at[words.size()];
}

} // namespace narrowing
} // namespace corvane::daemon::hooks
