// Simple commands: wrappers peeled, the program's reading taken, handed code read, and the rules
// that tell when a command may change how the rest of the line behaves.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "guard/shell/bytes.hpp"
#include "guard/shell/programs.hpp"
#include "guard/shell/reading.hpp"
#include "guard/shell/shell.hpp"

namespace corvane::guard::shell {
namespace {

// Variables whose setting makes a line opaque. `is_free` upper-cases the name it tests before
// comparing, so entries here must be in upper case. `PATH` is not listed because `steers_lookup`
// follows it separately.
constexpr std::array<std::string_view, 12> not_free{
    "PWD",    "ENV",     "PS4",      "HOME",     "FPATH",    "CDPATH",
    "OLDPWD", "ZDOTDIR", "BASH_ENV", "BASHOPTS", "DIRSTACK", "SHELLOPTS"};

// The option letters `state_ok` accepts for each declaring builtin. A flag outside its letters,
// such as `declare -n`, makes the line opaque. An empty string accepts no flags at all.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> declarers{{
    {"declare", "aAfFglprtux"},
    {"typeset", "aAfFglprtux"},
    {"local", "aAfFglprtux"},
    {"export", "fp"},
    {"readonly", "aAfp"},
    {"unset", "fv"},
    {"unsetenv", ""},
    {"read", "rsaeE"},
    {"mapfile", "t"},
    {"readarray", "t"},
}};

// Commands that `state_ok` refuses whatever their words are.
constexpr std::array<std::string_view, 29> shell_state{
    "source",  ".",      "eval",     "shopt",   "trap",     "alias",    "unalias",   "enable",
    "let",     "hash",   "fc",       "history", "bind",     "complete", "compgen",   "compopt",
    "getopts", "setopt", "unsetopt", "emulate", "autoload", "zmodload", "functions", "unfunction",
    "disable", "zle",    "bindkey",  "zstyle",  "unhash"};

struct Synonym {
  std::string_view program, flag;
  char letter;
};
// Spellings `Simple::shape` folds into one letter, so that a pattern written with `-r` meets `rm
// -R` and `rm --recursive` alike. Recursion is `r` for `rm` and `cp` but `R` for `chmod` and
// `chown`.
constexpr std::array<Synonym, 9> synonyms{{
    {"rm", "-R", 'r'},
    {"rm", "--recursive", 'r'},
    {"rm", "--force", 'f'},
    {"cp", "-R", 'r'},
    {"cp", "--recursive", 'r'},
    {"cp", "--force", 'f'},
    {"mv", "--force", 'f'},
    {"chmod", "--recursive", 'R'},
    {"chown", "--recursive", 'R'},
}};

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The last piece of a program word split at every `/` and `\`.
std::string_view last_piece(std::string_view text) {
  std::size_t cut = text.find_last_of("/\\");
  // The result is a view into `text`, and is empty when the text ends in a separator.
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Directories whose programs are the known programs of their names.
constexpr std::array<std::string_view, 5> standard_dirs{"/bin", "/sbin", "/usr/bin", "/usr/sbin",
                                                        "/usr/local/bin"};

// Builtins of bash that are never looked up along `PATH`.
constexpr std::array<std::string_view, 37> path_free_builtins{
    "echo",  "printf",  "true",      "false",   ":",     "pwd",   "test",    "[",
    "read",  "mapfile", "readarray", "set",     "shift", "wait",  "exit",    "return",
    "umask", "ulimit",  "jobs",      "kill",    "type",  "times", "cd",      "pushd",
    "popd",  "dirs",    "source",    ".",       "eval",  "exec",  "command", "builtin",
    "trap",  "alias",   "export",    "declare", "local"};

// A program word that names a file by a path other than a standard directory's: a local file,
// not the known program of that name.
// The folder is compared with its repeated separators and `.` and `..` steps folded
// (`//usr//bin//rm` and `/usr/bin/../bin/rm` are `rm`).
bool local_program(std::string_view text) {
  // A backslash anywhere makes the word a local file, before any folder is compared.
  if (text.find('\\') != std::string_view::npos)
    return true;
  std::size_t cut = text.rfind('/');
  // A bare name is looked up along `PATH`, so it is not local; `simple_into` handles a changed
  // `PATH`.
  if (cut == std::string_view::npos)
    return false;
  const std::string_view folder = text.substr(0, cut);
  // Relative folders end here (`./rm`, `bin/rm`), and so does `/rm`, whose folder is the empty
  // text before its only slash.
  if (!folder.starts_with('/'))
    return true;
  std::vector<std::string_view> parts;
  // Starts after the leading slash and takes one part a turn. `/usr/bin/../bin` pushes `usr` and
  // `bin`, drops `bin` at the `..`, then pushes `bin` again and folds to `/usr/bin`. A `..` with
  // nothing left to drop stays at the root.
  for (std::size_t at = 1; at <= folder.size();) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    const std::string_view part = folder.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string folded;
  for (const std::string_view part : parts) {
    folded += '/';
    folded += part;
  }
  // When every part folds away the text is empty, which is no standard directory, so the program
  // counts as local.
  return std::ranges::find(standard_dirs, folded) == standard_dirs.end();
}

