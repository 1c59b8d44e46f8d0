/*
 * Recognises a Codex hooks file that a runner wrote and keeps a copy of it once its programs are
 * gone. set_aside() drives it: hook_program() checks each entry, unguarded() peels off a shell
 * wrapper, and runner_command() matches what is left and yields the program. The parsers compare
 * exact text, so a hand-edited command makes the whole file count as foreign. The functions that
 * return string views point into their argument, which must outlive the result.
 */
#include "package/stale.hpp"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "package/manifest/manifest.hpp"
#include "package/render/guard.hpp"
#include "text/text.hpp"

namespace corvane::package::stale {

namespace {

constexpr std::string_view closed_start = "exec /bin/sh -c ";
constexpr std::string_view older_start = "[ -x ";
constexpr std::string_view older_middle =
    " ] || exec /bin/sh -c 'printf \"%s\\n\" \"$0\" >&2; exit 2' ";

// Lowercase words joined by single hyphens: "pre-tool-use" passes, while "pre--tool", "-stop" and
// "Stop" do not.
bool is_moment_word(std::string_view word) {
  if (word.empty() || word.front() == '-' || word.back() == '-')
    return false;
  // Starts as a hyphen so that the start of the text is treated like the position after a hyphen,
  // where another one is refused.
  char before = '-';
  for (char c : word) {
    if (c == '-' && before == '-')
      return false;
    if (c != '-' && (c < 'a' || c > 'z'))
      return false;
    before = c;
  }
  return true;
}

// The program of a runner hook command for Codex.
std::optional<std::string> runner_command(std::string_view command) {
  // For '/opt/r' hook --guarded stop --engine codex, the quoted word is /opt/r, the 6 characters
  // of " hook " and the 10 of "--guarded " are dropped, "stop" is the moment word and "--engine
  // codex" the tail. The path must be absolute.
  auto word = quoted_word(command);
  if (!word || !word->first.starts_with('/'))
    return std::nullopt;
  std::string_view rest = word->second;
  if (!rest.starts_with(" hook "))
    return std::nullopt;
  rest.remove_prefix(6);
  if (rest.starts_with("--guarded "))
    rest.remove_prefix(10);
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || !is_moment_word(rest.substr(0, blank)))
    return std::nullopt;
  if (!is_codex_tail(rest.substr(blank + 1)))
    return std::nullopt;
  return word->first;
}

} // namespace

// Undoes the usual shell quoting, where a quote inside the word is written as '\''. For 'it'\''s'
// x the first piece is "it", the escape adds a quote, reading resumes 4 characters past the
// closing quote, and the result is "it's" with " x" left over. An unterminated word gives none.
std::optional<std::pair<std::string, std::string_view>> quoted_word(std::string_view text) {
  if (!text.starts_with('\''))
    return std::nullopt;
  std::string word;
  std::size_t at = 1;
  while (true) {
    std::size_t close = text.find('\'', at);
    if (close == std::string_view::npos)
      return std::nullopt;
    word.append(text.substr(at, close - at));
    if (text.substr(close + 1).starts_with("\\''")) {
      word += '\'';
      at = close + 4;
      continue;
    }
    return std::pair{std::move(word), text.substr(close + 1)};
  }
}

// The home must be one quoted word with nothing after it; a further argument makes the tail
// foreign.
bool is_codex_tail(std::string_view text) {
  if (text == "--engine codex")
    return true;
  constexpr std::string_view with_home = "--engine codex --home ";
  if (!text.starts_with(with_home))
    return false;
  auto word = quoted_word(text.substr(with_home.size()));
  return word && word->second.empty();
}

// None means the text opens like a known wrapper but does not continue like one. That differs from
// a command without a wrapper, which comes back whole.
std::optional<std::string_view> unguarded(std::string_view command) {
  if (command.starts_with(render::guard::plain_wrapper))
    return command.substr(render::guard::plain_wrapper.size());
  if (command.starts_with(closed_start)) {
    auto script = quoted_word(command.substr(closed_start.size()));
    if (!script || script->first != render::guard::guard_script)
      return std::nullopt;
    std::string_view rest = script->second;
    // Two quoted words follow the script, each after one blank. Their content is not compared,
    // only their form; the inner command starts after one more blank.
    for (int i = 0; i < 2; ++i) {
      if (!rest.starts_with(' '))
        return std::nullopt;
      auto message = quoted_word(rest.substr(1));
      if (!message)
        return std::nullopt;
      rest = message->second;
    }
    if (!rest.starts_with(' '))
      return std::nullopt;
    return rest.substr(1);
  }
  // The older form reads [ -x 'program' ] || exec /bin/sh -c '...' 'message'; exec 'program' hook
  // and so on. The 7 characters dropped at the end are "; exec ".
  if (command.starts_with(older_start)) {
    auto program = quoted_word(command.substr(older_start.size()));
    if (!program || !program->second.starts_with(older_middle))
      return std::nullopt;
    auto message = quoted_word(program->second.substr(older_middle.size()));
    if (!message || !message->second.starts_with("; exec "))
      return std::nullopt;
    return message->second.substr(7);
  }
  return command;
}

