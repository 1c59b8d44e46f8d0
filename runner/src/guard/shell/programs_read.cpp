// Reading a known program's words into options, operands, folders and the code it runs.

#include <algorithm>
#include <utility>

#include "guard/shell/bytes.hpp"
#include "guard/shell/programs.hpp"

namespace corvane::guard::shell::programs {
namespace {

using Words = std::span<const Word>;

// An empty `letters` matches nothing, so a row that leaves a flag string empty switches that check
// off.
bool in(std::string_view letters, char c) {
  return letters.find(c) != std::string_view::npos;
}

// Whole-word comparison: `--dir` does not match a listed `--directory`. Abbreviations are handled
// in `lookup` and `spelled`.
bool listed(std::span<const std::string> list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<Word> cloned(Words words) {
  return {words.begin(), words.end()};
}

// Position-tracking parser state for one call of `parsed`.
struct Parser {
  // `row` is a reference and `words` a view, so both must outlive the parser.
  const Row& row;
  Words words;
  Parsed out;
  // Index of the next word not yet read. `take` moves it past an option's value, which keeps the
  // loop in `run` from reading that value as an option or operand.
  std::size_t pos = 0;

  // The next word not yet taken, consumed; none when the words are used up.
  std::optional<Word> take() {
    if (pos >= words.size())
      return std::nullopt;
    return words[pos++];
  }

  // A word of `-`-led short flags; `pos` already points past it. False: cannot be read.
  bool cluster(std::string_view letters) {
    // `-20` is accepted whole and leaves no entry in `opts`. A mixed word such as `-2x` fails this
    // test and goes through the letters below.
    if (row.has(Quirk::number_options) && !letters.empty() &&
        std::ranges::all_of(letters, is_digit))
      return true;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      char c = letters[i];
      std::string_view rest = letters.substr(i + 1);
      if (in(row.flags, c)) {
        out.opts.emplace_back(Opt::short_flag(c), std::nullopt);
      } else if (in(row.digit_flags, c)) {
        // Only the digits right after the letter belong to it. With `O` a digit flag and `v` a
        // plain one, `-O2v` gives `O` with value `2`, then `v`; `-Ov` gives `O` with an empty
        // slot.
        std::size_t run = 0;
        while (run < rest.size() && is_digit(rest[run]))
          ++run;
        std::optional<Word> value;
        if (run > 0)
          value = Word::fixed_word(std::string(rest.substr(0, run)));
        out.opts.emplace_back(Opt::short_flag(c), std::move(value));
        // Skips the digits just used, otherwise the loop would look them up as flags.
        i += run;
      } else if (in(row.value_flags, c)) {
        std::optional<Word> value;
        // A value flag ends the cluster: what follows it in the word is its value, and only when
        // nothing follows is the next word taken. With value flag `C`, `-Cdir` and `-C dir` both
        // give `dir`. With no word left the whole parse fails.
        if (rest.empty()) {
          value = take();
          if (!value)
            return false;
        } else {
          value = Word::fixed_word(std::string(rest));
        }
        out.opts.emplace_back(Opt::short_flag(c), std::move(value));
        return true;
      } else if (in(row.attached_flags, c)) {
        // The value can only be attached. A bare flag keeps an empty slot and leaves the next word
        // alone, since that word is an operand or another option.
        std::optional<Word> value;
        if (!rest.empty())
          value = Word::fixed_word(std::string(rest));
        out.opts.emplace_back(Opt::short_flag(c), std::move(value));
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  // The full name of a long option: exact, else (abbreviated rows) the one option it begins.
  std::optional<std::pair<std::string, bool>> lookup(std::string_view name) const {
    if (listed(row.long_flags, name))
      return std::pair{std::string(name), false};
    if (listed(row.long_options, name))
      return std::pair{std::string(name), true};
    if (!row.has(Quirk::abbreviated))
      return std::nullopt;
    // The name must begin exactly one option. If the row lists `--recursive` and `--reference`,
    // `--rec` finds the first while `--re` begins both and finds none.
    std::optional<std::pair<std::string, bool>> found;
    auto try_list = [&](const std::vector<std::string>& list, bool takes_value) {
      for (const auto& option : list) {
        if (!option.starts_with(name))
          continue;
        // An option in both lists is not ambiguous with itself. The entry from `long_flags` stays,
        // so without `=` it takes no value.
        if (found && found->first == option)
          continue;
        if (found)
          return false;
        found = std::pair{option, takes_value};
      }
      return true;
    };
    if (!try_list(row.long_flags, false) || !try_list(row.long_options, true))
      return std::nullopt;
    return found;
  }

  // Reads `--name`, `--name=value` or `--name value`. The `=value` part is cut off before the
  // lookup, and a flag that needs no value still keeps one written inline.
  bool long_option(std::string_view text) {
    std::size_t eq = text.find('=');
    std::string_view name = text.substr(0, eq);
    std::optional<Word> inline_value;
    if (eq != std::string_view::npos)
      inline_value = Word::fixed_word(std::string(text.substr(eq + 1)));
    auto found = lookup(name);
    if (!found) {
      // An unknown option passes only with `=`, because then its value is surely in the same word.
      // Without it nobody can tell whether the next word is a value or an operand, so the parse
      // fails.
      if (!row.has(Quirk::free_longs) || !inline_value)
        return false;
      out.opts.emplace_back(Opt::long_option(std::string(name)), std::move(inline_value));
      return true;
    }
    auto& [full, takes_value] = *found;
    if (takes_value && !inline_value) {
      inline_value = take();
      if (!inline_value)
        return false;
    }
    // Stores the full name rather than the typed abbreviation, so `has_long` and `value` can
    // compare exactly.
    out.opts.emplace_back(Opt::long_option(std::move(full)), std::move(inline_value));
    return true;
  }

  // `tar xvf file`: a first word of short flags without their dash.
  bool old_bundle() {
    // Needs at least one word, which `run` checks before the call.
    const Word& w = words[0];
    const auto& t = w.text;
    // A dashed first word is left untouched with `pos` still 0, and the loop in `run` reads it as
    // an ordinary cluster.
    bool dashed = t.size() >= 2 && (t[0] == '-' || (row.has(Quirk::plus_options) && t[0] == '+'));
    if (dashed)
      return true;
    if (!w.fixed)
      return false;
    pos = 1;
    // Values come from the following words in the order of their letters, not from the rest of the
    // bundle. With `f` and `C` as value flags, `xfC a.tar out` gives `f` the word `a.tar` and `C`
    // the word `out`, leaving `pos` at 3.
    for (char c : t) {
      if (in(row.flags, c)) {
        out.opts.emplace_back(Opt::short_flag(c), std::nullopt);
      } else if (in(row.value_flags, c)) {
        auto value = take();
        if (!value)
          return false;
        out.opts.emplace_back(Opt::short_flag(c), std::move(value));
      } else {
        return false;
      }
    }
    return true;
  }

  // Yields nothing as soon as one word cannot be placed, so callers never see a half-read result.
  // In a row without `mixed`, options stop at the first operand; in a `mixed` row they may stand
  // between operands.
  std::optional<Parsed> run() {
    const std::size_t n = words.size();
    const bool mixed = row.has(Quirk::mixed);
    if (row.has(Quirk::old_bundle) && n > 0 && !old_bundle())
      return std::nullopt;
    std::optional<std::size_t> end;
    bool after_dashes = false;
    while (pos < n) {
      const Word& w = words[pos];
      const auto& t = w.text;
      // An empty word and a lone `-` or `+` count as operands, as does everything after `--` in a
      // `mixed` row.
      bool operand = after_dashes || t.size() <= 1 ||
                     !(t[0] == '-' || (row.has(Quirk::plus_options) && t[0] == '+'));
      if (operand) {
        if (!mixed) {
          end = pos;
          break;
        }
        // A word that is not fixed may become an option when the program runs. Options are still
        // being read here, so it cannot be booked as an operand; after `--` it can.
        if (!after_dashes && !w.fixed)
          return std::nullopt;
        out.operands.push_back(pos++);
        continue;
      }
      if (!w.fixed)
        return std::nullopt;
      ++pos;
      // `--` itself is neither an option nor an operand. Without `mixed`, `end` points just past
      // it, so `-v -- -x` gives `end` 2 and the operand `-x`.
      if (t == "--") {
        if (!mixed) {
          end = pos;
          break;
        }
        after_dashes = true;
        continue;
      }
      bool ok;
      // Here every option is a long one and `--chdir` means the same as `-chdir`. One dash is
      // dropped to match the single-dash names of the row, and clusters do not exist.
      if (row.has(Quirk::single_dash))
        ok = long_option(t.starts_with("--") ? std::string_view(t).substr(1) : std::string_view(t));
      else if (t.starts_with("--"))
        ok = long_option(t);
      else
        ok = cluster(std::string_view(t).substr(1));
      if (!ok)
        return std::nullopt;
    }
    if (mixed) {
      // Options may reach up to the last word, so `words.subspan(end)` is empty for these rows;
      // callers must use `operands` instead.
      out.end = n;
    } else {
      // From `end` on every word is an operand, even one that looks like an option, as it belongs
      // to the inner command or script.
      out.end = end.value_or(n);
      for (std::size_t i = out.end; i < n; ++i)
        out.operands.push_back(i);
    }
    // `out` is a member, so it would be copied without the explicit move. The parser is spent
    // afterwards.
    return std::move(out);
  }
};

// --- the families ---------------------------------------------------------------------------

Code wrapped(std::string_view name, const Row& row, const Parsed& p, Words words) {
  // The checks run from the most to the least certain: options that carry code, options that run
  // nothing, then the words left after `skip` and the assignments. What remains is the inner
  // command.
  const auto& w = row.wrapper;
  const std::size_t r = words.size() - p.end;
  if (p.has(w.split.shorts) || p.has_long(w.split.longs))
    return Unreadable{reason_code};
  // A non-null pointer says the option was given; the slot behind it may still be empty. Only a
  // fixed value can be read on as shell text.
  if (const auto* value = p.value(w.shell_code.shorts, w.shell_code.longs)) {
    if (*value && (*value)->fixed)
      return Text{(*value)->text};
    return Unreadable{reason_code};
  }
  if (p.has(w.no_run) || r < w.skip)
    return Nothing{};
  // Steps over the wrapper's own operands. With `skip` 1, the words `5 ls -l` leave `ls -l`. The
  // test on `r` above keeps `start` within the words.
  std::size_t start = p.end + w.skip;
  if (w.assignments) {
    // Passes over `NAME=value` words and a lone `-`: `A=1 B=2 make` leaves `make`. A word starting
    // with `=` has no name and is taken as the command, and so is one that is not fixed.
    while (start < words.size()) {
      const Word& a = words[start];
      bool passes =
          a.fixed &&
          (a.text == "-" || (a.text.find('=') != std::string::npos && !a.text.starts_with('=')));
      if (!passes)
        break;
      ++start;
    }
  }
  std::vector<Word> inner = cloned(words.subspan(start));
  // Without a command some wrappers start a shell that reads its input, either by themselves or
  // when a `bare_shell` flag is given. The others run nothing further.
  if (inner.empty()) {
    if (w.bare_always || p.has(w.bare_shell))
      return Unreadable{reason_input};
    return Nothing{};
  }
  const auto& first = inner.front().text;
  // The code option may also come after the skipped operands, where the parser no longer looks.
  // With `skip` 1 and code flag `c`, `lock -c 'ls'` has `-c` as its first inner word and yields
  // the text `ls`.
  bool code_flag = (first.size() == 2 && first[0] == '-' && in(w.shell_code.shorts, first[1])) ||
                   listed(w.shell_code.longs, first);
  if (code_flag) {
    if (inner.size() > 1 && inner[1].fixed)
      return Text{inner[1].text};
    return Unreadable{reason_code};
  }
  // Unless a `direct` flag is given, this wrapper hands its words to a shell as one line, so they
  // are joined and read as shell text: `ls`, `a;b` becomes `ls a;b`, which is two commands. One
  // word that is not fixed makes the whole line unreadable.
  if (w.direct && !p.has(*w.direct)) {
    if (!std::ranges::all_of(inner, &Word::fixed))
      return Unreadable{reason_code};
    std::string joined;
    for (const auto& word : inner) {
      if (!joined.empty())
        joined += ' ';
      joined += word.text;
    }
    return Text{std::move(joined)};
  }
  std::string filled;
  if (w.replace) {
    static const std::vector<std::string> replace_longs{"--replace"};
    if (const auto* v = p.value("Ii", replace_longs)) {
      // The option without a value stands for `{}`.
      std::string marker = *v ? (*v)->text : std::string("{}");
      // Words holding the marker change while the program runs, so they lose `fixed`. An empty
      // marker would be found in every word and must not get here.
      if (!marker.empty())
        for (auto& word : inner)
          if (word.text.find(marker) != std::string::npos)
            word.fixed = false;
      filled = std::move(marker);
    } else if (name == "parallel" || name == "parallel.exe") {
      // `parallel` fills `{}` in without being asked.
      filled = "{}";
    }
  }
  Wrapped out;
  out.filled = std::move(filled);
  // `own` holds everything before the inner command: options, their values, skipped operands and
  // assignments.
  for (std::size_t i = 0; i < start; ++i)
    out.own.push_back(words[i].text);
  out.inner = std::move(inner);
  out.assignments = w.assignments;
  out.more_words = w.more_words;
  return out;
}

// Looks only at words before the first operand, so in `script --help` the option belongs to the
// script and is not counted.
bool before_end(const Parsed& p, Words words, auto&& matches) {
  for (std::size_t i = 0; i < p.end && i < words.size(); ++i)
    if (matches(words[i].text))
      return true;
  return false;
}

Code shell(const Parsed& p, Words words) {
  if (before_end(p, words, [](const std::string& t) { return t == "--help" || t == "--version"; }))
    return Nothing{};
  Words rest = words.subspan(p.end);
  // The code is the first operand, not the value of `-c`: `-c 'ls' x` yields `ls`, and `x` is
  // merely an argument to it. This is tested before the input check, as `-c` decides where the
  // code comes from.
  if (p.has("c")) {
    if (!rest.empty() && rest[0].fixed)
      return Text{rest[0].text};
    return Unreadable{reason_code};
  }
  if (rest.empty() || p.has("s") || reads_input(rest[0]))
    return Unreadable{reason_input};
  return File{};
}

// Code given in an option stays unreadable even when fixed, as it is not shell text. The order
// matters: code options win over file options, and a file option means the first operand is no
// longer the program, so it is tested before `first_operand_code`.
Code interpreted(const Row& row, const Parsed& p, Words words) {
  const auto& d = row.interpreter;
  if (before_end(p, words, [&](const std::string& t) { return listed(d.info, t); }))
    return Nothing{};
  if (p.has(d.code.shorts) || p.has_long(d.code.longs))
    return Unreadable{reason_code};
  if (p.has(d.file.shorts) || p.has_long(d.file.longs))
    return File{};
  if (d.first_operand_code)
    return Unreadable{reason_code};
  Words rest = words.subspan(p.end);
  // A script file counts only if no `interactive` flag makes the interpreter read its input as
  // well.
  if (!rest.empty() && !p.has(d.interactive) && !reads_input(rest[0]))
    return File{};
  return Unreadable{reason_input};
}

Code git(const Parsed& p, Words words) {
  static const std::vector<std::string> code_longs{"--exec-path", "--config-env"};
  // These options can set configuration or the folder git takes its programs from, either of which
  // can name commands to run.
  if (p.has("c") || p.has_long(code_longs))
    return Unreadable{reason_code};
  Words rest = words.subspan(p.end);
  if (rest.empty())
    return Nothing{};
  const Word& sub = rest[0];
  Words later = rest.subspan(1);
  auto any_later = [&](auto&& pred) { return std::ranges::any_of(later, pred, &Word::text); };
  // Tested before the subcommands are told apart, so `rebase --exec` is caught here and the branch
  // for `rebase` only needs the remaining spellings.
  if (any_later([](const std::string& t) {
        return t.starts_with("--upload-pack") || t.starts_with("--receive-pack") ||
               t.starts_with("--exec=") || t == "--exec";
      }))
    return Unreadable{reason_code};
  const auto& s = sub.text;
  if (s == "pull" || s == "push" || s == "clone" || s == "fetch" || s == "archive" ||
      s == "ls-remote")
    return any_later([](const std::string& t) { return t == "-u"; }) ? Code{Unreadable{reason_code}}
                                                                     : Code{Nothing{}};
  if (s == "config") {
    // One value reads a setting and two write it: `config user.name` counts 1, `config user.name
    // Ann` counts 2. An empty word counts as a value, since it can be written too. Writing matters
    // because a setting can hold a command.
    auto values = std::ranges::count_if(
        later, [](const std::string& t) { return t.empty() || t[0] != '-'; }, &Word::text);
    bool writes = values >= 2 || any_later([](const std::string& t) {
                    return t == "-e" || t == "--add" || t == "--edit" || t == "--replace-all";
                  });
    return writes ? Code{Unreadable{reason_code}} : Code{Nothing{}};
  }
  if (s == "rebase" || s == "difftool" || s == "mergetool")
    return any_later([](const std::string& t) { return t == "-x" || t.starts_with("--extcmd"); })
               ? Code{Unreadable{reason_code}}
               : Code{Nothing{}};
  // The words after `run` are a command of their own and are passed on for reading, with no
  // placeholder.
  if (s == "bisect" && !later.empty() && later[0].text == "run")
    return Commands{{cloned(later.subspan(1))}, {}};
  if (s == "submodule" && any_later([](const std::string& t) { return t == "foreach"; }))
    return Unreadable{reason_code};
  if (s == "filter-branch")
    return Unreadable{reason_code};
  // A name not matched above runs nothing further if it is fixed; otherwise it could turn into one
  // of the subcommands that do.
  return sub.fixed ? Code{Nothing{}} : Code{Unreadable{reason_code}};
}

Code find_code(Words words) {
  Commands out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& t = words[i].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir")
      continue;
    // For `. -exec rm {} + -print`, `i` is 1 and `j` stops at 4, the `+` after `{}`. The inner
    // command is words 2 and 3, and the scan resumes at `-print`.
    std::size_t j = i + 1;
    // `+` ends the command only right after `{}`; elsewhere it is one of its words.
    while (j < words.size() && words[j].text != ";" &&
           !(words[j].text == "+" && j > i + 1 && words[j - 1].text == "{}"))
      ++j;
    // Either no terminator was found or the command is empty.
    if (j >= words.size() || j == i + 1)
      return Unreadable{reason_code};
    std::vector<Word> inner = cloned(words.subspan(i + 1, j - i - 1));
    // `find` puts file names in place of `{}`, so the written text of such a word is not what the
    // command receives.
    for (auto& w : inner)
      if (w.text.find("{}") != std::string::npos)
        w.fixed = false;
    out.lists.push_back(std::move(inner));
    i = j;
  }
  if (out.lists.empty())
    return Nothing{};
  out.filled = "{}";
  return out;
}

Code power_shell(Words words) {
  if (words.empty())
    return Unreadable{reason_code};
  bool file = false;
  for (const auto& w : words) {
    // PowerShell ignores case in its parameter names and accepts shortened ones, hence the lowered
    // text and the prefix tests. `-enc` is refused, while `-ExecutionPolicy` passes through the
    // `-ex` exception.
    std::string t = ascii_lower(w.text);
    if (t.starts_with("-c") || (t.starts_with("-e") && !t.starts_with("-ex")))
      return Unreadable{reason_code};
    file = file || t == "-f" || t == "-file";
  }
  // Without an explicit file option the words are not trusted to name a script, so a bare operand
  // is unreadable.
  return file ? Code{File{}} : Code{Unreadable{reason_code}};
}

Code words_code(const Row& row, Words words) {
  const auto& d = row.runner;
  // Long code words are also matched when shortened or followed by `=value`: for `--eval`, both
  // `--ev` and `--eval=x` count. Short ones and plain words must match exactly or by a listed
  // prefix.
  std::vector<std::string> longs;
  for (const auto& w : d.code_words)
    if (w.starts_with("--"))
      longs.push_back(w);
  for (const auto& w : words) {
    if (listed(d.code_words, w.text) || spelled(longs, w.text, false) ||
        std::ranges::any_of(d.code_prefixes,
                            [&](const std::string& prefix) { return w.text.starts_with(prefix); }))
      return Unreadable{reason_code};
  }
  return File{};
}

bool any_spelled_or_clustered(const Options& options, Words words, bool single_dash) {
  return std::ranges::any_of(words, [&](const Word& w) {
    return spelled(options.longs, w.text, single_dash) || clustered(options.shorts, w.text);
  });
}

// An option set hit by the parsed options, or by the words the table does not describe.
bool hit(const OptionSet& set, const Parsed* p, Words words, Words tail, bool single_dash) {
  // With a parse at hand `folded` sees only the options before the subcommand. `tail` holds the
  // words after it, which need a raw scan of their own.
  if (folded(set, p, words, single_dash))
    return true;
  return set.tag == OptionSet::Tag::any && any_spelled_or_clustered(set.options, tail, single_dash);
}

} // namespace

// --- Parsed ---------------------------------------------------------------------------------

bool Parsed::has(std::string_view shorts) const {
  return std::ranges::any_of(opts, [&](const auto& o) {
    return o.first.kind == Opt::Kind::Short && in(shorts, o.first.letter);
  });
}

bool Parsed::has_long(std::span<const std::string> longs) const {
  return std::ranges::any_of(opts, [&](const auto& o) {
    return o.first.kind == Opt::Kind::Long && listed(longs, o.first.name);
  });
}

const std::optional<Word>* Parsed::value(std::string_view shorts,
                                         std::span<const std::string> longs) const {
  // Short flags win wherever they stand: with `C` and `--directory` asked for, `--directory=a -C
  // b` gives `b`. The pointer leads into `opts` and is good only while this `Parsed` stays
  // unchanged.
  for (const auto& [opt, value] : opts)
    if (opt.kind == Opt::Kind::Short && in(shorts, opt.letter))
      return &value;
  for (const auto& [opt, value] : opts)
    if (opt.kind == Opt::Kind::Long && listed(longs, opt.name))
      return &value;
  return nullptr;
}

std::vector<std::string> Parsed::values(std::string_view shorts,
                                        std::span<const std::string> longs) const {
  std::vector<std::string> out;
  // Keeps the order in which the options were given, short and long together, and leaves out those
  // without a value.
  for (const auto& [opt, value] : opts) {
    bool match = opt.kind == Opt::Kind::Short ? in(shorts, opt.letter) : listed(longs, opt.name);
    if (match && value)
      out.push_back(value->text);
  }
  return out;
}

// --- raw scans ------------------------------------------------------------------------------

bool spelled(std::span<const std::string> longs, std::string_view word, bool single_dash) {
  // Both sides are brought to two dashes before comparing, so in single-dash rows `-chdir=x` and
  // `--chdir=x` both become `--chdir`.
  std::string taken;
  if (single_dash) {
    if (word.starts_with("--"))
      taken = word;
    else if (word.starts_with('-'))
      taken = "-" + std::string(word);
    else
      return false;
  } else {
    if (!word.starts_with("--"))
      return false;
    taken = word;
  }
  std::string_view name = std::string_view(taken).substr(0, taken.find('='));
  // A bare `--` would be the beginning of every option.
  if (name.size() <= 2)
    return false;
  // Looser than `lookup`: any beginning of a listed option counts, even if it is ambiguous, since
  // a raw scan should rather report too much.
  return std::ranges::any_of(longs, [&](const std::string& option) {
    std::string written = option.starts_with("--") ? option : "-" + option;
    return written.starts_with(name);
  });
}

std::optional<std::size_t> clustered(std::string_view shorts, std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-')
    return std::nullopt;
  // For flag `C` in `-xC/tmp` the result is 3, where `/tmp` starts. Letters before it are not
  // checked, so `-oC` counts even if `C` is really the value of `o`.
  for (std::size_t i = 1; i < word.size(); ++i)
    if (in(shorts, word[i]))
      return i + 1;
  return std::nullopt;
}

std::vector<std::string> scanned_moves(std::span<const Word> words, std::string_view shorts,
                                       std::span<const std::string> longs, bool single_dash) {
  std::vector<std::string> out;
  // The index does not jump over a value it has used, so the next word is also tested as an
  // option. That can give extra folders but misses none that follow.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& t = words[i].text;
    bool has_next = i + 1 < words.size();
    if (spelled(longs, t, single_dash)) {
      if (auto eq = t.find('='); eq != std::string::npos)
        out.push_back(t.substr(eq + 1));
      else if (has_next)
        out.push_back(words[i + 1].text);
    }
    if (auto at = clustered(shorts, t)) {
      if (*at < t.size())
        out.push_back(t.substr(*at));
      else if (has_next)
        out.push_back(words[i + 1].text);
    }
  }
  return out;
}

bool folded(const OptionSet& set, const Parsed* parsed, std::span<const Word> words,
            bool single_dash) {
  switch (set.tag) {
  case OptionSet::Tag::none:
    return false;
  case OptionSet::Tag::always:
    return true;
  case OptionSet::Tag::any:
    break;
  }
  // The parsed options are exact and are preferred; the raw words serve only when there is no
  // parse.
  if (parsed)
    return parsed->has(set.options.shorts) || parsed->has_long(set.options.longs);
  return any_spelled_or_clustered(set.options, words, single_dash);
}

namespace {

// An absolute path with empty and `.` pieces dropped and `..` taken back, as the kernel walks
// it when no link is met on the way; a relative path is kept as written.
std::string walked(std::string_view path) {
  // `/dev/../dev//stdin` becomes `/dev/stdin`. A `..` at the root stays at the root, and a path
  // with no pieces left becomes `/`.
  if (!path.starts_with('/'))
    return std::string(path);
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    std::size_t cut = path.find('/');
    std::string_view piece = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    if (piece.empty() || piece == ".")
      continue;
    if (piece == "..") {
      if (!pieces.empty())
        pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  std::string out;
  for (auto piece : pieces) {
    out += '/';
    out += piece;
  }
  return out.empty() ? "/" : out;
}

} // namespace

bool reads_input(const Word& word) {
  // A word that is not fixed might name an input, so it is taken as one.
  if (!word.fixed || word.text == "-")
    return true;
  // Tidied first, so that doubled slashes or `.` and `..` pieces in an absolute path do not hide
  // an input device from the comparisons below.
  const std::string t = walked(word.text);
  return t == "/dev/stdin" || t == "/dev/tty" || t.starts_with("/dev/fd/") ||
         t.starts_with("/proc/self/fd/") || t.starts_with("/proc/thread-self/fd/") ||
         (t.starts_with("/proc/") && t.find("/fd/") != std::string::npos);
}

std::optional<Parsed> parsed(const Row& row, std::span<const Word> words) {
  return Parser{row, words, {}}.run();
}

Reading read(std::string_view name, std::span<const Word> words) {
  // An unknown program gets the default reading, in which `clear` is false.
  const Row* found = row(name);
  if (!found)
    return Reading{};
  const Row& row = *found;
  const bool single_dash = row.has(Quirk::single_dash);

  Reading out;
  std::optional<Parsed> p;
  bool tried = false;
  // Both the code and the folder part may need the parse. `tried` also remembers a failure, so the
  // words are read at most once.
  auto parse_once = [&]() -> const std::optional<Parsed>& {
    if (!tried)
      p = parsed(row, words);
    tried = true;
    return p;
  };

  switch (row.family) {
  case Family::ordinary:
    out.code = Nothing{};
    break;
  case Family::refused:
    out.code = Unreadable{row.reason};
    break;
  case Family::find:
    out.code = find_code(words);
    break;
  case Family::power_shell:
    out.code = power_shell(words);
    break;
  case Family::runner:
    out.code = words_code(row, words);
    break;
  case Family::wrapper:
  case Family::shell:
  case Family::interpreter:
  case Family::source:
  case Family::git: {
    const auto& q = parse_once();
    if (!q) {
      out.code = Unreadable{reason_option};
      break;
    }
    Words rest = words.subspan(q->end);
    switch (row.family) {
    case Family::wrapper:
      out.code = wrapped(name, row, *q, words);
      break;
    case Family::shell:
      out.code = shell(*q, words);
      break;
    case Family::interpreter:
      out.code = interpreted(row, *q, words);
      break;
    case Family::source:
      if (rest.empty() || reads_input(rest[0]))
        out.code = Unreadable{reason_input};
      else
        out.code = File{};
      break;
    default:
      out.code = git(*q, words);
      break;
    }
    break;
  }
  }

  // The row's own words are not to be judged: `clear` stays false and no folders are given, but
  // `code` still stands.
  if (!row.own_words)
    return out;

  std::vector<std::size_t> operands;
  Words tail;
  const Parsed* with = nullptr;
  if (row.has(Quirk::loose)) {
    // No parse is made for a loose row. Each word without a leading dash is an operand, option
    // values included, and folders and option sets come from raw scans.
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i].text.empty() || words[i].text[0] != '-')
        operands.push_back(i);
    out.folders = scanned_moves(words, row.folder_flags, row.folder_options, single_dash);
  } else {
    const auto& q = parse_once();
    // An unknown option leaves `clear` false, as its effect cannot be told.
    if (!q)
      return out;
    with = &*q;
    operands = q->operands;
    out.folders = q->values(row.folder_flags, row.folder_options);
    // Parsing stopped at the subcommand, so folder options after it are found by scanning. A
    // `mixed` row has already read options through to the end.
    if (!row.subcommands.empty() && !row.has(Quirk::mixed) && !operands.empty()) {
      tail = words.subspan(operands.front() + 1);
      auto more = scanned_moves(tail, row.folder_flags, row.folder_options, single_dash);
      out.folders.insert(out.folders.end(), more.begin(), more.end());
    }
  }