// Whether an assignment sets a variable that `which` picks out. The list can also hold a wrapper's
// own words, added by `simple_into`, so flags and words without `=` are passed over.
bool assigns(const std::vector<std::string>& assignments, bool (*which)(std::string_view)) {
  return std::ranges::any_of(assignments, [&](const std::string& a) {
    return !a.empty() && a[0] != '-' && a.find('=') != std::string::npos && which(assigned_name(a));
  });
}

// Builtins that run code held in their own words or in the shell's tables.
bool table_code(std::string_view name, std::span<const Word> further) {
  // The option letters through which each of these builtins takes code or names something to run
  // or load. A builtin without letters here is not a match.
  std::string_view letters = name == "hash"                             ? "p"
                             : name == "mapfile" || name == "readarray" ? "C"
                             : name == "compgen"                        ? "CWF"
                             : name == "enable"                         ? "f"
                                                                        : "";
  if (letters.empty())
    return false;
  // A word that is not fixed counts as a match, since it could turn out to be the flag. Letters
  // are found inside clusters too: `mapfile -tC` matches on `C`.
  return std::ranges::any_of(further, [&](const Word& w) {
    return !w.fixed || (w.text.size() >= 2 && w.text[0] == '-' && w.text[1] != '-' &&
                        w.text.find_first_of(letters) != std::string::npos);
  });
}

// A builtin that sets a variable named by one of its words changes it for what follows.
bool sets_path(std::string_view name, std::span<const Word> further) {
  // `test`, `[` and `let` are in `names_variables` for their words, but are not counted as setting
  // `PATH` here.
  if (!names_variables(name) || name == "test" || name == "[" || name == "let")
    return false;
  // Both `export PATH=/x` and a bare `read PATH` match, because `assigned_name` gives `PATH` for
  // either.
  return std::ranges::any_of(
      further, [](const Word& w) { return w.fixed && steers_lookup(assigned_name(w.text)); });
}

// Whether each assignment sets a free variable. It passes over the same non-assignments as
// `assigns`, so a wrapper's flags do not count against the line.
bool assignments_free(const std::vector<std::string>& assignments) {
  return std::ranges::all_of(assignments, [](const std::string& a) {
    if (a.empty() || a[0] == '-' || a.find('=') == std::string::npos)
      return true;
    return is_free(assigned_name(a));
  });
}

// Whether the command leaves the shell in a state the rest of the line can still be read against.
// False makes the script opaque; a name with no rule below passes.
bool state_ok(std::string_view name, std::span<const Word> further) {
  if (std::ranges::find(shell_state, name) != shell_state.end())
    return false;
  auto all_fixed = [&] { return std::ranges::all_of(further, &Word::fixed); };
  if (name == "printf") {
    if (further.empty())
      return true;
    if (further.size() == 1)
      return further[0].fixed;
    // With two words or more, `-v` must stand alone and be followed by a fixed, free name: `printf
    // -v out x` passes, while `printf -v HOME x` and the glued `-vout` do not. Without `-v` only
    // the format has to be fixed.
    const auto& first = further[0].text;
    if (first.size() >= 2 && first.starts_with("-v"))
      return first == "-v" && further[1].fixed && is_free(further[1].text);
    return further[0].fixed;
  }
  if (name == "set") {
    if (!all_fixed())
      return false;
    // `set -eu` passes, while `set -o` fails because `o` is not among the letters. Words after
    // `--` are positional parameters and are not checked.
    for (const auto& w : further) {
      if (w.text == "--")
        break;
      if (!flags_within(w.text, "euxv"))
        return false;
    }
    return true;
  }
  if (auto letters = declarer(name)) {
    if (!all_fixed())
      return false;
    // Each word has to be a cluster of accepted flags, an assignment to a free name, or a bare
    // free name. `export PATH=/x` passes, as `PATH` is free in this sense; `sets_path` is what
    // records it.
    return std::ranges::all_of(further, [&](const Word& w) {
      const auto& t = w.text;
      return flags_within(t, *letters) ||
             (t.find('=') != std::string::npos && is_free(assigned_name(t))) || is_free(t);
    });
  }
  return true;
}

// A shell started as a login or interactive shell runs the user's startup files before its code
// (zsh reads `.zshenv` and fish its configuration always, unless told not to), and a shell or
// `source` given a script file runs that file: neither code is in the line.
void startup_or_script(std::string_view name, std::span<const Word> further,
                       const programs::Code& code, Script& script) {
  // A program without a row adds no reason here.
  const programs::Row* row = programs::row(name);
  if (row == nullptr)
    return;
  // For `source` only a script file matters: it runs in the shell that is already there, so no
  // startup files are read.
  if (row->family == programs::Family::source) {
    if (std::holds_alternative<programs::File>(code))
      script.program_because(reason_script_file);
    return;
  }
  const bool shell = row->family == programs::Family::shell;
  if (!shell && name != "fish")
    return;
  auto p = programs::parsed(*row, further);
  if (!p)
    return;
  // A shell asked for its help or version prints it and leaves, so neither reason applies.
  for (std::size_t i = 0; i < p->end && i < further.size(); ++i)
    if (further[i].text == "--help" || further[i].text == "--version")
      return;
  static const std::array<std::string, 2> login{"--login", "--interactive"};
  static const std::array<std::string, 2> no_rcs{"--no-rcs", "--norcs"};
  static const std::array<std::string, 3> fish_info{"--no-config", "--version", "--help"};
  bool startup = false;
  if (shell) {
    startup = p->has("il") || p->has_long(login);
    // `zsh -c ls` is marked even without `-l` or `-i`; `-f` or a no-rcs option prevents it, unless
    // `-l` or `-i` is given as well.
    if (last_piece(name) == "zsh" && !p->has("f") && !p->has_long(no_rcs))
      startup = true;
  } else {
    // For fish the test is reversed: startup is assumed unless a flag rules it out, so `fish -c
    // ls` is marked and `fish -N -c ls` is not.
    startup = !p->has("Nvh") && !p->has_long(fish_info);
  }
  if (startup)
    script.program_because(reason_startup);
  // `program_because` keeps its first reason, so a login shell given a script file is reported for
  // its startup files.
  if (shell && std::holds_alternative<programs::File>(code))
    script.program_because(reason_script_file);
}