std::optional<std::string> hook_program(const json::Value& entry) {
  if (!entry.is_object() || entry.empty())
    return std::nullopt;
  // An unknown key means someone else wrote or changed the entry, so it is not claimed.
  for (const auto& [key, value] : entry.items())
    if (key != "type" && key != "command" && key != "timeout")
      return std::nullopt;
  if (!entry.contains("type") || entry["type"] != "command")
    return std::nullopt;
  // The timeout may be absent, but if present must be a whole number from 0 up: 30 passes, -1 and
  // 2.5 do not.
  if (entry.contains("timeout") &&
      !(entry["timeout"].is_number_unsigned() ||
        (entry["timeout"].is_number_integer() && entry["timeout"].get<std::int64_t>() >= 0)))
    return std::nullopt;
  if (!entry.contains("command") || !entry["command"].is_string())
    return std::nullopt;
  std::string_view command = entry["command"].get_ref<const std::string&>();
  // The older wrapper names the program twice, in its test and in its exec. Both must agree, or
  // the entry is not taken for a runner's.
  std::optional<std::string> guarded;
  if (command.starts_with(older_start)) {
    auto word = quoted_word(command.substr(older_start.size()));
    if (!word)
      return std::nullopt;
    guarded = word->first;
  }
  auto inner = unguarded(command);
  if (!inner)
    return std::nullopt;
  auto program = runner_command(*inner);
  if (!program || (guarded && *guarded != *program))
    return std::nullopt;
  return program;
}

// An error means the disk failed. An empty path means the file is left alone, because it is
// absent, foreign or still has a program in place.
std::expected<std::optional<Path>, owner::IoError> set_aside(const Path& path) {
  auto bytes = manifest::read_file(path);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (!*bytes)
    return std::optional<Path>{};
  // Text that is not JSON is foreign rather than an error, so it does not stop the caller.
  auto value = json::parse(**bytes);
  if (!value || !value->is_object())
    return std::optional<Path>{};
  for (const auto& [key, member] : value->items())
    if (key != "hooks" && key != "description")
      return std::optional<Path>{};
  if (value->contains("description") &&
      (*value)["description"] != std::string(render::hooks_description))
    return std::optional<Path>{};
  if (!value->contains("hooks") || !(*value)["hooks"].is_object() || (*value)["hooks"].empty())
    return std::optional<Path>{};
  std::vector<std::string> programs;
  for (const auto& [event, groups] : (*value)["hooks"].items()) {
    if (!groups.is_array() || groups.empty())
      return std::optional<Path>{};
    for (const auto& group : groups) {
      // A group may hold "hooks" and nothing else; one with a further key, such as a matcher,
      // makes the file foreign.
      if (!group.is_object() || group.size() != 1 || !group.contains("hooks") ||
          !group["hooks"].is_array() || group["hooks"].empty())
        return std::optional<Path>{};
      for (const auto& entry : group["hooks"]) {
        auto program = hook_program(entry);
        if (!program)
          return std::optional<Path>{};
        programs.push_back(std::move(*program));
      }
    }
  }
  // One program still in place is enough to leave the file alone, even if the others are gone.
  for (const auto& program : programs) {
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0)
      return std::optional<Path>{};
  }
  // The copy keeps the file's mode and is made whole beside it before it takes its name, which
  // is never one taken: a crash leaves no half copy under the name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(owner::IoError::last());
  std::string name = text::lossy_utf8(path.filename().native());
  // The first try is named like hooks.json.stale-corvane-1700000000, later ones end in -1, -2 and
  // so on. The clock is read again on each try, so the seconds may move on too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string copy_name = fmt::format("{}.stale-corvane-{}", name, now < 0 ? 0 : now);
    if (attempt > 0)
      copy_name += fmt::format("-{}", attempt);
    Path copy = path.parent_path() / copy_name;
    // Made anew for each attempt, since write_whole() takes the previous one over.
    auto temporary = manifest::user_temporary(path);
    if (!temporary)
      return std::unexpected(std::move(temporary.error()));
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits
    // that st_mode also carries.
    auto kept = owner::unix::write_whole(std::move(*temporary), copy, **bytes, st.st_mode & 07777,
                                         owner::unix::Placing::New);
    if (kept)
      return std::optional<Path>{copy};
    // Only a taken name is worth another try; other failures end the search at once.
    if (!kept.error().is_already_there())
      return std::unexpected(std::move(kept.error()));
  }
  return std::unexpected(owner::IoError::invalid_data("every name for the kept copy is taken"));
}

} // namespace corvane::package::stale
