/*
 * Works out what a tool call would do and which law answers it. `rule` gives the first answer it
 * finds: a built-in denial, the read-only block, an allowing law, then the pass for bookkeeping
 * tools. `LawCall::of` turns the same call into a list of calls to be judged one by one, with the
 * reasons why parts of it cannot be read, and `aimed` lists the places it touches. All three get a
 * run call's script from `script_of`, which takes a command from exactly one carrier. Nothing is
 * kept between calls.
 */
#include "guard/laws/laws.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "guard/paths/text_parts.hpp"

namespace corvane::guard::laws {

namespace {

using engine::ToolKind;

// The places in a tool's input where a command may stand. Each one present counts, even if two
// hold the same text: {"command": "ls", "cmd": "ls"} has two carriers, so `script_of` gives no
// script for it.
constexpr std::array<std::string_view, 4> carriers{"/command", "/cmd", "/action/command", "/input"};

// Names are compared whole, and case counts. A tool listed here skips the read-only block in
// `rule`, but only after the built-in laws have been asked. In `unread`, a listed run tool without
// a command is no cause for a reason.
constexpr std::array<std::string_view, 18> read_only_passing{"Skill",
                                                             "TaskGet",
                                                             "KillBash",
                                                             "TaskList",
                                                             "KillShell",
                                                             "TodoWrite",
                                                             "view_image",
                                                             "ToolSearch",
                                                             "TaskCreate",
                                                             "TaskUpdate",
                                                             "TaskOutput",
                                                             "BashOutput",
                                                             "write_stdin",
                                                             "update_plan",
                                                             "EnterPlanMode",
                                                             "AskUserQuestion",
                                                             "ReadMcpResourceTool",
                                                             "ListMcpResourcesTool"};

constexpr std::string_view plan_tool = "ExitPlanMode";

constexpr std::string_view many_commands = "the tool carries more than one command";
constexpr std::string_view typing = "it types into a shell that is already running";
constexpr std::string_view no_command = "the tool carries no command Corvane can read";
constexpr std::string_view not_a_script = "the line does not read as a shell script";

// `aimed` gives up past this many place-and-frame pairs.
constexpr std::size_t aim_bound = 1024;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The value at a carrier's pointer, whatever it is; none when the pointer does not resolve.
const json::Value* at_pointer(const json::Value& input, std::string_view pointer) {
  const json::Value* at = &input;
  // Skips the leading slash. For "/action/command" the pieces run from 1 to 7 and from 8 to 15;
  // `from` then becomes 16, past the size of 15, and the loop ends.
  std::size_t from = 1;
  while (from <= pointer.size()) {
    std::size_t end = pointer.find('/', from);
    if (end == std::string_view::npos)
      end = pointer.size();
    // Steps go through objects only, so a list or a text on the way means that the pointer does
    // not resolve.
    if (!at->is_object())
      return nullptr;
    auto it = at->find(pointer.substr(from, end - from));
    if (it == at->end())
      return nullptr;
    at = &*it;
    from = end + 1;
  }
  return at;
}

std::vector<const json::Value*> present_carriers(const json::Value& input) {
  std::vector<const json::Value*> out;
  for (std::string_view pointer : carriers) {
    // A member that is present but null still counts as a carrier. The pointers lead into `input`,
    // which must outlive the list.
    if (const json::Value* value = at_pointer(input, pointer))
      out.push_back(value);
  }
  return out;
}

// The last piece of a shell's path, less a final ".exe" on a piece of four or more characters.
bool is_posix_shell(std::string_view path) {
  // Both kinds of slash separate, so "C:\Git\bin\bash.exe" comes down to "bash". Case counts:
  // "BASH.EXE" is not taken for a shell.
  const auto at = path.find_last_of("/\\");
  std::string_view piece = at == std::string_view::npos ? path : path.substr(at + 1);
  if (piece.size() >= 4 && piece.ends_with(".exe"))
    piece.remove_suffix(4);
  return piece == "sh" || piece == "bash" || piece == "zsh" || piece == "dash";
}

// A command that cannot be read might run anything and might also write files, so the reason is
// listed once for each kind.
void reason_twice(Unreads& out, std::string_view message) {
  out.push_back({std::string(message), ToolKind::Run});
  out.push_back({std::string(message), ToolKind::Write});
}

bool same_texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

// A run call is allowed when every simple command of its script is matched by an allowing law.
const Law* run_allowance(const shell::Script& script, const std::vector<const Law*>& allowing) {
  // A script that writes, declares or has a part that could not be read is not allowed by any law,
  // whatever its commands are.
  if (script.simples.empty() || !script.written.empty() || !script.declared.empty() ||
      script.program_reason || script.word_reason)
    return nullptr;
  const Law* first = nullptr;
  for (std::size_t i = 0; i < script.simples.size(); ++i) {
    const shell::Simple& s = script.simples[i];
    // Without the exact words there is nothing to compare with a pattern, and one such command
    // refuses the whole script.
    if (!s.exact)
      return nullptr;
    const Law* matched = nullptr;
    for (const Law* law : allowing) {
      if (!law->command)
        continue;
      auto p = pattern_of(*law->command);
      if (!p || !p->exact)
        continue;
      // Assignments must match too: a law for "git status" does not allow the same command with a
      // variable set in front of it.
      if (same_texts(*s.exact, *p->exact) && s.program_fixed &&
          same_texts(s.assignments, p->assignments)) {
        matched = law;
        break;
      }
    }
    if (matched == nullptr)
      return nullptr;
    // The law of the first command lends the ruling its name and message. If "git status; ls" is
    // matched by two laws, the one for "git status" is returned.
    if (i == 0)
      first = matched;
  }
  return first;
}

// Each text, in order, split into candidates by `split`, without those that begin with "-"
// and without repeats.
template <class Split>
std::vector<std::string> line_paths(const shell::Script& script, Split split) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto take = [&](std::string_view text) {
    for (auto& candidate : split(text)) {
      if (candidate.starts_with('-'))
        continue;
      // The set decides what is new while `out` keeps the order of first appearance, so a path
      // named by two commands is listed once, at its first place.
      if (seen.insert(candidate).second)
        out.push_back(std::move(candidate));
    }
  };
  const auto take_all = [&](const std::vector<std::string>& texts) {
    for (const auto& text : texts)
      take(text);
  };
  for (const auto& s : script.simples) {
    take(s.program);
    take_all(s.wrapper_words);
    take_all(s.words);
  }
  take_all(script.written);
  take_all(script.declared);
  take_all(script.fed);
  for (const auto& s : script.simples)
    take_all(s.assignments);
  return out;
}

harness::Place to_site_place(const paths::Place& place) {
  // Every kind other than an exact path becomes the whole tree under it.
  return place.kind == paths::Place::Kind::Exact ? harness::Place::exact(place.path)
                                                 : harness::Place::under(place.path);
}

} // namespace