// What `echo` or `printf` of fixed words prints, for an operand `<(…)` holding only that
// command; none otherwise.
std::optional<std::string> printed_code(std::span<const Word> further, Parser& parser) {
  // A `<(…)` operand is filled in while the line runs, so it arrives as a word that is not fixed;
  // a fixed first word is an ordinary operand.
  if (further.empty() || further[0].fixed)
    return std::nullopt;
  std::string_view t = further[0].text;
  if (!t.starts_with("<(") || !t.ends_with(')'))
    return std::nullopt;
  Script inner;
  // Cuts two characters in front and one behind: `<(echo ls)` has 10, leaving the 7 of `echo ls`.
  // It is read into a scratch script so that the printer does not appear among the line's own
  // commands. Two commands inside, as in `<(echo a; echo b)`, give none.
  if (!read_into(t.substr(2, t.size() - 3), 0, inner, parser) || inner.simples.size() != 1)
    return std::nullopt;
  const Simple& printer = inner.simples.front();
  // `exact` is present only when all words are fixed and the redirects could be spelled, so the
  // printed text is known beforehand.
  if ((printer.program != "echo" && printer.program != "printf") || !printer.exact)
    return std::nullopt;
  std::string out;
  for (const auto& w : printer.words) {
    // Leading option clusters of `echo` are not printed: `echo -n rm x` gives `rm x`. Once a word
    // has been printed, a later `-n` is kept as text.
    if (printer.program == "echo" && out.empty() && flags_within(w, "neE"))
      continue;
    if (!out.empty())
      out += ' ';
    out += w;
  }
  return out;
}

// The shell commands a sed script runs: an `e` command's text, and what an `s` command with
// the `e` flag puts in place (the replacement, which the shell then runs).
void sed_commands(std::string_view script, std::vector<std::string>& out) {
  std::size_t at = 0;
  // Goes through the script one command at a time, split at `;` and newline. A command whose text
  // may hold those characters finds its own end and moves `at` or `end` past it.
  while (at < script.size()) {
    std::size_t end = script.find_first_of(";\n", at);
    if (end == std::string_view::npos)
      end = script.size();
    std::string_view cmd = script.substr(at, end - at);
    // An address: digits, `$`, or `/re/`, perhaps a range.
    while (!cmd.empty() && (cmd.front() == ' ' || (cmd.front() >= '0' && cmd.front() <= '9') ||
                            cmd.front() == '$' || cmd.front() == ',' || cmd.front() == '!'))
      cmd.remove_prefix(1);
    // A `/re/` address is cut after its second slash; without one the rest of the piece is
    // dropped.
    if (cmd.starts_with('/')) {
      const std::size_t close = cmd.find('/', 1);
      cmd.remove_prefix(close == std::string_view::npos ? cmd.size() : close + 1);
    }
    // In `1e ls; pwd` the `;` belongs to the shell command, so ` ls; pwd` is collected whole and
    // the scan goes on after the newline.
    if (cmd.starts_with('e') && (cmd.size() == 1 || cmd[1] == ' ')) {
      // The command runs to the end of its line.
      const std::size_t line_end = std::min(script.find('\n', at), script.size());
      const std::string_view whole = script.substr(at, line_end - at);
      out.emplace_back(whole.substr(whole.find('e') + 1));
      at = line_end + 1;
      continue;
    }
    if (cmd.size() > 1 && cmd.front() == 's') {
      const char delim = cmd[1];
      // Searches the whole script, not `cmd`, which was cut at the first `;`. In `s/a/ls;id/e` the
      // delimiters are at 1, 3 and 9, so the replacement is the five characters `ls;id`. The `+ 2`
      // steps over the `s` and its delimiter.
      const std::size_t a = script.find(delim, at + (cmd.data() - script.data() - at) + 2);
      const std::size_t b = a == std::string_view::npos ? a : script.find(delim, a + 1);
      if (b != std::string_view::npos) {
        std::size_t f = b + 1;
        // The flags run up to a separator, a closing brace or a space; an `e` among them means the
        // replacement is run.
        while (f < script.size() &&
               std::string_view(";\n} ").find(script[f]) == std::string_view::npos)
          ++f;
        if (script.substr(b + 1, f - b - 1).find('e') != std::string_view::npos)
          out.emplace_back(script.substr(a + 1, b - a - 1));
        // The earlier `end` may lie inside the replacement, so it is taken again from behind the
        // flags.
        end = std::min(script.find_first_of(";\n", f), script.size());
      }
    }
    at = end + 1;
  }
}