  std::vector<std::string> folders;
  for (auto& f : out.folders) {
    // `-C=dir` can mean `dir` or a folder really called `=dir`, depending on the program, so both
    // are kept.
    if (f.size() > 1 && f[0] == '=')
      folders.push_back(f.substr(1));
    folders.push_back(std::move(f));
  }
  out.folders = std::move(folders);

  out.links = hit(row.links, with, words, tail, single_dash);
  out.clear = !hit(row.reach, with, words, tail, single_dash);

  if (!row.subcommands.empty()) {
    // The first operand must be a fixed, listed subcommand; a missing one also takes `clear` away.
    bool known = !operands.empty() && words[operands.front()].fixed &&
                 listed(row.subcommands, words[operands.front()].text);
    if (!known)
      out.clear = false;
  }
  switch (row.moves) {
  case Move::cd:
  case Move::push:
    // One operand is the target folder. None means home for `cd`, while `push` adds nothing, and
    // with several the target cannot be told. This comes after the `=` step, so the operand is
    // kept as written.
    if (operands.size() == 1)
      out.folders.push_back(words[operands.front()].text);
    else if (operands.size() > 1)
      out.clear = false;
    else if (row.moves == Move::cd)
      out.folders.emplace_back("~");
    break;
  case Move::stack:
    if (!operands.empty())
      out.clear = false;
    break;
  case Move::none:
    break;
  }
  return out;
}

} // namespace corvane::guard::shell::programs