bool passes_read_only(std::string_view tool) {
  return listed(read_only_passing, tool);
}

// The allowing laws that fit this call's kind and tool, in the order given, so the caller's first
// match is the earliest law. A law that names no kind or no tool fits any. The pointers lead into
// `laws`, which must outlive the result.
std::vector<const Law*> Asked::allowed_by(std::span<const Law> laws) const {
  std::vector<const Law*> out;
  for (const Law& law : laws) {
    if (law.effect != Law::Effect::Allow)
      continue;
    if (law.kind && *law.kind != kind)
      continue;
    if (law.tool && *law.tool != tool)
      continue;
    out.push_back(&law);
  }
  return out;
}

bool Asked::writes_only(const std::vector<std::string>& paths) const {
  if (kind != ToolKind::Read && kind != ToolKind::Write)
    return false;
  const auto named = builtin::written(input);
  // Checked first because `all_of` is true for an empty list: a call that names no path would
  // otherwise be allowed by any law with files.
  if (named.empty())
    return false;
  // Each named path must be exact and on the law's list. One path that is a pattern, is relative
  // or is missing from the list refuses the call.
  return std::all_of(named.begin(), named.end(), [&](const std::string& path) {
    auto exact = exact_path_on(path, false);
    return exact && std::find(paths.begin(), paths.end(), *exact) != paths.end();
  });
}