// The commands an awk program hands the shell with literal strings, joined as awk joins
// adjacent strings: `system("…" "…")`, `"…" | getline` and `print … | "…"`.
void awk_commands(std::string_view program, std::vector<std::string>& out) {
  // Joins the string literals that start at `at` with only spaces between them: `"ls " "-l"` gives
  // `ls -l`. Anything else there, such as a variable, ends the join, and an empty result means no
  // literal command was found.
  const auto literals_at = [&](std::size_t at) {
    std::string joined;
    for (;;) {
      while (at < program.size() && program[at] == ' ')
        ++at;
      if (at >= program.size() || program[at] != '"')
        break;
      std::size_t close = at + 1;
      // A backslash takes the next character with it, so `\"` does not close the string. The step
      // of two can pass the end of the program, hence the `min` on the next line.
      while (close < program.size() && program[close] != '"')
        close += program[close] == '\\' ? 2 : 1;
      joined += program.substr(at + 1, std::min(close, program.size()) - at - 1);
      at = close + 1;
    }
    return joined;
  };
  for (std::size_t at = program.find("system("); at != std::string_view::npos;
       at = program.find("system(", at + 1)) {
    if (auto cmd = literals_at(at + 7); !cmd.empty())
      out.push_back(std::move(cmd));
  }
  for (std::size_t at = program.find('|'); at != std::string_view::npos;
       at = program.find('|', at + 1)) {
    // Steps over two characters for `|&` and over one for a plain bar.
    if (auto cmd = literals_at(at + (at + 1 < program.size() && program[at + 1] == '&' ? 2 : 1));
        !cmd.empty())
      out.push_back(std::move(cmd));
    // `"cmd" | getline`: the strings just before the bar.
    std::size_t end = at;
    while (end > 0 && program[end - 1] == ' ')
      --end;
    if (end > 0 && program[end - 1] == '"') {
      // For `"date" | getline d`, `end` is 6 and the opening quote is at 0, so four characters
      // from 1 are taken: `date`. The string before a bar is collected whether or not `getline`
      // follows.
      const std::size_t open = program.rfind('"', end - 2);
      if (open != std::string_view::npos)
        out.emplace_back(program.substr(open + 1, end - 2 - open));
    }
  }
}

// The value of an option of `names` among the words (`--opt=v`, `--opt v`, `-o v`).
void option_values(std::span<const Word> further, std::initializer_list<std::string_view> names,
                   std::vector<std::string>& out) {
  for (std::size_t i = 0; i < further.size(); ++i) {
    const std::string& t = further[i].text;
    for (const std::string_view name : names) {
      // A separate value must be fixed and present; an option that ends the line gives nothing.
      // The `=` form is tried only for names starting with `--` and needs at least one character
      // after the sign.
      if (t == name && i + 1 < further.size() && further[i + 1].fixed)
        out.push_back(further[i + 1].text);
      else if (name.starts_with("--") && t.size() > name.size() + 1 && t.starts_with(name) &&
               t[name.size()] == '=')
        out.push_back(t.substr(name.size() + 1));
    }
  }
}

