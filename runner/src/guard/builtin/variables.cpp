#include "guard/builtin/variables.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace corvane::guard::builtin {

namespace {

// Variables the shell sets itself while the line runs, or that follow where it has been.
constexpr std::array<std::string_view, 15> shell_set{
    "_",           "OLDPWD",   "REPLY",     "MAPFILE",       "OPTARG",
    "OPTIND",      "COPROC",   "DIRSTACK",  "BASH_REMATCH",  "BASH_ARGV",
    "BASH_SOURCE", "FUNCNAME", "COMPREPLY", "READLINE_LINE", "BASH_COMMAND"};

// Programs that may set any variable of the shell without naming it in the line.
constexpr std::array<std::string_view, 3> setting_unseen{"source", ".", "eval"};

// Marks that end a word or a path component where the texts are cut into candidates.
constexpr std::string_view ends = "\t\n\v\f\r \"'=:,;|&()<>`";

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}
bool ends_word(char c) {
  return ends.find(c) != std::string_view::npos;
}

std::size_t ident_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_ident(text[at]))
    ++at;
  return at;
}

// Where the group opened at `open` closes (`(` or `{`), or npos.
std::size_t closing(std::string_view text, std::size_t open) {
  const char o = text[open];
  const char c = o == '(' ? ')' : '}';
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == o)
      ++depth;
    else if (text[i] == c && --depth == 0)
      return i;
  }
  return std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

enum class Form { Name, Default, Printed, Folder, Repository, Other };

// One reference in a text: a variable, or a substitution of a command.
struct Reference {
  std::size_t begin = 0;
  std::size_t end = 0;
  Form form = Form::Other;
  std::string_view name;
  // `${name:-word}` and `${name-word}`: the word that stands in when the variable is unset.
  std::string_view fallback;
};

// A word `echo` prints as it is written: no quote, escape, reference, pattern, option or blank.
bool printed_word(std::string_view word) {
  return !word.empty() && !word.starts_with('-') &&
         word.find_first_of(" \t\n\"'\\$`*?[{;&|<>()") == std::string_view::npos;
}

// The reference that starts at `at` (a `$` or a backquote).
Reference reference_at(std::string_view text, std::size_t at) {
  Reference r{at, at + 1, Form::Other, {}, {}};
  const auto command = [&](std::string_view inner) {
    inner = trimmed(inner);
    if (inner == "pwd" || inner == "pwd -L" || inner == "pwd -P" || inner == "builtin pwd")
      r.form = Form::Folder;
    else if (inner == "git rev-parse --show-toplevel")
      r.form = Form::Repository;
    else if (inner.starts_with("echo ") && printed_word(trimmed(inner.substr(5)))) {
      // `$(echo ~)`: what it prints is its one plain word.
      r.form = Form::Printed;
      r.fallback = trimmed(inner.substr(5));
    }
  };
  if (text[at] == '`') {
    const std::size_t close = text.find('`', at + 1);
    if (close != std::string_view::npos) {
      r.end = close + 1;
      command(text.substr(at + 1, close - at - 1));
    }
    return r;
  }
  if (at + 1 >= text.size())
    return r;
  const char next = text[at + 1];
  if (is_ident_start(next)) {
    r.end = ident_end(text, at + 1);
    r.form = Form::Name;
    r.name = text.substr(at + 1, r.end - at - 1);
  } else if (next == '{' || next == '(') {
    const std::size_t close = closing(text, at + 1);
    if (close == std::string_view::npos)
      return r;
    r.end = close + 1;
    const std::string_view inner = text.substr(at + 2, close - at - 2);
    if (next == '(') {
      if (!inner.starts_with('('))
        command(inner);
    } else if (!inner.empty() && is_ident_start(inner.front())) {
      const std::size_t end = ident_end(inner, 0);
      std::string_view rest = inner.substr(end);
      if (rest.empty()) {
        r.form = Form::Name;
        r.name = inner;
      } else {
        if (rest.front() == ':')
          rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '-') {
          r.form = Form::Default;
          r.name = inner.substr(0, end);
          r.fallback = rest.substr(1);
        }
      }
    }
  } else if ((next >= '0' && next <= '9') ||
             std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
    r.end = at + 2;
  }
  return r;
}

// Whether the word before `at` is a cluster of short options (`-I`, `-xf`).
bool after_short_options(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && !ends_word(text[begin - 1]))
    --begin;
  const std::string_view before = text.substr(begin, at - begin);
  return before.size() >= 2 && before.front() == '-' &&
         std::all_of(before.begin() + 1, before.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Whether the path after a reference climbs out of it (`$OUT/../x`).
bool climbs_after(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && !ends_word(text[end]))
    ++end;
  const std::string_view rest = text.substr(at, end - at);
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t j = rest.find_first_of("/\\", i);
    if (j == std::string_view::npos)
      j = rest.size();
    if (rest.substr(i, j - i) == "..")
      return true;
    i = j + 1;
  }
  return false;
}