Ruling rule(const builtin::Builtin& builtin, std::span<const Law> laws, engine::Engine engine,
            std::string_view tool, const json::Value& input) {
  const paths::Resolutions resolutions;
  return rule(builtin, laws, engine, tool, input, resolutions);
}

Ruling rule(const builtin::Builtin& builtin, std::span<const Law> laws, engine::Engine engine,
            std::string_view tool, const json::Value& input,
            const paths::Resolutions& resolutions) {
  const ToolKind kind = engine::tool_kind(engine, tool);
  std::optional<shell::Script> script;
  if (kind == ToolKind::Run)
    script = script_of(input);

  // The built-in laws also read what a call runs without carrying it as its command: the text
  // typed into a running shell, and the command an MCP tool runs.
  std::optional<shell::Script> ran;
  if (kind == ToolKind::Run && !script)
    ran = typed_script(input);
  else if (kind == ToolKind::Mcp)
    ran = mcp_script(input);
  // Points into `script` or `ran`. `script` is moved into `asked` further down, so `read` must not
  // be used after the built-in laws.
  const shell::Script* read = script ? &*script : ran ? &*ran : nullptr;
  if (auto denied = builtin.rule(kind, tool, input, read, resolutions))
    return *std::move(denied);

  // Comes before the allowing laws, so no law can allow a write or a run while the builtin is
  // read-only. A tool of another kind is blocked if its name alone suggests a change.
  if (builtin.read_only && !passes_read_only(tool)) {
    if (tool == plan_tool)
      return builtin::block(own::plan_stays, own::plan_stays_message);
    if (kind == ToolKind::Write || kind == ToolKind::Run || builtin::names_a_change(tool))
      return builtin::block(own::read_only, own::read_only_message);
  }

  if (!laws.empty()) {
    const Asked asked{subject(input), std::move(script), std::string(tool), input, kind};
    const auto allowing = asked.allowed_by(laws);
    const Law* found = nullptr;
    // A run call is matched by its script alone and gets no allowance without one. The script in
    // `ran` is not used here: typed text and an MCP tool's command reach the built-in laws only.
    if (kind == ToolKind::Run) {
      if (asked.script)
        found = run_allowance(*asked.script, allowing);
    } else {
      for (const Law* law : allowing) {
        if (law->files && asked.writes_only(*law->files)) {
          found = law;
          break;
        }
      }
    }
    if (found != nullptr)
      return ruling(*found);
  }

  if (builtin::keeps_books(tool))
    return Ruling::allow(std::string(own::cli_bookkeeping),
                         std::string(own::cli_bookkeeping_message));
  return Ruling::none();
}