// The lines of code a program is handed in its words or on its input that the reading of its
// row does not read.
std::vector<std::string> handed_lines(std::string_view name, std::span<const Word> further,
                                      const std::optional<std::string>& input) {
  // A name without a branch below gives an empty list. What is collected here is only a candidate:
  // `simple_into` drops a line that does not read.
  std::vector<std::string> out;
  if (name == "alias") {
    for (const Word& w : further) {
      // `alias ll='ls -l'` gives `ls -l`; a word without `=` only asks for an alias and is
      // skipped.
      if (w.fixed && w.text.find('=') != std::string::npos && !w.text.starts_with('-'))
        out.push_back(w.text.substr(w.text.find('=') + 1));
    }
  } else if (name == "fish" || name == "script") {
    for (std::size_t i = 0; i < further.size(); ++i) {
      const std::string& t = further[i].text;
      const bool glued_short =
          t.size() > 2 && t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos;
      // A cluster ending in `c`, such as `-qc`, takes its code from the next word, while `-cls`
      // carries `ls` behind the letter and is handled by the last branch.
      if (t == "-c" || t == "--command" || t == "-C" || t == "--init-command" ||
          (glued_short && t.back() == 'c')) {
        if (i + 1 < further.size() && further[i + 1].fixed)
          out.push_back(further[i + 1].text);
      } else if (t.starts_with("--command=") || t.starts_with("--init-command=")) {
        out.push_back(t.substr(t.find('=') + 1));
      } else if (glued_short && t.find('c') + 1 < t.size()) {
        out.push_back(t.substr(t.find('c') + 1));
      }
    }
  } else if (name == "sed" || name == "gsed") {
    // Its script is the first operand unless given by `-e`.
    std::vector<std::string> scripts;
    option_values(further, {"-e", "--expression"}, scripts);
    // With `-e` the operands are files to edit, so the first one is taken as a script only when no
    // option gave any. In `sed -n '1e ls' f` the `-n` is skipped and `1e ls` is the script.
    if (scripts.empty()) {
      for (const Word& w : further) {
        if (w.fixed && !w.text.starts_with('-')) {
          scripts.push_back(w.text);
          break;
        }
      }
    }
    for (const auto& script : scripts)
      sed_commands(script, out);
  } else if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    // Each fixed word is searched, not only the program text, so its place among the options need
    // not be worked out.
    for (const Word& w : further) {
      if (w.fixed)
        awk_commands(w.text, out);
    }
  } else if (name == "vim" || name == "vi" || name == "nvim" || name == "ex" || name == "view" ||
             name == "gvim") {
    // Editor commands given on the line; `!…` runs a shell command.
    std::vector<std::string> commands;
    option_values(further, {"-c", "--cmd"}, commands);
    for (const Word& w : further) {
      if (w.fixed && w.text.starts_with('+'))
        commands.push_back(w.text.substr(1));
    }
    for (std::string_view c : commands) {
      // Colons and spaces before an editor command mean nothing: `:!ls` and ` !ls` both give `ls`.
      while (!c.empty() && (c.front() == ':' || c.front() == ' '))
        c.remove_prefix(1);
      if (c.starts_with('!'))
        out.emplace_back(c.substr(1));
      else if (c.starts_with("silent !") || c.starts_with("call system("))
        out.emplace_back(c.substr(c.find_first_of("!(") + 1));
    }
  } else if (name == "tar" || name == "gtar" || name == "bsdtar") {
    option_values(further,
                  {"--to-command", "--use-compress-program", "-I", "--rsh-command", "--info-script",
                   "-F", "--new-volume-script"},
                  out);
    // The prefix `--checkpoint-action=exec=` is 25 characters long, and the command is what
    // follows it.
    for (const Word& w : further) {
      if (w.fixed && w.text.starts_with("--checkpoint-action=exec="))
        out.push_back(w.text.substr(25));
    }
  } else if ((name == "make" || name == "gmake") && input) {
    // Input matters to `make` only when the makefile itself is read from it, written as one word
    // (`-f-`) or as two (`-f -`).
    const bool stdin_file =
        std::ranges::any_of(further,
                            [](const Word& w) {
                              return w.text == "-f-" || w.text == "--file=-" ||
                                     w.text == "--makefile=-";
                            }) ||
        std::ranges::adjacent_find(further, [](const Word& a, const Word& b) {
          return (a.text == "-f" || a.text == "--file" || a.text == "--makefile") && b.text == "-";
        }) != further.end();
    if (stdin_file) {
      std::string_view text = *input;
      while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // The text is advanced before the `continue` below, which keeps the loop moving over lines
        // that are not recipes. The `min` covers a last line without a newline.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.starts_with('\t'))
          continue;
        line.remove_prefix(1);
        // `@`, `-` and `+` in front of a recipe line are for `make`, not the shell: `@-rm x` gives
        // `rm x`.
        while (!line.empty() && (line.front() == '@' || line.front() == '-' || line.front() == '+'))
          line.remove_prefix(1);
        out.emplace_back(line);
      }
    }
  }
  return out;
}

} // namespace

std::string_view assigned_name(std::string_view text) {
  // `npos` is the largest value, so `min` picks whichever sign comes first, or the whole text when
  // neither is there. `PATH+=/x` is cut to `PATH+` and then to `PATH`; `a[0]=1` gives `a`.
  std::string_view name = text.substr(0, std::min(text.find('='), text.find('[')));
  if (name.ends_with('+'))
    name.remove_suffix(1);
  return name;
}

bool steers_lookup(std::string_view name) {
  return name == "PATH";
}

bool carries_code(std::string_view name) {
  // Exported bash functions travel in variables that carry the function's name after this prefix,
  // so only the beginning is compared.
  return name == "BASH_ENV" || name == "ENV" || name == "PS4" || name == "BASH_ALIASES" ||
         name == "BASH_CMDS" || name.starts_with("BASH_FUNC_");
}

bool names_variables(std::string_view name) {
  static constexpr std::array<std::string_view, 14> programs{
      "declare", "typeset",   "local",  "export", "readonly", "unset", "read",
      "mapfile", "readarray", "printf", "test",   "[",        "wait",  "let"};
  return std::ranges::find(programs, name) != programs.end();
}

bool reserved(std::string_view word) {
  static constexpr std::array<std::string_view, 21> words{
      "!",  "{",   "}",        "[[", "]]", "case",   "do",   "done",  "elif",  "else",  "esac",
      "fi", "for", "function", "if", "in", "select", "then", "until", "while", "coproc"};
  return std::ranges::find(words, word) != words.end();
}

bool is_free(std::string_view name) {
  // A name must first be a plain identifier: an empty one, `1x` and `a-b` are refused before the
  // list is consulted.
  if (name.empty())
    return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_')
    return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_')
      return false;
  // Case is ignored, so `home` is no more free than `HOME`.
  return std::ranges::none_of(not_free, [&](std::string_view bound) {
    return bound.size() == name.size() &&
           std::ranges::equal(bound, name, {}, {}, [](char c) { return ascii_upper(c); });
  });
}

