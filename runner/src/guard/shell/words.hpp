#pragma once

// One word of a shell command as written, shared by the line reading, the argument reading of
// known programs and the path reasoning.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::guard::shell {

struct Word {
  // For a fixed word, the value the shell will use (quotes removed, escapes resolved); otherwise
  // the word exactly as written in the line.
  std::string text;
  // Known before the line runs: no variable, substitution, expansion or file-name pattern.
  bool fixed = false;
  // Holds an unquoted home tilde: begins with `~`, or holds `=~` or `:~`.
  bool homed = false;

  // A word known in advance. Never homed: only words read from a line carry that flag.
  [[nodiscard]] static Word fixed_word(std::string text);

  friend bool operator==(const Word&, const Word&) = default;
};

// Each text, in order, as a fixed word (a command given as an argument list, not a line).
[[nodiscard]] std::vector<Word> of_words(const std::vector<std::string>& texts);

} // namespace corvane::guard::shell