std::string subject(const json::Value& input) {
  const auto present = present_carriers(input);
  // With no carrier or with several there is no one command to show, so the whole input stands as
  // the subject.
  if (present.size() != 1)
    return json::compact(input);
  const json::Value& value = *present.front();
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    // A flag and not a test for an empty `out`, so that an empty first item still gets its space:
    // ["", "x"] gives " x". Items are joined without quotes, and those that are not texts are left
    // out.
    bool first = true;
    for (const auto& item : value) {
      if (!item.is_string())
        continue;
      if (!first)
        out += ' ';
      out += item.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  return json::compact(value);
}

std::optional<shell::Script> typed_script(const json::Value& input) {
  // Typed text counts only when no carrier is present; with a carrier, the call is read by its
  // command.
  if (!input.is_object() || !present_carriers(input).empty())
    return std::nullopt;
  auto chars = input.find("chars");
  if (chars == input.end() || !chars->is_string() || chars->get_ref<const std::string&>().empty())
    return std::nullopt;
  shell::Script script;
  if (!shell::read_into(chars->get_ref<const std::string&>(), 0, script))
    return std::nullopt;
  return shell::settled(std::move(script));
}

namespace {

// `texts` and then each text of `list`, read as one command's words; false when an item of
// `list` is not a text or the words do not read.
bool words_into(std::vector<std::string> texts, const json::Value& list, shell::Script& script) {
  // Both callers have made sure that `list` is a JSON list. An item that is not a text ends the
  // reading before `script` is touched.
  for (const auto& item : list) {
    if (!item.is_string())
      return false;
    texts.push_back(item.get<std::string>());
  }
  return shell::simple_into(shell::of_words(texts), {}, std::vector<std::string>{}, 0, script);
}

// A command given as one shell line or as a list of words; false for any other value or when
// it does not read.
bool command_into(const json::Value& command, shell::Script& script) {
  if (command.is_string())
    return shell::read_into(command.get_ref<const std::string&>(), 0, script);
  return command.is_array() && words_into({}, command, script);
}

} // namespace

// The script an MCP tool would run, taken from "command", else "cmd", else a list of arguments.
// None when there is no such member or it does not read, in which case the built-in laws get no
// script for the call.
std::optional<shell::Script> mcp_script(const json::Value& input) {
  if (!input.is_object())
    return std::nullopt;
  auto command = input.find("command");
  if (command == input.end())
    command = input.find("cmd");
  shell::Script script;
  // Without a command, an argument list that starts with a program is the command it runs
  // ({"args": ["corvane", "pair"]}).
  if (command == input.end()) {
    auto args = input.find("args");
    if (args == input.end())
      args = input.find("argv");
    // The first item has to look like a program. {"args": ["--all"]} holds options for the tool
    // itself and is not taken for a command.
    if (args == input.end() || !args->is_array() || args->empty() || !args->front().is_string() ||
        args->front().get_ref<const std::string&>().empty() ||
        args->front().get_ref<const std::string&>().starts_with('-'))
      return std::nullopt;
    command = args;
  }
  // A program and its arguments apart ({"command": "git", "args": [...]}) run as one command.
  auto args = input.find("args");
  // Holds only when the command is a text of its own. If the argument list was taken as the
  // command above, `command` is a list and goes to `command_into`, so its items are not added
  // twice.
  if (command->is_string() && args != input.end() && args->is_array()) {
    if (!words_into({command->get<std::string>()}, *args, script))
      return std::nullopt;
  } else if (!command_into(*command, script)) {
    return std::nullopt;
  }
  return shell::settled(std::move(script));
}

std::optional<shell::Script> script_of(const json::Value& input) {
  const auto present = present_carriers(input);
  if (present.size() != 1)
    return std::nullopt;
  const json::Value& value = *present.front();
  shell::Script script;
  if (!command_into(value, script))
    return std::nullopt;
  script = shell::settled(std::move(script));
  if (input.is_object()) {
    auto shell_member = input.find("shell");
    // A shell member that is absent or null changes nothing. "/bin/bash" passes as well, while
    // "pwsh" or a value that is not a text marks the script opaque; the script is still returned.
    if (shell_member != input.end() && !shell_member->is_null()) {
      if (!shell_member->is_string() ||
          !is_posix_shell(shell_member->get_ref<const std::string&>()))
        script.opaque = true;
    }
  }
  return script;
}

// Why a run call cannot be fully read, from the broadest cause to the narrowest; the first that
// fits is the one reported. Other kinds give no reasons. `script` must be what `script_of` gave
// for the same input, or null if it gave none.
Unreads unread(ToolKind kind, std::string_view tool, const json::Value& input,
               const shell::Script* script) {
  Unreads out;
  if (kind != ToolKind::Run)
    return out;
  const auto present = present_carriers(input);
  if (present.size() > 1) {
    reason_twice(out, many_commands);
  } else if (present.empty()) {
    // `find` is used on an object only; for any other input `chars` is just the end.
    auto chars = input.is_object() ? input.find("chars") : input.end();
    if (input.is_object() && chars != input.end() && chars->is_string() &&
        !chars->get_ref<const std::string&>().empty()) {
      // Reported even though `typed_script` can read such text for the built-in laws: what the
      // running shell makes of it depends on its state.
      reason_twice(out, typing);
    } else if (!passes_read_only(tool) && tool != plan_tool) {
      // Listed tools and the plan tool have no command by nature, so its absence says nothing
      // about them.
      reason_twice(out, no_command);
    }
  } else if (script == nullptr) {
    // Exactly one carrier is present here, so a null script means that its value did not read.
    reason_twice(out, not_a_script);
  } else if (script->program_reason) {
    reason_twice(out, *script->program_reason);
  } else if (script->word_reason) {
    // The program is known and only one of its words is not, so the doubt is about what it writes
    // and not about what it runs.
    out.push_back({std::string(*script->word_reason), ToolKind::Write});
  }
  return out;
}

// The reason ends the sentence and gets its full stop here, so reason texts carry none: "...
// denies it: the tool carries more than one command."
Ruling unjudged(std::string_view law, std::string_view reason) {
  std::string message =
      "Corvane cannot tell what this call would do, so a law in force denies it: ";
  message += reason;
  message += '.';
  return Ruling::deny(std::string(law), std::move(message));
}

Ruling ruling(const Law& law) {
  switch (law.effect) {
  case Law::Effect::Deny:
    return Ruling::deny(law.name, law.message.value_or("Blocked by a Corvane law."));
  case Law::Effect::Ask:
    return Ruling::ask(law.name, law.message.value_or("A Corvane law asks for your approval."));
  case Law::Effect::Allow:
    return Ruling::allow(law.name, law.message.value_or("Allowed by a Corvane law."));
  }
  // Reached only when the effect holds a value outside its three names.
  return Ruling::none();
}

std::optional<shell::Simple> pattern_of(std::string_view pattern) {
  shell::Script script;
  if (!shell::read_into(pattern, 0, script))
    return std::nullopt;
  script = shell::settled(std::move(script));
  // A pattern whose program is not fixed could stand for many commands. It gives none, and
  // `run_allowance` passes over its law.
  if (script.simples.empty() || !script.simples.front().program_fixed)
    return std::nullopt;
  return std::move(script.simples.front());
}

// An absolute path in one fixed spelling, so that two paths can be compared as plain texts:
// "/a//b/" gives "/a/b" and "/" stays "/". Patterns, relative paths and texts with a zero byte
// give none. Drive letters are read only when `drives` is set; without it, "C:/x" counts as
// relative.
std::optional<std::string> exact_path_on(std::string_view text, bool drives) {
  if (text.find_first_of("*?[{") != std::string_view::npos ||
      text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string t = drives ? paths::with_slashes(text) : std::string(text);
  std::string root = "/";
  std::string_view rest = t;
  if (drives && rest.size() >= 2 && paths::is_letter(rest[0]) && rest[1] == ':' &&
      (rest.size() == 2 || rest[2] == '/')) {
    // The drive moves into the root and the rest is read like any absolute path: "C:/tmp//x"
    // becomes "C:/" with "/tmp//x", and then "C:/tmp/x".
    root = std::string(rest.substr(0, 2)) + "/";
    rest.remove_prefix(2);
  }
  if (!rest.starts_with('/'))
    return std::nullopt;
  std::string out = root;
  bool first = true;
  for (std::string_view piece : paths::split(rest, '/')) {
    // Refused and not folded away, because behind a symbolic link ".." may lead elsewhere than the
    // text suggests.
    if (piece == "." || piece == "..")
      return std::nullopt;
    if (piece.empty())
      continue;
    if (!first)
      out += '/';
    out += piece;
    first = false;
  }
  return out;
}

std::optional<std::string> exact_path(std::string_view text) {
  return exact_path_on(text, false);
}

// Members that are not set are written as null and not left out, so the rule script finds the same
// five keys in each call.
json::Ordered LawCall::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["path"] = path ? json::Ordered(*path) : json::Ordered(nullptr);
  out["prompt"] = prompt ? json::Ordered(*prompt) : json::Ordered(nullptr);
  out["subject"] = subject;
  out["tool"] = tool;
  out["toolKind"] =
      tool_kind ? json::Ordered(std::string(engine::to_word(*tool_kind))) : json::Ordered(nullptr);
  return out;
}

// For a script: the whole line, each simple command, then each path. For "cp a b && ls" that is
// the line, "cp a b" and "ls", followed by the paths found. For other tools: one call per written
// path, or a single call without a path.
LawCalls LawCall::of(engine::Engine engine, std::string_view tool, const json::Value& input,
                     bool reads_paths) {
  const ToolKind kind = engine::tool_kind(engine, tool);
  std::optional<shell::Script> script;
  if (kind == ToolKind::Run)
    script = script_of(input);
  LawCalls out;
  out.unread = unread(kind, tool, input, script ? &*script : nullptr);
  std::vector<LawCall> calls;
  const std::string name(tool);
  if (script) {
    const std::string line(paths::trimmed(laws::subject(input)));
    calls.push_back({std::nullopt, std::nullopt, line, name, kind});
    for (const auto& s : script->simples)
      calls.push_back({std::nullopt, std::nullopt, spoken(s), name, kind});
    // With `reads_paths` set, any word that might be a path is taken; otherwise just the targets
    // the script is known to write.
    const std::vector<std::string> paths =
        reads_paths ? line_paths(*script, [](std::string_view t) { return paths::candidates(t); })
                    : script->written;
    // These calls have the kind Write although the tool runs commands, so laws about writing see
    // the paths. The subject stays the whole line.
    for (const auto& path : paths)
      calls.push_back({path, std::nullopt, line, name, ToolKind::Write});
  } else if (kind == ToolKind::Run && present_carriers(input).size() == 1) {
    // The line did not read as a script, but its text is still judged, next to the reasons in
    // `out.unread`.
    calls.push_back({std::nullopt, std::nullopt, std::string(paths::trimmed(laws::subject(input))),
                     name, kind});
  } else {
    const auto written = builtin::written(input);
    // A call that writes no path must still be judged once, or laws that look at the tool alone
    // would not see it.
    if (written.empty())
      calls.push_back({std::nullopt, std::nullopt, name, name, kind});
    for (const auto& path : written)
      calls.push_back({path, std::nullopt, name, name, kind});
  }
  // Repeats are dropped and the order is kept. For the line "ls" the whole line and its one
  // command are equal, so a single call remains.
  for (auto& call : calls) {
    if (std::find(out.calls.begin(), out.calls.end(), call) == out.calls.end())
      out.calls.push_back(std::move(call));
  }
  return out;
}

LawCalls LawCall::of_prompt(std::string text, const harness::Site& site) {
  LawCalls out;
  // The text is both prompt and subject. There is no tool, so its name is empty and its kind is
  // not set.
  out.calls.push_back({std::nullopt, text, text, "", std::nullopt});
  out.site = site;
  return out;
}

// The site with the places this call touches. Each text is placed in every frame the script may be
// in, since a relative path means something else after a change of directory. A single doubt makes
// the whole answer unknown, because a list with gaps would look complete.
harness::Site aimed(const harness::Site& site, engine::Engine engine, std::string_view tool,
                    const json::Value& input) {
  const ToolKind kind = engine::tool_kind(engine, tool);
  std::optional<shell::Script> script;
  if (kind == ToolKind::Run)
    script = script_of(input);
  const shell::Script* read = script ? &*script : nullptr;
  const paths::Frame base{site.home, site.cwd, false, false, false};
  const paths::Frame start = paths::Frame::started(base, input);
  const std::vector<paths::Frame> frames = paths::walked(start, read);

  std::vector<std::string> texts;
  bool unknown = false;
  if (kind == ToolKind::Run) {
    if (!unread(kind, tool, input, read).empty())
      unknown = true;
    else if (read)
      texts = line_paths(*read, [](std::string_view t) { return paths::placements(t); });
  } else {
    texts = builtin::written(input);
  }
  std::vector<harness::Place> places;
  if (!unknown) {
    // Divides instead of multiplying, so the product cannot overflow, and skips the division when
    // there are no texts. With 100 texts, 1024 / 100 is 10: ten frames are still worked through
    // and eleven give up.
    const std::size_t pairs = texts.size();
    if (pairs != 0 && frames.size() > aim_bound / pairs)
      unknown = true;
    if (std::any_of(frames.begin(), frames.end(), [](const paths::Frame& f) { return f.lost; }))
      unknown = true;
  }
  if (!unknown) {
    for (const auto& frame : frames) {
      for (const auto& text : texts) {
        auto place = paths::place(text, frame);
        // `unknown` is set before the inner loop is left, and the outer loop stops on it as well.
        if (!place) {
          unknown = true;
          break;
        }
        harness::Place p = to_site_place(*place);
        if (std::find(places.begin(), places.end(), p) == places.end())
          places.push_back(std::move(p));
      }
      if (unknown)
        break;
    }
  }
  // No list and an empty list differ: the first says that the places are not known, the second
  // that the call was read and names none.
  if (unknown)
    return harness::Site::aiming(site, std::nullopt);
  return harness::Site::aiming(site, std::move(places));
}

// The program and its words with single spaces between them, without quotes. Assignments and
// wrapper words are left out, so a law on the subject sees the bare command.
std::string spoken(const shell::Simple& simple) {
  std::string out = simple.program;
  for (const auto& word : simple.words) {
    out += ' ';
    out += word;
  }
  return out;
}

// True as soon as one law passes every test below: it binds, it holds, it watches this moment and
// it covers writes.
bool reading_for(std::span<const SpecLaw> laws, std::span<const bool> binding, bool asks_too,
                 moment::Moment moment) {
  using moment::Moment;
  const bool tool_moment = moment == Moment::BeforeTool || moment == Moment::Permission;
  for (std::size_t i = 0; i < laws.size(); ++i) {
    const SpecLaw& law = laws[i];
    // `binding` may be shorter than `laws`; a law past its end counts as binding.
    if (i < binding.size() && !binding[i])
      continue;
    // A law that asks counts if the caller wants asks too, and at the prompt moment even if not.
    const bool holds =
        law.enforcement == Enforcement::Block ||
        (law.enforcement == Enforcement::Ask && (asks_too || moment == Moment::Prompt));
    if (!holds)
      continue;
    // The two tool moments stand for each other: a law that watches Permission also counts at
    // BeforeTool, and the other way round.
    const bool watches = std::any_of(law.moments.begin(), law.moments.end(), [&](Moment m) {
      return m == moment || (tool_moment && (m == Moment::BeforeTool || m == Moment::Permission));
    });
    if (!watches)
      continue;
    // A law without a kind covers writes as well. Laws for other kinds do not count, since the
    // path calls that `LawCall::of` makes from a script have the kind Write.
    if (!law.tool_kind || *law.tool_kind == ToolKind::Write)
      return true;
  }
  return false;
}

} // namespace corvane::guard::laws