std::optional<std::string_view> declarer(std::string_view program) {
  for (const auto& [name, letters] : declarers)
    if (name == program)
      return letters;
  // None means the program is not a declarer, which differs from the empty letters of `unsetenv`.
  return std::nullopt;
}

bool flags_within(std::string_view word, std::string_view letters) {
  // A lone `-` or `+` is not a flag word. Both signs are accepted because shells switch options
  // off with `+`, as in `set +x`.
  if (word.size() < 2 || (word[0] != '-' && word[0] != '+'))
    return false;
  return std::ranges::all_of(word.substr(1),
                             [&](char c) { return letters.find(c) != std::string_view::npos; });
}

std::optional<char> synonym(std::string_view program, std::string_view flag) {
  for (const auto& s : synonyms)
    if (s.program == program && s.flag == flag)
      return s.letter;
  return std::nullopt;
}

bool simple_into(std::vector<Word> words, std::vector<std::string> assignments,
                 std::optional<std::vector<std::string>> redirects, int depth, Script& script,
                 const std::optional<std::string>& input) {
  // The form for callers outside a reading; code read inside one passes its own parser along.
  return simple_into(std::move(words), std::move(assignments), std::move(redirects), depth, script,
                     input, thread_parser());
}

bool simple_into(std::vector<Word> words, std::vector<std::string> assignments,
                 std::optional<std::vector<std::string>> redirects, int depth, Script& script,
                 const std::optional<std::string>& input, Parser& parser) {
  // Handed code comes back here with `depth` raised by one, so this stops nested code: levels 0 to
  // 4 read, and level 5 makes the line unreadable.
  if (depth > depth_limit)
    return false;

  std::optional<std::vector<std::string>> exact;
  // Taken before any wrapper is peeled, so it spells the command as written, `sudo` included,
  // followed by its redirects. One word that is not fixed leaves it empty.
  if (redirects && std::ranges::all_of(words, &Word::fixed)) {
    exact.emplace();
    exact->reserve(words.size() + redirects->size());
    for (const auto& w : words)
      exact->push_back(w.text);
    exact->insert(exact->end(), redirects->begin(), redirects->end());
  }

  bool clear = true, links = false, handed = false, steered = false;
  std::string filled;
  std::vector<std::string> folders, wrapper_words, wrappers;
  programs::Code code = programs::Nothing{};
  std::string_view name;
  // Starts from what earlier commands did to `PATH`; assignments in front of this command or in
  // its wrappers may add to it.
  bool path_steered = script.path_changed;
  // Each turn reads the program in front and, if it is a wrapper, replaces `words` by the command
  // inside. `sudo env A=1 rm x` takes three turns and leaves with `name` at `rm`. What was learnt
  // on the way in `clear`, `links`, `folders` and `wrappers` adds up across the turns.
  for (;;) {
    // Tested again each turn, because a wrapper such as `env` may have added its own assignments
    // in the turn before.
    if (assigns(assignments, carries_code))
      script.program_because(programs::reason_code);
    path_steered = path_steered || assigns(assignments, steers_lookup);
    // Assignments alone, or a wrapper with nothing inside, run no further command, so no `Simple`
    // is recorded. Past this point `words` has a front, which the code after the loop relies on.
    if (words.empty())
      return true;
    const Word& first = words.front();
    programs::Reading reading;
    // Cleared each turn, so that the recorded value is about the innermost program and not one of
    // its wrappers.
    steered = false;
    if (!first.fixed) {
      name = last_piece(first.text);
      script.program_because(reason_program);
    } else if (local_program(first.text)) {
      // Read as a program without a row, under the name as written.
      name = first.text;
    } else {
      name = last_piece(first.text);
      const bool looked_up = first.text.find('/') == std::string::npos;
      // Only a bare name depends on `PATH`: after `PATH=/x`, `rm` is steered but `/bin/rm` and the
      // builtin `cd` are not. A steered program's row is not consulted, since the name no longer
      // tells what runs.
      steered = path_steered && looked_up &&
                std::ranges::find(path_free_builtins, name) == path_free_builtins.end();
      if (steered)
        script.program_because(reason_program);
      else
        reading = programs::read(name, std::span<const Word>(words).subspan(1));
    }
    clear = clear && reading.clear;
    links = links || reading.links;
    folders.insert(folders.end(), std::make_move_iterator(reading.folders.begin()),
                   std::make_move_iterator(reading.folders.end()));
    auto* wrapped = std::get_if<programs::Wrapped>(&reading.code);
    if (!wrapped) {
      // `reading` ends with this turn of the loop, so its code is moved out before leaving.
      code = std::move(reading.code);
      break;
    }
    wrappers.emplace_back(name);
    wrapper_words.insert(wrapper_words.end(), wrapped->own.begin(), wrapped->own.end());
    // Lets the checks at the top of the loop and the later `assignments_free` see a wrapper's
    // settings like those written in front of the command.
    if (wrapped->assignments)
      assignments.insert(assignments.end(), wrapped->own.begin(), wrapped->own.end());
    // An inner wrapper's placeholder replaces an outer one, but a wrapper without a placeholder
    // leaves the earlier one in place.
    if (!wrapped->filled.empty())
      filled = wrapped->filled;
    // Words added while the line runs are harmless to the reading of an ordinary program, but
    // where the row has another family they could be code or a further command. An unfixed inner
    // program cannot be judged either way.
    if (!wrapped->inner.empty() && wrapped->more_words) {
      handed = true;
      const Word& first = wrapped->inner.front();
      const programs::Row* inner_row =
          first.fixed ? programs::row(last_piece(first.text)) : nullptr;
      if (!first.fixed || (inner_row && inner_row->family != programs::Family::ordinary))
        script.program_because(reason_handed);
    }
    // The `time` keyword times a compound command the grammar does not see.
    if (name == "time" && !wrapped->inner.empty() && wrapped->inner.front().fixed &&
        reserved(wrapped->inner.front().text))
      return false;
    // `name` points into the words being replaced; it is taken again at the loop's top.
    words = std::move(wrapped->inner);
  }

  // A POSIX shell, or `source`, reading its code from a fixed here-document or here-string
  // runs that code; so does one reading the output of `echo` or `printf` of fixed words
  // (`bash <(echo …)`, `. <(printf …)`).
  const bool posix_shell = name == "sh" || name == "bash" || name == "zsh" || name == "dash" ||
                           name == "source" || name == ".";
  if (const auto* unread = std::get_if<programs::Unreadable>(&code);
      unread && unread->reason == programs::reason_input && posix_shell) {
    // Fixed input is preferred to an operand. When neither gives text, `code` stays unreadable and
    // its reason is recorded in the visit below.
    if (input)
      code = programs::Text{*input};
    else if (auto printed = printed_code(std::span<const Word>(words).subspan(1), parser))
      code = programs::Text{*std::move(printed)};
  }
  // Code handed in the words of a program the reading knows only as refusing (`alias`,
  // `script -c`), of fish, or in the recipes of a makefile fed on standard input, is read as a
  // line as well: what it runs meets the laws. It still cannot be told in full.
  std::vector<std::string> handed_code =
      handed_lines(name, std::span<const Word>(words).subspan(1), input);

  // Taken only now that `words` no longer changes; these views serve until the texts are moved
  // into the record.
  std::span<const Word> further = std::span<const Word>(words).subspan(1);
  if (!std::ranges::all_of(further, &Word::fixed))
    script.word_because(reason_word);
  if (words.front().fixed)
    startup_or_script(name, further, code, script);
  if (table_code(name, further))
    script.program_because(programs::reason_code);
  // Affects later commands only: this one was judged with the `path_steered` copied at the start.
  if (sets_path(name, further))
    script.path_changed = true;
  // Covers code-carrying variables set through a builtin, such as `export BASH_ENV=x`; those
  // written in front of a command were caught in the loop.
  if (names_variables(name) && std::ranges::any_of(further, [](const Word& w) {
        return w.fixed && carries_code(assigned_name(w.text));
      }))
    script.program_because(programs::reason_code);
  // `jobs -x` runs the words after the flag as a command.
  if (name == "jobs") {
    auto x = std::ranges::find_if(further, [](const Word& w) { return w.text == "-x"; });
    // The words are copied, as the originals are still to be recorded. With nothing after `-x` the
    // list is empty and reading it records no command.
    if (x != further.end())
      code = programs::Commands{{std::vector<Word>(x + 1, further.end())}, {}};
  }
  const bool program_fixed = words.front().fixed;
  // The state checks below run only if nothing here has settled the matter. `script.opaque` is set
  // and never cleared, so one such command marks the whole line.
  bool opaque = !clear || !program_fixed || links;
  if (!opaque)
    opaque = !assignments_free(assignments) || !state_ok(name, further);
  if (opaque)
    script.opaque = true;
  if (links)
    script.links = true;

  Simple simple;
  simple.program = std::string(name);
  // The words are done with: their texts move into the record.
  simple.words.reserve(words.size() - 1);
  // From here on `further` refers to words whose texts are gone; the code below uses
  // `simple.words` instead.
  for (auto& w : std::span<Word>(words).subspan(1))
    simple.words.push_back(std::move(w.text));
  simple.assignments = std::move(assignments);
  simple.folders = std::move(folders);
  simple.wrapper_words = std::move(wrapper_words);
  simple.exact = std::move(exact);
  simple.program_fixed = program_fixed;
  simple.handed = handed;
  simple.steered = steered;
  simple.wrappers = std::move(wrappers);
  // Files a program writes by its own words: `tee`'s operands, `find -fprint` and the like.
  if (simple.program == "tee") {
    bool dashed = false;
    // `tee -a log -- -x` writes `log` and `-x`: after `--` a dash no longer marks an option. A
    // lone `-` is kept as an operand.
    for (const auto& w : simple.words) {
      if (!dashed && w == "--")
        dashed = true;
      else if (dashed || !w.starts_with('-') || w == "-")
        script.written.push_back(w);
    }
  } else if (simple.program == "find") {
    // Stops one word early so that the word after the option is always there.
    for (std::size_t i = 0; i + 1 < simple.words.size(); ++i) {
      const std::string& w = simple.words[i];
      if (w == "-fprint" || w == "-fprint0" || w == "-fprintf" || w == "-fls")
        script.written.push_back(simple.words[i + 1]);
    }
  }
  // The index of this command; whatever its code adds to `simples` comes after it, which is the
  // range `fill` works on.
  const std::size_t recorded = script.simples.size();
  script.simples.push_back(std::move(simple));

  // A placeholder is filled in the code a command is handed as well as in its own words.
  const auto fill = [&](std::size_t from, const std::string& marker) {
    for (std::size_t k = from; k < script.simples.size() && !marker.empty(); ++k) {
      // A command that already has a placeholder keeps it, so the marker set nearest to the
      // command wins.
      if (script.simples[k].filled.empty())
        script.simples[k].filled = marker;
    }
  };
  // Reads the handed code one level deeper into the same script. Text is read as a line and each
  // word list as a command of its own, without assignments or redirects. A false result means the
  // line does not read, and may leave part of it in the script.
  const bool read = std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, programs::Text>) {
          return read_into(c.code, depth + 1, script, parser);
        } else if constexpr (std::is_same_v<C, programs::Commands>) {
          const std::size_t from = script.simples.size();
          for (auto& list : c.lists)
            if (!simple_into(std::move(list), {}, std::vector<std::string>{}, depth + 1, script,
                             std::nullopt, parser))
              return false;
          // Only commands the lists added are filled here; this command's own marker follows
          // below.
          fill(from, c.filled);
          return true;
        } else if constexpr (std::is_same_v<C, programs::Unreadable>) {
          script.program_because(c.reason);
          return true;
        } else {
          return true;
        }
      },
      code);
  fill(recorded, filled);
  for (const auto& line : handed_code) {
    // `read_into` may leave partial results when it fails, so each line is read into a copy that
    // replaces the script only on success. A line that fails does not make the command unreadable.
    Script trial = script;
    if (read_into(line, depth + 1, trial, parser))
      script = std::move(trial);
  }
  return read;
}