// An assignment's value with its quotes removed; none for an array or an unclosed quote.
std::optional<std::string> unquoted(std::string_view raw) {
  if (raw.starts_with('('))
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\'') {
      const std::size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      out.append(raw.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < raw.size() && raw[j] != '"'; ++j) {
        if (raw[j] == '\\' && j + 1 < raw.size() &&
            std::string_view("\"\\$`").find(raw[j + 1]) != std::string_view::npos)
          ++j;
        out.push_back(raw[j]);
      }
      if (j >= raw.size())
        return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 < raw.size())
        out.push_back(raw[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A text whose references are all put in, with the shell's quotes removed as it removes them
// from a word (`"$HOME"/.c"odex"` is the home's `.codex`); none when a quote does not close
// or a reference is left.
std::optional<std::string> dequoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`')
      return std::nullopt;
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      const std::size_t close = text.find('\'', i + 2);
      if (close == std::string_view::npos)
        return std::nullopt;
      auto decoded = shell::ansi_c_decoded(text.substr(i + 2, close - i - 2));
      if (!decoded)
        return std::nullopt;
      out.append(*decoded);
      i = close;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] != '"') {
      return std::nullopt;
    } else if (c == '$') {
      continue; // `$"…"` is a translated string, read as a quoted one
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos)
        return std::nullopt;
      out.append(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '$' || text[j] == '`')
          return std::nullopt;
        if (text[j] == '\\' && j + 1 < text.size() &&
            std::string_view("\"\\$`\n").find(text[j + 1]) != std::string_view::npos)
          ++j;
        out.push_back(text[j]);
      }
      if (j >= text.size())
        return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 < text.size())
        out.push_back(text[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The name a `NAME=value` or `NAME+=value` text assigns, with its value and whether it adds
// to the old one; none for any other text.
struct Assignment {
  std::string_view name;
  std::string_view value;
  bool adds = false;
};
std::optional<Assignment> assignment_of(std::string_view text) {
  if (text.empty() || !is_ident_start(text.front()))
    return std::nullopt;
  const std::size_t end = ident_end(text, 0);
  if (end < text.size() && text[end] == '=')
    return Assignment{text.substr(0, end), text.substr(end + 1), false};
  if (end + 1 < text.size() && text[end] == '+' && text[end + 1] == '=')
    return Assignment{text.substr(0, end), text.substr(end + 2), true};
  return std::nullopt;
}

// Whether `name` is used in `text` other than as a reference, an assignment, or a loop's own
// variable: given to a command (`read name`, `printf -v name`), it may be set while the line runs.
bool touched_in(std::string_view text, std::string_view name, bool looped) {
  for (std::size_t p = text.find(name); p != std::string_view::npos; p = text.find(name, p + 1)) {
    const std::size_t q = p + name.size();
    if (p > 0 && (is_ident(text[p - 1]) ||
                  std::string_view("-./").find(text[p - 1]) != std::string_view::npos))
      continue;
    if (q < text.size() &&
        (is_ident(text[q]) || std::string_view("./-").find(text[q]) != std::string_view::npos))
      continue;
    if (p > 0 && text[p - 1] == '$')
      continue;
    if (p > 1 && text[p - 1] == '{' && text[p - 2] == '$') {
      // Read with a fallback it is still only read; `${name:=word}` sets it.
      if (q < text.size() && (text[q] == '}' || text[q] == '-' || text.substr(q).starts_with(":-")))
        continue;
      return true;
    }
    if (q < text.size() && (text[q] == '=' || text.substr(q).starts_with("+=")))
      continue;
    if (looped && p >= 4 && text.substr(p - 4, 4) == "for ")
      continue;
    return true;
  }
  return false;
}

bool holds_unknown(std::string_view value) {
  return value.find_first_of("$`") != std::string_view::npos;
}

} // namespace

bool Variables::holds_references(std::string_view text) noexcept {
  return text.find_first_of("$`") != std::string_view::npos;
}

Variables Variables::data() {
  Variables v;
  v.data_ = true;
  return v;
}

Variables::Values Variables::value_of(std::string_view name) const {
  if (auto found = assigned_.find(name); found != assigned_.end())
    return found->second;
  if (name == "PWD")
    return std::vector<std::string>{"."};
  for (const auto& place : places_) {
    if (place.name == name)
      return std::vector<std::string>{place.value};
  }
  // A place variable whose place is not known, or another of the XDG folders.
  if (name == "HOME" || name == "CODEX_HOME" || name == "CLAUDE_CONFIG_DIR" ||
      name == "CORVANE_HOME" || name == "ZDOTDIR" || name.starts_with("XDG_"))
    return std::nullopt;
  if (!environment_told_ ||
      std::find(shell_set.begin(), shell_set.end(), name) != shell_set.end() ||
      std::find(touched_.begin(), touched_.end(), name) != touched_.end())
    return std::nullopt;
  return std::vector<std::string>{std::string(unguarded)};
}

std::optional<std::vector<std::string>>
Variables::expanded(std::string_view text,
                    const std::map<std::string, Values, std::less<>>& known) const {
  std::vector<std::string> outs{std::string()};
  bool changed = false;
  std::size_t put_until = std::string_view::npos;
  std::size_t copied = 0;
  const auto append = [&](std::string_view piece) {
    for (auto& out : outs)
      out.append(piece);
  };
  for (std::size_t at = text.find_first_of("$`"); at != std::string_view::npos;
       at = text.find_first_of("$`", at)) {
    Reference r = reference_at(text, at);
    Values values;
    if (data_) {
      // Content is data: a variable or a substitution in it names nothing and a backquote
      // opens no command, while the literal names around and inside them still count.
      if (text[at] == '`')
        values = std::vector<std::string>{" "};
      else
        values = std::vector<std::string>{std::string(unguarded)};
      r.end = at + 1;
    } else {
      // A reference starts a word, follows a value put in just before it, or follows short
      // options its value is glued to (`-I$PWD/include`); it ends at a word's end, a `/` or
      // another reference.
      const bool starts =
          at == 0 || ends_word(text[at - 1]) || at == put_until || after_short_options(text, at);
      const bool whole =
          (starts || text[at - 1] == '/') && (r.end >= text.size() || ends_word(text[r.end]) ||
                                              text[r.end] == '/' || text[r.end] == '$');
      if (whole) {
        switch (r.form) {
        case Form::Name:
          if (auto found = known.find(r.name); found != known.end())
            values = found->second;
          else if (r.name != "PWD" || starts)
            values = value_of(r.name);
          break;
        case Form::Default:
          // The variable's value or, unset, its fallback: both must be known.
          if (auto found = known.find(r.name); found != known.end())
            values = found->second;
          else
            values = value_of(r.name);
          if (values) {
            const std::string_view fallback = r.fallback;
            if (fallback.find_first_of("$`") == std::string_view::npos) {
              values->emplace_back(fallback);
            } else if (auto inner = expanded(fallback, known)) {
              values->insert(values->end(), inner->begin(), inner->end());
            } else {
              values.reset();
            }
          }
          break;
        case Form::Printed:
          if (r.fallback == "~" || r.fallback.starts_with("~/")) {
            values = value_of("HOME");
            if (values) {
              for (auto& value : *values)
                value += r.fallback.substr(1);
            }
          } else if (!r.fallback.starts_with('~')) {
            values = std::vector<std::string>{std::string(r.fallback)};
          }
          break;
        case Form::Folder:
          if (starts)
            values = std::vector<std::string>{"."};
          break;
        case Form::Repository:
          if (repository_)
            values = std::vector<std::string>{*repository_};
          break;
        case Form::Other:
          break;
        }
        // A user's setting holds no guarded place, but what climbs out of it may reach one.
        if (values && values->size() == 1 && values->front() == unguarded &&
            climbs_after(text, r.end))
          values.reset();
      }
    }
    if (!values) {
      at = r.end;
      continue;
    }
    if (values->empty() || outs.size() * values->size() > expansion_limit)
      return std::nullopt;
    append(text.substr(copied, at - copied));
    std::vector<std::string> next;
    next.reserve(outs.size() * values->size());
    for (const auto& out : outs) {
      for (const auto& value : *values)
        next.push_back(out + value);
    }
    outs = std::move(next);
    copied = r.end;
    at = r.end;
    put_until = r.end;
    changed = true;
  }
  if (!changed)
    return std::nullopt;
  append(text.substr(copied));
  return outs;
}

bool Variables::expand(std::string_view text, std::vector<std::string>& out) const {
  out.clear();
  if (!holds_references(text))
    return false;
  static const std::map<std::string, Values, std::less<>> none;
  auto texts = expanded(text, data_ ? none : assigned_);
  if (!texts)
    return false;
  out = std::move(*texts);
  if (!data_) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].find_first_of("\"'\\") == std::string::npos)
        continue;
      if (auto plain = dequoted(out[i]))
        out[i] = *std::move(plain);
    }
  }
  return true;
}

