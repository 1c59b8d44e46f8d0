#pragma once

// Static reading of a shell command line: the simple commands it runs (wrappers peeled, handed
// code read as nested lines), the paths it writes through redirects, its declarations, the texts
// it feeds to commands, and why any part of it cannot be told before it runs. Reading never runs
// anything and never touches the disk.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "guard/shell/words.hpp"

namespace corvane::guard::shell {

// Reasons a program or a word of a line cannot be told. The texts are the system's own.
inline constexpr std::string_view reason_word =
    "a word is built while it runs or names files by a pattern";
inline constexpr std::string_view reason_redirect =
    "a redirect is written in a form Corvane does not know";
inline constexpr std::string_view reason_patch =
    "a patch is fed in without a file header Corvane can read";
inline constexpr std::string_view reason_program =
    "a program is named by a pattern, a variable or a substitution";
inline constexpr std::string_view reason_handed =
    "a program is handed the words it runs while the call runs";
inline constexpr std::string_view reason_startup = "a shell runs the user's startup files first";
inline constexpr std::string_view reason_script_file =
    "a program runs the code of a script file Corvane does not read";

// Deepest handed-code nesting that reads: the call's own line is depth 0.
inline constexpr int depth_limit = 4;
// Bounds on what one line may cost to read; a line beyond any of them does not read. Real
// command lines stay far below them.
// - Deepest syntax tree walked (the walk keeps its own stack; this also bounds each climb).
inline constexpr std::size_t tree_depth_limit = 1024;
// - Commands nested in the words or redirects of other commands (`$(…)`, `<(…)`): each level
//   keeps the raw text of the levels inside it, so this bounds the memory a line can take.
inline constexpr std::size_t command_nesting_limit = 16;
// - Longest line read at any level. Its syntax tree takes up to about 200 bytes per byte of
//   line and stays alive while handed code is read, and no shell takes a larger command line
//   as one argument on Linux (128 KiB) or much larger on macOS.
inline constexpr std::size_t line_limit = 256 * 1024;

// A command as a set of flags, for matching against a law's command pattern.
struct Shape {
  std::string program;
  std::vector<std::string> positional;
  std::set<char> shorts;
  std::set<std::string> longs;
};

// One simple command, wrappers peeled off.
struct Simple {
  std::string program;
  std::vector<std::string> words;
  std::vector<std::string> assignments;
  std::vector<std::string> folders;
  std::vector<std::string> wrapper_words;
  std::optional<std::vector<std::string>> exact;
  bool program_fixed = false;
  // A wrapper hands the command further words while the line runs (`xargs`).
  bool handed = false;
  // The program is looked up along a `PATH` the line has changed: its name tells not what runs.
  bool steered = false;
  // The programs of the wrappers peeled off (`sudo`, `taskset`), in chain order: they run too.
  std::vector<std::string> wrappers;
  // The placeholder a program running this command fills in its words while the line runs
  // (`{}` of `find -exec`, the string of `xargs -I`): unknown text. Empty when none.
  std::string filled;

  [[nodiscard]] Shape shape() const;
  // Whether this command fits the pattern command: same program, the pattern's flags all given,
  // and its positional words a prefix of ours.
  [[nodiscard]] bool fits(const Simple& pattern) const;

  friend bool operator==(const Simple&, const Simple&) = default;
};

// A `for` loop's variable and the words it goes over, as `Simple::words` gives them (the raw
// text for a word that is not fixed); none when it goes over the positional parameters.
struct Loop {
  std::string name;
  std::optional<std::vector<std::string>> values;

  friend bool operator==(const Loop&, const Loop&) = default;
};

struct Script {
  std::vector<Simple> simples;
  std::vector<std::string> written;
  std::vector<std::string> declared;
  std::vector<std::string> fed;
  // The line's `for` loops, in reading order.
  std::vector<Loop> loops;
  std::optional<std::string_view> program_reason; // static text; the first one stays
  std::optional<std::string_view> word_reason;    // static text; the first one stays
  bool opaque = false;
  bool links = false;
  // The line has changed `PATH` by now: a program looked up along it is no longer the one of
  // its name. Kept while reading; later commands are read against it.
  bool path_changed = false;

  // Each command's program, wrapper words and words, then the written paths.
  [[nodiscard]] std::vector<std::string> words() const;

  void program_because(std::string_view reason) {
    if (!program_reason)
      program_reason = reason;
  }
  void word_because(std::string_view reason) {
    if (!word_reason)
      word_reason = reason;
  }
};

// A settled script of the line, or none when the line does not read.
[[nodiscard]] std::optional<Script> parse(std::string_view line);

// Reads one line into `script` at handed-code nesting `depth`. False: the line does not read
// (the script may hold partial results and should be dropped or reported unreadable).
[[nodiscard]] bool read_into(std::string_view line, int depth, Script& script);

// Records one command (wrappers peeled) and reads the code it runs. `redirects` are the
// command's redirect tokens, none when one of them cannot be spelled. `input` is the fixed
// text fed to its standard input, read as code when the command is a shell reading it.
[[nodiscard]] bool simple_into(std::vector<Word> words, std::vector<std::string> assignments,
                               std::optional<std::vector<std::string>> redirects, int depth,
                               Script& script,
                               const std::optional<std::string>& input = std::nullopt);

// Marks the script opaque when a word of it names a variable one of its programs reads.
[[nodiscard]] Script settled(Script script);

[[nodiscard]] bool is_free(std::string_view name);
// The variable a `NAME=value`, `NAME+=value` or `NAME[i]=value` text (or a bare name) sets.
[[nodiscard]] std::string_view assigned_name(std::string_view text);
// Setting this variable changes which program a name runs (`PATH`).
[[nodiscard]] bool steers_lookup(std::string_view name);
// Setting this variable hands the shell code it runs (`BASH_ENV`, `PS4`, exported functions,
// the alias and command tables).
[[nodiscard]] bool carries_code(std::string_view name);
// Builtins whose words name variables; a name may carry a subscript the shell evaluates.
[[nodiscard]] bool names_variables(std::string_view program);
// Bash's reserved words, which start compound commands the reading must see as such.
[[nodiscard]] bool reserved(std::string_view word);
[[nodiscard]] std::optional<std::string_view> declarer(std::string_view program);
[[nodiscard]] bool flags_within(std::string_view word, std::string_view letters);
[[nodiscard]] std::optional<char> synonym(std::string_view program, std::string_view flag);

// Backslashes resolved: the escaped character kept, a backslash-newline dropped.
[[nodiscard]] std::string unescaped(std::string_view text);
// The value of a `$'…'` string's inside, or none when it cannot be known.
[[nodiscard]] std::optional<std::string> ansi_c_decoded(std::string_view inside);
// The file paths named by patch headers in a fed text.
[[nodiscard]] std::vector<std::string> headers(std::string_view text);
void fed_into(std::string_view text, Script& script);

} // namespace corvane::guard::shell