Script settled(Script script) {
  std::vector<std::string> names;
  // Collects, in lower case, the variables that the rows of the recorded programs list; programs
  // without a row add none.
  for (const auto& s : script.simples)
    if (const auto* row = programs::row(s.program))
      for (const auto& v : row->variables)
        names.push_back(ascii_lower(v));
  if (names.empty())
    return script;
  auto names_one = [&](std::string_view text) {
    std::string lower = ascii_lower(text);
    // Looks for the name anywhere in the text and without regard to case: if a row lists `PAGER`,
    // the word `--pager=less` counts. This may mark more lines than needed, but catches a name
    // inside an assignment or a longer word.
    return std::ranges::any_of(
        names, [&](const std::string& n) { return lower.find(n) != std::string::npos; });
  };
  auto any = [&](const std::vector<std::string>& texts) {
    return std::ranges::any_of(texts, names_one);
  };
  bool named = false;
  for (const auto& s : script.simples)
    named = named || names_one(s.program) || any(s.wrapper_words) || any(s.words);
  named = named || any(script.written) || any(script.declared) || any(script.fed);
  for (const auto& s : script.simples)
    named = named || any(s.assignments);
  if (named)
    script.opaque = true;
  return script;
}

std::vector<std::string> Script::words() const {
  std::vector<std::string> out;
  // Assignments and the names of peeled wrappers are not part of this list.
  for (const auto& s : simples) {
    out.push_back(s.program);
    out.insert(out.end(), s.wrapper_words.begin(), s.wrapper_words.end());
    out.insert(out.end(), s.words.begin(), s.words.end());
  }
  out.insert(out.end(), written.begin(), written.end());
  return out;
}