Variables Variables::of(const shell::Script& script, std::span<const std::string> texts,
                        std::span<const PlaceVariable> places,
                        std::optional<std::string> repository) {
  Variables v;
  for (const auto& place : places) {
    if (!place.value.empty())
      v.places_.push_back(place);
  }
  v.repository_ = std::move(repository);
  // A program whose own name is built while the line runs may be `source` too; one that only
  // its folder leaves untold (`"$VENV/bin/pip"`) is a file run in a shell of its own.
  for (const auto& simple : script.simples) {
    if ((!simple.program_fixed && simple.program.find_first_of("$`*?[{") != std::string::npos) ||
        std::find(setting_unseen.begin(), setting_unseen.end(), simple.program) !=
            setting_unseen.end())
      v.environment_told_ = false;
  }
  // Names met later in the line than an earlier value of theirs may hold either.
  const auto unknown = [&](std::string_view name) {
    v.assigned_[std::string(name)] = std::nullopt;
  };
  const auto give = [&](std::string_view name, std::string_view raw, bool adds) {
    auto found = v.assigned_.find(name);
    if (found != v.assigned_.end() && !found->second)
      return;
    auto value = unquoted(raw);
    if (adds || !value) {
      unknown(name);
      return;
    }
    std::vector<std::string> values{*value};
    if (holds_unknown(*value)) {
      auto texts = v.expanded(*value, v.assigned_);
      if (!texts || std::any_of(texts->begin(), texts->end(),
                                [](const std::string& t) { return holds_unknown(t); })) {
        unknown(name);
        return;
      }
      values = std::move(*texts);
    }
    auto& held = v.assigned_[std::string(name)];
    if (!held)
      held.emplace();
    for (auto& value_text : values) {
      v.given_.push_back(value_text);
      held->push_back(std::move(value_text));
    }
  };
  for (const auto& text : script.declared) {
    if (auto a = assignment_of(text)) {
      give(a->name, a->value, a->adds);
      continue;
    }
    // A declaration: names it sets with flags other than exporting, keeping or making global
    // (`declare -n`, `-a`, `local -i`) hold what cannot be read as a path; bare names
    // (`export X`, `unset X`, `local X`) hold what the line has at run time.
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t j = std::min(text.find_first_of(" \t\n", i), text.size());
      if (j > i)
        words.push_back(std::string_view(text).substr(i, j - i));
      i = j + 1;
    }
    bool plain = true;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view w = words[i];
      if ((w.starts_with('-') || w.starts_with('+')) &&
          w.find_first_not_of("xrg", 1) != std::string_view::npos)
        plain = false;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view w = words[i];
      if (!w.empty() && is_ident_start(w.front())) {
        const std::string_view name = w.substr(0, ident_end(w, 0));
        if (!plain || name.size() == w.size())
          unknown(name);
      }
    }
  }
  for (const auto& simple : script.simples) {
    for (const auto& text : simple.assignments) {
      if (auto a = assignment_of(text))
        give(a->name, a->value, a->adds);
    }
  }
  std::set<std::string, std::less<>> looped;
  for (const auto& loop : script.loops) {
    looped.insert(loop.name);
    if (!loop.values || loop.values->empty()) {
      unknown(loop.name);
      continue;
    }
    auto found = v.assigned_.find(loop.name);
    if (found != v.assigned_.end() && !found->second)
      continue;
    std::vector<std::string> values;
    for (const auto& word : *loop.values) {
      if (!holds_unknown(word)) {
        values.push_back(word);
        continue;
      }
      auto texts = v.expanded(word, v.assigned_);
      if (!texts || std::any_of(texts->begin(), texts->end(),
                                [](const std::string& t) { return holds_unknown(t); })) {
        values.clear();
        break;
      }
      values.insert(values.end(), texts->begin(), texts->end());
    }
    if (values.empty() || values.size() > expansion_limit) {
      unknown(loop.name);
      continue;
    }
    auto& held = v.assigned_[loop.name];
    if (!held)
      held.emplace();
    for (auto& value : values) {
      v.given_.push_back(value);
      held->push_back(std::move(value));
    }
  }
  // Every name the texts refer to that the line does not assign, unless it is also used
  // another way.
  std::set<std::string, std::less<>> referred;
  for (const auto& text : texts) {
    for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
      const Reference r = reference_at(text, at);
      if ((r.form == Form::Name || r.form == Form::Default) && !v.assigned_.contains(r.name))
        referred.emplace(r.name);
    }
  }
  for (const auto& name : referred) {
    const bool loops = looped.contains(name);
    if (std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& text) { return touched_in(text, name, loops); }))
      v.touched_.push_back(name);
  }
  // Names assigned in the line may also be given to commands that set them.
  for (auto& [name, values] : v.assigned_) {
    if (!values)
      continue;
    const bool loops = looped.contains(name);
    if (std::any_of(texts.begin(), texts.end(),
                    [&](const std::string& text) { return touched_in(text, name, loops); }))
      values.reset();
  }
  return v;
}

} // namespace corvane::guard::builtin