Shape Simple::shape() const {
  Shape out;
  out.program = program;
  bool dashed = false;
  for (const auto& w : words) {
    // A lone `-` is positional, and so is everything after `--`.
    if (dashed || w.size() < 2 || w[0] != '-') {
      out.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      dashed = true;
      continue;
    }
    // The whole word is tried first, so that `--recursive` of `rm` becomes `r` and does not enter
    // the long options.
    if (auto letter = synonym(program, w)) {
      out.shorts.insert(*letter);
    } else if (w.starts_with("--")) {
      out.longs.insert(w);
    } else {
      // Clusters are taken apart letter by letter: `rm -Rf x` gives the shorts `r` and `f` and the
      // positional `x`.
      for (char c : std::string_view(w).substr(1)) {
        std::string flag{'-', c};
        out.shorts.insert(synonym(program, flag).value_or(c));
      }
    }
  }
  return out;
}

bool Simple::fits(const Simple& pattern) const {
  Shape s = shape(), p = pattern.shape();
  if (s.program != p.program)
    return false;
  // `includes` needs sorted ranges, which `std::set` provides.
  if (!std::ranges::includes(s.shorts, p.shorts) || !std::ranges::includes(s.longs, p.longs))
    return false;
  // The pattern `rm -r` fits `rm -rf build`, but not the other way round. The size test must come
  // first, because this form of `std::equal` does not check that the second range is long enough.
  return p.positional.size() <= s.positional.size() &&
         std::equal(p.positional.begin(), p.positional.end(), s.positional.begin());
}

} // namespace corvane::guard::shell
